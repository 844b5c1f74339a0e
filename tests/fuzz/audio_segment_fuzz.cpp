// Arbitrary bytes through the audio segment sources: the first bytes choose the source, span,
// target bit rate, transition and silence; the rest is an elementary or systems stream. Then
// the same bytes as a silent source's template.
#include "edit/audio/audio_segment_exercise.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned long run = 0;
    const std::string name = "audio-segment-fuzz-" + std::to_string(::getpid()) + "-" + std::to_string(run++);
    if (!vantro::test::exerciseAudioSegments(data, size, name)) std::abort();
    return 0;
}
