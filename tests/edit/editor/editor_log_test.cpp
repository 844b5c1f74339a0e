// The edit log: its lines in order for a frame-accurate program-stream edit and a GOP-accurate
// transport-stream edit with KLV, the statistics against what ffmpeg finds in the output, and
// the settings lines each output format writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edit/support/EditHarness.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

// The log with the output's and the source's names replaced by placeholders and the numbers of
// the statistics lines by "#" (they are checked against ffmpeg on their own).
std::string placeholders(std::string text, const std::string& out, const std::string& source) {
    // The output's name is replaced before the source's, and each search resumes behind the
    // inserted mark, so replaced text is never scanned again.
    for (const auto& [name, mark] : {std::pair{out, std::string("<OUT>")}, std::pair{source, std::string("<SRC>")}}) {
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + mark.size()))
            text.replace(at, name.size(), mark);
    }
    // Numbers after "written = ", " (" and "bitrate = " become "#".
    std::string result;
    // The loop header has no increment: each pass either skips a whole lead with its number or
    // copies one character. For example "written = 53 (1200 bytes)" becomes "written = # (#
    // bytes)" in two masked steps with the rest copied.
    for (size_t i = 0; i < text.size();) {
        bool masked = false;
        // Only these leads mask a number. The settings lines write "bitrate: " with a colon, so
        // their values stay in the text and are compared exactly.
        for (const char* lead : {"written = ", "bitrate = ", " ("}) {
            const size_t n = std::string(lead).size();
            // The digit test keeps " (start of GOP)" and the like unmasked. The length test comes
            // first so that a lead at the very end of the text does not read past it.
            if (text.compare(i, n, lead) == 0 && i + n < text.size() && std::isdigit((unsigned char)text[i + n])) {
                result += lead;
                result += "#";
                i += n;
                while (i < text.size() && std::isdigit((unsigned char)text[i])) ++i;
                masked = true;
                break;
            }
        }
        if (!masked) result += text[i++];
    }
    return result;
}

// Measures one stream of the output without its container: ffmpeg copies the mapped stream
// unchanged into a raw file, whose size can be held against the byte count in the log.
int64_t sizeOfCopy(const std::string& dirPath, const std::string& file, const char* map, const char* format) {
    const std::string copy = dirPath + "/copy." + format;
    // The copy's name depends only on the format, so a second call with the same format in one
    // directory meets the earlier file; -y lets ffmpeg replace it without asking.
    run("ffmpeg -nostdin -v error -y -i " + quote(file) + " -map " + map + " -c copy -f " + format + " " + quote(copy));
    return int64_t(readFile(copy).size());
}

// "name = N (B bytes)" of the log.
bool statistic(const Result& r, const std::string& name, int64_t& n, int64_t& bytes) {
    const std::string text = r.logText();
    const size_t at = text.find(name + " = ");
    if (at == std::string::npos) return false;
    return std::sscanf(text.c_str() + at + name.size(), " = %ld (%ld bytes)", &n, &bytes) == 2;
}

