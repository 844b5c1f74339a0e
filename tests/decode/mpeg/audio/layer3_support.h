// Helpers of the Layer III tests: frames of lame's streams by ffprobe's packet list, and the
// peers' verdicts on written streams.
#pragma once

#include "decode/mpeg/audio/AudioLayerIII.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vantro::test::layer3 {

// Every Layer III fixture of the elementary kind.
inline const std::vector<std::string>& elementaryFixtures() {
    static const std::vector<std::string> names = {
        "l3_44s.mp3", "l3_44j.mp3",    "l3_48m.mp3",      "l3_32.mp3", "l3_48lo.mp3",    "l3_22.mp3",
        "l3_24m.mp3", "l3_16.mp3",     "l3_clicks.mp3",   "l3_clicks22.mp3", "l3_crc.mp3", "l3_crc22.mp3",
        "l3_nores.mp3", "l3_nores_crc.mp3",
    };
    return names;
}

struct FrameSpan {
    size_t pos = 0;
    int size = 0;
};

// ffprobe's "pts,size,pos" lines of a stream.
inline std::vector<FrameSpan> frameSpans(const std::string& name) {
    std::vector<FrameSpan> out;
    for (const std::string& line : readFixtureLines(name + ".packets.txt")) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
        if (f.size() < 3 || f[2] == "N/A") continue;
        out.push_back({size_t(std::stoull(f[2])), std::stoi(f[1])});
    }
    return out;
}

inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

inline std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "cannot run " + command;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// md5 of each peer's 16-bit decode.
inline std::string ffmpegMd5(const std::string& path) {
    return capture("ffmpeg -nostdin -v error -i " + shellQuote(path) + " -f md5 - 2>&1");
}
inline std::string mpg123Md5(const std::string& path) {
    return capture("mpg123 -q -s " + shellQuote(path) + " 2>/dev/null | md5sum");
}

// What the peers complain of: ffmpeg with CRC checks and explode, and mpg123's notes and
// warnings while testing. Empty when clean.
inline std::string complaints(const std::string& path) {
    std::string out = capture("ffmpeg -nostdin -v error -err_detect crccheck+explode -i " + shellQuote(path) +
                              " -f null - 2>&1");
    std::stringstream mpg(capture("mpg123 -t " + shellQuote(path) + " 2>&1"));
    for (std::string line; std::getline(mpg, line);) {
        if (line.rfind("Note:", 0) == 0 || line.rfind("Warning:", 0) == 0 || line.find("error:") != std::string::npos ||
            line.find("warning:") != std::string::npos)
            out += line + "\n";
    }
    return out;
}

}  // namespace vantro::test::layer3
