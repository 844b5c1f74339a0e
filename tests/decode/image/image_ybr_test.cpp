// The Y'CbCr picture: plane shapes, allocation failures, and its raw JPEG writer judged by
// ffprobe, djpeg and ffmpeg's decode.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "decode/image/YbrImage.h"
#include "decode/pixel/Memory.h"
#include "decode/image/image_test_support.h"

using namespace vantro::test;

namespace {

// A chroma format with the chroma plane size expected for it, in samples.
struct Shape {
    int format;
    int32_t chromaWidth, chromaHeight;
};

// Tells whether a path can be reached by stat; a missing parent folder also gives false.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A 352x240 picture holding ffmpeg's planes of the given chroma format.
std::unique_ptr<QKZ_YbrImage> testPicture(int format) {
    // Indexed by the chroma format itself, so slot 0 is a filler and format must be 1, 2 or 3.
    const char* names[] = {"", "img_352x240_420.yuv", "img_352x240_422.yuv", "img_352x240_444.yuv"};
    std::vector<uint8_t> raw = readFixture(names[format]);
    auto image = std::make_unique<QKZ_YbrImage>(352, 240, 352, 240, format);
    // Nonfatal because a function that returns a value cannot use ASSERT; the if below protects
    // the copies. For 4:2:0 the sum is 84480 + 2 * 21120 = 126720 bytes.
    EXPECT_EQ(raw.size(), size_t(image->lumaBytes() + 2 * image->chromaBytes()));
    if (raw.size() == size_t(image->lumaBytes() + 2 * image->chromaBytes())) {
        std::memcpy(image->yPlane, raw.data(), size_t(image->lumaBytes()));
        // The file holds Y', Cb and Cr back to back, so Cb starts after the luma bytes and Cr one
        // chroma plane later.
        std::memcpy(image->cbPlane, raw.data() + image->lumaBytes(), size_t(image->chromaBytes()));
        std::memcpy(image->crPlane, raw.data() + image->lumaBytes() + image->chromaBytes(),
                    size_t(image->chromaBytes()));
    }
    return image;
}

}  // namespace

TEST(YbrImage, PlaneShapesAt720x576) {
    // The last entry shows that the unlisted format 7 gets the 4:2:2 shape, with half the width
    // and the full height.
    const Shape shapes[] = {{1, 360, 288}, {2, 360, 576}, {3, 720, 576}, {7, 360, 576}};
    for (const Shape& s : shapes) {
        clearErrors();
        QKZ_YbrImage image(720, 576, 720, 576, s.format);
        EXPECT_EQ(image.allocFailed, 0);
        EXPECT_EQ(image.lumaBytes(), 414720);
        EXPECT_EQ(image.chromaWidth(), s.chromaWidth) << s.format;
        EXPECT_EQ(image.chromaHeight(), s.chromaHeight) << s.format;
        ASSERT_NE(image.getYPlane(), nullptr);
        ASSERT_NE(image.getCbPlane(), nullptr);
        ASSERT_NE(image.getCrPlane(), nullptr);
        // Every byte of each plane is ours to write (ASan checks the extent).
        std::memset(image.yPlane, 1, size_t(image.lumaBytes()));
        // Chroma planes are filled by their own byte count, which is smaller than the luma count
        // for formats other than 3.
        std::memset(image.cbPlane, 2, size_t(image.chromaBytes()));
        std::memset(image.crPlane, 3, size_t(image.chromaBytes()));
        EXPECT_TRUE(errorRecords().empty());
    }
    QKZ_YbrImage odd(721, 16, 721, 16, 1);
    // An odd width is rounded up, so the last luma column still has a chroma sample: (721 + 1) / 2
    // = 361.
    EXPECT_EQ(odd.chromaWidth(), 361);
    EXPECT_EQ(odd.chromaHeight(), 8);
}