TEST(EditorLog, GoldenTextsAndStatistics) {
    TempDir dir("edlog");
    {
        const std::string src = fixturePath("pic_mark25.mpg");
        const std::string out = dir / "two.mpg";
        // Frames 12 to 40 give 28 frames, so the first cut ends at 00:00:01:03 on the record line.
        // The second adds 25 frames and ends at 53, which is 00:00:02:03.
        const Result r = runEdit(dir, listText({{src, "12", "40"}, {src, "100", "125"}}), out, settings(4, 1));
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_EQ(placeholders(r.logText(), out, src),
                  "Editor Log for <OUT>\n\n"
                  "Editing using mode FRAME ACCURATE\n"
                  "*pre-processing cut\n  <SRC> VA C 10:00:00:12 10:00:01:15 00:00:00:00 00:00:01:03\n"
                  "*pre-processing cut\n  <SRC> VA C 10:00:04:00 10:00:05:00 00:00:01:03 00:00:02:03\n"
                  "\nOutput format: MPEG-2 Program Stream\n"
                  "Output Video bitrate: 8000000\n"
                  "Output Audio bitrate: 192000\n"
                  "Output Mux Rate: 8393099\n"
                  "Output Picture Rate: 25.00\n"
                  "Output Video PID: e0\n"
                  "Output Audio PID: c0\n"
                  "video frames written = # (# bytes)\n"
                  "audio frames written = # (# bytes)\n"
                  "actual video bitrate = #\n\n"
                  "Generated output <OUT>\n"
                  // Judged against the rate the packetizer chose from the stated video rate; the
                  // advice follows the bytes of the pictures the two cuts re-code.
                  "\n[*** WARNING ***]\nMux rate higher than necessary. Should be set to 2222400\n");
        int64_t n = 0, bytes = 0;
        ASSERT_TRUE(statistic(r, "video frames written", n, bytes));
        const auto counts = frameCounts(out);
        EXPECT_EQ(n, counts.at("video"));
        // The raw video copy is expected to be exactly four bytes longer than the logged count,
        // while the audio copy further down must match without a correction.
        EXPECT_EQ(bytes, sizeOfCopy(dir.path(), out, "0:v", "mpeg2video") - 4);
        // The log's digits are compared as text, so the rate is worked out with the same rounding:
        // the inverse of the duration goes through float and the product is cut to an integer.
        // With 53 frames the duration is 2.12 s and the factor about 0.4717.
        const float f = float(1.0 / (double(n) / 25.0));
        EXPECT_TRUE(r.logHas("actual video bitrate = " + std::to_string(int32_t(double(bytes) * 8.0 * double(f)))));
        ASSERT_TRUE(statistic(r, "audio frames written", n, bytes));
        EXPECT_EQ(n, counts.at("audio"));
        EXPECT_EQ(bytes, sizeOfCopy(dir.path(), out, "0:a", "mp2"));
    }
    {
        const std::string src = fixturePath("sf_vaklv.ts");
        const std::string out = dir / "klv.ts";
        // Frames 5 to 40 are asked for, and the pre-processing line shows those 35. The GOP lines
        // then move the in point to frame 12 and the out point to frame 48, which is 36 frames and
        // agrees with the PTS difference of 3.36 - 1.92 = 1.44 s.
        const Result r = runEdit(dir, listText({{src, "5", "40"}}), out, settings(5, 2));
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_EQ(placeholders(r.logText(), out, src),
                  "Editor Log for <OUT>\n\n"
                  "Editing using mode GOP ACCURATE\n"
                  "*pre-processing cut\n  <SRC> VA C 00:00:00:05 00:00:01:15 00:00:00:00 00:00:01:10\n"
                  "<SRC>: set srcIn to 00:00:00:12 PTS 1.920000 (start of GOP)\n"
                  "<SRC>: extending srcOut to 00:00:01:23 PTS 3.360000 (end of GOP)\n"
                  "\nOutput format: MPEG-2 Transport Stream\n"
                  "Output Video bitrate: 1000000\n"
                  "Output Audio bitrate: 384000\n"
                  "Output Mux Rate: 1613716\n"
                  "Output Picture Rate: 25.00\n"
                  "OutputTSParams:  prog_num=1, pmt_PID=0x10, pcr_PID=0x11, vid_PID=0x11, aud_PID=0x12, klv_PID=0x13, "
                  "PSI_per_sec=10.000000\n"
                  "video frames written = # (# bytes)\n"
                  "audio frames written = # (# bytes)\n"
                  "KLV stream items written = # (# bytes)\n"
                  "actual video bitrate = #\n"
                  "actual KLV bitrate = #\n\n"
                  "Generated output <OUT>\n"
                  "\n[*** WARNING ***]\nMux rate too low. Should be set to at least 1644800\n");
        int64_t n = 0, bytes = 0;
        ASSERT_TRUE(statistic(r, "video frames written", n, bytes));
        EXPECT_EQ(n, frameCounts(out).at("video"));
        EXPECT_EQ(bytes, sizeOfCopy(dir.path(), out, "0:v", "mpeg2video") - 4);
        // The scan needs both numbers, but only the byte count of the KLV stream is compared; the
        // item count is not checked.
        ASSERT_TRUE(statistic(r, "KLV stream items written", n, bytes));
        EXPECT_EQ(bytes, sizeOfCopy(dir.path(), out, "0:d", "data"));
    }
}

