// libFuzzer target: the VCD reader over arbitrary bytes.
#define PKTRD_FUZZ_KIND 2
#include "pktrd_fuzz.h"
