// The pull loop's rules that a list of cuts reaches: GOP-accurate sound follows its widened
// pictures, and a list whose entries are all unusable still makes a complete, empty output.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// Whether a sample between `from` and `to` (seconds) is louder than a silent frame decodes to.
bool audible(const std::vector<int16_t>& pcm, double from, double to) {
    for (size_t i = size_t(std::max(0.0, from) * 48000); i < pcm.size() && double(i) < to * 48000; ++i)
        if (std::abs(int(pcm[i])) > 300) return true;
    return false;
}

// A list with a picture-only line among lines with sound, from ed_short.mpg. That file ends with
// an I picture and the P picture after it (frames 24 and 27): the B pictures between went with
// the cut that made it, so a span that holds them falls short of pictures there.
struct PictureOnlyCase {
    std::vector<Cut> list;
    int format;
    int silentFrom, silentTo;  // the picture-only line's places, in frames from the first picture
    bool soundAfter;           // the line after it has sound there (else the line before it)
};

// Each list's output decodes strictly, its sound ends with its pictures, and the picture-only
// line has silence over its places, sound beside it. The file size limit turns a runaway of
// silence into a failed write, not a full disk. Frame accurate, the missing pictures are the
// source's damage: the list runs, short by them.
void checkPictureOnlyLines(const std::vector<PictureOnlyCase>& cases, int mode) {
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit capped = old;
    capped.rlim_cur = 64u << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    constexpr double kFrame = 0.04, kHalfAudioFrame = 0.012, kWindow = 0.005;
    for (size_t k = 0; k < cases.size(); ++k) {
        const PictureOnlyCase& c = cases[k];
        SCOPED_TRACE(k);
        TempDir dir("edloopvonly");
        const std::string out = dir / (c.format == 5 ? "out.ts" : "out.mpg");
        const Result r = runEdit(dir, listText(c.list), out, settings(c.format, mode));
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_LT(std::filesystem::file_size(out), 8u << 20);
        EXPECT_EQ(strictDecode(out), "");
        std::vector<double> pictures = videoTimes(out);
        ASSERT_FALSE(pictures.empty());
        EXPECT_EQ(mpeg2decFrames(out, c.format), int(pictures.size()));
        std::sort(pictures.begin(), pictures.end());
        const std::vector<double> sound = audioPacketTimes(out);
        ASSERT_FALSE(sound.empty());
        // Demultiplexed, the sound ends with the pictures.
        EXPECT_NEAR(sound.back() + 2 * kHalfAudioFrame, pictures.back() + kFrame, kHalfAudioFrame + 1e-3);
        const std::vector<int16_t> pcm = soundOnStamps(out);
        const double from = pictures.front() + c.silentFrom * kFrame, to = pictures.front() + c.silentTo * kFrame;
        const double edge = kHalfAudioFrame + kWindow;
        EXPECT_FALSE(audible(pcm, from + edge, to - edge));
        if (c.soundAfter)
            EXPECT_TRUE(audible(pcm, to + edge, to + kFrame));
        else
            EXPECT_TRUE(audible(pcm, from - kFrame, from - edge));
    }
    std::signal(SIGXFSZ, oldSignal);
    setrlimit(RLIMIT_FSIZE, &old);
}

// GOP accurate, the silence standing in for a picture-only line's sound lasts as long as the
// line's pictures as the widened GOPs give them, not its span in the list (it took the picture
// line's end time code as its own and wrote silence for hours once). A span that ends with
// ed_short.mpg leaves two places empty, and the pictures after it come after them (they came out
// before them, with stamps that ran backwards).
TEST(EditorLoop, GOPAccuratePictureOnlyLineAmongSoundLinesEnds) {
    const std::string src = fixturePath("ed_short.mpg");
    checkPictureOnlyLines(
        {
            // I24 and P27 with two empty places, then 12-21 and 12-27.
            {{{src, "22", "26", "V"}, {src, "6", "16"}, {src, "8", "26"}}, 4, 0, 4, true},
            {{{src, "15", "26"}, {src, "0", "9"}, {src, "10", "19", "V"}}, 5, 14, 24, false},
            // 3-14 widens to 12-21: ten pictures where the list's span holds eleven.
            {{{src, "3", "14", "V"}, {src, "6", "16"}, {src, "0", "10"}}, 4, 0, 10, true},
        },
        QKZ_EDL::kGOPAccurate);
}

// Frame accurate, the same source: a span that ends before P27 ends with frame 24, its silence
// too; one that holds P27 keeps the two places empty, and the line after comes after them.
TEST(EditorLoop, FrameAccuratePictureOnlyLineAmongSoundLines) {
    const std::string src = fixturePath("ed_short.mpg");
    checkPictureOnlyLines(
        {
            {{{src, "22", "26", "V"}, {src, "6", "16"}, {src, "8", "26"}}, 4, 0, 3, true},
            {{{src, "12", "28"}, {src, "0", "5", "V"}, {src, "0", "5"}}, 5, 16, 21, true},
        },
        QKZ_EDL::kFrameAccurate);
}

}  // namespace
