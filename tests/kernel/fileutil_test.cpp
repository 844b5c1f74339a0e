#include "kernel/FileUtil.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A fresh folder in the build tree for one test, removed afterwards.
class FileUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch.path();
        savedTmp = tmpFolder;
    }
    void TearDown() override {
        tmpFolder = savedTmp;
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void writeBytes(const std::string& name, const std::vector<char>& bytes) const {
        std::ofstream(path(name), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    vantro::test::TempDir scratch{"fileutil"};
    std::string dir;
    const char* savedTmp = nullptr;
};

TEST(PathHelpers, SplitAndChangeExtension) {
    struct Split {
        std::string path, folder, name;
        int index;
    };
    for (const Split& c : std::vector<Split>{{"c:\\x/y\\z.mpg", "c:\\x/y", "z.mpg", 6},
                                             {"/a/b.mpg", "/a", "b.mpg", 2},
                                             {"z.mpg", "", "z.mpg", -1},
                                             {"dir/", "dir", "", 3}}) {
        std::string folder = "junk", name = "junk";
        EXPECT_EQ(splitPath(c.path, folder, name), c.index) << c.path;
        EXPECT_EQ(folder, c.folder) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }

    std::string before, after = "junk";
    EXPECT_EQ(splitAtLast("a,b,c", ',', before, after), 3);
    EXPECT_EQ(before, "a,b");
    EXPECT_EQ(after, "c");
    EXPECT_EQ(splitAtLast("abc", ',', before, after), -1);
    EXPECT_EQ(before, "abc");
    EXPECT_EQ(after, "");

    struct Ext {
        std::string path, extension, result;
    };
    for (const Ext& c : std::vector<Ext>{{"a.b\\c", "idx", "a.idx"},
                                         {"clip", "mpf", "clip"},
                                         {"x/clip.m2v", "mpf", "x/clip.mpf"},
                                         {"x.y/clip", "mpf", "x.mpf"}}) {
        std::string result;
        EXPECT_EQ(changeExtension(c.path, c.extension, result), c.result) << c.path;
    }
    // The path may be the result itself.
    std::string p = "movie.mpg";
    changeExtension(p, "mpf", p);
    EXPECT_EQ(p, "movie.mpf");
}

TEST_F(FileUtilTest, FindsFilesInTheFolderTheNameAndTheTemporaryFolder) {
    fs::create_directory(path("tmp"));
    writeBytes("in_folder.mpf", {'x'});
    writeBytes("tmp/in_tmp.mpf", {'y'});
    tmpFolder = nullptr;

    std::string found;
    // The folder comes first, with the bare name of a name that has a folder of its own.
    EXPECT_EQ(canReadFile("elsewhere\\in_folder.mpf", dir, found), 0);
    EXPECT_EQ(found, path("in_folder.mpf"));
    // The name as given.
    EXPECT_EQ(canReadFile(path("in_folder.mpf"), "", found), 0);
    EXPECT_EQ(found, path("in_folder.mpf"));
    // Not found anywhere: the last place tried was the bare name.
    EXPECT_EQ(canReadFile("nowhere/in_tmp.mpf", dir, found), -1);
    EXPECT_EQ(found, "in_tmp.mpf");
    // The temporary folder is searched last.
    const std::string tmp = path("tmp");
    tmpFolder = tmp.c_str();
    EXPECT_EQ(canReadFile("nowhere/in_tmp.mpf", dir, found), 0);
    EXPECT_EQ(found, tmp + "/in_tmp.mpf");

    // "NULL" tries nothing.
    found = "unchanged";
    EXPECT_EQ(canReadFile(path("in_folder.mpf"), "NULL", found), -1);
    EXPECT_EQ(found, "unchanged");
    EXPECT_EQ(findAndOpenFile("NULL", path("in_folder.mpf"), "rb", found), nullptr);

    // A folder is not a file.
    EXPECT_EQ(canReadFile(path("tmp"), "", found), -1);

    FILE* f = findAndOpenFile(dir, "in_folder.mpf", "rb", found);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fgetc(f), 'x');
    std::fclose(f);
}

TEST_F(FileUtilTest, CanWriteFileLeavesNoNewFileKeepsExistingOnesAndRefusesFifos) {
    tmpFolder = nullptr;
    std::string found;
    EXPECT_EQ(canWriteFile(path("new.mpf"), "", found), 0);
    EXPECT_EQ(found, path("new.mpf"));
    EXPECT_FALSE(fs::exists(path("new.mpf")));

    writeBytes("empty.mpf", {});
    writeBytes("full.mpf", {'a', 'b'});
    EXPECT_EQ(canWriteFile(path("empty.mpf"), "", found), 0);
    EXPECT_EQ(canWriteFile(path("full.mpf"), "", found), 0);
    EXPECT_TRUE(fs::exists(path("empty.mpf")));
    EXPECT_EQ(fs::file_size(path("full.mpf")), 2u);

    // A FIFO counts as not found and never blocks; run where its bare name is the FIFO too.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    const fs::path saved = fs::current_path();
    fs::current_path(dir);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(canWriteFile("pipe", "", found), -1);
    EXPECT_EQ(canReadFile("pipe", "", found), -1);
    fs::current_path(saved);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(fs::is_fifo(path("pipe")));
}

TEST_F(FileUtilTest, SizeAndDataEndAreCachedPerName) {
    std::vector<char> tail(100 * 1024, 0);
    tail[70001] = 7;
    tail[10] = 1;
    writeBytes("tail.bin", tail);
    writeBytes("zeros.bin", std::vector<char>(100 * 1024, 0));
    std::vector<char> small(5000, 0);
    small[0] = 9;
    writeBytes("small.bin", small);
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);

    struct Case {
        std::string name;
        int64_t size, dataEnd;
    };
    for (const Case& c : std::vector<Case>{{"tail.bin", 102400, 70002},
                                           {"zeros.bin", 102400, 102400},
                                           {"small.bin", 5000, 5000},
                                           {"missing.bin", 0, 0},
                                           {"pipe", 0, 0}}) {
        EXPECT_EQ(getFileSizeInfo(path(c.name), false), c.size) << c.name;
        EXPECT_EQ(getFileSizeInfo(path(c.name), true), c.dataEnd) << c.name;
    }

    // The record stays where it is and is not refreshed when the file changes.
    int64_t* first = &getFileSizeInfo(path("tail.bin"), false);
    writeBytes("tail.bin", std::vector<char>(10, 1));
    getFileSizeInfo(path("other-name.bin"), false);
    EXPECT_EQ(&getFileSizeInfo(path("tail.bin"), false), first);
    EXPECT_EQ(*first, 102400);
    EXPECT_EQ(qkz::getFileSizeRecord(path("tail.bin")).dataEnd, 70002);
}

