// A transition joins its two files as a cut does: pairs that a cut refuses (picture size, sound
// rate, aspect) are refused for a dissolve, a wipe or a roll with the cut's message; pairs that a cut
// joins (one drop-frame and one non-drop NTSC file, either way round; like files) are edited,
// and ffmpeg decodes the output without a complaint. AC-3 sound runs on through a transition
// as its files have it, whichever way they count their time codes.
#include "app/support/CliHarness.h"
#include "app/support/Pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantro::test {
namespace {

// The list: file A from frame 0, then B either cut in at frame 15 or, for a transition, entered
// by `kind` over 8 frames from A's frame 15, with B's frames 15-40.
std::string listText(const std::string& a, const std::string& b, const char* kind) {
    std::string text = "# TYPE=EDL\n# VERSION=3.0.0\n";
    if (std::string(kind) == "C") return text + a + " VA C 0 15\n" + b + " VA C 15 40\n";
    return text + a + " VA C 0 15\n" + a + " VA C 15 15\n" + b + " VA " + kind + " 8 15 40\n";
}

TEST(TransitionChecks, ATransitionsTwoFilesJoinAsACutsDo) {
    const char* kVideo = "Can't paste together MPEG with these different video characteristics:";
    const char* kAudio = "Can't paste together MPEG with different audio characteristics:";
    struct Pair {
        const char* name;
        const char* a;
        const char* b;
        const char* kind;     // the transition tried besides the cut
        const char* refusal;  // the start of the message after "EDL is not consistent.\n"; null: edited
    } pairs[] = {
        {"unlike size", "ee_4m.mpg", "ee_320.mpg", "D", kVideo},
        {"unlike sound rate", "ee_4m.mpg", "ee_a44.mpg", "W0", kAudio},
        {"unlike aspect", "ee_4m.mpg", "tp_43.mpg", "W1", kVideo},
        {"drop frame into non-drop", "tp_df.mpg", "tp_ndf.mpg", "D", nullptr},
        {"non-drop into drop frame", "tp_ndf.mpg", "tp_df.mpg", "W0", nullptr},
        {"like files", "ee_4m.mpg", "ee_4m.mpg", "D", nullptr},
    };
    Cli cli;
    int n = 0;
    for (const Pair& p : pairs) {
        for (const char* kind : {"C", p.kind}) {
            const std::string label = std::string(p.name) + ", " + kind;
            const std::string list = "l" + std::to_string(n) + ".edl";
            const std::string out = "o" + std::to_string(n) + ".mpg";
            ++n;
            putText(cli.path(list), listText(fixturePath(p.a), fixturePath(p.b), kind));
            CliResult r = cli.run({list, out});
            if (p.refusal) {
                EXPECT_EQ(r.exitCode, 2) << label << ": " << r.err;
                EXPECT_EQ(r.err.rfind(std::string("EDL is not consistent.\n") + p.refusal, 0), 0u) << label << ": " << r.err;
                EXPECT_FALSE(fileExists(cli.path(out))) << label;
                continue;
            }
            ASSERT_EQ(r.exitCode, 0) << label << ": " << r.err;
            CliResult decode = runTool({"ffmpeg", "-nostdin", "-v", "error", "-err_detect", "explode", "-i",
                                        cli.path(out), "-f", "null", "-"});
            EXPECT_EQ(decode.exitCode, 0) << label;
            EXPECT_EQ(decode.err, "") << label;
            // 15 frames of A, then B's 25 (a transition's 8 among them).
            CliResult frames = runTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                        "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1:nk=1",
                                        cli.path(out)});
            EXPECT_EQ(frames.out, "40\n") << label;
        }
    }
}

// Every AC-3 PES of a transport stream arrives in time: the packet that ends it arrives (at the
// rate between the first and the last PCR) no later than the decoding time of the last frame
// that starts in it. Answers the worst margin in milliseconds (negative: late); NAN without
// PCRs or AC-3.
double worstAC3Margin(const std::string& ts) {
    const size_t n = ts.size() / 188;
    auto packet = [&](size_t i) { return reinterpret_cast<const uint8_t*>(ts.data()) + i * 188; };
    auto payloadAt = [&](const uint8_t* p) { return (p[3] & 0x20) ? 5 + p[4] : 4; };
    size_t firstPcrAt = 0, lastPcrAt = 0;
    double firstPcr = -1.0, lastPcr = -1.0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = packet(i);
        if (!(p[3] & 0x20) || p[4] == 0 || !(p[5] & 0x10)) continue;
        const double pcr = double((uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                                  (uint64_t(p[9]) << 1) | (p[10] >> 7)) * 300.0 + double(((p[10] & 1) << 8) | p[11]);
        if (firstPcr < 0.0) firstPcr = pcr, firstPcrAt = i;
        lastPcr = pcr, lastPcrAt = i;
    }
    if (firstPcr < 0.0 || lastPcrAt == firstPcrAt) return NAN;
    const double perPacket = (lastPcr - firstPcr) / double(lastPcrAt - firstPcrAt);
    auto arrival90k = [&](size_t i) { return (firstPcr + (double(i) - double(firstPcrAt)) * perPacket) / 300.0; };
    int pid = -1;
    double worst = NAN;
    double pts = -1.0;
    int frames = 0;
    size_t lastPacket = 0;
    auto close = [&] {
        if (pts < 0.0 || frames == 0) return;
        const double margin = (pts + (frames - 1) * 2880.0 - arrival90k(lastPacket)) / 90.0;
        if (std::isnan(worst) || margin < worst) worst = margin;
    };
    uint8_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = packet(i);
        const int id = ((p[1] & 0x1F) << 8) | p[2];
        if (!(p[3] & 0x10)) continue;
        int at = payloadAt(p);
        if (at >= 188) continue;
        const bool start = p[1] & 0x40;
        if (start && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 && p[at + 3] == 0xBD) pid = id;
        if (id != pid) continue;
        if (start) {
            close();
            pts = -1.0;
            frames = 0;
            if (p[at + 7] & 0x80) {
                const uint8_t* b = p + at + 9;
                pts = double((uint64_t(b[0] >> 1) & 7) << 30 | uint64_t(b[1]) << 22 | uint64_t(b[2] >> 1) << 15 |
                             uint64_t(b[3]) << 7 | b[4] >> 1);
            }
            at += 9 + p[at + 8];
            // A DVD-style private stream puts the substream's four bytes in front of the frames.
            if (at + 4 <= 188 && p[at] == 0x80) at += 4;
        }
        for (int k = at; k < 188; ++k) {
            if (prev == 0x0B && p[k] == 0x77) ++frames;
            prev = p[k];
        }
        lastPacket = i;
    }
    close();
    return worst;
}

