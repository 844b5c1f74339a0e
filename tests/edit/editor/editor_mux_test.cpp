// Entries a caller builds: the pictures of one file muxed with the sound of another, and the
// entries that carry ready segment sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edit/audio/AudioSegmentSrc.h"
#include "edit/support/EditHarness.h"
#include "edit/video/FrmAccVidSegSrc.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "kernel/TimeCode.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

// The marker files' own time line starts at 10:00:00:00.
TimeCode tc25(int frames) {
    TimeCode t("10:00:00:00");
    t.fromFrames(t.toFrames(25.0f) + frames, 25.0f, false);
    return t;
}

double durationOf(const std::string& file) {
    const std::string out =
        run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quote(file) + " 2>/dev/null");
    return out.empty() ? -1.0 : std::atof(out.c_str());
}

// ---------------------------------------------------------------------------- mux

// The pictures of an elementary video stream with the sound of an elementary audio stream, into
// a program and a transport stream: the range's pictures, and under each the tone the sound file
// holds at the same distance from its start (shifted by half the marker cycle), in sync.
TEST(EditorMuxEntry, PicturesOfOneFileSoundOfAnother) {
    struct Row {
        int format;
        int mode;
    };
    TempDir dir("edmux_va");
    const std::string video = fixturePath("pic_mark25.m2v"), sound = fixturePath("mux_a48.mp2");
    for (const Row& row : {Row{4, QKZ_EDL::kFrameAccurate}, Row{5, QKZ_EDL::kFrameAccurate},
                           Row{4, QKZ_EDL::kGOPAccurate}}) {
        SCOPED_TRACE(std::to_string(row.format) + " mode " + std::to_string(row.mode));
        const bool gop = row.mode == QKZ_EDL::kGOPAccurate;
        QKZ_EDL edl(true, true);
        edl.add(QKZ_MuxEntry(video, sound, QKZ_EDIT_VA, tc25(12), tc25(112), nullptr, nullptr));
        const std::string out = dir / (std::string(gop ? "gop" : "frm") + (row.format == 4 ? ".mpg" : ".ts"));
        const Result r = runEditList(edl, out, settings(row.format, row.mode));
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_TRUE(r.logHas("*pre-processing mux\n  ")) << r.logText();
        EXPECT_EQ(strictDecode(out), "");
        const std::vector<Marker> m = markers(out);
        // GOP accurate: the range widened to whole GOPs.
        if (gop) {
            ASSERT_GE(m.size(), 100u);
        } else {
            ASSERT_EQ(m.size(), 100u);
        }
        EXPECT_EQ(mpeg2decFrames(out, row.format), int(m.size()));
        EXPECT_EQ(frameCounts(out)["video"], int(m.size()));
        for (size_t k = 1; k < m.size(); ++k) EXPECT_EQ(m[k].n, m[0].n + int(k)) << k;
        if (!gop) {
            EXPECT_EQ(m[0].n, 12);
        }
        std::vector<double> times = videoTimes(out);
        ASSERT_EQ(times.size(), m.size());
        const std::vector<int> t = tones(out, times, 0.04);
        int right = 0;
        for (size_t k = 0; k < m.size(); ++k) right += t[k] == (m[k].n + 16) % 32;
        // A frame at either end may fall short of its window.
        EXPECT_GE(right, int(m.size()) - 2) << "tones follow the sound file";
    }
}

// A sound file that does not open, and a sound file without sound, fail the edit with a record
// and leave no output.
TEST(EditorMuxEntry, BadSoundFails) {
    TempDir dir("edmux_bad");
    const std::string video = fixturePath("pic_mark25.m2v");
    for (const std::string& sound : {dir / "missing.mp2", fixturePath("pic_mark25.m2v")}) {
        SCOPED_TRACE(sound);
        QKZ_EDL edl(true, true);
        edl.add(QKZ_MuxEntry(video, sound, QKZ_EDIT_VA, tc25(0), tc25(50), nullptr, nullptr));
        const std::string out = dir / "bad.mpg";
        const Result r = runEditList(edl, out, settings(4, QKZ_EDL::kFrameAccurate));
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.errors.empty());
        EXPECT_FALSE(exists(out));
    }
}

// ---------------------------------------------------------------------------- ready sources

