// Arbitrary bytes as the audio of an audio navigator (MPEG audio, or AC-3 for bytes that start
// with 0x0B), through an in-memory filler under a fresh name per input, with 16 lookups from a
// second before the first time stamp to a second after the last.
#include "decode/mpeg/navigate/audio_nav_exercise.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned long run = 0;
    const std::string name = "mem:audio-nav-fuzz-" + std::to_string(run++);
    if (!vantro::test::exerciseAudioNavigator(data, size, name)) std::abort();
    return 0;
}
