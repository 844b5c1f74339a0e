// The pull loop's rules that a list of cuts reaches: GOP-accurate sound follows its widened
// pictures, and a list whose entries are all unusable still makes a complete, empty output.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "edit/support/EditHarness.h"
#include "kernel/Filler.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

// The GOP-accurate cut widens the pictures to whole GOPs; the audio segment stops at the widened
// OUT although its own OUT was earlier, so sound and pictures end together.
TEST(EditorLoop, GOPAccurateSoundFollowsTheWidenedPictures) {
    TempDir dir("edloopgop");
    const std::string out = dir / "out.mpg";
    const Result r = runEdit(dir, listText({{fixturePath("pic_mark25.mpg"), "12", "40"}}), out, settings(4, 2));
    ASSERT_TRUE(r.ok) << r.errorText();
    const auto counts = frameCounts(out);
    const double video = counts.at("video") * 0.04;
    ASSERT_GT(video, 28 * 0.04) << "the span is widened";
    EXPECT_NEAR(counts.at("audio") * 0.024, video, 2 * 0.024);
}

// GOP accurate, the sound of each cut is warmed up once, at its video's (widened) IN: every cut
// keeps its sound, which starts and ends with its pictures, and the streams open no more often
// than one warm-up a cut needs.
TEST(EditorLoop, GOPAccurateSoundWarmsUpAtTheVideosIn) {
    TempDir dir("edloopwarm");
    const std::string src = fixturePath("pic_mark25.mpg");
    uint64_t opens[2] = {0, 0};
    for (int n : {2, 4}) {
        SCOPED_TRACE(n);
        std::vector<Cut> cuts;
        for (int k = 0; k < n; ++k) cuts.push_back({src, std::to_string(12 + 40 * k), std::to_string(40 + 40 * k)});
        const std::string out = dir / ("out" + std::to_string(n) + ".mpg");
        const uint64_t before = QKZ_FileFiller::openCount();
        const Result r = runEdit(dir, listText(cuts), out, settings(4, 2));
        opens[n / 4] = QKZ_FileFiller::openCount() - before;
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_FALSE(r.warningsHave("Failed to warmUp AudSegSrc."));
        const auto counts = frameCounts(out);
        ASSERT_GE(counts.at("video"), 28 * n);
        EXPECT_NEAR(counts.at("audio") * 0.024, counts.at("video") * 0.04, n * 2 * 0.024);
        EXPECT_EQ(strictDecode(out), "");
    }
    // Seven openings a cut: the list's checks, the video stream and its navigator, and the
    // sound's stream, the video reader that gives it its origin and its navigator, once; a
    // warm-up at the sound's own IN before the one at the video's would add three more.
    EXPECT_LE(opens[1] - opens[0], 2u * 7u) << opens[0] << " " << opens[1];
}

// Every entry unusable: the skip warnings, a committed output holding nothing, zero counts and no
// bitrate line.
TEST(EditorLoop, AllEntriesInvalid) {
    TempDir dir("edloopnone");
    QKZ_EDL edl(true, true);
    edl.add(QKZ_CutEntry(dir / "missing1.mpg", "0", "10", nullptr, nullptr));
    edl.add(QKZ_CutEntry(dir / "missing2.mpg", "0", "10", nullptr, nullptr));
    const std::string out = dir / "out.mpg";
    const Result r = runEditList(edl, out, settings(4, 1));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_TRUE(r.committed);
    EXPECT_TRUE(exists(out));
    EXPECT_TRUE(r.warningsHave("WARNING: Skipping invalid EDLEntry")) << r.logText();
    EXPECT_TRUE(r.logHas("video frames written = 0 (0 bytes)")) << r.logText();
    EXPECT_TRUE(r.logHas("audio frames written = 0 (0 bytes)")) << r.logText();
    EXPECT_FALSE(r.logHas("actual video bitrate")) << r.logText();
    EXPECT_TRUE(hiddenFiles(dir.path()).empty());
}

}  // namespace
