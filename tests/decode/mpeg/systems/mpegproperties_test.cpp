/*
 * Checks the cache of property sets that getMPEGPropertiesHndle keeps per source file: how handles
 * share a set, when it is dropped or replaced, and how it is saved to and loaded from an .mpf
 * file. A test makes a source file in a scratch folder, stores values through a handle and asks
 * for the same name again. Releasing the last handle does not drop a set; that happens when
 * another file is asked for, so tests release their handles first and then call sweep(). The
 * properties directory is a static setting that outlives a handle, so it has to be set before the
 * handles that depend on it are taken.
 */
#include "decode/mpeg/systems/MPEGProperties.h"
#include "kernel/FileUtil.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Puts the properties directory at "NULL" before and after a test, so a folder chosen by one test
// does not leak into the next. Tests that want files on disk choose their own folder after SetUp.
class MPEGPropertiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch.path();
        QKZ_MPEGProperties::setDirectory("NULL");
    }
    void TearDown() override {
        QKZ_MPEGProperties::setDirectory("NULL");
    }
    // A source file of the given size in the test folder.
    std::string source(const std::string& name, std::size_t size) const {
        const std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary) << std::string(size, 'm');
        return p;
    }
    // Holds names only, so a file rewritten under its old name does not show up as a difference.
    // The set sorts them, which makes two listings comparable whatever order the directory gives.
    std::set<std::string> listing(const std::string& folder) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }
    // Asking for another file sweeps the sets no reader holds.
    void sweep() const { getMPEGPropertiesHndle(dir + "/sweeper-" + std::to_string(++sweeps) + ".mpg"); }

    vantro::test::TempDir scratch{"mpegprops"};
    std::string dir;
    // Gives each sweep a name not used before in the test, so the request cannot be answered by a
    // set already cached. It is mutable because sweep() is const.
    mutable int sweeps = 0;
};

TEST_F(MPEGPropertiesTest, HandlesOfOneNameShareOneSet) {
    const std::string src = source("shared.mpg", 100);
    QKZ_MPEGPropertiesHndle a = getMPEGPropertiesHndle(src);
    QKZ_MPEGPropertiesHndle b = getMPEGPropertiesHndle(src);
    ASSERT_TRUE(a.isValid());
    EXPECT_EQ(a.getSet(), b.getSet());
    EXPECT_EQ(a.useCount(), 3);  // the cache holds one share
    // Setting a key that already has a value changes nothing: 4 goes in, 5 is ignored, and b reads
    // 4 through the shared set.
    a.setInt("mpeg_format", 4);
    a.setInt("mpeg_format", 5);  // the first value stays
    // 2^40 does not fit in 32 bits, so a value cut to an int on the way would show.
    b.setInt64("start_offset", 1LL << 40);
    b.makeEntry("hotnav_bytes_per_videoframe", QKZ_Property::fromDouble(0.1));
    EXPECT_EQ(b.getInt("mpeg_format"), 4);
    EXPECT_EQ(a.getInt64("start_offset"), 1LL << 40);
    EXPECT_EQ(a.getDouble("hotnav_bytes_per_videoframe"), 0.1);
    EXPECT_TRUE(a.has("mpeg_format"));
    EXPECT_FALSE(a.has("vidbs_first_pts"));
    EXPECT_EQ(a.getSet()->getName(), "MPEG Properties for " + src);
    EXPECT_EQ(a.getSet()->getPropertiesPath(), dir + "/shared.mpf");

    // A handle without a set answers with defaults (-1, an empty string, -1.0) and has to accept a
    // write without crashing.
    QKZ_MPEGPropertiesHndle c;
    EXPECT_FALSE(c.isValid());
    EXPECT_FALSE(c.has("mpeg_format"));
    EXPECT_EQ(c.getInt("mpeg_format"), -1);
    EXPECT_EQ(c.getInt64("start_offset"), -1);
    EXPECT_EQ(c.getString("x"), "");
    EXPECT_EQ(c.getDouble("x"), -1.0);
    c.setInt("x", 1);
    c = a;
    EXPECT_EQ(c.getInt("mpeg_format"), 4);
    // The shares are now a, b, c and the cache; emptying c below brings the count back to 3.
    EXPECT_EQ(a.useCount(), 4);
    c = QKZ_MPEGPropertiesHndle();
    EXPECT_EQ(a.useCount(), 3);
}

