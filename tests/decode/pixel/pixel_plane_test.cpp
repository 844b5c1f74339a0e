// Plane copy and scaling: against ffmpeg's area and nearest-neighbour scalers, the rules of each
// resampler, field modes, and that nothing outside the destination region is touched.
#include "decode/pixel/Memory.h"
#include "decode/pixel/Plane.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The expected byte is the truncated mean of a 2x2 source block. ffmpeg's byte may equal it or be
// one higher, never lower: a sum of 7 gives 7/4 = 1 here, where a rounding scaler gives 2.
TEST(PlaneScaling, HalfSizeAreaIsFfmpegAreaTruncated) {
    const Bytes src = vantro::test::readFixture("px_testsrc2_720x576.rgb");
    const Bytes theirs = vantro::test::readFixture("px_area_360x288.rgb");
    ASSERT_EQ(src.size(), 720u * 576 * 3);
    ASSERT_EQ(theirs.size(), 360u * 288 * 3);
    Bytes ours(theirs.size(), 0);
    // The arguments for each side are width, height, offset and stride, with offset and stride
    // counted in pixels, not bytes. The last two arguments are bytes per pixel and the smoothing
    // flag.
    copyImagePlane(src.data(), 720, 576, 0, 720, ours.data(), 360, 288, 0, 360, 3, 1);
    for (size_t i = 0; i < ours.size(); ++i) {
        const int diff = theirs[i] - ours[i];
        ASSERT_TRUE(diff == 0 || diff == 1) << "byte " << i << ": ffmpeg " << int(theirs[i]) << " ours " << int(ours[i]);
        const size_t px = i / 3, b = i % 3, x = px % 360, y = px / 360;
        // Byte index of the top-left source pixel of the block. Output pixel (1, 1) maps to source
        // pixel (2, 2), byte (2 * 720 + 2) * 3 = 4326 for b = 0. Adding 3 moves one pixel right
        // within the same component, and adding 720 * 3 moves one row down.
        const size_t tl = ((2 * y) * 720 + 2 * x) * 3 + b;
        const int sum = src[tl] + src[tl + 3] + src[tl + 720 * 3] + src[tl + 720 * 3 + 3];
        ASSERT_EQ(ours[i], sum / 4);
    }
    // Without smoothing, no mean is taken: each output pixel is the top-left one of its 2x2 block,
    // copied unchanged.
    Bytes picked(theirs.size(), 0);
    copyImagePlane(src.data(), 720, 576, 0, 720, picked.data(), 360, 288, 0, 360, 3, 0);
    for (size_t y = 0; y < 288; ++y)
        for (size_t x = 0; x < 360; ++x)
            for (size_t b = 0; b < 3; ++b)
                ASSERT_EQ(picked[(y * 360 + x) * 3 + b], src[((2 * y) * 720 + 2 * x) * 3 + b]);
}

// When both sides grow by a whole factor, pixels are repeated and the smoothing value has no
// effect, so 0, 1 and 2 must all give the same bytes.
TEST(PlaneScaling, DoubleSizeIsFfmpegNeighbourForEverySmoothValue) {
    const Bytes src = vantro::test::readFixture("px_testsrc2_352x288.rgb");
    const Bytes theirs = vantro::test::readFixture("px_neighbor_704x576.rgb");
    ASSERT_EQ(theirs.size(), 704u * 576 * 3);
    for (int smooth : {0, 1, 2}) {
        Bytes ours(theirs.size(), 0);
        copyImagePlane(src.data(), 352, 288, 0, 352, ours.data(), 704, 576, 0, 704, 3, smooth);
        EXPECT_EQ(ours, theirs) << "smooth " << smooth;
    }
}

