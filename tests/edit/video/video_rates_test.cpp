// Rates through the copy: the buffer model against ffmpeg's own vbv_delay on a whole copy, a
// source that states no rate (kept, estimated, or re-coded to a real target), and the buffer
// guard of the requantising fill with a buffer too small for the pictures.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../../support/TempDir.h"
#include "../support/VbvWalk.h"
#include "support/FrameCutJudge.h"
#include "edit/video/GOPAccVidSegSrc.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::framecut;

struct Copy {
    bool ok = false;
    Bytes stream;
    std::string warnings;
    QKZ_GOPAccVidSegSrcHndle src;
};

Copy copyOf(const std::string& fixture, int in, int out, int32_t target,
            const std::function<void(QKZ_VBVCalculator&)>& setUp = {}) {
    Copy c;
    QKZ_ErrorMark mark;
    c.src = createGOPAccVidSegSrc(fixturePath(fixture), frameCode(in), frameCode(out), target);
    const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(c.src.get())}, target, 0.0f, setUp);
    c.ok = result.ok && !mark.failed();
    c.stream = result.stream;
    c.warnings = stackText(qkzWarnings());
    mark.discard();
    while (!qkzWarnings().empty()) {
        QKZ_ErrorRecord dropped;
        qkzWarnings().pop(dropped);
    }
    return c;
}

std::vector<Bytes> picturesOf(const Bytes& es) {
    std::vector<Bytes> all;
    for (const Gop& g : gopsOf(es))
        for (const Bytes& p : g.pictures) all.push_back(p);
    return all;
}

// The first sequence header's bit_rate_value (18 bits) and vbv_buffer_size_value (10 bits).
std::pair<int, int> headerRate(const Bytes& es) {
    for (size_t i = 0; i + 12 < es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB3) {
            const uint8_t* p = &es[i + 4];
            return {(p[4] << 10) | (p[5] << 2) | (p[6] >> 6), ((p[6] & 0x1F) << 5) | (p[7] >> 3)};
        }
    return {-1, -1};
}

// A whole copy of ffmpeg's constant-rate stream: the model gives ffmpeg's own vbv_delay within
// 8 ticks on every picture, the header states the rate and buffer, and the walk passes.
TEST(VideoRates, WholeCopyFollowsTheEncodersBuffer) {
    const std::string fixture = "cut_bar25.m2v";
    const Copy c = copyOf(fixture, 0, 100000, 0);
    ASSERT_TRUE(c.ok);
    const std::vector<Bytes> want = picturesOf(readFixture(fixture));
    const std::vector<Bytes> got = picturesOf(c.stream);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(vbvDelayOf(got[i]), vbvDelayOf(want[i]), 8) << "picture " << i;
    EXPECT_EQ(headerRate(c.stream), std::make_pair(15000, 112));
    const VbvWalk walk = walkVbv(c.stream);
    EXPECT_TRUE(walk.passes()) << walk.firstProblem;
}

