/*
 * Drives the file reader QKZ_RawRdBS and the file writer QKZ_RawWtBS, plus copyBytes between
 * streams, against bytes the tests know exactly. Input files are made in a scratch folder, read
 * back through windows and compared by position. Output is compared once the writer has been
 * destroyed, because the destructor drains what is left in its buffer. Failures are observed
 * through the program-wide error stack, so the fixture notes its height before a test and cuts it
 * back afterwards.
 */
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "kernel/Flusher.h"
#include "kernel/RawBS.h"

#include "support/Fixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class RawBSTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch.path();
        // The stack may already hold records, so tests compare against this height rather than
        // against zero.
        depth = qkzErrors().size();
    }
    void TearDown() override {
        qkzErrors().truncate(depth);
    }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::string p = dir + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to a reader.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    static std::vector<uint8_t> counting(std::size_t n) {
        std::vector<uint8_t> v(n);
        // Adding i / 256 shifts each block of 256, since i * 13 alone repeats every 256 bytes:
        // offsets 0, 8192 and 16384 hold 0, 32 and 64, so a window taken from the wrong place
        // shows.
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 13 + i / 256) & 0xFF);
        return v;
    }

    vantro::test::TempDir scratch{"rawbs"};
    std::string dir;
    int depth = 0;
};

TEST_F(RawBSTest, ReadsAFileInChunksOf8192Bytes) {
    const auto bytes = counting(20000);
    QKZ_RawRdBS bs(write("in", bytes));
    ASSERT_NE(bs.getFiller(), nullptr);
    EXPECT_EQ(qkzErrors().size(), depth);
    struct Chunk {
        int count;
        int64_t beginPos;
    };
    // 20000 bytes give two full windows and 20000 - 16384 = 3616 in the third. That short window
    // must not set eof yet; the following call, which gets nothing, does.
    for (const Chunk& c : std::vector<Chunk>{{8192, 0}, {8192, 8192}, {3616, 16384}}) {
        EXPECT_EQ(bs.fillBuffer(), c.count);
        EXPECT_EQ(bs.beginPos, c.beginPos);
        EXPECT_EQ(bs.endPos, c.beginPos + c.count);
        EXPECT_EQ(bs.end - bs.cur, c.count);
        EXPECT_EQ(bs.cur[0], bytes[static_cast<std::size_t>(c.beginPos)]);
        EXPECT_FALSE(bs.eof);
        bs.cur = bs.end;
    }
    EXPECT_EQ(bs.fillBuffer(), 0);
    EXPECT_TRUE(bs.eof);
}

TEST_F(RawBSTest, ReadsBitsSeeksAndRewinds) {
    auto bytes = counting(40000);
    // Plants 00 00 01 B3 beyond the first 8192 bytes, so the search has to refill to reach it. The
    // pattern itself never holds two zeros in a row, as neighbours differ by 13 or 14.
    bytes[9000] = 0;
    bytes[9001] = 0;
    bytes[9002] = 1;
    bytes[9003] = 0xB3;
    QKZ_RawRdBS bs(write("in", bytes));
    EXPECT_EQ(bs.getBits(12), (uint32_t(bytes[0]) << 4) | (bytes[1] >> 4));
    EXPECT_EQ(bs.nextStartCode(), 0xB3);
    // One past the code's value byte: 9000 + 4.
    EXPECT_EQ(bs.tell(), 9004);
    // A seek outside the window refills from the position sought.
    bs.seek(30001);
    EXPECT_EQ(bs.getByte(), bytes[30001]);
    std::vector<uint8_t> tail(20000);
    // getByte has taken position 30001, so 9998 of the 20000 bytes asked for are left; the count
    // tells how much of tail was filled.
    EXPECT_EQ(bs.getBytes(tail.data(), 20000), 40000 - 30002);
    EXPECT_TRUE(bs.eof);
    EXPECT_EQ(std::vector<uint8_t>(tail.begin(), tail.begin() + 9998),
              std::vector<uint8_t>(bytes.begin() + 30002, bytes.end()));
    bs.rewind();
    EXPECT_FALSE(bs.eof);
    EXPECT_EQ(bs.tell(), 0);
    EXPECT_EQ(bs.getByte(), bytes[0]);
}

TEST_F(RawBSTest, AMissingInputLeavesItsRecordAndNoFiller) {
    const std::string p = dir + "/missing.m2v";
    QKZ_RawRdBS bs(p);
    auto records = qkzErrors().threadStack();
    ASSERT_EQ(static_cast<int>(records.size()), depth + 1);
    EXPECT_EQ(records.back().message, "Cannot open file " + p + " for reading.");
    EXPECT_EQ(bs.getFiller(), nullptr);
    EXPECT_EQ(bs.getByte(), -1);
    EXPECT_TRUE(bs.eof);
    // No check follows: without a filler the call only has to return.
    bs.rewind();
}

// A file's writer drains windows of this many bytes.
constexpr int kFileWindow = static_cast<int>(QKZ_RawWtBS::kFileBufferSize) - 16;

