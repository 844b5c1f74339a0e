// The BMP, TIFF and JPEG writers of the display images, judged byte for byte and by ffmpeg,
// ffprobe and tiffinfo; and every failure record they push.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "decode/image/DisplayImage.h"
#include "decode/image/image_test_support.h"
#include "decode/pixel/CpuCaps.h"

using namespace vantro::test;

namespace {

// Any failure of stat counts as absent, which is enough for checking that a refused write left no
// file.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Appends the low byte first, as BMP headers need on any host: 78 becomes 4E 00 00 00, and 2952
// becomes 88 0B 00 00.
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
// The casts keep 8 bits each, so anything above the low 16 bits of x is dropped.
void put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

// The testsrc2 frame at 720x576 as a 4:4:4 picture.
std::unique_ptr<QKZ_YbrImage> testFrame() {
    std::vector<uint8_t> raw = readFixture("img_720x576_444.yuv");
    auto image = std::make_unique<QKZ_YbrImage>(720, 576, 720, 576, 3);
    // At 4:4:4 the three planes have equal size, 414720 bytes each, so one length serves all three
    // copies.
    const size_t plane = size_t(image->lumaBytes());
    // A fatal ASSERT cannot be used in a function that returns a value. The mismatch is recorded
    // here, and the if below keeps the copies from reading past a short fixture.
    EXPECT_EQ(raw.size(), 3 * plane);
    if (raw.size() == 3 * plane) {
        std::memcpy(image->yPlane, raw.data(), plane);
        std::memcpy(image->cbPlane, raw.data() + plane, plane);
        std::memcpy(image->crPlane, raw.data() + 2 * plane, plane);
    }
    return image;
}

// Reads through getPixel, so the result is packed R, G, B from the top row down whatever the byte
// order of the image class. That makes it comparable with ffmpeg's rgb24 frames.
std::vector<uint8_t> rgbOf(const QKZ_DisplayImage& image) {
    std::vector<uint8_t> out;
    for (int r = 0; r < image.height; ++r)
        for (int c = 0; c < image.width; ++c) {
            int R, G, B;
            image.getPixel(r, c, R, G, B);
            out.push_back(uint8_t(R));
            out.push_back(uint8_t(G));
            out.push_back(uint8_t(B));
        }
    return out;
}

// Error output is merged in, so a complaint from the tool shows up in the text a failed check
// prints.
std::string tiffinfo(const std::string& path) { return capture("tiffinfo " + quoted(path) + " 2>&1"); }

}  // namespace

TEST(BmpWriter, ThreeByTwoByteForByte) {
    ScratchDir dir;
    QKZ_RGBImage image(3, 2);
    // The bytes 1 to 18 are all different, so any swapped row, pixel or component changes the
    // file.
    for (int i = 0; i < 18; ++i) image.pixels[i] = uint8_t(i + 1);
    ASSERT_EQ(image.saveToBMP(dir / "a.bmp"), 0);

    std::vector<uint8_t> want = {'B', 'M'};
    // File size: 54 header bytes plus 2 rows of 12 bytes, where a row is 9 pixel bytes and 3 of
    // padding.
    put32(want, 78);
    put16(want, 0);
    put16(want, 0);
    // Offset of the pixel data: the 14-byte file header plus the 40-byte info header whose size
    // comes next.
    put32(want, 54);
    put32(want, 40);
    put32(want, 3);
    // The height is positive, which in BMP means the rows are stored from the bottom up.
    put32(want, 2);
    put16(want, 1);
    put16(want, 24);
    put32(want, 0);
    // Size of the pixel data with padding, 2 * 12. The two equal values after it are the
    // horizontal and vertical resolution in pixels per metre.
    put32(want, 24);
    put32(want, 2952);
    put32(want, 2952);
    put32(want, 0);
    put32(want, 0);
    // Bottom row first, each pixel as B, G, R, then 3 zero bytes.
    for (int row : {1, 0}) {
        for (int px = 0; px < 3; ++px) {
            // One less than the pixel's red value. For row 1, pixel 0 the base is 9, so R, G, B
            // are 10, 11, 12 and the file holds 12, 11, 10.
            const int base = row * 9 + px * 3;
            want.push_back(uint8_t(base + 3));
            want.push_back(uint8_t(base + 2));
            want.push_back(uint8_t(base + 1));
        }
        want.insert(want.end(), 3, 0);
    }
    EXPECT_EQ(readFile(dir / "a.bmp"), want);
}

