// What a run leaves at the destination a user names: refused option values and operands end the
// run before any file is read, and every failure, refusal or signal leaves an existing
// destination (a regular file, or a symbolic link with its target) byte for byte as it was; a
// success writes through a link to its target.
#include "app/support/CliHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

bool isLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The names in the folder other than the ones the test made.
std::vector<std::string> strayFiles(const std::string& folder, const std::vector<std::string>& known) {
    std::vector<std::string> stray;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        bool mine = name == "home";
        for (const std::string& k : known) mine = mine || name == k;
        if (!mine) stray.push_back(name);
    }
    return stray;
}

// Destinations prepared for every task: a regular file and a link to a file, per extension.
struct Destinations {
    explicit Destinations(const Cli& cli) : cli(cli) {
        for (const char* ext : {"mpg", "cut", "jpg", "wmv"}) {
            putText(cli.path(std::string("keep.") + ext), std::string("earlier ") + ext + "\n");
            putText(cli.path(std::string("target.") + ext), std::string("linked ") + ext + "\n");
            fs::create_symlink(std::string("target.") + ext, cli.path(std::string("link.") + ext));
        }
    }
    // Every prepared file holds its text and every link is still a link to its target.
    void expectUnchanged(const std::string& what) const {
        for (const char* ext : {"mpg", "cut", "jpg", "wmv"}) {
            EXPECT_EQ(fileText(cli.path(std::string("keep.") + ext)), std::string("earlier ") + ext + "\n") << what;
            EXPECT_EQ(fileText(cli.path(std::string("target.") + ext)), std::string("linked ") + ext + "\n") << what;
            EXPECT_TRUE(isLink(cli.path(std::string("link.") + ext))) << what;
        }
        std::vector<std::string> known{"in.mpg", "empty.edl"};
        for (const char* ext : {"mpg", "cut", "jpg", "wmv"})
            for (const char* stem : {"keep.", "target.", "link."}) known.push_back(std::string(stem) + ext);
        EXPECT_EQ(strayFiles(cli.folder(), known), std::vector<std::string>{}) << what;
    }
    const Cli& cli;
};

