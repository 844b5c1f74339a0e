// The PPM still reader: ffmpeg and netpbm files against ffmpeg's decode, header forms, and
// refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "decode/image/PPMImgFileReader.h"
#include "decode/image/image_test_support.h"

using namespace vantro::test;

namespace {

// Checks the PPM reader on real files against ffmpeg's RGB output, and on small files made from a
// header string and a computed raster. Each display format is requested by name from one reader
// and compared with the same reference bytes, so an error in byte order shows up. The refusal
// cases separate faults in the header, which canRead already detects, from a raster that is too
// short, which only the full read notices.
std::vector<uint8_t> withRaster(const std::string& header, size_t bytes) {
    std::vector<uint8_t> f(header.begin(), header.end());
    // Gives 5, 42, 79 and so on, modulo 256. Neighbouring bytes differ, so reading from the wrong
    // offset changes the pixels.
    for (size_t i = 0; i < bytes; ++i) f.push_back(uint8_t(i * 37 + 5));
    return f;
}

}  // namespace

TEST(PpmReader, Identity) {
    QKZ_PPMImgFileReader reader;
    EXPECT_EQ(reader.getName(), "PPM");
    EXPECT_EQ(reader.getExtension(), "ppm");
    // Only the first three letters count, in either case, so "pPmx" is accepted.
    for (const char* yes : {"ppm", "PPM", "pPmx"}) EXPECT_TRUE(reader.acceptsExtension(yes)) << yes;
    for (const char* no : {"pp", "pnm", ""}) EXPECT_FALSE(reader.acceptsExtension(no)) << no;
}

TEST(PpmReader, FilesMatchFfmpeg) {
    // ffmpeg's P6, and netpbm's maximum-15 file, which ffmpeg scales as (v x 255 + 7) / 15.
    for (const char* file : {"img_ff.ppm", "img_d15.ppm"}) {
        SCOPED_TRACE(file);
        clearErrors();
        QKZ_PPMImgFileReader reader;
        const std::string name = fixturePath(file);
        EXPECT_TRUE(reader.canRead(name));
        const std::vector<uint8_t> ref = readFixture(std::string(file) + ".rgb");
        QKZ_RGBImage* rgb = reader.getRGBImage(name);
        ASSERT_NE(rgb, nullptr);
        // Stops the test before the comparison can run past a reference of the wrong length.
        ASSERT_EQ(ref.size(), 101u * 75 * 3);
        // Must match byte for byte, so the scaling has to truncate as ffmpeg does: with maximum
        // 15, a sample of 7 becomes (7 x 255 + 7) / 15 = 119.
        EXPECT_EQ(std::memcmp(rgb->pixels, ref.data(), ref.size()), 0);
        QKZ_XRGBImage* xrgb = reader.getXRGBImage(name);
        ASSERT_NE(xrgb, nullptr);
        // The filler byte is 0 here, unlike the 255 of a newly built display image.
        EXPECT_EQ(xrgb->pixels[0], 0);
        EXPECT_EQ(xrgb->pixels[1], ref[0]);
        QKZ_BGRImage* bgr = reader.getBGRImage(name);
        ASSERT_NE(bgr, nullptr);
        EXPECT_EQ(bgr->pixels[0], ref[2]);
        QKZ_XBGRImage* xbgr = reader.getXBGRImage(name);
        ASSERT_NE(xbgr, nullptr);
        EXPECT_EQ(xbgr->pixels[3], ref[0]);
        QKZ_YbrImage* ybr = reader.getYbrImage(name);
        ASSERT_NE(ybr, nullptr);
        EXPECT_EQ(ybr->width, 101);
        // The file has 75 rows; the coded height is rounded up to a multiple of 16.
        EXPECT_EQ(ybr->codedHeight, 80);
        uint8_t y, cb, cr;
        // Luma is taken from the first pixel alone, so it can be predicted without repeating the
        // whole conversion.
        QKZ_ImgFileReader::rgbToYbr(ref[0], ref[1], ref[2], y, cb, cr);
        EXPECT_EQ(ybr->yPlane[0], y);
        EXPECT_TRUE(errorRecords().empty());
        // Nothing is remembered: every call reads the file.
        EXPECT_TRUE(reader.ybrKey.empty());
    }
}