TEST(BmpWriter, RowPaddingByWidth) {
    ScratchDir dir;
    // Four consecutive widths cover the four possible paddings, 0 to 3 bytes.
    for (int w = 4; w <= 7; ++w) {
        QKZ_XBGRImage image(w, 3);
        image.fill(10, 20, 30);
        ASSERT_EQ(image.saveToBMP(dir / "p.bmp"), 0);
        std::vector<uint8_t> bytes = readFile(dir / "p.bmp");
        // Since 3 * w + w is a multiple of 4, w % 4 bytes are just what fills a row. Width 5 gives
        // 15 + 1 = 16, and width 7 gives 21 + 3 = 24.
        const size_t rowBytes = size_t(3 * w + w % 4);
        EXPECT_EQ(rowBytes % 4, 0u);
        ASSERT_EQ(bytes.size(), 54 + 3 * rowBytes) << w;
        for (size_t i = 0; i < size_t(w % 4); ++i) EXPECT_EQ(bytes[54 + 3 * size_t(w) + i], 0);
        // The fill is R 10, G 20, B 30, so blue must come first in the file and red third.
        EXPECT_EQ(bytes[54], 30);
        EXPECT_EQ(bytes[56], 10);
    }
}

// Rows are reordered to B, G, R several pixels a step when the processor allows it, with the
// last pixels of a row one by one: every width up to a few steps, both paths, the same bytes.
TEST(BmpWriter, PixelOrderByWidthAndPath) {
    ScratchDir dir;
    // Both passes are held to the same expected bytes, built below pixel by pixel, so the two
    // paths are also compared with each other.
    for (bool avx2 : {false, true}) {
        QKZ_Avx2Override path(avx2);
        for (int w = 1; w <= 23; ++w) {
            QKZ_RGBImage rgb(w, 2);
            QKZ_BGRImage bgr(w, 2);
            // Both images get the same raw bytes, 6 * w for two rows of w pixels. The factor 37 is
            // odd, so values repeat only after 256 bytes; the widest case has 138, and a misplaced
            // byte cannot go unnoticed.
            for (int i = 0; i < 6 * w; ++i) rgb.pixels[i] = bgr.pixels[i] = uint8_t(i * 37 + 11);
            std::vector<uint8_t> fromRgb, fromBgr;
            for (int row : {1, 0}) {
                for (int px = 0; px < w; ++px) {
                    // One pointer serves both expectations because the two buffers are equal. The
                    // RGB image must have its bytes reversed, while the BGR image is already in
                    // file order.
                    const uint8_t* p = rgb.pixels + size_t(row * w + px) * 3;
                    fromRgb.insert(fromRgb.end(), {p[2], p[1], p[0]});
                    fromBgr.insert(fromBgr.end(), {p[0], p[1], p[2]});
                }
                fromRgb.insert(fromRgb.end(), size_t(w % 4), 0);
                fromBgr.insert(fromBgr.end(), size_t(w % 4), 0);
            }
            ASSERT_EQ(rgb.saveToBMP(dir / "rgb.bmp"), 0);
            ASSERT_EQ(bgr.saveToBMP(dir / "bgr.bmp"), 0);
            const std::vector<uint8_t> a = readFile(dir / "rgb.bmp"), b = readFile(dir / "bgr.bmp");
            // Guards the iterators below: begin() + 54 is valid only if the file is longer than
            // its header.
            ASSERT_GT(a.size(), 54u);
            ASSERT_GT(b.size(), 54u);
            EXPECT_EQ(std::vector<uint8_t>(a.begin() + 54, a.end()), fromRgb) << "width " << w << " avx2 " << avx2;
            EXPECT_EQ(std::vector<uint8_t>(b.begin() + 54, b.end()), fromBgr) << "width " << w << " avx2 " << avx2;
        }
    }
}

