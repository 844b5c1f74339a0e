// An audio stream read from a named pipe: a client that writes a whole MP2 file and closes
// its end has given the reader all of its data, not an error.
#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/audio/AudioFrame.h"
#include "kernel/ErrorStack.h"
#include "kernel/NamedPipe.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Opens the FIFO of a pipe name once the reader has made it, writes the bytes and closes.
void writeWhole(const std::string& pipeName, const std::vector<uint8_t>& data) {
    std::string path;
    ASSERT_TRUE(qkz::pipePathFor(pipeName, path));
    int fd = -1;
    for (int i = 0; i < 1000 && fd < 0; ++i) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0);
    size_t at = 0;
    while (at < data.size()) {
        ssize_t k = write(fd, data.data() + at, data.size() - at);
        ASSERT_GT(k, 0);
        at += size_t(k);
    }
    close(fd);
}

TEST(AudioFromPipe, WholeFileWrittenIntoThePipeIsTaken) {
    // A folder of its own: one named by the process id could be a recycled id's leftover.
    std::string pattern = ::testing::TempDir() + "/audpipe_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string runtime = pattern;
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{runtime};
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::vector<uint8_t> mp2 = vantro::test::readFixture("a48.mp2");
    // Several runs: the client's close races with the probe of the stream.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        qkzErrors().truncate(0);
        const std::string name = "\\\\.\\pipe\\mp2feed" + std::to_string(run);
        std::thread client([&] { writeWhole(name, mp2); });
        const auto t0 = Clock::now();
        std::unique_ptr<QKZ_AudRdBS> bs(QKZ_AudRdBS::createAudRdBS(name, QKZ_STREAM_AUDIO));
        ASSERT_NE(bs, nullptr);
        int frames = 0;
        for (;;) {
            const QKZ_Offset loc = bs->findNextFrame(QKZ_AudRdBS::kNotGiven, QKZ_AudRdBS::kNotGiven);
            if (loc.isNull()) break;
            QKZ_MpaFrame frame;
            frame.read(*bs);
            ++frames;
        }
        bs.reset();
        client.join();
        EXPECT_LT(secondsSince(t0), 8.0);
        // 2 s at 48 kHz: 1152 samples a frame.
        EXPECT_GE(frames, 83);
        EXPECT_TRUE(qkzErrors().threadStack().empty());
    }
    qkzErrors().truncate(0);
    std::filesystem::remove_all(runtime);
}

}  // namespace
