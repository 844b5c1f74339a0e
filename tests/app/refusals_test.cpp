// What the program refuses to do to a user's files and inputs: index files of someone else's
// at an index place stay as they are, sequence headers above 1920x1152 are refused before
// anything of their size is made, sources whose video cannot be read fail with the reason, and
// sound no output can carry (LPCM) is refused unless the pictures alone are asked for,
// field-pair streams keep one numbering with decoding refused and no scene cut made up.
#include "app/support/CliHarness.h"
#include "app/support/Pictures.h"
#include "app/support/Pulldown.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

const std::string kMagic("QKZIDX3\0", 8);

// The tasks a user runs on a source: DUMP, EDIT (a copy cut), scene changes.
struct Task {
    const char* name;
    std::vector<std::string> args;  // "SRC" stands for the source
};

std::vector<std::string> withSource(const std::vector<std::string>& args, const std::string& source) {
    std::vector<std::string> out;
    for (const std::string& a : args) out.push_back(a == "SRC" ? source : a);
    return out;
}

const Task kTasks[] = {
    {"DUMP", {"/frame:00:00:00:03", "SRC", "f.jpg"}},
    {"EDIT", {"/in:00:00:00:01", "/out:00:00:00:08", "SRC", "cut.m2v"}},
    {"SCD", {"SRC", "list.cut"}},
};

// LPCM sound in a program stream: an edit that would leave it out unasked fails with the file
// named and writes nothing; /format:O, the pictures alone, is written.
TEST(SoundNotCarried, LPCMIsRefusedUnlessOnlyPicturesAreAsked) {
    struct Row {
        const char* format;  // "" for the default
        bool written;
    };
    const Row rows[] = {{"", false}, {"/format:T", false}, {"/format:P", false}, {"/format:O", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        Cli cli("lpcm_refused");
        fs::copy_file(fixturePath("rf_lpcm.vob"), cli.path("lpcm.vob"));
        std::vector<std::string> args{"/in:3", "/out:20", "lpcm.vob", "out.mpg"};
        if (*row.format) args.insert(args.begin(), row.format);
        const CliResult r = cli.run(args);
        if (row.written) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(probe(cli.path("out.mpg"), "format=format_name"), "mpegvideo");
            EXPECT_EQ(runTool({"ffmpeg", "-v", "error", "-err_detect", "explode", "-i", cli.path("out.mpg"), "-f",
                               "null", "-"}).err,
                      "");
        } else {
            EXPECT_NE(r.exitCode, 0);
            EXPECT_TRUE(contains(r.err + r.out, "lpcm.vob holds LPCM sound, which no output can carry")) << r.err;
            EXPECT_FALSE(fileExists(cli.path("out.mpg")));
        }
    }
}