TEST_F(RawBSTest, WritesWholeWindowsAndTheRestAtDestruction) {
    const auto bytes = counting(kFileWindow + 34464);
    const std::string p = dir + "/out";
    {
        QKZ_RawWtBS bs(p);
        ASSERT_NE(bs.getFlusher(), nullptr);
        EXPECT_TRUE(bs.getFlusher()->isFile());
        // One whole window goes to the file during the call and 4464 bytes stay buffered, which is
        // why beginPos stops at kFileWindow while tell counts both.
        EXPECT_EQ(bs.putBytes(bytes.data(), kFileWindow + 4464), kFileWindow + 4464);
        EXPECT_EQ(fs::file_size(p), static_cast<uintmax_t>(kFileWindow));
        EXPECT_EQ(bs.beginPos, kFileWindow);
        EXPECT_EQ(bs.tell(), kFileWindow + 4464);
        bs.putBytes(bytes.data() + kFileWindow + 4464, 30000);
    }
    EXPECT_EQ(vantro::test::readFile(p), bytes);
    EXPECT_EQ(qkzErrors().size(), depth);
}

TEST_F(RawBSTest, AFailedWriteIsReported) {
    std::vector<uint8_t> bytes(kFileWindow + 4464, 0x47);
    {
        // On Linux this device opens like a file but fails each write for lack of space, so the
        // failure comes from the flush and not from opening.
        QKZ_RawWtBS bs("/dev/full");
        ASSERT_NE(bs.getFlusher(), nullptr);
        bs.putBytes(bytes.data(), kFileWindow + 4464);
        auto records = qkzErrors().threadStack();
        ASSERT_EQ(static_cast<int>(records.size()), depth + 1);
        EXPECT_EQ(records.back().message, "Attempting to write to /dev/full failed.");
        EXPECT_EQ(records.back().className, "RawWtBS");
        EXPECT_EQ(records.back().operation, "flushBuffer");
        EXPECT_EQ(records.back().line, 0);
        EXPECT_EQ(bs.cur - bs.begin, 4464);  // the failed window was emptied all the same
    }
    EXPECT_EQ(qkzErrors().size(), depth + 2);  // the rest, drained at destruction, failed too

    // An output that does not open: its record, no sink, and writing is harmless.
    qkzErrors().truncate(depth);
    const std::string p = dir + "/no/folder/out.mpg";
    QKZ_RawWtBS bs(p);
    auto records = qkzErrors().threadStack();
    ASSERT_EQ(static_cast<int>(records.size()), depth + 1);
    EXPECT_EQ(records.back().message, "Cannot open file " + p + " for writing.");
    EXPECT_EQ(bs.getFlusher(), nullptr);
    bs.putBytes(bytes.data(), 70000);
    bs.putBits(3, 5);
}

TEST(CopyBytes, PadsTheMissingEndWithOnesAndWritesThePendingByteFirst) {
    const uint8_t four[4] = {1, 2, 3, 4};
    QKZ_MemRdBS src(four, 4);
    std::vector<uint8_t> out(16, 0);
    QKZ_MemWtBS dst(out.data(), 16);
    // Only 4 of the 10 bytes exist, yet the result is 10: the 6 written as 0xFF are counted too.
    EXPECT_EQ(copyBytes(src, dst, 10), 10);
    EXPECT_EQ(dst.bytesWritten(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 10),
              (std::vector<uint8_t>{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    const uint8_t two[2] = {0x41, 0x42};
    QKZ_MemRdBS src2(two, 2);
    std::vector<uint8_t> out2(8, 0);
    QKZ_MemWtBS dst2(out2.data(), 8);
    // The three bits 101 leave an unfinished byte, which copyBytes completes with zeros to 1010
    // 0000, or 0xA0, ahead of the first copied byte.
    dst2.putBits(3, 5);
    src2.getBits(3);  // a partial byte of the reader is dropped
    EXPECT_EQ(copyBytes(src2, dst2, 1), 1);
    EXPECT_EQ(dst2.bytesWritten(), 2u);
    EXPECT_EQ(out2[0], 0xA0);
    EXPECT_EQ(out2[1], 0x42);
    EXPECT_EQ(copyBytes(src2, dst2, 0), 0);
}

TEST_F(RawBSTest, CopiesAnElementaryStreamExactly) {
    const std::string in = vantro::test::fixturePath("v_pal.m2v");
    const std::string out = dir + "/copy.m2v";
    const auto size = static_cast<int>(fs::file_size(in));
    {
        QKZ_RawRdBS src(in);
        QKZ_RawWtBS dst(out);
        ASSERT_EQ(qkzErrors().size(), depth);
        // In uneven steps, so that copies cross both windows at odd places.
        int done = 0;
        // The first sizes are 2, 11, 38 and 119; the remainder keeps a copy at 100000 bytes or
        // less, and min ends the last one exactly at size.
        for (int step = 1; done < size; step = step * 3 + 7) {
            const int n = std::min(step % 100000 + 1, size - done);
            EXPECT_EQ(copyBytes(src, dst, n), n);
            done += n;
            EXPECT_EQ(dst.beginPos, done);  // each copy reaches the sink
        }
        EXPECT_EQ(src.getByte(), -1);
    }
    // cmp exits with 0 only for identical files. It runs after the block so that both streams are
    // closed.
    EXPECT_EQ(std::system(("cmp -s " + in + " " + out).c_str()), 0);
}

}  // namespace
