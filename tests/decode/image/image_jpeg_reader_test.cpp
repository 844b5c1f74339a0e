// The JPEG still reader: raw planes against ffmpeg's decode (through the studio-range
// mapping), its refusals, corrupted files and the cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "decode/image/JPEGImgFileReader.h"
#include "decode/image/image_test_support.h"

using namespace vantro::test;

namespace {

// Compares the JPEG reader's planes with ffmpeg's decode of the same file, after moving ffmpeg's
// full-range samples to studio range with the two mapping functions. Fixtures from cjpeg and files
// written by the picture class itself go through one comparison helper. Files for the refusal
// tests are made by patching header bytes found with the marker search, written to a scratch
// directory. One reader then runs through all the refusals in turn, so the final good read also
// shows that no failure leaves it unusable.
int mapLuma(int v) { return int(std::floor(16.0 + v * 219.0 / 255.0 + 0.5)); }
// Scales around the neutral value 128 and rounds to the nearest level: 0 gives 128 - 112.4 = 15.6,
// stored as 16, and 255 gives 239.6, stored as 240.
int mapChroma(int v) { return int(std::floor(128.0 + (v - 128) * 224.0 / 255.0 + 0.5)); }

// Largest difference between a visible plane area and ffmpeg's full-range plane after mapping.
int maxPlaneDiff(const uint8_t* ours, int stride, const uint8_t* ref, int w, int h, bool luma) {
    int worst = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // The reference rows are packed at the visible width, while our rows are the coded
            // width apart, so the two index with different strides.
            const int want = luma ? mapLuma(ref[r * w + c]) : mapChroma(ref[r * w + c]);
            worst = std::max(worst, std::abs(int(ours[r * stride + c]) - want));
        }
    return worst;
}

// Compares a picture's three planes with ffmpeg's yuvj planes of the same file.
void expectMatchesFfmpeg(const QKZ_YbrImage& image, const std::vector<uint8_t>& ref) {
    const int w = image.width, h = image.height;
    // Subsampled chroma rounds up for odd sizes: a 100 x 75 picture in 4:2:0 has 50 x 38 visible
    // chroma samples, and the reference must hold 7500 + 2 x 1900 = 11300 bytes.
    const int cw = image.chromaFormat == 3 ? w : (w + 1) / 2;
    const int ch = image.chromaFormat == 1 ? (h + 1) / 2 : h;
    // Guards the pointer offsets below. A failure here leaves only this helper; the calling test
    // goes on.
    ASSERT_EQ(ref.size(), size_t(w * h + 2 * cw * ch));
    EXPECT_LE(maxPlaneDiff(image.yPlane, image.codedWidth, ref.data(), w, h, true), 2);
    EXPECT_LE(maxPlaneDiff(image.cbPlane, image.chromaWidth(), ref.data() + w * h, cw, ch, false), 2);
    EXPECT_LE(maxPlaneDiff(image.crPlane, image.chromaWidth(), ref.data() + w * h + cw * ch, cw, ch, false), 2);
}

// Offsets of every marker FF xx with the given code.
std::vector<size_t> markers(const std::vector<uint8_t>& f, uint8_t code) {
    std::vector<size_t> at;
    // Adding 1 to i, rather than subtracting 1 from the size, keeps an empty vector from wrapping
    // around. This is a plain byte search that would also find the pair inside a segment's data,
    // so callers check the number of hits before patching.
    for (size_t i = 0; i + 1 < f.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == code) at.push_back(i);
    return at;
}

}  // namespace

TEST(JpegReader, Identity) {
    QKZ_JPEGImgFileReader reader;
    EXPECT_EQ(reader.getName(), "JPEG");
    EXPECT_EQ(reader.getExtension(), "jpg");
    // Case is ignored and only the start must match: "jpg" or the full "jpeg". That is why "jpgx"
    // passes and "jpe" does not.
    for (const char* yes : {"jpg", "JPG", "jpeg", "JpEg", "jpgx"}) EXPECT_TRUE(reader.acceptsExtension(yes)) << yes;
    for (const char* no : {"jp", "jpe", "jfif", "png", "", "gpj"}) EXPECT_FALSE(reader.acceptsExtension(no)) << no;
    EXPECT_EQ(reader.isPrototype, 0);
    // The caller owns the clone, so it goes straight into a unique_ptr.
    std::unique_ptr<QKZ_ImgFileReader> clone(reader.clone());
    EXPECT_EQ(clone->getName(), "JPEG");
}

