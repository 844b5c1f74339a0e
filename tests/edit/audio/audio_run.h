// The audio segment runner: fills a source to its end and keeps every unit with its stamp,
// writes the units as a stream, and judges written streams with ffmpeg and mpg123.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "decode/mpeg/video/VidRdBS.h"
#include "edit/audio/AC3SegmentSrc.h"
#include "edit/audio/BlankMpaSegSrc.h"
#include "edit/audio/MP3SegmentSrc.h"
#include "edit/audio/MpaSegmentSrc.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

namespace vantro::test::audio {

struct Unit {
    std::vector<uint8_t> bytes;
    int64_t pts = 0;
};

// Fills until the source says no more (at most `limit` units) and keeps the units.
inline std::vector<Unit> runSource(QKZ_SegmentSrc& src, size_t limit = 1000000) {
    std::vector<Unit> units;
    while (units.size() < limit && src.fill()) {
        Unit u;
        EXPECT_LE(src.unitSize, src.unitCapacity);
        u.bytes.assign(src.unitBuffer.get(), src.unitBuffer.get() + src.unitSize);
        u.pts = src.unitPTS;
        units.push_back(std::move(u));
        src.requestUnit();
    }
    return units;
}

inline void writeUnits(const std::string& path, const std::vector<Unit>& units) {
    std::ofstream out(path, std::ios::binary);
    for (const Unit& u : units) out.write(reinterpret_cast<const char*>(u.bytes.data()), std::streamsize(u.bytes.size()));
}

inline std::string runCommand(const std::string& command) {
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "popen failed";
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
    pclose(p);
    return text;
}

// The stream is clean: ffmpeg with CRC checks and explode prints nothing and (MPEG audio)
// mpg123 reports no note, warning or error. Empty string when clean, else the complaints.
inline std::string complaints(const std::string& path, bool mpegAudio) {
    std::string text = runCommand("ffmpeg -nostdin -v error -err_detect crccheck+explode -i '" + path + "' -f null - 2>&1");
    if (mpegAudio) {
        std::istringstream lines(runCommand("mpg123 -t '" + path + "' 2>&1"));
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("Note:", 0) == 0 || line.rfind("Warning:", 0) == 0 ||
                line.find("error:") != std::string::npos || line.find("warning:") != std::string::npos)
                text += "mpg123: " + line + "\n";
    }
    return text;
}

// Decoded float samples (interleaved) of a stream.
inline std::vector<float> decodeF32(const std::string& path) {
    const std::string out = path + ".f32";
    runCommand("ffmpeg -nostdin -v error -y -i '" + path + "' -f f32le '" + out + "' 2>&1");
    std::vector<uint8_t> raw = readFile(out);
    std::vector<float> s(raw.size() / 4);
    if (!s.empty()) std::memcpy(s.data(), raw.data(), s.size() * 4);
    return s;
}

inline double rms(const float* s, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

// One ffprobe packet line: pts (N/A gives no pts), size, pos.
struct Packet {
    bool hasPts = false;
    int64_t pts = 0;
    int64_t pos = 0;
    int64_t size = 0;
};

inline std::vector<Packet> readPackets(const std::string& name) {
    std::vector<Packet> out;
    const std::vector<uint8_t> raw = readFixture(name);
    std::istringstream in(std::string(raw.begin(), raw.end()));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string item;
        while (std::getline(ss, item, ',')) f.push_back(item);
        if (f.size() < 3) continue;
        Packet p;
        p.hasPts = f[0] != "N/A";
        if (p.hasPts) p.pts = std::stoll(f[0]);
        p.size = std::stoll(f[1]);
        p.pos = f[2] == "N/A" ? -1 : std::stoll(f[2]);
        out.push_back(p);
    }
    return out;
}

// The frames of an elementary stream by its packet list.
inline std::vector<std::vector<uint8_t>> framesOf(const std::string& file, const std::string& packets) {
    std::vector<uint8_t> data = readFixture(file);
    std::vector<std::vector<uint8_t>> frames;
    for (const Packet& p : readPackets(packets))
        if (p.pos >= 0 && p.pos + p.size <= int64_t(data.size()))
            frames.emplace_back(data.begin() + p.pos, data.begin() + p.pos + p.size);
    return frames;
}

inline int64_t fold33(int64_t t) {
    constexpr int64_t wrap = int64_t(1) << 33;
    return ((t % wrap) + wrap) % wrap;
}

// Time code of a container's first GOP; 00:00:00:00 without video.
inline TimeCode firstGOPTimeCode(const std::string& path) {
    QKZ_ErrorMark mark;
    QKZ_VidRdBS video(path, -0xE0);
    TimeCode tc = video.getRd() ? video.getGOP0TimeCode() : TimeCode();
    mark.discard();
    return tc;
}

inline TimeCode tc(int h, int m, int s, int f, bool drop = false) {
    return TimeCode(drop, h, m, s, f);
}

// The sorted video presentation stamps of a container (ffprobe's frame list).
inline std::vector<int64_t> videoStamps(const std::string& name) {
    const std::vector<uint8_t> raw = readFixture(name);
    std::istringstream in(std::string(raw.begin(), raw.end()));
    std::vector<int64_t> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != 'N' && line[0] != ',') out.push_back(std::stoll(line));
    return out;
}

}  // namespace vantro::test::audio
