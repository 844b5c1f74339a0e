/*
 * Checks the frame rate tables, the search for the row nearest to a rate, and the conversion
 * between frame counts and clock ticks. The tables are verified first by recomputing their rows,
 * then serve as the reference for the search. The tick cases run both ways, from frames to ticks
 * and back, including rates that have no usable period.
 */
#include "kernel/FrameRate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Divided as double and rounded to float once, so the tests can compare with the table's floats
// for exact equality.
constexpr float kNtsc = static_cast<float>(30000.0 / 1001.0);
constexpr float kFilm = static_cast<float>(24000.0 / 1001.0);

TEST(FrameRateTest, Mpeg1TableIsIndexedByCode) {
    auto table = qkz_time::mpeg1FrameRates();
    ASSERT_EQ(table.size(), 8u);
    const float rates[8] = {kFilm, 24.0f, 25.0f, kNtsc, 30.0f, 50.0f, static_cast<float>(60000.0 / 1001.0), 60.0f};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(table[i].rate, rates[i]);
        EXPECT_EQ(table[i].code, i + 1);
        EXPECT_EQ(table[i].extension_n, 0);
        EXPECT_EQ(table[i].extension_d, 0);
    }
}

TEST(FrameRateTest, Mpeg2TableIsSortedWithoutDuplicatesAndEveryRowIsReachable) {
    auto table = qkz_time::mpeg2FrameRates();
    ASSERT_GT(table.size(), 8u);
    ASSERT_LT(table.size(), 176u);
    auto mpeg1 = qkz_time::mpeg1FrameRates();
    for (size_t i = 0; i < table.size(); ++i) {
        const QKZ_FrameRateEntry& row = table[i];
        // The code is used below as an index into the eight base rates, so a value outside 1 to 8
        // has to end the test first.
        ASSERT_GE(row.code, 1);
        ASSERT_LE(row.code, 8);
        // Both extensions are stored one less than the factor they stand for: code 8 with n 3 and
        // d 0 is 60 x 4 / 1 = 240, the last row.
        const double expected =
            mpeg1[row.code - 1].rate * (row.extension_n + 1.0) / (row.extension_d + 1.0);
        EXPECT_NEAR(row.rate, expected, 1e-4) << i;
        if (i > 0) {
            // A strictly positive step proves both the ascending order and the absence of equal
            // rates.
            EXPECT_GT(row.rate - table[i - 1].rate, 0.00001) << i;
        }
    }
    EXPECT_EQ(table.front().rate, kFilm / 8.0f);
    EXPECT_EQ(table.back().rate, 240.0f);
}

TEST(FrameRateTest, NearestRowOfTheChosenTable) {
    struct Case {
        float rate;
        bool mpeg2;
        float expected;
        int code, n, d;
    };
    // 27.48 is 2.48 away from 25 but about 2.49 from 29.97, so 25 wins. Infinity ends at the last
    // row, while a NaN, which compares false with everything, must still give the first row.
    const Case cases[] = {
        {29.97f, true, kNtsc, 4, 0, 0},   // the plain code beats 60000/1001 x 1/2
        {12.5f, true, 12.5f, 3, 0, 1},    // 25 x 1/2 beats 50 x 1/4
        {24.0f, true, 24.0f, 2, 0, 0},    // code 2 beats 30 x 4/5 and 60 x 2/5
        {50.0f, true, 50.0f, 6, 0, 0},    // code 6 beats 25 x 2
        {1000.0f, true, 240.0f, 8, 3, 0}, // above the table: the last row
        {23.5f, false, kFilm, 1, 0, 0},
        {27.48f, false, 25.0f, 3, 0, 0},  // nearer to 25 than to 29.97
        {61.0f, false, 60.0f, 8, 0, 0},
        {10.0f, false, kFilm, 1, 0, 0},   // below the table: the first row
        {24.5f, false, 24.0f, 2, 0, 0},   // halfway: the lower rate
        {-5.0f, false, kFilm, 1, 0, 0},
        {std::numeric_limits<float>::infinity(), false, 60.0f, 8, 0, 0},
        {std::numeric_limits<float>::quiet_NaN(), true, kFilm / 8.0f, 1, 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << (c.mpeg2 ? " mpeg2" : " mpeg1"));
        const QKZ_FrameRateEntry& row = qkz_time::nearestFrameRateEntry(c.rate, c.mpeg2);
        EXPECT_EQ(row.rate, c.expected);
        EXPECT_EQ(row.code, c.code);
        EXPECT_EQ(row.extension_n, c.n);
        EXPECT_EQ(row.extension_d, c.d);
        EXPECT_EQ(nearestFrameRate(c.rate, c.mpeg2), c.expected);
    }
}

TEST(FrameRateTest, EveryRowIsItsOwnNearest) {
    for (bool mpeg2 : {false, true}) {
        // Addresses are compared, so the search has to return the row inside the table itself, not
        // a copy or a close neighbour.
        for (const QKZ_FrameRateEntry& row : mpeg2 ? qkz_time::mpeg2FrameRates() : qkz_time::mpeg1FrameRates())
            EXPECT_EQ(&qkz_time::nearestFrameRateEntry(row.rate, mpeg2), &row) << row.rate;
    }
}

}  // namespace

TEST(ExactFramePeriod, TicksAndFramesStayOnTheStreamsGrid) {
    struct Case {
        double rate;
        double period;
        int64_t frames;
        int64_t ticks;
    };
    // The period is 90000 / rate, so 25 gives 3600. Taking 29.97 literally would put frame 17000
    // at 51051051, 51 ticks late, which is why it snaps to 30000/1001. Three film frames are
    // 11261.25 ticks, cut to 11261.
    const Case cases[] = {
        {30000.0 / 1001.0, 3003.0, 17000, 51051000},  // 9 min 27 s: the 1001 grid, no drift
        {29.97, 3003.0, 17000, 51051000},             // within 0.001 of 30000/1001
        {24000.0 / 1001.0, 3753.75, 3, 11261},        // truncated
        {23.976, 3753.75, 4, 15015},
        {60000.0 / 1001.0, 1501.5, 7, 10510},
        {25.0, 3600.0, 250, 900000},
        {50.0, 1800.0, -2, -3600},
        {0.0, 0.0, 100, 0},
        {-25.0, 0.0, 100, 0},
        {std::nan(""), 0.0, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_DOUBLE_EQ(qkz_time::exactFramePeriod(c.rate), c.period);
        EXPECT_EQ(qkz_time::framesToTicks(c.frames, c.rate), c.ticks);
        // The way back must round: 11261 / 3753.75 is just under 3 and truncating would lose a
        // frame. A zero, negative or NaN rate gives 0.
        if (c.period > 0) EXPECT_EQ(qkz_time::ticksToFrames(c.ticks, c.rate), c.frames);
        else EXPECT_EQ(qkz_time::ticksToFrames(c.ticks, c.rate), 0);
    }
}
