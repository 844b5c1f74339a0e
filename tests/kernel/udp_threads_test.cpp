// UDP rings on 127.0.0.1 (and, inside a private network namespace, a multicast group).
#include "kernel/ErrorStack.h"
#include "kernel/Udp.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vantro::test::fixturePath;
using vantro::test::readFile;
using vantro::test::readFixtureLines;

void clearStacks() {
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
}

bool stackHas(QKZ_ErrorStack& stack, const std::string& message) {
    for (const auto& r : stack.threadStack())
        if (r.message == message) return true;
    return false;
}

const char kLost[] = "Data has been lost from the UDP port. Probably not processing the data fast enough";

// A plain datagram socket bound to 127.0.0.1 on a port the system chose.
int boundSocket(int& port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// A port that was free a moment ago.
int freePort() {
    int port = 0;
    int s = boundSocket(port);
    close(s);
    return port;
}

// True once another socket holds 127.0.0.1:port.
bool portTaken(int port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(s);
    return taken;
}

// Bytes waiting in the receive queue of the socket bound to 127.0.0.1:port (from
// /proc/net/udp), so that a test sender can hold back instead of overflowing it.
long rxQueue(int port) {
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    FILE* f = std::fopen("/proc/net/udp", "r");
    if (!f) return 0;
    char line[512];
    long queued = 0;
    while (std::fgets(line, sizeof line, f)) {
        char local[64], remote[64], queues[64];
        unsigned st;
        if (std::sscanf(line, " %*[^:]: %63s %63s %x %63s", local, remote, &st, queues) == 4 &&
            std::strcmp(local, want) == 0) {
            const char* colon = std::strchr(queues, ':');
            if (colon) queued = std::strtol(colon + 1, nullptr, 16);
        }
    }
    std::fclose(f);
    return queued;
}

// Waits (up to 10 seconds) until the receiver's socket holds less than `below` bytes.
void waitForReceiver(int port, long below) {
    auto start = Clock::now();
    while (rxQueue(port) >= below && Clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 g(seed);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t x = g();
        std::memcpy(&v[i], &x, 4);
    }
    return v;
}

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string scratchDir() {
    std::string d = ::testing::TempDir() + "vantro-udp-" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    return d;
}

std::string commandOutput(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The video frame count that ffprobe finds in a stream.
std::string videoFrames(const std::string& path) {
    return commandOutput("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                         "-of default=nw=1:nk=1 '" + path + "' | head -n1");
}

// Reads a source from offset 0 until `done` says so and a read comes back short.
// The messages on the consuming thread's stacks when drainSource returned.
std::vector<std::string> consumerErrors, consumerWarnings;

std::vector<uint8_t> drainSource(QKZ_SourceCircBuf& src, size_t want, const std::atomic<bool>& done,
                                 std::atomic<size_t>* progress = nullptr) {
    consumerErrors.clear();
    consumerWarnings.clear();
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(65536);
    int64_t offset = 0;
    auto start = Clock::now();
    while (got.size() < want && Clock::now() - start < std::chrono::seconds(60)) {
        int ask = static_cast<int>(std::min<size_t>(buf.size(), want - got.size()));
        int n = src.read(offset, buf.data(), ask);
        if (n < 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        offset += n;
        if (progress) progress->store(got.size());
        if (n < ask && done.load()) {
            // One more read after the sender finished picks up what it sent last.
            n = src.read(offset, buf.data(), static_cast<int>(buf.size()));
            if (n > 0) {
                got.insert(got.end(), buf.begin(), buf.begin() + n);
                offset += n;
                continue;
            }
            break;
        }
    }
    // Records moved from the reader thread land on this thread's stacks: hand them on.
    for (const auto& r : qkzErrors().threadStack()) consumerErrors.push_back(r.message);
    for (const auto& r : qkzWarnings().threadStack()) consumerWarnings.push_back(r.message);
    return got;
}

TEST(UdpSink, HandOverOf20000BytesLeavesAsThreeDatagrams) {
    clearStacks();
    int port = 0;
    int rx = boundSocket(port);
    ASSERT_GE(rx, 0);
    std::vector<uint8_t> data = pattern(20000, 11);
    {
        QKZ_UDPSinkCircBuf sink(addr(port), 131072);
        sink.setTimeout(10);
        ASSERT_TRUE(sink.isOpen());
        EXPECT_EQ(sink.name(), addr(port));
        EXPECT_EQ(sink.getSize(), 1048576u);
        ASSERT_EQ(sink.write(data.data(), 20000), 20000);
    }
    std::vector<int> sizes;
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(65536);
    for (int i = 0; i < 3; ++i) {
        pollfd p{rx, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ssize_t k = recv(rx, buf.data(), buf.size(), 0);
        ASSERT_GT(k, 0);
        sizes.push_back(static_cast<int>(k));
        got.insert(got.end(), buf.begin(), buf.begin() + k);
    }
    close(rx);
    EXPECT_EQ(sizes, (std::vector<int>{8192, 8192, 3616}));
    EXPECT_EQ(got, data);
    EXPECT_TRUE(qkzErrors().empty());
}

TEST(UdpLoopback, TwentyMegabytesArriveIntact) {
    clearStacks();
    const size_t total = 20 * 1000 * 1000;
    std::vector<uint8_t> data = pattern(total, 12);
    int port = freePort();
    QKZ_UDPSourceCircBuf src(addr(port), 2097152);
    src.setTimeout(5);
    ASSERT_TRUE(src.isOpen());
    EXPECT_EQ(src.name(), addr(port));
    EXPECT_EQ(src.getSize(), 4194304u);
    // No record about socket buffers or priorities (the buffer warning may appear where the
    // system caps the size).
    EXPECT_TRUE(qkzErrors().empty());
    std::atomic<bool> done{false};
    std::atomic<size_t> consumed{0};
    std::vector<uint8_t> got;
    std::thread consumer([&] { got = drainSource(src, total, done, &consumed); });
    {
        QKZ_UDPSinkCircBuf sink(addr(port), 131072);
        sink.setTimeout(10);
        EXPECT_TRUE(qkzErrors().empty());
        // Loopback drops what the receiving socket cannot hold while the reader thread waits
        // for a processor, and the source drops what finds its staging full while the
        // consumer waits for one. So the producer keeps a schedule of 40 Mbit/s (without
        // catching up after a delay) and also holds back while more than 64 KiB are unsent,
        // the receiving socket holds more than 128 KiB or the consumer is 1 MiB behind: this
        // test is about the bytes; the pacing has its own test with an injected clock.
        const auto interval = std::chrono::microseconds(6554);  // 32 KiB at 40 Mbit/s
        auto next = Clock::now();
        for (size_t at = 0; at < total; at += 32768) {
            std::this_thread::sleep_until(next);
            next += interval;
            auto start = Clock::now();
            auto behind = [&] {
                return static_cast<int64_t>(at) - sink.sentTotal() > 65536 || at > consumed.load() + (1u << 20);
            };
            while (behind() && Clock::now() - start < std::chrono::seconds(10))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            waitForReceiver(port, 131072);
            if (Clock::now() > next) next = Clock::now();
            int n = static_cast<int>(std::min<size_t>(32768, total - at));
            ASSERT_EQ(sink.write(data.data() + at, n), n);
        }
    }
    done = true;
    consumer.join();
    EXPECT_TRUE(qkzErrors().empty());
    EXPECT_TRUE(consumerErrors.empty());
    EXPECT_EQ(std::count(consumerWarnings.begin(), consumerWarnings.end(), std::string(kLost)), 0);
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
}

TEST(UdpSource, ConsumerThatStopsReadingLosesDataPastTheStaging) {
    clearStacks();
    int port = freePort();
    QKZ_UDPSourceCircBuf src(addr(port), 0);
    src.setTimeout(5);
    ASSERT_TRUE(src.isOpen());
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> d(8192, 0x47);
    // 8 MiB, held back whenever the socket fills, so that only the staging drops data.
    for (int i = 0; i < 1024; ++i) {
        if (i % 4 == 0) waitForReceiver(port, 131072);
        sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    waitForReceiver(port, 1);
    close(tx);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(src.fillBuffer(), 4194304);
    EXPECT_TRUE(stackHas(qkzWarnings(), kLost));
}

TEST(UdpSource, FfmpegSendsTheFixture) {
    clearStacks();
    std::string fixture = fixturePath("ts_wrap.ts");
    auto frames = readFixtureLines("ts_wrap.video_frames.txt");
    ASSERT_EQ(frames.size(), 1u);
    int port = freePort();
    QKZ_UDPSourceCircBuf src(addr(port), 2097152);
    src.setTimeout(3);
    ASSERT_TRUE(src.isOpen());
    std::atomic<bool> done{false};
    std::thread peer([&] {
        std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -re -i '" + fixture +
                          "' -c copy -f mpegts 'udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        done = true;
    });
    std::vector<uint8_t> got = drainSource(src, 1u << 30, done);
    peer.join();
    std::string out = scratchDir() + "/from_ffmpeg.ts";
    FILE* f = fopen(out.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(got.data(), 1, got.size(), f);
    fclose(f);
    std::string count = videoFrames(out);
    EXPECT_EQ(count, frames[0]);
    EXPECT_FALSE(stackHas(qkzWarnings(), kLost));
}

TEST(UdpSink, SocatReceivesThePacedFixture) {
    clearStacks();
    std::vector<uint8_t> data = readFile(fixturePath("ts_wrap.ts"));
    ASSERT_FALSE(data.empty());
    int port = freePort();
    std::string out = scratchDir() + "/from_sink.ts";
    unlink(out.c_str());
    std::thread peer([&] {
        std::string cmd = "socat -u -T 3 UDP4-RECV:" + std::to_string(port) + ",bind=127.0.0.1,rcvbuf=4194304 CREATE:'" + out + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    });
    auto start = Clock::now();
    while (!portTaken(port) && Clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(portTaken(port));
    {
        QKZ_UDPSinkCircBuf sink(addr(port), 131072);
        sink.setTimeout(10);
        sink.setRate(8000000);
        // Small writes, held back while socat's socket is full: the writer thread paces, and
        // a busy machine cannot make loopback drop a burst.
        for (size_t at = 0; at < data.size(); at += 16384) {
            waitForReceiver(port, 131072);
            int n = static_cast<int>(std::min<size_t>(16384, data.size() - at));
            ASSERT_EQ(sink.write(data.data() + at, n), n);
        }
    }
    peer.join();
    EXPECT_EQ(std::system(("cmp -s '" + fixturePath("ts_wrap.ts") + "' '" + out + "'").c_str()), 0);
    EXPECT_TRUE(qkzErrors().empty());
}

// Runs inside the namespace that MulticastJoinInPrivateNamespace makes.
TEST(UdpMulticast, DISABLED_InNamespace) {
    clearStacks();
    int port = 0;
    close(boundSocket(port));
    std::string group = "239.1.2.3:" + std::to_string(port);
    QKZ_UDPSourceCircBuf src(group, 0);
    src.setTimeout(3);
    ASSERT_TRUE(src.isOpen());
    EXPECT_FALSE(stackHas(qkzWarnings(), "Internal error: Cannot join multicast group. IP address=239.1.2.3 port=" +
                                             std::to_string(port)));
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "239.1.2.3", &to.sin_addr);
    std::vector<uint8_t> d = pattern(4000, 13);
    ASSERT_EQ(sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4000);
    close(tx);
    std::vector<uint8_t> got(4000);
    EXPECT_EQ(src.read(0, got.data(), 4000), 4000);
    EXPECT_EQ(got, d);
}

TEST(UdpMulticast, MulticastJoinInPrivateNamespace) {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::string cmd = std::string("unshare -rn sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo "
                                  "|| exit 77; exec \"$0\" --gtest_also_run_disabled_tests "
                                  "--gtest_filter=UdpMulticast.DISABLED_InNamespace' '") +
                      self + "' > '" + scratchDir() + "/multicast.log' 2>&1";
    int r = std::system(cmd.c_str());
    int code = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    if (code == 77 || (code == 1 && std::system("unshare -rn true > /dev/null 2>&1") != 0))
        GTEST_SKIP() << "no private network namespace here (unshare -rn or ip failed)";
    EXPECT_EQ(code, 0) << commandOutput("cat '" + scratchDir() + "/multicast.log'");
}

}  // namespace
