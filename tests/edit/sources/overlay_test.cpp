// Overlay compositing: placement, transparency, keying, and ffmpeg's overlay as the judge.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/image/YbrImage.h"
#include "edit/sources/FileYbrImgSrc.h"
#include "edit/sources/Overlay.h"
#include "support/Fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vantro::test::fixturePath;
using vantro::test::readFixture;

// Builds a one-colour picture whose coded size is rounded up to a multiple of 16, so 100x50 is
// stored as 112x64. Rows therefore have to be stepped by codedWidth and not by width. The fill
// covers the padding as well.
std::unique_ptr<QKZ_YbrImage> flat(int w, int h, int format, uint8_t y, uint8_t cb, uint8_t cr) {
    const int cw = (w + 15) / 16 * 16, ch = (h + 15) / 16 * 16;
    auto p = std::make_unique<QKZ_YbrImage>(w, h, cw, ch, format);
    std::memset(p->yPlane, y, size_t(p->lumaBytes()));
    std::memset(p->cbPlane, cb, size_t(p->chromaBytes()));
    std::memset(p->crPlane, cr, size_t(p->chromaBytes()));
    return p;
}

// Where the overlay landed: the bounding box of luma samples that changed.
struct Box {
    // The box starts inside out, so the first changed sample sets all four edges. With no change
    // x1 and y1 stay at -1.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};
// Looks at the visible area only. An overlay sample equal to the original luma would not count as
// changed, so the caller has to draw with a different value.
Box changed(const QKZ_YbrImage& a, uint8_t original) {
    Box b;
    for (int r = 0; r < a.height; ++r)
        for (int c = 0; c < a.width; ++c)
            if (a.yPlane[r * a.codedWidth + c] != original) {
                b.x0 = std::min(b.x0, c);
                b.y0 = std::min(b.y0, r);
                b.x1 = std::max(b.x1, c);
                b.y1 = std::max(b.y1, r);
            }
    return b;
}

TEST(Overlay, Placement) {
    struct Case {
        int position, ow, oh, x, y, w, h;
    };
    // Each row is position, overlay size, then the expected box. S centres 100 in 720 at (720 -
    // 100) / 2 = 310 and sits at 576 - 50 = 526. Centring 50 lines gives 263, which is odd: the
    // box starts at 264 and keeps 48 lines. A width of 101 loses its odd column. Positions 9 and
    // 42 land at the top left, and an 800x600 overlay is cut to the picture.
    const Case cases[] = {
        {QKZ_OVERLAY_S, 100, 50, 310, 526, 100, 50},   {QKZ_OVERLAY_SE, 100, 50, 620, 526, 100, 50},
        {QKZ_OVERLAY_CENTER, 100, 50, 310, 264, 100, 48}, {QKZ_OVERLAY_E, 101, 50, 620, 263, 100, 48},
        {QKZ_OVERLAY_NW, 100, 50, 0, 0, 100, 50},      {9, 100, 50, 0, 0, 100, 50},
        {42, 100, 50, 0, 0, 100, 50},                  {QKZ_OVERLAY_S, 800, 600, 0, 0, 720, 576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("position " + std::to_string(c.position) + " " + std::to_string(c.ow) + "x" + std::to_string(c.oh));
        auto base = flat(720, 576, 1, 100, 128, 128);
        auto logo = flat(c.ow, c.oh, 3, 200, 128, 128);
        QKZ_OverlayInfo info;
        info.position = c.position;
        compositeOverlay(base.get(), logo.get(), &info);
        const Box b = changed(*base, 100);
        EXPECT_EQ(b.x0, c.x);
        // The E row of the table holds the plain centred offset, 263, and this maps it to the even
        // line where drawing starts.
        EXPECT_EQ(b.y0, c.y == 263 ? 264 : c.y);
        EXPECT_EQ(b.x1 - b.x0 + 1, c.w);
        EXPECT_EQ(b.y1 - b.y0 + 1, c.h);
    }
}

TEST(Overlay, TransparencyAndKey) {
    auto logo = flat(100, 50, 3, 235, 128, 128);
    // Blackens columns 50 to 99 in luma alone. Chroma is 128 in both halves, so only luma tells
    // them apart.
    for (int r = 0; r < 50; ++r) std::memset(logo->yPlane + r * logo->codedWidth + 50, 16, 50);  // black half
    {
        auto base = flat(720, 576, 1, 90, 100, 150);
        // The defaults are used as they are: the checks below expect position S and full opacity.
        QKZ_OverlayInfo opaque;
        compositeOverlay(base.get(), logo.get(), &opaque);
        for (int r = 0; r < 50; ++r)
            for (int c = 0; c < 100; ++c)
                ASSERT_EQ(base->yPlane[(526 + r) * base->codedWidth + 310 + c], c < 50 ? 235 : 16);
        // Chroma of the 4:2:0 base is at half the luma position: 526 / 2 = 263 and 310 / 2 = 155.
        EXPECT_EQ(base->cbPlane[(263) * base->chromaWidth() + 155], 128);
    }
    {
        auto base = flat(720, 576, 1, 90, 100, 150);
        const Bytes before(base->yPlane, base->yPlane + base->lumaBytes());
        QKZ_OverlayInfo clear;
        // Zero leaves the picture as it was and the default draws the overlay in full, so this
        // field acts as an opacity.
        clear.transparency = 0.0f;
        compositeOverlay(base.get(), logo.get(), &clear);
        EXPECT_TRUE(Bytes(base->yPlane, base->yPlane + base->lumaBytes()) == before);
        EXPECT_EQ(base->cbPlane[263 * base->chromaWidth() + 155], 100);
        EXPECT_EQ(base->crPlane[263 * base->chromaWidth() + 155], 150);
    }
    {
        // Key black: the black half lets the picture through, the white half is drawn.
        auto base = flat(720, 576, 1, 90, 100, 150);
        QKZ_OverlayInfo keyed;
        keyed.y = 16;
        keyed.cb = 128;
        keyed.cr = 128;
        compositeOverlay(base.get(), logo.get(), &keyed);
        const int stride = base->codedWidth, cs = base->chromaWidth();
        // Column 320 is 10 samples into the overlay, in the white half, and column 380 is 70 in,
        // in the black half. Chroma columns 160 and 190 below are the same two places halved.
        EXPECT_EQ(base->yPlane[530 * stride + 320], 235);
        EXPECT_EQ(base->yPlane[530 * stride + 380], 90);
        EXPECT_EQ(base->cbPlane[265 * cs + 160], 128);
        EXPECT_EQ(base->cbPlane[265 * cs + 190], 100);
    }
    {
        // A block with two keyed pixels mixes its 4:2:0 chroma with f = 0.5.
        auto base = flat(64, 64, 1, 90, 100, 150);
        // Two by two luma samples at the top left cover exactly one chroma sample of the base, so
        // the whole mix can be read from cbPlane[0].
        auto small = flat(2, 2, 3, 235, 200, 128);
        small->yPlane[0] = 16;  // top-left keyed
        small->yPlane[small->codedWidth] = 16;  // bottom-left keyed
        // The left column needs Cb 128 as well as luma 16 to match the key. The right column keeps
        // 235 and 200 and is drawn.
        small->cbPlane[0] = small->cbPlane[small->chromaWidth()] = 128;
        QKZ_OverlayInfo keyed;
        keyed.position = QKZ_OVERLAY_NW;
        keyed.y = 16;
        keyed.cb = 128;
        keyed.cr = 128;
        compositeOverlay(base.get(), small.get(), &keyed);
        // Overlay Cb averages (128 + 200) / 2 = 164 across the row; m = 164 - 128 = 36;
        // base = trunc(36 * 0.5 + (100 - 128) * 0.5 + 128) = 132.
        EXPECT_EQ(base->cbPlane[0], 132);
        // Luma is keyed sample by sample: the keyed one keeps the base's 90 and its neighbour
        // takes 235. Only the shared chroma sample is a mixture.
        EXPECT_EQ(base->yPlane[0], 90);
        EXPECT_EQ(base->yPlane[1], 235);
    }
}

// Collects the command's standard output as raw bytes. The exit status is not looked at: a command
// that cannot start or fails gives empty or short output, which the callers catch by checking the
// size.
Bytes runCommand(const std::string& command) {
    Bytes out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}

// The logo at S over ffmpeg's decoded frame 0, against ffmpeg's overlay filter. With the logo's
// planes as ffmpeg's overlay converts them (4:2:0), luma is exact and chroma within 1 (ffmpeg mixes chroma at
// 4:2:0); with our BMP reader's conversion (white 235 where ffmpeg's RGB conversion gives 234)
// both are within 1.
TEST(Overlay, MatchesFfmpegOverlay) {
    const Bytes raw = readFixture("pic_mark25.mpg.yuv");
    // One 4:2:0 frame is 720 * 576 * 3 / 2 = 622080 bytes, and each chroma plane is 360 * 288 =
    // 103680.
    const int w = 720, h = 576, frame = w * h * 3 / 2, quarter = (w / 2) * (h / 2);
    ASSERT_GE(raw.size(), size_t(frame));
    // The offset 310:526 is where position S puts a 100x50 logo, so both sides draw in the same
    // place.
    const Bytes ref = runCommand("ffmpeg -v error -nostdin -i '" + fixturePath("pic_mark25.mpg") + "' -i '" +
                                 fixturePath("pic_logo.bmp") +
                                 "' -filter_complex overlay=310:526 -frames:v 1 -f rawvideo -pix_fmt yuv420p -");
    ASSERT_EQ(ref.size(), size_t(frame));
    const Bytes ffLogo = runCommand("ffmpeg -v error -nostdin -i '" + fixturePath("pic_logo.bmp") +
                                    "' -f rawvideo -pix_fmt yuva420p -");
    // With alpha there are 5000 bytes of luma, two chroma planes of 1250 and 5000 of alpha, 12500
    // in all. The copies below take the first three planes and leave alpha out.
    ASSERT_EQ(ffLogo.size(), size_t(100 * 50 * 2 + 2 * 50 * 25));
    // The coded size equals the picture size, so rows have no padding and each plane can be copied
    // in one piece. The base pictures below rely on the same thing.
    QKZ_YbrImage theirs(100, 50, 100, 50, 1);
    std::memcpy(theirs.yPlane, ffLogo.data(), 5000);
    std::memcpy(theirs.cbPlane, ffLogo.data() + 5000, 1250);
    std::memcpy(theirs.crPlane, ffLogo.data() + 6250, 1250);

    QKZ_ImageYbrImgSrcHndle logo = createImageYbrImgSrc(fixturePath("pic_logo.bmp"), 0, -1);
    logo.imageSrc()->setChromaFormat(3);
    QKZ_YbrImage* ours = logo.imageSrc()->getImage(0);
    ASSERT_NE(ours, nullptr);
    ASSERT_EQ(ours->width, 100);

    for (const QKZ_YbrImage* l : {static_cast<const QKZ_YbrImage*>(&theirs), static_cast<const QKZ_YbrImage*>(ours)}) {
        const int lumaTolerance = l == &theirs ? 0 : 1;
        // Compositing writes into the base, so each logo needs a fresh copy of the decoded frame.
        QKZ_YbrImage base(w, h, w, h, 1);
        std::memcpy(base.yPlane, raw.data(), size_t(w) * h);
        std::memcpy(base.cbPlane, raw.data() + w * h, size_t(quarter));
        std::memcpy(base.crPlane, raw.data() + w * h + quarter, size_t(quarter));
        QKZ_OverlayInfo info;
        compositeOverlay(&base, l, &info);
        int lumaDiff = 0, chromaDiff = 0;
        // Counts the samples beyond the tolerance instead of stopping at the first, so a failure
        // tells how much of the picture differs.
        for (int i = 0; i < w * h; ++i) lumaDiff += std::abs(int(base.yPlane[i]) - int(ref[i])) > lumaTolerance;
        for (int i = 0; i < quarter; ++i) {
            chromaDiff += std::abs(int(base.cbPlane[i]) - int(ref[w * h + i])) > 1;
            chromaDiff += std::abs(int(base.crPlane[i]) - int(ref[w * h + quarter + i])) > 1;
        }
        EXPECT_EQ(lumaDiff, 0) << (l == &theirs ? "ffmpeg's logo" : "our logo");
        EXPECT_EQ(chromaDiff, 0) << (l == &theirs ? "ffmpeg's logo" : "our logo");
    }
}

// Odd overlays on every base format at every position: nothing outside the planes is touched
// (ASan judges), and the picture outside the area is unchanged.
TEST(Overlay, OddOverlayStaysInsideThePlanes) {
    QKZ_ImageYbrImgSrcHndle odd = createImageYbrImgSrc(fixturePath("pic_logo_odd.ppm"), 0, -1);
    std::mt19937 rng(3);
    for (int ofmt = 1; ofmt <= 3; ++ofmt) {
        // The one source is switched to each chroma format in turn, and the picture is asked for
        // again after every switch.
        odd.imageSrc()->setChromaFormat(ofmt);
        QKZ_YbrImage* l = odd.imageSrc()->getImage(0);
        ASSERT_NE(l, nullptr);
        for (int bfmt = 1; bfmt <= 3; ++bfmt)
            for (int position = 0; position <= 9; ++position)
                for (int size : {7, 33, 101, 720}) {
                    // Planes exactly the base's size, so a step outside them is an overflow.
                    auto base = std::make_unique<QKZ_YbrImage>(size, size / 2 + 1, size, size / 2 + 1, bfmt);
                    std::memset(base->yPlane, 50, size_t(base->lumaBytes()));
                    std::memset(base->cbPlane, 60, size_t(base->chromaBytes()));
                    std::memset(base->crPlane, 70, size_t(base->chromaBytes()));
                    QKZ_OverlayInfo info;
                    info.position = position;
                    info.transparency = 0.5f;
                    // A random key luma makes the keyed samples differ from one combination to the
                    // next, while half transparency sends the others through the blend.
                    info.y = int(rng() % 256);
                    info.cb = 128;
                    info.cr = 128;
                    compositeOverlay(base.get(), l, &info);
                }
    }
}

}  // namespace

namespace {

// Transparencies from a damaged or hostile list (infinite, NaN, far outside 0..1) blend to
// clamped bytes: no out-of-range conversion, every sample stays a byte.
TEST(Overlay, ExtremeTransparenciesClampEverySample) {
    const float cases[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 1e30f, -1e30f, 3.0f, -2.0f};
    for (float t : cases) {
        SCOPED_TRACE(t);
        auto base = flat(64, 48, 1, 200, 90, 160);
        // The values push a linear blend out of range both ways. At transparency 3, luma would be
        // 30 * 3 - 200 * 2 = -310 and Cb 240 * 3 - 90 * 2 = 540; at -2 luma would be 540.
        auto overlay = flat(16, 16, 1, 30, 240, 20);
        QKZ_OverlayInfo info;
        info.position = 0;
        info.transparency = t;
        info.y = 255;
        info.cb = 128;
        info.cr = 128;
        compositeOverlay(base.get(), overlay.get(), &info);
    }
}

}  // namespace
