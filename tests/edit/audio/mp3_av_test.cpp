// MP3 sound with pictures: Layer III cut from program and transport streams whose GOP time
// codes start at 10:00:00:00 (or whose first stamp lies past 10 s), one factory source per span
// as the editor makes them, and one source for an MP3-only list of pasted ranges. The sound
// starts and ends within a frame of its pictures, and the rebuilt frames decode as their
// sources.
#include "edit/audio/audio_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "kernel/FrameRate.h"

using namespace vantro::test;
using namespace vantro::test::audio;

namespace {

std::string errorsText() {
    std::string text;
    for (const QKZ_ErrorRecord& r : qkzErrors().threadStack())
        text += r.message + " [" + r.className + "/" + r.operation + "]\n";
    return text;
}

// part2_3_length of every granule and channel is 0.
bool statesNoMainData(const std::vector<uint8_t>& f) {
    const bool mpeg1 = (f[1] >> 3) & 1;
    const int header = (f[1] & 1) ? 4 : 6;
    const int channels = (f[3] >> 6) == 3 ? 1 : 2;
    size_t bit = size_t(header) * 8 + (mpeg1 ? 9 + (channels == 2 ? 3 : 5) + 4 * channels : 8 + (channels == 2 ? 2 : 1));
    for (int g = 0; g < (mpeg1 ? 2 : 1) * channels; ++g) {
        uint32_t v = 0;
        for (int i = 0; i < 12; ++i, ++bit) v = v << 1 | ((f[bit >> 3] >> (7 - (bit & 7))) & 1);
        if (v != 0) return false;
        bit += mpeg1 ? 47 : 51;
    }
    return true;
}

struct Decoded {
    std::vector<float> pcm;
    int samples = 1152, channels = 2;
};

// Frames whose decode must match: not the first two of a span, the two before carried through.
int mismatches(const std::vector<Unit>& units, const std::vector<int64_t>& source, const std::vector<bool>& first,
               const std::vector<float>& out, const Decoded& src) {
    const size_t per = size_t(src.samples * src.channels);
    int bad = 0, clean = 0, compared = 0;
    for (size_t j = 0; j < units.size(); ++j) {
        if (first[j]) clean = 0;
        const bool silent = statesNoMainData(units[j].bytes);
        if (clean >= 2 && !silent && source[j] >= 0 && (j + 1) * per <= out.size() &&
            size_t(source[j] + 1) * per <= src.pcm.size()) {
            ++compared;
            for (size_t i = 0; i < per; ++i)
                if (std::fabs(out[j * per + i] - src.pcm[size_t(source[j]) * per + i]) > 1e-6f) {
                    ++bad;
                    break;
                }
        }
        clean = silent ? 0 : clean + 1;
    }
    EXPECT_GT(compared, 0);
    std::printf("%d of %zu frames compared with their sources' decode\n", compared, units.size());
    return bad;
}

std::vector<int64_t> audioStamps(const std::string& file) {
    std::vector<int64_t> pts;
    for (const Packet& p : readPackets(file + ".packets.txt"))
        if (p.hasPts) pts.push_back(p.pts);
    return pts;
}

// The frame stamped within 2 ticks of a stamp; -1 when none is.
int64_t nearestFrame(const std::vector<int64_t>& pts, int64_t stamp) {
    const auto it = std::lower_bound(pts.begin(), pts.end(), stamp - 2);
    return it != pts.end() && *it <= stamp + 2 ? int64_t(it - pts.begin()) : -1;
}

Decoded sourceDecode(const std::string& file) {
    Decoded d;
    const std::vector<uint8_t> raw = readFixture(file + ".f32");
    d.pcm.resize(raw.size() / 4);
    std::memcpy(d.pcm.data(), raw.data(), d.pcm.size() * 4);
    return d;
}

struct AvCase {
    std::string file;
    int spans;
    int firstFrame;
    int minFrames, maxFrames;
};

void runJoins(const AvCase& c) {
    SCOPED_TRACE(c.file);
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
    const std::string path = fixturePath(c.file);
    const std::vector<int64_t> vpts = videoStamps(c.file + ".vpts.txt");
    const std::vector<int64_t> apts = audioStamps(c.file);
    const Decoded src = sourceDecode(c.file);
    const TimeCode start = firstGOPTimeCode(path);
    float rate = 0;
    {
        QKZ_VidRdBS video(path, -0xE0);
        QKZ_VidInfo info;
        video.getInfo(info, 0);
        rate = info.frameRate;
    }
    std::vector<int> lengths;
    for (unsigned seed = 1; seed < 1000; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> length(c.minFrames, c.maxFrames);
        lengths.clear();
        int sum = 0;
        for (int j = 0; j < c.spans; ++j) sum += (lengths.emplace_back(length(rng)), lengths.back());
        if (c.firstFrame + sum < int(vpts.size())) break;
    }
    ASSERT_LT(c.firstFrame + std::accumulate(lengths.begin(), lengths.end(), 0), int(vpts.size()));
    std::vector<Unit> all;
    std::vector<int64_t> source;
    std::vector<bool> first;
    int frame = c.firstFrame;
    int64_t videoStart = 0;
    for (int j = 0; j < c.spans; ++j) {
        SCOPED_TRACE("span " + std::to_string(j));
        const int n = lengths[size_t(j)];
        TimeCode in, out;
        in.fromFrames(start.toFrames(rate) + frame, rate, start.isDropFrame());
        out.fromFrames(start.toFrames(rate) + frame + n, rate, start.isDropFrame());
        QKZ_AudSegSrcHndle h = createAudioSegSrc(path, 0, in, out, nullptr, 0);
        ASSERT_TRUE(h.isValid());
        ASSERT_NE(dynamic_cast<QKZ_MP3SegmentSrc*>(h.get()), nullptr);
        h->startTimeCode = start;
        QKZ_SegmentSrc& s = *h;
        ASSERT_TRUE(h->warmUp()) << errorsText();
        const int64_t startPTS = s.getStartPTS(), endPTS = s.getEndPTS();
        EXPECT_NEAR(double(startPTS), double(vpts[size_t(frame)]), 1.0);
        EXPECT_NEAR(double(endPTS), double(vpts[size_t(frame + n)]), 1.0);
        const std::vector<Unit> units = runSource(s);
        ASSERT_FALSE(units.empty()) << errorsText();
        const double T = s.unitTicks;
        EXPECT_GE(units.front().pts, startPTS - 50);
        EXPECT_LT(units.front().pts, startPTS - 50 + T);
        const double lastEnd = double(units.back().pts) + T;
        EXPECT_GT(lastEnd, double(endPTS - 50) - T);
        EXPECT_LE(lastEnd, double(endPTS - 50) + 1);
        const int64_t videoLength = vpts[size_t(frame + n)] - vpts[size_t(frame)];
        const double behind = double(videoStart) + lastEnd - double(startPTS) - double(videoStart + videoLength);
        EXPECT_LE(std::fabs(behind), T + 50);
        videoStart += videoLength;
        frame += n;
        // Single ranges keep their input stamps: the source frame is the one stamped so (to a
        // tick: the packets' stamps are whole ticks, the frames between counted exactly).
        for (size_t i = 0; i < units.size(); ++i) {
            const int64_t k = nearestFrame(apts, units[i].pts);
            EXPECT_GE(k, 0) << units[i].pts;
            source.push_back(k);
            first.push_back(i == 0);
            all.push_back(units[i]);
        }
    }
    TempDir dir;
    const std::string outPath = dir / "av.mp3";
    writeUnits(outPath, all);
    EXPECT_EQ(complaints(outPath, true), "");
    EXPECT_EQ(mismatches(all, source, first, decodeF32(outPath), src), 0);
    EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
}

}  // namespace

