// The file-range picture source: pass-through, output geometry, chroma conversion, stills,
// overlays and sources whose picture size changes in mid-range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decode/image/YbrImage.h"
#include "edit/sources/FileYbrImgSrc.h"
#include "edit/sources/UnaryYbrImgSrc.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vantro::test::fixturePath;

// Flattens a picture into one tight run of Y, then Cb, then Cr, so Cb starts at lumaBytes(). Being
// a copy, it stays comparable after the source writes to its picture again.
Bytes planes(const QKZ_YbrImage& p) {
    Bytes out(p.yPlane, p.yPlane + p.lumaBytes());
    out.insert(out.end(), p.cbPlane, p.cbPlane + p.chromaBytes());
    out.insert(out.end(), p.crPlane, p.crPlane + p.chromaBytes());
    return out;
}

// Reads the frame number back from the flat code at the picture's centre: Cb steps of 7 above 16
// count the 32s, luma steps of 7 the rest. Adding 3 before dividing rounds to the nearest step, so
// coding errors up to 3 levels don't matter. Frame 49 has Cb 23 and luma 135: (23 - 16 + 3) / 7 =
// 1 and (135 - 16 + 3) / 7 = 17, giving 32 + 17.
int markerOf(const QKZ_YbrImage& p) {
    const int y = p.yPlane[(p.height / 2) * p.codedWidth + p.width / 2];
    const int cb = p.cbPlane[(p.chromaHeight() / 2) * p.chromaWidth() + p.chromaWidth() / 2];
    return ((cb - 16 + 3) / 7) * 32 + (y - 16 + 3) / 7;
}

// The first two seconds of a stream whose first GOP is at 10:00:00:00 (at 00:00:00:00 when
// zero is set).
QKZ_UnaryYbrImgSrcHndle whole(const std::string& name, bool zero = false) {
    return createUnaryYbrImgSrc(fixturePath(name), TimeCode(zero ? "00:00:00:00" : "10:00:00:00"),
                                TimeCode(zero ? "00:00:02:00" : "10:00:02:00"), nullptr);
}

TEST(UnarySource, PassThroughIsTheMPEGPicture) {
    QKZ_UnaryYbrImgSrcHndle h = whole("pic_mark25.mpg");
    QKZ_UnaryYbrImgSrc& u = *h.unarySrc();
    // OUT is exclusive: two seconds at 25 fps are frames 0 to 49, which is why frame 50 below
    // gives null.
    ASSERT_EQ(u.getNumFrames(), 50);
    EXPECT_TRUE(u.isMPEG());
    QKZ_FileYbrImgSrc* f = u.getSource().fileSrc();
    for (int i : {0, 1, 7, 49}) {
        QKZ_YbrImage* p = u.getImage(i);
        ASSERT_NE(p, nullptr);
        // The same pointer, not merely equal content: with nothing to convert, the file source's
        // own picture is handed on.
        EXPECT_EQ(p, f->getImage(i));
        EXPECT_EQ(markerOf(*p), i);
    }
    // No conversion took place, so no output picture was ever made.
    EXPECT_EQ(u.getOutputPicture(), nullptr);
    EXPECT_EQ(u.getImage(50), nullptr);
    EXPECT_EQ(u.getImage(-1), nullptr);
}