TEST(JpegReader, CjpegFilesMatchFfmpeg) {
    struct Case {
        const char* file;
        int format;
        int lumaRows, chromaRows;
        int chromaWidth, chromaHeight;
    };
    // The 100 x 75 picture is stored in planes of 112 x 80, both rounded up to multiples of 16,
    // and the chroma sizes derive from those: 56 x 40 in 4:2:0. One read delivers 16 luma and 8
    // chroma rows there, but 8 of each in 4:2:2 and 4:4:4.
    const Case cases[] = {
        {"img_cj420.jpg", 1, 16, 8, 56, 40},
        {"img_cj422.jpg", 2, 8, 8, 56, 80},
        {"img_cj444.jpg", 3, 8, 8, 112, 80},
        {"img_cjprog.jpg", 1, 16, 8, 56, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        clearErrors();
        QKZ_JPEGImgFileReader reader;
        const std::string name = fixturePath(c.file);
        EXPECT_TRUE(reader.canRead(name));
        QKZ_YbrImage* image = reader.getYbrImage(name);
        ASSERT_NE(image, nullptr) << lastMessage();
        EXPECT_EQ(image->codedWidth, 112);
        EXPECT_EQ(image->codedHeight, 80);
        EXPECT_EQ(image->chromaFormat, c.format);
        EXPECT_EQ(image->chromaWidth(), c.chromaWidth);
        EXPECT_EQ(image->chromaHeight(), c.chromaHeight);
        EXPECT_EQ(reader.lumaRowsPerRead, c.lumaRows);
        EXPECT_EQ(reader.chromaRowsPerRead, c.chromaRows);
        std::string ref = c.file;
        // Swaps the last three letters, so img_cj420.jpg is compared with img_cj420.yuv.
        ref.replace(ref.size() - 3, 3, "yuv");
        expectMatchesFfmpeg(*image, readFixture(ref));
        EXPECT_TRUE(errorRecords().empty());
    }
    QKZ_JPEGImgFileReader reader;
    QKZ_YbrImage* image = reader.getYbrImage(fixturePath("img_cj420.jpg"));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 100);
    EXPECT_EQ(image->height, 75);
}