TEST(MP3Joins, VbrProgramStreamFromTenHours) { runJoins({"m3_ps.mpg", 100, 3, 2, 6}); }

TEST(MP3Joins, TransportStreamFromTenHours) { runJoins({"m3_ts.ts", 20, 3, 5, 20}); }

TEST(MP3Joins, TransportStreamPastTenSeconds) { runJoins({"l3_ts10.ts", 20, 1, 2, 3}); }

// An MP3-only list: 10 ranges of one program stream in list order, one source made with the
// list's rate (25): each range's frames continue the output line where the range before ended.
TEST(MP3Joins, OneSourceForAnMP3OnlyList) {
    qkzErrors().truncate(0);
    const std::string path = fixturePath("m3_ps.mpg");
    const std::vector<int64_t> vpts = videoStamps("m3_ps.mpg.vpts.txt");
    const std::vector<int64_t> apts = audioStamps("m3_ps.mpg");
    const Decoded src = sourceDecode("m3_ps.mpg");
    const TimeCode start = firstGOPTimeCode(path);
    QKZ_MP3SegmentSrc s;
    s.frameRateSpec = QKZ_TCFrameRate(25.0f, false);
    struct R {
        int in, out;
    };
    std::vector<R> ranges;
    std::mt19937 rng(10);
    for (int r = 0, at = 5; r < 10; ++r) {
        const int in = at + std::uniform_int_distribution<int>(0, 10)(rng);
        const int out = in + std::uniform_int_distribution<int>(5, 30)(rng);
        ranges.push_back({in, out});
        at = out;
    }
    ASSERT_LT(ranges.back().out, int(vpts.size()));
    for (const R& r : ranges) {
        TimeCode in, out;
        in.fromFrames(start.toFrames(25.0f) + r.in, 25.0f, false);
        out.fromFrames(start.toFrames(25.0f) + r.out, 25.0f, false);
        ASSERT_TRUE(s.pasteCut(path, in, out)) << errorsText();
    }
    const std::vector<Unit> units = runSource(s);
    EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
    const int64_t T = int64_t(s.unitTicksInt);
    std::vector<int64_t> expected, source;
    std::vector<bool> first;
    int64_t offset = vpts[size_t(ranges[0].in)];
    for (const R& r : ranges) {
        const int64_t in = vpts[size_t(r.in)], out = vpts[size_t(r.out)];
        bool firstOfRange = true;
        for (size_t k = 0; k < apts.size(); ++k)
            if (apts[k] >= in - 50 && apts[k] + T <= out - 50) {
                expected.push_back(offset + apts[k] - in);
                source.push_back(int64_t(k));
                first.push_back(firstOfRange);
                firstOfRange = false;
            }
        offset += out - in;
    }
    ASSERT_EQ(units.size(), expected.size());
    for (size_t j = 0; j < units.size(); ++j) EXPECT_NEAR(double(units[j].pts), double(expected[j]), 1.0) << j;
    EXPECT_NEAR(double(s.getEndPTS()), double(offset), 10.0);
    TempDir dir;
    const std::string outPath = dir / "list.mp3";
    writeUnits(outPath, units);
    EXPECT_EQ(complaints(outPath, true), "");
    EXPECT_EQ(mismatches(units, source, first, decodeF32(outPath), src), 0);
}

// The same program stream from other noise: one range starts on a frame that begins in a packet
// whose stamp belongs to the frame after it.
TEST(MP3Joins, VbrProgramStreamFrameBeforeStampedOne) { runJoins({"m3s1_ps.mpg", 100, 3, 2, 6}); }
