// Seeded random damage of Layer III input: byte flips, false sync words with random header
// bits, and truncations, through the frame-by-frame exercise and the audio frame decoder
// (ASan/UBSan watch the 576 values and the reservoir).
#include "decode/mpeg/audio/layer3_exercise.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace vantro::test;

namespace {

// Each round damages a fresh copy of the fixture's first keep bytes with one to three edits, so
// damage never builds up across rounds. The fixed seed makes the edits repeat, and a failure
// prints its round.
void mutateLayer3(const char* fixture, size_t keep, int rounds, uint32_t seed) {
    std::vector<uint8_t> source = readFixture(fixture);
    source.resize(std::min(source.size(), keep));
    std::mt19937 rng(seed);
    auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int64_t frames = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t> bytes = source;
        const int edits = 1 + int(pick(3));
        for (int e = 0; e < edits; ++e) {
            // Leaves 16 bytes after the position, so the header bytes written up to at + 3 stay
            // inside the copy.
            const size_t at = pick(bytes.size() - 16);
            switch (pick(3)) {
                case 0:
                    for (int k = 0, m = 1 + int(pick(32)); k < m; ++k) bytes[pick(bytes.size())] = uint8_t(pick(256));
                    break;
                case 1:
                    bytes[at] = 0xFF;
                    // Bit 1 is forced on, so the layer bits come out as 01 (Layer III) or 11
                    // (Layer I). The ID and protection bits stay random.
                    bytes[at + 1] = uint8_t(0xF2 | pick(16));
                    bytes[at + 2] = uint8_t(pick(256));
                    bytes[at + 3] = uint8_t(pick(256));
                    break;
                default:
                    // A cut keeps at least 32 bytes, so a later edit of the same round still has
                    // its 16-byte margin.
                    bytes.resize(pick(bytes.size() - 32) + 32);
                    break;
            }
        }
        ASSERT_TRUE(exerciseLayer3Frames(bytes.data(), bytes.size())) << "round " << round;
        const std::string name = std::string("mem:layer3-") + fixture + "-" + std::to_string(seed) + "-" + std::to_string(round);
        ASSERT_TRUE(exerciseLayer3Decoder(bytes.data(), bytes.size(), name, seed + uint32_t(round), &frames))
            << "round " << round;
    }
    // Guards against a run in which damage left nothing to decode: 30 rounds must deliver more
    // than 120 frames in sequence.
    EXPECT_GT(frames, int64_t(rounds) * 4);
}

}  // namespace

TEST(Layer3Mutation, JointStereoSurvivesDamage) { mutateLayer3("l3_44j.mp3", 20000, 30, 31); }

TEST(Layer3Mutation, LsfSurvivesDamage) { mutateLayer3("l3_22.mp3", 12000, 30, 32); }

TEST(Layer3Mutation, ShortBlocksAndCrcSurviveDamage) {
    mutateLayer3("l3_clicks.mp3", 20000, 20, 33);
    mutateLayer3("l3_crc.mp3", 20000, 20, 34);
}
