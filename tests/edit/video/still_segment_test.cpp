// The still video segment: black and a still image as one I picture a GOP with skipped P and B
// pictures padded to the rate, judged by ffmpeg, mpeg2dec, frame hashes, PSNR against the
// picture source, the output rate and a VBV walk; and its GOP plan against the fixed pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../../support/Fixtures.h"
#include "../../support/TempDir.h"
#include "../support/TestYbrImgSrc.h"
#include "../support/VbvWalk.h"
#include "../support/VideoRun.h"
#include "decode/image/YbrImage.h"
#include "edit/sources/UnaryYbrImgSrc.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "edit/video/StillVidSegSrc.h"
#include "kernel/ErrorStack.h"
#include "support/FrameCutJudge.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::framecut;

QKZ_VidInfo makeInfo(int version, int w, int h, float rate, int bitRate, int chroma = 1, bool progressive = true) {
    QKZ_VidInfo info;
    info.version = version;
    info.width = w;
    info.height = h;
    info.frameRate = rate;
    info.aspectCode = 2;
    info.bitRate = bitRate;
    info.chromaFormat = chroma;
    info.progressive = progressive;
    info.applyToSequence();
    return info;
}

TimeCode at(int frame, float rate) {
    TimeCode tc;
    tc.fromFrames(frame, rate, false);
    return tc;
}

// Types and temporal references of a stream's pictures, in coding order, and closed_gop of its GOPs.
struct Plan {
    std::string pictures;  // "I0 P3 B1 ..."
    std::vector<int> closed;
};
Plan planOf(const Bytes& es) {
    Plan p;
    for (size_t i = 0; i + 8 < es.size(); ++i) {
        if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
        if (es[i + 3] == 0x00) {
            const int tr = (es[i + 4] << 2) | (es[i + 5] >> 6);
            const int type = (es[i + 5] >> 3) & 7;
            if (!p.pictures.empty()) p.pictures += ' ';
            p.pictures += std::string(1, " IPB"[type & 3]) + std::to_string(tr);
        } else if (es[i + 3] == 0xB8) {
            p.closed.push_back((es[i + 7] >> 6) & 1);
        }
    }
    return p;
}

// Every sequence header's bit_rate_value (18 low bits) and vbv_buffer_size_value (10 low bits).
std::vector<std::pair<int, int>> sequenceRates(const Bytes& es) {
    std::vector<std::pair<int, int>> out;
    for (size_t i = 0; i + 11 < es.size(); ++i) {
        if (es[i] || es[i + 1] || es[i + 2] != 1 || es[i + 3] != 0xB3) continue;
        const uint8_t* p = &es[i + 4];
        out.push_back({(p[4] << 10) | (p[5] << 2) | (p[6] >> 6), ((p[6] & 0x1F) << 5) | (p[7] >> 3)});
    }
    return out;
}