TEST(PpmReader, HeaderForms) {
    ScratchDir dir;
    QKZ_PPMImgFileReader reader;
    // A comment on a line of its own, between the magic and the size, is skipped.
    writeBytes(dir / "comment.ppm", withRaster("P6\n# a comment line\n2 1\n255\n", 6));
    QKZ_RGBImage* rgb = reader.getRGBImage(dir / "comment.ppm");
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->width, 2);
    EXPECT_EQ(rgb->height, 1);
    EXPECT_EQ(rgb->pixels[0], 5);

    // Lines ending in CR LF: only the CR after the maximum is consumed, so the raster is
    // read one byte late.
    writeBytes(dir / "crlf.ppm", withRaster("P6\r\n2 1\r\n255\r\n", 7));
    rgb = reader.getRGBImage(dir / "crlf.ppm");
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->pixels[0], '\n');
    EXPECT_EQ(rgb->pixels[1], 5);
    QKZ_YbrImage* ybr = reader.getYbrImage(dir / "crlf.ppm");
    ASSERT_NE(ybr, nullptr);
    uint8_t y, cb, cr;
    // With the line feed taken as red, the first pixel is 10, 5, 42: the raster's own first two
    // bytes become green and blue.
    QKZ_ImgFileReader::rgbToYbr('\n', 5, 42, y, cb, cr);
    EXPECT_EQ(ybr->yPlane[0], y);
}

TEST(PpmReader, Refusals) {
    ScratchDir dir;
    const std::string d = dir.path() + "/";
    // The raster is complete, so the width of 8192 is the only reason for the refusal.
    writeBytes(dir / "w8192.ppm", withRaster("P6\n8192 1\n255\n", 8192 * 3));
    writeBytes(dir / "max0.ppm", withRaster("P6\n1 1\n0\n", 3));
    // Supplies two bytes per sample, as a maximum above 255 calls for, and the file is still
    // refused.
    writeBytes(dir / "max256.ppm", withRaster("P6\n1 1\n256\n", 6));
    writeBytes(dir / "p5.ppm", withRaster("P5\n1 1\n255\n", 1));
    writeBytes(dir / "p3.ppm", std::vector<uint8_t>{'P', '3', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n',
                                                    '1', ' ', '2', ' ', '3', '\n'});
    writeBytes(dir / "digits.ppm", withRaster("P6\n99999999999999999999 1\n255\n", 3));
    // The value is 1, but written with six digits, and that is enough to refuse the header.
    writeBytes(dir / "six.ppm", withRaster("P6\n000001 1\n255\n", 3));
    // A comment after a blank on the magic line is refused, unlike the one on its own line in
    // HeaderForms.
    writeBytes(dir / "blankcomment.ppm", withRaster("P6 # no\n1 1\n255\n", 3));
    // One byte short: 3 x 3 pixels need 27 bytes. The next file has 11 of the 12 it needs.
    writeBytes(dir / "short.ppm", withRaster("P6\n3 3\n255\n", 26));
    writeBytes(dir / "shortpair.ppm", withRaster("P6\n2 2\n255\n", 11));

    struct Case {
        std::string name;
        std::string message;
    };
    const Case cases[] = {
        {d + "w8192.ppm", "Cannot open " + d + "w8192.ppm as a PPM file."},
        {d + "max0.ppm", "Cannot open " + d + "max0.ppm as a PPM file."},
        {d + "max256.ppm", "Cannot open " + d + "max256.ppm as a PPM file."},
        {d + "p5.ppm", "Cannot open " + d + "p5.ppm as a PPM file."},
        {d + "p3.ppm", "Cannot open " + d + "p3.ppm as a PPM file."},
        {d + "digits.ppm", "Cannot open " + d + "digits.ppm as a PPM file."},
        {d + "six.ppm", "Cannot open " + d + "six.ppm as a PPM file."},
        {d + "blankcomment.ppm", "Cannot open " + d + "blankcomment.ppm as a PPM file."},
        {d + "missing.ppm", "Cannot open " + d + "missing.ppm as a PPM file."},
        {"/dev/null", "Cannot open /dev/null as a PPM file."},
        {d + "short.ppm", "Cannot finish reading from " + d + "short.ppm"},
        {d + "shortpair.ppm", "Cannot finish reading from " + d + "shortpair.ppm"},
    };
    QKZ_PPMImgFileReader reader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Those cases have a valid header, and canRead accepts them because it does not
        // check the raster's length.
        const bool headerOk = c.message.rfind("Cannot finish", 0) == 0;
        clearErrors();
        EXPECT_EQ(reader.canRead(c.name), headerOk);
        // Probing must stay silent even for a file it rejects; only the read requests below
        // report.
        EXPECT_TRUE(errorRecords().empty());
        EXPECT_EQ(reader.getYbrImage(c.name), nullptr);
        EXPECT_EQ(lastMessage(), c.message);
        EXPECT_EQ(errorRecords().size(), 1u);
        clearErrors();
        EXPECT_EQ(reader.getRGBImage(c.name), nullptr);
        EXPECT_EQ(lastMessage(), c.message);
        clearErrors();
        // Asks for a third format, since each kind of request must report the failure itself, and
        // only once.
        EXPECT_EQ(reader.getXBGRImage(c.name), nullptr);
        EXPECT_EQ(lastMessage(), c.message);
        EXPECT_EQ(errorRecords().size(), 1u);
    }
    clearErrors();
}
