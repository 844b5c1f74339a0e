// The BMP still reader: files from ffmpeg, ImageMagick and netpbm against ffmpeg's decode,
// its refusals, and crafted files that probe the decoder's edges.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "decode/image/BMP.h"
#include "decode/image/BMPImgFileReader.h"
#include "decode/image/PPMImgFileReader.h"
#include "decode/image/image_test_support.h"

using namespace vantro::test;

namespace {

// Appends x low byte first, the byte order of BMP header fields, so put(v, 40, 4) gives 28 00 00
// 00 in hex. The byte count must not exceed 4, because a shift by 32 of a 32-bit value is
// undefined.
void put(std::vector<uint8_t>& v, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// A Windows BMP: 40-byte info header, palette (B, G, R, 0 entries), then data.
std::vector<uint8_t> craftBmp(int32_t width, int32_t height, int bits, uint32_t compression,
                              const std::vector<uint32_t>& palette, const std::vector<uint8_t>& data,
                              uint32_t gap = 0, uint32_t coloursUsed = 0) {
    std::vector<uint8_t> f = {'B', 'M'};
    // 54 is the 14-byte file header plus the 40-byte info header. A palette of four entries and no
    // gap puts the pixel data at 54 + 16 = 70.
    const uint32_t offset = 54 + 4 * uint32_t(palette.size()) + gap;
    put(f, offset + uint32_t(data.size()), 4);
    put(f, 0, 4);
    put(f, offset, 4);
    put(f, 40, 4);
    put(f, uint32_t(width), 4);
    // A negative height becomes its two's complement bit pattern, which the format reads back as a
    // picture stored top row first.
    put(f, uint32_t(height), 4);
    put(f, 1, 2);
    put(f, uint32_t(bits), 2);
    put(f, compression, 4);
    put(f, uint32_t(data.size()), 4);
    put(f, 2835, 4);
    put(f, 2835, 4);
    // Zero for coloursUsed means the true palette size. Another value lets a test declare a count
    // that the stored palette does not match.
    put(f, coloursUsed ? coloursUsed : uint32_t(palette.size()), 4);
    put(f, 0, 4);
    for (uint32_t e : palette) put(f, e, 4);  // 0x00RRGGBB stored as B, G, R, 0
    // The filler is non-zero, so a reader that took the data to start right after the palette
    // would pick up wrong pixels.
    f.insert(f.end(), gap, 0xEE);
    // The data goes in untouched: callers supply the row padding, the row order and any RLE codes
    // themselves.
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// Copies the pixels as tightly packed rows of three bytes each. A null image gives an empty
// vector, so in a comparison with expected pixels a failed read shows up as a mismatch instead of
// a crash.
std::vector<uint8_t> rgbBytes(const QKZ_RGBImage* image) {
    if (!image) return {};
    return std::vector<uint8_t>(image->pixels, image->pixels + size_t(image->width) * size_t(image->height) * 3);
}

}  // namespace

TEST(BmpReader, Identity) {
    QKZ_BMPImgFileReader reader;
    EXPECT_EQ(reader.getName(), "BMP");
    EXPECT_EQ(reader.getExtension(), "bmp");
    // Case is ignored and a longer name that begins with the three letters passes, while a shorter
    // one such as "bm" does not.
    for (const char* yes : {"bmp", "BMP", "bMpx"}) EXPECT_TRUE(reader.acceptsExtension(yes)) << yes;
    for (const char* no : {"bm", "dib", ""}) EXPECT_FALSE(reader.acceptsExtension(no)) << no;
}

TEST(BmpReader, FilesOfOtherToolsMatchFfmpeg) {
    const char* files[] = {"img_ff_bgr24.bmp",     "img_ff_pal8.bmp",      "img_im_bmp3_24.bmp",
                           "img_im_bmp3_rle8.bmp", "img_im_bmp3_pal8.bmp", "img_im_bmp4.bmp",
                           "img_im_os2.bmp",       "img_nb_os2_8.bmp"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        // Error records outlive a reader, so they are emptied here to make the check at the end of
        // the loop speak for this file alone.
        clearErrors();
        QKZ_BMPImgFileReader reader;
        const std::string name = fixturePath(file);
        EXPECT_TRUE(reader.canRead(name));
        const std::vector<uint8_t> ref = readFixture(std::string(file) + ".rgb");
        QKZ_RGBImage* rgb = reader.getRGBImage(name);
        ASSERT_NE(rgb, nullptr) << lastMessage();
        // The odd width matters: 101 pixels take 303 bytes at 24 bits and 101 at 8 bits, so
        // uncompressed rows are padded to 304 and 104 bytes.
        EXPECT_EQ(rgb->width, 101);
        EXPECT_EQ(rgb->height, 75);
        EXPECT_TRUE(rgbBytes(rgb) == ref);

        // The other byte orders carry the same pixels, with 0 in the X byte.
        QKZ_XBGRImage* xbgr = reader.getXBGRImage(name);
        QKZ_BGRImage* bgr = reader.getBGRImage(name);
        QKZ_XRGBImage* xrgb = reader.getXRGBImage(name);
        ASSERT_TRUE(xbgr && bgr && xrgb);
        // Mismatches over all 7575 pixels are counted and checked once, which keeps a broken
        // layout from printing a failure for each pixel.
        size_t bad = 0;
        for (size_t i = 0; i < 101 * 75; ++i) {
            const uint8_t* p = ref.data() + 3 * i;
            if (xbgr->pixels[4 * i] != 0 || xbgr->pixels[4 * i + 1] != p[2] || xbgr->pixels[4 * i + 3] != p[0]) ++bad;
            if (xrgb->pixels[4 * i] != 0 || xrgb->pixels[4 * i + 1] != p[0] || xrgb->pixels[4 * i + 3] != p[2]) ++bad;
            if (bgr->pixels[3 * i] != p[2] || bgr->pixels[3 * i + 2] != p[0]) ++bad;
        }
        EXPECT_EQ(bad, 0u);
        EXPECT_NE(reader.getYbrImage(name), nullptr);
        EXPECT_TRUE(errorRecords().empty());
    }
}

TEST(BmpReader, YbrPlanesAgreeWithThePpmReader) {
    // The same pixels as a BMP and as a PPM give the same planes, in every chroma format.
    for (int format : {1, 2, 3}) {
        QKZ_BMPImgFileReader bmp;
        QKZ_PPMImgFileReader ppm;
        bmp.setChromaFormat(format);
        ppm.setChromaFormat(format);
        QKZ_YbrImage* a = bmp.getYbrImage(fixturePath("img_ff_bgr24.bmp"));
        QKZ_YbrImage* b = ppm.getYbrImage(fixturePath("img_ff.ppm"));
        ASSERT_TRUE(a && b);
        // 101 x 75 is rounded up to whole 16 x 16 macroblocks, giving 112 x 80.
        EXPECT_EQ(a->codedWidth, 112);
        EXPECT_EQ(a->codedHeight, 80);
        EXPECT_EQ(a->chromaFormat, format);
        for (int r = 0; r <= 75; ++r)  // row 75 holds row 74 again
            EXPECT_EQ(std::memcmp(a->yPlane + r * 112, b->yPlane + r * 112, 101), 0) << r;
        const int cw = a->chromaWidth();
        // Formats 1 and 2 halve the chroma width, and 101 rounds up to 51. Format 1 also halves
        // the height: the 75 rows plus the repeated one make 76, hence 38.
        const int visibleW = format == 3 ? 101 : 51;
        const int visibleH = format == 1 ? 38 : 76;
        for (int r = 0; r < visibleH; ++r) {
            EXPECT_EQ(std::memcmp(a->cbPlane + r * cw, b->cbPlane + r * cw, size_t(visibleW)), 0) << r;
            EXPECT_EQ(std::memcmp(a->crPlane + r * cw, b->crPlane + r * cw, size_t(visibleW)), 0) << r;
        }
    }
}

TEST(BmpReader, Refusals) {
    ScratchDir dir;
    writeText(dir / "ba.bmp", "BA this is not a bitmap at all, although it is long enough to be one");
    std::vector<uint8_t> cut = readFixture("img_ff_bgr24.bmp");
    // Losing 100 bytes leaves the headers whole and removes more than row padding, so canRead
    // still accepts the file and the failure comes while the pixels are read.
    cut.resize(cut.size() - 100);
    writeBytes(dir / "cut24.bmp", cut);
    std::vector<uint8_t> cutRle = readFixture("img_im_bmp3_rle8.bmp");
    cutRle.resize(cutRle.size() - 100);
    writeBytes(dir / "cutrle.bmp", cutRle);
    std::vector<uint8_t> cutPal = readFixture("img_ff_pal8.bmp");
    cutPal.resize(cutPal.size() - 100);
    writeBytes(dir / "cutpal.bmp", cutPal);
    // Compression 1 is RLE for 8-bit pixels, yet the header says 4 bits. The expected message
    // calls the file illegal instead of naming an unsupported depth.
    writeBytes(dir / "rle4as8.bmp", craftBmp(4, 2, 4, 1, {0, 0xFFFFFF}, {4, 1, 0, 1}));
    // The row is complete, 16385 * 3 bytes plus one of padding, so the width is the one reason to
    // refuse it.
    writeBytes(dir / "wide.bmp", craftBmp(16385, 1, 24, 0, {}, std::vector<uint8_t>(16385 * 3 + 1)));
    // The size check has to use the magnitude of the height, as a negative one would pass a plain
    // upper limit. With no pixel data present, it must also come before any pixel is read.
    writeBytes(dir / "tall.bmp", craftBmp(1, -16385, 24, 0, {}, {}));
    writeBytes(dir / "zeroheight.bmp", craftBmp(4, 0, 24, 0, {}, {}));
    writeBytes(dir / "zerowidth.bmp", craftBmp(0, 4, 24, 0, {}, {}));
    // An 8-bit pixel can address 256 colours at most, so a declared count of 300 is impossible.
    writeBytes(dir / "colours.bmp", craftBmp(4, 1, 8, 0, {0}, {0, 0, 0, 0}, 0, 300));
    // The format does not allow RLE data in a picture stored top row first.
    writeBytes(dir / "rletopdown.bmp", craftBmp(4, -2, 8, 1, {0}, {4, 0, 0, 1}));
    // Compression 3 means colour masks, which belong to 16-bit and 32-bit pixels.
    writeBytes(dir / "bitfields8.bmp", craftBmp(4, 1, 8, 3, {0}, {0, 0, 0, 0}));
    std::vector<uint8_t> oddHeader = craftBmp(4, 1, 24, 0, {}, std::vector<uint8_t>(12));
    // Byte 14 is the low byte of the info header's size, so the declared 40 turns into 20 while
    // the rest of the file stays as it was.
    oddHeader[14] = 20;
    writeBytes(dir / "header20.bmp", oddHeader);

    struct Case {
        std::string name;
        std::string message;
        // The step named in the error record: "readPixels" once the headers were accepted, "BMP"
        // for a refusal before that.
        std::string operation;
        // What canRead must answer. It is true for the three truncated files, whose damage lies
        // beyond the headers.
        bool probe;
    };
    const std::string d = dir.path() + "/";
    const Case cases[] = {
        {fixturePath("img_ff_rgb565.bmp"), "Do not support 16 bit images", "BMP", false},
        {fixturePath("img_ff_bgra.bmp"), "Do not support 32 bit images", "BMP", false},
        {fixturePath("img_im_mono.bmp"), "Do not support 1 bit images", "BMP", false},
        {fixturePath("img_im_16.bmp"), "Do not support 4 bit images", "BMP", false},
        {d + "rle4as8.bmp", d + "rle4as8.bmp is not a legal BMP file.", "BMP", false},
        {d + "ba.bmp", d + "ba.bmp is not a BMP file.", "BMP", false},
        {d + "cut24.bmp", "Cannot finish reading from " + d + "cut24.bmp", "readPixels", true},
        {d + "cutrle.bmp", "Cannot finish reading from " + d + "cutrle.bmp", "readPixels", true},
        {d + "cutpal.bmp", "Cannot finish reading from " + d + "cutpal.bmp", "readPixels", true},
        {d + "wide.bmp", d + "wide.bmp is too large.", "BMP", false},
        {d + "tall.bmp", d + "tall.bmp is too large.", "BMP", false},
        {d + "zeroheight.bmp", d + "zeroheight.bmp is not a legal BMP file.", "BMP", false},
        {d + "zerowidth.bmp", d + "zerowidth.bmp is not a legal BMP file.", "BMP", false},
        {d + "colours.bmp", d + "colours.bmp is not a legal BMP file.", "BMP", false},
        {d + "rletopdown.bmp", d + "rletopdown.bmp is not a legal BMP file.", "BMP", false},
        {d + "bitfields8.bmp", d + "bitfields8.bmp is not a legal BMP file.", "BMP", false},
        {d + "header20.bmp", d + "header20.bmp is not a legal BMP file.", "BMP", false},
        {d + "missing.bmp", "Cannot open file " + d + "missing.bmp for reading.", "BMP", false},
        {"/dev/zero", "Cannot open file /dev/zero for reading.", "BMP", false},
    };
    // One reader serves all the cases, so a refused file must leave nothing behind that changes
    // the answer for the next.
    QKZ_BMPImgFileReader reader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearErrors();
        EXPECT_EQ(reader.canRead(c.name), c.probe);
        // Probing has to stay silent even when the answer is no; otherwise the count of one record
        // below would not hold.
        EXPECT_TRUE(errorRecords().empty());
        EXPECT_EQ(reader.getYbrImage(c.name), nullptr);
        std::vector<QKZ_ErrorRecord> r = errorRecords();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].message, c.message);
        EXPECT_EQ(r[0].className, "BMP");
        EXPECT_EQ(r[0].operation, c.operation);
        // Without this the record from getYbrImage would still be there, and the count after
        // getRGBImage would be two.
        clearErrors();
        EXPECT_EQ(reader.getRGBImage(c.name), nullptr);
        EXPECT_EQ(lastMessage(), c.message);
        EXPECT_EQ(errorRecords().size(), 1u);
    }
    // Drops the record of the last refused file so that it does not reach a later test.
    clearErrors();
}

