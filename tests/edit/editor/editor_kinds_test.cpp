// The entry kinds the editor codes: dissolves and wipes between two files, fades and KEY entries,
// and black with silence for the gaps of the record time line. Each edit is judged by ffmpeg
// (strict decode, frame counts), by the frame markers of the marker streams (pictures and tones)
// and by the levels of the decoded pictures and sound.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "edit/support/EditHarness.h"
#include "kernel/TimeCode.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

constexpr double kFrame = 1.0 / 25.0;

// Frame N of the marker streams as a time code (their first GOP is 10:00:00:00).
std::string tc25(int frames) {
    TimeCode t("10:00:00:00");
    t.fromFrames(t.toFrames(25.0f) + frames, 25.0f, false);
    return t.toString();
}

std::string header() { return "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n"; }

// The mean luma of the centre 16 x 16 samples of every frame, in display order.
std::vector<double> centreLuma(const std::string& file) {
    const std::string raw = run("ffmpeg -nostdin -v error -i " + quote(file) +
                                " -map 0:v:0 -fps_mode passthrough -vf 'crop=16:16:(iw-16)/2:(ih-16)/2' "
                                "-pix_fmt gray -f rawvideo - 2>/dev/null");
    std::vector<double> y;
    for (size_t at = 0; at + 256 <= raw.size(); at += 256) {
        double s = 0;
        for (size_t i = 0; i < 256; ++i) s += static_cast<unsigned char>(raw[at + i]);
        y.push_back(s / 256.0);
    }
    return y;
}

// The Cr samples of the middle chroma row of every frame (360 samples for 720-wide pictures).
std::vector<std::vector<int>> middleCrRows(const std::string& file, int width, int height) {
    const std::string raw = run("ffmpeg -nostdin -v error -i " + quote(file) +
                                " -map 0:v:0 -fps_mode passthrough -pix_fmt yuv420p -f rawvideo - 2>/dev/null");
    const size_t frame = size_t(width) * height * 3 / 2;
    const size_t cw = size_t(width) / 2, ch = size_t(height) / 2;
    std::vector<std::vector<int>> rows;
    for (size_t at = 0; at + frame <= raw.size(); at += frame) {
        const size_t row = at + size_t(width) * height + cw * ch + (ch / 2) * cw;
        std::vector<int> r(cw);
        for (size_t i = 0; i < cw; ++i) r[i] = static_cast<unsigned char>(raw[row + i]);
        rows.push_back(r);
    }
    return rows;
}

