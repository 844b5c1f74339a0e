// libFuzzer target: the program stream reader over arbitrary bytes.
#define PKTRD_FUZZ_KIND 0
#include "pktrd_fuzz.h"