TEST(PlaneScaling, LinearEnlargingFollowsItsStep) {
    // 640 -> 720 columns: step 639/719, weights in 1/256, truncated.
    Bytes src(640), ours(720);
    // Multiplying by 37 and wrapping at 256 puts large jumps between neighbours, so a slightly
    // wrong position or weight changes the result.
    for (int i = 0; i < 640; ++i) src[i] = static_cast<uint8_t>((i * 37) % 256);
    scalePlane(src.data(), 640, 1, ours.data(), 720, 1, 1, 1);
    // The step runs from first pixel to last, (640 - 1) / (720 - 1), not 640 / 720. It is rounded
    // to float before being widened to double below; keep that order, because the rounding can
    // decide which way a truncated weight falls.
    const float step = 639.0f / 719.0f;
    for (int x = 0; x < 720; ++x) {
        const double p = x * static_cast<double>(step);
        // For x = 1, p is about 0.8887, so i = 0 and f = 227. With src[0] = 0 and src[1] = 37 the
        // sum is 37 * 227 = 8399, and 8399 >> 8 = 32.
        const int i = static_cast<int>(p), f = static_cast<int>((p - i) * 256);
        // The last column has no right neighbour, so it takes its own value at full weight;
        // without the i + 1 test the expectation could read src[640].
        const int v = f == 0 || i + 1 >= 640 ? src[i] * 256 : src[i] * (256 - f) + src[i + 1] * f;
        ASSERT_EQ(ours[x], v >> 8) << x;
    }
    EXPECT_EQ(ours[0], src[0]);
}

TEST(PlaneScaling, AreaReducingAveragesTheCoveredSpan) {
    // 720 -> 640 columns: ratio 1.125; each output is the mean of its 1.125-pixel span.
    std::mt19937 rng(720);
    Bytes src(720 * 3), ours(640 * 3);
    for (auto& v : src) v = static_cast<uint8_t>(rng() & 0xFF);
    scalePlane(src.data(), 720, 1, ours.data(), 640, 1, 3, 1);
    for (int x = 0; x < 640; ++x)
        for (int b = 0; b < 3; ++b) {
            // Output 1 covers source positions 1.125 to 2.25: 0.875 of pixel 1 and 0.25 of pixel
            // 2, which together make the divisor 1.125.
            const double lo = x * 1.125, hi = lo + 1.125;
            double sum = 0;
            for (int j = static_cast<int>(lo); j < 720 && j < hi; ++j)
                sum += src[j * 3 + b] * (std::min<double>(j + 1, hi) - std::max<double>(j, lo));
            // The reference is computed in exact fractions, so a tolerance of one level leaves
            // room for integer weights and truncation in the scaler.
            ASSERT_NEAR(ours[x * 3 + b], sum / 1.125, 1.0) << x;
        }
}

// Weights that add up to one must return a constant plane unchanged, whatever the ratio. A lost
// weight darkens the result, and at 255 a sum that is too large would wrap to a small byte, far
// outside the tolerance of 1.
TEST(PlaneScaling, ConstantPlanesStayConstantThroughTheTwoPassPaths) {
    struct Case {
        int sw, sh, dw, dh, bpp, smooth;
    };
    for (Case c : {Case{720, 576, 640, 480, 3, 1}, Case{640, 480, 720, 576, 3, 1}, Case{720, 576, 640, 480, 1, 0},
                   Case{640, 480, 720, 576, 4, 0}, Case{352, 288, 720, 480, 1, 1}, Case{100, 7, 3, 5, 3, 1}}) {
        for (int value : {0, 1, 128, 254, 255}) {
            Bytes src(static_cast<size_t>(c.sw) * c.sh * c.bpp, static_cast<uint8_t>(value));
            Bytes dst(static_cast<size_t>(c.dw) * c.dh * c.bpp, 0);
            copyImagePlane(src.data(), c.sw, c.sh, 0, c.sw, dst.data(), c.dw, c.dh, 0, c.dw, c.bpp, c.smooth);
            for (size_t i = 0; i < dst.size(); ++i) ASSERT_NEAR(dst[i], value, 1) << c.sw << "->" << c.dw << " at " << i;
        }
    }
}

