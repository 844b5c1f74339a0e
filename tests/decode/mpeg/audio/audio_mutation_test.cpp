// Seeded random damage of audio sources: byte flips, false sync words, bad header fields and
// truncations. Every search must finish and stay inside the input, and every MPEG audio copy
// decodes to its end through the layer coders (ASan/UBSan watch the rest).
#include "support/AudioExercise.h"
#include "decode/mpeg/audio/layer_decode.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace vantro::test;

namespace {

void mutateAndRun(const char* fixture, size_t keep, int id, int rounds, uint32_t seed, int perRound) {
    std::vector<uint8_t> source = readFixture(fixture);
    source.resize(std::min(source.size(), keep));
    std::mt19937 rng(seed);
    auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int64_t frames = 0;
    int64_t decoded = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t> bytes = source;
        const int edits = 1 + int(pick(4));
        for (int e = 0; e < edits; ++e) {
            const size_t at = pick(bytes.size() - 8);
            switch (pick(4)) {
                case 0:  // byte flips
                    for (int k = 0, m = 1 + int(pick(32)); k < m; ++k) bytes[pick(bytes.size())] = uint8_t(pick(256));
                    break;
                case 1:  // a false MPEG audio sync word with random header bits
                    bytes[at] = 0xFF;
                    bytes[at + 1] = uint8_t(0xF0 | pick(16));
                    bytes[at + 2] = uint8_t(pick(256));
                    break;
                case 2:  // a false AC-3 sync word with random codes
                    bytes[at] = 0x0B;
                    bytes[at + 1] = 0x77;
                    bytes[at + 4] = uint8_t(pick(256));
                    break;
                default:  // truncation
                    bytes.resize(pick(bytes.size() - 16) + 16);
                    break;
            }
        }
        const std::string name = std::string("mem:audio-") + fixture + "-" + std::to_string(seed) + "-" + std::to_string(round);
        ASSERT_TRUE(exerciseAudio(bytes.data(), bytes.size(), id, name, &frames)) << "round " << round;
        if (id == QKZ_STREAM_AUDIO) {
            // Decoded to its end: every frame the search finds goes through the layer coders.
            const int errorDepth = qkzErrors().size();
            MemFiller filler(bytes, name + "-decode");
            QKZ_MpaRdBS bs(&filler, id);
            const DecodedStream d = decodeStream(bs, bytes.size());
            decoded += int64_t(d.frames.size());
            qkzErrors().truncate(errorDepth);
        }
    }
    // Most damaged copies still open, so the searches ran over frames.
    EXPECT_GT(frames, int64_t(rounds) * perRound);
    if (id == QKZ_STREAM_AUDIO) {
        EXPECT_GT(decoded, int64_t(rounds) * perRound);
    }
}

}  // namespace

TEST(AudioMutation, MpegAudioSurvivesDamage) { mutateAndRun("a48.mp2", 48384, QKZ_STREAM_AUDIO, 150, 5, 20); }

TEST(AudioMutation, AC3SurvivesDamage) { mutateAndRun("a48.ac3", 49152, 258, 150, 6, 20); }

TEST(AudioMutation, VOBSurvivesDamage) { mutateAndRun("two.vob", 200000, 0x81, 60, 7, 3); }
