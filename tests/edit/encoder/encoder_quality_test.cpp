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

}  // namespace