TEST(UnarySource, Geometry) {
    struct Case {
        const char* name;
        int w, h, format;
        int paddedHeight;
    };
    // The padded height is the next multiple of 16 above 100 in the first case (7 * 16 = 112) and
    // of 32 in the second (4 * 32 = 128), the step MPEG-2 needs for interlaced sequences.
    const Case cases[] = {{"pic_mark25.mpg", 720, 100, 0, 112}, {"pic_mark25i.mpg", 720, 100, 0, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QKZ_UnaryYbrImgSrcHndle h = whole(c.name);
        h.unarySrc()->setOutputSize(c.w, c.h);
        EXPECT_EQ(h.unarySrc()->getPaddedHeight(), c.paddedHeight);
        QKZ_YbrImage* p = h.unarySrc()->getImage(3);
        ASSERT_NE(p, nullptr);
        // The padding shows only in codedHeight; height stays at the 100 rows asked for.
        EXPECT_EQ(p->codedHeight, c.paddedHeight);
        EXPECT_EQ(p->height, 100);
    }
}

TEST(UnarySource, ChromaTo422RepeatsRows) {
    // A second, independent source of the same file supplies the unconverted planes to compare
    // with.
    QKZ_MPEGYbrImgSrcHndle m = createMPEGYbrImgSrc(fixturePath("pic_tex.m2v"), 0, -1);
    QKZ_UnaryYbrImgSrcHndle h = whole("pic_tex.m2v", true);
    h.unarySrc()->setOutputChromaFormat(2);
    EXPECT_EQ(h.unarySrc()->getChromaFormat(), 2);
    for (int i : {0, 5}) {
        QKZ_YbrImage* src = m.mpegSrc()->getImage(i);
        const Bytes srcPlanes = planes(*src);
        QKZ_YbrImage* out = h.unarySrc()->getImage(i);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->chromaFormat, 2);
        EXPECT_EQ(std::memcmp(out->yPlane, srcPlanes.data(), 720 * 576), 0);
        const uint8_t* srcCb = srcPlanes.data() + src->lumaBytes();
        int mismatches = 0;
        // Output chroma row r must equal source row r / 2, so rows 0 and 1 both repeat source row
        // 0. Counting the mismatches gives one failure rather than up to 576.
        for (int r = 0; r < 576; ++r)
            mismatches += std::memcmp(out->cbPlane + r * out->chromaWidth(), srcCb + (r / 2) * src->chromaWidth(), 360) != 0;
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(UnarySource, WideStillIsLetterboxed) {
    QKZ_UnaryYbrImgSrcHndle h = createUnaryYbrImgSrc(fixturePath("pic_wide.jpg"), TimeCode("00:00:00:00"),
                                                     TimeCode("00:00:02:00"), nullptr);
    QKZ_TCFrameRate rate(25.0f, false);
    // Gives the still its length: two seconds at 25 fps, the 50 frames stepped through below.
    h.unarySrc()->getSource().fileSrc()->setSrcClip(TimeCode("00:00:00:00"), TimeCode("00:00:02:00"), &rate);
    h.unarySrc()->setOutputSize(720, 576);
    EXPECT_FALSE(h.unarySrc()->isMPEG());
    QKZ_YbrImage* p = h.unarySrc()->getImage(0);
    ASSERT_NE(p, nullptr);
    auto rowIsBlack = [&](int r) {
        for (int c = 0; c < 720; ++c)
            if (p->yPlane[r * p->codedWidth + c] != 0) return false;
        return true;
    };
    // A 16:9 picture 720 wide is 405 rows high, leaving 171 rows of bars: 85 above (0 to 84) and
    // 86 below (490 to 575). The rows tested sit on both sides of each edge.
    for (int r : {0, 84, 490, 575}) EXPECT_TRUE(rowIsBlack(r)) << r;
    for (int r : {85, 300, 489}) EXPECT_FALSE(rowIsBlack(r)) << r;
    // Bars need neutral chroma, 128, to look black. At half vertical resolution, chroma rows 10
    // and 280 belong to luma rows 20 and 560, one in each bar.
    EXPECT_EQ(p->cbPlane[10 * p->chromaWidth() + 100], 128);
    EXPECT_EQ(p->crPlane[280 * p->chromaWidth() + 100], 128);

    // Held over 50 frames it is converted once: the same output picture, no new picture.
    const Bytes first = planes(*p);
    for (int i = 1; i < 50; ++i) {
        QKZ_YbrImage* q = h.unarySrc()->getImage(i);
        ASSERT_EQ(q, p);
        // The flag is checked from frame 3 on; for frames 1 and 2 only the pointer is.
        if (i > 2) {
            EXPECT_FALSE(h.unarySrc()->isNewImage()) << i;
        }
    }
    // An equal pointer wouldn't reveal a picture rewritten in place, so the bytes are compared
    // too.
    EXPECT_TRUE(planes(*p) == first);
}

TEST(UnarySource, WideMPEGKeepsItsAspectOnRequest) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        QKZ_UnaryYbrImgSrcHndle h = createUnaryYbrImgSrc(fixturePath("pic_wide.m2v"), TimeCode("00:00:00:00"),
                                                         TimeCode("00:00:01:00"), nullptr);
        QKZ_UnaryYbrImgSrc& u = *h.unarySrc();
        u.setOutputSize(720, 576);
        u.setUseSrcAspectRatio(keep);
        QKZ_YbrImage* p = u.getImage(0);
        ASSERT_NE(p, nullptr);
        // Without the request the decoded picture passes through untouched; with it a separate
        // letterboxed picture comes back, its bars at the same rows as the still's.
        EXPECT_EQ(p == u.getSource().fileSrc()->getImage(0), !keep);
        if (keep) {
            EXPECT_EQ(p->yPlane[84 * p->codedWidth + 360], 0);
            EXPECT_NE(p->yPlane[85 * p->codedWidth + 360], 0);
            EXPECT_NE(p->yPlane[489 * p->codedWidth + 360], 0);
            EXPECT_EQ(p->yPlane[490 * p->codedWidth + 360], 0);
        }
    }
}

// Peak signal-to-noise ratio in dB. Identical data would divide by zero, so it returns 99. The 35
// dB asked for below allows a mean squared error of about 20.6, roughly 4.5 levels.
double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) se += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
    return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

