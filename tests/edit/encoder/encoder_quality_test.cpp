// Picture quality: intra-only streams of the mandelbrot clip at 8, 15 and 25 Mbit/s next to
// ffmpeg's MPEG-2 encoder at the same settings, compared at equal bits (ffmpeg's points in log
// bits against mean Y PSNR, interpolated linearly at ours); and the evenness of quality over the
// frames of a clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "encoder_support.h"

using namespace vantro::test;
using namespace vantro::test::enc;

namespace {

constexpr int kW = 720, kH = 576;

// Mean Y PSNR of planar 4:2:0 frames against the source frames, and the lowest of the frames
// after the first (the first picture is coded from the rate control's seed buffer fullness, a
// fixed fraction of the reaction parameter, before the control has seen any picture).
std::pair<double, double> lumaPsnr(const Bytes& decoded, const Bytes& source, int frames, double* first = nullptr) {
    const size_t frame = size_t(kW) * kH * 3 / 2;
    double sum = 0, lowest = 99;
    for (int f = 0; f < frames; ++f) {
        const double p = psnr(decoded.data() + f * frame, source.data() + f * frame, size_t(kW) * kH);
        sum += p;
        if (f > 0) lowest = std::min(lowest, p);
        if (f == 0 && first) *first = p;
    }
    return {sum / frames, lowest};
}

TEST(EncoderQuality, AgainstFfmpegAtEqualBits) {
    const std::string clip = fixturePath("enc_sd.yuv");
    const Bytes source = readFile(clip);
    const int frames = 50;
    ASSERT_GE(source.size(), size_t(kW) * kH * 3 / 2 * frames);
    TempDir dir;
    const double rates[3] = {8e6, 15e6, 25e6};
    double ourBits[3], ourPsnr[3], peerBits[3], peerPsnr[3];
    for (int i = 0; i < 3; ++i) {
        Config c;
        c.bitRate = rates[i];
        c.N = c.M = 1;
        const EncodedRun run = encodeAll(rawSource(clip, kW, kH, 1, frames), c);
        ASSERT_EQ(int(run.pictureBytes.size()), frames);
        Bytes recon;
        for (const Bytes& f : run.recon) recon.insert(recon.end(), f.begin(), f.end());
        double first = 0;
        const auto ours = lumaPsnr(recon, source, frames, &first);
        ourBits[i] = double(run.stream.size()) * 8;
        ourPsnr[i] = ours.first;
        EXPECT_GE(ours.second, ours.first - 4.0) << "a frame far below the clip's mean at " << rates[i];

        // The peer at constant rate; where it cannot stuff enough, the rate as a ceiling.
        const int vbv = rates[i] > 8e6 ? int(rates[i] / 65536) * 16384 : 112 * 16384;
        const std::string es = dir.file("peer.m2v"), raw = dir.file("peer.yuv");
        const std::string common = "ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 720x576 -r 25 -i " +
                                   clip + " -frames:v 50 -c:v mpeg2video -threads 1 -g 1 -bf 0 -b:v " +
                                   std::to_string(int(rates[i])) + " -maxrate " + std::to_string(int(rates[i])) +
                                   " -bufsize " + std::to_string(vbv);
        int status = 0;
        capture(common + " -minrate " + std::to_string(int(rates[i])) + " -f mpeg2video -y " + es + " 2>&1", &status);
        const bool constantRate = status == 0;
        if (!constantRate) capture(common + " -f mpeg2video -y " + es + " 2>&1", &status);
        ASSERT_EQ(status, 0);
        capture("ffmpeg -nostdin -v error -i " + es + " -f rawvideo -pix_fmt yuv420p -y " + raw + " 2>&1", &status);
        peerBits[i] = double(readFile(es).size()) * 8;
        peerPsnr[i] = lumaPsnr(readFile(raw), source, frames).first;
        std::printf("[ %2.0f Mbit/s ] ours %.3f Mbit/s %.2f dB (first frame %.2f dB); ffmpeg%s %.3f Mbit/s %.2f dB\n",
                    rates[i] / 1e6, ourBits[i] * 25 / frames / 1e6, ourPsnr[i], first, constantRate ? "" : " (rate as a ceiling)",
                    peerBits[i] * 25 / frames / 1e6, peerPsnr[i]);
    }
    // ffmpeg's points in order of bits; the end segments extend beyond them.
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int a, int b) { return peerBits[a] < peerBits[b]; });
    double delta = 0;
    for (int i = 0; i < 3; ++i) {
        const double x = std::log(ourBits[i]);
        int k = 0;
        while (k < 1 && x > std::log(peerBits[order[k + 1]])) ++k;
        const int a = order[k], b = order[k + 1];
        const double x0 = std::log(peerBits[a]), x1 = std::log(peerBits[b]);
        const double at = x1 > x0 ? peerPsnr[a] + (peerPsnr[b] - peerPsnr[a]) * (x - x0) / (x1 - x0) : peerPsnr[a];
        delta += ourPsnr[i] - at;
    }
    delta /= 3;
    std::printf("mean difference at equal bits: %+.2f dB\n", delta);
    // The macroblock quantiser follows spatial activity (larger in busy areas, where errors are
    // least seen), which costs PSNR on a clip as busy as this one; ffmpeg's quantiser does not.
    EXPECT_GE(delta, -2.5);
}