// A subtitle index of the same name beside the source and another in the current folder are
// never replaced: the index goes to the next place (TMP here), and a file of this program's
// own beside the source is refreshed.
TEST(IndexPlaces, ForeignFilesStayTheSearchGoesOn) {
    for (const Task& task : kTasks) {
        Cli cli("idx_places");
        fs::create_directories(cli.path("src"));
        fs::create_directories(cli.path("tmp"));
        fs::copy_file(fixturePath("rf_pal.m2v"), cli.path("src/movie.m2v"));
        const std::string beside = "1\n00:00:01,000 --> 00:00:02,000\nsubtitle beside\n";
        const std::string here = "1\n00:00:01,000 --> 00:00:02,000\nsubtitle here\n";
        putText(cli.path("src/movie.idx"), beside);
        putText(cli.path("movie.idx"), here);
        CliOptions options;
        options.env = {{"TMP", cli.path("tmp")}, {"TMPDIR", ""}};
        CliResult r = cli.run(withSource(task.args, "src/movie.m2v"), options);
        EXPECT_EQ(r.exitCode, 0) << task.name << r.err;
        EXPECT_EQ(readText(cli.path("src/movie.idx")), beside) << task.name;
        EXPECT_EQ(readText(cli.path("movie.idx")), here) << task.name;
        EXPECT_EQ(readText(cli.path("tmp/movie.idx")).substr(0, 8), kMagic) << task.name;

        // The rest is the navigator's, whichever task asks: one task is enough.
        if (std::string(task.name) != "DUMP") continue;

        // Without TMP no place is left: nothing is written, nothing said, the task runs.
        fs::remove(cli.path("tmp/movie.idx"));
        options.env = {{"TMP", ""}, {"TMPDIR", ""}};
        r = cli.run(withSource(task.args, "src/movie.m2v"), options);
        EXPECT_EQ(r.exitCode, 0) << task.name << r.err;
        EXPECT_EQ(r.err.find("idx"), std::string::npos) << task.name << r.err;
        EXPECT_EQ(readText(cli.path("src/movie.idx")), beside) << task.name;
        EXPECT_EQ(readText(cli.path("movie.idx")), here) << task.name;
        EXPECT_FALSE(fileExists(cli.path("tmp/movie.idx"))) << task.name;

        // A stale index of this program's own beside the source is rewritten there.
        putText(cli.path("src/movie.idx"), kMagic + std::string(8, '\0'));
        r = cli.run(withSource(task.args, "src/movie.m2v"), options);
        EXPECT_EQ(r.exitCode, 0) << task.name << r.err;
        const std::string index = readText(cli.path("src/movie.idx"));
        ASSERT_GE(index.size(), 16u) << task.name;
        EXPECT_EQ(index.substr(0, 8), kMagic);
        uint64_t stored = 0;
        for (int i = 8; i < 16; ++i) stored = stored << 8 | uint8_t(index[size_t(i)]);
        EXPECT_EQ(stored, fs::file_size(cli.path("src/movie.m2v"))) << task.name;
        EXPECT_EQ(readText(cli.path("movie.idx")), here) << task.name;

        // So are the program's files of other magics (with the section they carried after the
        // GOP section), whole as they are: they are never loaded.
        for (const char* older : {"QKZIDX4", "QKZIDX5"}) {
            putText(cli.path("src/movie.idx"), std::string(older, 7) + '\0' + index.substr(8) +
                                                   std::string("\0\0\1\xB7\0\0\0\1\0\0\0\2", 12));
            r = cli.run(withSource(task.args, "src/movie.m2v"), options);
            EXPECT_EQ(r.exitCode, 0) << task.name << r.err;
            EXPECT_EQ(readText(cli.path("src/movie.idx")), index) << task.name << older;
        }
        r = cli.run(withSource(task.args, "src/movie.m2v"), options);
        EXPECT_EQ(r.exitCode, 0) << task.name << r.err;
        EXPECT_EQ(readText(cli.path("src/movie.idx")), index) << task.name;
    }
}

// The run of the program with its peak resident size (kB), from the child's own usage.
struct Measured {
    int exitCode = -1;
    std::string err;
    long peakKb = 0;
};