// The settings lines by format: sector sizes only for the program streams that have sectors,
// the transport-stream line only for transport streams, no video lines for sound alone and no
// audio line for pictures alone; warnings follow the log under their heading.
TEST(EditorLog, SettingsLinesByFormat) {
    TempDir dir("edlogfmt");
    const std::string mark = fixturePath("pic_mark25.mpg");
    // Both lists hold pieces of text searched for anywhere in the log, so "Sector Size" among the
    // absent ones rules out the video and the audio line together.
    struct Case {
        int format;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {4, {"Output Video Sector Size: 2048", "Output Audio Sector Size: 2048", "Output Video PID: e0"},
         {"OutputTSParams"}},
        {5, {"OutputTSParams:  prog_num=1"}, {"Sector Size", "klv_PID", "Output Video PID"}},
        {8, {"Output format: VOB"}, {"Sector Size", "OutputTSParams", "Output Video PID"}},
        {2, {"Output Video bitrate: 8000000", "Output Picture Rate: 25.00"}, {"Output Audio bitrate", "Sector Size"}},
        {1, {"Output Audio bitrate: 192000"}, {"Output Video bitrate", "Output Picture Rate", "actual video bitrate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Settings s = settings(c.format, 2);
        // Both sector sizes are set for every format. A missing line therefore shows that the
        // format leaves it out, not that the value was never given.
        s.configure = [](QKZ_Editor& e) {
            e.setVideoSectorSize(2048);
            e.setAudioSectorSize(2048);
        };
        // The entry's mode has to follow the format: pictures alone for 2, sound alone for 1, both
        // for the rest.
        const std::string mode = c.format == 2 ? "V" : c.format == 1 ? "A" : "VA";
        const std::string list =
            listText({{c.format == 8 ? fixturePath("ed_ac3.vob") : mark, "12", "40", mode}},
                     c.format == 1 ? "# TCC FRAME RATE = 25\n" : "");
        // Every case writes to the same name, whatever its format: the settings choose the format,
        // not the extension.
        const Result r = runEdit(dir, list, dir / "out.mpg", s);
        ASSERT_TRUE(r.ok) << r.errorText();
        for (const std::string& p : c.present) EXPECT_TRUE(r.logHas(p)) << p << "\n" << r.logText();
        for (const std::string& a : c.absent) EXPECT_FALSE(r.logHas(a)) << a << "\n" << r.logText();
    }
    {
        // A warning stands (an entry skipped): the log ends with it under its heading.
        QKZ_EDL edl(true, true);
        edl.add(QKZ_CutEntry(mark, "12", "40", nullptr, nullptr));
        // This source does not exist. The edit must still succeed with the first entry alone and
        // report the second as a warning instead of an error.
        edl.add(QKZ_CutEntry(dir / "missing.mpg", "0", "10", nullptr, nullptr));
        const Result r = runEditList(edl, dir / "out.mpg", settings(4, 2));
        ASSERT_TRUE(r.ok) << r.errorText();
        const std::string log = r.logText();
        const size_t heading = log.find("\n[*** WARNING ***]");
        ASSERT_NE(heading, std::string::npos) << log;
        // If the "Generated output" line were absent, find would return npos, which is not below
        // heading, so this check also fails when the line is missing.
        EXPECT_LT(log.find("Generated output"), heading);
        // The search starts at the heading, so a warning printed only earlier in the log would not
        // satisfy it.
        EXPECT_NE(log.find("WARNING: Skipping invalid EDLEntry", heading), std::string::npos) << log;
    }
}

}  // namespace
