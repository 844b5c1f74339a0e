// What the program says about its outputs, driven through the built program: results shorter
// than the range asked, the XML description and the log that cannot be written, the mux-rate and
// buffer advice of a program stream without /muxrate, an audio-only program stream that declares
// no video, and the aspect setting on an MPEG-1 output.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/streaming/StreamingTestUtil.h"
#include "app/support/CliHarness.h"

using vantro::streaming_test::probe;
using vantro::streaming_test::strictDecode;
using vantro::test::Cli;
using vantro::test::CliResult;
using vantro::test::contains;
using vantro::test::fileExists;
using vantro::test::fixturePath;

namespace {

int pictures(const std::string& file) { return std::atoi(probe(file, "v:0", "stream=nb_read_frames", true).c_str()); }

// ps2.mpg holds 50 pictures. A range past its end keeps the pictures there are and names both
// counts; only a range that ran to the end by default stays a success.
TEST(OutputsCli, ShortResultsWarnWithTheirCounts) {
    struct Case {
        std::vector<std::string> range;
        int exitCode;
        int written;
        const char* warning;  // null: none
    } cases[] = {
        {{"/in:0", "/out:5000"}, 1, 50, "5000 pictures asked, 50 written."},
        {{"/in:30", "/out:80"}, 1, 20, "50 pictures asked, 20 written."},
        {{"/in:0", "/out:40"}, 0, 40, nullptr},
        {{"/in:30"}, 0, 20, nullptr},
        {{}, 0, 50, nullptr},
    };
    Cli cli("outputs_short");
    for (const Case& c : cases) {
        std::vector<std::string> args = c.range;
        SCOPED_TRACE(testing::PrintToString(args));
        args.push_back(fixturePath("ps2.mpg"));
        args.push_back("o.mpg");
        std::filesystem::remove(cli.path("o.mpg"));
        const CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        ASSERT_TRUE(fileExists(cli.path("o.mpg"))) << r.err;
        EXPECT_EQ(pictures(cli.path("o.mpg")), c.written);
        EXPECT_EQ(strictDecode(cli.path("o.mpg")), "");
        if (c.warning)
            EXPECT_TRUE(contains(r.err, std::string("Warning: the output is shorter than asked: ") + c.warning)) << r.err;
        else
            EXPECT_FALSE(contains(r.err, "shorter than asked")) << r.err;
    }
}

// The same rule for the other tasks that take a range of ps2.mpg's 50 pictures: a GOP-accurate
// edit is short only where the source ends before OUT (its ends move to GOP starts otherwise),
// a scene-change list analyses the pictures there are, and the streaming outputs end with the
// source instead of repeating its last picture; each names the counts, and only a range that
// ran to the end by default stays a success. An IN past the end writes nothing.
TEST(OutputsCli, ShortResultsOfEveryTask) {
    struct Case {
        std::vector<std::string> options;
        const char* destination;
        int exitCode;
        const char* warning;  // null: none
        int written = -1;     // pictures in the output; -1: not counted
    } cases[] = {
        {{"/mode:g", "/in:0", "/out:5000"}, "g.mpg", 1, "5000 pictures asked, 50 written.", 50},
        {{"/mode:g", "/in:30", "/out:5000"}, "g.mpg", 1, "4970 pictures asked, "},
        {{"/mode:g", "/in:5", "/out:40"}, "g.mpg", 0, nullptr},
        {{"/mode:g", "/in:0", "/out:50"}, "g.mpg", 0, nullptr},
        {{"/mode:g", "/in:30"}, "g.mpg", 0, nullptr},
        {{"/in:30", "/out:5000"}, "s.cut", 1, "4970 pictures asked, 20 analysed."},
        {{"/in:30", "/out:50"}, "s.cut", 0, nullptr},
        {{"/in:30"}, "s.cut", 0, nullptr},
        {{"/in:0", "/out:5000"}, "w.wmv", 1, "5000 pictures asked, 50 written.", 50},
        {{"/in:30"}, "w.wmv", 0, nullptr, 20},
        {{"/in:30", "/out:80"}, "r.rm", 1, "50 pictures asked, 20 written.", 20},
    };
    Cli cli("outputs_short_tasks");
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        SCOPED_TRACE(testing::PrintToString(args) + " " + c.destination);
        args.push_back(fixturePath("ps2.mpg"));
        args.push_back(c.destination);
        std::filesystem::remove(cli.path(c.destination));
        const CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        ASSERT_TRUE(fileExists(cli.path(c.destination))) << r.err;
        if (c.warning)
            EXPECT_TRUE(contains(r.err, std::string("Warning: the output is shorter than asked: ") + c.warning)) << r.err;
        else
            EXPECT_FALSE(contains(r.err, "shorter than asked")) << r.err;
        if (c.written >= 0) {
            EXPECT_EQ(pictures(cli.path(c.destination)), c.written);
        }
        if (std::string(c.destination) == "g.mpg") {
            EXPECT_EQ(strictDecode(cli.path("g.mpg")), "");
        }
        if (std::string(c.destination) == "s.cut") {
            EXPECT_TRUE(contains(vantro::test::fileText(cli.path("s.cut")), "    30 clip start\n"));
        }
    }
    // Sound alone (a48.mp2 holds 2.02 s; ps2.mpg's sound ends with its 50 pictures) is not
    // padded with silence past the source's end.
    struct Sound {
        const char* file;
        std::vector<std::string> options;
        int exitCode;
        const char* warning;  // null: none
        double seconds;       // the output's duration, within a frame
    } sounds[] = {
        {"a48.mp2", {"/in:0", "/out:5000"}, 1, "166.83 s of sound asked, 2.02 s written.", 2.04},
        {"a48.mp2", {"/in:0", "/out:40"}, 0, nullptr, 1.34},
        {"ps2.mpg", {"/format:A", "/in:30", "/out:5000"}, 1, "198.80 s of sound asked, ", 0.79},
    };
    for (const Sound& c : sounds) {
        std::vector<std::string> args = c.options;
        SCOPED_TRACE(std::string(c.file) + " " + testing::PrintToString(args));
        args.push_back(fixturePath(c.file));
        args.push_back("a.mp2");
        std::filesystem::remove(cli.path("a.mp2"));
        const CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.warning)
            EXPECT_TRUE(contains(r.err, std::string("Warning: the output is shorter than asked: ") + c.warning)) << r.err;
        else
            EXPECT_FALSE(contains(r.err, "shorter than asked")) << r.err;
        EXPECT_NEAR(std::atof(probe(cli.path("a.mp2"), "", "format=duration").c_str()), c.seconds, 0.04);
        EXPECT_EQ(strictDecode(cli.path("a.mp2")), "");
    }
    // Lists: a cut of a list that asks past its source's end ends there too, in the streaming
    // outputs (ps2.mpg's 20 pictures from frame 0, then 50 asked from frame 30 where 20 remain)
    // and in a sound-only output (a48.mp2 at the 29.97 Hz of a list without pictures).
    const std::string ps2 = fixturePath("ps2.mpg");
    const std::string a48 = fixturePath("a48.mp2");
    std::ofstream(cli.path("pictures.edl")) << "# TYPE=EDL\n# VERSION=3.0.0\n"
                                            << ps2 << " VA C 00:00:00:00 00:00:00:20\n"
                                            << ps2 << " VA C 00:00:01:05 00:00:03:05\n";
    std::ofstream(cli.path("sound.edl")) << "# TYPE=EDL\n# VERSION=3.0.0\n"
                                         << a48 << " A C 00:00:00:00 00:00:00:20\n"
                                         << a48 << " A C 00:00:01:00 00:00:05:00\n";
    // Record times as long as the source range asked: the range ends at the source's end and
    // its record OUT moves with it (no silence to the record OUT, no refused list).
    std::ofstream(cli.path("recorded.edl")) << "# TYPE=EDL\n# VERSION=3.0.0\n" << a48 << " A C 0 5000 0 5000\n";
    std::ofstream(cli.path("recorded_ac3.edl")) << "# TYPE=EDL\n# VERSION=3.0.0\n"
                                                << fixturePath("a48.ac3") << " A C 30 5000 1030 6000\n";
    struct Listed {
        const char* list;
        const char* destination;
        const char* warning;
        int written;     // pictures; -1: sound alone
        double seconds;  // the sound's duration, within a frame; 0: not judged
    } lists[] = {
        {"pictures.edl", "l.wmv", "70 pictures asked, 40 written.", 40, 0.0},
        {"pictures.edl", "l.rm", "70 pictures asked, 40 written.", 40, 0.0},
        {"sound.edl", "l.mp2", "4.67 s of sound asked, 1.68 s written.", -1, 1.70},
        {"recorded.edl", "l.mp2", "166.83 s of sound asked, 2.02 s written.", -1, 2.04},
        {"recorded_ac3.edl", "l.ac3", "165.83 s of sound asked, 1.01 s written.", -1, 1.02},
    };
    for (const Listed& c : lists) {
        SCOPED_TRACE(std::string(c.list) + " " + c.destination);
        const CliResult r = cli.run({c.list, c.destination});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(contains(r.err, std::string("Warning: the output is shorter than asked: ") + c.warning)) << r.err;
        ASSERT_TRUE(fileExists(cli.path(c.destination))) << r.err;
        if (c.written >= 0) {
            EXPECT_EQ(pictures(cli.path(c.destination)), c.written);
        }
        if (c.seconds > 0.0) {
            EXPECT_NEAR(std::atof(probe(cli.path(c.destination), "", "format=duration").c_str()), c.seconds, 0.04);
            EXPECT_EQ(strictDecode(cli.path(c.destination)), "");
        }
    }
    // An IN past the end writes nothing, whatever its OUT: refused with the range check's text
    // and exit code, as an edit's is.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"/in:100000", "/out:5", "past.cut"},
                                                 std::vector<std::string>{"/in:100", "/out:200", "past.wmv"}}) {
        const CliResult r = cli.run({args[0], args[1], fixturePath("ps2.mpg"), args[2]});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_TRUE(contains(r.err, "lies past the end of")) << r.err;
        EXPECT_FALSE(fileExists(cli.path(args[2])));
    }
}