// One bad value for every option of the edit help's table (and the others that take values):
// refused with one line each before the source is looked at, so the source named need not
// exist. Value errors do not stop the parsing, so one run reports a group of them (newest
// first, under the heading), and the groups rotate over the prepared destinations.
TEST(OutputsKept, EveryOptionValueIsCheckedBeforeAnyFileIsRead) {
    Cli cli("kept_values");
    Destinations d(cli);
    struct Refusal {
        const char* option;
        std::string line;
    };
    // Each group holds at most one of width, height and zoom, which exclude one another.
    const std::vector<std::vector<Refusal>> groups = {
        {
            {"/format:X", "Syntax error: illegal output format X"},
            {"/mode:accurate", "Syntax error: illegal mode accurate"},
            {"/goptime:xyz", "Invalid TimeCode: xyz"},
            {"/repeatseqhdr:maybe",
             "Syntax error: option repeatseqhdr takes no value, or one of 1, 0, t, f, true, false, yes, no, not "
             "\"maybe\"."},
            {"/muxrate:abc",
             "Syntax error: option muxrate takes a whole number of bit/s from 1 to 1677721200, not \"abc\"."},
            {"/vbvbufsize:abc",
             "Syntax error: option vbvbufsize takes a whole number of bytes from 2048 to 536868864, not \"abc\"."},
            {"/sector:abc",
             "Syntax error: option sector takes a whole number of bytes from 512 to 65536, not \"abc\"."},
            {"/videoid:abc", "Syntax error: option videoid takes a video stream id from 0xE0 to 0xEF, not \"abc\"."},
            {"/audioid:0xB0",
             "Syntax error: option audioid takes an audio stream id, 0xBD or 0xC0 to 0xDF, not \"0xB0\"."},
            {"/width:0", "width must be > 0."},
        },
        {
            {"/mode:f", "Syntax error: illegal mode f"},
            {"/muxrate:-5",
             "Syntax error: option muxrate takes a whole number of bit/s from 1 to 1677721200, not \"-5\"."},
            {"/muxrate:10080000x",
             "Syntax error: option muxrate takes a whole number of bit/s from 1 to 1677721200, not \"10080000x\"."},
            {"/sector:10", "Syntax error: option sector takes a whole number of bytes from 512 to 65536, not \"10\"."},
            {"/prgnum:one", "Syntax error: option prgnum takes a program number from 1 to 65535, not \"one\"."},
            {"/prgnum:0", "prgnum must be between 1 and 65535."},
            {"/pmtpid:x10", "Syntax error: option pmtpid takes a PID from 0x10 to 0x1FFE, not \"x10\"."},
            {"/pcrpid:0x1FFF", "pcrpid must be between 0x10 and 0x1FFE."},
            {"/videopid:8", "videopid must be between 0x10 and 0x1FFE."},
            {"/audiopid:", "Syntax error: option audiopid takes a PID from 0x10 to 0x1FFE, not \"\"."},
            {"/width:wide", "Syntax error: option width takes a whole number of pixels from 1 to 1999, not \"wide\"."},
        },
        {
            {"/vbitrate:abc",
             "Syntax error: option vbitrate takes a whole number of bit/s from 400 to 2147483647, not \"abc\"."},
            {"/vbitrate:100", "Can't set Video Bitrate to be less than 400. Value is 100"},
            {"/vidfmt:3", "Syntax error: option vidfmt takes 1 (MPEG-1) or 2 (MPEG-2), not \"3\"."},
            {"/aspratio:9", "aspect ratio must be 1.00, 1.33 (4/3) or 1.77 (16/9)"},
            {"/aspratio:1.33x", "aspect ratio must be 1.00, 1.33 (4/3) or 1.77 (16/9)"},
            {"/audiodelay:soon",
             "Syntax error: option audiodelay takes a number of seconds from -86400 to 86400, not \"soon\"."},
            {"/ignoreaspratio:perhaps",
             "Syntax error: option ignoreaspratio takes one of 1, 0, t, f, true, false, yes, no, not \"perhaps\"."},
            {"/height:2000", "height must be < 2000."},
        },
        {
            {"/fincr:0", "frame increment must be > 0."},
            {"/fincr:two", "Syntax error: option fincr takes a whole number of frames, 1 or more, not \"two\"."},
            {"/mindist:abc",
             "Syntax error: option mindist takes a whole number of frames, 0 or more, not \"abc\"."},
            {"/mindist:-1", "mindist value -1 is out of range. Must be >= 0."},
            {"/maxdist:0", "maxdist value 0 is out of range. Must be >= 1."},
            {"/removeblack:abc", "Syntax error: option removeblack takes a black level from 0.0 to 1.0, not \"abc\"."},
            {"/removeblack:1.5", "Black threshold value 1.500000 is out of range [0..1]."},
            {"/zoom:x", "Syntax error: option zoom takes a zoom factor above 0 and below 5, not \"x\"."},
            {"/zoom:1", "only one of width, height and zoom must be set."},
        },
    };
    const char* destinations[] = {"keep.mpg", "link.cut", "keep.jpg", "link.mpg", "keep.cut", "link.jpg", "keep.wmv"};
    int turn = 0;
    for (const auto& group : groups) {
        std::vector<std::string> args;
        std::string expected;
        for (const Refusal& r : group) {
            args.push_back(r.option);
            expected = r.line + "\n" + expected;  // the newest record first
        }
        args.push_back("in.mpg");  // never made: the refusal comes first
        const std::string destination = destinations[turn++ % 7];
        args.push_back(destination);
        SCOPED_TRACE(std::string(group.front().option) + " ... " + destination);
        CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "[*** ERRORS ***]\n" + expected);
        EXPECT_EQ(r.out, "");
    }

    // Refusals that end the run at once, each with its own exit code.
    struct Case {
        std::vector<std::string> options;
        int code;
        std::string err;  // exact
    } cases[] = {
        {{"/clockoff:x"}, 1, "\nInvalid syntax.\n\nType vantro /help for help.\n"},
        {{"/xml"}, 2, "XML output is only available for transport streams\n"},
        {{"/log:nofolder/x.log"}, 2, "Cannot open log file nofolder/x.log\n"},
        {{"/foo"}, 1, "Syntax error: illegal option /foo\n"},
        {{"/format:X"}, 1, "Syntax error:  illegal output format X\n"},  // to a .wmv destination
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back("in.mpg");
        const std::string destination = c.options[0] == "/format:X" ? "keep.wmv" : destinations[turn++ % 7];
        args.push_back(destination);
        SCOPED_TRACE(c.options[0] + " " + destination);
        CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    d.expectUnchanged("after the refused values");

    // The accepted forms of the same options go on to the (missing) source.
    CliResult good = cli.run({"/mode:fa", "/mode:frame", "/mode:g", "/mode:fastest", "/mode:frame-accurate",
                              "/mode:GOP-accurate", "/repeatseqhdr", "/repeatseqhdr:F", "/vidfmt:2",
                              "/sector:2324", "/videoid:0xE1", "/audioid:0xbd", "/muxrate:10080000",
                              "/ignoreaspratio:t", "/removeblack:1", "/mindist:0", "/goptime:auto",
                              "/goptime:01:00:00:00", "/vbitrate:400", "/audiodelay:-0.5", "in.mpg", "keep.mpg"});
    EXPECT_EQ(good.exitCode, 1);
    EXPECT_EQ(good.err, "Cannot open source file in.mpg.  Please check pathname.\n");
}

