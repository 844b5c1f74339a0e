// The streaming encoders' colour step: known colours give the studio-range values, and the
// vector kernel gives the portable kernel's bytes at every width (its 16-pixel blocks and the
// pixels after them) and for bottom-up pictures read through a negative stride.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "app/streaming/BgrToYuv.h"

namespace {

struct Planes {
    std::vector<uint8_t> y, u, v;
    Planes(int w, int h) : y(size_t(w) * size_t(h)), u(size_t(w / 2) * size_t(h / 2)), v(u.size()) {}
};

Planes convert(const std::vector<uint8_t>& bgr, int w, int h, bool simd, bool bottomUp) {
    Planes p(w, h);
    const ptrdiff_t row = ptrdiff_t(w) * 3;
    const uint8_t* start = bottomUp ? bgr.data() + row * (h - 1) : bgr.data();
    qkz_stream::bgrToYuv420(start, bottomUp ? -row : row, w, h, p.y.data(), w, p.u.data(), p.v.data(), w / 2, simd);
    return p;
}

TEST(BgrToYuv, KnownColours) {
    struct Case {
        uint8_t b, g, r;
        uint8_t y, u, v;
    };
    const Case cases[] = {
        {0, 0, 0, 16, 128, 128},    {255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240},
        {0, 255, 0, 144, 54, 34},   {255, 0, 0, 41, 240, 110},      {128, 128, 128, 126, 128, 128},
    };
    for (const Case& c : cases) {
        for (const bool simd : {false, true}) {
            const int w = 34, h = 4;  // two 16-pixel blocks and a pair after them
            std::vector<uint8_t> bgr;
            for (int i = 0; i < w * h; ++i) bgr.insert(bgr.end(), {c.b, c.g, c.r});
            const Planes p = convert(bgr, w, h, simd, false);
            for (uint8_t y : p.y) ASSERT_EQ(int(y), int(c.y)) << int(c.r) << "," << int(c.g) << "," << int(c.b);
            for (uint8_t u : p.u) ASSERT_EQ(int(u), int(c.u)) << int(c.r) << "," << int(c.g) << "," << int(c.b);
            for (uint8_t v : p.v) ASSERT_EQ(int(v), int(c.v)) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        }
    }
}

TEST(BgrToYuv, VectorAndPortableKernelsAgree) {
    std::mt19937 random(7);
    for (const int w : {2, 14, 16, 18, 46, 720}) {
        for (const int h : {2, 6}) {
            std::vector<uint8_t> bgr(size_t(w) * size_t(h) * 3);
            for (uint8_t& b : bgr) b = uint8_t(random());
            for (const bool bottomUp : {false, true}) {
                const Planes a = convert(bgr, w, h, false, bottomUp);
                const Planes b = convert(bgr, w, h, true, bottomUp);
                EXPECT_EQ(a.y, b.y) << w << "x" << h;
                EXPECT_EQ(a.u, b.u) << w << "x" << h;
                EXPECT_EQ(a.v, b.v) << w << "x" << h;
            }
            // Bottom-up input gives the rows in display order.
            const Planes top = convert(bgr, w, h, true, false);
            const Planes flipped = convert(bgr, w, h, true, true);
            for (int r = 0; r < h; ++r)
                EXPECT_TRUE(std::equal(top.y.begin() + r * w, top.y.begin() + (r + 1) * w,
                                       flipped.y.begin() + (h - 1 - r) * w));
        }
    }
}

}  // namespace
