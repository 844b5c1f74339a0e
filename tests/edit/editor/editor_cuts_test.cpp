// Whole edits of the marker streams: cuts of one file, frame and GOP accurate, into the output
// formats. Each output is judged by ffmpeg's strict decode, ffprobe's frame count, mpeg2dec,
// psreport or tsreport, the frame markers (which frames came out, in which order), the tones
// (the sound of each frame belongs to its picture) and the decoded pictures of untouched GOPs
// (identical to the source's).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "edit/support/EditHarness.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

struct Span {
    int in;
    int out;  // exclusive
};

struct CutCase {
    const char* name;
    const char* source;
    int format;
    int mode;  // 1 frame accurate, 2 GOP accurate
    std::vector<Span> spans;
    const char* extension;
    int gop = 12;  // the source's GOP length
};

std::ostream& operator<<(std::ostream& o, const CutCase& c) { return o << c.name; }

// Decoded frame sums of a source, by frame number, computed once per source.
const std::vector<std::string>& sourceSums(const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, std::vector<std::string>> cache;
    std::lock_guard<std::mutex> hold(lock);
    auto it = cache.find(path);
    if (it == cache.end()) it = cache.emplace(path, frameSums(path)).first;
    return it->second;
}

class EditorCuts : public ::testing::TestWithParam<CutCase> {};

