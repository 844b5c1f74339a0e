// The audio segment sources over damaged streams: seeded byte changes of small streams under
// every choice of source, span, rate, transition and silence; nothing crashes, units fit their
// buffers and their stamps increase.
#include <gtest/gtest.h>

#include <random>

#include "edit/audio/audio_segment_exercise.h"
#include "support/Fixtures.h"

using namespace vantro::test;

TEST(AudioSegmentMutation, DamagedStreamsStayInBounds) {
    std::mt19937 rng(77);
    int run = 0;
    int64_t units = 0;
    for (const char* seed : {"a48.mp2", "tl_crc.mp2", "a48.ac3", "as_ps.mpg", "fl_l1_384.mp1"}) {
        SCOPED_TRACE(seed);
        std::vector<uint8_t> base = readFixture(seed);
        if (base.size() > 65536) base.resize(65536);
        for (int m = 0; m < 12; ++m) {
            std::vector<uint8_t> data(6);
            for (uint8_t& b : data) b = uint8_t(rng());
            data[0] = uint8_t((data[0] & ~1) | (std::string(seed).find("ac3") != std::string::npos ? 1 : (m & 1)));
            data.insert(data.end(), base.begin(), base.end());
            // A few damaged bytes, a cut, or both.
            const int flips = m % 3 == 0 ? 0 : int(rng() % 40);
            for (int i = 0; i < flips; ++i) data[6 + rng() % base.size()] = uint8_t(rng());
            if (m % 4 == 3) data.resize(6 + rng() % base.size());
            const std::string name = "audio-segment-mutation-" + std::to_string(::getpid()) + "-" + std::to_string(run++);
            EXPECT_TRUE(exerciseAudioSegments(data.data(), data.size(), name, &units)) << "mutation " << m;
        }
    }
    // The choices reach the fills, not only the warm-ups.
    EXPECT_GT(units, 2000);
}
