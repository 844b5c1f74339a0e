// Display images: byte orders, pixel access, conversion sizes and the scaling path.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "decode/image/DisplayImage.h"
#include "decode/pixel/Memory.h"
#include "decode/pixel/Plane.h"
#include "decode/image/image_test_support.h"

using namespace vantro::test;

namespace {

// Checks display images from plain construction up to conversion and scaling from a YCbCr picture.
// Uniform grey pictures with neutral chroma serve as input where only sizes, bounds or failures
// matter, because each converted pixel then has a known or at least an equal value; the scaling
// test uses a real picture instead. The error log is shared between steps, so it is cleared before
// each step whose records are counted.
std::unique_ptr<QKZ_YbrImage> greyPicture(int32_t w, int32_t h, int32_t cw, int32_t ch, int format, uint8_t y) {
    auto image = std::make_unique<QKZ_YbrImage>(w, h, cw, ch, format);
    std::memset(image->yPlane, y, size_t(image->lumaBytes()));
    std::memset(image->cbPlane, 128, size_t(image->chromaBytes()));
    std::memset(image->crPlane, 128, size_t(image->chromaBytes()));
    return image;
}

bool allBytes(const QKZ_DisplayImage& image, uint8_t v) {
    // Rows are taken as packed, with no padding between them: a 5 x 3 BGR image is compared over 5
    // x 3 x 3 = 45 bytes.
    const size_t n = size_t(image.width) * size_t(image.height) * size_t(image.bytesPerPixel);
    for (size_t i = 0; i < n; ++i)
        if (image.pixels[i] != v) return false;
    return true;
}

}  // namespace

TEST(DisplayImage, NewImagesAreWhite) {
    QKZ_XRGBImage xrgb(2, 2);
    ASSERT_EQ(xrgb.allocFailed, 0);
    EXPECT_EQ(xrgb.bytesPerPixel, 4);
    EXPECT_EQ(xrgb.codedWidth, 2);
    EXPECT_EQ(xrgb.codedHeight, 2);
    EXPECT_TRUE(allBytes(xrgb, 255));
    QKZ_BGRImage bgr(5, 3);
    EXPECT_EQ(bgr.bytesPerPixel, 3);
    EXPECT_TRUE(allBytes(bgr, 255));
    EXPECT_EQ(QKZ_RGBImage(1, 1).getPixelFormat(), 0);
    EXPECT_EQ(bgr.getPixelFormat(), 1);
    EXPECT_EQ(xrgb.getPixelFormat(), 2);
    EXPECT_EQ(QKZ_XBGRImage(1, 1).getPixelFormat(), 3);
}

TEST(DisplayImage, SetPixelClampsAndOrdersBytes) {
    struct Case {
        std::unique_ptr<QKZ_DisplayImage> image;
        std::vector<uint8_t> bytes;
    };
    // Each row holds the same clamped colour, red 0, green 255, blue 128, in the byte order of its
    // class. The four-byte formats start with a filler byte of 255.
    Case cases[] = {
        {std::make_unique<QKZ_RGBImage>(2, 2), {0, 255, 128}},
        {std::make_unique<QKZ_BGRImage>(2, 2), {128, 255, 0}},
        {std::make_unique<QKZ_XRGBImage>(2, 2), {255, 0, 255, 128}},
        {std::make_unique<QKZ_XBGRImage>(2, 2), {255, 128, 255, 0}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.image->getPixelFormat());
        // Coordinates are row first, then column. -5 is clamped to 0 and 300 to 255, not wrapped.
        c.image->setPixel(1, 1, -5, 300, 128);
        // Row 1, column 1 of a 2-wide image is pixel 1 x 2 + 1 = 3.
        const uint8_t* p = c.image->pixels + 3 * c.image->bytesPerPixel;
        EXPECT_EQ(std::vector<uint8_t>(p, p + c.image->bytesPerPixel), c.bytes);
        int r, g, b;
        c.image->getPixel(1, 1, r, g, b);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(g, 255);
        EXPECT_EQ(b, 128);
        // The pixel before it is untouched.
        c.image->getPixel(1, 0, r, g, b);
        EXPECT_EQ(r + g + b, 3 * 255);
    }
    QKZ_XBGRImage xbgr(1, 1);
    // The bytes are placed directly, so getPixel is checked without relying on setPixel.
    const uint8_t stored[] = {255, 10, 20, 30};
    std::memcpy(xbgr.pixels, stored, 4);
    int r, g, b;
    xbgr.getPixel(0, 0, r, g, b);
    EXPECT_EQ(r, 30);
    EXPECT_EQ(g, 20);
    EXPECT_EQ(b, 10);
}