// refreshFileSize reads the size again, by name or through an open descriptor; the data end is
// scanned again only when the size changed.
TEST_F(FileUtilTest, RefreshFollowsGrowthAndTruncation) {
    std::vector<char> bytes(20000, 0);
    bytes[100] = 1;
    writeBytes("grow.bin", bytes);
    QKZ_FileSizeRecord& rec = qkz::getFileSizeRecord(path("grow.bin"));
    EXPECT_EQ(getFileSizeInfo(path("grow.bin"), true), 101);
    bytes.resize(30000, 0);
    bytes[25000] = 2;
    writeBytes("grow.bin", bytes);
    EXPECT_EQ(rec.fileSize, 20000);
    EXPECT_EQ(refreshFileSize(path("grow.bin")), 30000);
    EXPECT_EQ(&qkz::getFileSizeRecord(path("grow.bin")), &rec);
    EXPECT_EQ(rec.fileSize, 30000);
    EXPECT_EQ(rec.dataEnd, 25001);

    // Same size, other bytes: nothing is scanned again.
    bytes[29000] = 3;
    writeBytes("grow.bin", bytes);
    const int fd = ::open(path("grow.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(refreshFileSize(rec, path("grow.bin"), fd), 30000);
    EXPECT_EQ(rec.dataEnd, 25001);
    ASSERT_EQ(::truncate(path("grow.bin").c_str(), 50), 0);
    EXPECT_EQ(refreshFileSize(rec, path("grow.bin"), fd), 50);
    EXPECT_EQ(rec.dataEnd, 50);  // under 8192 bytes the data end is the size
    ::close(fd);

    // A data end never asked for stays unknown until asked for.
    writeBytes("later.bin", std::vector<char>(9000, 0));
    EXPECT_EQ(getFileSizeInfo(path("later.bin"), false), 9000);
    std::vector<char> longer(12000, 0);
    longer[10000] = 5;
    writeBytes("later.bin", longer);
    EXPECT_EQ(refreshFileSize(path("later.bin")), 12000);
    EXPECT_EQ(getFileSizeInfo(path("later.bin"), true), 10001);

    // Gone: 0 for both.
    fs::remove(path("later.bin"));
    EXPECT_EQ(refreshFileSize(path("later.bin")), 0);
    EXPECT_EQ(getFileSizeInfo(path("later.bin"), true), 0);
}

}  // namespace
