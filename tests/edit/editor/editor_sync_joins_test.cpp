// Sound that lasts as long as the pictures across any number of joins, in every output. The
// sources (sync_joins.sh) show a white picture every 25 frames with a 40 ms tone burst at the
// same instant; lists of 1 to 50 joins of them are judged by tools we did not write (ffprobe
// and ffmpeg's decoders, through tests/edit/support/sync_judge.py):
// - the sound lasts as long as the pictures, and ends where they end, within half an audio frame;
// - every burst lies within half an audio frame of its flash, measured from the decoded pictures
//   and sound against the source's own offset (plus 3 ms: an edge is found in 1 ms windows of
//   sound whose coder smears it over a few milliseconds), by its onset or its end, whichever
//   is nearer (a join cuts the sound within a frame of one edge and smears that one more);
// - the audio stamps follow one another with no gap or overlap above 1 ms;
// - the elementary outputs carry the same frames as the multiplexed one, and muxed again by
//   ffmpeg and by mplex they keep the bound at the last flash.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "edit/support/EditHarness.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

constexpr double kOnsetSlack = 0.003;  // seconds
constexpr double kStampSlack = 0.001;
constexpr int kSourceFrames = 150;

struct Facts {
    std::map<std::string, double> v;
    std::string text;  // the judge's own words, shown when a fact is missing
    double operator[](const std::string& k) const {
        const auto it = v.find(k);
        return it == v.end() ? NAN : it->second;
    }
};

// The burst's own offsets from its flash in a source: of its onset and of its end.
struct Reference {
    double begin = 0.0, end = 0.0;
};

Facts judge(const std::string& file, Reference reference = {}) {
    // The judge beside the other editor-test tools, wherever the tests run from.
    const std::string script = std::string(VANTRO_EDIT_TEST_SUPPORT) + "/sync_judge.py";
    std::ostringstream ref;
    ref.precision(9);
    ref << reference.begin << " " << reference.end;
    Facts f;
    f.text = run("python3 " + quote(script) + " " + quote(file) + " " + ref.str() + " 2>&1");
    std::istringstream line(f.text);
    std::string item;
    while (line >> item) {
        const size_t eq = item.find('=');
        if (eq != std::string::npos) f.v[item.substr(0, eq)] = std::stod(item.substr(eq + 1));
    }
    return f;
}

// The burst's own offsets from its flash in a source, judged once per source.
Reference sourceOffset(const std::string& name) {
    static std::map<std::string, Reference> known;
    const auto it = known.find(name);
    if (it != known.end()) return it->second;
    const Facts f = judge(fixturePath(name));
    return known[name] = Reference{f["lastbegin"], f["lastend"]};
}

struct SyncCase {
    const char* name;
    std::vector<const char*> sources;
    int joins;
    int format;      // 4 PS, 5 TS, 6 VCD
    int shortest, longest;  // frames of a cut
    unsigned seed;
    bool elementary;  // also the audio and video elementary outputs of the same list
    int mode = QKZ_EDL::kFrameAccurate;
};

std::ostream& operator<<(std::ostream& o, const SyncCase& c) { return o << c.name; }

// Checks one output; `what` names it in failures.
void expectInSync(const std::string& out, Reference reference, bool stamped, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(strictDecode(out), "");
    const Facts f = judge(out, reference);
    const double half = f["frame"] / 2.0;
    ASSERT_GT(f["frame"], 0.0) << f.text;
    EXPECT_LE(std::fabs(f["audio"] - f["video"]), half + 1e-4) << "audio " << f["audio"] << " video " << f["video"];
    if (stamped) {
        EXPECT_LE(std::fabs(f["aend"] - f["vend"]), half + 1e-4) << "ends " << f["aend"] << " " << f["vend"];
        EXPECT_LE(f["jump"], kStampSlack);
    }
    EXPECT_GT(f["flashes"], 0.0);
    EXPECT_LE(f["worst"], half + kOnsetSlack);
    EXPECT_LE(std::fabs(f["last"]), half + kOnsetSlack);
}