// Operands and requests refused before an output is made, and a failed run of every task:
// nothing prepared changes.
TEST(OutputsKept, RefusedRequestsAndFailedRunsKeepTheDestination) {
    Cli cli("kept_runs");
    Destinations d(cli);
    fs::copy_file(fixturePath("fe_src.mpg"), cli.path("in.mpg"));  // 250 frames from 01:00:00:00
    putText(cli.path("empty.edl"), "# TYPE=EDL\n# VERSION=3.0.0\n");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // exact
    } cases[] = {
        {{"in.mpg", "keep.mpg", "extra.mpg"}, 1,
         "Syntax error: extra operand extra.mpg (give a source and a destination only; quote names with blanks)\n"},
        {{"in.mpg", "keep.cut", "/foo"}, 1, "Syntax error: illegal option /foo\n"},
        {{"/frame:10", "in.mpg", "x.png"}, 1,
         "Syntax error: /frame dumps pictures: destination name x.png must end with .jpg, .jpeg, .tif, .tiff or "
         ".bmp\n"},
        {{"/frame:10", "in.mpg", "link.mpg"}, 1,
         "Syntax error: /frame dumps pictures: destination name link.mpg must end with .jpg, .jpeg, .tif, .tiff or "
         ".bmp\n"},
        {{"/frame:10", "/fincr:2", "in.mpg", "link.jpg"}, 1,
         "Syntax error: /fincr steps through a range given by /in and /out; with /frame nothing would be "
         "written\n"},
        {{"empty.edl", "keep.mpg"}, 2, "EDL file empty.edl holds no entries: nothing to do.\n"},
        {{"empty.edl", "link.cut"}, 2, "EDL file empty.edl holds no entries: nothing to do.\n"},
        // IN past the last picture: refused by the task itself (a source's stamps alone cannot
        // tell its picture count: recordings joined by cat restart them), any message.
        {{"/in:800", "in.mpg", "keep.mpg"}, -1, ""},
        {{"/in:800", "in.mpg", "keep.jpg"}, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        CliResult r = cli.run(c.args);
        if (c.code < 0) {
            EXPECT_NE(r.exitCode, 0);
            continue;
        }
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_EQ(r.err, c.err);
    }
    d.expectUnchanged("after the refused requests");

    // A scene-change run that fails on the way (pictures damaged in the middle of the source)
    // keeps an existing list; where there was none, it writes what it found, bad frames marked.
    std::string damaged = fileText(cli.path("in.mpg"));
    std::minstd_rand noise(3);
    for (size_t block = 0; block < 40; ++block) {
        const size_t at = damaged.size() / 4 + block * (damaged.size() / 80);
        for (size_t i = at; i < at + 3000 && i < damaged.size(); ++i) damaged[i] = static_cast<char>(noise() & 0xFF);
    }
    putText(cli.path("damaged.mpg"), damaged);
    for (const char* destination : {"keep.cut", "link.cut", "fresh.cut"}) {
        CliResult r = cli.run({"damaged.mpg", destination});
        EXPECT_EQ(r.exitCode, 1) << destination;
        EXPECT_EQ(r.err.rfind("[*** ERRORS ***]\nMPEG contains bad frames", 0), 0u) << r.err;
    }
    EXPECT_TRUE(contains(fileText(cli.path("fresh.cut")), "BAD start"));
    fs::remove(cli.path("damaged.mpg"));
    fs::remove(cli.path("fresh.cut"));
    d.expectUnchanged("after the failed scene-change runs");
}

