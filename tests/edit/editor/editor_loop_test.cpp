// The pull loop's rules that a list of cuts reaches: GOP-accurate sound follows its widened
// pictures, and a list whose entries are all unusable still makes a complete, empty output.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cmath>
#include <filesystem>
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

// GOP accurate, a picture-only line among lines with sound: the silence standing in for its sound
// keeps its own OUT. It took the picture line's end time code as its own and wrote silence for
// hours; the file size limit below turns such a regression into a failed write, not a full disk.
TEST(EditorLoop, GOPAccuratePictureOnlyLineAmongSoundLinesEnds) {
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit capped = old;
    capped.rlim_cur = 64u << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    const std::string src = fixturePath("ed_short.mpg");
    const std::vector<std::vector<Cut>> lists = {
        {{src, "22", "26", "V"}, {src, "6", "16"}, {src, "8", "26"}},
        {{src, "15", "26"}, {src, "0", "9"}, {src, "10", "19", "V"}},
    };
    for (size_t k = 0; k < lists.size(); ++k) {
        SCOPED_TRACE(k);
        TempDir dir("edloopvonly");
        const std::string out = dir / "out.mpg";
        const Result r = runEdit(dir, listText(lists[k]), out, settings(4, 2));
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_LT(std::filesystem::file_size(out), 8u << 20);
        // The sound ends near the pictures (the runaway wrote hours of it); how near a GOP-widened
        // list of mixed lines keeps them is a question of its own (about 90 ms over here).
        const auto counts = frameCounts(out);
        EXPECT_NEAR(counts.at("audio") * 0.024, counts.at("video") * 0.04, 0.25);
    }
    std::signal(SIGXFSZ, oldSignal);
    setrlimit(RLIMIT_FSIZE, &old);
}

}  // namespace
