// Audio against pictures over 100 consecutive cuts: every span's sound starts and ends within
// one audio frame of its pictures, and laid end to end as the editor lays them the offset at
// every join stays in [-50, T) ticks, at the last join as at the first.
#include "edit/audio/audio_run.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

using namespace vantro::test;
using namespace vantro::test::audio;

namespace {

struct AvCase {
    std::string file;
    bool ac3;
    int firstFrame;           // picture index of the first IN
    int minFrames, maxFrames;  // span lengths in pictures
};

void runJoins(const AvCase& c) {
    SCOPED_TRACE(c.file + (c.ac3 ? " AC-3" : " MPEG audio"));
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
    const std::string path = fixturePath(c.file);
    const std::vector<int64_t> vpts = videoStamps(c.file + ".vpts.txt");
    const TimeCode start = firstGOPTimeCode(path);
    // 100 seeded lengths that fit the stream (the first seed from 1 whose sum does).
    std::vector<int> lengths;
    for (unsigned seed = 1; seed < 1000; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> length(c.minFrames, c.maxFrames);
        lengths.clear();
        int sum = 0;
        for (int j = 0; j < 100; ++j) sum += (lengths.emplace_back(length(rng)), lengths.back());
        if (c.firstFrame + sum < int(vpts.size())) break;
    }
    ASSERT_LT(c.firstFrame + std::accumulate(lengths.begin(), lengths.end(), 0), int(vpts.size()));
    int frame = c.firstFrame;
    int64_t videoStart = 0;  // output time of the span's first picture
    double audioBehind = 0;  // output audio end minus output video end after the last span
    float rate = 0;
    for (int j = 0; j < 100; ++j) {
        SCOPED_TRACE("span " + std::to_string(j));
        const int n = lengths[size_t(j)];
        // The list's rate is the video's; the time codes count from the first GOP.
        if (rate == 0) {
            QKZ_VidRdBS video(path, -0xE0);
            QKZ_VidInfo info;
            video.getInfo(info, 0);
            rate = info.frameRate;
        }
        TimeCode in, out;
        in.fromFrames(start.toFrames(rate) + frame, rate, start.isDropFrame());
        out.fromFrames(start.toFrames(rate) + frame + n, rate, start.isDropFrame());
        QKZ_AudSegSrcHndle h = c.ac3 ? createAC3SegSrc(path, in, out) : createAudioSegSrc(path, 0, in, out, nullptr, 0);
        ASSERT_TRUE(h.isValid());
        h->startTimeCode = start;
        QKZ_SegmentSrc& src = *h;
        ASSERT_TRUE(h->warmUp()) << qkzErrors().size();
        const int64_t startPTS = src.getStartPTS(), endPTS = src.getEndPTS();
        EXPECT_NEAR(double(startPTS), double(vpts[size_t(frame)]), 1.0);
        EXPECT_NEAR(double(endPTS), double(vpts[size_t(frame + n)]), 1.0);
        const std::vector<Unit> units = runSource(src);
        ASSERT_FALSE(units.empty());
        const double T = src.unitTicks;
        EXPECT_GE(units.front().pts, startPTS - 50);
        EXPECT_LT(units.front().pts, startPTS - 50 + T);
        const double lastEnd = double(units.back().pts) + T;
        if (c.ac3) {
            EXPECT_GT(lastEnd, double(endPTS - 50));
            EXPECT_LE(lastEnd, double(endPTS - 50) + T + 1);
        } else {
            EXPECT_GT(lastEnd, double(endPTS - 50) - T);
            EXPECT_LE(lastEnd, double(endPTS - 50) + 1);
        }
        // The join: where this span's sound starts against its pictures.
        const double offset = double(units.front().pts - startPTS);
        EXPECT_GE(offset, -50);
        EXPECT_LT(offset, T);
        const int64_t videoLength = vpts[size_t(frame + n)] - vpts[size_t(frame)];
        const double audioEnd = double(videoStart) + lastEnd - double(startPTS);
        audioBehind = audioEnd - double(videoStart + videoLength);
        EXPECT_LE(std::fabs(audioBehind), T + 50);
        videoStart += videoLength;
        frame += n;
    }
    EXPECT_EQ(qkzErrors().size(), 0);
    EXPECT_EQ(qkzWarnings().size(), 0);
}

}  // namespace

TEST(AudioSegmentJoins, PalProgramStreamMpegAudio) { runJoins({"as_ps.mpg", false, 3, 2, 8}); }

TEST(AudioSegmentJoins, NtscProgramStreamMpegAudio) { runJoins({"as_ntsc.mpg", false, 15000, 7, 40}); }

TEST(AudioSegmentJoins, VobAC3) { runJoins({"as_vob.vob", true, 3, 2, 8}); }