TEST(BmpReader, CraftedFiles) {
    ScratchDir dir;
    QKZ_BMPImgFileReader reader;
    auto rgbOf = [&](const std::string& file) { return rgbBytes(reader.getRGBImage(dir / file)); };

    // Top-first and bottom-first twins, 24-bit (3 wide: padded rows) and 8-bit.
    const std::vector<uint8_t> rowA = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0};
    const std::vector<uint8_t> rowB = {11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0};
    std::vector<uint8_t> bottomUp = rowB, topDown = rowA;
    // The first row in a bottom-up file is the lowest one, so rowB leads here and rowA leads in
    // the top-down twin. Both must give rowA on top, with its first pixel 1, 2, 3 turned from B,
    // G, R into 3, 2, 1.
    bottomUp.insert(bottomUp.end(), rowA.begin(), rowA.end());
    topDown.insert(topDown.end(), rowB.begin(), rowB.end());
    writeBytes(dir / "up.bmp", craftBmp(3, 2, 24, 0, {}, bottomUp));
    writeBytes(dir / "down.bmp", craftBmp(3, -2, 24, 0, {}, topDown));
    const std::vector<uint8_t> want24 = {3, 2, 1, 6, 5, 4, 9, 8, 7, 13, 12, 11, 16, 15, 14, 19, 18, 17};
    EXPECT_EQ(rgbOf("up.bmp"), want24);
    EXPECT_EQ(rgbOf("down.bmp"), want24);
    // The padding after the last row may be missing.
    std::vector<uint8_t> shortPad(bottomUp.begin(), bottomUp.end() - 3);
    writeBytes(dir / "nopad.bmp", craftBmp(3, 2, 24, 0, {}, shortPad));
    EXPECT_EQ(rgbOf("nopad.bmp"), want24);

    const std::vector<uint32_t> palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    // Two-pixel rows are padded to four bytes. The lower row 2, 3 comes first and the upper row 1,
    // 0 second, so the picture reads red, black, then green, blue.
    writeBytes(dir / "up8.bmp", craftBmp(2, 2, 8, 0, palette, {2, 3, 0, 0, 1, 0, 0, 0}));
    writeBytes(dir / "down8.bmp", craftBmp(2, -2, 8, 0, palette, {1, 0, 0, 0, 2, 3, 0, 0}));
    const std::vector<uint8_t> want8 = {255, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255};
    EXPECT_EQ(rgbOf("up8.bmp"), want8);
    EXPECT_EQ(rgbOf("down8.bmp"), want8);

    // 16 colours used and a gap between the palette and the data.
    std::vector<uint32_t> sixteen(16, 0x102030);
    sixteen[5] = 0xABCDEF;
    // The data starts at 54 + 64 + 7 = 125 and the file ends at 129, so a reader that expected 256
    // palette entries would run out of bytes. Index 5 is the one entry with a different colour.
    writeBytes(dir / "gap.bmp", craftBmp(1, 1, 8, 0, sixteen, {5, 0, 0, 0}, 7));
    EXPECT_EQ(rgbOf("gap.bmp"), (std::vector<uint8_t>{0xAB, 0xCD, 0xEF}));

    // RLE8 whose last row ends on end-of-bitmap instead of end-of-line.
    writeBytes(dir / "eob.bmp", craftBmp(4, 2, 8, 1, palette, {4, 1, 0, 0, 4, 2, 0, 1}));
    const std::vector<uint8_t> wantEob = {0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0,
                                          255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0};
    EXPECT_EQ(rgbOf("eob.bmp"), wantEob);

    // Out-of-range indexes, a run longer than the row, an absolute run past the row's end and
    // a delta past the last row stay inside the picture; unknown indexes are black, pixels
    // never reached stay black.
    const std::vector<uint8_t> wild = {
        10, 1,           // run of 10 in a 4-pixel row: 4 stored
        0, 0,            // end of line
        0, 3, 200, 3, 2, 0,  // absolute run of 3: index 200 (black), 3, 2; padding byte
        0, 5, 1, 1, 1, 1, 1, 0,  // absolute run of 5 from x = 3: only x = 3 stored
        0, 2, 0, 9,      // delta past the last row: ends the picture
        7, 7,            // never read
    };
    // Traced from the bottom row: the clipped run fills it with red. The upper row gets black for
    // index 200, blue and green from the first absolute run, then one red pixel at x = 3 from the
    // second.
    writeBytes(dir / "wild.bmp", craftBmp(4, 2, 8, 1, palette, wild));
    const std::vector<uint8_t> wantWild = {0, 0, 0, 0, 0, 255, 0, 255, 0, 255, 0, 0,
                                           255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0};
    EXPECT_EQ(rgbOf("wild.bmp"), wantWild);
    clearErrors();
    EXPECT_NE(reader.getYbrImage(dir / "wild.bmp"), nullptr);
    // Such damage inside the RLE data is tolerated quietly: the picture is returned and no error
    // is recorded.
    EXPECT_TRUE(errorRecords().empty());

    // What our writer wrote reads back.
    QKZ_RGBImage written(3, 2);
    // The values run from 0 to 17 * 7 = 119 without repeating, so a swapped channel or a flipped
    // row would show. A width of 3 also makes the written rows need padding.
    for (int i = 0; i < 18; ++i) written.pixels[i] = uint8_t(i * 7);
    ASSERT_EQ(written.saveToBMP(dir / "ours.bmp"), 0);
    EXPECT_EQ(rgbOf("ours.bmp"), rgbBytes(&written));
}
