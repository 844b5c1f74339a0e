// Measures the benchmarks share: CPU seconds from getrusage and file sizes.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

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

}  // namespace qkz_bench