TEST(UnarySource, ScaledDownAgainstFfmpeg) {
    const std::string ref = fixturePath("pic_tex.m2v.yuv");
    // Raw video has no header, so ffmpeg must be told the size and pixel format.
    std::string cmd = "ffmpeg -v error -nostdin -f rawvideo -pix_fmt yuv420p -s 720x576 -i '" + ref +
                      "' -vf scale=352:288:flags=area -frames:v 5 -f rawvideo -pix_fmt yuv420p -";
    Bytes scaled;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) scaled.insert(scaled.end(), buf, buf + n);
        pclose(p);
    }
    const size_t frame = 352 * 288 * 3 / 2;
    // Also catches an ffmpeg that couldn't be run, which leaves the buffer empty or short.
    ASSERT_EQ(scaled.size(), 5 * frame);
    QKZ_UnaryYbrImgSrcHndle h = whole("pic_tex.m2v", true);
    h.unarySrc()->setOutputSize(352, 288);
    for (int i = 0; i < 5; ++i) {
        QKZ_YbrImage* p = h.unarySrc()->getImage(i);
        ASSERT_NE(p, nullptr);
        Bytes ours;
        // Copied row by row, since codedWidth may exceed the 352 visible columns. Only luma is
        // compared; i * frame is where the Y plane of ffmpeg's frame i begins.
        for (int r = 0; r < 288; ++r) ours.insert(ours.end(), p->yPlane + r * p->codedWidth, p->yPlane + r * p->codedWidth + 352);
        EXPECT_GE(psnr(ours.data(), scaled.data() + i * frame, 352 * 288), 35.0) << i;
    }
}

TEST(UnarySource, OverlayOnPassThroughUsesACopy) {
    QKZ_UnaryYbrImgSrcHndle h = whole("pic_mark25.mpg");
    QKZ_UnaryYbrImgSrc& u = *h.unarySrc();
    QKZ_OverlayInfo info;
    u.setOverlay(fixturePath("pic_logo.bmp"), info);
    QKZ_FileYbrImgSrc* f = u.getSource().fileSrc();
    for (int i : {0, 1, 2}) {
        QKZ_YbrImage* p = u.getImage(i);
        ASSERT_NE(p, nullptr);
        QKZ_YbrImage* decoded = f->getImage(i);
        // MPEG decoders predict pictures from earlier ones, so a logo drawn into the decoded
        // picture could spread into later frames.
        ASSERT_NE(p, decoded);
        // The decoder's picture keeps its marker where the logo lies in the copy.
        EXPECT_EQ(decoded->yPlane[530 * decoded->codedWidth + 320], 16 + 7 * i);
        EXPECT_EQ(p->yPlane[530 * p->codedWidth + 320], 235);
        // The marker is read at the centre, which the logo leaves uncovered.
        EXPECT_EQ(markerOf(*p), i);
    }
}

TEST(UnarySource, SizeChangeInMidRange) {
    for (bool withOverlay : {false, true}) {
        SCOPED_TRACE(withOverlay);
        QKZ_UnaryYbrImgSrcHndle h = whole("pic_sizes.m2v");
        QKZ_UnaryYbrImgSrc& u = *h.unarySrc();
        u.setOutputSize(720, 576);
        if (withOverlay) u.setOverlay(fixturePath("pic_logo.bmp"), QKZ_OverlayInfo());
        QKZ_TCFrameRate rate(25.0f, false);
        // Widens the range from the two seconds set by whole() to four, 100 frames.
        u.getSource().fileSrc()->setSrcClip(TimeCode("10:00:00:00"), TimeCode("10:00:04:00"), &rate);
        u.setOutputSize(720, 576);
        ASSERT_EQ(u.getNumFrames(), 100);
        for (int i = 0; i < 100; ++i) {
            QKZ_YbrImage* p = u.getImage(i);
            ASSERT_NE(p, nullptr) << i;
            EXPECT_EQ(p->width, 720);
            EXPECT_EQ(p->height, 576);
            // The marker is read at the output's centre, so it proves both that scaling kept the
            // picture in place and that no frame was dropped or repeated at a size change.
            EXPECT_EQ(markerOf(*p), i) << i;
        }
    }
}

TEST(UnarySource, MissingFile) {
    QKZ_ErrorMark mark;
    QKZ_UnaryYbrImgSrcHndle h = createUnaryYbrImgSrc("/nonexistent/x.mpg", TimeCode("00:00:00:00"),
                                                     TimeCode("00:00:01:00"), nullptr);
    EXPECT_TRUE(mark.failed());
    // The handle still holds a source after the failure, an empty one that can be queried without
    // a null check.
    EXPECT_EQ(h.unarySrc()->getWidth(), 0);
    EXPECT_EQ(h.unarySrc()->getNumFrames(), 0);
    EXPECT_EQ(h.unarySrc()->getImage(0), nullptr);
    mark.discard();
}

}  // namespace
