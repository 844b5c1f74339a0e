// Reading ahead: a file filler asked to read ahead reads the block after its window on a thread
// of its own while its reader works through the window; where such a thread does not pay (one
// CPU), or unless asked, it reads every block itself, with the same bytes and the same reads.
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "kernel/Worker.h"

#include "support/TempDir.h"
#include "support/ThreadsPay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBlock = 131072;

std::vector<uint8_t> counting(std::size_t n, unsigned salt) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 13 + i / 251 + salt) & 0xFF);
    return v;
}

void append(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The process's threads.
int threadCount() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.exists() ? 1 : 0;
    return n;
}

// The count once a thread that was stopped has left the task list: the list can still show it for
// a moment after it was joined.
int threadCountSettled(int expected) {
    for (int i = 0; i < 200 && threadCount() != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return threadCount();
}

class ReadAheadTest : public vantro::test::ThreadsPayTest {
protected:
    vantro::test::TempDir scratch{"ahead"};
};

// Read on in pieces of every kind, with steps back and jumps between: every byte is the
// file's, and a reader moving on reads each block from the file once.
TEST_F(ReadAheadTest, EveryByteIsTheFilesAndEachBlockIsReadOnce) {
    const auto bytes = counting(size_t(kBlock) * 9 + 777, 0);
    const std::string path = scratch.path() + "/in";
    append(path, bytes);

    for (const bool ahead : {true, false}) {
        // Straight through in held runs: one read a block, and one at the end that finds nothing,
        // whether the blocks are read ahead or (as on one CPU) by the reader.
        SCOPED_TRACE(ahead ? "read ahead" : "on the reader's thread");
        QKZ_Worker::forcePays(ahead ? 1 : 0);
        QKZ_FileFiller f(path, 65536);
        ASSERT_TRUE(f.setReadSize(kBlock));
        ASSERT_EQ(f.setReadAhead(), ahead);
        const uint64_t reads = QKZ_FileFiller::readCount();
        std::vector<uint8_t> seen;
        int n = 0;
        while (f.getByte() >= 0) {
            f.ungetByte(0);
            const unsigned char* p = f.held(n);
            ASSERT_NE(p, nullptr);
            seen.insert(seen.end(), p, p + n);
            f.skipHeld(n);
        }
        EXPECT_EQ(seen, bytes);
        EXPECT_TRUE(f.eof());
        EXPECT_EQ(QKZ_FileFiller::readCount() - reads, 9u + 2u);  // nine blocks, the rest, the end
    }

    QKZ_Worker::forcePays(1);

    // Pieces, steps back, jumps back and ahead, seeded; also in random access, whose jumps read
    // small blocks and whose reading on grows to whole windows.
    for (const bool randomAccess : {false, true}) {
        SCOPED_TRACE(randomAccess ? "random access" : "reading on");
        std::mt19937 random(7);
        QKZ_FileFiller f(path, 65536);
        if (randomAccess) f.setRandomAccess();
        ASSERT_TRUE(f.setReadSize(kBlock));
        ASSERT_TRUE(f.setReadAhead());
        int64_t at = 0;
        for (int step = 0; step < 4000; ++step) {
            const unsigned kind = random() % 20;
            if (kind == 0) {
                at = int64_t(random() % bytes.size());
                ASSERT_EQ(f.rawSeek(at), 0);
            } else if (kind == 1 && at > 0) {
                ASSERT_EQ(f.ungetByte(0), 0);
                --at;
            } else if (kind < 5) {
                const int want = int(random() % (3 * kBlock));
                std::vector<uint8_t> got(size_t(want) + 1);
                const int n = f.read(got.data(), want);
                const int expect = int(std::min<int64_t>(want, int64_t(bytes.size()) - at));
                ASSERT_EQ(n, expect) << "at " << at;
                ASSERT_EQ(0, std::memcmp(got.data(), bytes.data() + at, size_t(n))) << "at " << at;
                at += n;
            } else {
                const int b = f.getByte();
                if (at >= int64_t(bytes.size())) {
                    ASSERT_EQ(b, -1);
                    at = 0;
                    ASSERT_EQ(f.rawSeek(0), 0);
                } else {
                    ASSERT_EQ(b, bytes[size_t(at)]) << "at " << at;
                    ++at;
                }
            }
            ASSERT_EQ(f.tell(), at);
        }
    }
    EXPECT_EQ(qkzErrors().size(), depth);
}

// Long reads alone start no thread, even where threads pay (the readers of whole files read
// every block themselves); asked to read ahead, the filler starts one, and a later larger read
// size keeps it.
TEST_F(ReadAheadTest, OnlyAFillerAskedToReadAheadStartsAThread) {
    const auto bytes = counting(size_t(kBlock) * 4 + 5, 3);
    const std::string path = scratch.path() + "/threads";
    append(path, bytes);
    // A sanitizer's runtime starts a thread of its own with the process's first thread: made
    // here, it counts in the baseline, not as the filler's.
    std::thread([] {}).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int threads = threadCount();
    QKZ_FileFiller f(path, 65536);
    ASSERT_TRUE(f.setReadSize(QKZ_FileFiller::longReadSize()));
    EXPECT_EQ(threadCount(), threads);
    std::vector<uint8_t> seen(bytes.size());
    ASSERT_EQ(f.read(seen.data(), 1000), 1000);
    EXPECT_EQ(threadCount(), threads);
    ASSERT_TRUE(f.setReadAhead());
    EXPECT_EQ(threadCount(), threads + 1);
    ASSERT_TRUE(f.setReadSize(QKZ_FileFiller::longReadSize() * 2));
    EXPECT_EQ(threadCountSettled(threads + 1), threads + 1);
    int got = 1000;
    for (int n; (n = f.read(seen.data() + got, 7000)) > 0;) got += n;
    EXPECT_EQ(got, int(bytes.size()));
    EXPECT_EQ(seen, bytes);
    EXPECT_EQ(qkzErrors().size(), depth);
}

// A file still being written: the end met, more appended, the reader reads on into it; a block
// read ahead while the file was shorter is never taken for the longer file's.
TEST_F(ReadAheadTest, ReadsOnIntoAFileThatGrows) {
    for (const bool ahead : {true, false}) {
        SCOPED_TRACE(ahead ? "read ahead" : "on the reader's thread");
        QKZ_Worker::forcePays(ahead ? 1 : 0);
        const std::string path = scratch.path() + (ahead ? "/growing" : "/growing_alone");
        std::vector<uint8_t> all = counting(size_t(kBlock) * 3 + 100, 1);
        append(path, all);
        QKZ_FileFiller f(path, 65536);
        ASSERT_TRUE(f.setReadSize(kBlock));
        ASSERT_EQ(f.setReadAhead(), ahead);
        std::vector<uint8_t> seen;
        for (int round = 0; round < 4; ++round) {
            int b;
            while ((b = f.getByte()) >= 0) seen.push_back(uint8_t(b));
            EXPECT_TRUE(f.eof());
            ASSERT_EQ(seen, all) << "round " << round;
            const auto more = counting(size_t(kBlock) * (round + 1) + 33, 2 + unsigned(round));
            append(path, more);
            all.insert(all.end(), more.begin(), more.end());
        }
    }
    EXPECT_EQ(qkzErrors().size(), depth);
}

}  // namespace
