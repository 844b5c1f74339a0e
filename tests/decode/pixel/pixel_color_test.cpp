// Y'CbCr to display pixels: the formulas of both paths, the exact region written, and closeness
// to ffmpeg's own conversion of its test patterns.
#include "decode/pixel/ColorConvert.h"
#include "decode/pixel/CpuCaps.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Rgb = std::array<int, 3>;

// The SIMD path's formula for one pixel.
int mulhi(int a, int k) { return (a * k) >> 16; }
// Works in 16-bit fixed point on twice the final scale. For Y 100 with neutral chroma, 16 × 100 −
// 256 = 1344, and 1344 × 9539 >> 16 = 195, which sat halves to 97. The truncations must stay where
// they are: the results are compared for equality with the kernel's.
Rgb simdModel(int y, int cb, int cr) {
    const int y2 = mulhi(16 * y - 256, 9539), u = 16 * cb - 2048, v = 16 * cr - 2048;
    // Halving comes before the clamp, so sums below 0 or above 511 end at 0 or 255.
    auto sat = [](int x) { return std::clamp(x >> 1, 0, 255); };
    return {sat(y2 + mulhi(v, 13079)), sat(y2 + mulhi(v, -6662) + mulhi(u, -3211)), sat(y2 + mulhi(u, 16535))};
}

// A 4:2:0 picture whose planes are tight heap blocks, so that any over-read is caught.
struct Picture {
    // Chroma sizes round up, so a 13 × 5 picture has 7 × 3 chroma samples and the odd last column
    // and row still have one to use.
    int w, h, cw, ch;
    std::unique_ptr<uint8_t[]> y, cb, cr;
    Picture(int width, int height) : w(width), h(height), cw((width + 1) / 2), ch((height + 1) / 2) {
        y = std::make_unique<uint8_t[]>(static_cast<size_t>(w) * h);
        cb = std::make_unique<uint8_t[]>(static_cast<size_t>(cw) * ch);
        cr = std::make_unique<uint8_t[]>(static_cast<size_t>(cw) * ch);
    }
    void fill(int Y, int Cb, int Cr) {
        std::fill_n(y.get(), w * h, Y);
        std::fill_n(cb.get(), cw * ch, Cb);
        std::fill_n(cr.get(), cw * ch, Cr);
    }
    // The output has no padding, so a write past the last pixel leaves the buffer. Both converters
    // share one signature, which lets the flag pick between them.
    std::vector<uint8_t> rgb(bool bgr = false) const {
        std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
        (bgr ? ybr420ToBGR : ybr420ToRGB)(out.data(), y.get(), cb.get(), cr.get(), w, h, w * 3, w, cw);
        return out;
    }
};

// One input with the result expected from either path, in R, G, B order whatever the output order.
// The two can differ by one: Y 100 gives 98 by the rounded tables and 97 by the truncating
// formula.
struct Example {
    int y, cb, cr;
    Rgb portable, simd;
};

