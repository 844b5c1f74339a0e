// Arbitrary bytes as MPEG audio through the audio frame decoder, from an in-memory filler under
// a fresh name per input: every frame in sequence with its PCM, then seeded requests by time and
// by step.
#include "decode/mpeg/navigate/audio_decoder_exercise.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned long run = 0;
    const std::string name = "mem:audio-decoder-fuzz-" + std::to_string(run);
    if (!vantro::test::exerciseAudioDecoder(data, size, name, uint32_t(run++))) std::abort();
    return 0;
}