// A stream whose header states no rate (ffmpeg without a maximum rate): a target of 0 or of
// the header's 104,857,200 bit/s keeps the pictures and the rate field; the estimate follows
// ffprobe's packet sizes; a real target re-codes to it.
TEST(VideoRates, UnstatedRateKeptEstimatedOrReached) {
    const std::string fixture = "cut_sif_vbr.m2v";
    const Bytes source = readFixture(fixture);
    const std::vector<Bytes> want = picturesOf(source);
    for (const int32_t target : {0, 104857200}) {
        SCOPED_TRACE(target);
        const Copy c = copyOf(fixture, 0, 100000, target);
        ASSERT_TRUE(c.ok);
        EXPECT_TRUE(c.src->vbrSource);
        EXPECT_FALSE(c.src->requantise);
        EXPECT_EQ(headerRate(c.stream).first, headerRate(source).first);
        const std::vector<Bytes> got = picturesOf(c.stream);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(vbvDelayOf(got[i]), 0xFFFF) << "picture " << i;
            EXPECT_TRUE(std::equal(got[i].begin() + 8, got[i].end(), want[i].begin() + 8, want[i].end()))
                << "picture " << i;
        }
        // ffprobe's rate of the same pictures: their packet sizes over their playing time.
        const std::string sizes =
            run("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" + fixturePath(fixture) +
                "'");
        double bytes = 0;
        int packets = 0;
        for (size_t at = 0; at < sizes.size();) {
            size_t end = sizes.find('\n', at);
            if (end == std::string::npos) end = sizes.size();
            if (end > at && packets < 300) {
                bytes += std::atof(sizes.c_str() + at);
                ++packets;
            }
            at = end + 1;
        }
        ASSERT_GT(packets, 0);
        const double probed = bytes * 8.0 / (packets / 25.0);
        EXPECT_NEAR(double(c.src->sourceBitRate), probed, 0.05 * probed);
    }
    {
        // Some 70 % of the source's rate.
        const int32_t target = 1000000;
        TempDir dir("videorates");
        const Copy c = copyOf(fixture, 0, 100000, target);
        ASSERT_TRUE(c.ok);
        EXPECT_TRUE(c.src->requantise);
        const std::string out = dir / "out.m2v";
        writeBytes(out, c.stream);
        int mpeg2dec = 0;
        EXPECT_EQ(silentDecode(out, &mpeg2dec), "");
        EXPECT_EQ(mpeg2dec, 0);
        const double rate = double(c.stream.size()) * 8.0 / (double(want.size()) / 25.0);
        EXPECT_NEAR(rate, target, 0.10 * target);
        EXPECT_EQ(headerRate(c.stream).first, target / 400);
    }
}

// A header that states a rate (3 Mbit/s) over pictures stamped 0xFFFF: the rate is a maximum and
// the stream variable. The copy keeps the pictures and their 0xFFFF, never model delays, while
// the rate it plans with stays the stated one (no estimate, no re-coding).
TEST(VideoRates, StatedMaximumOverVariableDelaysStaysVariable) {
    const std::string fixture = "cut_sif_enc.m2v";
    const Bytes source = readFixture(fixture);
    const std::vector<Bytes> want = picturesOf(source);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(vbvDelayOf(want[0]), 0xFFFF);
    const Copy c = copyOf(fixture, 0, 100000, 0);
    ASSERT_TRUE(c.ok);
    EXPECT_FALSE(c.src->vbrSource);
    EXPECT_TRUE(c.src->variableDelays());
    EXPECT_FALSE(c.src->requantise);
    EXPECT_EQ(c.src->sourceBitRate, headerRate(source).first * 400);
    EXPECT_EQ(headerRate(c.stream).first, headerRate(source).first);
    const std::vector<Bytes> got = picturesOf(c.stream);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(vbvDelayOf(got[i]), 0xFFFF) << "picture " << i;
        EXPECT_TRUE(std::equal(got[i].begin() + 8, got[i].end(), want[i].begin() + 8, want[i].end())) << "picture " << i;
    }
}

// The requantising fill with a buffer of 64 KiB: re-coded pictures are cut to what the buffer
// delivers in time, kept ones that still do not fit are reported, and the stream decodes.
TEST(VideoRates, SmallBufferGuardReportsAndStaysDecodable) {
    TempDir dir("videorates");
    const Copy c = copyOf("cut_bar25.m2v", 0, 130, 3000000, [](QKZ_VBVCalculator& m) { m.setBufferSizeCode(4); });
    ASSERT_TRUE(c.ok);
    EXPECT_NE(c.warnings.find("VBV buffer underflow in picture "), std::string::npos) << c.warnings;
    EXPECT_NE(c.warnings.find("[VideoSegmentSrc/copyQuantizeFill]"), std::string::npos) << c.warnings;
    const std::string out = dir / "out.m2v";
    writeBytes(out, c.stream);
    int mpeg2dec = 0;
    EXPECT_EQ(silentDecode(out, &mpeg2dec), "");
    EXPECT_EQ(mpeg2dec, 0);
    const Raw raw = decodeRaw(out, 720, 576);
    ASSERT_EQ(raw.frames(), 130);
    for (int i = 0; i < raw.frames(); ++i) EXPECT_EQ(barcodeOf(raw, i), i);
}

}  // namespace
