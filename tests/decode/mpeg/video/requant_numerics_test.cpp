// Rate control and activity numerics of picture re-quantisation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "decode/mpeg/video/Requant.h"

namespace {

// Each row sets up a buffer fullness d = written - j / n * budget + d0, turns it into Q and scales
// that by the activity. In "middle, busy macroblock" d = 70000 - 50000 = 20000, so Q = 20000 * 31
// / 40000 = 15.5; times 1.5 that is 23.25, hence code 23. An activity of zero or NaN counts as 1,
// so 15.5 rounds to 16.
TEST(RequantNumerics, ChooseQuantiserCases) {
    struct Case {
        const char* what;
        int j, n;
        double budget, written, d0, activity, bitRate;
        float frameRate;
        int code;
        double reference;  // NaN: not checked
    };
    // Each row gives a reference, so here the NaN serves only as the activity of the last row.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // r = trunc(2 * 4e6 / 25) / 8 = 40000; Q = d * 31 / r.
    const Case cases[] = {
        {"variable rate", 10, 100, 1e5, 5e4, 0, 2.0, 0, 25.0f, 1, 0.25},
        {"bit rate below 4 x frame rate", 10, 100, 1e5, 5e4, 0, 1.0, 99, 25.0f, 1, 0.5},
        {"no frame rate", 10, 100, 1e5, 5e4, 0, 1.0, 4e6, 0.0f, 1, 0.5},
        {"empty buffer", 0, 100, 1e5, 0, -1e9, 1.0, 4e6, 25.0f, 1, 0.5},
        {"overfull buffer", 0, 100, 1e5, 0, 1e300, 2.0, 4e6, 25.0f, 31, 15.25},
        {"middle", 50, 100, 1e5, 5e4 + 40000, 0, 1.0, 4e6, 25.0f, 31, 31.0},
        {"middle, busy macroblock", 50, 100, 1e5, 5e4 + 20000, 0, 1.5, 4e6, 25.0f, 23, 15.5},
        {"activity of zero", 50, 100, 1e5, 5e4 + 20000, 0, 0.0, 4e6, 25.0f, 16, 15.5},
        {"activity not a number", 50, 100, 1e5, 5e4 + 20000, 0, nan, 4e6, 25.0f, 16, 15.5},
    };
    for (const Case& c : cases) {
        const QKZ_QuantiserChoice q =
            qkzChooseQuantiser(c.j, c.n, c.budget, c.written, c.d0, c.activity, c.bitRate, c.frameRate);
        EXPECT_EQ(q.code, c.code) << c.what;
        if (!std::isnan(c.reference)) {
            EXPECT_DOUBLE_EQ(q.reference, c.reference) << c.what;
        }
        // A NaN activity or a missing frame rate must not leak into the state. Only the row with a
        // d0 of 1e300 is exempt.
        EXPECT_TRUE(std::isfinite(q.state) || std::abs(c.d0) > 1e299) << c.what;
    }
    // The state: written - trunc(j / n * budget) + d0.
    EXPECT_DOUBLE_EQ(qkzChooseQuantiser(3, 7, 1000, 500, 25, 1, 4e6, 25).state, 500 - 428 + 25);
}

TEST(RequantNumerics, ActivityAndVariance) {
    uint8_t flat[8 * 8];
    std::fill(std::begin(flat), std::end(flat), 77);
    EXPECT_DOUBLE_EQ(blockVariance8x8(flat, 8), 0.0);
    uint8_t checker[8 * 8];
    for (int i = 0; i < 64; ++i) checker[i] = ((i / 8 + i % 8) & 1) ? 255 : 0;
    // Half the samples lie 127.5 above the mean and half 127.5 below, so the variance is 127.5
    // squared: the sum is divided by 64, not 63.
    EXPECT_DOUBLE_EQ(blockVariance8x8(checker, 8), 255.0 * 255.0 / 4);

    // A mean of 0 makes every value 1.
    std::vector<double> zeros(5, 0.0);
    // The returned mean stays 0 although the values are replaced by 1; dividing by that mean would
    // give no number.
    EXPECT_DOUBLE_EQ(qkzNormaliseActivity(zeros.data(), 5), 0.0);
    for (double v : zeros) EXPECT_DOUBLE_EQ(v, 1.0);

    // Flat luminance: every raw activity 1, every normalised one 1.
    std::vector<uint8_t> plane(64 * 32, 100);
    // 64 x 32 samples make 4 x 2 macroblocks.
    std::vector<double> act(8);
    EXPECT_DOUBLE_EQ(qkzComputeActivity(plane.data(), 64, 32, true, act.data()), 1.0);
    for (double v : act) EXPECT_DOUBLE_EQ(v, 1.0);

    // Field lines: a macroblock whose lines alternate 0/255 is flat in each field.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 16; ++x) plane[size_t(y * 64 + x)] = (y & 1) ? 255 : 0;
    qkzComputeActivity(plane.data(), 64, 32, false, act.data());
    const double fieldMean = qkzComputeActivity(plane.data(), 64, 32, false, act.data());
    EXPECT_DOUBLE_EQ(fieldMean, 1.0);
    const double frameMean = qkzComputeActivity(plane.data(), 64, 32, true, act.data());
    // Only the two macroblocks of the left column have the stripes. In frame lines each of their
    // blocks has variance 16256.25, the other six macroblocks are flat, so the mean is about (2 *
    // 16257.25 + 6) / 8 = 4065.
    EXPECT_GT(frameMean, 1000.0);
}


// The activity of every macroblock is 1 + the least of blockVariance8x8 over its four 8 x 8
// blocks (frame lines, or each field's lines), exactly, before normalisation; on random and on
// smooth pictures, both ways.
TEST(RequantNumerics, ActivityIsTheLeastBlockVarianceOfEachMacroblock) {
    const int width = 48, height = 32;
    std::mt19937 rng(3);
    // Picture 0 is noise; picture 1 is a ramp with a little noise, which wraps past 255 towards
    // the lower right corner.
    for (int picture = 0; picture < 2; ++picture) {
        std::vector<uint8_t> plane(size_t(width * height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                plane[size_t(y * width + x)] = uint8_t(picture ? (x * 5 + y * 3 + int(rng() % 4)) : rng());
        for (const bool progressive : {true, false}) {
            // The lower pair of blocks starts eight lines down in frame order. In field order it
            // starts one line down and each block steps over every other line. With a width of 48
            // that is step 48 and lower 384, or step 96 and lower 48.
            const int step = progressive ? width : 2 * width, lower = progressive ? 8 * width : width;
            std::vector<double> expected, got(size_t(width / 16 * (height / 16)));
            for (int row = 0; row < height / 16; ++row)
                for (int col = 0; col < width / 16; ++col) {
                    const uint8_t* p = plane.data() + row * 16 * width + col * 16;
                    double v = blockVariance8x8(p, step);
                    for (const uint8_t* q : {p + 8, p + lower, p + lower + 8}) v = std::fmin(v, blockVariance8x8(q, step));
                    expected.push_back(1.0 + v);
                }
            // Normalising works in place, so it has to wait until all six raw activities are
            // collected. Both sides then hold normalised values and can be compared exactly.
            const double mean = qkzNormaliseActivity(expected.data(), int(expected.size()));
            EXPECT_EQ(qkzComputeActivity(plane.data(), width, height, progressive, got.data()), mean);
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << progressive << " " << i;
        }
    }
}

}  // namespace