TEST(StillSegment, PlanFollowsTheFixedGroupPattern) {
    // N from the frame rate.
    struct RateRow { float rate; int N; };
    for (const RateRow r : {RateRow{25.0f, 12}, RateRow{29.97f, 15}, RateRow{24.0f, 12}, RateRow{50.0f, 15}}) {
        auto s = makeStillVidSegSrc(makeInfo(2, 64, 48, r.rate, 2000000), at(0, r.rate), at(30, r.rate));
        EXPECT_EQ(s->gopSize, r.N) << r.rate;
    }
    // Streams of n black pictures at 25 frames per second: pattern, closed flags, the last GOP's
    // counts as the controller hears them.
    struct Row {
        int pictures;
        const char* pattern;
        std::vector<int> closed;
        QKZ_StillVidSegSrc::GOPCall last;
    };
    const std::vector<Row> rows = {
        {14, "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 I2 B0 B1 P3", {1, 0}, {4, 0, 3}},
        {11, "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 I0", {1, 0}, {1, 0, 0}},
        {12, "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 I1 B0", {1, 0}, {2, 0, 1}},
        {2, "I0 P1", {1}, {2, 1, 0}},
        {1, "I0", {1}, {1, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pictures);
        QKZ_ErrorMark mark;
        auto s = makeStillVidSegSrc(makeInfo(2, 64, 48, 25.0f, 2000000), at(0, 25), at(row.pictures, 25));
        const VideoRunResult out = runVideoSources({s.get()});
        ASSERT_TRUE(out.ok) << stackText(qkzErrors());
        const Plan p = planOf(out.stream);
        EXPECT_EQ(p.pictures, row.pattern);
        EXPECT_EQ(p.closed, row.closed);
        EXPECT_EQ(s->lastGOPCall.pictures, row.last.pictures);
        EXPECT_EQ(s->lastGOPCall.pPictures, row.last.pPictures);
        EXPECT_EQ(s->lastGOPCall.bPictures, row.last.bPictures);
        EXPECT_FALSE(mark.failed());
        mark.discard();
    }
    // 11 pictures: the first GOP tells the controller (11, 3, 7).
    {
        auto s = makeStillVidSegSrc(makeInfo(2, 64, 48, 25.0f, 2000000), at(0, 25), at(11, 25));
        ASSERT_TRUE(s->warmUp());
        EXPECT_EQ(s->lastGOPCall.pictures, 11);
        EXPECT_EQ(s->lastGOPCall.pPictures, 3);
        EXPECT_EQ(s->lastGOPCall.bPictures, 7);
    }
    // Stamps of the second picture from a first frame f, on the exact period.
    {
        const int f = 7;
        auto s = makeStillVidSegSrc(makeInfo(2, 64, 48, 29.97f, 2000000), at(f, 29.97f), at(f + 40, 29.97f));
        ASSERT_TRUE(s->warmUp());
        s->requestUnit();
        ASSERT_TRUE(s->fill());
        EXPECT_EQ(s->unitPTS, int64_t(f + 3) * 3003);
        EXPECT_EQ(s->unitDTS, int64_t(f + 1) * 3003);
    }
    // The target rate: rounded down to 400 bit/s, or the information's.
    for (const auto& [target, expected] : std::vector<std::pair<int, int>>{{1000123, 1000000}, {0, 2000000}}) {
        auto s = makeStillVidSegSrc(makeInfo(2, 64, 48, 25.0f, 2000000), at(0, 25), at(20, 25));
        s->targetBitRate = target;
        ASSERT_TRUE(s->warmUp());
        EXPECT_EQ(s->targetBitRate, expected);
    }
}

struct StreamRow {
    const char* name;
    int version, w, h;
    float rate;
    int bitRate, chroma;
    bool progressive;
    const char* pixFmt;
    double minPsnr;  // the still against its source, luma
};

// Luma PSNR of a decoded frame against the visible luma of an image.
double lumaPsnr(const Raw& raw, int frame, const QKZ_YbrImage& img) {
    const uint8_t* f = raw.frame(frame);
    double se = 0;
    for (int y = 0; y < raw.height; ++y)
        for (int x = 0; x < raw.width; ++x) {
            const double d = double(f[size_t(y) * raw.width + x]) - img.yPlane[size_t(y) * img.codedWidth + x];
            se += d * d;
        }
    return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * raw.width * raw.height / se);
}

const std::vector<StreamRow>& stillRows() {
    static const std::vector<StreamRow> rows = {
        {"720x576 MPEG-2", 2, 720, 576, 25.0f, 6000000, 1, true, "yuv420p", 40.0},
        // The detailed still at 1.15 Mbit/s: the I picture is held to the small MPEG-1 buffer.
        {"352x288 MPEG-1", 1, 352, 288, 25.0f, 1151600, 1, true, "yuv420p", 38.0},
        {"352x240 interlaced", 2, 352, 240, 29.97f, 4000000, 1, false, "yuv420p", 40.0},
        {"4:2:2", 2, 720, 576, 25.0f, 15000000, 2, true, "yuv422p", 40.0},
    };
    return rows;
}

class StillStreams : public ::testing::TestWithParam<int> {};