TEST_F(MPEGPropertiesTest, AReleasedSetLastsUntilAnotherFileSweepsIt) {
    const std::string src = source("released.mpg", 100);
    // Kept only to compare addresses; it holds no share, so it must not be dereferenced once the
    // set may have been swept.
    const QKZ_MPEGProperties* first;
    {
        QKZ_MPEGPropertiesHndle h = getMPEGPropertiesHndle(src);
        first = h.getSet();
        h.setInt("mpeg_format", 3);
    }
    {
        QKZ_MPEGPropertiesHndle again = getMPEGPropertiesHndle(src);
        EXPECT_EQ(again.getSet(), first);
        EXPECT_EQ(again.getInt("mpeg_format"), 3);
    }
    sweep();
    QKZ_MPEGPropertiesHndle rebuilt = getMPEGPropertiesHndle(src);
    // Tested by content, not by address, because a new set may be allocated where the old one was.
    // The value is gone for good since the "NULL" directory saved nothing.
    EXPECT_FALSE(rebuilt.has("mpeg_format"));
    // A set still held survives the sweep.
    sweep();
    EXPECT_EQ(getMPEGPropertiesHndle(src).getSet(), rebuilt.getSet());
}

TEST_F(MPEGPropertiesTest, AFileThatChangedGetsANewSet) {
    // How the file changes: rewritten in place (same inode, new size and time), or replaced by
    // another file under its name.
    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "rewritten in place" : "replaced");
        const std::string src = source(inPlace ? "inplace.mpg" : "replaced.mpg", 100);
        QKZ_MPEGPropertiesHndle before = getMPEGPropertiesHndle(src);
        before.setInt("mpeg_format", 4);
        // The unchanged file: the same set.
        EXPECT_EQ(getMPEGPropertiesHndle(src).getSet(), before.getSet());
        if (inPlace) {
            std::ofstream(src, std::ios::binary | std::ios::trunc) << std::string(120, 'n');
        } else {
            // Same size as the file it replaces, so the size alone cannot reveal the change.
            const std::string other = source("other.mpg", 100);
            fs::rename(other, src);
        }
        QKZ_MPEGPropertiesHndle after = getMPEGPropertiesHndle(src);
        ASSERT_TRUE(after.isValid());
        // The addresses can be compared here because before still holds the old set, so its memory
        // cannot have been reused.
        EXPECT_NE(after.getSet(), before.getSet());
        EXPECT_FALSE(after.has("mpeg_format"));
        // The reader that holds the old set keeps its facts; the new set is kept in turn.
        EXPECT_EQ(before.getInt("mpeg_format"), 4);
        after.setInt("mpeg_format", 2);
        EXPECT_EQ(getMPEGPropertiesHndle(src).getInt("mpeg_format"), 2);
    }
    // A name that leads to no regular file keeps one set for its readers.
    const std::string missing = dir + "/missing.mpg";
    QKZ_MPEGPropertiesHndle a = getMPEGPropertiesHndle(missing);
    a.setInt("mpeg_format", 1);
    EXPECT_EQ(getMPEGPropertiesHndle(missing).getInt("mpeg_format"), 1);
    // Until a file appears under it.
    source("missing.mpg", 10);
    // The handle a still holds the set with the value 1, yet the new request must not be given it.
    EXPECT_FALSE(getMPEGPropertiesHndle(missing).has("mpeg_format"));
}