TEST(YbrImage, CopyingConstruction) {
    auto source = testPicture(2);
    // The flag decides whether samples are copied. With true the planes must match the source;
    // with false the new picture takes just the shape.
    QKZ_YbrImage copy(*source, true);
    ASSERT_EQ(copy.allocFailed, 0);
    EXPECT_EQ(copy.chromaFormat, 2);
    EXPECT_EQ(std::memcmp(copy.yPlane, source->yPlane, size_t(source->lumaBytes())), 0);
    EXPECT_EQ(std::memcmp(copy.crPlane, source->crPlane, size_t(source->chromaBytes())), 0);
    QKZ_YbrImage blank(*source, false);
    EXPECT_EQ(blank.allocFailed, 0);
    EXPECT_EQ(blank.codedWidth, 352);
    // Even the blank picture owns planes of its own, so writing to it cannot change the source.
    EXPECT_NE(blank.yPlane, source->yPlane);
}

TEST(YbrImage, NegativeSizeFailsLikeOutOfMemory) {
    // The third pair matters most: -16 * -16 is a positive 256, so a check of the product alone
    // would let it through.
    const int32_t sizes[][2] = {{-16, 16}, {16, -16}, {-16, -16}};
    for (const auto& s : sizes) {
        clearErrors();
        // The display size is valid, so the failure can come only from the negative coded size.
        QKZ_YbrImage image(16, 16, s[0], s[1], 1);
        EXPECT_EQ(image.allocFailed, 1);
        std::vector<QKZ_ErrorRecord> r = errorRecords();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].message, "Out of memory.");
        EXPECT_EQ(r[0].className, "YbrImage");
        EXPECT_EQ(r[0].operation, "YbrImage");
        EXPECT_EQ(r[0].line, 0);
        EXPECT_EQ(r[0].file, "");
    }
    clearErrors();
}

TEST(YbrImage, SaveToJPEGJudgedByOutsideTools) {
    struct Case {
        int format;
        const char* pixFmt;
        const char* components[3];
    };
    // Sampling factors are relative to luma. Chroma 1hx1v beside luma 2hx2v is halved both ways,
    // and 1hx2v is halved across only. At 4:4:4 all three are equal.
    const Case cases[] = {
        {1, "yuvj420p", {"2hx2v", "1hx1v", "1hx1v"}},
        {2, "yuvj422p", {"2hx2v", "1hx2v", "1hx2v"}},
        {3, "yuvj444p", {"1hx1v", "1hx1v", "1hx1v"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixFmt);
        ScratchDir dir;
        clearErrors();
        auto image = testPicture(c.format);
        const std::string out = dir / "out.jpg";
        ASSERT_EQ(image->saveToJPEG(out), 0);
        EXPECT_TRUE(errorRecords().empty());

        const std::string probe = capture("ffprobe -v error -show_entries stream=pix_fmt,width,height -of csv=p=0 " +
                                          quoted(out));
        EXPECT_EQ(probe, std::string("352,240,") + c.pixFmt + "\n");

        // The decoded picture is thrown away; the component lines are what is wanted, and they
        // arrive on the error output, hence the redirection.
        const std::string verbose = capture("djpeg -verbose -outfile /dev/null " + quoted(out) + " 2>&1");
        for (int i = 0; i < 3; ++i) {
            const std::string line = "Component " + std::to_string(i + 1) + ": " + c.components[i];
            EXPECT_NE(verbose.find(line), std::string::npos) << line;
        }

        // ffmpeg's decode against the planes we wrote.
        std::vector<uint8_t> decoded = ffmpegDecode(out, c.pixFmt, dir);
        // The comparisons below walk both arrays by the picture's own plane sizes, so the decode
        // must have that exact length. Decoding to the file's own pixel format avoids chroma
        // resampling, and each plane can be compared as written.
        ASSERT_EQ(decoded.size(), size_t(image->lumaBytes() + 2 * image->chromaBytes()));
        const size_t luma = size_t(image->lumaBytes()), chroma = size_t(image->chromaBytes());
        // Compression is lossy, so the planes only have to be close. Luma has the stricter limit,
        // 35 dB against 30 for chroma.
        EXPECT_GE(psnr(decoded.data(), image->yPlane, luma), 35.0);
        EXPECT_GE(psnr(decoded.data() + luma, image->cbPlane, chroma), 30.0);
        EXPECT_GE(psnr(decoded.data() + luma + chroma, image->crPlane, chroma), 30.0);
    }
}

TEST(YbrImage, SaveToJPEGFailures) {
    ScratchDir dir;
    auto image = testPicture(1);

    clearErrors();
    const std::string missing = dir / "no-such-folder/x.jpg";
    EXPECT_EQ(image->saveToJPEG(missing), -1);
    std::vector<QKZ_ErrorRecord> r = errorRecords();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].message, "Cannot open `" + missing + "' for writing.");
    EXPECT_EQ(r[0].className, "YbrImage");
    EXPECT_EQ(r[0].operation, "saveToJPEG");
    EXPECT_FALSE(exists(missing));

    clearErrors();
    // Opening this device succeeds and writing fails, which reaches the write error path that the
    // missing folder above does not.
    EXPECT_EQ(image->saveToJPEG("/dev/full"), -1);
    // r is a copy of the stack, so it must be read again after each call.
    r = errorRecords();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].message, "Failed to write JPEG to file.");
    EXPECT_FALSE(r[0].detail.empty());
    EXPECT_EQ(r[0].className, "YbrImage");
    EXPECT_EQ(r[0].operation, "saveToJPEG");

    // Refusals come before anything is opened.
    struct Refusal {
        int32_t w, h, cw, ch;
        const char* detail;
    };
    // The first two have a zero display size with a good coded size. In the others one coded
    // dimension is smaller than the displayed one, 232 under 240 and 344 under 350, so the planes
    // would not cover the picture.
    const Refusal refusals[] = {
        {0, 16, 16, 16, "Empty image"},
        {16, 0, 16, 16, "Empty image"},
        {352, 240, 352, 232, "Bad coded size"},
        {350, 240, 344, 240, "Bad coded size"},
    };
    for (const Refusal& f : refusals) {
        clearErrors();
        QKZ_YbrImage bad(f.w, f.h, f.cw, f.ch, 1);
        const std::string name = dir / "refused.jpg";
        EXPECT_EQ(bad.saveToJPEG(name), -1);
        r = errorRecords();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].message, "Failed to write JPEG to file.");
        EXPECT_EQ(r[0].detail, f.detail);
        EXPECT_FALSE(exists(name));
    }
    clearErrors();
}

