// What the benchmarks share: CPU seconds from getrusage, file sizes, the fixture folder and the
// large inputs several benchmarks read.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace qkz_bench {

// User and system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children
// (RUSAGE_CHILDREN).
inline double userSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec);
}
inline double systemSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_stime.tv_sec) + 1e-6 * double(u.ru_stime.tv_usec);
}
inline double cpuSeconds(int who) { return userSeconds(who) + systemSeconds(who); }

// The size of a file in bytes; 0 when it cannot be read.
inline int64_t fileSize(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : int64_t(n);
}

// The fixture folder: VANTRO_FIXTURES, else build/fixtures (from the source tree's top).
inline std::string fixtures() {
    const char* dir = std::getenv("VANTRO_FIXTURES");
    return dir ? dir : "build/fixtures";
}

// The size of a file in bytes; -1 when it cannot be asked.
inline int64_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// big.mpg in the fixture folder: ps2.mpg looped by ffmpeg to about 1 GiB, made on the first call
// when missing; empty when it cannot be made.
inline const std::string& bigProgramStream() {
    static const std::string path = [] {
        constexpr int64_t target = int64_t(1) << 30;
        std::string out = fixtures() + "/big.mpg";
        if (sizeOf(out) < target / 2) {
            int64_t one = sizeOf(fixtures() + "/ps2.mpg");
            if (one <= 0) return std::string();
            std::string cmd = "ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(target / one) + " -i '" +
                              fixtures() + "/ps2.mpg' -c copy -f vob '" + out + "'";
            if (std::system(cmd.c_str()) != 0) return std::string();
        }
        return out;
    }();
    return path;
}

// The whole of a file, read at file speed (one read a megabyte into a buffer sized from the
// file's length, not a character at a time through a stream iterator, which cost the decode
// bench a tenth of its instructions); empty when it cannot be opened or read.
template <class T = char>
inline std::vector<T> readAll(const std::string& path) {
    static_assert(sizeof(T) == 1, "bytes only");
    std::vector<T> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
    constexpr size_t kStep = size_t(1) << 20;
    for (;;) {
        const size_t have = out.size();
        out.resize(have + kStep);
        const ssize_t got = ::read(fd, out.data() + have, kStep);
        if (got <= 0) {
            out.resize(have);
            if (got < 0) out.clear();
            break;
        }
        out.resize(have + size_t(got));
    }
    ::close(fd);
    return out;
}

// name in the fixture folder: the fixture `unit` repeated to about `target` bytes, made when
// missing or less than half that size; empty when unit cannot be read.
inline std::string repeatedFixture(const std::string& unit, const std::string& name, int64_t target) {
    std::string out = fixtures() + "/" + name;
    if (sizeOf(out) < target / 2) {
        const std::vector<char> one = readAll(fixtures() + "/" + unit);
        if (one.empty()) return std::string();
        std::ofstream o(out, std::ios::binary);
        for (int64_t n = 0; n < target; n += int64_t(one.size())) o.write(one.data(), std::streamsize(one.size()));
    }
    return out;
}

// big.mp2 in the fixture folder: a48.mp2 repeated to about 200 MiB.
inline const std::string& bigAudioStream() {
    static const std::string path = repeatedFixture("a48.mp2", "big.mp2", int64_t(200) << 20);
    return path;
}

// The whole of a fixture file; a missing or empty one ends the benchmark program with a word.
inline std::vector<char> slurp(const std::string& path) {
    std::vector<char> d = readAll(path);
    if (d.empty()) {
        std::fprintf(stderr, "missing %s (run scripts/bench.sh)\n", path.c_str());
        std::exit(1);
    }
    return d;
}

// Writes `unit` over and over into out until it holds total bytes.
inline void repeatTo(const std::string& out, const std::vector<char>& unit, int64_t total) {
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    for (int64_t done = 0; done < total;) {
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(unit.size()), total - done);
        o.write(unit.data(), n);
        done += n;
    }
}

// Runs argv (looked up on PATH) with its standard output and error sent to /dev/null; false
// when it cannot start or does not exit with 0.
inline bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qkz_bench
