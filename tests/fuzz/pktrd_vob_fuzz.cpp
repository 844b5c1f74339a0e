// libFuzzer target: the VOB reader over arbitrary bytes.
#define PKTRD_FUZZ_KIND 1
#include "pktrd_fuzz.h"
