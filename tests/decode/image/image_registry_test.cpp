// The reader registry and handle, the reader caches' settings, and the shared RGB to
// Y'CbCr conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "decode/image/ImgFileReader.h"
#include "decode/pixel/Memory.h"
#include "decode/image/image_test_support.h"

using namespace vantro::test;

// Pins the order of the registered readers and that the registry holds prototypes: isPrototype is
// 1 here, while the reader inside a handle has 0. The size is asserted first, so the loop cannot
// index past the end of the vector.
TEST(ImgFileReader, RegistryOrder) {
    const std::vector<QKZ_ImgFileReader*>& r = QKZ_ImgFileReader::registry();
    ASSERT_EQ(r.size(), 4u);
    const char* names[] = {"JPEG", "BMP", "PPM", "COLOR"};
    const char* extensions[] = {"jpg", "bmp", "ppm", ""};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r[i]->getName(), names[i]);
        EXPECT_EQ(r[i]->getExtension(), extensions[i]);
        EXPECT_EQ(r[i]->isPrototype, 1);
    }
}

TEST(ImgFileReader, IsImageFile) {
    struct Case {
        const char* name;
        bool image;
    };
    const Case cases[] = {
        {"still.JPEG", true},  {"x.Bmp", true},      {"y.ppm", true},          {"a/b.jpg", true},
        {"c:\\d\\e.jpeg", true}, {"clip.mpg", false}, {"noext", false},         {"_#QKZ#_COLOR_1_2_3", false},
        {"my.jpgs/clip", false}, {"dir.x\\clip", false}, {"x.jp", false},      {"trailing.", false},
    };
    for (const Case& c : cases) EXPECT_EQ(QKZ_ImgFileReader::isImageFile(c.name), c.image) << c.name;
}

TEST(ImgFileReader, HandleChoosesByExtensionThenContent) {
    ScratchDir dir;
    clearErrors();
    // Extension and content disagree on purpose: JPEG bytes are named .bmp, BMP bytes are named
    // .jpg, and a PPM has no extension at all. The reader must follow the content, and text named
    // .jpg must match no reader.
    std::filesystem::copy_file(fixturePath("img_cj420.jpg"), dir / "pic.bmp");
    std::filesystem::copy_file(fixturePath("img_ff_bgr24.bmp"), dir / "pic2.jpg");
    std::filesystem::copy_file(fixturePath("img_ff.ppm"), dir / "noext");
    writeText(dir / "pic.jpg", "this is text, not a picture\n");

    struct Case {
        std::string name;
        const char* reader;  // null: an empty handle
    };
    const Case cases[] = {
        {dir / "pic.bmp", "JPEG"},  {dir / "pic2.jpg", "BMP"},       {dir / "noext", "PPM"},
        {dir / "pic.jpg", nullptr}, {"_#QKZ#_COLOR_1_2_3", "COLOR"}, {dir / "missing.jpg", nullptr},
        {fixturePath("img_cj444.jpg"), "JPEG"},
    };
    for (const Case& c : cases) {
        // The handle is new on each pass and has no copies, which is why the use count below is
        // exactly 1.
        ImgFileReaderHndle h(c.name);
        // An empty handle has no reader behind it, so the case ends here, before anything goes
        // through the arrow operator.
        if (!c.reader) {
            EXPECT_FALSE(h.isValid()) << c.name;
            continue;
        }
        ASSERT_TRUE(h.isValid()) << c.name;
        EXPECT_EQ(h->getName(), c.reader);
        EXPECT_EQ(h->isPrototype, 0);
        EXPECT_EQ(h.useCount(), 1);
        // Being chosen is not enough: the reader must also decode the file, even under the
        // misleading name.
        EXPECT_NE(h->getYbrImage(c.name), nullptr) << c.name;
    }
    // The probes leave nothing on the stack.
    EXPECT_TRUE(errorRecords().empty());

    // Copying a handle shares the reader instead of cloning it: the count goes to 2 and both
    // handles give the same pointer.
    ImgFileReaderHndle a(dir / "pic.bmp");
    ImgFileReaderHndle b = a;
    EXPECT_EQ(a.useCount(), 2);
    EXPECT_EQ(a.get(), b.get());
}