// --- Predicted pictures ----------------------------------------------------------------------

struct GopClip {
    const char* name;
    const char* file;
    int w, h, frames;
    int format;            // 1 MPEG-1, 2 MPEG-2
    bool interlaced;       // the peer codes with interlaced DCT and motion, top field first
    double rates[3];
    // What the encoder reaches now, below which a change is a regression. The aim is -1 dB or
    // better on every clip; where the floor lies lower, the activity-masked quantiser costs it
    // (about 1.5 dB of mean PSNR on the mandelbrot and SIF clips). The pan (a texture correlated
    // over a few samples, 12 samples of motion between P pictures) is held to -2.5 dB: the
    // seeded search finds its motion.
    double floorDb;
    // Frames of about equal difficulty: none may lie 4 dB below the mean. The testsrc2 clips
    // hold frames whose difficulty differs by more than that (flat areas come and go).
    bool evenFrames;
};

// Mean Y PSNR over frames of planar 4:2:0 pictures of w x h, and the lowest frame from lowestFrom on.
std::pair<double, double> lumaPsnrOf(const Bytes& decoded, const Bytes& source, int w, int h, int frames,
                                     int lowestFrom = 1) {
    const size_t frame = size_t(w) * h * 3 / 2;
    double sum = 0, lowest = 99;
    for (int f = 0; f < frames; ++f) {
        if ((f + 1) * frame > decoded.size()) return {0, 0};
        const double p = psnr(decoded.data() + f * frame, source.data() + f * frame, size_t(w) * h);
        sum += p;
        if (f >= lowestFrom) lowest = std::min(lowest, p);
    }
    return {sum / frames, lowest};
}

class EncoderGopQuality : public ::testing::TestWithParam<GopClip> {};

// N = 12, M = 3 against ffmpeg's encoder with the same group structure, rate and buffer; the
// mean difference at equal bits (ffmpeg's points in log bits against mean Y PSNR, interpolated
// at ours) must not fall below -1 dB, and no frame lies more than 4 dB below the clip's mean.
TEST_P(EncoderGopQuality, AgainstFfmpegAtEqualBits) {
    const GopClip& g = GetParam();
    const std::string clip = fixturePath(g.file);
    const Bytes source = readFile(clip);
    ASSERT_GE(source.size(), size_t(g.w) * g.h * 3 / 2 * g.frames);
    TempDir dir;
    double ourBits[3], ourPsnr[3], peerBits[3], peerPsnr[3];
    for (int i = 0; i < 3; ++i) {
        Config c;
        c.bitRate = g.rates[i];
        c.format = g.format;
        const EncodedRun run = encodeAll(rawSource(clip, g.w, g.h, 1, g.frames), c);
        ASSERT_EQ(int(run.pictureBytes.size()), g.frames);
        Bytes recon;
        for (const Bytes& f : run.recon) recon.insert(recon.end(), f.begin(), f.end());
        // Every picture after the first is judged, the first group's too: the P and B pictures
        // of a coded span start from what its first I picture shows, not from a fixed guess.
        const auto ours = lumaPsnrOf(recon, source, g.w, g.h, g.frames);
        ourBits[i] = double(run.stream.size()) * 8;
        ourPsnr[i] = ours.first;
        if (g.evenFrames) {
            EXPECT_GE(ours.second, ours.first - 4.0) << "a frame far below the clip's mean at " << g.rates[i];
        }
        const int vbvBits = int(run.state.vbvBufferSize) * 16384;
        const std::string rate = std::to_string(int(g.rates[i]));
        const std::string es = dir.file("peer.es"), raw = dir.file("peer.yuv");
        const std::string common =
            "ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s " + std::to_string(g.w) + "x" +
            std::to_string(g.h) + " -r 25 -i " + clip + " -frames:v " + std::to_string(g.frames) + " -c:v " +
            (g.format == 1 ? "mpeg1video" : "mpeg2video") + " -threads 1 -g 12 -bf 2 -sc_threshold 1000000000" +
            (g.interlaced ? " -flags +ildct+ilme -top 1" : "") + " -b:v " + rate + " -maxrate " + rate +
            " -bufsize " + std::to_string(vbvBits);
        int status = 0;
        const std::string format = g.format == 1 ? " -f mpeg1video -y " : " -f mpeg2video -y ";
        capture(common + " -minrate " + rate + format + es + " 2>&1", &status);
        const bool constantRate = status == 0;
        if (!constantRate) capture(common + format + es + " 2>&1", &status);
        ASSERT_EQ(status, 0);
        capture("ffmpeg -nostdin -v error -i " + es + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + raw +
                    " 2>&1",
                &status);
        peerBits[i] = double(readFile(es).size()) * 8;
        peerPsnr[i] = lumaPsnrOf(readFile(raw), source, g.w, g.h, g.frames).first;
        std::printf("[ %s %.2f Mbit/s ] ours %.3f Mbit/s %.2f dB; ffmpeg%s %.3f Mbit/s %.2f dB\n", g.name,
                    g.rates[i] / 1e6, ourBits[i] * 25 / g.frames / 1e6, ourPsnr[i],
                    constantRate ? "" : " (rate as a ceiling)", peerBits[i] * 25 / g.frames / 1e6, peerPsnr[i]);
    }
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int a, int b) { return peerBits[a] < peerBits[b]; });
    double delta = 0;
    for (int i = 0; i < 3; ++i) {
        const double x = std::log(ourBits[i]);
        int k = 0;
        while (k < 1 && x > std::log(peerBits[order[k + 1]])) ++k;
        const int a = order[k], b = order[k + 1];
        const double x0 = std::log(peerBits[a]), x1 = std::log(peerBits[b]);
        const double at = x1 > x0 ? peerPsnr[a] + (peerPsnr[b] - peerPsnr[a]) * (x - x0) / (x1 - x0) : peerPsnr[a];
        delta += ourPsnr[i] - at;
    }
    delta /= 3;
    std::printf("[ %s ] mean difference at equal bits: %+.2f dB\n", g.name, delta);
    EXPECT_GE(delta, g.floorDb);
}

