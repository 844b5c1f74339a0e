// The start of a multiplex judged by its own clock: every picture of the output, the opening
// ones above all, is complete in the decoder's buffer by its decoding time as the stream's SCRs
// or PCRs deliver it. The start delay came from the buffers' fill time alone, which left less
// than the first picture's own vbv_delay behind the first video byte: the opening pictures of
// these outputs arrived up to 2,481 ticks late. Sources are small constant-rate streams made by
// ffmpeg at test time (352x288, 2 s, real vbv_delay in every picture).
// VCD tracks honour their first picture's own vbv_delay. The other multiplexes walk their
// opening in a trial multiplex and start later only where a picture would otherwise be late, as
// far as that needs: an opening that arrives in time keeps its bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "arrival_support.h"
#include "edit/support/EditHarness.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

// An MPEG-2 program stream at a constant `rate` with an MPEG-2 decoder buffer of `buffer` bytes.
std::string makeMpeg2(const TempDir& dir, const std::string& name, const std::string& rate, const std::string& buffer) {
    const std::string out = dir / name;
    run("ffmpeg -nostdin -v error -threads 1 -f lavfi -i testsrc2=size=352x288:rate=25,noise=alls=30:allf=t -f lavfi "
        "-i sine=frequency=440 -t 2 -c:v mpeg2video -g 12 -bf 2 -b:v " + rate + " -minrate " + rate + " -maxrate " +
        rate + " -bufsize " + buffer + " -c:a mp2 -b:a 128k -ar 48000 -muxrate 20000000 -f vob -y " + quote(out) +
        " 2>&1");
    return out;
}

// A VCD-rate MPEG-1 system stream (1,150 kbit/s video in a 40 KiB buffer, 224 kbit/s sound).
std::string makeVCD(const TempDir& dir) {
    const std::string out = dir / "vcd.mpg";
    run("ffmpeg -nostdin -v error -threads 1 -f lavfi -i testsrc2=size=352x288:rate=25,noise=alls=30:allf=t -f lavfi "
        "-i sine=frequency=440 -t 2 -target pal-vcd -y " + quote(out) + " 2>&1");
    return out;
}

struct StartRow {
    const char* name;
    int format;          // 3 MPEG-1 system stream, 4 program stream, 5 transport stream, 6 VCD
    int source;          // index into the sources made below
    const char* lines;   // the list's lines, %s standing for the source
    int rate = 0;        // the output's video rate, bit/s; 0 keeps the list's
    int vbvBytes = 0;    // the output's buffer, bytes; 0 keeps the plan's
    size_t pictures;
};

std::string fill(const std::string& lines, const std::string& file) {
    std::string out;
    for (char c : lines) out += c == '%' ? "\"" + file + "\"" : std::string(1, c);
    return out;
}

// Edits each row's list and judges its output by its own clock.
void expectEveryPictureInTime(const TempDir& dir, const std::vector<std::string>& sources,
                              const std::vector<StartRow>& rows) {
    for (const StartRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = dir / (std::string("out") + char('0' + row.format) + (row.format == 5 ? ".ts" : ".mpg"));
        Settings s = settings(row.format, QKZ_EDL::kFrameAccurate);
        s.configure = [row](QKZ_Editor& e) {
            if (row.rate > 0) e.setOutputVideoBitRate(row.rate);
            if (row.vbvBytes > 0) e.setVBVBufferSize(row.vbvBytes);
        };
        const Result r =
            runEdit(dir, "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n" + fill(row.lines, sources[row.source]),
                    out, s);
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_FALSE(r.logHas("Video Buffer underflow")) << r.logText();
        const mux::ArrivalWalk walk = mux::walkArrivals(run("cat " + quote(out)), row.format);
        ASSERT_TRUE(walk.parsed);
        EXPECT_EQ(walk.leads.size(), row.pictures);
        EXPECT_EQ(walk.late(), 0) << "smallest lead " << walk.smallest();
        // Not later than the pictures' own timing asks by more than a few frames: the delay
        // follows the first picture's delay, not a fixed worst case.
        EXPECT_LT(walk.smallest(), 9000.0);
        EXPECT_EQ(strictDecode(out), "");
    }
}

