// Arbitrary bytes opened as MPEG audio and as AC-3 through an in-memory filler under a fresh
// name per input, with a full frame walk and every search.
#include "support/AudioExercise.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned long run = 0;
    const std::string name = "mem:audio-fuzz-" + std::to_string(run++);
    if (!vantro::test::exerciseAudio(data, size, QKZ_STREAM_AUDIO, name)) std::abort();
    if (!vantro::test::exerciseAudio(data, size, 258, name + "-ac3")) std::abort();
    return 0;
}