TEST(ImageWriters, FullFrameDecodesToOurPixels) {
    ScratchDir dir;
    auto frame = testFrame();
    QKZ_RGBImage rgb(*frame, 1.0f, 1.0f, 0.5f, 0.5f);
    // Checked before pixels is read, since an image without memory has no buffer to copy from.
    ASSERT_EQ(rgb.allocFailed, 0);
    // The buffer is packed with no row padding, 720 * 576 * 3 bytes, so it can be compared
    // directly with ffmpeg's raw frame.
    const std::vector<uint8_t> ours(rgb.pixels, rgb.pixels + 720 * 576 * 3);

    ASSERT_EQ(rgb.saveToBMP(dir / "f.bmp"), 0);
    EXPECT_EQ(ffmpegDecode(dir / "f.bmp", "rgb24", dir), ours);
    ASSERT_EQ(rgb.saveToTiff(dir / "f.tif"), 0);
    EXPECT_EQ(ffmpegDecode(dir / "f.tif", "rgb24", dir), ours);

    // Every byte order writes the same files.
    QKZ_XBGRImage xbgr(*frame, 1.0f, 1.0f, 0.5f, 0.5f);
    // Shows first that the conversion itself gives equal pixels, so a difference in the files
    // below must come from the writer.
    EXPECT_EQ(rgbOf(xbgr), ours);
    ASSERT_EQ(xbgr.saveToTiff(dir / "x.tif"), 0);
    // The RGB files were already judged by ffmpeg, so equality with them is enough and the other
    // byte orders need no decode of their own.
    EXPECT_EQ(readFile(dir / "x.tif"), readFile(dir / "f.tif"));
    ASSERT_EQ(xbgr.saveToBMP(dir / "x.bmp"), 0);
    EXPECT_EQ(readFile(dir / "x.bmp"), readFile(dir / "f.bmp"));
    QKZ_BGRImage bgr(*frame, 1.0f, 1.0f, 0.5f, 0.5f);
    ASSERT_EQ(bgr.saveToTiff(dir / "b.tif"), 0);
    EXPECT_EQ(readFile(dir / "b.tif"), readFile(dir / "f.tif"));
    QKZ_XRGBImage xrgb(*frame, 1.0f, 1.0f, 0.5f, 0.5f);
    ASSERT_EQ(xrgb.saveToBMP(dir / "r.bmp"), 0);
    EXPECT_EQ(readFile(dir / "r.bmp"), readFile(dir / "f.bmp"));

    // JPEG: 4:2:0 at the library's default quality.
    ASSERT_EQ(rgb.saveToJPEG(dir / "f.jpg"), 0);
    // The tool prints the fields in its own order, width and height before the pixel format, and
    // not in the order asked for.
    EXPECT_EQ(capture("ffprobe -v error -show_entries stream=pix_fmt,width,height -of csv=p=0 " +
                      quoted(dir / "f.jpg")),
              "720,576,yuvj420p\n");
    std::vector<uint8_t> decoded = ffmpegDecode(dir / "f.jpg", "rgb24", dir);
    // psnr reads ours.size() bytes from both arrays, so a short decode must stop the test here.
    ASSERT_EQ(decoded.size(), ours.size());
    // JPEG is lossy, so closeness is measured instead of equality. 30 dB allows a mean squared
    // error of about 65.
    EXPECT_GE(psnr(decoded.data(), ours.data(), ours.size()), 30.0);
}

TEST(TiffWriter, TagsAndRowsPerStrip) {
    ScratchDir dir;
    struct Case {
        int32_t width;
        const char* rowsPerStrip;
    };
    // Three of the values are the rows that fit in 65536 bytes: 65536 / 1056 gives 62 and 65536 /
    // 2160 gives 30, while a row of 90000 bytes does not fit and still gets a strip of 1. For
    // width 1 that division would give 21845, but 8192 is expected.
    const Case cases[] = {{352, "Rows/Strip: 62"}, {1, "Rows/Strip: 8192"}, {720, "Rows/Strip: 30"},
                          {30000, "Rows/Strip: 1"}};
    for (const Case& c : cases) {
        // Two rows are enough, as the tag gives the nominal strip height and not the number of
        // rows present.
        QKZ_RGBImage image(c.width, 2);
        ASSERT_EQ(image.saveToTiff(dir / "t.tif"), 0);
        const std::string info = tiffinfo(dir / "t.tif");
        EXPECT_NE(info.find(c.rowsPerStrip), std::string::npos) << info;
        EXPECT_NE(info.find("Image Width: " + std::to_string(c.width) + " Image Length: 2"), std::string::npos);
        EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos);
        EXPECT_NE(info.find("Samples/Pixel: 3"), std::string::npos);
        EXPECT_NE(info.find("Photometric Interpretation: RGB color"), std::string::npos);
        EXPECT_NE(info.find("Planar Configuration: single image plane"), std::string::npos);
        EXPECT_NE(info.find("Compression Scheme: None"), std::string::npos);
        EXPECT_NE(info.find("Orientation: row 0 top, col 0 lhs"), std::string::npos);
    }
}