TEST(JpegReader, OwnFilesReadBack) {
    // 4:2:2 and 4:4:4 files from our own writer, read back with levels mapped.
    ScratchDir dir;
    struct Case {
        int format;
        const char* source;
        const char* pixFmt;
        int lumaRows, chromaRows;
    };
    // Our 4:2:2 files give 16 rows of luma and of chroma per read, where the cjpeg fixture gives 8
    // of each. The ratio between the planes is the same, so both must be recognised as format 2.
    const Case cases[] = {{2, "img_352x240_422.yuv", "yuvj422p", 16, 16}, {3, "img_352x240_444.yuv", "yuvj444p", 8, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<uint8_t> raw = readFixture(c.source);
        QKZ_YbrImage picture(352, 240, 352, 240, c.format);
        ASSERT_EQ(raw.size(), size_t(picture.lumaBytes() + 2 * picture.chromaBytes()));
        std::memcpy(picture.yPlane, raw.data(), size_t(picture.lumaBytes()));
        std::memcpy(picture.cbPlane, raw.data() + picture.lumaBytes(), size_t(picture.chromaBytes()));
        std::memcpy(picture.crPlane, raw.data() + picture.lumaBytes() + picture.chromaBytes(),
                    size_t(picture.chromaBytes()));
        const std::string file = dir / "own.jpg";
        ASSERT_EQ(picture.saveToJPEG(file), 0);

        QKZ_JPEGImgFileReader reader;
        QKZ_YbrImage* image = reader.getYbrImage(file);
        ASSERT_NE(image, nullptr) << lastMessage();
        EXPECT_EQ(image->chromaFormat, c.format);
        EXPECT_EQ(reader.lumaRowsPerRead, c.lumaRows);
        EXPECT_EQ(reader.chromaRowsPerRead, c.chromaRows);
        // ffmpeg decodes the file just written, not the raw source, so compression loss does not
        // count as a difference.
        expectMatchesFfmpeg(*image, ffmpegDecode(file, c.pixFmt, dir));
    }
}

TEST(JpegReader, DisplayImagesAndCache) {
    ScratchDir dir;
    const std::string name = dir / "c.jpg";
    // Works on a copy because the test changes the file's modification time.
    std::filesystem::copy_file(fixturePath("img_cj420.jpg"), name);
    QKZ_JPEGImgFileReader reader;
    QKZ_RGBImage* rgb = reader.getRGBImage(name);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->width, 100);
    EXPECT_EQ(rgb->height, 75);
    // The display image is converted from the mapped picture.
    QKZ_RGBImage direct(*reader.ybrImage, 1.0f, 1.0f, 0.5f, 0.5f);
    EXPECT_EQ(std::memcmp(rgb->pixels, direct.pixels, 100 * 75 * 3), 0);
    QKZ_XBGRImage* xbgr = reader.getXBGRImage(name);
    ASSERT_NE(xbgr, nullptr);
    EXPECT_EQ(xbgr->pixels[0], 255);

    // Unchanged file: the same object, not decoded again (our mark survives).
    QKZ_YbrImage* picture = reader.getYbrImage(name);
    ASSERT_NE(picture, nullptr);
    // The mapping produces no luma below 16, so a 1 can only be our mark. It shows whether the
    // planes were written again.
    picture->yPlane[0] = 1;
    EXPECT_EQ(reader.getYbrImage(name), picture);
    EXPECT_EQ(picture->yPlane[0], 1);
    EXPECT_EQ(reader.getRGBImage(name), rgb);

    // A new modification time decodes again.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123}};
    // The first entry leaves the access time alone; the second sets the modification time to
    // 1000000000 s and 123 ns.
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    EXPECT_EQ(reader.getYbrImage(name), picture);  // the object is reused
    EXPECT_GE(picture->yPlane[0], 16);
    EXPECT_EQ(reader.ybrTime.nanoseconds, 123);
    // The RGB image keeps a time of its own, so it must be requested again before that time is
    // checked.
    EXPECT_NE(reader.getRGBImage(name), nullptr);
    EXPECT_EQ(reader.rgb.time.seconds, 1000000000);
}