// Destination regions inside larger buffers: every rule, including the one-byte rescale of
// strided planes, writes its rectangle and nothing around it.
TEST(PlaneScaling, StridedRegionsTouchNothingOutside) {
    struct Case {
        int sw, sh, dw, dh, bpp, smooth;
    };
    std::mt19937 rng(9);
    // The sizes cover whole-factor reduction and enlargement, one side growing while the other
    // shrinks (30x20 to 47x13), equal sizes, and planes that start or end as a single pixel.
    for (Case c : {Case{64, 32, 32, 16, 3, 1}, Case{32, 16, 64, 32, 3, 1}, Case{30, 20, 47, 13, 3, 1},
                   Case{47, 13, 30, 20, 4, 0}, Case{30, 20, 47, 13, 1, 1}, Case{30, 20, 47, 13, 1, 0},
                   Case{64, 32, 32, 16, 1, 1}, Case{16, 16, 16, 16, 1, 1}, Case{16, 16, 16, 16, 3, 0},
                   Case{3, 3, 1, 1, 2, 1}, Case{1, 1, 9, 9, 3, 1}, Case{1, 5, 1, 2, 1, 1}}) {
        // The source region starts two rows and three pixels in. With sw = 64 the stride is 69 and
        // the offset 141, both in pixels; the four spare rows in the buffer keep the shifted
        // region inside it.
        const int sStride = c.sw + 5, sOffset = 2 * sStride + 3;
        // The destination has three guard rows above and three below, and each row has four guard
        // pixels on the left and three on the right.
        const int dStride = c.dw + 7, dOffset = 3 * dStride + 4;
        Bytes src(static_cast<size_t>(sStride) * (c.sh + 4) * c.bpp);
        for (auto& v : src) v = static_cast<uint8_t>(rng() & 0xFF);
        Bytes dst(static_cast<size_t>(dStride) * (c.dh + 6) * c.bpp, 0xEE);
        copyImagePlane(src.data(), c.sw, c.sh, sOffset, sStride, dst.data(), c.dw, c.dh, dOffset, dStride, c.bpp, c.smooth);
        // Contiguous copy of the same rescale, for comparison with the region written.
        Bytes tightSrc(static_cast<size_t>(c.sw) * c.sh * c.bpp), tight(static_cast<size_t>(c.dw) * c.dh * c.bpp);
        for (int y = 0; y < c.sh; ++y)
            std::copy_n(src.begin() + (sOffset + static_cast<size_t>(y) * sStride) * c.bpp, c.sw * c.bpp,
                        tightSrc.begin() + static_cast<size_t>(y) * c.sw * c.bpp);
        for (size_t i = 0; i < dst.size(); ++i) {
            const size_t px = i / c.bpp;
            // The pixel distance from the region's first pixel must be signed, since the guard
            // rows above give negative values. With dw = 32 and a stride of 39, rel 31 is the last
            // pixel of row 0, 32 to 38 are guards, and 39 starts row 1.
            const long rel = static_cast<long>(px) - dOffset;
            const bool inside = rel >= 0 && rel / dStride < c.dh && rel % dStride < c.dw;
            if (!inside) {
                ASSERT_EQ(dst[i], 0xEE) << "guard byte " << i << " for " << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh;
            }
        }
        // One-byte cases get only the guard check. For wider pixels the strided result must also
        // equal the contiguous one byte for byte, so stride and offset must not influence the
        // values.
        if (c.bpp != 1) {  // the same rules run on the contiguous copy
            scalePlane(tightSrc.data(), c.sw, c.sh, tight.data(), c.dw, c.dh, c.bpp, c.smooth);
            for (int y = 0; y < c.dh; ++y)
                for (int x = 0; x < c.dw * c.bpp; ++x)
                    ASSERT_EQ(dst[(dOffset + static_cast<size_t>(y) * dStride) * c.bpp + x], tight[static_cast<size_t>(y) * c.dw * c.bpp + x]);
        }
    }
}