TEST(ImageWriters, FailureRecords) {
    ScratchDir dir;
    // The parent folder does not exist, so opening any file under this path fails.
    const std::string missing = dir / "no-such-folder/x";
    struct Image {
        std::unique_ptr<QKZ_DisplayImage> image;
        const char* className;
        const char* bmpOperation;
    };
    Image images[] = {
        {std::make_unique<QKZ_RGBImage>(4, 4), "RGBImage", "writeRGB"},
        {std::make_unique<QKZ_BGRImage>(4, 4), "BGRImage", "writeBGR"},
        {std::make_unique<QKZ_XRGBImage>(4, 4), "XRGBImage", "writeXRGB"},
        {std::make_unique<QKZ_XBGRImage>(4, 4), "XBGRImage", "writeXBGR"},
    };
    // Checks the whole record, then empties the stack so that the next failure is again the only
    // one on it. A fatal assertion in here leaves the lambda, not the test.
    auto expectOne = [](const std::string& message, const std::string& detail, const std::string& cls,
                        const std::string& op) {
        std::vector<QKZ_ErrorRecord> r = errorRecords();
        ASSERT_EQ(r.size(), 1u) << message;
        EXPECT_EQ(r[0].message, message);
        EXPECT_EQ(r[0].detail, detail);
        EXPECT_EQ(r[0].className, cls);
        EXPECT_EQ(r[0].operation, op);
        EXPECT_EQ(r[0].line, 0);
        EXPECT_EQ(r[0].file, "");
        clearErrors();
    };
    clearErrors();
    for (Image& i : images) {
        SCOPED_TRACE(i.className);
        EXPECT_EQ(i.image->saveToTiff(missing + ".tif"), -1);
        expectOne("Cannot open `" + missing + ".tif' for writing.", "", i.className, "saveToTiff");
        EXPECT_EQ(i.image->saveToBMP(missing + ".bmp"), -1);
        // BMP failures are filed under "BMP" instead of the image class, and a failed open under
        // writeHeader. The class shows only in the operation name of a failed pixel write.
        expectOne("Cannot open file " + missing + ".bmp for writing.", "", "BMP", "writeHeader");
        EXPECT_FALSE(exists(dir / "no-such-folder"));

        // This device opens normally but refuses the data with a full-disk error. The 4x4 file is
        // 54 + 48 = 102 bytes and stays in the stdio buffer, so the error surfaces at closing.
        EXPECT_EQ(i.image->saveToBMP("/dev/full"), -1);
        expectOne("Failed to write BMP to file.", "Error closing file", "BMP", i.bmpOperation);
        EXPECT_EQ(i.image->saveToTiff("/dev/full"), -1);
        expectOne("Failed to write TIFF to file.", "Error flushing file", i.className, "saveToTiff");
    }
    QKZ_RGBImage rgb(4, 4);
    EXPECT_EQ(rgb.saveToJPEG(missing + ".jpg"), -1);
    expectOne("Cannot open `" + missing + ".jpg' for writing.", "", "RGBImage", "saveToJPEG");
    EXPECT_EQ(rgb.saveToJPEG("/dev/full"), -1);
    {
        std::vector<QKZ_ErrorRecord> r = errorRecords();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].message, "Failed to write JPEG to file.");
        // The wording of the detail is left open; it is enough that a reason is given.
        EXPECT_FALSE(r[0].detail.empty());
        EXPECT_EQ(r[0].className, "RGBImage");
        clearErrors();
    }

    // A large image fills the stdio buffer, so the failure shows on a row.
    QKZ_RGBImage big(720, 576);
    EXPECT_EQ(big.saveToBMP("/dev/full"), -1);
    {
        std::vector<QKZ_ErrorRecord> r = errorRecords();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].message, "Failed to write BMP to file.");
        // A search limited to position 0 is a prefix test. The row number is not pinned, as it
        // depends on the size of the stdio buffer.
        EXPECT_EQ(r[0].detail.rfind("Error writing row ", 0), 0u) << r[0].detail;
        clearErrors();
    }

    // Empty images are refused before anything is opened.
    const std::string name = dir / "empty";
    // Zero width is tried here and zero height with emptyX below, as either one alone makes an
    // image empty.
    QKZ_RGBImage empty(0, 5);
    EXPECT_EQ(empty.saveToBMP(name + ".bmp"), -1);
    expectOne("Failed to write BMP to file.", "Empty image", "BMP", "writeRGB");
    EXPECT_EQ(empty.saveToTiff(name + ".tif"), -1);
    expectOne("Failed to write TIFF to file.", "Empty image", "RGBImage", "saveToTiff");
    EXPECT_EQ(empty.saveToJPEG(name + ".jpg"), -1);
    expectOne("Failed to write JPEG to file.", "Empty image", "RGBImage", "saveToJPEG");
    QKZ_XBGRImage emptyX(3, 0);
    EXPECT_EQ(emptyX.saveToTiff(name + ".tif"), -1);
    expectOne("Failed to write TIFF to file.", "Empty image", "XBGRImage", "saveToTiff");
    // The refused calls must not leave an empty file behind either.
    EXPECT_FALSE(exists(name + ".bmp"));
    EXPECT_FALSE(exists(name + ".tif"));
    EXPECT_FALSE(exists(name + ".jpg"));
}