TEST(ColorConversion, ExamplesHoldOnBothPathsAndTheChoiceFollowsTheSize) {
    if (!QKZ_X86_SIMD) GTEST_SKIP() << "a build without SIMD kernels";
    const Example examples[] = {
        {235, 128, 128, {255, 255, 255}, {255, 255, 255}}, {16, 128, 128, {0, 0, 0}, {0, 0, 0}},
        {100, 128, 128, {98, 98, 98}, {97, 97, 97}},       {81, 90, 240, {255, 1, 0}, {254, 0, 0}},
    };
    QKZ_KernelLevelOverride level(2);
    for (const Example& e : examples) {
        struct Size {
            int w, h;
            bool simd;
        };
        // At level 2 the SIMD path still needs at least 8 columns and 2 rows. Width 7 and height 1
        // sit just below those bounds and give the portable values, while 13 × 5 shows that the
        // odd column and row left over also follow the SIMD formula.
        for (Size s : {Size{8, 2, true}, Size{7, 2, false}, Size{8, 1, false}, Size{13, 5, true}}) {
            Picture p(s.w, s.h);
            p.fill(e.y, e.cb, e.cr);
            const Rgb want = s.simd ? e.simd : e.portable;
            for (bool bgr : {false, true}) {
                const std::vector<uint8_t> out = p.rgb(bgr);
                for (int i = 0; i < s.w * s.h; ++i) {
                    // Reading the BGR bytes back to front lets one expected value serve both
                    // orders.
                    const Rgb got = bgr ? Rgb{out[3 * i + 2], out[3 * i + 1], out[3 * i]} : Rgb{out[3 * i], out[3 * i + 1], out[3 * i + 2]};
                    ASSERT_EQ(got, want) << "Y " << e.y << " size " << s.w << "x" << s.h << " bgr " << bgr;
                }
            }
        }
        // This hides the outer level 2 until the end of the loop body, so the 8 × 2 size that took
        // the SIMD path above now gives the portable result. The next example starts at level 2
        // again.
        QKZ_KernelLevelOverride portable(0);
        Picture p(8, 2);
        p.fill(e.y, e.cb, e.cr);
        const std::vector<uint8_t> out = p.rgb();
        EXPECT_EQ((Rgb{out[0], out[1], out[2]}), e.portable);
    }
}

TEST(ColorConversion, SimdWritesExactlyTheRowsAndUsesTheLastChromaRow) {
    if (!QKZ_X86_SIMD) GTEST_SKIP() << "a build without SIMD kernels";
    QKZ_KernelLevelOverride level(2);
    Picture p(13, 5);
    // Luma runs from 30 to 222 without wrapping, so a pixel taken from the wrong place has a
    // different value.
    for (int i = 0; i < 13 * 5; ++i) p.y[i] = static_cast<uint8_t>(30 + 3 * i);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 7; ++c) {
            // Chroma changes along both axes, so using a neighbouring sample or the wrong chroma
            // row alters the input of the formula.
            p.cb[r * 7 + c] = static_cast<uint8_t>(60 + 40 * r + 5 * c);
            p.cr[r * 7 + c] = static_cast<uint8_t>(200 - 50 * r - 3 * c);
        }
    // Five spare bytes per row, filled with 0xEE beforehand, reveal writes past the 39 pixel
    // bytes.
    const int stride = 13 * 3 + 5;
    std::vector<uint8_t> out(static_cast<size_t>(stride) * 5, 0xEE);
    ybr420ToRGB(out.data(), p.y.get(), p.cb.get(), p.cr.get(), 13, 5, stride, 13, 7);
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 13; ++c) {
            // Chroma is repeated, not interpolated: a sample covers 2 × 2 pixels. The unpaired row
            // 4 uses chroma row 2, and column 12 uses chroma column 6.
            const Rgb want = simdModel(p.y[r * 13 + c], p.cb[(r / 2) * 7 + c / 2], p.cr[(r / 2) * 7 + c / 2]);
            const uint8_t* px = out.data() + r * stride + 3 * c;
            ASSERT_EQ((Rgb{px[0], px[1], px[2]}), want) << r << "," << c;
        }
        for (int b = 39; b < stride; ++b) ASSERT_EQ(out[r * stride + b], 0xEE) << "row " << r;
    }
}

