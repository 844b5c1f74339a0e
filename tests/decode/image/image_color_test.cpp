// The solid-colour reader and its pseudo file names.
#include <gtest/gtest.h>

#include "decode/image/ColorImgGenReader.h"
#include "decode/image/image_test_support.h"

using namespace vantro::test;

namespace {

// Checks the colour reader from two sides: the static name parser alone, and whole pictures built
// from a name, both through a reader handle and on a reader constructed directly. The colour comes
// from the name and the size from setSize, so a test that wants a particular size sets it before
// asking for an image. Calls on one reader build on each other, because several checks depend on
// what an earlier call left in its cache.
bool planeIs(const uint8_t* plane, int64_t n, uint8_t v) {
    for (int64_t i = 0; i < n; ++i)
        if (plane[i] != v) return false;
    return true;
}

}  // namespace

TEST(ColorReader, ParseColorName) {
    struct Case {
        const char* name;
        bool colour;
        int r, g, b;
    };
    // An out-of-range component keeps its low 8 bits: 300 is 256 + 44 and gives 44, -1 gives 255,
    // and 2147483647 also gives 255. A number that does not fit a 32-bit int, such as 2147483648,
    // rejects the whole name, as do a missing third number, lower case, a doubled underscore or a
    // blank before a digit. Text after the third number is ignored.
    const Case cases[] = {
        {"_#QKZ#_COLOR_255_128_0", true, 255, 128, 0},
        {"_#QKZ#_COLOR_300_-1_+7", true, 44, 255, 7},
        {"_#QKZ#_COLOR_1_2_3_and_more", true, 1, 2, 3},
        {"_#QKZ#_COLOR_2147483647_-2147483648_0", true, 255, 0, 0},
        {"_#QKZ#_COLOR_10_20", false, 0, 0, 0},
        {"_#qkz#_color_1_2_3", false, 0, 0, 0},
        {"_#QKZ#_COLOR__1_2_3", false, 0, 0, 0},
        {"_#QKZ#_COLOR_99999999999_0_0", false, 0, 0, 0},
        {"_#QKZ#_COLOR_2147483648_0_0", false, 0, 0, 0},
        {"_#QKZ#_COLOR_ 1_2_3", false, 0, 0, 0},
        {"_#QKZ#_COLOR_", false, 0, 0, 0},
        {"_#QKZ#_COLO", false, 0, 0, 0},
        {"x", false, 0, 0, 0},
    };
    QKZ_ColorImgGenReader reader;
    for (const Case& c : cases) {
        uint8_t r = 0, g = 0, b = 0;
        EXPECT_EQ(QKZ_ColorImgGenReader::parseColorName(c.name, r, g, b), c.colour) << c.name;
        EXPECT_EQ(reader.canRead(c.name), c.colour) << c.name;
        EXPECT_EQ(reader.acceptsExtension(c.name), c.colour) << c.name;
        // For a rejected name the components are not compared, so the zeros in those rows expect
        // nothing.
        if (c.colour) {
            EXPECT_EQ(r, c.r) << c.name;
            EXPECT_EQ(g, c.g) << c.name;
            EXPECT_EQ(b, c.b) << c.name;
        }
    }
    EXPECT_EQ(reader.getName(), "COLOR");
    EXPECT_EQ(reader.getExtension(), "");
}

TEST(ColorReader, RedAt720x576) {
    ImgFileReaderHndle h("_#QKZ#_COLOR_255_0_0");
    ASSERT_TRUE(h.isValid());
    EXPECT_EQ(h->getName(), "COLOR");
    h->setSize(720, 576);
    h->setChromaFormat(1);
    QKZ_YbrImage* image = h->getYbrImage("_#QKZ#_COLOR_255_0_0");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 720);
    EXPECT_EQ(image->codedHeight, 576);
    // Red lands on studio-range levels: luma is 16 + 0.299 x 219 = 81.5, stored as 81, where full
    // range would give about 76.
    EXPECT_TRUE(planeIs(image->yPlane, image->lumaBytes(), 81));
    EXPECT_TRUE(planeIs(image->cbPlane, image->chromaBytes(), 90));
    EXPECT_TRUE(planeIs(image->crPlane, image->chromaBytes(), 239));
    // Same name and size: the same object, without repainting.
    image->yPlane[0] = 1;
    EXPECT_EQ(h->getYbrImage("_#QKZ#_COLOR_255_0_0"), image);
    EXPECT_EQ(image->yPlane[0], 1);

    QKZ_RGBImage* rgb = h->getRGBImage("_#QKZ#_COLOR_255_0_0");
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->width, 720);
    EXPECT_EQ(rgb->height, 576);
    for (int i = 0; i < 720 * 576; ++i) {
        if (rgb->pixels[3 * i] != 255 || rgb->pixels[3 * i + 1] != 0 || rgb->pixels[3 * i + 2] != 0) {
            ADD_FAILURE() << "pixel " << i;
            break;
        }
    }
    EXPECT_EQ(h->getRGBImage("_#QKZ#_COLOR_255_0_0"), rgb);
    QKZ_XBGRImage* xbgr = h->getXBGRImage("_#QKZ#_COLOR_255_0_0");
    ASSERT_NE(xbgr, nullptr);
    // The filler byte comes first and red last, so pure red reads 255, 0, 0, 255.
    EXPECT_EQ(std::vector<uint8_t>(xbgr->pixels, xbgr->pixels + 4), (std::vector<uint8_t>{255, 0, 0, 255}));

    // A different name on the same handle must replace the cached red picture.
    QKZ_YbrImage* black = h->getYbrImage("_#QKZ#_COLOR_0_0_0");
    ASSERT_NE(black, nullptr);
    EXPECT_TRUE(planeIs(black->yPlane, black->lumaBytes(), 16));
    EXPECT_TRUE(planeIs(black->cbPlane, black->chromaBytes(), 128));
}

TEST(ColorReader, UnsetSizeAndFailures) {
    QKZ_ColorImgGenReader reader;
    QKZ_YbrImage* image = reader.getYbrImage("_#QKZ#_COLOR_1_2_3");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 1);
    EXPECT_EQ(image->height, 1);
    // With no size set the picture is 1 x 1, but its planes are still rounded up to a multiple of
    // 16.
    EXPECT_EQ(image->codedWidth, 16);
    EXPECT_EQ(image->codedHeight, 16);
    QKZ_BGRImage* bgr = reader.getBGRImage("_#QKZ#_COLOR_1_2_3");
    ASSERT_NE(bgr, nullptr);
    EXPECT_EQ(bgr->width, 1);

    clearErrors();
    EXPECT_EQ(reader.getYbrImage("x"), nullptr);
    std::vector<QKZ_ErrorRecord> r = errorRecords();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].message, "Failed to demangle file:x");
    // Cleared so that the next check sees only the RGB call, which fails without a record, unlike
    // getYbrImage.
    clearErrors();
    EXPECT_EQ(reader.getRGBImage("x"), nullptr);
    EXPECT_TRUE(errorRecords().empty());

    // A new size repaints at that size.
    reader.setSize(33, 17);
    image = reader.getYbrImage("_#QKZ#_COLOR_1_2_3");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 33);
    // 33 rounds up to 48 and 17 to 32.
    EXPECT_EQ(image->codedWidth, 48);
    EXPECT_EQ(image->codedHeight, 32);
    EXPECT_EQ(reader.getBGRImage("_#QKZ#_COLOR_1_2_3")->width, 33);
}
