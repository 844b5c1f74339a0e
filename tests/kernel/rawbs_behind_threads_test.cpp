// Writing behind: a file writer whose windows go to the sink on a thread of its own; on one CPU
// neither it nor a filler's reading ahead starts a thread.
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "kernel/Flusher.h"
#include "kernel/RawBS.h"
#include "kernel/Worker.h"

#include "support/Fixtures.h"
#include "support/TempDir.h"
#include "support/ThreadsPay.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A writer that writes behind drains windows of this many bytes.
constexpr int kWindow = static_cast<int>(QKZ_RawWtBS::kBehindBufferSize) - 16;

std::vector<uint8_t> counting(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 13 + i / 256) & 0xFF);
    return v;
}

// A sink that keeps what it takes, now and then slowly, and takes at most `limit` bytes in all.
class KeepingSink : public QKZ_BufferFlusher {
public:
    explicit KeepingSink(int64_t limit = INT64_MAX) : limit(limit) {}
    std::string name() override { return "kept"; }
    bool isFile() override { return true; }
    int getPosition(int64_t& position) override {
        std::lock_guard<std::mutex> g(lock);
        position = int64_t(bytes.size());
        return 0;
    }
    int putByte(int byte) override {
        const uint8_t b = uint8_t(byte);
        return write(&b, 1);
    }
    int write(const void* src, int n) override {
        if (++calls % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        std::lock_guard<std::mutex> g(lock);
        const int taken = int(std::min<int64_t>(n, limit - int64_t(bytes.size())));
        const auto* p = static_cast<const uint8_t*>(src);
        bytes.insert(bytes.end(), p, p + taken);
        return taken;
    }
    std::vector<uint8_t> kept() {
        std::lock_guard<std::mutex> g(lock);
        return bytes;
    }

private:
    std::mutex lock;
    std::vector<uint8_t> bytes;
    int64_t limit;
    int calls = 0;  // the writer's thread alone counts
};

class SinkWtBS : public QKZ_RawWtBS {
public:
    explicit SinkWtBS(QKZ_BufferFlusher* sink) : QKZ_RawWtBS(kFileBufferSize, sink) {}
};

// The process's threads.
int threadCount() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.exists() ? 1 : 0;
    return n;
}

class WriteBehindTest : public vantro::test::ThreadsPayTest {};

// Whatever the pieces, the sink takes the bytes in order and the positions count what was put,
// into a regular file and into a sink that takes its time.
TEST_F(WriteBehindTest, TheSinkTakesEveryByteInOrderAndPositionsCountWhatWasPut) {
    const auto bytes = counting(size_t(kWindow) * 3 + 12345);
    struct Case {
        const char* name;
        std::vector<int> pieces;  // sizes put in turn, repeated until every byte is put
    };
    const Case cases[] = {
        {"bytes and words", {1, 2, 3, 4, 7}},
        {"window sized", {kWindow}},
        {"window and one", {kWindow + 1, 1}},
        {"a window less one", {kWindow - 1}},
        {"large runs", {300000, 5, 65536}},
    };
    vantro::test::TempDir scratch{"behind"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch.path() + "/out";
        KeepingSink sink;
        {
            QKZ_RawWtBS file(path);
            SinkWtBS slow(&sink);
            ASSERT_TRUE(file.writeBehind());
            ASSERT_TRUE(slow.writeBehind());
            size_t done = 0;
            for (size_t k = 0; done < bytes.size(); ++k) {
                const int n = int(std::min<size_t>(size_t(c.pieces[k % c.pieces.size()]), bytes.size() - done));
                if (n == 1) {
                    file.putBits(8, bytes[done]);
                    slow.putBits(8, bytes[done]);
                } else {
                    file.putBytes(bytes.data() + done, n);
                    slow.putBytes(bytes.data() + done, n);
                }
                done += size_t(n);
                ASSERT_EQ(file.tell(), int64_t(done));
                ASSERT_EQ(slow.tell(), int64_t(done));
            }
            slow.flushBuffer();
            EXPECT_TRUE(slow.finishWrites());
            EXPECT_EQ(sink.kept(), bytes);
        }
        EXPECT_EQ(vantro::test::readFile(path), bytes);
        EXPECT_EQ(sink.kept(), bytes);
        EXPECT_EQ(qkzErrors().size(), depth);
    }
}

// Once the output passes kLongBehindAfter, each window is kBehindLongBufferSize long from then
// on (both buffers grow, one at a hand-over), and the bytes and positions run on through it.
TEST_F(WriteBehindTest, TheWindowsGrowOnceTheOutputIsLong) {
    const int longWindow = static_cast<int>(QKZ_RawWtBS::kBehindLongBufferSize) - 16;
    const auto bytes = counting(size_t(QKZ_RawWtBS::kLongBehindAfter) + size_t(longWindow) * 3 + 4321);
    const int pieces[] = {kWindow - 1, 300000, 1, 65536, 7};
    KeepingSink sink;
    {
        SinkWtBS bs(&sink);
        ASSERT_TRUE(bs.writeBehind());
        std::vector<int64_t> windows;  // each window's length, as the writer moves to it
        size_t done = 0;
        for (size_t k = 0; done < bytes.size(); ++k) {
            const int n = int(std::min<size_t>(size_t(pieces[k % std::size(pieces)]), bytes.size() - done));
            const int64_t from = bs.beginPos;
            if (n == 1)
                bs.putBits(8, bytes[done]);
            else
                bs.putBytes(bytes.data() + done, n);
            done += size_t(n);
            ASSERT_EQ(bs.tell(), int64_t(done));
            if (bs.beginPos != from) windows.push_back(bs.endPos - bs.beginPos);
        }
        ASSERT_GE(windows.size(), 8u);
        // Small windows up to the threshold, long ones after it, never small again.
        const auto firstLong = std::find(windows.begin(), windows.end(), int64_t(longWindow));
        ASSERT_NE(firstLong, windows.end());
        EXPECT_TRUE(std::all_of(windows.begin(), firstLong, [](int64_t w) { return w == kWindow; }));
        EXPECT_TRUE(std::all_of(firstLong, windows.end(), [&](int64_t w) { return w == longWindow; }));
        EXPECT_LE(std::distance(windows.begin(), firstLong),
                  std::ptrdiff_t(QKZ_RawWtBS::kLongBehindAfter / kWindow) + 1);
        bs.flushBuffer();
        EXPECT_TRUE(bs.finishWrites());
    }
    EXPECT_EQ(sink.kept(), bytes);
    EXPECT_EQ(qkzErrors().size(), depth);
}

