// The encoded video segment: fades and dissolves of ffmpeg-made files coded through the encoder
// and handed out as units, alone and joined to copied GOPs, judged by ffmpeg, mpeg2dec, PSNR
// against the picture source's own images and a VBV walk of the output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../support/Fixtures.h"
#include "../../support/TempDir.h"
#include "../support/TestYbrImgSrc.h"
#include "../support/VbvWalk.h"
#include "../support/VideoRun.h"
#include "decode/image/YbrImage.h"
#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "edit/sources/FadeImgSrc.h"
#include "edit/sources/TransYbrImgSrc.h"
#include "edit/encoder/VideoEncoder.h"
#include "edit/video/EncodedSegSrc.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "kernel/ErrorStack.h"
#include "support/FrameCutJudge.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::framecut;

QKZ_VidInfo infoOf(const std::string& path, int bitRate) {
    QKZ_VidInfo info;
    QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
    EXPECT_GE(bs.getInfo(info, 0), 0) << path;
    info.bitRate = bitRate;
    info.sequence.setBitRate((bitRate + 399) / 400);
    return info;
}

// The visible planes (4:2:0) of every picture of a source, as ffmpeg's yuv420p decode lays them.
Raw sourceFrames(QKZ_YbrImgSrc& src) {
    Raw r;
    r.width = src.getWidth();
    r.height = src.getHeight();
    const int cw = (r.width + 1) / 2, ch = (r.height + 1) / 2;
    r.frameSize = size_t(r.width) * r.height + 2 * size_t(cw) * ch;
    for (int i = 0; i < src.getNumFrames(); ++i) {
        const QKZ_YbrImage* p = src.getImage(i);
        if (!p) break;
        for (int y = 0; y < r.height; ++y)
            r.bytes.append(reinterpret_cast<const char*>(p->yPlane) + size_t(y) * p->codedWidth, size_t(r.width));
        for (const uint8_t* plane : {p->cbPlane, p->crPlane})
            for (int y = 0; y < ch; ++y)
                r.bytes.append(reinterpret_cast<const char*>(plane) + size_t(y) * p->chromaWidth(), size_t(cw));
    }
    return r;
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

struct StreamCase {
    const char* name;
    std::function<QKZ_YbrImgSrcHndle()> source;
    std::function<QKZ_VidInfo()> info;
    int frames;
    double minPsnr;       // luma, every frame against the source's own image
    int chroma;           // output chroma format
    const char* pixFmt;   // of the decode
    bool compareBare;     // slices against a bare encoder run
};

// Luma PSNR of frame i of a decode against frame i of the source's frames (4:2:0 layout, luma first).
double lumaPsnr(const Raw& got, const Raw& want, int i) {
    const uint8_t* a = got.frame(i);
    const uint8_t* b = want.frame(i);
    double se = 0;
    const size_t n = size_t(got.width) * got.height;
    for (size_t k = 0; k < n; ++k) {
        const double d = double(a[k]) - b[k];
        se += d * d;
    }
    return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

// The slice data of every picture of a stream (from its first slice start code to the next unit
// start), trailing zero bytes taken off.
std::vector<Bytes> sliceData(const Bytes& es) {
    std::vector<Bytes> out;
    size_t sliceStart = SIZE_MAX;
    bool inPicture = false;
    auto close = [&](size_t end) {
        if (sliceStart != SIZE_MAX) {
            while (end > sliceStart && es[end - 1] == 0) --end;
            out.emplace_back(es.begin() + long(sliceStart), es.begin() + long(end));
        }
        sliceStart = SIZE_MAX;
    };
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
        const int c = es[i + 3];
        if (c == 0x00 || c == 0xB3 || c == 0xB8 || c == 0xB7) {
            close(i);
            inPicture = c == 0x00;
        } else if (c >= 0x01 && c <= 0xAF && inPicture && sliceStart == SIZE_MAX) {
            sliceStart = i;
        }
    }
    close(es.size());
    return out;
}

// The same frames through a bare encoder with the segment's settings.
Bytes bareEncode(QKZ_YbrImgSrcHndle source, const QKZ_VidInfo& info, int bufferBytes, int chroma) {
    QKZ_VideoEncoder enc(source);
    enc.setBitRate(info.bitRate);
    enc.setVideoFormat(info.version);
    enc.setFrameRate(info.frameRate);
    enc.setAspectRatio(info.aspectCode);
    enc.setFastMotionSearch(true);
    enc.setVBVBufferSize(bufferBytes);
    enc.setChromaFormat(chroma);
    enc.setProgressiveSource(info.sequence.valid ? info.sequence.isProgressive() : info.progressive, false);
    enc.setRepeatSequenceHeader(false);
    Bytes out;
    if (enc.init() != 0) return out;
    std::vector<uint8_t> buffer(4 << 20);
    for (;;) {
        QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
        const int n = enc.encodePicture(w);
        if (n < 0) break;
        w.alignByte();
        out.insert(out.end(), buffer.data(), buffer.data() + w.bytesWritten());
    }
    return out;
}

QKZ_VidInfo mpeg1Info() {
    QKZ_VidInfo info;
    info.version = 1;
    info.width = 352;
    info.height = 288;
    info.frameRate = 25.0f;
    info.aspectCode = 8;
    info.bitRate = 1151600;
    info.applyToSequence();
    return info;
}

const std::vector<StreamCase>& streamCases() {
    static const std::vector<StreamCase> cases = {
        {"fade-in", [] { return QKZ_YbrImgSrcHndle(createFadeInImgSrc(fixturePath("pic_mark25.mpg"),
                                                                    TimeCode("10:00:00:00"), TimeCode("10:00:02:00"),
                                                                    nullptr)); },
         [] { return infoOf(fixturePath("pic_mark25.mpg"), 6000000); }, 50, 30.0, 1, "yuv420p", true},
        {"dissolve", [] { return QKZ_YbrImgSrcHndle(createDissolveImgSrc(
                              fixturePath("pic_mark25.mpg"), TimeCode("10:00:01:00"), fixturePath("pic_mark25i.mpg"),
                              TimeCode("10:00:02:00"), TimeCode("10:00:03:00"), nullptr)); },
         [] { return infoOf(fixturePath("pic_mark25.mpg"), 6000000); }, 25, 30.0, 1, "yuv420p", true},
        {"MPEG-1 352x288 fade", [] {
             QKZ_FadeInImgSrcHndle h = createFadeInImgSrc(fixturePath("pic_mark25.mpg"), TimeCode("10:00:00:00"),
                                                          TimeCode("10:00:02:00"), nullptr);
             h.unarySrc()->setOutputSize(352, 288);
             return QKZ_YbrImgSrcHndle(h); },
         mpeg1Info, 50, 28.0, 1, "yuv420p", false},
        {"4:2:2 fade", [] { return QKZ_YbrImgSrcHndle(createFadeInImgSrc(fixturePath("pic_mark422.m2v"),
                                                                       TimeCode("10:00:00:00"), TimeCode("10:00:01:00"),
                                                                       nullptr)); },
         [] {
             QKZ_VidInfo i = infoOf(fixturePath("pic_mark422.m2v"), 15000000);
             i.chromaFormat = 2;
             return i; },
         25, 30.0, 2, "yuv422p", false},
        {"textured fade-out", [] { return QKZ_YbrImgSrcHndle(createFadeOutImgSrc(fixturePath("cut_bar25.mpg"),
                                                                    TimeCode("00:00:02:00"), TimeCode("00:00:03:00"),
                                                                    nullptr)); },
         [] { return infoOf(fixturePath("cut_bar25.mpg"), 6000000); }, 25, 30.0, 1, "yuv420p", false},
        {"interlaced 29.97 fade", [] { return QKZ_YbrImgSrcHndle(createFadeInImgSrc(fixturePath("pic_mark30.mpg"),
                                                                    TimeCode("10:00:00;00"), TimeCode("10:00:01;00"),
                                                                    nullptr)); },
         [] { return infoOf(fixturePath("pic_mark30.mpg"), 6000000); }, 30, 30.0, 1, "yuv420p", false},
    };
    return cases;
}

class EncodedStreams : public ::testing::TestWithParam<int> {};

// Each case: a silent decode of every picture, the pictures near the source's, the buffer walk,
// one rate in every sequence header, and (where marked) the slices of a bare encoder run.
TEST_P(EncodedStreams, CodeEveryPictureOfTheSource) {
    {
        const StreamCase& c = streamCases()[size_t(GetParam())];
        SCOPED_TRACE(c.name);
        TempDir dir("encseg");
        QKZ_ErrorMark mark;
        QKZ_YbrImgSrcHndle source = c.source();
        ASSERT_TRUE(source.isValid());
        ASSERT_EQ(source->getNumFrames(), c.frames);
        const Raw expected = sourceFrames(*source);
        const QKZ_VidInfo info = c.info();
        QKZ_EncodedSegSrcHndle seg = makeEncodedSegSrc(source, info);
        seg->setChromaFormat(c.chroma);
        const VideoRunResult out = runVideoSources({seg.get()}, info.bitRate);
        ASSERT_TRUE(out.ok) << stackText(qkzErrors());
        EXPECT_FALSE(mark.failed()) << stackText(qkzErrors());
        EXPECT_FALSE(seg->hasEncoder());
        const std::string path = dir / "out.mpv";
        writeBytes(path, out.stream);
        int mpeg2dec = -1;
        EXPECT_EQ(silentDecode(path, &mpeg2dec), "");
        EXPECT_EQ(mpeg2dec, 0);
        EXPECT_EQ(mpeg2decFrames(path, dir.path()), c.frames);
        const Raw got = decodeRaw(path, expected.width, expected.height, c.pixFmt);
        ASSERT_EQ(got.frames(), c.frames);
        for (int i = 0; i < c.frames; ++i) EXPECT_GE(lumaPsnr(got, expected, i), c.minPsnr) << "frame " << i;
        const VbvWalk walk = walkVbv(out.stream);
        EXPECT_TRUE(walk.passes()) << walk.firstProblem;
        for (const auto& r : sequenceRates(out.stream)) EXPECT_EQ(r.first, (info.bitRate + 399) / 400);
        if (c.compareBare) {
            const int bufferBytes = QKZ_VBVCalculator(info.bitRate, info.frameRate, true).getBufferSizeCode() * 2048;
            const Bytes bare = bareEncode(c.source(), info, bufferBytes, c.chroma);
            const std::vector<Bytes> ours = sliceData(out.stream), theirs = sliceData(bare);
            ASSERT_EQ(ours.size(), size_t(c.frames));
            ASSERT_EQ(theirs.size(), size_t(c.frames));
            for (int i = 0; i < c.frames; ++i) EXPECT_TRUE(ours[size_t(i)] == theirs[size_t(i)]) << "picture " << i;
        }
        mark.discard();
    }
}

INSTANTIATE_TEST_SUITE_P(EncodedSegment, EncodedStreams, ::testing::Range(0, 6));

// Copy, fade, copy of one file at its own rate: the buffer model runs on across both joins.
TEST(EncodedSegment, JoinsCopiedGroupsWithoutAJumpInTheBuffer) {
    TempDir dir("encjoin");
    QKZ_ErrorMark mark;
    const std::string file = fixturePath("cut_bar25.mpg");
    auto first = createGOPAccVidSegSrc(file, frameCode(0), frameCode(48), 0);
    QKZ_YbrImgSrcHndle fade(createFadeOutImgSrc(file, frameCode(48), frameCode(73), nullptr));
    QKZ_EncodedSegSrcHndle coded = makeEncodedSegSrc(fade, infoOf(file, 6000000));
    auto last = createGOPAccVidSegSrc(file, frameCode(120), frameCode(180), 0);
    const VideoRunResult out = runVideoSources({first.get(), coded.get(), last.get()}, 6000000, 25.0f);
    ASSERT_TRUE(out.ok) << stackText(qkzErrors());
    ASSERT_EQ(out.unitsPerSource.size(), 3u);
    EXPECT_EQ(out.unitsPerSource[1], 25);
    // The encoder coded on the output's timeline: its own delays are the restamped ones.
    const QKZ_EncodedSegSrc* seg = coded.get();
    EXPECT_NEAR(seg->firstEncoderDelay, seg->firstRestampedDelay, 2);
    if (seg->overflowPads == 0) {
        EXPECT_NEAR(seg->encoderDelay, seg->restampedDelay, 2);
    }
    const std::string path = dir / "join.m2v";
    writeBytes(path, out.stream);
    int mpeg2dec = -1;
    EXPECT_EQ(silentDecode(path, &mpeg2dec), "");
    EXPECT_EQ(mpeg2dec, 0);
    const int total = out.unitsPerSource[0] + out.unitsPerSource[1] + out.unitsPerSource[2];
    EXPECT_EQ(mpeg2decFrames(path, dir.path()), total);
    const VbvWalk walk = walkVbv(out.stream);
    EXPECT_TRUE(walk.passes()) << walk.firstProblem;
    const auto rates = sequenceRates(out.stream);
    ASSERT_GE(rates.size(), 2u);
    for (const auto& r : rates) EXPECT_EQ(r, rates.front());
    EXPECT_FALSE(mark.failed()) << stackText(qkzErrors());
    mark.discard();
}

// A coded span after copied pictures that left the model fuller than the buffer can hold at
// the coding rate (a copy below that rate, here pictures counted in the model with too few
// bytes): the span starts with a full buffer, not with a delay no decoder can keep, and the
// model forgets the rest. A copy at the rate hands over its own delay unchanged.
TEST(EncodedSegment, StartsFromTheBufferTheCopyBeforeLeaves) {
    auto noise = [](int f, QKZ_YbrImage& img) {
        uint32_t x = 88172645u + uint32_t(f) * 131u;
        for (int64_t i = 0; i < img.lumaBytes(); ++i) {
            x ^= x << 13; x ^= x >> 17; x ^= x << 5;
            img.yPlane[i] = uint8_t(48 + (x & 127));
        }
        std::memset(img.cbPlane, 128, size_t(img.chromaBytes()));
        std::memset(img.crPlane, 128, size_t(img.chromaBytes()));
    };
    QKZ_VidInfo info;
    info.version = 2;
    info.width = 64;
    info.height = 48;
    info.frameRate = 25.0f;
    info.aspectCode = 1;
    info.bitRate = 1000000;
    info.applyToSequence();
    struct Row {
        const char* name;
        int copiedBytes;  // per picture of the 25 counted before the span
        bool clamped;
    };
    for (const Row row : {Row{"below the rate", 100, true}, Row{"at the rate", 5000, false}}) {
        SCOPED_TRACE(row.name);
        QKZ_ErrorMark mark;
        QKZ_EncodedSegSrcHndle seg =
            makeEncodedSegSrc(QKZ_YbrImgSrcHndle(new FnYbrImgSrc(64, 48, 1, 24, noise)), info);
        double bufferTicks = 0;
        const VideoRunResult out = runVideoSources({seg.get()}, info.bitRate, 25.0f, [&](QKZ_VBVCalculator& m) {
            bufferTicks = double(m.getBufferSizeCode()) * 16384.0 * 90000.0 / info.bitRate;
            for (int k = 0; k < 25; ++k) {
                m.vbvDelay(false);
                m.addPicture(row.copiedBytes, 0);
            }
        });
        ASSERT_TRUE(out.ok) << stackText(qkzErrors());
        EXPECT_EQ(seg->startDelayClamped, row.clamped);
        EXPECT_LE(seg->firstRestampedDelay, bufferTicks);
        // (the model counts the first picture's start code once more: 32 bits, 3 ticks here)
        EXPECT_NEAR(seg->firstEncoderDelay, seg->firstRestampedDelay, 4);
        const VbvWalk walk = walkVbv(out.stream);
        EXPECT_TRUE(walk.passes()) << walk.firstProblem;
        EXPECT_FALSE(mark.failed()) << stackText(qkzErrors());
        mark.discard();
    }
}

// Units of a 30-frame noise source, one table of what each unit must carry.
TEST(EncodedSegment, UnitsCarryThePictureAloneAndCountTheirHeaders) {
    auto noise = [](int f, QKZ_YbrImage& img) {
        uint32_t x = 2463534242u + uint32_t(f) * 977u;
        for (int64_t i = 0; i < img.lumaBytes(); ++i) {
            x ^= x << 13; x ^= x >> 17; x ^= x << 5;
            img.yPlane[i] = uint8_t(64 + (x & 127));
        }
        std::memset(img.cbPlane, 128, size_t(img.chromaBytes()));
        std::memset(img.crPlane, 128, size_t(img.chromaBytes()));
    };
    QKZ_VidInfo info;
    info.version = 2;
    info.width = 64;
    info.height = 48;
    info.frameRate = 25.0f;
    info.aspectCode = 1;
    info.bitRate = 1000000;
    info.gop0TimeCode = TimeCode("01:00:00:00");
    struct Row { int inOffset; };
    for (const Row row : {Row{0}, Row{10}}) {
        SCOPED_TRACE(row.inOffset);
        QKZ_ErrorMark mark;
        QKZ_YbrImgSrcHndle src(new FnYbrImgSrc(64, 48, 1, 30, noise));
        QKZ_EncodedSegSrcHndle seg = makeEncodedSegSrc(src, info);
        seg->startTimeCode = info.gop0TimeCode;
        TimeCode in;
        in.fromFrames(info.gop0TimeCode.toFrames(25.0f) + row.inOffset, 25.0f, false);
        seg->setRange(in);
        seg->setFirstPTS(900000);
        EXPECT_EQ(seg->getSrcOut().toFrames(25.0f) - in.toFrames(25.0f), 30);
        ASSERT_TRUE(seg->warmUp()) << stackText(qkzErrors());
        EXPECT_EQ(seg->unitCount, row.inOffset + 1);
        EXPECT_EQ(seg->gopFirstFrame, row.inOffset);
        EXPECT_EQ(seg->skipCount, row.inOffset);
        // The first unit: the picture alone, both headers pending and sized as written.
        EXPECT_TRUE(seg->seqHeaderPending);
        EXPECT_TRUE(seg->gopHeaderPending);
        const uint8_t* u = seg->unitBuffer.get();
        EXPECT_TRUE(u[0] == 0 && u[1] == 0 && u[2] == 1 && u[3] == 0);
        std::vector<uint8_t> scratch(4096);
        {
            QKZ_MemWtBS w(scratch.data(), uint32_t(scratch.size()));
            EXPECT_EQ(seg->outSequence.write(w), seg->seqHeaderSize);
            QKZ_MemWtBS g(scratch.data(), uint32_t(scratch.size()));
            EXPECT_EQ(seg->gop.write(g), seg->gopHeaderSize);
        }
        // I accounting is the unit and its headers; the model counted exactly that.
        EXPECT_EQ(seg->curPicture->picture_coding_type, QKZ_PICTURE_I);
        // (the model counts the first start code in front of everything)
        EXPECT_EQ(seg->vbv->getCountedBytes(), 4 + seg->unitSize + seg->seqHeaderSize + seg->gopHeaderSize);
        // fill without a wanted unit changes nothing.
        const int32_t size = seg->unitSize;
        EXPECT_TRUE(seg->fill());
        EXPECT_EQ(seg->unitSize, size);
        EXPECT_EQ(seg->unitCount, row.inOffset + 1);
        seg->seqHeaderPending = seg->gopHeaderPending = false;
        // P and B pictures count the unit alone.
        int64_t counted = seg->vbv->getCountedBytes();
        for (int k = 1; k < 4; ++k) {
            seg->requestUnit();
            ASSERT_TRUE(seg->fill());
            EXPECT_NE(seg->curPicture->picture_coding_type, QKZ_PICTURE_I);
            EXPECT_EQ(seg->vbv->getCountedBytes() - counted, seg->unitSize);
            counted = seg->vbv->getCountedBytes();
            // Stamps on the exact period from the skip and the display number.
            EXPECT_EQ(seg->unitPTS, 900000 + int64_t((seg->curPicture->temporal_reference + row.inOffset) * 3600));
            EXPECT_EQ(seg->unitDTS, 900000 - 3600 + int64_t(seg->unitCount - 1) * 3600);
        }
        EXPECT_FALSE(mark.failed()) << stackText(qkzErrors());
        mark.discard();
    }
}

TEST(EncodedSegment, LifecycleAndRefusals) {
    QKZ_VidInfo info;
    info.version = 2;
    info.width = 48;
    info.height = 32;
    info.frameRate = 25.0f;
    info.aspectCode = 1;
    info.bitRate = 800000;
    auto flat = [](int, QKZ_YbrImage& img) {
        std::memset(img.yPlane, 100, size_t(img.lumaBytes()));
        std::memset(img.cbPlane, 128, size_t(img.chromaBytes()));
        std::memset(img.crPlane, 128, size_t(img.chromaBytes()));
    };
    // Two segments warmed up at once, each filled to its end; the encoder goes with the last
    // picture while the handle lives on.
    {
        QKZ_ErrorMark mark;
        QKZ_EncodedSegSrcHndle a = makeEncodedSegSrc(QKZ_YbrImgSrcHndle(new FnYbrImgSrc(48, 32, 1, 12, flat)), info);
        QKZ_EncodedSegSrcHndle b = makeEncodedSegSrc(QKZ_YbrImgSrcHndle(new FnYbrImgSrc(48, 32, 1, 7, flat)), info);
        ASSERT_TRUE(a->warmUp());
        ASSERT_TRUE(b->warmUp());
        int na = 1, nb = 1;
        for (;;) {
            a->requestUnit();
            b->requestUnit();
            const bool moreA = a->fill(), moreB = b->fill();
            na += moreA;
            nb += moreB;
            if (!moreA && !moreB) break;
        }
        EXPECT_EQ(na, 12);
        EXPECT_EQ(nb, 7);
        EXPECT_FALSE(a->hasEncoder());
        EXPECT_FALSE(b->hasEncoder());
        EXPECT_FALSE(mark.failed()) << stackText(qkzErrors());
    }
    // A source that answers null at picture 20 of 50.
    {
        QKZ_ErrorMark mark;
        struct Failing : FnYbrImgSrc {
            using FnYbrImgSrc::FnYbrImgSrc;
            QKZ_YbrImage* getImage(int i) override { return i >= 20 ? nullptr : FnYbrImgSrc::getImage(i); }
        };
        QKZ_EncodedSegSrcHndle s = makeEncodedSegSrc(QKZ_YbrImgSrcHndle(new Failing(48, 32, 1, 50, flat)), info);
        ASSERT_TRUE(s->warmUp());
        int n = 1;
        for (;;) {
            s->requestUnit();
            if (!s->fill()) break;
            ++n;
        }
        EXPECT_LT(n, 50);
        ASSERT_TRUE(mark.failed());
        const std::string text = stackText(qkzErrors());
        EXPECT_NE(text.find("Internal error: the encoder stopped after "), std::string::npos) << text;
        EXPECT_NE(text.find(" of 50 pictures. [EncodedSegSrc/encodeFill]"), std::string::npos) << text;
        mark.discard();
    }
    // Under a variable-rate edit (a plan whose rate is unstated) every picture says so, and no
    // padding is added.
    {
        QKZ_ErrorMark mark;
        QKZ_EncodedSegSrcHndle s = makeEncodedSegSrc(QKZ_YbrImgSrcHndle(new FnYbrImgSrc(48, 32, 1, 9, flat)), info);
        s->plan.rateUnstated = true;
        const VideoRunResult out = runVideoSources({s.get()});
        ASSERT_TRUE(out.ok) << stackText(qkzErrors());
        const std::vector<Gop> groups = gopsOf(out.stream);
        int pictures = 0;
        for (const Gop& g : groups)
            for (const Bytes& p : g.pictures) {
                EXPECT_EQ(vbvDelayOf(p), 0xFFFF);
                ++pictures;
            }
        EXPECT_EQ(pictures, 9);
        EXPECT_EQ(s->overflowPads, 0);
        EXPECT_FALSE(mark.failed());
    }
    // Rates that cannot be coded.
    for (int rate : {0, 104857200}) {
        SCOPED_TRACE(rate);
        QKZ_ErrorMark mark;
        QKZ_VidInfo bad = info;
        bad.bitRate = rate;
        QKZ_EncodedSegSrcHndle s = makeEncodedSegSrc(QKZ_YbrImgSrcHndle(new FnYbrImgSrc(48, 32, 1, 5, flat)), bad);
        EXPECT_FALSE(s->warmUp());
        EXPECT_EQ(stackText(qkzErrors()), "Cannot code video without a known output bit rate (" +
                                              std::to_string(rate) + " bit/s). [EncodedSegSrc/warmUp]\n");
        mark.discard();
    }
}

}  // namespace