class SyncJoins : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncJoins, SoundKeepsToThePictures) {
    const SyncCase& c = GetParam();
    TempDir dir(std::string("syncjoins_") + c.name);
    std::mt19937 random(c.seed);
    std::vector<Cut> cuts;
    for (int k = 0; k <= c.joins; ++k) {
        const int length = c.shortest + int(random() % unsigned(c.longest - c.shortest + 1));
        const int in = int(random() % unsigned(kSourceFrames - length));
        cuts.push_back({fixturePath(c.sources[size_t(k) % c.sources.size()]), std::to_string(in),
                        std::to_string(in + length)});
    }
    const std::string list = listText(cuts);
    const std::string out = dir / (c.format == 5 ? "out.ts" : "out.mpg");
    const Result r = runEdit(dir, list, out, settings(c.format, c.mode));
    ASSERT_TRUE(r.ok) << r.errorText();
    // Every source has its flashes at the same offset from its bursts.
    const Reference reference = sourceOffset(c.sources[0]);
    expectInSync(out, reference, true, "multiplexed");
    if (!c.elementary) return;

    const std::string sound = dir / "out.mp2", pictures = dir / "out.m2v", remuxed = dir / "remuxed.mpg";
    const Result a = runEdit(dir, list, sound, settings(1, c.mode));
    ASSERT_TRUE(a.ok) << a.errorText();
    const Result v = runEdit(dir, list, pictures, settings(2, c.mode));
    ASSERT_TRUE(v.ok) << v.errorText();
    // The same frames as the multiplexed output's.
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + quote(out) + " -map 0:a -c copy -f mp2 - | md5sum"),
              run("md5sum < " + quote(sound)));
    // Muxed again from 0 by a multiplexer we did not write.
    run("ffmpeg -nostdin -v error -y -i " + quote(pictures) + " -i " + quote(sound) + " -c copy -f vob " +
        quote(remuxed));
    expectInSync(remuxed, reference, false, "elementary outputs muxed again");
    // And as a DVD author muxes them, by mplex, which buffers and stamps the streams its own way.
    const std::string authored = dir / "authored.mpg";
    run("mplex -v 0 -f 8 -o " + quote(authored) + " " + quote(pictures) + " " + quote(sound) + " 2>&1");
    expectInSync(authored, reference, false, "elementary outputs muxed again by mplex");
}