// A write that falls short is reported by the drain after it, or by finishWrites; a writer
// without a sink stays as it was.
TEST_F(WriteBehindTest, AShortWriteIsReportedByTheNextDrain) {
    const auto bytes = counting(size_t(kWindow) * 3);
    KeepingSink sink(int64_t(kWindow) + 100);  // the second window falls short
    SinkWtBS bs(&sink);
    ASSERT_TRUE(bs.writeBehind());
    bs.putBytes(bytes.data(), kWindow * 2);  // two windows handed on
    bs.putBytes(bytes.data() + kWindow * 2, kWindow);  // the third waits for the second: reported
    auto records = qkzErrors().threadStack();
    ASSERT_EQ(int(records.size()), depth + 1);
    EXPECT_EQ(records.back().message, "Attempting to write to kept failed.");
    EXPECT_EQ(records.back().className, "RawWtBS");
    EXPECT_EQ(records.back().operation, "flushBuffer");
    EXPECT_FALSE(bs.finishWrites());  // the third took nothing
    EXPECT_EQ(qkzErrors().size(), depth + 2);
    EXPECT_TRUE(bs.finishWrites());  // nothing more in hand
    EXPECT_EQ(sink.kept(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + kWindow + 100));

    SinkWtBS none(nullptr);
    EXPECT_FALSE(none.writeBehind());
}

// A writer that has begun keeps its window when it starts writing behind; one that has not
// takes the larger window. Either way the bytes and positions run on.
TEST_F(WriteBehindTest, AWriterThatHasBegunKeepsItsWindow) {
    const auto bytes = counting(size_t(kWindow) * 2 + 99);
    for (const int first : {0, 1, 5000}) {
        SCOPED_TRACE(first);
        KeepingSink sink;
        {
            SinkWtBS bs(&sink);
            bs.putBytes(bytes.data(), first);
            ASSERT_TRUE(bs.writeBehind());
            EXPECT_EQ(bs.endPos - bs.beginPos,
                      first == 0 ? int64_t(kWindow) : int64_t(QKZ_RawWtBS::kFileBufferSize) - 16);
            EXPECT_EQ(bs.tell(), first);
            bs.putBytes(bytes.data() + first, int(bytes.size()) - first);
            EXPECT_EQ(bs.tell(), int64_t(bytes.size()));
        }
        EXPECT_EQ(sink.kept(), bytes);
    }
    EXPECT_EQ(qkzErrors().size(), depth);
}

// Allowed one CPU, the process starts no thread to write behind or read ahead: the writer keeps
// its window and drains it on the caller's thread, the filler reads its blocks itself, and
// the bytes are the same.
TEST_F(WriteBehindTest, OnOneCpuNoThreadStarts) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    QKZ_Worker::forcePays(-1);
    const bool paysOnOne = QKZ_Worker::pays();
    ASSERT_EQ(::sched_setaffinity(0, sizeof(all), &all), 0);
    EXPECT_FALSE(paysOnOne);
    // The answer stays the process's until asked again.
    EXPECT_FALSE(QKZ_Worker::pays());

    const auto bytes = counting(size_t(kWindow) * 2 + 99);
    vantro::test::TempDir scratch{"one_cpu"};
    const std::string path = scratch.path() + "/out";
    const int threads = threadCount();
    {
        QKZ_RawWtBS file(path);
        EXPECT_FALSE(file.writeBehind());
        EXPECT_EQ(file.endPos - file.beginPos, int64_t(QKZ_RawWtBS::kFileBufferSize) - 16);
        file.putBytes(bytes.data(), int(bytes.size()));
        EXPECT_EQ(file.tell(), int64_t(bytes.size()));
        EXPECT_TRUE(file.finishWrites());
        EXPECT_EQ(threadCount(), threads);
    }
    EXPECT_EQ(vantro::test::readFile(path), bytes);
    {
        QKZ_FileFiller f(path, 65536);
        ASSERT_TRUE(f.setReadSize(QKZ_FileFiller::kLongReadSize));
        EXPECT_FALSE(f.setReadAhead());
        std::vector<uint8_t> seen(bytes.size() + 1);
        int got = 0;
        for (int n; (n = f.read(seen.data() + got, 1000)) > 0;) got += n;
        seen.resize(size_t(got));
        EXPECT_EQ(seen, bytes);
        EXPECT_EQ(threadCount(), threads);
    }

    QKZ_Worker::forcePays(-1);
    if (CPU_COUNT(&all) > 1) {
        EXPECT_TRUE(QKZ_Worker::pays());
    }
    EXPECT_EQ(qkzErrors().size(), depth);
}

}  // namespace