TEST_P(EditorCuts, OutputIsThePlannedFramesInSync) {
    const CutCase& c = GetParam();
    TempDir dir(std::string("edcut_") + c.name);
    const std::string source = fixturePath(c.source);
    std::vector<Cut> cuts;
    for (const Span& s : c.spans) cuts.push_back({source, std::to_string(s.in), std::to_string(s.out), c.format == 1 ? "A" : "VA"});
    if (c.format == 2)
        for (Cut& k : cuts) k.mode = "V";
    const std::string out = dir / (std::string("out.") + c.extension);
    Settings s;
    s.format = c.format;
    s.editMode = c.mode;
    // A list of sound alone counts its times at a rate it states.
    const Result r = runEdit(dir, listText(cuts, c.format == 1 ? "# TCC FRAME RATE = 25\n" : ""), out, s);
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_TRUE(r.committed);
    EXPECT_TRUE(r.errors.empty()) << r.errorText();
    EXPECT_TRUE(hiddenFiles(dir.path()).empty()) << "a temporary file remains";

    EXPECT_EQ(strictDecode(out), "");
    const auto counts = frameCounts(out);
    const int format = c.format == 4 && std::string(c.source).find(".vob") != std::string::npos ? 8 : c.format;
    EXPECT_EQ(reportFaults(out, format), "");

    if (c.format == 1) {
        // Audio only: one raw MPEG audio stream, as long as the spans.
        const std::string probe = run("ffprobe -v error -show_entries format=format_name -of csv=p=0 " + quote(out));
        EXPECT_EQ(probe.substr(0, 3), "mp3") << probe;
        int frames = 0;
        for (const Span& sp : c.spans) frames += sp.out - sp.in;
        const double seconds = frames / 25.0;
        ASSERT_GT(counts.count("audio"), 0u);
        EXPECT_NEAR(counts.at("audio") * 0.024, seconds, 0.024 * 2 * double(c.spans.size()));  // whole frames inside each span
        return;
    }

    const std::vector<Marker> m = markers(out);
    ASSERT_GT(counts.count("video"), 0u);
    EXPECT_EQ(int(m.size()), counts.at("video"));
    const int decoded = mpeg2decFrames(out, format);
    if (decoded >= 0) {
        EXPECT_EQ(decoded, counts.at("video"));
    }

    // Which frames came out.
    std::vector<std::pair<int, int>> runs;  // [first, last + 1) of each contiguous run
    for (size_t i = 0; i < m.size(); ++i) {
        if (runs.empty() || m[i].n != runs.back().second) runs.push_back({m[i].n, m[i].n + 1});
        else runs.back().second++;
    }
    ASSERT_EQ(runs.size(), c.spans.size()) << "runs of consecutive frames";
    for (size_t k = 0; k < runs.size(); ++k) {
        const Span& want = c.spans[k];
        if (c.mode == 1) {
            EXPECT_EQ(runs[k].first, want.in) << "cut " << k;
            EXPECT_EQ(runs[k].second, want.out) << "cut " << k;
        } else {
            // Whole GOPs: from the first I picture at or after IN to the end of the GOP that holds
            // the frame before OUT.
            EXPECT_GE(runs[k].first, want.in) << "cut " << k;
            EXPECT_LT(runs[k].first, want.in + c.gop) << "cut " << k;
            EXPECT_GE(runs[k].second, want.out) << "cut " << k;
            EXPECT_LE(runs[k].second, want.out + c.gop + 2) << "cut " << k;
        }
    }

    // Untouched GOPs decode to the source's pictures.
    const std::vector<std::string> sums = frameSums(out);
    const std::vector<std::string>& src = sourceSums(source);
    ASSERT_EQ(sums.size(), m.size());
    int compared = 0;
    for (size_t i = 0; i < m.size(); ++i) {
        const int n = m[i].n;
        bool untouched = true;
        if (c.mode == 1) {
            // Frame accurate: the GOPs a cut falls in are coded again; frames a GOP and a B run
            // away from both ends are copied.
            for (const Span& sp : c.spans)
                if (n >= sp.in && n < sp.out && (n < sp.in + c.gop + 3 || n >= sp.out - c.gop - 3)) untouched = false;
        } else {
            // GOP accurate: the B pictures in front of a segment's first I picture lose a reference.
            for (const auto& run : runs)
                if (n >= run.first && n < run.first + 3) untouched = false;
        }
        if (!untouched || n < 0 || size_t(n) >= src.size()) continue;
        EXPECT_EQ(sums[i], src[size_t(n)]) << "frame " << n;
        ++compared;
    }
    bool anyCopied = c.mode == 2;
    for (const Span& sp : c.spans) anyCopied = anyCopied || sp.out - sp.in > 2 * (c.gop + 3);
    if (anyCopied) {
        EXPECT_GT(compared, 0);
    }

    if (c.format == 2) {
        const std::string probe = run("ffprobe -v error -show_entries format=format_name -of csv=p=0 " + quote(out));
        EXPECT_NE(probe.find("mpegvideo"), std::string::npos) << probe;
        EXPECT_EQ(counts.count("audio"), 0u);
        return;
    }

    // The sound of every frame away from a join is its own picture's.
    const std::vector<double> times = videoTimes(out);
    ASSERT_EQ(times.size(), m.size());
    const std::vector<int> t = tones(out, times, 0.04);
    int judged = 0;
    for (size_t i = 0; i < m.size(); ++i) {
        bool nearJoin = false;
        for (size_t k = 0, at = 0; k < runs.size(); ++k) {
            at += size_t(runs[k].second - runs[k].first);
            // The frame before a join and two after it: ffmpeg times the audio frames that
            // share a packet with the last frame of the segment before by that packet's stamp.
            if (i + 1 >= at && i <= at + 2) nearJoin = true;
        }
        if (nearJoin || t[i] < 0) continue;
        EXPECT_EQ(t[i], m[i].n % 32) << "frame " << i << " (marker " << m[i].n << ")";
        ++judged;
    }
    EXPECT_GT(judged, int(m.size()) * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EditorCuts,
    ::testing::Values(
        // IN and OUT on GOP starts, mid-GOP and inside B runs.
        CutCase{"ps_frame_five", "pic_mark25.mpg", 4, 1, {{12, 30}, {40, 53}, {61, 75}, {100, 137}, {200, 212}}, "mpg"},
        CutCase{"ps_gop_five", "pic_mark25.mpg", 4, 2, {{12, 30}, {40, 53}, {61, 75}, {100, 137}, {200, 212}}, "mpg"},
        CutCase{"ts_frame_two", "pic_mark25.ts", 5, 1, {{25, 62}, {130, 146}}, "ts"},
        CutCase{"ts_gop_one", "pic_mark25.ts", 5, 2, {{25, 62}}, "ts"},
        CutCase{"ts204_gop_two", "pic_mark25.mpg", 7, 2, {{25, 62}, {130, 146}}, "ts"},
        CutCase{"vob_ac3_frame_two", "ed_ac3.vob", 4, 1, {{20, 61}, {75, 101}}, "mpg"},
        CutCase{"m1_frame_one", "ed_m1.mpg", 3, 1, {{14, 60}}, "mpg"},
        CutCase{"m1_gop_two", "ed_m1.mpg", 3, 2, {{14, 60}, {80, 100}}, "mpg"},
        CutCase{"vcd_frame_one", "ed_vcd.mpg", 6, 1, {{31, 77}}, "mpg"},
        CutCase{"vo_frame_two", "pic_mark25.mpg", 2, 1, {{5, 31}, {50, 63}}, "m2v"},
        CutCase{"ao_two", "pic_mark25.mpg", 1, 1, {{10, 60}, {100, 150}}, "mp2"}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// An OUT far past the source's end ends the entry where the pictures end: the sound, padded
// with silence where the source's sound ends early, stops there too instead of running on to
// the OUT (which would write hours of silence), and the next entry follows at once.
TEST(EditorCuts, AnOutPastTheEndEndsTheSoundWithThePictures) {
    struct Case {
        const char* name;
        const char* source;
        int format;
        int mode;
        const char* extension;
    };
    const Case cases[] = {
        {"ps frame accurate", "pic_mark25.mpg", 4, QKZ_EDL::kFrameAccurate, "mpg"},
        {"ps GOP accurate", "pic_mark25.mpg", 4, QKZ_EDL::kGOPAccurate, "mpg"},
        {"ts GOP accurate", "pic_mark25.ts", 5, QKZ_EDL::kGOPAccurate, "ts"},
        {"vob ac3 frame accurate", "ed_ac3.vob", 4, QKZ_EDL::kFrameAccurate, "mpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("edpastend");
        const std::string src = fixturePath(c.source);
        const int frames = frameCounts(src)["video"];
        ASSERT_GT(frames, 60);
        const std::string out = dir / (std::string("out.") + c.extension);
        // 100,000 frames is more than an hour at 25 Hz.
        const Result r = runEdit(dir, listText({{src, "24", "100000"}, {src, "0", "24"}}), out,
                                 settings(c.format, c.mode));
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_EQ(strictDecode(out), "");
        // About the size of the same list with OUT at the source's last frame.
        const std::string atEnd = dir / (std::string("at_end.") + c.extension);
        const Result e = runEdit(dir, listText({{src, "24", std::to_string(frames)}, {src, "0", "24"}}), atEnd,
                                 settings(c.format, c.mode));
        ASSERT_TRUE(e.ok) << e.errorText();
        EXPECT_LT(double(std::filesystem::file_size(out)), 1.05 * double(std::filesystem::file_size(atEnd)));
        const std::vector<double> video = videoTimes(out);
        const std::vector<double> audio = audioPacketTimes(out);
        ASSERT_FALSE(video.empty());
        ASSERT_FALSE(audio.empty());
        EXPECT_NEAR(double(video.size()), double(frames), 12.0);
        const double videoEnd = *std::max_element(video.begin(), video.end()) + 0.04;
        EXPECT_LT(*std::max_element(audio.begin(), audio.end()), videoEnd + 0.1);
    }
}

// The layout of each systems format: stream ids, PIDs, packet size, VCD acceptance.
TEST(EditorLayout, StreamsSitWhereTheFormatPutsThem) {
    TempDir dir("edlayout");
    const std::string mark = fixturePath("pic_mark25.mpg");
    {
        const std::string out = dir / "ps.mpg";
        const Result r = runEdit(dir, listText({{mark, "12", "40"}}), out, settings(4, 2));
        ASSERT_TRUE(r.ok) << r.errorText();
        const std::string ids = run("ffprobe -v error -show_entries stream=id,codec_name -of csv=p=0 " + quote(out));
        EXPECT_NE(ids.find("mpeg2video,0x1e0"), std::string::npos) << ids;
        EXPECT_NE(ids.find("mp2,0x1c0"), std::string::npos) << ids;
    }
    {
        const std::string out = dir / "vob.mpg";
        Settings s = settings(4, 2);
        const Result r = runEdit(dir, listText({{fixturePath("ed_ac3.vob"), "12", "40"}}), out, s);
        ASSERT_TRUE(r.ok) << r.errorText();
        const std::string ids = run("ffprobe -v error -show_entries stream=id,codec_name -of csv=p=0 " + quote(out));
        EXPECT_NE(ids.find("ac3,0x80"), std::string::npos) << ids;
        EXPECT_TRUE(r.logHas("Output format: VOB")) << r.logText();
    }
    for (int format : {5, 7}) {
        const std::string out = dir / (format == 5 ? "a.ts" : "b.ts");
        const Result r = runEdit(dir, listText({{mark, "12", "40"}}), out, settings(format, 2));
        ASSERT_TRUE(r.ok) << r.errorText();
        const std::string probe = run("ffprobe -v error -show_entries program=program_id,pmt_pid,pcr_pid:stream=id,codec_name "
                                      "-of compact " + quote(out));
        EXPECT_NE(probe.find("program_id=1|"), std::string::npos) << probe;
        EXPECT_NE(probe.find("pmt_pid=16|"), std::string::npos) << probe;
        EXPECT_NE(probe.find("pcr_pid=17"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=mpeg2video|id=0x11"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=mp2|id=0x12"), std::string::npos) << probe;
        const std::vector<uint8_t> bytes = readFile(out);
        const size_t packet = format == 5 ? 188 : 204;
        ASSERT_EQ(bytes.size() % packet, 0u);
        for (size_t at = 0; at < bytes.size(); at += packet) ASSERT_EQ(bytes[at], 0x47) << at;
    }
    {
        const std::string out = dir / "vcd.mpg";
        const Result r = runEdit(dir, listText({{fixturePath("ed_vcd.mpg"), "12", "60"}}), out, settings(6, 2));
        ASSERT_TRUE(r.ok) << r.errorText();
        int status = 0;
        const std::string said = run("cd " + quote(dir.path()) + " && vcdimager -t vcd2 -c v.cue -b v.bin " + quote(out) +
                                         " 2>&1",
                                     &status);
        EXPECT_EQ(status, 0) << said;
    }
}

}  // namespace
