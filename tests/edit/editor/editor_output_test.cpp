// The output file: never an input of the same edit, written to a temporary file that replaces
// the output only when the whole run succeeded, and never damaged by a run that fails.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "edit/support/EditHarness.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;
namespace fs = std::filesystem;

std::set<std::string> listing(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

void copyFile(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The output named as one of the list's inputs, under every name that reaches the same file.
TEST(EditorOutput, AnInputIsNeverTheOutput) {
    TempDir dir("edsame");
    const std::string input = dir / "in.mpg";
    copyFile(fixturePath("ee_4m.mpg"), input);
    std::ofstream(dir / "list.edl").flush();  // the harness writes the list here
    const std::vector<uint8_t> before = readFile(input);
    fs::create_symlink("in.mpg", dir / "link.mpg");
    fs::create_hard_link(input, dir / "hard.mpg");
    const std::string relative = fs::relative(input, fs::current_path()).string();
    const std::string image = dir / "logo.jpg";
    copyFile(fixturePath("ee_seq001.jpg"), image);
    const std::string mp3 = dir / "a.mp3";
    copyFile(fixturePath("a44.mp3"), mp3);
    const std::string mark = fixturePath("pic_mark25.mpg");
    struct Case {
        const char* name;
        std::string list;
        std::string output;
        std::string guarded;  // the file that must stay as it was
    } cases[] = {
        {"same name", listText({{input, "0", "25"}}), input, input},
        {"dot slash", listText({{input, "0", "25"}}), dir.path() + "/./in.mpg", input},
        {"relative in the list", listText({{relative, "0", "25"}}), input, input},
        {"symlink", listText({{input, "0", "25"}}), dir / "link.mpg", input},
        {"hard link", listText({{input, "0", "25"}}), dir / "hard.mpg", input},
        {"overlay", "# TYPE=EDL\n# VERSION=3.0.0\n# EDL OVERLAY = " + image + " S 0.5\n\"" + mark + "\" V C 0 25\n", image,
         image},
        {"second file of a transition",
         "# TYPE=EDL\n# VERSION=3.0.0\n\"" + mark + "\" VA C 0 50\n\"" + input + "\" VA D 10 0 30\n", input, input},
        {"mp3 cut", listText({{mp3, "0", "25", "A"}}, "# TCC FRAME RATE = 25\n"), mp3, mp3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> guarded = readFile(c.guarded);
        const std::set<std::string> files = listing(dir.path());
        const Result r = runEdit(dir, c.list, c.output, settings(4, 1));
        ASSERT_TRUE(r.loaded) << r.errorText();
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.errorsHave("Can't generate output file " + c.output + " because it is being used as input."))
            << r.errorText();
        EXPECT_EQ(listing(dir.path()), files) << "nothing is created";
        EXPECT_TRUE(readFile(c.guarded) == guarded);
    }
    EXPECT_TRUE(readFile(input) == before);
}

// An output that cannot be created: both records, and no file.
TEST(EditorOutput, OutputThatCannotBeOpened) {
    TempDir dir("edro");
    std::string folder = dir / "ro";
    fs::create_directory(folder);
    if (::geteuid() == 0) {
        // Permissions do not hold for the super-user: a folder that does not exist fails the same way.
        folder = dir / "missing";
    } else {
        ::chmod(folder.c_str(), 0555);
    }
    const std::string out = folder + "/out.mpg";
    const Result r = runEdit(dir, listText({{fixturePath("pic_mark25.mpg"), "12", "40"}}), out, settings(4, 2));
    ::chmod((dir / "ro").c_str(), 0755);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.errorsHave("Cannot open file " + out + " for writing.")) << r.errorText();
    EXPECT_TRUE(r.errorsHave("Failed to open output file " + out + ".")) << r.errorText();
    EXPECT_FALSE(exists(out));
    EXPECT_TRUE(listing(dir / "ro").empty());
}

// A run stopped by its callback leaves an existing output byte for byte as it was.
TEST(EditorOutput, AbortedRunKeepsTheExistingOutput) {
    TempDir dir("edabort");
    const std::string out = dir / "out.mpg";
    copyFile(fixturePath("ee_4m.mpg"), out);
    const std::vector<uint8_t> before = readFile(out);
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        Settings s = settings(4, mode);
        s.abortAfter = 50;
        const Result r = runEdit(dir, listText({{fixturePath("pic_mark25.mpg"), "12", "200"}}), out, s);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.committed);
        EXPECT_TRUE(r.errorsHave("Edit aborted.")) << r.errorText();
        EXPECT_TRUE(r.errorsHave("Packetizer emit failed!")) << r.errorText();
        EXPECT_GE(r.lastProgress, 50);
        EXPECT_TRUE(readFile(out) == before);
        EXPECT_TRUE(hiddenFiles(dir.path()).empty());
        EXPECT_TRUE(r.logHas("Generated output " + out)) << r.logText();
    }
}