Measured runMeasured(const Cli& cli, const std::vector<std::string>& args) {
    Measured m;
    const std::string errPath = cli.path("stderr.txt");
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cli.folder().c_str()) != 0) ::_exit(126);
        const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::dup2(fd, 2);
        const int none = ::open("/dev/null", O_RDWR);
        if (none >= 0) {
            ::dup2(none, 0);
            ::dup2(none, 1);
        }
        ::setenv("VANTRO_HOME", (cli.folder() + "/home").c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(programUnderTest())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(programUnderTest(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m.peakKb = usage.ru_maxrss;
    }
    m.err = readText(errPath);
    return m;
}

// Headers claiming 16383x16383 or 4095x4095 over 720x576 pictures: one record naming the size,
// no output, and the memory of a small run (the figure includes the sanitizer's own).
TEST(SizeLimit, HeadersAboveHighLevelAreRefusedBeforeAllocating) {
    const struct {
        const char* file;
        const char* size;
    } sources[] = {{"rf_16383.m2v", "16383x16383"}, {"rf_4095.m2v", "4095x4095"}, {"rf_16383.mpg", "16383x16383"}};
    for (const auto& s : sources) {
        for (const Task& task : kTasks) {
            Cli cli("size_limit");
            fs::copy_file(fixturePath(s.file), cli.path(s.file));
            const Measured m = runMeasured(cli, withSource(task.args, s.file));
            const std::string what = std::string(s.file) + " " + task.name + ": " + m.err;
            EXPECT_NE(m.exitCode, 0) << what;
            EXPECT_EQ(countOf(m.err, std::string("The video is ") + s.size +
                                         ", larger than 1920x1152, the largest size this program reads (MPEG-2 "
                                         "High level)."),
                      1)
                << what;
            EXPECT_LT(m.peakKb, 200 * 1024) << what;
            // The reason alone: no reader class is named.
            EXPECT_FALSE(contains(m.err, "RdBS")) << what;
            EXPECT_FALSE(fileExists(cli.path("f.jpg"))) << what;
            EXPECT_FALSE(fileExists(cli.path("cut.m2v"))) << what;
        }
    }
}

// Files that hold no MPEG or no readable video: the reason reaches the user, never the name of
// a reader class that found nothing.
TEST(SizeLimit, RefusalsNameNoReaderClass) {
    for (const char* file : {"sf_text.mpg", "rf_noseq.mpg", "rf_4095.m2v"}) {
        for (const Task& task : kTasks) {
            Cli cli("no_class");
            fs::copy_file(fixturePath(file), cli.path(file));
            const CliResult r = cli.run(withSource(task.args, file));
            const std::string what = std::string(file) + " " + task.name + ": " + r.err;
            EXPECT_NE(r.exitCode, 0) << what;
            for (const char* name : {"RdBS", "VidBS", "MpaBS"}) EXPECT_FALSE(contains(r.err, name)) << what;
        }
    }
}

// Sources with video the program cannot read, beside readable audio: an edit that asks for
// the video (the default for such a source) fails with the reason, and writes no audio-only
// output; the audio alone is still there for a list that asks only for it.
TEST(UnreadableVideo, EditsFailNamingWhy) {
    const struct {
        const char* file;
        const char* output;
        const char* reason;
    } cases[] = {
        {"rf_noseq.mpg", "out.mpg", "The video has no sequence header."},
        {"rf_pes255.ts", "out.ts", "state 255 bytes of header data, more than their packets hold."},
        {"rf_nopmtvideo.ts", "out.ts", "are not listed in the program map table."},
        {"rf_h264type.ts", "out.ts", "has stream_type 0x1B (H.264), which this program does not read."},
    };
    for (const auto& c : cases) {
        Cli cli("unreadable_video");
        fs::copy_file(fixturePath(c.file), cli.path(c.file));
        CliResult r = cli.run({"/in:00:00:00:00", "/out:00:00:00:10", c.file, c.output});
        EXPECT_NE(r.exitCode, 0) << c.file << r.err;
        EXPECT_EQ(countOf(r.err, c.reason), 1) << c.file << r.err;
        EXPECT_FALSE(fileExists(cli.path(c.output))) << c.file;
    }
}

// The field-pair stream: every frame number is found (the refusal is the decoder's, never a
// lost frame), and scene detection passes the pairs over with a warning instead of cutting.
TEST(FieldPairs, DumpRefusesDecodingAndScenesMakeNoCut) {
    Cli cli("field_pairs");
    fs::copy_file(fixturePath("cut_field_pairs.m2v"), cli.path("fp.m2v"));
    for (int frame : {0, 3, 26, 49}) {
        CliResult r = cli.run({"/frame:" + timeCode25(frame), "fp.m2v", "f.jpg"});
        EXPECT_NE(r.exitCode, 0) << frame;
        EXPECT_NE(r.err.find("Cannot decode or rewrite a field picture."), std::string::npos) << frame << r.err;
        EXPECT_EQ(r.err.find("Can't locate frame"), std::string::npos) << frame << r.err;
        EXPECT_FALSE(fileExists(cli.path("f.jpg")));
    }
    CliResult scd = cli.run({"/verbose", "fp.m2v", "list.cut"});
    EXPECT_EQ(scd.exitCode, 0) << scd.err;
    EXPECT_NE(scd.err.find("Scene detection skipped 49 field pictures (frames 0 to 48), which it cannot analyse."),
              std::string::npos)
        << scd.err;
    const std::string list = readText(cli.path("list.cut"));
    EXPECT_EQ(list.find("CUT"), std::string::npos) << list;
    EXPECT_NE(list.find("clip start"), std::string::npos) << list;
}

}  // namespace
}  // namespace vantro::test