TEST(PlaneFields, StridedFieldCopiesTouchNothingOutside) {
    std::mt19937 rng(21);
    // Seventeen destination rows split unevenly, nine even and eight odd, which exercises the
    // field arithmetic at the last row. The guards are two rows above, three below and three
    // pixels on either side.
    const int sw = 20, sh = 30, dw = 13, dh = 17, bpp = 3, sStride = 23, dStride = 19, dOffset = 2 * dStride + 3;
    Bytes src(static_cast<size_t>(sStride) * sh * bpp);
    for (auto& v : src) v = static_cast<uint8_t>(rng() & 0xFF);
    // Modes 0 to 2 are passed on as the field mode; 3 is only this loop's way of selecting the
    // interlaced copy.
    for (int mode = 0; mode < 4; ++mode)
        for (int smooth : {0, 1}) {
            Bytes dst(static_cast<size_t>(dStride) * (dh + 5) * bpp, 0xEE);
            if (mode < 3)
                copyImagePlanes(src.data(), sw, sh, 0, sStride, dst.data(), dw, dh, dOffset, dStride, bpp, smooth, mode);
            else
                copyImagePlaneInterlaced(src.data(), sw, sh, 0, sStride, dst.data(), dw, dh, dOffset, dStride, bpp, smooth);
            for (size_t i = 0; i < dst.size(); ++i) {
                const long rel = static_cast<long>(i / bpp) - dOffset;
                const bool inside = rel >= 0 && rel / dStride < dh && rel % dStride < dw;
                // Bytes inside the region may hold anything, including 0xEE by chance, so only a
                // changed byte outside it fails.
                ASSERT_EQ(dst[i] == 0xEE || inside, true) << "mode " << mode << " byte " << i;
            }
        }
}

// A zero or negative size on either side makes each entry point return without writing. Source and
// destination are filled with different values, so even one copied byte would show.
TEST(PlaneScaling, EmptySizesWriteNothing) {
    Bytes src(64, 1), dst(64, 9);
    const Bytes before = dst;
    for (auto [sw, sh, dw, dh] : {std::array{0, 4, 4, 4}, std::array{4, 0, 4, 4}, std::array{4, 4, 0, 4},
                                  std::array{4, 4, 4, -1}}) {
        copyImagePlane(src.data(), sw, sh, 0, 4, dst.data(), dw, dh, 0, 4, 1, 1);
        copyImagePlanes(src.data(), sw, sh, 0, 4, dst.data(), dw, dh, 0, 4, 3, 1, 1);
        copyImagePlaneInterlaced(src.data(), sw, sh, 0, 4, dst.data(), dw, dh, 0, 4, 1, 0);
        scalePlane(src.data(), sw, sh, dst.data(), dw, dh, 1, 1);
    }
    // Here the sizes are valid and the zero is the bytes per pixel, which must also leave the
    // destination alone.
    copyImagePlane(src.data(), 4, 4, 0, 4, dst.data(), 4, 4, 0, 4, 0, 1);
    EXPECT_EQ(dst, before);
}

// The two sources share their even rows and differ in the odd ones, so equal outputs show that no
// odd row contributed. The field's 288 rows to 240 is a ratio of 1.2, so neighbouring field rows
// have to be blended.
TEST(PlaneFields, TopFieldReductionReadsOnlyEvenRows) {
    const int w = 16, sh = 576, dh = 240;
    Bytes a(static_cast<size_t>(w) * sh), b;
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < w; ++x) a[y * w + x] = static_cast<uint8_t>(y % 2 ? 7 * x : (y / 2) % 200);
    b = a;
    for (int y = 1; y < sh; y += 2) std::fill_n(b.begin() + y * w, w, 255);
    Bytes outA(static_cast<size_t>(w) * dh), outB(outA.size());
    copyImagePlanes(a.data(), w, sh, 0, w, outA.data(), w, dh, 0, w, 1, 1, kQkzTopField);
    copyImagePlanes(b.data(), w, sh, 0, w, outB.data(), w, dh, 0, w, 1, 1, kQkzTopField);
    EXPECT_EQ(outA, outB);
}