// The order matters: the old set is still held while the new one is released and swept, and is let
// go only afterwards. Its own sweep thus comes last, when a save would replace the value 2 in the
// file with 4.
TEST_F(MPEGPropertiesTest, ADisownedSetIsNotSavedOverTheNewOne) {
    const std::string src = source("disowned.mpg", 100);
    const std::string folder = dir + "/props";
    fs::create_directory(folder);
    QKZ_MPEGProperties::setDirectory(folder);
    QKZ_MPEGPropertiesHndle old = getMPEGPropertiesHndle(src);
    old.setInt("mpeg_format", 4);
    std::ofstream(src, std::ios::binary | std::ios::trunc) << std::string(120, 'n');
    {
        QKZ_MPEGPropertiesHndle fresh = getMPEGPropertiesHndle(src);
        fresh.setInt("mpeg_format", 2);
    }
    sweep();
    old = QKZ_MPEGPropertiesHndle();
    sweep();
    QKZ_MPEGProperties::setDirectory("NULL");
    std::ifstream in(folder + "/disowned.mpf");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("mpeg_format=I2"), std::string::npos) << text;
    EXPECT_EQ(text.find("mpeg_format=I4"), std::string::npos) << text;
}

TEST_F(MPEGPropertiesTest, TheNullDirectoryReadsAndWritesNoFile) {
    const std::string src = source("nofile.mpg", 100);
    // A properties file beside the source is not read either.
    std::ofstream(dir + "/nofile.mpf") << "# MPEG Properties for x\nfilesize=L100\nmpeg_format=I4\n";
    // Taken after the source and the .mpf file exist, so any name added later comes from the
    // handle or the sweep.
    const auto before = listing(dir);
    {
        QKZ_MPEGPropertiesHndle h = getMPEGPropertiesHndle(src);
        EXPECT_FALSE(h.has("mpeg_format"));
        h.setInt("mpeg_format", 2);
    }
    sweep();
    EXPECT_EQ(listing(dir), before);
    // Nor in the other places a properties file is looked for.
    EXPECT_FALSE(fs::exists("nofile.mpf"));
    // tmpFolder can be null, and a std::string must not be built from a null pointer.
    if (tmpFolder) {
        EXPECT_FALSE(fs::exists(std::string(tmpFolder) + "/nofile.mpf"));
    }
}

TEST_F(MPEGPropertiesTest, SavesToTheDirectoryAndReloads) {
    const std::string src = source("kept.mpg", 1234);
    const std::string folder = dir + "/props";
    fs::create_directory(folder);
    QKZ_MPEGProperties::setDirectory(folder);
    {
        QKZ_MPEGPropertiesHndle h = getMPEGPropertiesHndle(src);
        h.setInt("mpeg_format", 4);
        h.setString("name", "a b");
    }
    // The handle is gone, so this sweep drops the set and writes it; the request further down then
    // has to load it from the file.
    sweep();
    std::vector<std::string> lines;
    {
        std::ifstream in(folder + "/kept.mpf");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"# MPEG Properties for " + src, "filesize=L1234", "mpeg_format=I4",
                                               "name=Sa b"}));
    QKZ_MPEGPropertiesHndle h = getMPEGPropertiesHndle(src);
    EXPECT_EQ(h.getInt("mpeg_format"), 4);
    EXPECT_EQ(h.getString("name"), "a b");
    EXPECT_EQ(h.getInt64("filesize"), 1234);
    // Loading values from the file must not count as a change.
    EXPECT_FALSE(h.getSet()->isChanged());
}

TEST_F(MPEGPropertiesTest, AStoredSizeOfAnotherVersionEmptiesTheSet) {
    const std::string folder = dir + "/props";
    fs::create_directory(folder);
    QKZ_MPEGProperties::setDirectory(folder);
    const std::string other = source("other.mpg", 500);
    const std::string same = source("same.mpg", 500);
    // The stored 499 differs from the real 500, so the whole set is discarded, filesize included;
    // the file for same.mpg matches and its value is kept.
    std::ofstream(folder + "/other.mpf") << "# MPEG Properties for x\nfilesize=L499\nmpeg_format=I4\n";
    std::ofstream(folder + "/same.mpf") << "# MPEG Properties for x\nfilesize=L500\nmpeg_format=I4\n";
    QKZ_MPEGPropertiesHndle a = getMPEGPropertiesHndle(other);
    EXPECT_FALSE(a.has("mpeg_format"));
    EXPECT_FALSE(a.has("filesize"));
    QKZ_MPEGPropertiesHndle b = getMPEGPropertiesHndle(same);
    EXPECT_EQ(b.getInt("mpeg_format"), 4);
}

}  // namespace