// Ten seconds of black (even parameters) or of the still (odd) for each output format: a silent
// decode, every frame the same, the still near its source, the rate kept, few codings, the walk.
TEST_P(StillStreams, KeepTheRateAndThePicture) {
    const StreamRow& row = stillRows()[size_t(GetParam() / 2)];
    {
        {
            const bool black = GetParam() % 2 == 0;
            SCOPED_TRACE(std::string(row.name) + (black ? " black" : " still"));
            TempDir dir("still");
            QKZ_ErrorMark mark;
            const QKZ_VidInfo info = makeInfo(row.version, row.w, row.h, row.rate, row.bitRate, row.chroma,
                                              row.progressive);
            const int frames = int(std::lround(10.0 * row.rate));
            QKZ_UnaryYbrImgSrcHndle still;
            QKZ_StillVidSegSrcHndle seg;
            if (black) {
                seg = makeStillVidSegSrc(info, at(0, row.rate), at(frames, row.rate));
            } else {
                const QKZ_TCFrameRate tc(row.rate, false);
                still = createUnaryYbrImgSrc(fixturePath("pic_still.jpg"), at(0, row.rate), at(frames, row.rate), &tc);
                still.unarySrc()->setOutputSize(row.w, row.h);
                still.unarySrc()->setOutputChromaFormat(row.chroma);
                seg = makeStillVidSegSrc(info, still, at(0, row.rate), at(frames, row.rate));
            }
            ASSERT_FALSE(mark.failed()) << stackText(qkzErrors());
            const VideoRunResult out = runVideoSources({seg.get()});
            ASSERT_TRUE(out.ok) << stackText(qkzErrors());
            EXPECT_FALSE(mark.failed()) << stackText(qkzErrors());
            ASSERT_EQ(out.unitsPerSource.size(), 1u);
            EXPECT_EQ(out.unitsPerSource[0], frames);
            EXPECT_LE(seg->picturesCoded(), black ? 3 : 5);
            const std::string path = dir / "out.mpv";
            writeBytes(path, out.stream);
            int mpeg2dec = -1;
            EXPECT_EQ(silentDecode(path, &mpeg2dec), "");
            EXPECT_EQ(mpeg2dec, 0);
            const double seconds = frames / double(row.rate);
            const double rate = double(out.stream.size()) * 8.0 / seconds;
            EXPECT_NEAR(rate / row.bitRate, 1.0, 0.01);
            const VbvWalk walk = walkVbv(out.stream);
            EXPECT_TRUE(walk.passes()) << walk.firstProblem;
            const Raw raw = decodeRaw(path, row.w, row.h, row.pixFmt);
            ASSERT_EQ(raw.frames(), frames);
            for (int i = 1; i < frames; ++i)
                if (std::memcmp(raw.frame(i), raw.frame(0), raw.frameSize) != 0) {
                    ADD_FAILURE() << "frame " << i << " differs from the first";
                    break;
                }
            if (!black) {
                const QKZ_YbrImage* img = still->getImage(0);
                ASSERT_NE(img, nullptr);
                EXPECT_GE(lumaPsnr(raw, 0, *img), row.minPsnr);
            } else {
                EXPECT_LE(uint8_t(raw.frame(0)[0]), 17);
            }
            mark.discard();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StillSegment, StillStreams, ::testing::Range(0, 8));

TEST(StillSegment, BlackBetweenCopiesKeepsTheBufferModel) {
    TempDir dir("stilljoin");
    QKZ_ErrorMark mark;
    const std::string file = fixturePath("cut_bar25.mpg");
    auto first = createGOPAccVidSegSrc(file, frameCode(0), frameCode(48), 0);
    auto black = makeStillVidSegSrc(makeInfo(2, 720, 576, 25.0f, 6000000), at(0, 25), at(50, 25));
    auto last = createGOPAccVidSegSrc(file, frameCode(120), frameCode(180), 0);
    const VideoRunResult out = runVideoSources({first.get(), black.get(), last.get()}, 6000000, 25.0f);
    ASSERT_TRUE(out.ok) << stackText(qkzErrors());
    ASSERT_EQ(out.unitsPerSource.size(), 3u);
    EXPECT_EQ(out.unitsPerSource[1], 50);
    const std::string path = dir / "join.m2v";
    writeBytes(path, out.stream);
    int mpeg2dec = -1;
    EXPECT_EQ(silentDecode(path, &mpeg2dec), "");
    EXPECT_EQ(mpeg2dec, 0);
    // Every vbv_delay on the walk's timeline and nothing late; a copy that fills the buffer to
    // the brim in its own stream may pass it here (the copies do not guard the top).
    const VbvWalk walk = walkVbv(out.stream);
    EXPECT_EQ(walk.badDelays, 0) << walk.firstProblem;
    EXPECT_EQ(walk.variableDelays, 0);
    EXPECT_EQ(walk.underflows, 0) << walk.firstProblem;
    const auto rates = sequenceRates(out.stream);
    ASSERT_GE(rates.size(), 3u);
    for (const auto& r : rates) EXPECT_EQ(r, rates.front());
    EXPECT_FALSE(mark.failed()) << stackText(qkzErrors());
    mark.discard();
}

// A renumbered picture keeps its length and its slices: I and skipped pictures alike.
TEST(StillSegment, ShiftedTemporalReferenceRewritesTheHeaderInPlace) {
    auto s = makeStillVidSegSrc(makeInfo(2, 64, 48, 25.0f, 2000000), at(0, 25), at(30, 25));
    ASSERT_TRUE(s->warmUp());
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Bytes before(s->unitBuffer.get(), s->unitBuffer.get() + s->unitSize);
        const int tr = trOf(before);
        s->shiftTemporalReference(5);
        const Bytes after(s->unitBuffer.get(), s->unitBuffer.get() + s->unitSize);
        EXPECT_EQ(trOf(after), tr + 5);
        EXPECT_EQ(typeOf(after), typeOf(before));
        ASSERT_EQ(after.size(), before.size());
        EXPECT_TRUE(std::equal(after.begin() + 8, after.end(), before.begin() + 8));
        s->requestUnit();
        ASSERT_TRUE(s->fill());
    }
}

TEST(StillSegment, MessagesForAWrongSizeAndAnEmptySource) {
    {
        QKZ_ErrorMark mark;
        auto s = makeStillVidSegSrc(makeInfo(2, 352, 240, 29.97f, 2000000, 1, false),
                                    flatSource(350, 240, 1, 10, 16), at(0, 29.97f), at(10, 29.97f));
        EXPECT_TRUE(s.isValid());
        const auto records = qkzErrors().threadStack();
        ASSERT_EQ(records.size(), 1u);
        const QKZ_ErrorRecord& r = records.back();
        EXPECT_EQ(r.message,
                  "YbrImgSrc does not return images (352x240) of the same  width and height as the given video "
                  "parameters (352x240)");
        EXPECT_EQ(r.className, "StillVidSegSrc");
        EXPECT_EQ(r.operation, "StillVidSegSrc");
        mark.discard();
    }
    {
        QKZ_ErrorMark mark;
        auto s = makeStillVidSegSrc(makeInfo(2, 64, 48, 25.0f, 2000000), QKZ_YbrImgSrcHndle(), at(0, 25), at(10, 25));
        mark.discard();
        EXPECT_FALSE(s->warmUp());
        const std::string text = stackText(qkzErrors());
        EXPECT_NE(text.find("Can't write a B or P picture as an I picture without a YbrImage source"),
                  std::string::npos)
            << text;
        mark.discard();
    }
    for (int rate : {0, 104857200}) {
        QKZ_VidInfo info = makeInfo(2, 64, 48, 25.0f, 2000000);
        info.bitRate = rate;
        QKZ_ErrorMark mark;
        auto s = makeStillVidSegSrc(info, at(0, 25), at(10, 25));
        EXPECT_FALSE(s->warmUp());
        EXPECT_EQ(stackText(qkzErrors()), "Cannot code video without a known output bit rate (" +
                                              std::to_string(rate) + " bit/s). [StillVidSegSrc/warmUp]\n");
        mark.discard();
    }
}

}  // namespace
