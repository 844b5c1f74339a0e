// The MP3 segment source over damaged streams: seeded byte changes and cuts of small Layer III
// streams under one to three ranges; nothing crashes, every unit is one whole frame with a
// main_data_begin within the limit.
#include <gtest/gtest.h>

#include <random>

#include "edit/audio/mp3_segment_exercise.h"
#include "support/Fixtures.h"

using namespace vantro::test;

TEST(MP3SegmentMutation, DamagedStreamsStayInBounds) {
    std::mt19937 rng(39);
    int run = 0;
    int64_t units = 0;
    for (const char* seed : {"m3_c128.mp3", "m3_lo8.mp3", "m3_crc.mp3", "l3_clicks_16k.mp3", "m3_v2.mp3", "l3_ts10.ts"}) {
        SCOPED_TRACE(seed);
        std::vector<uint8_t> base = readFixture(seed);
        if (base.size() > 65536) base.resize(65536);
        for (int m = 0; m < 10; ++m) {
            std::vector<uint8_t> data(7);
            for (uint8_t& b : data) b = uint8_t(rng() % 16);
            data.insert(data.end(), base.begin(), base.end());
            const int flips = m % 3 == 0 ? 0 : int(rng() % 60);
            for (int i = 0; i < flips; ++i) data[7 + rng() % base.size()] = uint8_t(rng());
            if (m % 4 == 3) data.resize(7 + rng() % base.size());
            const std::string name = "mp3-segment-mutation-" + std::to_string(::getpid()) + "-" + std::to_string(run++);
            EXPECT_TRUE(exerciseMP3Segments(data.data(), data.size(), name, &units)) << "mutation " << m;
        }
    }
    EXPECT_GT(units, 1000);
}