// A file that cannot grow (a size limit met inside the large pictures an elementary-stream
// copy writes beside its window, and inside a window): the run fails with the write record and
// the existing output stays.
TEST(EditorOutput, AWriteThatFailsKeepsTheExistingOutput) {
    TempDir dir("edwritefail");
    const std::string out = dir / "out.m2v";
    copyFile(fixturePath("ee_4m.mpg"), out);
    const std::vector<uint8_t> before = readFile(out);
    const std::string list = listText({{fixturePath("cut_bar25.m2v"), "0", "290", "V"}});
    void (*const oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    for (const rlim_t limit : {rlim_t(100000), rlim_t(1000000)}) {
        SCOPED_TRACE(limit);
        rlimit r = old;
        r.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
        const Result result = runEdit(dir, list, out, settings(2, QKZ_EDL::kGOPAccurate));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.committed);
        EXPECT_TRUE(result.errorsHave("Attempting to write to " + out + " failed.")) << result.errorText();
        // The run stops at the write that failed (a few windows in), not at the end of its list.
        EXPECT_LT(result.lastProgress, 100);
        EXPECT_TRUE(readFile(out) == before);
        EXPECT_TRUE(hiddenFiles(dir.path()).empty());
    }
    std::signal(SIGXFSZ, oldHandler);
    // Without the limit the same list makes its output.
    const Result result = runEdit(dir, list, out, settings(2, QKZ_EDL::kGOPAccurate));
    ASSERT_TRUE(result.ok) << result.errorText();
    EXPECT_EQ(strictDecode(out), "");
}

// Success replaces an existing output and keeps its permission bits; a symlinked output writes
// its target; /dev/null stays what it is.
TEST(EditorOutput, SuccessReplacesTheOutput) {
    TempDir dir("edreplace");
    const std::string list = listText({{fixturePath("pic_mark25.mpg"), "12", "40"}});
    {
        const std::string out = dir / "out.mpg";
        copyFile(fixturePath("ee_4m.mpg"), out);
        ::chmod(out.c_str(), 0640);
        const Result r = runEdit(dir, list, out, settings(4, 1));
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_TRUE(r.committed);
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(frameCounts(out)["video"], 28);
        EXPECT_TRUE(hiddenFiles(dir.path()).empty());
    }
    {
        const std::string target = dir / "target.mpg";
        copyFile(fixturePath("ee_4m.mpg"), target);
        fs::create_symlink("target.mpg", dir / "link.mpg");
        const Result r = runEdit(dir, list, dir / "link.mpg", settings(4, 1));
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_TRUE(fs::is_symlink(dir / "link.mpg"));
        EXPECT_EQ(frameCounts(target)["video"], 28);
        EXPECT_TRUE(hiddenFiles(dir.path()).empty());
    }
    {
        const Result r = runEdit(dir, list, "/dev/null", settings(4, 2));
        ASSERT_TRUE(r.ok) << r.errorText();
        struct stat st {};
        ASSERT_EQ(::stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

}  // namespace
