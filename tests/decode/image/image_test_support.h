// Helpers for the picture and image-file tests: a scratch folder per test, running outside
// tools (ffmpeg, ffprobe, djpeg, tiffinfo) and reading what they print, files as bytes, and
// the error stack's records.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

namespace vantro::test {

// A fresh folder per test, removed when the test passed.
class ScratchDir : public TempDir {
public:
    ScratchDir() : TempDir("image-work") {}
};

inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs a shell command; its standard output, and the exit status in status.
inline std::string capture(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void writeText(const std::string& path, const std::string& text) {
    writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// ffmpeg's decode of a file to raw frames of a pixel format (rgb24, yuvj420p, ...).
inline std::vector<uint8_t> ffmpegDecode(const std::string& file, const std::string& pixelFormat,
                                         const ScratchDir& dir) {
    const std::string out = dir / ("decoded." + pixelFormat);
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i " + quoted(file) +
                                " -f rawvideo -pix_fmt " + pixelFormat + " " + quoted(out);
    EXPECT_EQ(run(command), 0) << command;
    return readFile(out);
}

// The records of the calling thread's error stack, oldest first; clearErrors empties it.
inline std::vector<QKZ_ErrorRecord> errorRecords() { return qkzErrors().threadStack(); }
inline void clearErrors() { qkzErrors().truncate(0); }
inline std::string lastMessage() {
    std::vector<QKZ_ErrorRecord> r = errorRecords();
    return r.empty() ? std::string() : r.back().message;
}

// PSNR in dB of two sample arrays of equal length (infinite when they are equal).
inline double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0) return INFINITY;
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

}  // namespace vantro::test