TEST(ColorConversion, EveryConverterWritesItsOrderAndOnlyItsPixels) {
    using Fn = void (*)(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, int, int, int, int, int);
    struct Converter {
        Fn fn;
        int chroma;  // 1 4:2:0, 2 4:2:2, 3 4:4:4
        int bpp;
        std::array<int, 4> order;  // byte k holds: 0 R, 1 G, 2 B, 3 the 255 filler
    };
    // The −1 pads the orders of 3-byte formats; it is not read, because the comparison stops at
    // bpp.
    const Converter converters[] = {
        {ybr420ToBGR, 1, 3, {2, 1, 0, -1}},  {ybr420ToRGB, 1, 3, {0, 1, 2, -1}},
        {ybr420ToXBGR, 1, 4, {3, 2, 1, 0}},  {ybr420ToXRGB, 1, 4, {3, 0, 1, 2}},
        {ybr422ToBGR, 2, 3, {2, 1, 0, -1}},  {ybr422ToRGB, 2, 3, {0, 1, 2, -1}},
        {ybr422ToXBGR, 2, 4, {3, 2, 1, 0}},  {ybr422ToXRGB, 2, 4, {3, 0, 1, 2}},
    };
    const qkz_pixel::YbrTables& t = qkz_pixel::ybrTables();
    // The table formula clamps only after adding. The green entries carry their own sign, so both
    // are added.
    auto portableModel = [&](int y, int cb, int cr) {
        const int l = t.yt[y];
        return Rgb{std::clamp(l + t.rv[cr], 0, 255), std::clamp(l + t.gu[cb] + t.gv[cr], 0, 255), std::clamp(l + t.bu[cb], 0, 255)};
    };
    // Both sizes are odd, so subsampled chroma ends in a sample that covers a single column, and
    // for 4:2:0 also in one that covers a single row.
    const int w = 9, h = 5;
    // Runs one converter over generated planes and compares each byte with the model. The callable
    // hides the differing signatures: it receives the destination, the three planes, the output
    // stride and the chroma stride.
    auto check = [&](auto convert, int chroma, int bpp, std::array<int, 4> order) {
        const int cw = chroma == 3 ? w : (w + 1) / 2, ch = chroma == 1 ? (h + 1) / 2 : h;
        const int cs = chroma == 3 ? w : cw;
        auto Y = std::make_unique<uint8_t[]>(w * h), U = std::make_unique<uint8_t[]>(cs * ch), V = std::make_unique<uint8_t[]>(cs * ch);
        // The cast wraps modulo 256, and since 29 is odd the 45 values are distinct. They include
        // some below 16 and above 235, which exercises the luma clamp in the table.
        for (int i = 0; i < w * h; ++i) Y[i] = static_cast<uint8_t>(i * 29);
        for (int i = 0; i < cs * ch; ++i) U[i] = static_cast<uint8_t>(i * 53 + 7), V[i] = static_cast<uint8_t>(255 - i * 41);
        const int stride = w * bpp + 3;
        std::vector<uint8_t> out(static_cast<size_t>(stride) * h, 0xEE);
        convert(out.data(), Y.get(), U.get(), V.get(), stride, cs);
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                // The chroma row is halved only for 4:2:0, the column for 4:2:0 and 4:2:2. The
                // last 4:2:0 pixel, row 4 and column 8, uses index 2 × 5 + 4 = 14, the last of 15.
                const int ci = (chroma == 1 ? r / 2 : r) * cs + (chroma == 3 ? c : c / 2);
                const Rgb want = portableModel(Y[r * w + c], U[ci], V[ci]);
                const uint8_t* px = out.data() + r * stride + c * bpp;
                for (int k = 0; k < bpp; ++k) {
                    const int expected = order[k] == 3 ? 255 : want[order[k]];
                    ASSERT_EQ(px[k], expected) << "chroma " << chroma << " bpp " << bpp << " at " << r << "," << c;
                }
            }
            for (int b = w * bpp; b < stride; ++b) ASSERT_EQ(out[r * stride + b], 0xEE);
        }
    };
    // Must be in force before the checks run: 9 × 5 is large enough for the SIMD path, whose
    // results differ from the table model.
    QKZ_KernelLevelOverride portable(0);
    for (const Converter& cv : converters)
        check([&](uint8_t* d, const uint8_t* y, const uint8_t* u, const uint8_t* v, int ds, int cs) { cv.fn(d, y, u, v, w, h, ds, w, cs); },
              cv.chroma, cv.bpp, cv.order);
    using Fn444 = void (*)(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, int, int, int, int);
    const std::pair<Fn444, std::pair<int, std::array<int, 4>>> full[] = {
        {ybr444ToBGR, {3, {2, 1, 0, -1}}}, {ybr444ToRGB, {3, {0, 1, 2, -1}}},
        {ybr444ToXBGR, {4, {3, 2, 1, 0}}}, {ybr444ToXRGB, {4, {3, 0, 1, 2}}}};
    // The 4:4:4 functions take one stride for the three input planes, so the wrapper ignores the
    // chroma stride, which equals the width here.
    for (const auto& [fn, spec] : full)
        check([&](uint8_t* d, const uint8_t* y, const uint8_t* u, const uint8_t* v, int ds, int) { fn(d, y, u, v, w, h, ds, w); }, 3,
              spec.first, spec.second);
}

