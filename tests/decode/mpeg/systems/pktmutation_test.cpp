// Seeded random damage of real streams: byte flips, pokes into packet lengths and header
// lengths, and truncations. Every reader must finish, stay inside its buffers (ASan/UBSan)
// and never deliver more than the input holds.
#include "decode/mpeg/systems/pkt_support.h"

#include <random>

using namespace vantro::test;

namespace {

void mutateAndRun(const std::vector<uint8_t>& source, int kind, int rounds, uint32_t seed) {
    std::mt19937 rng(seed);
    // Places of start codes, where lengths live.
    std::vector<size_t> codes;
    for (size_t i = 0; i + 9 < source.size(); ++i)
        if (source[i] == 0 && source[i + 1] == 0 && source[i + 2] == 1 && source[i + 3] >= 0xB9) codes.push_back(i);
    ASSERT_FALSE(codes.empty());
    auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t> bytes = source;
        const int edits = 1 + int(pick(4));
        for (int e = 0; e < edits; ++e) {
            switch (pick(4)) {
                case 0:  // byte flips
                    for (int k = 0, n = 1 + int(pick(16)); k < n; ++k) bytes[pick(bytes.size())] = uint8_t(pick(256));
                    break;
                case 1: {  // PES_packet_length
                    size_t at = codes[pick(codes.size())];
                    const uint16_t values[] = {0, 1, 2, 3, 5, 0xFFFF, 0xFFFE, 2324, uint16_t(pick(65536))};
                    uint16_t v = values[pick(9)];
                    bytes[at + 4] = uint8_t(v >> 8);
                    bytes[at + 5] = uint8_t(v);
                    break;
                }
                case 2: {  // header flags and PES_header_data_length
                    size_t at = codes[pick(codes.size())];
                    bytes[at + 6 + pick(3)] = uint8_t(pick(256));
                    bytes[at + 8] = uint8_t(0xF0 + pick(16));
                    break;
                }
                default:  // truncation
                    bytes.resize(pick(bytes.size()) + 1);
                    break;
            }
        }
        const std::string name = "mem:mutation-" + std::to_string(seed) + "-" + std::to_string(round);
        ASSERT_TRUE(exercisePktReaders(bytes.data(), bytes.size(), kind, name)) << "round " << round;
        if (kind == 0 && round % 4 == 0) {
            ASSERT_TRUE(exercisePktReaders(bytes.data(), bytes.size(), 1, name + "v")) << "round " << round;
        }
    }
}

}  // namespace

TEST(PktMutation, ProgramStreamSurvivesDamage) {
    auto bytes = readFixture("ps2.mpg");
    bytes.resize(std::min<size_t>(bytes.size(), 60000));
    mutateAndRun(bytes, 0, 600, 11);
}

TEST(PktMutation, VcdTrackSurvivesDamage) {
    // The track starts with empty sectors; take a few of them and the sectors after them.
    auto track = readFixture("vcd_track.bin");
    ASSERT_GE(track.size(), size_t(60 * 2352));
    std::vector<uint8_t> bytes(track.begin() + 25 * 2352, track.begin() + 50 * 2352);
    mutateAndRun(bytes, 2, 400, 12);
}

TEST(PktMutation, UndamagedInputsPassTheExercise) {
    for (auto [name, kind] : {std::pair{"ps2.mpg", 0}, std::pair{"two.vob", 1}, std::pair{"vcd_track.dat", 2},
                              std::pair{"v_pal.m2v", 3}}) {
        auto bytes = readFixture(name);
        EXPECT_TRUE(exercisePktReaders(bytes.data(), bytes.size(), kind, std::string("mem:clean-") + name)) << name;
    }
}