TEST(ImgFileReader, SettingsForgetCaches) {
    ImgFileReaderHndle h(fixturePath("img_ff_bgr24.bmp"));
    ASSERT_TRUE(h.isValid());
    const std::string name = fixturePath("img_ff_bgr24.bmp");
    // The size is set before any picture is read, so the caches are filled at 720x576 and the
    // repeated call below really is a call with unchanged values.
    h->setSize(720, 576);
    ASSERT_NE(h->getYbrImage(name), nullptr);
    ASSERT_NE(h->getRGBImage(name), nullptr);
    ASSERT_NE(h->getBGRImage(name), nullptr);
    ASSERT_NE(h->getXRGBImage(name), nullptr);
    ASSERT_NE(h->getXBGRImage(name), nullptr);
    // A cache's key is the name of the file its picture came from; an empty key means the picture
    // was forgotten. The checks below tell the two states apart by the key alone.
    EXPECT_EQ(h->ybrKey, name);
    EXPECT_EQ(h->rgb.key, name);

    h->setSize(720, 576);  // unchanged: nothing forgotten
    EXPECT_EQ(h->ybrKey, name);
    // Format 1 is already in effect, so this call too must leave the cache alone.
    h->setChromaFormat(1);
    EXPECT_EQ(h->ybrKey, name);

    h->setChromaFormat(3);  // forgets the Y'CbCr picture only
    EXPECT_EQ(h->chromaFormat, 3);
    EXPECT_TRUE(h->ybrKey.empty());
    EXPECT_EQ(h->rgb.key, name);

    // Fills the Y'CbCr cache again after the format change emptied it. Without this the empty
    // ybrKey below would prove nothing about setSize.
    ASSERT_NE(h->getYbrImage(name), nullptr);
    h->setSize(720, 480);  // only the height changed: every cache is forgotten
    EXPECT_EQ(h->requestedHeight, 480);
    EXPECT_TRUE(h->ybrKey.empty());
    EXPECT_TRUE(h->rgb.key.empty());
    EXPECT_TRUE(h->bgr.key.empty());
    EXPECT_TRUE(h->xrgb.key.empty());
    EXPECT_TRUE(h->xbgr.key.empty());
    EXPECT_EQ(h->ybrTime, QKZ_FileTime());
}

// Fixed points of the conversion. Black and white land on 16 and 235, and equal R, G and B give
// neutral chroma of 128. Grey 128 shows the truncation: 16 + 219 * 128 / 255 is about 125.9, and
// 125 is expected.
TEST(ImgFileReader, RgbToYbrValues) {
    struct Case {
        int r, g, b;
        int y, cb, cr;
    };
    const Case cases[] = {
        {0, 0, 0, 16, 128, 128},
        {255, 255, 255, 235, 128, 128},
        {255, 0, 0, 81, 90, 239},
        {128, 128, 128, 125, 128, 128},
    };
    for (const Case& c : cases) {
        uint8_t y, cb, cr;
        QKZ_ImgFileReader::rgbToYbr(c.r, c.g, c.b, y, cb, cr);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(cb, c.cb);
        EXPECT_EQ(cr, c.cr);
    }
}

TEST(ImgFileReader, RgbToYbrAgainstFfmpeg) {
    // ffmpeg rounds where we truncate: its values are ours or one more.
    const std::vector<uint8_t> rgb = readFixture("img_720x576.rgb");
    // The reference is planar, all Y' then all Cb then all Cr, while the source is packed by
    // pixel. Pixel i therefore starts at 3 * i in rgb, and its component p is at p * n + i in ref.
    const std::vector<uint8_t> ref = readFixture("img_720x576_rgb444.yuv");
    const size_t n = 720 * 576;
    ASSERT_EQ(rgb.size(), 3 * n);
    ASSERT_EQ(ref.size(), 3 * n);
    // Mismatches are counted and reported once, since a wrong coefficient could otherwise print up
    // to 1244160 failures.
    size_t off = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t v[3];
        QKZ_ImgFileReader::rgbToYbr(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], v[0], v[1], v[2]);
        for (size_t p = 0; p < 3; ++p) {
            const int d = int(ref[p * n + i]) - int(v[p]);
            if (d < 0 || d > 1) ++off;
        }
    }
    EXPECT_EQ(off, 0u);
}

