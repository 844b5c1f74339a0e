// One vbv_delay rule an output. A source whose header states a rate over pictures stamped 0xFFFF
// is a variable-rate stream whose rate field is a maximum: every picture of its edits (copies,
// re-coded frames at a frame-accurate IN, dissolves, fades, black) carries 0xFFFF. A source with
// real delays gives a constant-rate output: every picture carries the delay the buffer really
// holds, as a walk of the output's bytes at its stated rate confirms, never a saturated 65534
// or 65535 standing in for one.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "edit/support/EditHarness.h"
#include "edit/support/VbvWalk.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

std::string header() { return "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n"; }

std::string quoted(const char* fixture) { return "\"" + fixturePath(fixture) + "\""; }

struct RuleCase {
    const char* name;
    int format;  // 4 program stream, 5 transport stream
    std::string list;
    int pictures;
    bool variable;  // every picture 0xFFFF; else the walk confirms every delay
};

std::vector<RuleCase> ruleCases() {
    // cut_splice_a/b: header 2 Mbit/s, pictures 0xFFFF. cut_sif: 3 Mbit/s with real delays.
    const std::string a = quoted("cut_splice_a.mpg"), b = quoted("cut_splice_b.mpg"), s = quoted("cut_sif.mpg");
    // dr_cbr2m: 2 Mbit/s (cut_splice_a's stated rate) with real delays; dr_low: 2 Mbit/s stated
    // over pictures of 600 kbit/s, stamped 0xFFFF. seam_mid: 3 Mbit/s with real delays;
    // seam_vbr: no stated rate.
    const std::string c = quoted("dr_cbr2m.mpg"), l = quoted("dr_low.mpg");
    const std::string r = quoted("seam_mid.mpg"), u = quoted("seam_vbr.mpg");
    return {
        {"stated maximum, frame-accurate cut (PS)", 4, a + " VA C 00:00:00:05 00:00:01:20\n", 40, true},
        {"stated maximum, dissolve and fade-out (TS)", 5,
         a + " VA C 00:00:00:05 00:00:01:00\n" + a + " VA C 00:00:01:00 00:00:01:00\n" + b +
             " VA D 12 00:00:00:00 00:00:01:00\n" + b + " VA FO 00:00:01:00 00:00:01:12\n",
         57, true},
        {"stated maximum, black between two cuts (PS)", 4,
         a + " V C 00:00:00:00 00:00:01:00 00:00:00:00 00:00:01:00\n" + a +
             " A C 00:00:00:00 00:00:01:00 00:00:00:00 00:00:01:00\n" + b +
             " V C 00:00:00:07 00:00:01:00 00:00:02:00 00:00:02:18\n" + b +
             " A C 00:00:00:07 00:00:01:00 00:00:02:00 00:00:02:18\n",
         68, true},
        {"real delays, frame-accurate cut (PS)", 4, s + " VA C 00:00:00:05 00:00:02:20\n", 65, false},
        // Mixed lists: the first file's rule holds for the whole output. A stated-maximum copy
        // after real delays takes the model's delays (stuffed where its pictures run so far below
        // the rate that the buffer would overflow or hold more than a delay can say); a list with
        // a file that states no rate declares none, so every picture says so.
        {"real delays then a stated maximum (PS)", 4,
         c + " VA C 00:00:00:05 00:00:01:00\n" + a + " VA C 00:00:00:05 00:00:01:05\n", 45, false},
        {"real delays then a stated maximum far below it (TS)", 5,
         c + " VA C 00:00:00:05 00:00:01:00\n" + l + " VA C 00:00:00:05 00:00:01:20\n", 60, false},
        {"stated maximum then real delays (PS)", 4,
         a + " VA C 00:00:00:05 00:00:01:00\n" + c + " VA C 00:00:00:05 00:00:01:05\n", 45, true},
        {"real delays then an unstated rate (TS)", 5,
         r + " VA C 00:00:00:05 00:00:01:00\n" + u + " VA C 00:00:00:05 00:00:01:05\n", 45, true},
        {"unstated rate then real delays (PS)", 4,
         u + " VA C 00:00:00:05 00:00:01:00\n" + r + " VA C 00:00:00:05 00:00:01:05\n", 45, true},
        // A frame-accurate cut into a second file at the same rate: the re-coded head ends a
        // little above the delay the kept GOP behind it was made for, which that GOP, made for
        // a full buffer, must not carry into an overflow.
        {"real delays, cut into a second file at the same rate (TS)", 5,
         quoted("seam_hi.mpg") + " VA C 00:00:00:07 00:00:02:05\n" + quoted("seam_closed.mpg") +
             " VA C 00:00:00:03 00:00:01:05\n",
         75, false},
        {"real delays, dissolve (TS)", 5,
         s + " VA C 00:00:00:05 00:00:01:00\n" + s + " VA C 00:00:01:00 00:00:01:00\n" + s +
             " VA D 12 00:00:02:00 00:00:03:00\n",
         45, false},
    };
}

class DelayRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(DelayRule, OneRuleForEveryPicture) {
    const RuleCase& c = GetParam();
    TempDir dir("delay_rule");
    const std::string out = dir / (c.format == 5 ? "out.ts" : "out.mpg");
    const Result r = runEdit(dir, header() + c.list, out, settings(c.format, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    const std::string es = run("ffmpeg -nostdin -v error -i " + quote(out) + " -map 0:v:0 -c copy -f mpeg2video - 2>/dev/null");
    const VbvWalk walk = walkVbv(std::vector<uint8_t>(es.begin(), es.end()));
    ASSERT_EQ(walk.pictures, c.pictures);
    if (c.variable) {
        EXPECT_EQ(walk.variableDelays, walk.pictures);
    } else {
        EXPECT_TRUE(walk.passes()) << walk.firstProblem;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DelayRule, ::testing::ValuesIn(ruleCases()),
                         [](const ::testing::TestParamInfo<RuleCase>& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Coded pictures of every kind (black for a gap in the record time line, a still, fades from
// and to black) between copies of sources with and without a stated rate, into each container:
// the output decodes strictly, holds the pictures asked for and keeps one delay rule.
struct KindCase {
    const char* name;
    int format;  // 2 video elementary stream, 4 program stream, 5 transport stream
    const char* source;
    const char* kind;  // "gap", "still" or "fades"
    int pictures;
    bool variable;  // every picture 0xFFFF; else none
};

std::string kindList(const KindCase& c) {
    const std::string src = quoted(c.source);
    const std::string kind = c.kind;
    std::string list = header();
    if (kind == "gap") {
        // Separate picture and sound lines with one second of nothing between their pieces.
        for (const char* line : {" V C ", " A C "}) {
            list += src + line + "00:00:00:00 00:00:01:00 00:00:00:00 00:00:01:00\n";
            list += src + line + "00:00:01:00 00:00:02:00 00:00:02:00 00:00:03:00\n";
        }
    } else if (kind == "still") {
        list += src + " VA C 00:00:00:00 00:00:01:00\n" + quoted("ee_still.jpg") + " V C 0 25\n" + src +
                " VA C 00:00:01:00 00:00:02:00\n";
    } else {
        list += src + " VA FI 00:00:00:00 00:00:01:00\n" + src + " VA C 00:00:01:00 00:00:01:12\n" + src +
                " VA FO 00:00:01:12 00:00:02:00\n";
    }
    return list;
}

class CodedKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(CodedKinds, StrictCountedAndOneRule) {
    const KindCase& c = GetParam();
    TempDir dir("coded_kinds");
    const std::string out = dir / (c.format == 5 ? "out.ts" : c.format == 2 ? "out.m2v" : "out.mpg");
    const Result r = runEdit(dir, kindList(c), out, settings(c.format, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    EXPECT_EQ(frameCounts(out)["video"], c.pictures);
    const std::string es = run("ffmpeg -nostdin -v error -i " + quote(out) + " -map 0:v:0 -c copy -f mpeg2video - 2>/dev/null");
    const VbvWalk walk = walkVbv(std::vector<uint8_t>(es.begin(), es.end()));
    ASSERT_EQ(walk.pictures, c.pictures);
    EXPECT_EQ(walk.variableDelays, c.variable ? walk.pictures : 0);
    // The copies of a source that runs its buffer full meet black, a still or a fade that the
    // buffer hands over to and from: neither side may overflow it.
    if (!c.variable) {
        EXPECT_TRUE(walk.passes()) << walk.firstProblem;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodedKinds,
    ::testing::Values(KindCase{"gap_no_stated_rate_es", 2, "seam_vbr.mpg", "gap", 75, true},
                      KindCase{"still_stated_maximum_ps", 4, "cut_splice_a.mpg", "still", 75, true},
                      KindCase{"still_no_stated_rate_ts", 5, "seam_vbr.mpg", "still", 75, true},
                      KindCase{"fades_stated_maximum_es", 2, "cut_splice_a.mpg", "fades", 50, true},
                      KindCase{"gap_real_delays_ps", 4, "cut_sif.mpg", "gap", 75, false},
                      KindCase{"still_real_delays_es", 2, "cut_sif.mpg", "still", 75, false},
                      KindCase{"fades_real_delays_ts", 5, "cut_sif.mpg", "fades", 50, false}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

}  // namespace
