// Arbitrary bytes through the MP3 segment source: the first bytes choose one to three ranges,
// the rest is an elementary or systems stream.
#include "edit/audio/mp3_segment_exercise.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned long run = 0;
    const std::string name = "mp3-segment-fuzz-" + std::to_string(::getpid()) + "-" + std::to_string(run++);
    if (!vantro::test::exerciseMP3Segments(data, size, name)) std::abort();
    return 0;
}