TEST(ImgFileReader, ThreeByThreeIn420) {
    // The PPM reader converts through the shared planar conversion.
    const std::string name = fixturePath("img_3x3.ppm");
    std::vector<uint8_t> file = readFixture("img_3x3.ppm");
    // 11 header bytes plus 9 pixels of 3 bytes make 38; a fixture with another header would shift
    // px.
    ASSERT_EQ(file.size(), 38u);
    const uint8_t* px = file.data() + 11;  // "P6\n3 3\n255\n"
    uint8_t y[9], cb[9], cr[9];
    for (int i = 0; i < 9; ++i) QKZ_ImgFileReader::rgbToYbr(px[3 * i], px[3 * i + 1], px[3 * i + 2], y[i], cb[i], cr[i]);

    ImgFileReaderHndle h(name);
    ASSERT_TRUE(h.isValid());
    QKZ_YbrImage* image = h->getYbrImage(name);
    ASSERT_NE(image, nullptr);
    // The 3x3 picture is coded as 16x16, so luma rows are 16 bytes apart and pixel (r, c) is at r
    // * 16 + c.
    EXPECT_EQ(image->codedWidth, 16);
    EXPECT_EQ(image->codedHeight, 16);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(image->yPlane[r * 16 + c], y[r * 3 + c]);
    // Row 2 is used twice: its luma also lands in row 3.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(image->yPlane[3 * 16 + c], y[6 + c]);
    const int cw = image->chromaWidth();
    // The first chroma sample is the truncated mean of the top left 2x2 block, pixels 0, 1, 3 and
    // 4.
    EXPECT_EQ(image->cbPlane[0], (cb[0] + cb[1] + cb[3] + cb[4]) / 4);
    EXPECT_EQ(image->crPlane[0], (cr[0] + cr[1] + cr[3] + cr[4]) / 4);
    // Column 2 has no right neighbour, so the mean is taken over its two rows alone, pixels 2 and
    // 5.
    EXPECT_EQ(image->cbPlane[1], (cb[2] + cb[5]) / 2);
    EXPECT_EQ(image->crPlane[1], (cr[2] + cr[5]) / 2);
    // Row 2 pairs with itself, so pixels 6 and 7 count twice. The corner sample after it comes
    // from pixel 8 alone.
    EXPECT_EQ(image->cbPlane[cw], (2 * cb[6] + 2 * cb[7]) / 4);
    EXPECT_EQ(image->crPlane[cw], (2 * cr[6] + 2 * cr[7]) / 4);
    EXPECT_EQ(image->cbPlane[cw + 1], cb[8]);

    // The format change drops the cached picture, so image has to be fetched again. Format 2
    // averages across but not down: row 1 has its own chroma row, starting at cw2.
    h->setChromaFormat(2);
    image = h->getYbrImage(name);
    ASSERT_NE(image, nullptr);
    const int cw2 = image->chromaWidth();
    EXPECT_EQ(image->cbPlane[0], (cb[0] + cb[1]) / 2);
    EXPECT_EQ(image->cbPlane[cw2], (cb[3] + cb[4]) / 2);
    EXPECT_EQ(image->cbPlane[1], cb[2]);
    EXPECT_EQ(image->crPlane[2 * cw2 + 1], cr[8]);

    // Format 3 keeps one chroma sample per pixel, with the same 16-byte row step as luma.
    h->setChromaFormat(3);
    image = h->getYbrImage(name);
    ASSERT_NE(image, nullptr);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(image->cbPlane[r * 16 + c], cb[r * 3 + c]);
            EXPECT_EQ(image->crPlane[r * 16 + c], cr[r * 3 + c]);
        }
}

TEST(ImgFileReader, PictureWithoutMemoryGivesNull) {
    // A reader whose new picture cannot get its planes returns null; the picture's own
    // "Out of memory." record is the report, and the next call works again.
    struct Case {
        std::string name;
        const char* className;
    };
    const Case cases[] = {
        {fixturePath("img_cj420.jpg"), "YbrImage"},
        {fixturePath("img_ff_bgr24.bmp"), "YbrImage"},
        {fixturePath("img_ff.ppm"), "YbrImage"},
        {"_#QKZ#_COLOR_9_9_9", "YbrImage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handle is opened and checked before a failure is armed, so the failure hits the
        // picture and not the choice of reader.
        ImgFileReaderHndle h(c.name);
        ASSERT_TRUE(h.isValid());
        clearErrors();
        qkzFailNextAllocations(1);
        EXPECT_EQ(h->getYbrImage(c.name), nullptr);
        // Disarms the failure whether or not it was used up, so that later allocations succeed.
        qkzFailNextAllocations(0);
        std::vector<QKZ_ErrorRecord> r = errorRecords();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].message, "Out of memory.");
        EXPECT_EQ(r[0].className, c.className);
        // The failed picture must not stay in the reader, or a later call could hand it out.
        EXPECT_EQ(h->ybrImage, nullptr);
        clearErrors();
        qkzFailNextAllocations(1);
        EXPECT_EQ(h->getRGBImage(c.name), nullptr);
        qkzFailNextAllocations(0);
        ASSERT_FALSE(errorRecords().empty());
        // Just the newest record is checked here, as the RGB path may push more than one.
        EXPECT_EQ(errorRecords().back().message, "Out of memory.");
        clearErrors();
        // The same handle is used again: a failure must leave no state behind that blocks the next
        // read.
        EXPECT_NE(h->getYbrImage(c.name), nullptr);
        EXPECT_NE(h->getRGBImage(c.name), nullptr);
        EXPECT_TRUE(errorRecords().empty());
    }
}
