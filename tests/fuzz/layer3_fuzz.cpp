// Arbitrary bytes as Layer III: frame by frame through the side information, main data and
// writers (a header taken from the input), then as an elementary stream through the audio
// frame decoder and its bit reservoir, from an in-memory filler under a fresh name per input.
#include "decode/mpeg/audio/layer3_exercise.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned long run = 0;
    if (!vantro::test::exerciseLayer3Frames(data, size)) std::abort();
    const std::string name = "mem:layer3-fuzz-" + std::to_string(run);
    if (!vantro::test::exerciseLayer3Decoder(data, size, name, uint32_t(run++))) std::abort();
    return 0;
}
