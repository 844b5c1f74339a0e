// Named pipes (FIFOs in a private folder under this test's own XDG_RUNTIME_DIR), and the
// transport factories' choice of the live rings.
#include "kernel/ErrorStack.h"
#include "kernel/NamedPipe.h"
#include "kernel/RawBS.h"
#include "kernel/StreamFiller.h"
#include "kernel/StreamFlusher.h"
#include "kernel/Transport.h"
#include "kernel/Udp.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vantro::test::fixturePath;
using vantro::test::readFile;
using vantro::test::readFixtureLines;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Compares whole messages, so a message with a varying tail, such as a byte count, has to be
// searched for by its prefix instead.
bool stackHas(QKZ_ErrorStack& stack, const std::string& message) {
    for (const auto& r : stack.threadStack())
        if (r.message == message) return true;
    return false;
}

// Fills whole four-byte words only: for n = 10 bytes 0 to 7 are random and bytes 8 and 9 stay
// zero. The sizes used here are multiples of four. mt19937 gives the same sequence for the same
// seed, so a failing comparison can be repeated.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 g(seed);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t x = g();
        std::memcpy(&v[i], &x, 4);
    }
    return v;
}

// A folder that cannot be opened gives an empty list, so an empty result means either no entries
// or no such folder. The names are sorted because readdir promises no order.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// With the escapes resolved the name is \\.\pipe\feed, the Windows form of a pipe name;
// qkz::pipePathFor turns it into the path of a FIFO.
const std::string kFeed = "\\\\.\\pipe\\feed";

class Pipes : public ::testing::Test {
protected:
    // The environment variable has to be set before a test asks for a pipe path or opens a ring,
    // since the private folder lies under it. Both stacks are emptied because the tests check for
    // exact record counts and for no records at all.
    void SetUp() override {
        // A folder of its own every time: a name made of the process id could meet a folder a
        // recycled id left behind in an earlier run, with a pipe folder already in it.
        std::string tmpl = ::testing::TempDir() + "vantro-pipes-test-XXXXXX";
        // mkdtemp writes the chosen letters over the X characters in place, so tmpl holds the real
        // folder name only after this call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        runtime_ = tmpl;
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::filesystem::remove_all(runtime_, ec);
    }
    // Several tests call mkfifo on the result straight away, so they rely on the private folder
    // being there once this returns. A refused name is reported as a failure here, but the test
    // runs on.
    std::string pathOf(const std::string& name) {
        std::string p;
        EXPECT_TRUE(qkz::pipePathFor(name, p));
        return p;
    }
    // Reads a source ring from offset 0 to the end of its data.
    static std::vector<uint8_t> readAll(QKZ_SourceCircBuf& src, int piece, int pauseEveryMs = 0) {
        std::vector<uint8_t> got;
        std::vector<uint8_t> buf(piece);
        int64_t offset = 0;
        for (int i = 0;; ++i) {
            int n = src.read(offset, buf.data(), piece);
            if (n <= 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            offset += n;
            if (pauseEveryMs && i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseEveryMs));
        }
        return got;
    }
    std::string runtime_;
};