// Late on the old start delay: the copy, pictures 1-5 (up to 858 ticks); the re-coded head at
// 4 Mbit/s in 112 KiB, pictures 0, 2, 8, 10 and 11 (958); the 9 Mbit/s dissolve's transport
// stream, pictures 2 and 4 (206).
TEST(MuxStart, EveryPictureArrivesByItsDecodingTime) {
    TempDir dir("mux_start");
    const std::vector<std::string> sources = {makeVCD(dir), makeMpeg2(dir, "m4.mpg", "4M", "917504"),
                                              makeMpeg2(dir, "m9.mpg", "9M", "1835008")};
    expectEveryPictureInTime(
        dir, sources,
        {
            {"MPEG-1 system stream, a copy", 3, 0, "% VA C 0 50\n", 0, 0, 50},
            {"program stream, a re-coded head at 4 Mbit/s in 112 KiB", 4, 1, "% VA C 5 50\n", 4000000, 114688, 45},
            {"transport stream, a 9 Mbit/s copy and a dissolve", 5, 2, "% VA C 0 25\n% VA C 25 25\n% VA D 12 10 45\n",
             0, 0, 60},
        });
}

// A VCD's sectors carry the planned video and sound rates and nothing spare, so no picture gains
// on the lead the first one starts with: the start honours the first picture's own vbv_delay.
// Late before: the plain copy's I picture opening its second GOP (1,319 ticks) and, after a
// dissolve, 16 pictures from 1 on (2,481).
TEST(MuxStart, VCDPicturesArriveByTheirDecodingTime) {
    TempDir dir("mux_start_vcd");
    expectEveryPictureInTime(dir, {makeVCD(dir)},
                             {
                                 {"VCD, a copy", 6, 0, "% VA C 0 50\n", 0, 0, 50},
                                 {"VCD, a copy and a dissolve", 6, 0, "% VA C 0 25\n% VA C 25 25\n% VA D 12 10 45\n",
                                  0, 0, 60},
                             });
}