// Successful runs replace the file a link points to and keep the link; nothing else is left.
TEST(OutputsKept, SuccessWritesThroughALink) {
    Cli cli("kept_links");
    Destinations d(cli);
    fs::copy_file(fixturePath("fe_src.mpg"), cli.path("in.mpg"));
    struct Case {
        std::vector<std::string> args;
        std::string target;
        std::string begins;  // the first bytes of what is written
    } cases[] = {
        {{"/in:10", "/out:40", "in.mpg", "link.mpg"}, "target.mpg", std::string("\0\0\1\xBA", 4)},
        {{"/in:10", "/out:60", "in.mpg", "link.cut"}, "target.cut", "#TYPE=FrameList"},
        {{"/frame:10", "in.mpg", "link.jpg"}, "target.jpg", "\xFF\xD8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        CliResult r = cli.run(c.args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(isLink(cli.path(c.args.back())));
        EXPECT_EQ(fileText(cli.path(c.target)).rfind(c.begins, 0), 0u);
        EXPECT_EQ(fs::read_symlink(cli.path(c.args.back())).string(), c.target);
    }
    // A link to a file not made yet: the file appears where the link points.
    fs::create_symlink("made.cut", cli.path("dangling.cut"));
    CliResult r = cli.run({"/in:10", "/out:60", "in.mpg", "dangling.cut"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(isLink(cli.path("dangling.cut")));
    EXPECT_EQ(fileText(cli.path("made.cut")).rfind("#TYPE=FrameList", 0), 0u);
    for (const auto& e : fs::directory_iterator(cli.folder()))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// SIGINT, SIGTERM and SIGHUP during an edit: the temporary output goes, the destination stays,
// and the program ends by the signal.
TEST(OutputsKept, SignalsRemoveTheTemporaryOutput) {
    Cli cli("kept_signals");
    fs::copy_file(fixturePath("fe_src.mpg"), cli.path("in.mpg"));
    fs::create_directories(cli.path("home/prx"));
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        putText(cli.path("dest.mpg"), "precious\n");
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(cli.folder().c_str()) != 0) ::_exit(126);
            ::setenv("VANTRO_HOME", (cli.folder() + "/home").c_str(), 1);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
            ::execl(programUnderTest(), programUnderTest(), "/in:3", "/out:240", "in.mpg", "dest.mpg", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // Signalled once the temporary output exists (or, failing that, after a while).
        bool seen = false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!seen && std::chrono::steady_clock::now() < until) {
            for (const auto& e : fs::directory_iterator(cli.folder()))
                seen = seen || e.path().filename().string().rfind(".dest.mpg.", 0) == 0;
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(pid, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        EXPECT_EQ(code, 128 + signal);
        EXPECT_EQ(fileText(cli.path("dest.mpg")), "precious\n");
        EXPECT_EQ(strayFiles(cli.folder(), {"in.mpg", "dest.mpg"}), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace vantro::test