TEST_F(Pipes, CatIntoTheSourceArrivesByteExact) {
    std::string fixture = fixturePath("ts_wrap.ts");
    std::vector<uint8_t> want = readFile(fixture);
    // The filler owns its ring; the pointers taken from it below are borrowed and die with
    // filler.reset().
    std::unique_ptr<QKZ_BufferFiller> filler(QKZ_BufferFiller::create(kFeed, 2097152, 10));
    ASSERT_TRUE(qkzErrors().empty());
    auto* sf = dynamic_cast<QKZ_StreamFiller*>(filler.get());
    ASSERT_NE(sf, nullptr);
    auto* ring = dynamic_cast<QKZ_NamedPipeSourceCircBuf*>(sf->ring());
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(filler->name(), kFeed);
    EXPECT_EQ(ring->timeoutSeconds(), 10);
    // The ring is twice the 2097152 bytes asked for.
    EXPECT_EQ(ring->getSize(), 4194304u);
    struct stat st;
    // lstat does not follow links, so a symbolic link standing in for the FIFO or, below, for the
    // folder would fail these checks.
    ASSERT_EQ(lstat(ring->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat(qkz::pipeFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The client needs a thread of its own: opening a FIFO for writing blocks until a reader has
    // it open, and cat blocks again whenever the FIFO is full, until the loop below has made room.
    std::thread client([&] {
        EXPECT_EQ(std::system(("cat '" + fixture + "' > '" + ring->path() + "'").c_str()), 0);
    });
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(10000);
    for (;;) {
        int n = filler->read(buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    client.join();
    EXPECT_TRUE(filler->eof());
    EXPECT_TRUE(got == want);
    // The client's close after its data is the end of the input, not a failure.
    EXPECT_FALSE(stackHas(qkzErrors(), "Client disconnected from pipe"));
    // Copied first, because the ring that holds the path is destroyed by the reset on the next
    // line.
    std::string path = ring->path();
    filler.reset();
    EXPECT_NE(access(path.c_str(), F_OK), 0);  // the FIFO this ring made is gone
}

TEST_F(Pipes, FastWriterIsHeldBackAndLosesNothing) {
    const size_t total = 10 * 1000 * 1000;
    std::vector<uint8_t> data = pattern(total, 21);
    QKZ_NamedPipeSourceCircBuf src(kFeed);
    src.setTimeout(10);
    ASSERT_TRUE(src.isOpen());
    std::thread client([&] {
        int fd = open(src.path().c_str(), O_WRONLY | O_CLOEXEC);
        // A failing ASSERT inside the lambda returns from the lambda only, so the main thread
        // still reaches its join.
        ASSERT_GE(fd, 0);
        size_t at = 0;
        while (at < total) {
            // Asks for at most 1 MiB at a time: nine full pieces and a last one of 562816 bytes if
            // each is taken whole. A write may take less, so the position moves on by what was
            // taken.
            ssize_t k = write(fd, data.data() + at, std::min<size_t>(1 << 20, total - at));
            ASSERT_GT(k, 0);
            at += k;
        }
        close(fd);
    });
    // A consumer slower than the client: the reader thread waits for it.
    std::vector<uint8_t> got = readAll(src, 32768, 2);
    // Joined before the first ASSERT that could leave the test, as destroying a thread that is
    // still joinable ends the process.
    client.join();
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
    // Other warnings are let through; only the record of lost data fails the test.
    EXPECT_TRUE(qkzWarnings().threadStack().empty() ||
                !stackHas(qkzWarnings(),
                          "Data has been lost from the UDP port. Probably not processing the data fast enough"));
}

// The read asks for 1000 bytes when only 100 will come. It has to return those 100 once the client
// closes, neither waiting for the rest nor running into the timeout.
TEST_F(Pipes, ClientThatClosesEndsTheData) {
    QKZ_NamedPipeSourceCircBuf src(kFeed);
    src.setTimeout(10);
    std::vector<uint8_t> data = pattern(100, 22);
    std::thread client([&] {
        int fd = open(src.path().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), 100), 100);
        close(fd);
    });
    std::vector<uint8_t> got(1000);
    auto t0 = Clock::now();
    int n = src.read(0, got.data(), 1000);
    client.join();
    // Half of the 10 second timeout, so a read that ended only by timing out would fail here.
    EXPECT_LT(secondsSince(t0), 5.0);
    ASSERT_EQ(n, 100);
    got.resize(100);
    EXPECT_EQ(got, data);
    EXPECT_TRUE(src.pastEnd());
    // Offset 100 is the first one past the data. Reading there again gives 0 at once and, as the
    // next line checks, leaves no error record.
    EXPECT_EQ(src.read(100, got.data(), 10), 0);
    EXPECT_TRUE(qkzErrors().threadStack().empty());
}

// Differs from the test above only in that no byte comes before the close. The read still ends
// early with 0 and the ring still counts as past its end, but this time exactly one error is
// recorded.
TEST_F(Pipes, ClientThatClosesBeforeSendingIsARecord) {
    QKZ_NamedPipeSourceCircBuf src(kFeed);
    src.setTimeout(10);
    std::thread client([&] {
        int fd = open(src.path().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        close(fd);
    });
    std::vector<uint8_t> got(10);
    auto t0 = Clock::now();
    EXPECT_EQ(src.read(0, got.data(), 10), 0);
    client.join();
    EXPECT_LT(secondsSince(t0), 5.0);
    EXPECT_TRUE(src.pastEnd());
    auto errors = qkzErrors().threadStack();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Client disconnected from pipe");
    EXPECT_EQ(errors[0].className, "NamedPipeSourceCircBuf");
    EXPECT_EQ(errors[0].operation, "readThrLoop");
}

// The clock starts outside the inner block so that the destructor is timed too. The 50 ms sleep
// gives the ring time to settle into waiting for a client, and the destructor must break off that
// wait; the limit of one second includes the sleep.
TEST_F(Pipes, SourceWithoutClientStopsAtOnce) {
    auto t0 = Clock::now();
    {
        QKZ_NamedPipeSourceCircBuf src(kFeed);
        ASSERT_TRUE(src.isOpen());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(secondsSince(t0), 1.0);
    EXPECT_TRUE(qkzErrors().empty());
}

TEST_F(Pipes, SinkWithoutReaderFailsOnStandardErrorAndTheStack) {
    // The first pass has no FIFO at all, the second has one that nobody has open for reading. Both
    // must give the same message.
    for (bool fifoExists : {false, true}) {
        SCOPED_TRACE(fifoExists);
        qkzErrors().truncate(0);
        std::string name = "\\\\.\\pipe\\nobody";
        if (fifoExists) {
            // mkfifo fails on a path that exists, so this also shows that the failed sink of the
            // first pass left no FIFO behind.
            ASSERT_EQ(mkfifo(pathOf(name).c_str(), 0600), 0);
        }
        ::testing::internal::CaptureStderr();
        {
            // The sink is destroyed before the capture ends, so text printed by its destructor
            // would be part of err and break the exact comparison below.
            QKZ_NamedPipeSinkCircBuf sink(name);
            EXPECT_FALSE(sink.isOpen());
            EXPECT_FALSE(sink.writerIdle());  // no writer thread
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        // "{" thread id "}" message, on one line.
        size_t close = err.find('}');
        ASSERT_NE(close, std::string::npos) << err;
        EXPECT_EQ(err[0], '{');
        EXPECT_GT(close, 1u);
        for (size_t i = 1; i < close; ++i) EXPECT_TRUE(isdigit(static_cast<unsigned char>(err[i]))) << err;
        EXPECT_EQ(err.substr(close + 1), "Error could not create pipe sink " + name + "\n");
        auto errors = qkzErrors().threadStack();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, "Error could not create pipe sink " + name);
    }
}

TEST_F(Pipes, ReaderThatClosesEarlyEndsTheWriter) {
    std::string path = pathOf(kFeed);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // A nonblocking open for reading succeeds without a writer. The read end must be open before
    // the sink is made, since a sink without a reader does not open.
    int rd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    std::vector<uint8_t> data = pattern(1 << 20, 23);
    auto t0 = Clock::now();
    {
        QKZ_NamedPipeSinkCircBuf sink(kFeed);
        sink.setTimeout(10);
        ASSERT_TRUE(sink.isOpen());
        ASSERT_EQ(sink.write(data.data(), 65536), 65536);
        std::vector<uint8_t> buf(4096);
        // Leaves the sink's writer time to move bytes into the FIFO. The read end is nonblocking,
        // so reading an empty FIFO would give -1 instead of waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_GT(read(rd, buf.data(), buf.size()), 0);
        close(rd);  // the reader goes away; writing on gets EPIPE, not a signal
        // The results are left unchecked, because how much is still taken depends on when the sink
        // notices that its reader is gone. The four 1 MiB pieces make sure data is left over.
        for (int i = 0; i < 4; ++i) sink.write(data.data(), static_cast<int>(data.size()));
        // Restarted here so that only the destructor is measured; it must give up well before the
        // 10 second timeout.
        t0 = Clock::now();
    }
    EXPECT_LT(secondsSince(t0), 2.0);
    EXPECT_TRUE(stackHas(qkzErrors(), "EOR or Client disconnected from pipe"));
    bool couldNotSend = false;
    // rfind with start 0 can match only at the very beginning, so this is a prefix test; the rest
    // of the message varies.
    for (const auto& r : qkzErrors().threadStack())
        if (r.message.rfind("Could not send the last ", 0) == 0) couldNotSend = true;
    EXPECT_TRUE(couldNotSend);
}

TEST_F(Pipes, SinkDestroyedAfterThreeMegabytesReturnsOnceAllAreWritten) {
    std::string path = pathOf(kFeed);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int rd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    const size_t total = 3 * 1000 * 1000;
    std::vector<uint8_t> data = pattern(total, 24);
    std::vector<uint8_t> got;
    std::atomic<size_t> received{0};
    // Declared outside the block because the reader outlives the sink: it ends when read returns
    // 0, which happens once the sink has closed its end and the FIFO is empty.
    std::thread reader;
    {
        QKZ_NamedPipeSinkCircBuf sink(kFeed);
        sink.setTimeout(10);
        ASSERT_TRUE(sink.isOpen());
        int flags = fcntl(rd, F_GETFL);
        // Nonblocking mode was needed only to open without a writer. Left on, the first read of an
        // empty FIFO would return -1 and end the reader loop early.
        fcntl(rd, F_SETFL, flags & ~O_NONBLOCK);
        reader = std::thread([&] {
            std::vector<uint8_t> buf(16384);
            for (;;) {
                ssize_t k = read(rd, buf.data(), buf.size());
                if (k <= 0) break;
                got.insert(got.end(), buf.begin(), buf.begin() + k);
                // The main thread looks at this counter while the reader still runs, so it is
                // atomic. The vector got is not, and is compared only after the join.
                received += static_cast<size_t>(k);
                // At least 184 reads with 200 microseconds each make the reader take 36 ms or
                // more, so it tends to lag behind and leave the destructor data to drain.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // 3000000 bytes make 45 pieces of 65536 and a last one of 50880; each must be taken whole.
        for (size_t at = 0; at < total; at += 65536) {
            int n = static_cast<int>(std::min<size_t>(65536, total - at));
            ASSERT_EQ(sink.write(data.data() + at, n), n);
        }
    }
    // Everything has gone into the FIFO: at most the FIFO's own buffer (the sink asks for
    // 1 MiB) and the reader's current piece are not counted yet.
    EXPECT_GE(received.load() + (1u << 20) + 16384, total);
    reader.join();
    close(rd);
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(qkzErrors().empty());
}

TEST_F(Pipes, FfprobeReadsWhatTheSinkWrites) {
    std::string fixture = fixturePath("ts_wrap.ts");
    std::vector<uint8_t> data = readFile(fixture);
    auto frames = readFixtureLines("ts_wrap.video_frames.txt");
    ASSERT_EQ(frames.size(), 1u);
    std::string path = pathOf(kFeed);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::string out = runtime_ + "/count.txt";
    std::thread peer([&] {
        std::string cmd = "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                          "-of default=nw=1:nk=1 -f mpegts '" + path + "' | head -n1 > '" + out + "'";
        // The shell reports the status of the last command in the pipeline, here head, so a
        // failing ffprobe shows up in the count compared below and not here.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    });
    // ffprobe waits in its open for a writer; the sink can open once it is there.
    std::unique_ptr<QKZ_RawWtBS> wt;
    auto t0 = Clock::now();
    ::testing::internal::CaptureStderr();
    while (secondsSince(t0) < 10) {
        // Each attempt made before ffprobe has the FIFO open leaves an error record. Cutting the
        // stack back to this depth removes it, so the check for no errors at the end still means
        // something.
        int depth = qkzErrors().size();
        wt.reset(new QKZ_RawWtBS(kFeed));
        if (wt->getFlusher()) break;
        qkzErrors().truncate(depth);
        wt.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(wt && wt->getFlusher());
    EXPECT_EQ(wt->getFlusher()->name(), kFeed);
    wt->putBytes(data.data(), static_cast<int>(data.size()));
    // Has to come before the join: ffprobe reads until the writing end is closed, so with the
    // writer still alive the join would wait for good.
    wt.reset();  // drains, sends and closes: ffprobe meets the end
    peer.join();
    auto lines = vantro::test::readFile(out);
    std::string count(lines.begin(), lines.end());
    while (!count.empty() && count.back() == '\n') count.pop_back();
    EXPECT_EQ(count, frames[0]);
    EXPECT_TRUE(qkzErrors().empty());
}

TEST_F(Pipes, BadNamesCreateNothingOutsideThePrivateFolder) {
    // The names stand for the parent folder, the folder itself, a path with a slash, a climb out
    // of the folder, no name, and a name of 101 characters.
    const std::string bad[] = {"\\\\.\\pipe\\..", "\\\\.\\pipe\\.", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\../x",
                               "\\\\.\\pipe\\", "\\\\.\\pipe\\" + std::string(101, 'a')};
    for (const auto& name : bad) {
        SCOPED_TRACE(name);
        qkzErrors().truncate(0);
        { QKZ_NamedPipeSourceCircBuf src(name); }
        ::testing::internal::CaptureStderr();
        { QKZ_NamedPipeSinkCircBuf sink(name); }
        ::testing::internal::GetCapturedStderr();
        auto errors = qkzErrors().threadStack();
        // One record from the source and then one from the sink, in the order they were built.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0].message, "Failed to create NamedPipe pipe" + name);
        EXPECT_EQ(errors[1].message, "Error could not create pipe sink " + name);
        // Through the factories a bad pipe name stays a pipe: no file, no UDP address.
        qkzErrors().truncate(0);
        std::unique_ptr<QKZ_BufferFiller> f(QKZ_BufferFiller::create(name, 2097152, 10));
        EXPECT_NE(dynamic_cast<QKZ_StreamFiller*>(f.get()), nullptr);
        // A length of 0 goes with the null buffer; a filler whose pipe was refused reports the end
        // of input.
        EXPECT_EQ(f->read(nullptr, 0), 0);
        EXPECT_FALSE(qkzErrors().empty());
    }
    // Bad names are refused before the private folder is even made.
    EXPECT_TRUE(listDir(runtime_).empty());
}

TEST_F(Pipes, FolderOpenToOthersIsRefused) {
    std::string folder = qkz::pipeFolder();
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The mode given to mkdir is cut down by the umask: with 077 the folder would come out as
    // 0700, the mode the rings themselves use, and there would be nothing to refuse.
    chmod(folder.c_str(), 0755);
    QKZ_NamedPipeSourceCircBuf src(kFeed);
    EXPECT_FALSE(src.isOpen());
    EXPECT_TRUE(stackHas(qkzErrors(), "Failed to create NamedPipe pipe" + kFeed));
    // The refusal comes before a FIFO is made in the folder.
    EXPECT_TRUE(listDir(folder).empty());
}

TEST_F(Pipes, FactoriesChooseTheTransportByName) {
    int port = 0;
    {
        // A port that was free a moment ago, for a sink that only sends.
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is 0, so the kernel picks a free one; getsockname then tells
        // which.
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        close(s);
    }
    std::string udp = "127.0.0.1:" + std::to_string(port);
    std::unique_ptr<QKZ_BufferFlusher> sink(QKZ_DataSink::create(udp, 131072, 10));
    auto* sf = dynamic_cast<QKZ_StreamFlusher*>(sink.get());
    ASSERT_NE(sf, nullptr);
    auto* ring = dynamic_cast<QKZ_UDPSinkCircBuf*>(sf->ring());
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->timeoutSeconds(), 10);
    EXPECT_EQ(sink->name(), udp);
    sink->setRate(8000000);
    EXPECT_EQ(ring->rate(), 8000000);
    // 8000000 bits a second are 1000000 bytes a second or 1000 bytes a millisecond, so one byte
    // takes 0.001 ms.
    EXPECT_FLOAT_EQ(ring->msPerByte(), 0.001f);
    sink->setRate(0);
    EXPECT_EQ(ring->rate(), 0);
    // The sink is gone before a source is opened on the same address.
    sink.reset();

    std::unique_ptr<QKZ_BufferFiller> src(QKZ_BufferFiller::create(udp, 2097152, 7));
    auto* sfl = dynamic_cast<QKZ_StreamFiller*>(src.get());
    ASSERT_NE(sfl, nullptr);
    ASSERT_NE(dynamic_cast<QKZ_UDPSourceCircBuf*>(sfl->ring()), nullptr);
    EXPECT_EQ(static_cast<QKZ_SourceCircBuf*>(sfl->ring())->timeoutSeconds(), 7);
    src.reset();

    // A pipe sink, with a reader present.
    std::string path = pathOf(kFeed);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int rd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::unique_ptr<QKZ_BufferFlusher> ps(QKZ_DataSink::create(kFeed, 131072, 10));
    auto* psf = dynamic_cast<QKZ_StreamFlusher*>(ps.get());
    ASSERT_NE(psf, nullptr);
    EXPECT_NE(dynamic_cast<QKZ_NamedPipeSinkCircBuf*>(psf->ring()), nullptr);
    // The ring is larger than the 131072 bytes asked for.
    EXPECT_EQ(psf->ring()->getSize(), 1048576u);
    ps.reset();
    close(rd);

    std::string file = runtime_ + "/movie.mpg";
    std::unique_ptr<QKZ_BufferFlusher> fs(QKZ_DataSink::create(file, 131072, 10));
    EXPECT_NE(dynamic_cast<FileFlusher*>(fs.get()), nullptr);
    fs.reset();
    std::unique_ptr<QKZ_BufferFiller> ff(QKZ_BufferFiller::create(file, 2097152, 10));
    EXPECT_NE(dynamic_cast<QKZ_FileFiller*>(ff.get()), nullptr);
    // Starts with digits and dots as an address does, but must still be taken for a file name.
    std::unique_ptr<QKZ_BufferFiller> dotted(QKZ_BufferFiller::create("1.2.3.mpg", 2097152, 10));
    EXPECT_NE(dynamic_cast<QKZ_FileFiller*>(dotted.get()), nullptr);
    qkzErrors().truncate(0);
}

}  // namespace