TEST(DisplayImage, FillWritesEveryPixel) {
    QKZ_XBGRImage xbgr(3, 2);
    xbgr.fill(1, 2, 3);
    for (int i = 0; i < 6; ++i) {
        const uint8_t* p = xbgr.pixels + 4 * i;
        EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{255, 3, 2, 1}));
    }
    QKZ_RGBImage rgb(3, 2);
    rgb.fill(7, 7, 7);
    EXPECT_TRUE(allBytes(rgb, 7));
}

TEST(DisplayImage, ScaledSizes) {
    auto picture = greyPicture(720, 576, 720, 576, 1, 128);
    struct Case {
        float sx, sy;
        int32_t w, h;
    };
    // A vertical factor of zero or below takes the horizontal one: 2.0 with -1.0 gives 1440 x
    // 1152. Sizes are rounded to the nearest integer: 720 x 0.33 = 237.6 gives 238, and 576 x
    // 0.999 = 575.4 gives 575. The tiny factor gives 0 x 0.
    const Case cases[] = {
        {0.5f, 0.0f, 360, 288}, {0.33f, 0.33f, 238, 190}, {1.0f, 0.999f, 720, 575},
        {1.0f, 1.0f, 720, 576}, {0.0001f, 0.0001f, 0, 0}, {2.0f, -1.0f, 1440, 1152},
    };
    for (const Case& c : cases) {
        clearErrors();
        QKZ_RGBImage image(*picture, c.sx, c.sy, 0.5f, 0.5f);
        EXPECT_EQ(image.width, c.w) << c.sx << " " << c.sy;
        EXPECT_EQ(image.height, c.h) << c.sx << " " << c.sy;
        // Holds for the 0 x 0 image too: an empty result does not count as a failed allocation.
        EXPECT_EQ(image.allocFailed, 0);
        EXPECT_TRUE(errorRecords().empty());
        // A uniform grey picture stays uniform whatever the path.
        if (c.w > 0) {
            int r, g, b, r2, g2, b2;
            image.getPixel(0, 0, r, g, b);
            image.getPixel(c.h - 1, c.w - 1, r2, g2, b2);
            EXPECT_EQ(r, r2);
            EXPECT_EQ(r, g);
            EXPECT_EQ(g, b);
            EXPECT_EQ(b, b2);
        }
    }
}

TEST(DisplayImage, AllocFailedPictureConvertsToWhite) {
    clearErrors();
    // The negative coded width makes the picture report a failed allocation. Its own error is
    // cleared below, so the last check covers only the two conversions.
    QKZ_YbrImage failed(16, 16, -16, 16, 1);
    ASSERT_EQ(failed.allocFailed, 1);
    clearErrors();
    QKZ_BGRImage direct(failed, 1.0f, 1.0f, 0.5f, 0.5f);
    EXPECT_TRUE(allBytes(direct, 255));
    QKZ_XRGBImage scaled(failed, 0.5f, 0.5f, 0.5f, 0.5f);
    // The size still follows the picture's nominal width, 16 x 0.5 = 8, although there are no
    // planes to convert.
    EXPECT_EQ(scaled.width, 8);
    EXPECT_TRUE(allBytes(scaled, 255));
    EXPECT_TRUE(errorRecords().empty());
}

TEST(DisplayImage, FromYbrStaysInsideTheCodedPlanes) {
    // A display image larger than the picture's coded planes converts only what the planes
    // hold; the rest keeps its bytes (white here).
    auto picture = greyPicture(40, 40, 32, 32, 1, 16);
    QKZ_RGBImage image(40, 40);
    image.fromYbr(*picture, 0.5f, 0.5f);
    int r, g, b;
    // Row 31, column 31 is the last pixel inside the 32 x 32 planes. Luma 16 with neutral chroma
    // converts to black, so the sum is 0; column 32 and row 32 lie outside and stay white.
    image.getPixel(31, 31, r, g, b);
    EXPECT_EQ(r + g + b, 0);
    image.getPixel(31, 32, r, g, b);
    EXPECT_EQ(r + g + b, 3 * 255);
    image.getPixel(32, 0, r, g, b);
    EXPECT_EQ(r + g + b, 3 * 255);
}