// Entries that make their sound: a gap in the record time line (black and silence), a dissolve
// (a fade out and a fade in) and pictures of a video-only cut last exactly as long as their
// pictures, and the cuts after them stay in sync.
TEST(SyncJoinsKinds, BlackDissolveAndVideoOnlyLastAsLongAsTheirPictures) {
    const std::string a = fixturePath("sj_a.mpg"), b = fixturePath("sj_b.mpg");
    const std::string head = "# TYPE=EDL\n# VERSION=3.0.0\n";
    std::string gap = head;
    for (const char* mode : {"V", "A"})
        gap += "\"" + a + "\" " + mode + " C 00:00:00:00 00:00:01:03 00:00:00:00 00:00:01:03\n";
    for (const char* mode : {"V", "A"})
        gap += "\"" + a + "\" " + mode + " C 00:00:02:00 00:00:03:11 00:00:02:07 00:00:03:18\n";
    const std::string dissolve = head + "\"" + a + "\" VA C 0 37\n\"" + a + "\" VA C 37 37\n\"" + b +
                                 "\" VA D 25 10 80\n\"" + a + "\" VA C 20 61\n";
    // Pictures without sound of their own, at the start and between two cuts: silent frames
    // fill them.
    const std::string pictures = listText({{a, "2", "24", "V"}, {a, "20", "47"}, {b, "60", "71", "V"}, {a, "70", "106"}});
    const Reference reference = sourceOffset("sj_a.mpg");
    for (const auto& [name, list] :
         {std::pair{"gap", gap}, std::pair{"dissolve", dissolve}, std::pair{"pictures", pictures}}) {
        TempDir dir(std::string("syncjoins_") + name);
        const std::string out = dir / "out.mpg";
        const Result r = runEdit(dir, list, out, settings(4, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << name << ": " << r.errorText();
        expectInSync(out, reference, true, name);
    }
}

// Pictures without sound of their own before the first cut, between cuts and after the last one
// under AC-3 sound, which has no silent source: coded AC-3 silent frames fill them, so the sound
// lasts as long as the pictures to the end, with no gap in its stamps, the cuts after the silence
// in sync, and a transport stream declares the sound that starts after the first pictures. The
// video-only ranges hold no flash.
struct SilenceCase {
    const char* name;
    const char* source;
    int format;  // 4 PS, 5 TS
};

TEST(SyncJoinsKinds, PicturesWithoutSoundGetSilenceOfTheSoundsForm) {
    const SilenceCase cases[] = {
        {"ac3_ps", "sj_ac3.vob", 4},
        {"ac3_ts", "sj_ac3.vob", 5},
    };
    for (const SilenceCase& c : cases) {
        const std::string a = fixturePath(c.source);
        const std::string list =
            listText({{a, "2", "24", "V"}, {a, "20", "47"}, {a, "60", "71", "V"}, {a, "70", "106"}, {a, "105", "124", "V"}});
        TempDir dir(std::string("syncjoins_silence_") + c.name);
        const std::string out = dir / (c.format == 5 ? "out.ts" : "out.mpg");
        const Result r = runEdit(dir, list, out, settings(c.format, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << c.name << ": " << r.errorText();
        expectInSync(out, sourceOffset(c.source), true, c.name);
    }
}

// Gaps of the record time line under AC-3 sound: black with silence (a gap on both lines) and a
// gap of the sound alone between two sound lines under unbroken pictures. Coded AC-3 silence
// fills each for as long as its pictures last, so the sound after it stays in sync (closed up,
// the sound ran 0.6 s and more short and every later burst came early).
TEST(SyncJoinsKinds, GapsUnderAC3SoundGetAC3Silence) {
    const std::string a = "\"" + fixturePath("sj_ac3.vob") + "\" ";
    const std::string head = "# TYPE=EDL\n# VERSION=3.0.0\n";
    std::string black = head;
    for (const char* mode : {"V", "A"})
        black += a + mode + " C 00:00:00:00 00:00:01:03 00:00:00:00 00:00:01:03\n";
    for (const char* mode : {"V", "A"})
        black += a + mode + " C 00:00:02:00 00:00:03:11 00:00:02:07 00:00:03:18\n";
    // The sound's gap lies between two flashes, so every flash keeps its burst.
    const std::string sound = head + a + "V C 00:00:00:00 00:00:03:00 00:00:00:00 00:00:03:00\n" + a +
                              "A C 00:00:00:00 00:00:01:05 00:00:00:00 00:00:01:05\n" + a +
                              "A C 00:00:01:20 00:00:03:00 00:00:01:20 00:00:03:00\n";
    const struct {
        const char* name;
        const std::string& list;
        int format;  // 4 PS, 5 TS
    } cases[] = {{"black_ps", black, 4}, {"black_ts", black, 5}, {"sound_gap_ps", sound, 4}, {"sound_gap_ts", sound, 5}};
    for (const auto& c : cases) {
        TempDir dir(std::string("syncjoins_ac3gap_") + c.name);
        const std::string out = dir / (c.format == 5 ? "out.ts" : "out.mpg");
        const Result r = runEdit(dir, c.list, out, settings(c.format, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << c.name << ": " << r.errorText();
        expectInSync(out, sourceOffset("sj_ac3.vob"), true, c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SyncJoins,
    ::testing::Values(SyncCase{"ps_1_one", {"sj_a.mpg"}, 1, 4, 13, 95, 1, false},
                      SyncCase{"ts_2_three", {"sj_a.mpg", "sj_b.mpg", "sj_c.mpg"}, 2, 5, 13, 95, 2, false},
                      SyncCase{"ps_12_one", {"sj_a.mpg"}, 12, 4, 13, 95, 3, true},
                      SyncCase{"ts_12_three", {"sj_a.mpg", "sj_b.mpg", "sj_c.mpg"}, 12, 5, 13, 95, 4, false},
                      SyncCase{"ps_50_three", {"sj_a.mpg", "sj_b.mpg", "sj_c.mpg"}, 50, 4, 5, 20, 5, true},
                      SyncCase{"ts_50_one", {"sj_a.mpg"}, 50, 5, 5, 20, 6, false},
                      SyncCase{"ac3_12_one", {"sj_ac3.vob"}, 12, 4, 13, 95, 7, false},
                      SyncCase{"mp3_12_one", {"sj_mp3.mpg"}, 12, 4, 13, 95, 11, false},
                      SyncCase{"ac3_ts_50_one", {"sj_ac3.vob"}, 50, 5, 5, 20, 8, false},
                      SyncCase{"vcd_12_one", {"sj_vcd.mpg"}, 12, 6, 13, 95, 9, false},
                      SyncCase{"vcd_50_one", {"sj_vcd.mpg"}, 50, 6, 5, 20, 10, false},
                      // GOP accurate: whole pictures of intra-coded sources, the same rule.
                      SyncCase{"gop_12_three", {"sj_a.mpg", "sj_b.mpg", "sj_c.mpg"}, 12, 4, 13, 95, 12, false,
                               QKZ_EDL::kGOPAccurate}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// An MPEG audio elementary stream whose bit rate changes (192 then 256 kbit/s, joined by cat) is
// cut exactly, by frames of their own sizes: the output is the run of the source's frames from
// the one whose start lies nearest IN, as many as leave the sound within half a frame of the
// span (IN and OUT are frames at 29.97 Hz, the rate of a list without pictures).
struct RateCut {
    int in, out;
};

TEST(SyncJoinsRates, ChangingBitRateCutsExactly) {
    using namespace vantro::test;
    using namespace vantro::test::edit;
    const std::string source = fixturePath("sj_rates.mp2");
    std::vector<int64_t> starts;  // every frame's first byte, and the end of the last
    {
        std::istringstream rows(run("ffprobe -v error -show_entries packet=pos,size -of csv=p=0 " + quote(source)));
        std::string row;
        while (std::getline(rows, row)) {
            const size_t comma = row.find(',');
            if (comma == std::string::npos) continue;
            const int64_t pos = std::stoll(row.substr(0, comma)), size = std::stoll(row.substr(comma + 1));
            if (starts.empty()) starts.push_back(pos);
            starts.push_back(pos + size);
        }
    }
    ASSERT_EQ(starts.size(), 251u);  // 6 s of 24 ms frames
    std::string bytes;
    {
        std::ifstream f(source, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    const RateCut cuts[] = {{15, 45}, {60, 80}, {80, 120}, {88, 178}, {100, 170}};
    for (const RateCut& c : cuts) {
        SCOPED_TRACE(std::to_string(c.in) + "-" + std::to_string(c.out));
        TempDir dir("syncjoins_rates");
        const std::string out = dir / "out.mp2";
        const Result r =
            runEdit(dir, listText({{source, std::to_string(c.in), std::to_string(c.out), "A"}}), out,
                    settings(1, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << r.errorText();
        const double frame = 2160.0, in = c.in * 3003.0, span = (c.out - c.in) * 3003.0;
        const int64_t first = std::llround(in / frame);
        int64_t n = 0;
        while ((double(n) + 1.0) * frame - span <= frame / 2.0) ++n;
        ASSERT_LE(size_t(first + n), starts.size() - 1);
        std::ifstream f(out, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == bytes.substr(size_t(starts[size_t(first)]), size_t(starts[size_t(first + n)] - starts[size_t(first)])))
            << "got " << got.size() << " bytes, frames " << first << " to " << first + n;
    }
}

}  // namespace

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

// Recordings as receivers leave them (recordings.sh: the flash-and-burst pictures and sound of
// one transport stream, damaged). Remuxed, cut frame-accurately and cut by GOPs into a transport
// stream, each keeps its sound with its pictures: every burst within half an audio frame of its
// flash (as above), the sound as long as the pictures' places (from the first picture's stamp to
// the end of the last one's, places left empty by damage included) within half a frame, no gap
// in the sound's stamps, and the pictures on as many places as the range holds.
// - A 2 s hole in the reception (rc_hole): the pictures keep the time lost as empty places, and
//   so does the sound, silence filling it (it closed up: every burst after the hole came 2 s
//   early).
// - Every 50th packet lost (rc_drop50), cut by GOPs: the pictures lost before the GOP cut at
//   moved the output's pictures on by their places (the sound led by 0.4 s at every IN).
// - A programme change 4 s in (frame 100) moves the video, the sound and the PMT to new PIDs,
//   announced by a PAT and PMT of a new version (rc_psi) or of the same one (rc_psi_same): the
//   reader follows the program to its new PIDs, before, across and after the change, and every
//   picture is written. (It kept to the old ones: a remux wrote half the pictures, a cut before
//   the change no sound, one after it failed.)
struct RecordingCase {
    const char* name;
    const char* source;
    const char* in;  // "" for the whole file
    const char* out;
    int mode;
    int places;   // of the output's pictures
    bool whole;   // no picture lost: every place holds one
};

std::ostream& operator<<(std::ostream& o, const RecordingCase& c) { return o << c.name; }

class SyncRecordings : public ::testing::TestWithParam<RecordingCase> {};

TEST_P(SyncRecordings, SoundKeepsToThePictures) {
    const RecordingCase& c = GetParam();
    TempDir dir(std::string("syncrec_") + c.name);
    const std::string out = dir / "out.ts";
    const Result r = runEdit(dir, listText({{fixturePath(c.source), c.in, c.out}}), out, settings(5, c.mode));
    ASSERT_TRUE(r.ok) << r.errorText();
    EXPECT_EQ(strictDecode(out), "");
    const Facts f = judge(out, sourceOffset("rc_base.ts"));
    const double half = f["frame"] / 2.0;
    ASSERT_GT(f["frame"], 0.0) << f.text;
    EXPECT_NEAR(f["vspan"], c.places * 0.04, 1e-3) << f.text;
    if (c.whole) {
        EXPECT_EQ(frameCounts(out)["video"], c.places);
    }
    EXPECT_LE(std::fabs(f["audio"] - f["vspan"]), half + 1e-4) << f.text;
    EXPECT_LE(f["jump"], kStampSlack) << f.text;
    EXPECT_GT(f["flashes"], 0.0) << f.text;
    EXPECT_LE(f["worst"], half + kOnsetSlack) << f.text;
}

constexpr int kFrame = QKZ_EDL::kFrameAccurate;
constexpr int kGop = QKZ_EDL::kGOPAccurate;

INSTANTIATE_TEST_SUITE_P(
    Damage, SyncRecordings,
    ::testing::Values(RecordingCase{"hole_remux", "rc_hole.ts", "", "", kFrame, 200, false},
                      RecordingCase{"hole_cut", "rc_hole.ts", "30", "170", kFrame, 140, false},
                      RecordingCase{"hole_gop", "rc_hole.ts", "30", "170", kGop, 136, false},
                      RecordingCase{"drop_cut", "rc_drop50.ts", "30", "170", kFrame, 140, false},
                      RecordingCase{"drop_gop_5", "rc_drop50.ts", "5", "190", kGop, 184, false},
                      RecordingCase{"drop_gop_30", "rc_drop50.ts", "30", "170", kGop, 136, false},
                      RecordingCase{"drop_gop_60", "rc_drop50.ts", "60", "190", kGop, 136, false},
                      RecordingCase{"psi_remux", "rc_psi.ts", "", "", kFrame, 200, true},
                      RecordingCase{"psi_before", "rc_psi.ts", "10", "90", kFrame, 80, true},
                      RecordingCase{"psi_across", "rc_psi.ts", "30", "170", kFrame, 140, true},
                      RecordingCase{"psi_after", "rc_psi.ts", "120", "190", kFrame, 70, true},
                      RecordingCase{"psi_gop", "rc_psi.ts", "30", "170", kGop, 136, true},
                      RecordingCase{"psi_same_remux", "rc_psi_same.ts", "", "", kFrame, 200, true},
                      RecordingCase{"psi_same_after", "rc_psi_same.ts", "120", "190", kFrame, 70, true}),
    [](const ::testing::TestParamInfo<RecordingCase>& info) { return std::string(info.param.name); });

}  // namespace
