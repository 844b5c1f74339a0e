/*
 * Checks the clamping number helpers at the edges of their ranges, where a plain conversion from
 * double or a plain int sum would be undefined behaviour. Each table row is converted to three
 * target types, so one input shows truncation in a wide type beside clamping in a narrow one.
 */
#include "kernel/Saturate.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace {

TEST(SaturateTest, CastsTruncateClampAndMapNaNToZero) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double in;
        int32_t i32;
        int64_t i64;
        uint8_t u8;
    };
    // -2147483648.9 still truncates into the int32 range, while -2147483649.0 is clamped; the
    // int64 column tells the two apart.
    const Row rows[] = {
        {0.0, 0, 0, 0},
        {2.9, 2, 2, 2},
        {-2.9, -2, -2, 0},
        {-0.5, 0, 0, 0},
        {2147483647.9, INT_MAX, 2147483647, 255},
        {2147483648.0, INT_MAX, 2147483648LL, 255},
        {-2147483648.9, INT_MIN, -2147483648LL, 0},
        {-2147483649.0, INT_MIN, -2147483649LL, 0},
        {9.3e18, INT_MAX, INT64_MAX, 255},
        {-9.3e18, INT_MIN, INT64_MIN, 0},
        {inf, INT_MAX, INT64_MAX, 255},
        {-inf, INT_MIN, INT64_MIN, 0},
        {std::nan(""), 0, 0, 0},
        {255.5, 255, 255, 255},
        {256.0, 256, 256, 255},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(qkz_num::toInt32(r.in), r.i32) << r.in;
        EXPECT_EQ(qkz_num::toInt64(r.in), r.i64) << r.in;
        EXPECT_EQ(qkz_num::saturateCast<uint8_t>(r.in), r.u8) << r.in;
    }
}

TEST(SaturateTest, SumsStopAtTheRange) {
    EXPECT_EQ(qkz_num::saturatingAdd(INT_MAX, 1), INT_MAX);
    EXPECT_EQ(qkz_num::saturatingAdd(INT_MIN, -1), INT_MIN);
    EXPECT_EQ(qkz_num::saturatingAdd(5, -7), -2);
    EXPECT_EQ(qkz_num::saturatingSub(INT_MIN, 1), INT_MIN);
    // The exact result, 2147483648, is one above INT_MAX.
    EXPECT_EQ(qkz_num::saturatingSub(0, INT_MIN), INT_MAX);
    EXPECT_EQ(qkz_num::saturatingSub<int64_t>(INT64_MAX, -1), INT64_MAX);
    // Widening comes before the addition, which would otherwise overflow in int.
    EXPECT_EQ(qkz_num::clampToInt32(int64_t(INT_MAX) + 1), INT_MAX);
    EXPECT_EQ(qkz_num::clampToInt32(int64_t(INT_MIN) - 1), INT_MIN);
    EXPECT_EQ(qkz_num::clampToInt32(-3), -3);
}

}  // namespace