// A ready GOP-accurate picture source alone, and a ready sound source alone, each make their
// output: the list sees the file the source reads, so the checks know its kind and its rate.
TEST(EditorSegSrcEntries, ReadySourcesRun) {
    TempDir dir("edready_run");
    const std::string a = fixturePath("pic_mark25.mpg");
    {
        // The same pictures as a GOP-accurate cut of the same range.
        QKZ_EDL cut(true, true);
        cut.add(QKZ_CutEntry(a, QKZ_EDIT_V, tc25(14), tc25(50), nullptr));
        ASSERT_TRUE(runEditList(cut, dir / "cut.m2v", settings(2, QKZ_EDL::kGOPAccurate)).ok);
        QKZ_GOPAccVidSegSrcHndle src = createGOPAccVidSegSrc(a, tc25(14), tc25(50), 0);
        ASSERT_TRUE(src.isValid());
        QKZ_EDL edl(true, true);
        edl.add(QKZ_VidSegSrcEntry(src, a));
        const std::string out = dir / "v.m2v";
        const Result r = runEditList(edl, out, settings(2, QKZ_EDL::kGOPAccurate));
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_TRUE(r.logHas("*pre-processing VidSegSrc")) << r.logText();
        EXPECT_EQ(strictDecode(out), "");
        const std::vector<std::string> sums = frameSums(out);
        EXPECT_GE(sums.size(), 24u);
        EXPECT_EQ(mpeg2decFrames(out, 2), int(sums.size()));
        EXPECT_EQ(sums, frameSums(dir / "cut.m2v"));
    }
    {
        // The sound of one second of the program stream, counted from its start.
        const QKZ_TCFrameRate rate(25.0f, false);
        QKZ_AudSegSrcHndle src = createAudioSegSrc(a, TimeCode("00:00:01:00"), TimeCode("00:00:02:00"), &rate, 0);
        ASSERT_TRUE(src.isValid());
        src->relativeTimeCodes = true;
        src->setSrcIn(TimeCode("00:00:01:00"));
        src->setSrcOut(TimeCode("00:00:02:00"));
        QKZ_EDL edl(true, true);
        edl.add(QKZ_AudSegSrcEntry(src, a));
        const std::string out = dir / "a.mp2";
        const Result r = runEditList(edl, out, settings(1, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_TRUE(r.logHas("*pre-processing AudSegSrc")) << r.logText();
        EXPECT_EQ(strictDecode(out), "");
        {
            // An entry without a rate record takes the list's.
            QKZ_AudSegSrcEntry bare(src, a);
            bare.tcFrameRate = QKZ_TCFrameRate();
            QKZ_EDL list(true, true);
            list.setTCC(rate);
            list.add(bare);
            const Result b = runEditList(list, dir / "b.mp2", settings(1, QKZ_EDL::kFrameAccurate));
            ASSERT_TRUE(b.ok) << b.errorText();
            EXPECT_NEAR(durationOf(dir / "b.mp2"), durationOf(out), 0.001);
        }
        // As long as an audio-only cut of the same second.
        QKZ_EDL cut(true, true);
        cut.setTCC(rate);
        cut.add(QKZ_CutEntry(a, QKZ_EDIT_A, tc25(25), tc25(50), nullptr));
        const Result c = runEditList(cut, dir / "cut.mp2", settings(1, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(c.ok) << c.errorText();
        EXPECT_NEAR(durationOf(out), durationOf(dir / "cut.mp2"), 0.001);
        EXPECT_NEAR(durationOf(out), 1.0, 0.05);
    }
}

// A ready picture source between cuts of the same file, and a private entry with an empty
// handle, which adds nothing: the same pictures as the cuts alone.
TEST(EditorSegSrcEntries, ReadyBesideCuts) {
    TempDir dir("edready_mix");
    const std::string a = fixturePath("pic_mark25.mpg");
    QKZ_EDL cuts(true, true);
    cuts.add(QKZ_CutEntry(a, QKZ_EDIT_V, tc25(0), tc25(24), nullptr));
    cuts.add(QKZ_CutEntry(a, QKZ_EDIT_V, tc25(48), tc25(72), nullptr));
    ASSERT_TRUE(runEditList(cuts, dir / "cuts.m2v", settings(2, QKZ_EDL::kGOPAccurate)).ok);
    QKZ_EDL edl(true, true);
    edl.add(QKZ_CutEntry(a, QKZ_EDIT_V, tc25(0), tc25(24), nullptr));
    QKZ_GOPAccVidSegSrcHndle src = createGOPAccVidSegSrc(a, tc25(48), tc25(72), 0);
    ASSERT_TRUE(src.isValid());
    edl.add(QKZ_VidSegSrcEntry(src, a));
    edl.add(PrvSegSrcEntry(PrvSegSrcHndle()));
    const std::string out = dir / "mix.m2v";
    const Result r = runEditList(edl, out, settings(2, QKZ_EDL::kGOPAccurate));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_TRUE(r.logHas("*pre-processing PrvSegSrc")) << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    const std::vector<std::string> sums = frameSums(out);
    EXPECT_GE(sums.size(), 48u);
    EXPECT_EQ(sums, frameSums(dir / "cuts.m2v"));
}

}  // namespace

// ---------------------------------------------------------------------------- changed output

namespace {

// DVD-sized MPEG-2 material into a VCD: the pictures coded again as MPEG-1 at the VCD size of
// their rate (352x288 at 25 Hz, 352x240 at 29.97 Hz), the sound at 224 kbit/s; vcdimager builds
// an image from the output, and every picture keeps its marker.
TEST(EditorChangedOutput, VCDFromDVDMaterial) {
    struct Row {
        const char* file;
        int height;
    };
    TempDir dir("edvcd");
    for (const Row& row : {Row{"ed_44.mpg", 288}, Row{"ed_ntsc44.mpg", 240}}) {
        SCOPED_TRACE(row.file);
        const std::string out = dir / (std::string("vcd_") + row.file);
        const Result r = runEdit(dir, listText({{fixturePath(row.file), "12", "42"}}), out,
                                 settings(6, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_TRUE(r.logHas("Transcoding from ")) << r.logText();
        EXPECT_EQ(strictDecode(out), "");
        EXPECT_EQ(mpeg2decFrames(out, 6), 30);
        const std::string probe = run("ffprobe -v error -show_entries stream=codec_name,width,height,bit_rate "
                                      "-of compact " + quote(out) + " 2>/dev/null");
        EXPECT_NE(probe.find("codec_name=mpeg1video|width=352|height=" + std::to_string(row.height)),
                  std::string::npos)
            << probe;
        EXPECT_NE(probe.find("codec_name=mp2|bit_rate=224000"), std::string::npos) << probe;
        const std::vector<Marker> m = markers(out);
        ASSERT_EQ(m.size(), 30u);
        for (int k = 0; k < 30; ++k) EXPECT_EQ(m[size_t(k)].n, 12 + k) << k;
        int status = 0;
        const std::string image = "v" + std::to_string(row.height);
        const std::string said = run("cd " + quote(dir.path()) + " && vcdimager -t vcd2 -c " + image + ".cue -b " +
                                         image + ".bin " + quote(out) + " 2>&1",
                                     &status);
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(said.find("WARN"), std::string::npos) << said;
    }
}

// An MPEG-2 source with the output set to MPEG-1: every picture coded again as MPEG-1, the
// markers in place.
TEST(EditorChangedOutput, MPEG1FromMPEG2) {
    TempDir dir("edm1");
    const std::string out = dir / "m1.mpg";
    Settings s = settings(3, QKZ_EDL::kFrameAccurate);
    s.configure = [](QKZ_Editor& e) { e.setVideoFormat(1); };
    const Result r = runEdit(dir, listText({{fixturePath("pic_mark25.mpg"), "12", "42"}}), out, s);
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_TRUE(r.logHas("Transcoding from ")) << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    EXPECT_EQ(mpeg2decFrames(out, 3), 30);
    const std::string probe = run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 " +
                                  quote(out) + " 2>/dev/null");
    EXPECT_EQ(probe, "mpeg1video\n");
    const std::vector<Marker> m = markers(out);
    ASSERT_EQ(m.size(), 30u);
    for (int k = 0; k < 30; ++k) EXPECT_EQ(m[size_t(k)].n, 12 + k) << k;
}

}  // namespace

// ---------------------------------------------------------------------------- loop rules

namespace {

// The sound of a second of pic_mark25.mpg from `from` seconds, counted from the file's start.
QKZ_AudSegSrcHndle readySound(const std::string& file, int from, int seconds) {
    const QKZ_TCFrameRate rate(25.0f, false);
    const TimeCode in = qkz_edl::timeCodeOfFrame(int64_t(from) * 25, 25.0f, false);
    const TimeCode out = qkz_edl::timeCodeOfFrame(int64_t(from + seconds) * 25, 25.0f, false);
    QKZ_AudSegSrcHndle src = createAudioSegSrc(file, in, out, &rate, 0);
    if (src.isValid()) {
        src->relativeTimeCodes = true;
        src->setSrcIn(in);
        src->setSrcOut(out);
    }
    return src;
}

// The pull loop's rules for sources a caller hands over with or without a segment index:
// sound without an index continues one unit after the last; sound with an index waits for the
// pictures of its index, even when it stands first in the list; sound whose index no picture
// source carries does not keep the loop waiting.
TEST(EditorLoopReady, SoundFollowsItsIndexOrTheLast) {
    TempDir dir("edloop_ready");
    const std::string a = fixturePath("pic_mark25.mpg");
    {
        // A VA cut of two seconds, then a second of ready sound without an index.
        QKZ_EDL edl(true, true);
        edl.add(QKZ_CutEntry(a, QKZ_EDIT_VA, tc25(0), tc25(50), nullptr));
        QKZ_AudSegSrcHndle sound = readySound(a, 2, 1);
        ASSERT_TRUE(sound.isValid());
        edl.add(QKZ_AudSegSrcEntry(sound, a));
        const std::string out = dir / "after.mpg";
        const Result r = runEditList(edl, out, settings(4, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_EQ(strictDecode(out), "");
        const std::vector<double> t = audioPacketTimes(out);
        ASSERT_GT(t.size(), 100u);
        for (size_t k = 1; k < t.size(); ++k) {
            EXPECT_GT(t[k], t[k - 1]) << k;
            EXPECT_LT(t[k] - t[k - 1], 2 * 0.024 + 0.001) << k;
        }
        EXPECT_NEAR(t.back() + 0.024 - t.front(), 3.0, 2 * 0.024);
    }
    {
        // Sound of index 0 first in the list, its pictures after it: both start together.
        QKZ_EDL edl(true, true);
        QKZ_AudSegSrcHndle sound = readySound(a, 0, 2);
        QKZ_FrmAccVidSegSrcHndle pictures = createFrmAccVidSegSrc(a, tc25(0), tc25(50), 0);
        ASSERT_TRUE(sound.isValid());
        ASSERT_TRUE(pictures.isValid());
        sound->segmentIndex = 0;
        pictures->segmentIndex = 0;
        edl.add(QKZ_AudSegSrcEntry(sound, a));
        edl.add(QKZ_VidSegSrcEntry(pictures, a));
        const std::string out = dir / "index.mpg";
        const Result r = runEditList(edl, out, settings(4, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_EQ(strictDecode(out), "");
        const std::vector<double> v = videoTimes(out), t = audioPacketTimes(out);
        ASSERT_EQ(v.size(), 50u);
        ASSERT_FALSE(t.empty());
        EXPECT_NEAR(t.front(), v.front(), 0.024 + 0.001);
        const std::vector<int> k = tones(out, v, 0.04);
        int right = 0;
        for (int i = 0; i < 50; ++i) right += k[size_t(i)] == i % 32;
        EXPECT_GE(right, 48);
    }
    {
        // Sound of an index that no picture source carries, and no pictures at all: the run
        // ends with the sound written.
        QKZ_EDL edl(true, true);
        QKZ_AudSegSrcHndle sound = readySound(a, 0, 1);
        ASSERT_TRUE(sound.isValid());
        sound->segmentIndex = 5;
        edl.add(QKZ_AudSegSrcEntry(sound, a));
        const std::string out = dir / "alone.mp2";
        const Result r = runEditList(edl, out, settings(1, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_EQ(strictDecode(out), "");
        EXPECT_NEAR(durationOf(out), 1.0, 0.05);
    }
}

}  // namespace