TEST(ColorConversion, PortableTablesAreTheRoundedCoefficients) {
    const qkz_pixel::YbrTables& t = qkz_pixel::ybrTables();
    for (int v = 0; v < 256; ++v) {
        // Luma is clamped to 16..235 before scaling, so Y 0 gives 0 like Y 16, and Y 235 gives 219
        // × 1.1644 + 0.5 = 255.5, cut to 255.
        EXPECT_EQ(t.yt[v], static_cast<int>((std::clamp(v, 16, 235) - 16) * 1.1644 + 0.5)) << v;
    }
    // Red and blue are pinned by their extremes only; a wrong entry between them would not show
    // here.
    EXPECT_EQ(*std::min_element(t.rv, t.rv + 256), -178);
    EXPECT_EQ(*std::max_element(t.rv, t.rv + 256), 179);
    EXPECT_EQ(*std::min_element(t.bu, t.bu + 256), -225);
    EXPECT_EQ(*std::max_element(t.bu, t.bu + 256), 226);
    // Low chroma raises green: at Cb 0 and Cr 0 the entries add 44 + 91 = 135 to the luma term,
    // and at 255 they take away 43 + 90 = 133.
    EXPECT_EQ(t.gu[0], 44);
    EXPECT_EQ(t.gu[255], -43);
    EXPECT_EQ(t.gv[0], 91);
    EXPECT_EQ(t.gv[255], -90);
}

TEST(ColorConversion, SimdKernelMatchesItsFormulaForEveryTriple) {
    if (!QKZ_X86_SIMD) GTEST_SKIP() << "a build without SIMD kernels";
    QKZ_KernelLevelOverride level(2);
    // For one Cb value: 256 row pairs (one Cr each) of 128 pixels; luma 0..255 in each pair.
    const int w = 128, h = 512, cw = 64, ch = 256;
    std::vector<uint8_t> Y(w * h), U(cw * ch), V(cw * ch), out(static_cast<size_t>(w) * h * 3);
    // Even rows hold luma 0 to 127 and odd rows 128 to 255, so a row pair, which shares one chroma
    // row, meets the full range.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) Y[r * w + c] = static_cast<uint8_t>((r % 2) * 128 + c);
    // The chroma row number is the Cr value, so picture row 401 has Cr 200, and its column 5 has
    // luma 128 + 5 = 133.
    for (int r = 0; r < ch; ++r) std::fill_n(V.begin() + r * cw, cw, static_cast<uint8_t>(r));
    // The formula, once per triple.
    std::vector<std::array<uint8_t, 3>> model(256 * 256);
    // One conversion covers the 65,536 pairs of Cr and luma for a single Cb, so 256 rounds reach
    // 16,777,216 triples. Only the Cb plane changes between rounds.
    for (int cb = 0; cb < 256; ++cb) {
        std::fill(U.begin(), U.end(), static_cast<uint8_t>(cb));
        ybr420ToRGB(out.data(), Y.data(), U.data(), V.data(), w, h, w * 3, w, cw);
        for (int cr = 0; cr < 256; ++cr)
            for (int y = 0; y < 256; ++y) {
                const Rgb m = simdModel(y, cb, cr);
                model[cr * 256 + y] = {static_cast<uint8_t>(m[0]), static_cast<uint8_t>(m[1]), static_cast<uint8_t>(m[2])};
            }
        for (int r = 0; r < h; ++r) {
            const int cr = r / 2;
            for (int c = 0; c < w; ++c) {
                const int y = Y[r * w + c];
                const uint8_t* px = out.data() + (static_cast<size_t>(r) * w + c) * 3;
                const auto& m = model[cr * 256 + y];
                // A plain comparison keeps GoogleTest's assertion cost off millions of pixels, and
                // FAIL leaves the test at the first mismatch.
                if (px[0] != m[0] || px[1] != m[1] || px[2] != m[2])
                    FAIL() << "Y " << y << " Cb " << cb << " Cr " << cr << ": " << int(px[0]) << "," << int(px[1])
                           << "," << int(px[2]) << " want " << int(m[0]) << "," << int(m[1]) << "," << int(m[2]);
            }
        }
    }
}

