// Seeded random damage of the audio navigator's input: byte flips, false sync words, false
// packet time stamps and truncations. Every navigator must build and answer inside the input
// (ASan/UBSan watch the rest).
#include "decode/mpeg/navigate/audio_nav_exercise.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace vantro::test;

namespace {

void mutateAndRun(const char* fixture, size_t keep, int rounds, uint32_t seed) {
    std::vector<uint8_t> source = readFixture(fixture);
    source.resize(std::min(source.size(), keep));
    std::mt19937 rng(seed);
    auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int64_t found = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t> bytes = source;
        const int edits = 1 + int(pick(3));
        for (int e = 0; e < edits; ++e) {
            const size_t at = pick(bytes.size() - 16);
            switch (pick(4)) {
                case 0:  // byte flips
                    for (int k = 0, m = 1 + int(pick(32)); k < m; ++k) bytes[pick(bytes.size())] = uint8_t(pick(256));
                    break;
                case 1:  // a false MPEG audio sync word with random header bits
                    bytes[at] = 0xFF;
                    bytes[at + 1] = uint8_t(0xF0 | pick(16));
                    bytes[at + 2] = uint8_t(pick(256));
                    break;
                case 2: {  // a random time stamp in the first audio PES header after at
                    static const uint8_t pes[4] = {0, 0, 1, 0xC0};
                    auto it = std::search(bytes.begin() + long(at), bytes.end(), pes, pes + 4);
                    const size_t p = size_t(it - bytes.begin());
                    if (p + 14 < bytes.size() && (bytes[p + 7] & 0x80))
                        for (size_t k = p + 9; k < p + 14; ++k) bytes[k] = uint8_t(pick(256) | 1);
                    break;
                }
                default:  // truncation
                    bytes.resize(pick(bytes.size() - 32) + 32);
                    break;
            }
        }
        const std::string name = std::string("mem:audio-nav-") + fixture + "-" + std::to_string(seed) + "-" + std::to_string(round);
        ASSERT_TRUE(exerciseAudioNavigator(bytes.data(), bytes.size(), name, &found)) << "round " << round;
    }
    // Most damaged copies still navigate.
    EXPECT_GT(found, int64_t(rounds) * 4);
}

}  // namespace

TEST(AudioNavMutation, ElementarySurvivesDamage) { mutateAndRun("a48.mp2", 48384, 80, 11); }

TEST(AudioNavMutation, ProgramStreamSurvivesDamage) { mutateAndRun("ps2.mpg", 120000, 60, 12); }

TEST(AudioNavMutation, TransportStreamAcrossTheWrapSurvivesDamage) { mutateAndRun("ts_wrap.ts", 200000, 40, 13); }
