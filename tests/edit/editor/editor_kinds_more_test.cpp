// More of the editor's entry kinds: MP3-only edits, still images, the segment-source entries a
// caller builds, and the advice on the mux rate and the VBV buffer size.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "edit/support/EditHarness.h"
#include "kernel/TimeCode.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

std::string header() { return "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n"; }

std::string tc25(int frames) {
    TimeCode t("10:00:00:00");
    t.fromFrames(t.toFrames(25.0f) + frames, 25.0f, false);
    return t.toString();
}

double durationOf(const std::string& file) {
    const std::string out = run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quote(file) +
                                " 2>/dev/null");
    return out.empty() ? -1.0 : std::atof(out.c_str());
}

// The decoded sound of a file as mono 44.1 kHz samples.
std::vector<int16_t> pcm44(const std::string& file) {
    const std::string raw =
        run("ffmpeg -nostdin -v error -i " + quote(file) + " -ac 1 -ar 44100 -f s16le - 2>/dev/null");
    std::vector<int16_t> s(raw.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(uint16_t(uint8_t(raw[2 * i]) | (uint8_t(raw[2 * i + 1]) << 8)));
    return s;
}

// Power of a frequency over a window (Goertzel).
double power(const std::vector<int16_t>& s, size_t from, size_t n, double hz) {
    const double w = 2.0 * M_PI * hz / 44100.0, c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < from + n && i < s.size(); ++i) {
        const double s0 = s[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// ---------------------------------------------------------------------------- MP3 only

// Three cuts of two MP3 files into an MP3 file: one stream of the three ranges' length, that
// mpg123 plays through, each range with its own tone.
TEST(EditorMP3Only, ThreeCutsIntoOneStream) {
    TempDir dir("edkinds_mp3");
    const std::string a = fixturePath("ed_mp3_a.mp3"), b = fixturePath("ed_mp3_b.mp3");
    const std::string list = header() + "\"" + a + "\" A C 00:00:01:00 00:00:03:00\n\"" + b +
                             "\" A C 00:00:02:00 00:00:03:00\n\"" + a + "\" A C 00:00:05:00 00:00:06:12\n";
    const std::string out = dir / "out.mp3";
    const Result r = runEdit(dir, list, out, settings(1, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    const auto counts = frameCounts(out);
    EXPECT_EQ(counts.count("video"), 0u);
    const std::string played = run("mpg123 -t " + quote(out) + " 2>&1");
    EXPECT_EQ(played.find("Can't rewind"), std::string::npos) << played;
    const double frame = 1152.0 / 44100.0;
    // The three ranges' length within one frame: the frames cut at the joins do not add up.
    EXPECT_NEAR(durationOf(out), 2.0 + 1.0 + 1.48, frame + 0.001);
    const std::vector<int16_t> s = pcm44(out);
    // 440 Hz, then 660 Hz, then 440 Hz again, judged half a second inside each range.
    const double starts[3] = {0.5, 2.25, 3.5};
    const double tones[3] = {440, 660, 440};
    for (int k = 0; k < 3; ++k) {
        const size_t at = size_t(starts[k] * 44100);
        const double wanted = power(s, at, 4410, tones[k]), other = power(s, at, 4410, tones[k] == 440 ? 660 : 440);
        EXPECT_GT(wanted, 100 * other) << k;
    }
}

TEST(EditorMP3Only, OtherEntriesAreRefused) {
    TempDir dir("edkinds_mp3fade");
    const std::string a = fixturePath("ed_mp3_a.mp3");
    const std::string list = header() + "\"" + a + "\" A C 00:00:01:00 00:00:03:00\n\"" + a +
                             "\" A FI 00:00:04:00 00:00:05:00\n";
    const std::string out = dir / "out.mp3";
    const Result r = runEdit(dir, list, out, settings(1, QKZ_EDL::kFrameAccurate));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.errorsHave("Can't process non Cut entries in an MP3 only edit")) << r.errorText();
    EXPECT_FALSE(exists(out));
}

// ---------------------------------------------------------------------------- stills

// A still image between two cuts: one I picture a GOP, the span's frame count, and the cuts
// around it in place.
TEST(EditorStills, StillBetweenCuts) {
    TempDir dir("edkinds_still");
    const std::string a = fixturePath("pic_mark25.mpg"), still = fixturePath("ee_still.jpg");
    const std::string list = header() + "\"" + a + "\" VA C " + tc25(0) + " " + tc25(25) + "\n\"" + still +
                             "\" V C 00:00:00:00 00:00:02:00\n\"" + a + "\" VA C " + tc25(25) + " " + tc25(50) + "\n";
    const std::string out = dir / "out.mpg";
    const Result r = runEdit(dir, list, out, settings(4, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    EXPECT_EQ(frameCounts(out)["video"], 100);
    const std::string types = run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 " +
                                  quote(out) + " 2>/dev/null");
    std::vector<char> t;
    for (char c : types)
        if (c == 'I' || c == 'P' || c == 'B') t.push_back(c);
    ASSERT_EQ(t.size(), 100u);
    int intra = 0;
    for (int k = 25; k < 75; ++k) intra += t[size_t(k)] == 'I';
    EXPECT_GE(intra, 4);
    EXPECT_LE(intra, 6);
    const std::vector<Marker> m = markers(out);
    ASSERT_EQ(m.size(), 100u);
    for (int k = 0; k < 25; ++k) EXPECT_EQ(m[size_t(k)].n, k) << k;
    for (int k = 75; k < 100; ++k) EXPECT_EQ(m[size_t(k)].n, k - 50) << k;
}

// A VA still needs MPEG sound in the list; with it the still gets silence of its length.
TEST(EditorStills, StillWithSound) {
    TempDir dir("edkinds_stillva");
    const std::string a = fixturePath("pic_mark25.mpg"), still = fixturePath("ee_still.jpg");
    {
        const Result r = runEdit(dir, header() + "\"" + still + "\" VA C 00:00:00:00 00:00:01:00\n", dir / "o1.mpg",
                                 settings(4, QKZ_EDL::kFrameAccurate));
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.errorsHave("Can't process image source entries with audio (VA) unless there are also MPEG "
                                 "entries with audio."))
            << r.errorText();
    }
    const std::string list = header() + "\"" + a + "\" VA C " + tc25(0) + " " + tc25(25) + "\n\"" + still +
                             "\" VA C 00:00:00:00 00:00:02:00\n";
    const std::string out = dir / "o2.mpg";
    const Result r = runEdit(dir, list, out, settings(4, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText();
    EXPECT_EQ(strictDecode(out), "");
    EXPECT_EQ(frameCounts(out)["video"], 75);
    const std::vector<double> times = videoTimes(out);
    ASSERT_EQ(times.size(), 75u);
    const std::string raw = run("ffmpeg -nostdin -v error -copyts -i " + quote(out) +
                                " -map 0:a:0 -af aresample=async=1:min_hard_comp=0.001:first_pts=0 -ac 1 -ar 48000 "
                                "-f s16le - 2>/dev/null");
    const size_t n = raw.size() / 2;
    EXPECT_NEAR(double(n) / 48000.0, times.back() + 0.04, 0.03);
    int loudest = 0;
    for (size_t i = size_t((times[25] + 0.03) * 48000); i + 1 < n && i < size_t((times[74] - 0.03) * 48000); ++i)
        loudest = std::max(loudest, std::abs(int(int16_t(uint16_t(uint8_t(raw[2 * i]) | (uint8_t(raw[2 * i + 1]) << 8))))));
    EXPECT_LE(loudest, 1);
}

// A numbered series of stills is coded picture by picture.
TEST(EditorStills, NumberedSeriesIsCoded) {
    TempDir dir("edkinds_series");
    std::string series = fixturePath("ee_seq001.jpg");
    series.replace(series.size() - 7, 3, "%03d");
    series += ",1,70";
    const std::string out = dir / "out.mpg";
    const Result r = runEdit(dir, header() + "\"" + series + "\" V C\n", out, settings(2, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    EXPECT_EQ(frameCounts(out)["video"], 70);
}

// ---------------------------------------------------------------------------- advice

TEST(EditorAdvice, Texts) {
    // The buffer advice: 600 bytes short with a buffer of 229,376 bytes.
    EXPECT_EQ(QKZ_Editor::adviceTexts(4.2e6, 4e6, 600, 229376),
              std::vector<std::string>{"Video Buffer underflow. Try setting VBV buffer size to at least 231424 or try "
                                       "increasing the mux rate."});
    const double needed = 3456789.0;
    const std::string n = std::to_string(QKZ_Editor::roundBitRate(needed));
    EXPECT_EQ(QKZ_Editor::adviceTexts(needed - 1, needed, 0, 229376),
              std::vector<std::string>{"Mux rate too low. Should be set to at least " + n});
    EXPECT_EQ(QKZ_Editor::adviceTexts(needed * 1.1 + 1, needed, 0, 229376),
              std::vector<std::string>{"Mux rate higher than necessary. Should be set to " + n});
    // Within the band, or without a rate: nothing; a low rate hides the buffer advice.
    EXPECT_TRUE(QKZ_Editor::adviceTexts(needed, needed, 0, 229376).empty());
    EXPECT_TRUE(QKZ_Editor::adviceTexts(needed * 1.1, needed, 0, 229376).empty());
    EXPECT_TRUE(QKZ_Editor::adviceTexts(0, needed, 600, 229376).empty());
    EXPECT_EQ(QKZ_Editor::adviceTexts(needed - 1, needed, 600, 229376).size(), 1u);
    // A buffer size the user gave under a rate the packetizer chose: the low rate does not hide the
    // buffer advice (the run shows that line whatever the options); without any rate still none.
    const auto chosen = QKZ_Editor::adviceTexts(needed - 1, needed, 600, 229376, -1.0, true);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[1].rfind("Video Buffer underflow. ", 0), 0u) << chosen[1];
    EXPECT_TRUE(QKZ_Editor::adviceTexts(0, needed, 600, 229376, -1.0, true).empty());
    // Saturated, never wrapped.
    const auto huge = QKZ_Editor::adviceTexts(1e300, 1.0, INT32_MAX, INT32_MAX);
    ASSERT_EQ(huge.size(), 2u);
    EXPECT_EQ(huge[1].find("-"), std::string::npos) << huge[1];
}

// Real runs: a program stream with a mux rate too low and too high gets the advice, whose rate
// is judged against the streams ffmpeg extracts; so does one without a given rate, judged against
// the rate its packetizer chose from the stated rates (above what the pictures carry); a
// video-only output without a rate gets none.
TEST(EditorAdvice, RealRuns) {
    TempDir dir("edkinds_advice");
    const std::string a = fixturePath("pic_mark25.mpg");
    const std::string list = listText({{a, "12", "112"}});
    for (double rate : {1.0e6, 40.0e6, 0.0}) {
        SCOPED_TRACE(rate);
        Settings s = settings(4, QKZ_EDL::kFrameAccurate);
        if (rate > 0.0) s.configure = [rate](QKZ_Editor& e) { e.muxRate = rate; };
        const Result r = runEdit(dir, list, dir / "o.mpg", s);
        ASSERT_TRUE(r.ok) << r.errorText();
        const char* lead = rate > 0.0 && rate < 2e6 ? "Mux rate too low. Should be set to at least "
                                      : "Mux rate higher than necessary. Should be set to ";
        bool found = false;
        for (const auto& w : r.warnings) {
            if (w.message.find(lead) == std::string::npos) continue;
            found = true;
            const long advised = std::atol(w.message.c_str() + w.message.find(lead) + std::string(lead).size());
            // The elementary streams' rates over the edit's 100 frames (4 s), plus the packets'
            // share of a few percent.
            run("ffmpeg -nostdin -v error -y -i " + quote(dir / "o.mpg") + " -map 0:v -c copy -f mpeg2video " +
                quote(dir / "o.m2v") + " -map 0:a -c copy -f mp2 " + quote(dir / "o.mp2"));
            const double streams = double(readFile(dir / "o.m2v").size() + readFile(dir / "o.mp2").size()) * 8 / 4.0;
            EXPECT_GT(double(advised), streams) << w.message;
            EXPECT_LT(double(advised), streams * 1.15) << w.message;
        }
        EXPECT_TRUE(found) << r.logText();
    }
    for (int format : {2}) {
        const Result r = runEdit(dir, listText({{a, "12", "112", "V"}}), dir / "o.m2v",
                                 settings(format, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << r.errorText();
        for (const auto& w : r.warnings) {
            EXPECT_EQ(w.message.find("Mux rate"), std::string::npos) << w.message;
            EXPECT_EQ(w.message.find("Video Buffer"), std::string::npos) << w.message;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------- ready sources

namespace {

// Entries that carry handles holding no source fail the edit and leave no output.
TEST(EditorSegSrcEntries, EmptyHandlesFail) {
    TempDir dir("edkinds_ready");
    for (int kind : {5, 6}) {
        SCOPED_TRACE(kind);
        QKZ_EDL edl(true, true);
        if (kind == 5)
            edl.add(QKZ_VidSegSrcEntry(QKZ_VidSegSrcHndle()));
        else
            edl.add(QKZ_AudSegSrcEntry(QKZ_AudSegSrcHndle()));
        const std::string out = dir / "bad.mpg";
        const Result r = runEditList(edl, out, settings(4, QKZ_EDL::kFrameAccurate));
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(exists(out));
    }
}

}  // namespace