// A fixture's base name, the kernel level to force, and the largest and mean difference allowed
// per colour byte.
struct FfmpegCase {
    const char* name;
    int level;
    int maxDiff;
    double meanDiff;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in messages
// instead of its raw bytes.
void PrintTo(const FfmpegCase& c, std::ostream* os) { *os << c.name << " level " << c.level; }

class ColorAgainstFfmpeg : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(ColorAgainstFfmpeg, StaysCloseToFfmpegsRgb24) {
    const FfmpegCase p = GetParam();
    QKZ_KernelLevelOverride level(p.level);
    const std::vector<uint8_t> yuv = vantro::test::readFixture(std::string(p.name) + ".yuv");
    const std::vector<uint8_t> theirs = vantro::test::readFixture(std::string(p.name) + ".yuv.rgb");
    const int w = 352, h = 288;
    // The sizes are asserted before the planes are located, because the pointers below rely on a
    // full 4:2:0 picture: w × h luma bytes, then a quarter of that for Cb and for Cr.
    ASSERT_EQ(yuv.size(), static_cast<size_t>(w * h * 3 / 2));
    ASSERT_EQ(theirs.size(), static_cast<size_t>(w * h * 3));
    std::vector<uint8_t> ours(theirs.size());
    const uint8_t* Y = yuv.data();
    const uint8_t* U = Y + w * h;
    const uint8_t* V = U + w * h / 4;
    ybr420ToRGB(ours.data(), Y, U, V, w, h, w * 3, w, w / 2);
    int worst = 0;
    double total = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const int d = std::abs(ours[i] - theirs[i]);
        worst = std::max(worst, d);
        total += d;
    }
    // The two bounds catch different errors. An offset of 1 on the whole picture would pass a
    // maximum of 2 but break a mean of 0.5, while one bad pixel hardly moves the mean.
    EXPECT_LE(worst, p.maxDiff);
    EXPECT_LE(total / ours.size(), p.meanDiff);
    RecordProperty("max_diff", worst);
}

// The fixtures run at both levels. The portable path is allowed 5 at worst and 2.0 on average, the
// SIMD path only 2 and 0.5.
INSTANTIATE_TEST_SUITE_P(Patterns, ColorAgainstFfmpeg,
                         ::testing::Values(FfmpegCase{"px_testsrc2_352x288", 0, 5, 2.0},
                                           FfmpegCase{"px_testsrc2_352x288", 2, 2, 0.5},
                                           FfmpegCase{"px_mandelbrot_352x288", 0, 5, 2.0},
                                           FfmpegCase{"px_mandelbrot_352x288", 2, 2, 0.5}),
                         [](const auto& info) {
                             // Dropping the 3 characters of "px_" gives names such as
                             // testsrc2_352x288_Simd. The suffix is needed because a fixture
                             // appears twice and GoogleTest requires unique names.
                             return std::string(info.param.name).substr(3) + (info.param.level == 2 ? "_Simd" : "_Portable");
                         });

}  // namespace
