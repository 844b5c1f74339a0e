// The pull loop's rules that a list of cuts reaches: GOP-accurate sound follows its widened
// pictures, and a list whose entries are all unusable still makes a complete, empty output.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "edit/support/EditHarness.h"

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
