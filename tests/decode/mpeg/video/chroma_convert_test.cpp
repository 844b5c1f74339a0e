// DCT-domain resampling of chroma blocks: the worked cases and the structure of the 2-D forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "decode/mpeg/video/ChromaConvert.h"

namespace {

struct Block {
    int16_t c[64] = {};
};

TEST(ChromaConvert, WorkedExamples) {
    Block dc, x1, a, b, out, left, right;
    dc.c[0] = 100;
    x1.c[1] = 256;

    // Merging two DC-only blocks of 100 gives a DC of 100 and nothing else.
    dctMergeHorizontal(dc.c, dc.c, out.c, 8);
    EXPECT_EQ(out.c[0], 100);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(out.c[i], 0) << i;

    // Splitting a DC-only block of 100 gives two such blocks.
    dctSplitHorizontal(dc.c, left.c, right.c);
    EXPECT_EQ(left.c[0], 100);
    EXPECT_EQ(right.c[0], 100);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(left.c[i] | right.c[i], 0) << i;

    // X1 = 256 alone.
    dctSplitHorizontal(x1.c, left.c, right.c);
    EXPECT_EQ(left.c[0], 232);
    EXPECT_EQ(right.c[0], -232);
    EXPECT_EQ(left.c[1], 104);
    EXPECT_EQ(right.c[1], 104);
    // The printed coefficients (not a fresh rounding): -82 and -89 show in the merge of
    // a0 - b0 = 512 and of a1 + b1 = 512.
    a.c[0] = 512;
    dctMergeHorizontal(a.c, b.c, out.c, 1);
    EXPECT_EQ(out.c[3], -82);
    Block s1;
    s1.c[1] = 256;
    dctMergeHorizontal(s1.c, s1.c, out.c, 1);
    EXPECT_EQ(out.c[5], -89);

    // The vertical forms are the horizontal ones on the transpose.
    Block t, tv, th;
    for (int i = 0; i < 64; ++i) t.c[i] = int16_t((i * 37) % 201 - 100);
    Block tt;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) tt.c[c * 8 + r] = t.c[r * 8 + c];
    Block u, d, ut, dt;
    dctSplitVertical(t.c, u.c, d.c);
    dctSplitHorizontal(tt.c, ut.c, dt.c);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            EXPECT_EQ(u.c[r * 8 + c], ut.c[c * 8 + r]);
            EXPECT_EQ(d.c[r * 8 + c], dt.c[c * 8 + r]);
        }
}

TEST(ChromaConvert, TwoDimensionalForms) {
    Block only, zero, expected, out, scratch;
    for (int i = 0; i < 64; ++i) only.c[i] = int16_t((i * 13) % 41 - 20);
    // With only the upper-right block present, the upper pair is that block whole.
    dctMergeVertical(only.c, zero.c, expected.c, 8);
    dctMerge2D(nullptr, only.c, nullptr, nullptr, out.c);
    EXPECT_EQ(std::memcmp(out.c, expected.c, sizeof out.c), 0);
    // Nothing present: zeros.
    dctMerge2D(nullptr, nullptr, nullptr, nullptr, out.c);
    EXPECT_EQ(std::memcmp(out.c, zero.c, sizeof out.c), 0);

    // Split then merge keeps a smooth block's low frequencies within a unit or two.
    Block smooth, ul, ur, ll, lr, back;
    smooth.c[0] = 400;
    smooth.c[1] = 60;
    smooth.c[8] = -40;
    smooth.c[9] = 12;
    dctSplit2D(smooth.c, ul.c, ur.c, ll.c, lr.c);
    dctMerge2D(ul.c, ur.c, ll.c, lr.c, back.c);
    for (int i : {0, 1, 8, 9}) EXPECT_NEAR(back.c[i], smooth.c[i], 2) << i;
    (void)scratch;
}

}  // namespace
