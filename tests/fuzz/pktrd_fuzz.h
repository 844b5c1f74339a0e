// libFuzzer entry shared by the packet-reader targets: every operation of one reader kind
// (PKTRD_FUZZ_KIND: 0 program stream, 1 VOB, 2 VCD, 3 elementary stream) over the input
// bytes, through an in-memory filler. The cached facts of the input's name are cleared after
// each run, so every input is searched afresh.
#pragma once

#include "support/PktExercise.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!vantro::test::exercisePktReaders(data, size, PKTRD_FUZZ_KIND, "mem:fuzz-input")) std::abort();
    return 0;
}
