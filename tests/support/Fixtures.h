// Access to the streams that tests/fixtures/make-fixtures.sh generates into the build tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vantro::test {

// Folder of the generated streams; a test that needs one fails (never skips) without it.
inline std::string fixtureDir() {
    const char* dir = std::getenv("VANTRO_FIXTURES");
    return dir ? std::string(dir) : std::string();
}

inline std::string fixturePath(const std::string& name) {
    std::string dir = fixtureDir();
    EXPECT_FALSE(dir.empty()) << "VANTRO_FIXTURES is not set";
    std::string path = dir + "/" + name;
    std::ifstream probe(path, std::ios::binary);
    EXPECT_TRUE(probe.good()) << "missing fixture " << path;
    return path;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> readFixture(const std::string& name) {
    std::vector<uint8_t> data = readFile(fixturePath(name));
    EXPECT_FALSE(data.empty()) << "empty fixture " << name;
    return data;
}

// Text written beside a stream by the generator (ffprobe output), one entry per line.
inline std::vector<std::string> readFixtureLines(const std::string& name) {
    std::ifstream in(fixturePath(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace vantro::test