TEST(YbrImage, OutOfMemory) {
    // One, two or all three planes missing: one record; the planes obtained are freed by the
    // destructor (the leak checker would see them otherwise).
    for (int failing = 1; failing <= 3; ++failing) {
        clearErrors();
        // The argument is how many of the next allocations fail, so the loop goes from one missing
        // plane to all three. The call with 0 after the constructor ends the failures.
        qkzFailNextAllocations(failing);
        QKZ_YbrImage image(720, 576, 720, 576, 1);
        qkzFailNextAllocations(0);
        EXPECT_EQ(image.allocFailed, 1);
        std::vector<QKZ_ErrorRecord> r = errorRecords();
        // One record is expected however many planes are missing: the picture reports once, not
        // once per plane.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].message, "Out of memory.");
        EXPECT_EQ(r[0].className, "YbrImage");
        EXPECT_EQ(r[0].operation, "YbrImage");
        EXPECT_EQ(r[0].line, 0);
        // Writing such a picture is refused, not a crash.
        clearErrors();
        EXPECT_EQ(image.saveToJPEG("/dev/null"), -1);
        ASSERT_EQ(errorRecords().size(), 1u);
        // The size is still 720x576, so here "Empty image" stands for missing planes and not for a
        // zero dimension.
        EXPECT_EQ(errorRecords()[0].detail, "Empty image");
    }
    // The source is built before the failure is armed, so the copy is what fails. It must then
    // report the failure instead of copying samples into a plane it does not have.
    QKZ_YbrImage source(16, 16, 16, 16, 2);
    clearErrors();
    qkzFailNextAllocations(1);
    QKZ_YbrImage copy(source, true);
    qkzFailNextAllocations(0);
    EXPECT_EQ(copy.allocFailed, 1);
    EXPECT_EQ(lastMessage(), "Out of memory.");
    clearErrors();
}