TEST(DisplayImage, ScalingGoesThroughTheFullSizeConversion) {
    // 1.0 x 0.999 converts at the picture's size, then scales with smoothing.
    std::vector<uint8_t> raw = readFixture("img_720x576_444.yuv");
    QKZ_YbrImage picture(720, 576, 720, 576, 3);
    // In 4:4:4 the three planes have equal size, which is why the luma size also serves for the
    // chroma offsets and copies below.
    ASSERT_EQ(raw.size(), size_t(3 * picture.lumaBytes()));
    std::memcpy(picture.yPlane, raw.data(), size_t(picture.lumaBytes()));
    std::memcpy(picture.cbPlane, raw.data() + picture.lumaBytes(), size_t(picture.lumaBytes()));
    std::memcpy(picture.crPlane, raw.data() + 2 * picture.lumaBytes(), size_t(picture.lumaBytes()));
    QKZ_RGBImage direct(picture, 1.0f, 1.0f, 0.5f, 0.5f);
    QKZ_RGBImage scaled(picture, 1.0f, 0.999f, 0.5f, 0.5f);
    ASSERT_EQ(scaled.height, 575);
    std::vector<uint8_t> want(720 * 575 * 3);
    // The expected bytes take the same two steps, full-size conversion and then plane scaling, so
    // the match can be exact. Scaling the YCbCr planes first would round differently.
    copyImagePlane(direct.pixels, 720, 576, 0, 720, want.data(), 720, 575, 0, 720, 3, 1);
    EXPECT_EQ(std::memcmp(scaled.pixels, want.data(), want.size()), 0);
    QKZ_RGBImage half(picture, 0.5f, 0.0f, 0.5f, 0.5f);
    std::vector<uint8_t> wantHalf(360 * 288 * 3);
    copyImagePlane(direct.pixels, 720, 576, 0, 720, wantHalf.data(), 360, 288, 0, 360, 3, 1);
    EXPECT_EQ(std::memcmp(half.pixels, wantHalf.data(), wantHalf.size()), 0);
}

TEST(DisplayImage, OutOfMemory) {
    clearErrors();
    qkzFailNextAllocations(1);
    QKZ_XRGBImage image(4, 4);
    // Set back to 0 right after the construction, so that no pending failure reaches a later
    // allocation.
    qkzFailNextAllocations(0);
    EXPECT_EQ(image.allocFailed, 1);
    EXPECT_EQ(image.pixels, nullptr);
    std::vector<QKZ_ErrorRecord> r = errorRecords();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].message, "Out of memory.");
    EXPECT_EQ(r[0].className, "DisplayImage");
    EXPECT_EQ(r[0].operation, "DisplayImage");
    EXPECT_EQ(r[0].file, "library/decode/image/DisplayImage.h");
    EXPECT_EQ(r[0].line, 0);
    image.fill(1, 2, 3);  // nothing to fill, no crash
    clearErrors();
    // Each save on an image without pixels returns -1 and adds one record, hence the two records
    // below.
    EXPECT_EQ(image.saveToBMP("/dev/null"), -1);
    EXPECT_EQ(image.saveToTiff("/dev/null"), -1);
    EXPECT_EQ(errorRecords().size(), 2u);

    // The scaled construction never writes through a missing buffer.
    auto picture = greyPicture(64, 64, 64, 64, 1, 100);
    // Tried with one and with two failures requested. Either way a single record is expected, so a
    // second failed allocation must not report again.
    for (int failing : {1, 2}) {
        clearErrors();
        qkzFailNextAllocations(failing);
        QKZ_RGBImage scaled(*picture, 0.5f, 0.5f, 0.5f, 0.5f);
        qkzFailNextAllocations(0);
        EXPECT_EQ(scaled.allocFailed, 1);
        EXPECT_EQ(errorRecords().size(), 1u);
        EXPECT_EQ(lastMessage(), "Out of memory.");
    }
    clearErrors();
}