// The decoded sound as mono 48 kHz samples on the stamps' time line from 0.
std::vector<int16_t> sound(const std::string& file) {
    const std::string pcm = run("ffmpeg -nostdin -v error -copyts -i " + quote(file) +
                                " -map 0:a:0 -af aresample=async=1:min_hard_comp=0.001:first_pts=0 -ac 1 -ar 48000 "
                                "-f s16le - 2>/dev/null");
    std::vector<int16_t> s(pcm.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(uint16_t(uint8_t(pcm[2 * i]) | (uint8_t(pcm[2 * i + 1]) << 8)));
    return s;
}

// RMS of the sound over each frame window starting at the given times; -1 where not covered.
std::vector<double> frameRMS(const std::vector<int16_t>& s, const std::vector<double>& times) {
    std::vector<double> r;
    const size_t window = 1920;
    for (double t : times) {
        const double from = t * 48000.0;
        if (from < 0 || size_t(from) + window > s.size()) {
            r.push_back(-1);
            continue;
        }
        double sum = 0;
        for (size_t i = 0; i < window; ++i) sum += double(s[size_t(from) + i]) * s[size_t(from) + i];
        r.push_back(std::sqrt(sum / window));
    }
    return r;
}

double soundSeconds(const std::vector<int16_t>& s) { return double(s.size()) / 48000.0; }

std::string outName(const TempDir& dir, int format) { return dir / (format == 5 ? "out.ts" : "out.mpg"); }

// ---------------------------------------------------------------------------- transitions

struct TransitionCase {
    const char* name;
    int format;
};
std::ostream& operator<<(std::ostream& o, const TransitionCase& c) { return o << c.name; }

class EditorDissolve : public ::testing::TestWithParam<TransitionCase> {};

// A cut of 75 frames of A, a dissolve of 25 into B and B's other 75 frames: the pictures, the
// mix, the log and the sound fading out over 13 frames and in over 12.
TEST_P(EditorDissolve, PicturesMixAndSound) {
    const TransitionCase& c = GetParam();
    TempDir dir(std::string("edkinds_dissolve_") + c.name);
    const std::string a = fixturePath("pic_mark25.mpg"), b = fixturePath("pic_mark25i.mpg");
    const std::string list = header() + "\"" + a + "\" VA C " + tc25(0) + " " + tc25(75) + "\n\"" + a + "\" VA C " +
                             tc25(75) + " " + tc25(75) + "\n\"" + b + "\" VA D 25 " + tc25(0) + " " + tc25(100) + "\n";
    const std::string out = outName(dir, c.format);
    const Result r = runEdit(dir, list, out, settings(c.format, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    EXPECT_EQ(frameCounts(out)["video"], 175);
    if (c.format == 4) {
        EXPECT_EQ(mpeg2decFrames(out, c.format), 175);
    }

    // The log: the transition, then the cut of B's tail.
    const std::string log = r.logText();
    const size_t at = log.find("*pre-processing transition\n  ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("*pre-processing cut\n  ", at), std::string::npos) << log;

    const std::vector<Marker> m = markers(out);
    ASSERT_EQ(m.size(), 175u);
    for (int k = 0; k < 75; ++k) {
        EXPECT_EQ(m[size_t(k)].n, k) << k;
        EXPECT_NEAR(m[size_t(k)].id, 64, 3) << k;
    }
    for (int k = 100; k < 175; ++k) {
        EXPECT_EQ(m[size_t(k)].n, k - 75) << k;
        EXPECT_NEAR(m[size_t(k)].id, 192, 3) << k;
    }
    // The mix of the two flat Cr planes.
    for (int i = 0; i < 25; ++i) {
        const double expected = (1.0 - i / 25.0) * 64 + (i / 25.0) * 192;
        EXPECT_NEAR(m[size_t(75 + i)].id, expected, 3) << i;
    }
    // Untouched GOPs of B's tail keep the source's pictures.
    const std::vector<std::string> sums = frameSums(out), source = frameSums(b);
    ASSERT_EQ(sums.size(), 175u);
    ASSERT_GE(source.size(), 100u);
    for (int k = 36; k < 84; ++k) EXPECT_EQ(sums[size_t(75 + k)], source[size_t(k)]) << k;

    // Sound: A's tones to frame 87 fading out, B's from 88 fading in, in sync after.
    const std::vector<double> times = videoTimes(out);
    const std::vector<int> t = tones(out, times, kFrame);
    for (int k = 1; k < 74; ++k) EXPECT_EQ(t[size_t(k)], k % 32) << k;
    for (int k = 76; k < 86; ++k) EXPECT_EQ(t[size_t(k)], k % 32) << k;
    for (int k = 90; k < 99; ++k) EXPECT_EQ(t[size_t(k)], (k - 75) % 32) << k;
    for (int k = 101; k < 174; ++k) EXPECT_EQ(t[size_t(k)], (k - 75) % 32) << k;
    const std::vector<int16_t> s = sound(out);
    const std::vector<double> rms = frameRMS(s, times);
    for (int k = 76; k < 87; ++k) EXPECT_LT(rms[size_t(k + 1)], rms[size_t(k)] + 50) << k;
    for (int k = 89; k < 99; ++k) EXPECT_GT(rms[size_t(k + 1)], rms[size_t(k)] - 50) << k;
    EXPECT_LT(rms[87], 0.3 * rms[70]);
    EXPECT_LT(rms[89], 0.4 * rms[110]);
    ASSERT_FALSE(times.empty());
    EXPECT_NEAR(soundSeconds(s), times.back() + kFrame, 0.03);
}

INSTANTIATE_TEST_SUITE_P(Formats, EditorDissolve,
                         ::testing::Values(TransitionCase{"ps", 4}, TransitionCase{"ts", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A wipe: A's area shrinks from the right, column by column, and the pictures around it are the
// planned ones.
TEST(EditorTransitions, WipeEdgeMovesMonotonically) {
    TempDir dir("edkinds_wipe");
    const std::string a = fixturePath("pic_mark25.mpg"), b = fixturePath("pic_mark25i.mpg");
    const std::string list = header() + "\"" + a + "\" VA C " + tc25(0) + " " + tc25(25) + "\n\"" + a + "\" VA C " +
                             tc25(25) + " " + tc25(25) + "\n\"" + b + "\" VA W0 25 " + tc25(0) + " " + tc25(50) + "\n";
    const std::string out = outName(dir, 4);
    const Result r = runEdit(dir, list, out, settings(4, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText();
    EXPECT_EQ(strictDecode(out), "");
    const auto rows = middleCrRows(out, 720, 576);
    ASSERT_EQ(rows.size(), 75u);
    int previous = 361;
    for (int i = 0; i < 25; ++i) {
        // The edge: the first column that shows B (Cr near 192).
        const std::vector<int>& row = rows[size_t(25 + i)];
        int edge = 360;
        for (int x = 0; x < 360; ++x)
            if (row[size_t(x)] > 128) {
                edge = x;
                break;
            }
        EXPECT_LE(edge, previous) << i;
        previous = edge;
    }
    EXPECT_LT(previous, 40);
    const std::vector<Marker> m = markers(out);
    ASSERT_EQ(m.size(), 75u);
    for (int k = 0; k < 25; ++k) EXPECT_EQ(m[size_t(k)].n, k) << k;
    for (int k = 50; k < 75; ++k) EXPECT_EQ(m[size_t(k)].n, k - 25) << k;
}

// A V-only transition between VA cuts adds no sound; the cut after it keeps its tones.
TEST(EditorTransitions, VideoOnlyTransitionAddsNoSound) {
    TempDir dir("edkinds_vonly");
    const std::string a = fixturePath("pic_mark25.mpg"), b = fixturePath("pic_mark25i.mpg");
    const std::string list = header() + "\"" + a + "\" VA C " + tc25(0) + " " + tc25(50) + "\n\"" + a + "\" V C " +
                             tc25(50) + " " + tc25(50) + "\n\"" + b + "\" V D 25 " + tc25(0) + " " + tc25(50) +
                             "\n\"" + a + "\" VA C " + tc25(100) + " " + tc25(150) + "\n";
    const std::string out = outName(dir, 4);
    const Result r = runEdit(dir, list, out, settings(4, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText();
    EXPECT_EQ(strictDecode(out), "");
    const std::vector<Marker> m = markers(out);
    ASSERT_EQ(m.size(), 150u);
    for (int k = 101; k < 150; ++k) EXPECT_EQ(m[size_t(k)].n, k) << k;
    const std::vector<double> times = videoTimes(out);
    const std::vector<int> t = tones(out, times, kFrame);
    for (int k = 1; k < 49; ++k) EXPECT_EQ(t[size_t(k)], k % 32) << k;
    for (int k = 102; k < 149; ++k) EXPECT_EQ(t[size_t(k)], k % 32) << k;
    // The transition's span has no sound of its own: silence between the two cuts' tones.
    const std::vector<double> rms = frameRMS(sound(out), times);
    for (int k = 52; k < 98; ++k) EXPECT_LT(rms[size_t(k)], 50) << k;
}

// A transition longer than either span it joins is refused; one as long as its span is not.
TEST(EditorTransitions, DurationMustFitTheSpans) {
    TempDir dir("edkinds_refuse");
    const std::string a = fixturePath("pic_mark25.mpg"), b = fixturePath("pic_mark25i.mpg");
    struct Case {
        int duration;  // -1: the list's text gives 25, set to 0 on the loaded entry
        const char* text;
    };
    for (const Case& c : {Case{101, "Transition duration of 101 frames does not fit the edits it joins (101 and 100 "
                                    "frames)."},
                          Case{-1, "Transition duration of 0 frames does not fit the edits it joins (0 and 100 "
                                   "frames)."}}) {
        SCOPED_TRACE(c.duration);
        const int d = c.duration < 0 ? 25 : c.duration;
        const std::string list = header() + "\"" + a + "\" VA C " + tc25(0) + " " + tc25(50) + "\n\"" + a +
                                 "\" VA C " + tc25(50) + " " + tc25(50) + "\n\"" + b + "\" VA D " + std::to_string(d) +
                                 " " + tc25(0) + " " + tc25(100) + "\n";
        const std::string out = outName(dir, 4);
        Result r;
        if (c.duration < 0) {
            {
                std::ofstream f(dir / "list.edl", std::ios::binary);
                f << list;
            }
            QKZ_EDL edl(true, true);
            std::ifstream in(dir / "list.edl", std::ios::binary);
            ASSERT_TRUE(edl.load(in));
            for (int i = 0; i < edl.getNumEntries(); ++i)
                if (edl.getEntry(i)->getKind() == QKZ_ENTRY_TRANSITION) {
                    edl.getEntry(i)->duration = 0;
                    edl.getEntry(i)->srcOut = edl.getEntry(i)->srcIn;
                }
            r = runEditList(edl, out, settings(4, QKZ_EDL::kFrameAccurate));
        } else {
            r = runEdit(dir, list, out, settings(4, QKZ_EDL::kFrameAccurate));
        }
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.errorsHave(c.text)) << r.errorText();
        EXPECT_FALSE(exists(out));
    }
}

// ---------------------------------------------------------------------------- fades and KEY

struct FadeCase {
    const char* name;
    const char* code;
    bool in;
};
std::ostream& operator<<(std::ostream& o, const FadeCase& c) { return o << c.name; }

class EditorFades : public ::testing::TestWithParam<FadeCase> {};

// A fade of 50 frames between two cuts: the picture moves toward or from black against the
// source's level, the sound's RMS with it, both of the span's length, the cuts around in place.
TEST_P(EditorFades, PictureAndSoundFadeTogether) {
    const FadeCase& c = GetParam();
    TempDir dir(std::string("edkinds_fade_") + c.name);
    const std::string a = fixturePath("pic_mark25.mpg");
    const std::string list = header() + "\"" + a + "\" VA C " + tc25(0) + " " + tc25(25) + "\n\"" + a + "\" VA " +
                             c.code + " " + tc25(25) + " " + tc25(75) + "\n\"" + a + "\" VA C " + tc25(75) + " " +
                             tc25(100) + "\n";
    const std::string out = outName(dir, 4);
    const Result r = runEdit(dir, list, out, settings(4, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText();
    EXPECT_EQ(strictDecode(out), "");
    EXPECT_EQ(frameCounts(out)["video"], 100);
    EXPECT_TRUE(r.logHas("*pre-processing\n  ")) << r.logText();

    const std::vector<double> y = centreLuma(out);
    ASSERT_EQ(y.size(), 100u);
    // The share of the source's level each faded frame keeps.
    // (frames whose source level is low are too coarse to judge).
    std::vector<double> share;
    for (int k = 25; k < 75; ++k)
        if (k % 32 >= 8) share.push_back(y[size_t(k)] / (16.0 + 7.0 * (k % 32)));
    for (size_t i = 1; i < share.size(); ++i) {
        if (c.in)
            EXPECT_GE(share[i], share[i - 1] - 0.03) << i;
        else
            EXPECT_LE(share[i], share[i - 1] + 0.03) << i;
    }
    EXPECT_LT(c.in ? share.front() : share.back(), 0.2);
    EXPECT_GT(c.in ? share.back() : share.front(), 0.8);
    const std::vector<Marker> m = markers(out);
    for (int k : {0, 10, 24, 75, 90, 99}) EXPECT_EQ(m[size_t(k)].n, k) << k;

    const std::vector<double> times = videoTimes(out);
    const std::vector<int16_t> s = sound(out);
    const std::vector<double> rms = frameRMS(s, times);
    // Judged a frame away from the joins (they hold within an audio frame).
    for (int k = 28; k < 72; ++k) {
        if (c.in)
            EXPECT_GT(rms[size_t(k + 1)], rms[size_t(k)] * 0.95 - 60) << k;
        else
            EXPECT_LT(rms[size_t(k + 1)], rms[size_t(k)] * 1.05 + 60) << k;
    }
    EXPECT_LT(rms[c.in ? 26 : 73], 0.2 * rms[10]);
    EXPECT_GT(rms[c.in ? 73 : 26], 0.7 * rms[10]);
    ASSERT_FALSE(times.empty());
    EXPECT_NEAR(soundSeconds(s), times.back() + kFrame, 0.03);
    const std::vector<int> t = tones(out, times, kFrame);
    for (int k = 77; k < 99; ++k) EXPECT_EQ(t[size_t(k)], k % 32) << k;
}

INSTANTIATE_TEST_SUITE_P(Kinds, EditorFades,
                         ::testing::Values(FadeCase{"in", "FI", true}, FadeCase{"out", "FO", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// EFFECT has no pictures: the entry fails with its own record.
TEST(EditorFadeEntries, EffectIsRefused) {
    TempDir dir("edkinds_effect");
    const std::string a = fixturePath("pic_mark25.mpg");
    const std::string out = outName(dir, 4);
    const Result r = runEdit(dir, header() + "\"" + a + "\" VA E " + tc25(0) + " " + tc25(50) + "\n", out,
                             settings(4, QKZ_EDL::kFrameAccurate));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.errorsHave("Unknown transition type.")) << r.errorText();
    EXPECT_TRUE(r.errorsHave("WarmUp of Editor failed!")) << r.errorText();
    EXPECT_FALSE(exists(out));
}

// A KEY entry keeps its place: black pictures with the source's sound unfaded, a warning, and
// the cut after it in sync.
TEST(EditorFadeEntries, KeyIsBlackWithItsSound) {
    TempDir dir("edkinds_key");
    const std::string a = fixturePath("pic_mark25.mpg");
    const std::string list = header() + "\"" + a + "\" VA C " + tc25(0) + " " + tc25(50) + "\n\"" + a + "\" VA K " +
                             tc25(50) + " " + tc25(100) + "\n\"" + a + "\" VA C " + tc25(100) + " " + tc25(150) + "\n";
    const std::string out = outName(dir, 4);
    const Result r = runEdit(dir, list, out, settings(4, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText();
    EXPECT_TRUE(r.warningsHave("Can't perform a KEY edit; the entry is coded as black with its sound unfaded."));
    EXPECT_EQ(strictDecode(out), "");
    const std::vector<double> y = centreLuma(out);
    ASSERT_EQ(y.size(), 150u);
    for (int k = 50; k < 100; ++k) EXPECT_LE(y[size_t(k)], 2.0) << k;
    const std::vector<Marker> m = markers(out);
    for (int k = 0; k < 50; ++k) EXPECT_EQ(m[size_t(k)].n, k) << k;
    for (int k = 100; k < 150; ++k) EXPECT_EQ(m[size_t(k)].n, k) << k;
    const std::vector<double> times = videoTimes(out);
    const std::vector<int> t = tones(out, times, kFrame);
    for (int k = 1; k < 149; ++k)
        if (k != 49 && k != 50 && k != 99 && k != 100) {
            EXPECT_EQ(t[size_t(k)], k % 32) << k;
        }
    const std::vector<double> rms = frameRMS(sound(out), times);
    for (int k = 52; k < 98; ++k) EXPECT_GT(rms[size_t(k)], 0.7 * rms[20]) << k;
}

// ---------------------------------------------------------------------------- blanks

// A gap of two seconds in the record time line: black and silence of the same length, the two
// log lines, and the cut after the gap in sync.
TEST(EditorBlanks, GapBecomesBlackAndSilence) {
    for (int format : {4, 5}) {
        SCOPED_TRACE(format);
        TempDir dir("edkinds_blank" + std::to_string(format));
        const std::string a = fixturePath("pic_mark25.mpg");
        // Separate picture and sound lines: a gap in both lines of a VA line is closed up.
        std::string list = header();
        for (const char* mode : {"V", "A"})
            list += "\"" + a + "\" " + mode + " C " + tc25(0) + " " + tc25(50) + " 00:00:00:00 00:00:02:00\n";
        for (const char* mode : {"V", "A"})
            list += "\"" + a + "\" " + mode + " C " + tc25(60) + " " + tc25(110) + " 00:00:04:00 00:00:06:00\n";
        const std::string out = outName(dir, format);
        const Result r = runEdit(dir, list, out, settings(format, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_EQ(strictDecode(out), "");
        EXPECT_EQ(frameCounts(out)["video"], 150);

        std::string description;
        r.outVidInfo.describe(description);
        EXPECT_TRUE(r.logHas("*inserting a blank video edit: template=" + description + ", 00:00:00:00, 00:00:02:00"))
            << r.logText();
        EXPECT_TRUE(r.logHas("*inserting a blank audio edit: template=" + a + ", 00:00:00:00, 00:00:02:00"))
            << r.logText();

        const std::vector<double> y = centreLuma(out);
        ASSERT_EQ(y.size(), 150u);
        for (int k = 50; k < 100; ++k) EXPECT_LE(y[size_t(k)], 2.0) << k;
        const std::vector<Marker> m = markers(out);
        for (int k = 0; k < 50; ++k) EXPECT_EQ(m[size_t(k)].n, k) << k;
        for (int k = 100; k < 150; ++k) EXPECT_EQ(m[size_t(k)].n, k - 40) << k;

        const std::vector<double> times = videoTimes(out);
        const std::vector<int16_t> s = sound(out);
        ASSERT_FALSE(times.empty());
    EXPECT_NEAR(soundSeconds(s), times.back() + kFrame, 0.03);
        // Silence over the gap, within one audio frame of its edges.
        const size_t from = size_t((times[50] + 0.024) * 48000), to = size_t((times[100] - 0.024) * 48000);
        ASSERT_GE(s.size(), to);
        int loudest = 0;
        for (size_t i = from; i < to; ++i) loudest = std::max(loudest, std::abs(int(s[i])));
        EXPECT_LE(loudest, 1);
        const std::vector<int> t = tones(out, times, kFrame);
        for (int k = 1; k < 49; ++k) EXPECT_EQ(t[size_t(k)], k % 32) << k;
        for (int k = 101; k < 149; ++k) EXPECT_EQ(t[size_t(k)], (k - 40) % 32) << k;
    }
}

}  // namespace