// The AC-3 sound of a transition from one file into the other at the same frame, both with the
// same 440 Hz tone: a tone without a gap, a click or a frame too many or too few, and every unit
// in time in a transport stream. Both ways round between a drop-frame and a non-drop file.
TEST(TransitionChecks, AC3SoundRunsOnThroughATransition) {
    Cli cli;
    struct Case {
        const char* a;
        const char* b;
        const char* kind;
    } cases[] = {{"tp_ndf.mpg", "tp_df.mpg", "D"}, {"tp_df.mpg", "tp_ndf.mpg", "D"}, {"tp_ndf.mpg", "tp_ndf.mpg", "W0"}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string label = std::string(c.a) + " into " + c.b;
        const std::string list = "a" + std::to_string(n) + ".edl";
        const std::string out = "a" + std::to_string(n) + ".ts";
        ++n;
        // 30 frames of A, a 30-frame transition from A's frame 30 into B's, then B to frame 80.
        putText(cli.path(list), "# TYPE=EDL\n# VERSION=3.0.0\n" + fixturePath(c.a) + " VA C 0 30\n" + fixturePath(c.a) +
                                    " VA C 30 30\n" + fixturePath(c.b) + " VA " + c.kind + " 30 30 80\n");
        CliResult r = cli.run({"/format:T", list, out});
        ASSERT_EQ(r.exitCode, 0) << label << ": " << r.err;
        CliResult frames = runTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1:nk=1", cli.path(out)});
        // A transport stream lists its streams under the program too.
        EXPECT_EQ(frames.out.substr(0, frames.out.find('\n')), "80") << label;
        CliResult decode =
            runTool({"ffmpeg", "-nostdin", "-v", "error", "-err_detect", "explode", "-i", cli.path(out), "-map", "0:a",
                     "-ac", "1", "-f", "s16le", cli.path(out + ".pcm")});
        ASSERT_EQ(decode.exitCode, 0) << label;
        EXPECT_EQ(decode.err, "") << label;
        const std::string bytes = fileText(cli.path(out + ".pcm"));
        std::vector<int> s(bytes.size() / 2);
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = int16_t(uint16_t(uint8_t(bytes[2 * i])) | uint16_t(uint8_t(bytes[2 * i + 1])) << 8);
        // 80 pictures at 30000/1001 are 2.669 s: within an AC-3 frame (32 ms) of that.
        EXPECT_NEAR(double(s.size()) / 48000.0, 80 * 1.001 / 30.0, 0.032) << label;
        // The tone (ffmpeg's sine source, amplitude 1/8) from its onset on: no 5 ms without
        // it, and no step: its second difference stays within a few times a sine's.
        const int onset = 48000 / 20;
        int quiet = 0, longestQuiet = 0, worstStep = 0, worstAt = 0;
        for (size_t i = onset; i < s.size(); ++i) {
            quiet = std::abs(s[i]) < 64 ? quiet + 1 : 0;
            longestQuiet = std::max(longestQuiet, quiet);
            const int step = std::abs(s[i] - 2 * s[i - 1] + s[i - 2]);
            if (step > worstStep) worstStep = step, worstAt = int(i);
        }
        EXPECT_LT(longestQuiet, 240) << label;
        // 4096 x (2 pi 440 / 48000)^2 = 13.6 for the pure tone.
        EXPECT_LT(worstStep, 60) << label << " at " << double(worstAt) / 48000.0 << " s";
        const double margin = worstAC3Margin(fileText(cli.path(out)));
        ASSERT_FALSE(std::isnan(margin)) << label;
        EXPECT_GE(margin, 0.0) << label;
    }
}

}  // namespace
}  // namespace vantro::test