// A source cut short while a streaming output is written: the writer stops at it, the output
// holds the pictures made before it (no stand-ins, no silence to the range's end), and the run
// says so and exits 1. The source (made here: 60 s of small pictures, so that the run lasts past
// the cut) is truncated once the hidden temporary has grown; a run that ends before that judges
// nothing. A read the shrink makes fail (the reader may be past the new end already) ends the
// output too: its errors are the shrink's, not damage that would cost the output.
void truncateUnderRun(const char* folder, const std::string& destination) {
    Cli cli(folder);
    const std::string source = cli.path("src.mpg");
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=128x96:rate=25 -f lavfi -i "
                             "sine=frequency=440:sample_rate=48000 -t 60 -c:v mpeg1video -b:v 300k -minrate 300k "
                             "-maxrate 300k -bufsize 200k -c:a mp2 -b:a 128k -f mpeg '" + source + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    CliResult r;
    std::atomic<bool> done{false};
    std::thread run([&] {
        r = cli.run({"/in:0", "/out:1400", "src.mpg", destination});
        done = true;
    });
    bool truncated = false;
    const std::string hidden = "." + destination + ".";
    while (!done && !truncated) {
        for (const auto& item : std::filesystem::directory_iterator(cli.path("."))) {
            const std::string name = item.path().filename().string();
            std::error_code ec;
            if (name.rfind(hidden, 0) == 0 && std::filesystem::file_size(item.path(), ec) > 20000 && !ec) {
                std::filesystem::resize_file(source, 300000);
                truncated = true;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.join();
    if (!truncated) GTEST_SKIP() << "the run ended before its source could be cut short";
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Warning: a source file shrank while it was read; the output ends where it did.")) << r.err;
    EXPECT_TRUE(contains(r.err, "Warning: the output is shorter than asked: 1400 pictures asked, ")) << r.err;
    ASSERT_TRUE(fileExists(cli.path(destination))) << r.err;
    const int written = pictures(cli.path(destination));
    EXPECT_GT(written, 0);
    // Where the output ends depends on how far the reader had got when the file shrank (it
    // reads ahead, and a loaded machine lets it run on before the cut); it never reaches the
    // range's end, and it holds what the warning says.
    EXPECT_LT(written, 1400);
    EXPECT_TRUE(contains(r.err, " pictures asked, " + std::to_string(written) + " written.")) << r.err;
}

TEST(OutputsCli, SourceTruncatedUnderAWmvRunEndsTheOutput) { truncateUnderRun("outputs_truncated", "t.wmv"); }

TEST(OutputsCli, SourceTruncatedUnderAnRmRunEndsTheOutput) { truncateUnderRun("outputs_truncated_rm", "t.rm"); }

// The XML description and the log are outputs too: failing to write either fails the run, and
// the edit's own output stays.
TEST(OutputsCli, UnwritableXmlAndLogFailTheRun) {
    Cli cli("outputs_secondary");
    std::filesystem::create_directories(cli.path("ro"));
    ::chmod(cli.path("ro").c_str(), 0555);
    // The super-user writes into a read-only folder; the case then says nothing.
    const bool readOnlyHolds = ::access(cli.path("ro").c_str(), W_OK) != 0;
    struct Case {
        std::string option;
        const char* message;
        bool run;
    } cases[] = {
        {"/xml:" + cli.path("missing/d.xml"), "Unable to open XML output file: ", true},
        {"/xml:" + cli.path("ro/d.xml"), "Unable to open XML output file: ", readOnlyHolds},
        {"/xml:/dev/full", "Unable to write XML output file: /dev/full", true},
        {"/log:/dev/full", "Cannot write log file /dev/full", true},
    };
    for (const Case& c : cases) {
        if (!c.run) continue;
        SCOPED_TRACE(c.option);
        std::filesystem::remove(cli.path("o.ts"));
        const CliResult r = cli.run({"/format:T", c.option, "/in:0", "/out:25", fixturePath("ps2.mpg"), "o.ts"});
        EXPECT_NE(r.exitCode, 0) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        ASSERT_TRUE(fileExists(cli.path("o.ts")));
        EXPECT_EQ(pictures(cli.path("o.ts")), 25);
    }
    // Both written: a success, and the description names the output.
    const CliResult r = cli.run({"/format:T", "/xml:d.xml", "/log:e.log", "/in:0", "/out:25", fixturePath("ps2.mpg"), "o.ts"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fileExists(cli.path("d.xml")));
    EXPECT_TRUE(fileExists(cli.path("e.log")));
    ::chmod(cli.path("ro").c_str(), 0755);
}

std::vector<std::string> adviceOf(const CliResult& r) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.err.size()) {
        const size_t end = r.err.find('\n', at);
        const std::string line = r.err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (contains(line, "Mux rate") || contains(line, "Video Buffer underflow")) lines.push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// Without /muxrate a program or transport stream is judged against the rate its packetizer chose:
// ee_3m.mpg states 3 Mbit/s and carries far less, so the chosen rate is too high; a buffer too
// small for its pictures gets the buffer advice, and the size advised removes it.
TEST(OutputsCli, AdviceWithoutMuxRate) {
    Cli cli("outputs_advice");
    for (const char* format : {"/format:P", "/format:T"}) {
        SCOPED_TRACE(format);
        const CliResult r = cli.run({"/verbose", format, "/in:0", "/out:20", fixturePath("ee_3m.mpg"), "o.mpg"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto advice = adviceOf(r);
        ASSERT_FALSE(advice.empty()) << r.err;
        EXPECT_TRUE(contains(advice.front(), "Mux rate higher than necessary. Should be set to ")) << advice.front();
    }
    // A video-only elementary stream without a rate: no advice at all.
    const CliResult es = cli.run({"/verbose", "/format:O", "/in:0", "/out:20", fixturePath("ee_3m.mpg"), "o.m2v"});
    ASSERT_EQ(es.exitCode, 0) << es.err;
    EXPECT_TRUE(adviceOf(es).empty()) << es.err;

    const CliResult small = cli.run({"/verbose", "/vbvbufsize:20000", fixturePath("ps2.mpg"), "b.mpg"});
    ASSERT_EQ(small.exitCode, 0) << small.err;
    const std::string lead = "Video Buffer underflow. Try setting VBV buffer size to at least ";
    std::string advised;
    for (const std::string& line : adviceOf(small))
        if (line.rfind(lead, 0) == 0) advised = line.substr(lead.size(), line.find(' ', lead.size()) - lead.size());
    ASSERT_FALSE(advised.empty()) << small.err;
    EXPECT_EQ(std::atoi(advised.c_str()) % 2048, 0) << advised;
    EXPECT_GT(std::atoi(advised.c_str()), 20000) << advised;
    const CliResult enough = cli.run({"/verbose", "/vbvbufsize:" + advised, fixturePath("ps2.mpg"), "c.mpg"});
    ASSERT_EQ(enough.exitCode, 0) << enough.err;
    EXPECT_FALSE(contains(enough.err, "Video Buffer underflow")) << enough.err;
    EXPECT_EQ(strictDecode(cli.path("c.mpg")), "");
}

// A buffer size the user gave, smaller than the one a 9 Mbit/s file's copied pictures were coded
// for, under a mux rate the program chose: the copies' opening pictures arrive late. The buffer
// advice shows without /verbose (it was hidden behind the rate advice, which shows only for a
// rate the user gave, and the run ended silently with exit 0).
TEST(OutputsCli, SmallBufferGetsItsAdvice) {
    Cli cli("outputs_small_buffer");
    const std::string f = "\"" + fixturePath("fo_9m.mpg") + "\"";
    std::ofstream(cli.path("d.edl")) << "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n"
                                     << f << " VA C 00:00:00:00 00:00:01:00\n"
                                     << f << " VA C 00:00:01:00 00:00:01:00\n"
                                     << f << " VA D 12 00:00:00:10 00:00:02:00\n";
    const CliResult r = cli.run({"/format:P", "/vbvbufsize:114688", "d.edl", "o.mpg"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Video Buffer underflow. Try setting VBV buffer size to at least ")) << r.err;
}

// jn_ntsc_drop.ts (90 pictures) lost transport packets, and picture 46 whole. A range short by
// the pictures damage took exits 0 with its warnings; one that also runs past the end is short by
// more than the damage and exits as the range check says.
TEST(OutputsCli, ShortByDamageOrPastTheEnd) {
    struct Case {
        const char* in;
        const char* out;
        int exitCode;
    } cases[] = {{"44", "60", 0}, {"40", "200", 1}};
    Cli cli("outputs_damage_short");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + "-" + c.out);
        const CliResult r = cli.run({std::string("/in:") + c.in, std::string("/out:") + c.out,
                                     fixturePath("jn_ntsc_drop.ts"), "o.ts"});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, "Warning: the output is shorter than asked: ")) << r.err;
        EXPECT_EQ(strictDecode(cli.path("o.ts")), "");
    }
}

// A list's time codes before the file's first stand for its first frame (ee_3m.mpg and ee_5m.mpg
// begin at 10:00:00:00): a range wholly before it holds no picture and is refused by name, one
// that only starts before it runs from the first frame.
TEST(OutputsCli, ListRangesBeforeTheFirstTimeCode) {
    struct Case {
        const char* file;
        const char* range;
        int exitCode;
        int written;  // -1: no output judged
    } cases[] = {
        {"ee_3m.mpg", "00:00:00:05 00:00:01:05", 1, -1},
        {"ee_3m.mpg", "00:00:00:00 00:00:01:05", 1, -1},
        {"ee_5m.mpg", "00:00:00:05 00:00:01:05", 1, -1},
        {"ee_3m.mpg", "00:00:00:05 10:00:00:20", 0, 20},
    };
    Cli cli("outputs_before_first");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.range);
        vantro::test::putText(cli.path("l.edl"), std::string("# TYPE=EDL\n# VERSION=3.0.0\n") + fixturePath(c.file) +
                                                     " VA C " + c.range + "\n");
        std::filesystem::remove(cli.path("o.mpg"));
        const CliResult r = cli.run({"/format:P", cli.path("l.edl"), "o.mpg"});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_FALSE(contains(r.err, "Internal error")) << r.err;
        if (c.written < 0) {
            EXPECT_TRUE(contains(r.err, "the span holds no picture")) << r.err;
            continue;
        }
        EXPECT_EQ(pictures(cli.path("o.mpg")), c.written);
        EXPECT_EQ(strictDecode(cli.path("o.mpg")), "");
    }
}

// An audio-only program stream declares and carries the sound alone.
TEST(OutputsCli, AudioOnlyProgramStreamHasNoVideo) {
    Cli cli("outputs_audio_only");
    const CliResult r = cli.run({"/format:P", fixturePath("a48.mp2"), "a.mpg"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(probe(cli.path("a.mpg"), "", "stream=codec_type"), "audio");
    EXPECT_EQ(strictDecode(cli.path("a.mpg")), "");
}

// /aspratio names a display aspect; an MPEG-1 still output (176x144) writes the pel shape that
// shows it: 4:3 within 1%, 16:9 as near as MPEG-1's table comes (1.815), square stays square.
TEST(OutputsCli, AspectSettingOnMpeg1Output) {
    Cli cli("outputs_aspect");
    struct Case {
        const char* value;
        double shown;
        double tolerance;
    } cases[] = {{"1.33", 4.0 / 3.0, 0.01}, {"1.77", 16.0 / 9.0, 0.05}, {"1.00", 176.0 / 144.0, 0.001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const CliResult r =
            cli.run({std::string("/aspratio:") + c.value, "/in:0", "/out:10", fixturePath("ee_seq001.jpg"), "s.mpg"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(probe(cli.path("s.mpg"), "v:0", "stream=codec_name"), "mpeg1video");
        const std::string dar = probe(cli.path("s.mpg"), "v:0", "stream=display_aspect_ratio");
        const size_t colon = dar.find(':');
        ASSERT_NE(colon, std::string::npos) << dar;
        const double shown = std::atof(dar.substr(0, colon).c_str()) / std::atof(dar.substr(colon + 1).c_str());
        EXPECT_NEAR(shown, c.shown, c.shown * c.tolerance) << dar;
        EXPECT_EQ(strictDecode(cli.path("s.mpg")), "");
    }
}

}  // namespace
