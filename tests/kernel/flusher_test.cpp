/*
 * Checks a byte sink that writes to files: the byte order of its words, what opening does to an
 * existing or unreachable path, the position it reports, and the factories that pick a sink or
 * source for a name. The fixture supplies a scratch folder and notes how deep the error stack is
 * before the test, so new records are judged against that depth. File contents are compared after
 * the flusher has gone out of scope.
 */
#include "kernel/ErrorStack.h"
#include "kernel/Flusher.h"
#include "kernel/Transport.h"

#include "support/Fixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FlusherTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch.path();
        depth = qkzErrors().size();
    }
    // Cuts the error stack back to its starting depth, so a record left by a deliberate open
    // failure does not carry over into the next test.
    void TearDown() override {
        qkzErrors().truncate(depth);
    }

    vantro::test::TempDir scratch{"flusher"};
    std::string dir;
    int depth = 0;
};

TEST_F(FlusherTest, WordsAndStartCodesAreBigEndian) {
    struct Case {
        const char* what;
        // Returns nonzero when the bytes were accepted; a flusher that did not open returns 0
        // instead.
        std::function<int(QKZ_BufferFlusher&)> put;
        std::vector<uint8_t> bytes;
    };
    // The 0x1FF row shows that putByte keeps the low eight bits, and the start code row that 0xBA
    // is sent behind the prefix 00 00 01.
    for (const Case& c : std::vector<Case>{
             {"put16", [](QKZ_BufferFlusher& f) { return f.put16(0x1234); }, {0x12, 0x34}},
             {"put32", [](QKZ_BufferFlusher& f) { return f.put32(0x1B3); }, {0x00, 0x00, 0x01, 0xB3}},
             {"putStartCode", [](QKZ_BufferFlusher& f) { return f.putStartCode(0xBA); }, {0x00, 0x00, 0x01, 0xBA}},
             {"putByte", [](QKZ_BufferFlusher& f) { return f.putByte(0x1FF); }, {0xFF}},
         }) {
        const std::string p = dir + "/" + c.what;
        {
            // The inner scope destroys the flusher before the file is read back.
            FileFlusher f(p);
            EXPECT_NE(c.put(f), 0) << c.what;
            EXPECT_EQ(f.tell(), static_cast<int64_t>(c.bytes.size())) << c.what;
        }
        EXPECT_EQ(vantro::test::readFile(p), c.bytes) << c.what;
    }
}

TEST_F(FlusherTest, ReplacesAnExistingFileAndCountsItsBytes) {
    const std::string p = dir + "/out.mpg";
    // The temporary stream closes at the end of this statement, so 5000 old bytes are on disk
    // before the flusher opens the path.
    std::ofstream(p) << std::string(5000, 'x');
    std::vector<uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    {
        FileFlusher f(p);
        EXPECT_EQ(qkzErrors().size(), depth);
        EXPECT_TRUE(f.isOpen());
        EXPECT_TRUE(f.isFile());
        EXPECT_EQ(f.name(), p);
        // Opening alone empties the file. Without that, 4000 of the old bytes would still follow
        // the 1000 new ones.
        EXPECT_EQ(fs::file_size(p), 0u);
        EXPECT_EQ(f.write(data.data(), 1000), 1000);
        int64_t pos = -1;
        EXPECT_EQ(f.getPosition(pos), 0);
        EXPECT_EQ(pos, 1000);
        f.setRate(1000000);  // no effect on a file
        EXPECT_EQ(f.write(data.data(), 0), 0);
    }
    EXPECT_EQ(vantro::test::readFile(p), data);
}

TEST_F(FlusherTest, MissingFolderGivesTheOpenRecordAndWritesNothing) {
    const std::string p = dir + "/no/such/folder/out.mpg";
    FileFlusher f(p);
    auto records = qkzErrors().threadStack();
    // Stops the test here if no record was added, because back() on an empty vector is undefined.
    ASSERT_EQ(static_cast<int>(records.size()), depth + 1);
    EXPECT_EQ(records.back().message, "Cannot open file " + p + " for writing.");
    EXPECT_EQ(records.back().className, "FileFlusher");
    EXPECT_EQ(records.back().operation, "FileFlusher");
    EXPECT_EQ(records.back().line, 0);
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.putByte(1), 0);
    EXPECT_EQ(f.write("abc", 3), 0);
    // 77 is a marker: a failed query returns -1 and must leave the caller's variable untouched.
    int64_t pos = 77;
    EXPECT_EQ(f.getPosition(pos), -1);
    EXPECT_EQ(pos, 77);
}

TEST_F(FlusherTest, EveryNameIsAFileForNow) {
    for (const std::string name : {"movie.mpg", "1.2.3.mpg", "UDPish.mpg"}) {
        const std::string p = dir + "/" + name;
        std::unique_ptr<QKZ_BufferFlusher> sink(QKZ_DataSink::create(p, 131072, 10));
        ASSERT_TRUE(sink);
        EXPECT_TRUE(sink->isFile());
        EXPECT_NE(dynamic_cast<FileFlusher*>(sink.get()), nullptr);
        // Releases the sink first, so the filler opens a file that exists and that nothing is
        // still writing.
        sink.reset();
        std::unique_ptr<QKZ_BufferFiller> source(QKZ_BufferFiller::create(p, 2097152, 10));
        ASSERT_TRUE(source);
        EXPECT_NE(dynamic_cast<QKZ_FileFiller*>(source.get()), nullptr);
        EXPECT_EQ(qkzErrors().size(), depth) << name;
    }
}

}  // namespace

TEST_F(FlusherTest, PositionIsTheCountOnAFileAndAskedElsewhere) {
    // A regular file stands at the bytes written, across writes of every size; a device is
    // asked where it stands (the null device always answers 0).
    const std::string p = dir + "/count.mpg";
    std::vector<uint8_t> data(70000, 0x5A);
    int64_t total = 0;
    {
        FileFlusher f(p);
        // The running total goes 1, 1, 65537, 65540, 135540. The largest size equals the length of
        // data, so no write reads past the buffer.
        for (const int n : {1, 0, 65536, 3, 70000}) {
            total += f.write(data.data(), n);
            int64_t pos = -1;
            EXPECT_EQ(f.getPosition(pos), 0);
            EXPECT_EQ(pos, total) << "after " << n;
        }
        EXPECT_NE(f.putByte(7), 0);
        EXPECT_EQ(f.tell(), total + 1);
    }
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(p)), total + 1);
    FileFlusher null("/dev/null");
    ASSERT_TRUE(null.isOpen());
    // The device accepts all 1000 bytes, so a position taken from the byte count would read 1000
    // instead of 0.
    EXPECT_EQ(null.write(data.data(), 1000), 1000);
    EXPECT_EQ(null.tell(), 0);
}