// The user pages' recording states no rate: its multiplex is planned for the rate measured over
// the whole file, and the pieces the pages' example cuts run above it, so that pictures a second
// in arrive late whatever the start (a later start would not mend them). The run says so with
// the mux-rate advice and succeeds, as a run whose only records are warnings does; at the rate
// the advice names every picture arrives in time and the advice is gone.
TEST(MuxStart, LatePicturesOfAnUnstatedRateGetTheRateTheyNeed) {
    TempDir dir("mux_start_unstated");
    const std::string clip = "\"" + fixturePath("doc_clip.mpg") + "\"";
    const std::string list = "# TYPE=EDL\n# VERSION=3.0.0\n" + clip + " VA C 01:00:01:00 01:00:02:00\n" + clip +
                             " VA C 01:00:03:00 01:00:04:00\n";
    const Result chosen = runEdit(dir, list, dir / "chosen.mpg", settings(4, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(chosen.ok) << chosen.errorText();
    const mux::ArrivalWalk before = mux::walkArrivals(run("cat " + quote(dir / "chosen.mpg")), 4);
    ASSERT_TRUE(before.parsed);
    const std::string lead = "Mux rate too low. Should be set to at least ";
    std::string advised;
    for (const QKZ_ErrorRecord& w : chosen.warnings)
        if (w.message.rfind(lead, 0) == 0) advised = w.message.substr(lead.size());
    if (before.late() == 0) return;  // in time at the rate chosen: nothing to advise
    ASSERT_FALSE(advised.empty()) << before.late() << " pictures late, smallest lead " << before.smallest();
    Settings s = settings(4, QKZ_EDL::kFrameAccurate);
    s.configure = [&advised](QKZ_Editor& e) { e.muxRate = std::atof(advised.c_str()); };
    const Result given = runEdit(dir, list, dir / "given.mpg", s);
    ASSERT_TRUE(given.ok) << given.errorText();
    EXPECT_FALSE(given.warningsHave("Mux rate too low"));
    EXPECT_FALSE(given.warningsHave("Video Buffer underflow"));
    const mux::ArrivalWalk after = mux::walkArrivals(run("cat " + quote(dir / "given.mpg")), 4);
    ASSERT_TRUE(after.parsed);
    EXPECT_EQ(after.leads.size(), before.leads.size());
    EXPECT_EQ(after.late(), 0) << "smallest lead " << after.smallest();
    EXPECT_EQ(strictDecode(dir / "given.mpg"), "");
}

}  // namespace

namespace {

// Pictures late because the multiplex carries less than they need (an elementary stream whose
// header states no rate cut into a transport stream at the rate measured of it, its opening
// pictures far above it) are as late whatever the start: a later start would only have filled
// the output with a second of padding (the first picture's lead went from 24,882 ticks to 86,048
// and the file grew by half). The start stays where the buffers' fill time puts it; the rate,
// the multiplex's own choice here, rises to what the opening needs (7 pictures were late at the
// measure, up to 12,766 ticks).
TEST(MuxStart, AStartThatCannotMendLatenessStaysPut) {
    TempDir dir("mux_start_rate_bound");
    const std::string out = dir / "out.ts";
    const Result r = runEdit(dir,
                             "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n\"" +
                                 fixturePath("scd_cuts_b0.m2v") + "\" V C 7 30\n",
                             out, settings(5, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText();
    const mux::ArrivalWalk walk = mux::walkArrivals(run("cat " + quote(out)), 5);
    ASSERT_TRUE(walk.parsed);
    ASSERT_FALSE(walk.leads.empty());
    EXPECT_EQ(walk.late(), 0) << "smallest lead " << walk.smallest();
    EXPECT_LT(walk.leads.front(), 45000.0);
    EXPECT_EQ(strictDecode(out), "");
}

}  // namespace

namespace {

// A 176x120 NTSC recording at 150 kbit/s whose header states no rate: its multiplex is planned
// for the rate measured of the file, and the opening of these short pieces runs at about three
// times that (458 kbit/s over the frame-accurate cut, its re-coded head the largest), so that at
// the measure every picture arrived late (up to 45,252 ticks), whatever the start. Where the
// rate is the multiplex's own choice it now plans for what the opening needs; a piece copied
// from its GOP's start, late by one picture only, is mended the same way.
TEST(MuxStart, AnOpeningLateForWantOfRateGetsTheRateItNeeds) {
    TempDir dir("mux_start_opening_rate");
    const std::string file = "\"" + fixturePath("as_ntsc.mpg") + "\"";
    struct RateRow {
        const char* name;
        int mode;
        const char* lines;  // % stands for the file
    };
    const RateRow rows[] = {
        {"frame-accurate cut", QKZ_EDL::kFrameAccurate, "% VA C 7 30\n"},
        {"GOP cut", QKZ_EDL::kGOPAccurate, "% VA C 7 30\n"},
        {"join", QKZ_EDL::kFrameAccurate, "% VA C 2 12\n% VA C 20 32\n"},
    };
    for (const RateRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = dir / "out.mpg";
        std::string list = "# TYPE=EDL\n# VERSION=3.0.0\n";
        for (const char* c = row.lines; *c; ++c) list += *c == '%' ? file : std::string(1, *c);
        const Result r = runEdit(dir, list, out, settings(4, row.mode));
        ASSERT_TRUE(r.ok) << r.errorText();
        const mux::ArrivalWalk walk = mux::walkArrivals(run("cat " + quote(out)), 4);
        ASSERT_TRUE(walk.parsed);
        ASSERT_FALSE(walk.leads.empty());
        EXPECT_EQ(walk.late(), 0) << "smallest lead " << walk.smallest();
        EXPECT_EQ(strictDecode(out), "");
        EXPECT_EQ(mpeg2decFrames(out, 4), int(walk.leads.size()));
    }
}

}  // namespace