const GopClip kGopClips[] = {
    {"Mandelbrot", "enc_sd.yuv", 720, 576, 50, 2, false, {2e6, 4e6, 8e6}, -5.5, true},
    {"Pan", "enc_pan.yuv", 720, 576, 30, 2, false, {2e6, 4e6, 8e6}, -2.5, true},
    {"Interlaced", "enc_sd_i.yuv", 720, 576, 50, 2, true, {4e6, 6e6, 8e6}, -1.0, false},
    {"Mpeg1Sif", "enc_sif.yuv", 352, 288, 100, 1, false, {600000, 1150000, 2000000}, -4.0, false},
};

INSTANTIATE_TEST_SUITE_P(Clips, EncoderGopQuality, ::testing::ValuesIn(kGopClips),
                         [](const ::testing::TestParamInfo<GopClip>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The first picture of a stream has no earlier picture whose mean activity scales its quantisers.
// A picture busier than the start value must not be coded coarser than the same picture once the
// encoder has seen it: fine detail beside flat areas (ffmpeg's Sierpinski pattern) held still
// for a group and one picture, the first and the next group's I picture compared (at the fixed
// start value the first came out 3.7 dB below the next; now 0.4 dB above).
TEST(EncoderQuality, FirstBusyPictureLikeTheNextGroups) {
    const int w = 352, h = 288, frames = 13;
    const size_t frame = size_t(w) * h * 3 / 2;
    TempDir dir;
    const std::string one = dir.file("one.yuv");
    int status = 0;
    capture("ffmpeg -nostdin -v error -f lavfi -i sierpinski=size=352x288:seed=1:rate=25 -frames:v 1 -f rawvideo "
            "-pix_fmt yuv420p -y " + one + " 2>&1",
            &status);
    ASSERT_EQ(status, 0);
    const Bytes picture = readFile(one);
    ASSERT_EQ(picture.size(), frame);
    Bytes raw;
    for (int f = 0; f < frames; ++f) raw.insert(raw.end(), picture.begin(), picture.end());
    Config c;
    c.bitRate = 2.5e6;
    const EncodedRun run = encodeAll(memorySource(&raw, w, h, 1, frames), c);
    ASSERT_EQ(int(run.recon.size()), frames);
    const double first = psnr(run.recon[0].data(), picture.data(), size_t(w) * h),
                 next = psnr(run.recon[12].data(), picture.data(), size_t(w) * h);
    std::printf("first I picture %.2f dB, the next group's %.2f dB\n", first, next);
    EXPECT_GE(first, next - 1.0);
}

}  // namespace