TEST(JpegReader, Refusals) {
    ScratchDir dir;
    // Cr sampled unlike Cb: patch the third component's factors in the frame header.
    std::vector<uint8_t> crDiffers = readFixture("img_cj444.jpg");
    std::vector<size_t> sof = markers(crDiffers, 0xC0);
    ASSERT_EQ(sof.size(), 1u);
    // The component count sits 9 bytes after the marker's start: marker 2, length 2, precision 1,
    // height 2, width 2.
    ASSERT_EQ(crDiffers[sof[0] + 9], 3);
    // Each component takes 3 bytes (id, factors, table), so the third one's factors are at 10 + 6
    // + 1 = 17. 0x12 means 1 horizontally and 2 vertically.
    crDiffers[sof[0] + 10 + 3 * 2 + 1] = 0x12;
    writeBytes(dir / "crdiffers.jpg", crDiffers);
    // Too large: a width of 16385 in the frame header.
    std::vector<uint8_t> wide = readFixture("img_cj420.jpg");
    sof = markers(wide, 0xC0);
    ASSERT_EQ(sof.size(), 1u);
    // The width is stored high byte first: 0x4001 is 16385.
    wide[sof[0] + 7] = 0x40;
    wide[sof[0] + 8] = 0x01;
    writeBytes(dir / "wide.jpg", wide);
    // A progressive file whose second scan asks for Ss=40, Se=20.
    std::vector<uint8_t> prog = readFixture("img_cjprog.jpg");
    std::vector<size_t> sos = markers(prog, 0xDA);
    ASSERT_GE(sos.size(), 2u);
    // The scan header lists 2 bytes per component after this count, then Ss and Se. With one
    // component they are at offsets 7 and 8.
    const size_t ns = prog[sos[1] + 4];
    prog[sos[1] + 5 + 2 * ns] = 40;
    prog[sos[1] + 6 + 2 * ns] = 20;
    writeBytes(dir / "badscan.jpg", prog);
    // Confirms with djpeg that the patched scan really is refused, so the case does not rest on
    // our reader alone.
    EXPECT_NE(run("djpeg -outfile /dev/null " + quoted(dir / "badscan.jpg") + " 2>/dev/null"), 0);
    writeText(dir / "x.jpg", "not a picture\n");

    struct Case {
        std::string name;
        std::string message;
        bool probe;
    };
    // The probe column is what canRead must answer. It accepts files that the full read then
    // refuses for their format, size or scan data, and rejects only what does not open or is not a
    // JPEG. In the messages the slash joins the directory to the whole sentence, which begins with
    // the file name.
    const Case cases[] = {
        {fixturePath("img_cjgray.jpg"), fixturePath("img_cjgray.jpg") + " must have 3 components", true},
        {fixturePath("img_cjrgb.jpg"), fixturePath("img_cjrgb.jpg") + " must be in YCbCr format", true},
        {fixturePath("img_cj440.jpg"), "Unknown chroma format in JPEG image.", true},
        {dir / "crdiffers.jpg", "Unknown chroma format in JPEG image.", true},
        {dir / "wide.jpg", dir / "wide.jpg is too large.", true},
        {dir / "x.jpg", dir / "x.jpg is not a recognizable JPEG file.", false},
        {dir / "badscan.jpg", dir / "badscan.jpg is corrupted.", true},
        {dir / "missing.jpg", "Cannot open " + dir / "missing.jpg", false},
        {"/dev/null", "Cannot open /dev/null", false},
    };
    QKZ_JPEGImgFileReader reader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearErrors();
        EXPECT_EQ(reader.canRead(c.name), c.probe);
        EXPECT_TRUE(errorRecords().empty());
        EXPECT_EQ(reader.getYbrImage(c.name), nullptr);
        std::vector<QKZ_ErrorRecord> r = errorRecords();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].message, c.message);
        if (c.message == "Unknown chroma format in JPEG image.") {
            EXPECT_EQ(r[0].className, "JPEGImgFileReader");
            EXPECT_EQ(r[0].operation, "getYbrImage");
        }
        // A failed read must leave no key behind, or a later call could take the cached picture as
        // valid.
        EXPECT_TRUE(reader.ybrKey.empty());
        // Cleared so that the RGB request is counted alone; it must report exactly one error as
        // well.
        clearErrors();
        EXPECT_EQ(reader.getRGBImage(c.name), nullptr);
        EXPECT_EQ(errorRecords().size(), 1u);
    }
    clearErrors();
    // The reader still works after every refusal.
    EXPECT_NE(reader.getYbrImage(fixturePath("img_cj420.jpg")), nullptr);
}

TEST(JpegReader, TruncatedScanStillGivesAPicture) {
    ScratchDir dir;
    std::vector<uint8_t> f = readFixture("img_cj420.jpg");
    // Keeps the first two thirds, so the headers survive and the entropy-coded data ends early.
    f.resize(f.size() * 2 / 3);
    writeBytes(dir / "cut.jpg", f);
    clearErrors();
    QKZ_JPEGImgFileReader reader;
    QKZ_YbrImage* image = reader.getYbrImage(dir / "cut.jpg");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 100);
    // Missing scan data is tolerated silently, in contrast to the corrupted scan header in the
    // refusals.
    EXPECT_TRUE(errorRecords().empty());
}
