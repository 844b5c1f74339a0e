// libFuzzer target: the elementary stream reader over arbitrary bytes.
#define PKTRD_FUZZ_KIND 3
#include "pktrd_fuzz.h"