TEST(PlaneFields, SameHeightRebuildsTheOtherField) {
    const int w = 6, h = 576;
    Bytes src(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src[y * w + x] = static_cast<uint8_t>(y % 2 ? 250 : (y * 3 + x) % 240);
    for (int smooth : {0, 1}) {
        Bytes top(src.size(), 0), bottom(src.size(), 0);
        copyImagePlanes(src.data(), w, h, 0, w, top.data(), w, h, 0, w, 1, smooth, kQkzTopField);
        copyImagePlanes(src.data(), w, h, 0, w, bottom.data(), w, h, 0, w, 1, smooth, kQkzBottomField);
        auto at = [&](const Bytes& p, int y, int x) { return int(p[y * w + x]); };
        for (int x = 0; x < w; ++x) {
            for (int y = 0; y < h; y += 2) ASSERT_EQ(at(top, y, x), at(src, y, x));
            // A missing row is the mean of the kept rows around it when smoothing, otherwise a
            // repeat of the row above. In column 0, rows 0 and 2 hold 0 and 6, so row 1 becomes 3
            // or 0.
            for (int y = 1; y < h - 1; y += 2)
                ASSERT_EQ(at(top, y, x), smooth ? (at(top, y - 1, x) + at(top, y + 1, x)) >> 1 : at(top, y - 1, x)) << y;
            // Row 575 has no kept row below it, so it repeats row 574 in both smoothing modes.
            ASSERT_EQ(at(top, 575, x), at(top, 574, x));
            for (int y = 1; y < h; y += 2) ASSERT_EQ(at(bottom, y, x), 250);
            // Row 0 lies above the first bottom-field row, so it can only take its value from row
            // 1.
            ASSERT_EQ(at(bottom, 0, x), 250);
        }
    }
}

TEST(PlaneFields, SmallHeightsActAsFrameModeAndFieldsStayApart) {
    // Height 1 on either side: frame mode, nothing outside the region.
    Bytes src(8 * 3, 40), dst(8 * 3 + 4, 0xEE);
    // A single row has no odd row to serve as bottom field; the call must still fill all 24 bytes
    // from row 0 and leave the four guard bytes alone.
    copyImagePlanes(src.data(), 8, 1, 0, 8, dst.data(), 8, 1, 0, 8, 3, 1, kQkzBottomField);
    for (size_t i = 0; i < dst.size(); ++i) EXPECT_EQ(dst[i], i < 24 ? 40 : 0xEE) << i;
    copyImagePlanes(src.data(), 4, 2, 0, 4, dst.data(), 8, 1, 0, 8, 3, 1, kQkzTopField);
    EXPECT_EQ(dst[24], 0xEE);
    // Interlaced rescale keeps each field in its own rows.
    const int w = 10, sh = 576, dh = 288;
    Bytes field(static_cast<size_t>(w) * sh), out(static_cast<size_t>(w) * dh, 0);
    for (int y = 0; y < sh; ++y) std::fill_n(field.begin() + y * w, w, y % 2 ? 200 : 10);
    // The rows alternate between 10 and 200, so blending across fields would give values near 105
    // instead of the two originals.
    copyImagePlaneInterlaced(field.data(), w, sh, 0, w, out.data(), w, dh, 0, w, 1, 1);
    for (int y = 0; y < dh; ++y) ASSERT_EQ(out[y * w], y % 2 ? 200 : 10) << y;
}

TEST(PlaneScaling, OutOfMemoryLeavesTheDestination) {
    Bytes src(30 * 20 * 3, 100), dst(47 * 13 * 3, 9);
    // The error stack may already hold entries, so checks are relative to this depth, and
    // truncating back to it keeps the expected error from reaching later tests.
    const int depth = qkzErrors().size();
    qkzFailNextAllocations(1);
    copyImagePlane(src.data(), 30, 20, 0, 30, dst.data(), 47, 13, 0, 47, 3, 1);
    // Zero disarms the injection, so a failure that was not used up cannot hit a later allocation.
    qkzFailNextAllocations(0);
    ASSERT_EQ(qkzErrors().size(), depth + 1);
    EXPECT_EQ(qkzErrors().threadStack().back().message, "Out of memory.");
    EXPECT_EQ(qkzErrors().threadStack().back().line, 0);
    qkzErrors().truncate(depth);
    // An untouched destination means the buffers are obtained before the first output byte is
    // written.
    EXPECT_EQ(dst, Bytes(dst.size(), 9));
    // The smoothing integer reduction needs its row of sums too.
    qkzFailNextAllocations(1);
    copyImagePlanes(src.data(), 30, 20, 0, 30, dst.data(), 15, 10, 0, 15, 3, 1, kQkzTopField);
    qkzFailNextAllocations(0);
    EXPECT_EQ(qkzErrors().size(), depth + 1);
    qkzErrors().truncate(depth);
    EXPECT_EQ(dst, Bytes(dst.size(), 9));
}

}  // namespace
