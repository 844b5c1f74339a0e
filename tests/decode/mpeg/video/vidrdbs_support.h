// Helpers shared by the video bit stream tests: ffprobe facts, scratch copies of streams,
// small streams made with this project's own header writers, and an independent start-code
// scan.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "decode/mpeg/video/GOP.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

namespace vidrdbs_test {

using Bytes = std::vector<uint8_t>;

// The integers of an ffprobe csv fact file (one per line; empty lines and trailing commas
// ignored; "N/A" skipped).
inline std::vector<int64_t> factNumbers(const std::string& name) {
    std::vector<int64_t> out;
    for (const std::string& line : vantro::test::readFixtureLines(name)) {
        if (line.empty() || !(isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-')) continue;
        out.push_back(std::stoll(line));
    }
    return out;
}

inline int64_t factNumber(const std::string& name) {
    std::vector<int64_t> v = factNumbers(name);
    EXPECT_FALSE(v.empty()) << name;
    return v.empty() ? -1 : v[0];
}

// Files the tests write go to a folder of the build tree beside the fixtures; each name is
// new in the process (so that the per-file property cache never answers for an earlier
// file) and is removed when the test program ends.
struct ScratchFiles {
    std::vector<std::string> paths;
    ~ScratchFiles() {
        for (const std::string& p : paths) std::remove(p.c_str());
    }
};

inline std::string scratchPath(const std::string& stem, const std::string& ext) {
    static ScratchFiles files;
    static int serial = 0;
    static const std::string dir = [] {
        const std::string d = vantro::test::fixtureDir() + "/../vidrdbs_scratch";
        mkdir(d.c_str(), 0755);
        return d;
    }();
    const std::string p =
        dir + "/" + stem + "_" + std::to_string(getpid()) + "_" + std::to_string(++serial) + "." + ext;
    files.paths.push_back(p);
    return p;
}

inline void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::string writeScratch(const std::string& stem, const std::string& ext, const Bytes& data) {
    const std::string p = scratchPath(stem, ext);
    writeFile(p, data);
    return p;
}

// Positions of the value bytes of every 00 00 01 <code> in the data.
inline std::vector<int64_t> scanStartCodes(const Bytes& d, int code) {
    std::vector<int64_t> out;
    for (size_t i = 0; i + 3 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == code) out.push_back(int64_t(i + 3));
    return out;
}

// The places of a program stream's video payload bytes (stream E0), in order: a start code of
// the video can straddle two packets, with a packet header between its bytes.
inline std::vector<size_t> videoPayloadPlaces(const Bytes& d) {
    std::vector<size_t> out;
    size_t i = 0;
    while (i + 6 <= d.size()) {
        if (!(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)) {
            ++i;
            continue;
        }
        const int code = d[i + 3];
        if (code == 0xBA) {
            i += (d[i + 4] >> 6) == 1 ? 14 + (i + 13 < d.size() ? (d[i + 13] & 7) : 0) : 12;
            continue;
        }
        if (code < 0xBB) {
            ++i;
            continue;
        }
        const size_t end = std::min(d.size(), i + 6 + (size_t(d[i + 4]) << 8 | d[i + 5]));
        if (code == 0xE0) {
            size_t at = i + 6;
            if (at < end && (d[at] >> 6) == 2) {
                at = at + 3 < end ? at + 3 + d[at + 2] : end;
            } else {
                while (at < end && d[at] == 0xFF) ++at;
                if (at < end && (d[at] >> 6) == 1) at += 2;
                if (at < end) at += (d[at] >> 4) == 2 ? 5 : (d[at] >> 4) == 3 ? 10 : 1;
            }
            for (; at < end; ++at) out.push_back(at);
        }
        i = end;
    }
    return out;
}

// Replaces every 00 00 01 <from> by 00 00 01 <to>; in a program stream, those of the video
// payload, also where packet headers split them.
inline void renameStartCodes(Bytes& d, int from, int to) {
    if (d.size() < 4 || !(d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0xBA)) {
        for (int64_t p : scanStartCodes(d, from)) d[size_t(p)] = uint8_t(to);
        return;
    }
    const std::vector<size_t> at = videoPayloadPlaces(d);
    for (size_t k = 0; k + 3 < at.size(); ++k)
        if (d[at[k]] == 0 && d[at[k + 1]] == 0 && d[at[k + 2]] == 1 && d[at[k + 3]] == from) d[at[k + 3]] = uint8_t(to);
}

// One picture of a hand-made stream: coding type and temporal reference.
struct Pic {
    int type;
    int tr;
};

// A small MPEG-1 elementary stream written with the project's own writers: a sequence header
// (352x288, 25 frames/s), then for each group a GOP header (time codes 00:00:00:00 on, closed)
// and its pictures, each followed by one slice of filler bytes.
inline Bytes makeES(const std::vector<std::vector<Pic>>& gops, int sliceBytes = 40) {
    std::vector<uint8_t> block(1 << 20);
    QKZ_MemWtBS w(block.data(), uint32_t(block.size()));
    QKZ_Sequence s;
    s.horizontal_size = 352;
    s.vertical_size = 288;
    s.setFrameRate(25.0f, false);
    s.setBitRate(5000);
    s.vbv_buffer_size = 20;
    s.valid = true;
    s.write(w);
    int frame = 0;
    for (const std::vector<Pic>& pics : gops) {
        QKZ_GOP g;
        g.timeCode.fromFrames(frame, 25.0f, false);
        g.closed_gop = true;
        g.valid = true;
        g.write(w);
        for (const Pic& p : pics) {
            QKZ_Picture pic;
            pic.temporal_reference = p.tr;
            pic.picture_coding_type = p.type;
            pic.forward_f_code = 1;
            pic.backward_f_code = 1;
            pic.valid = true;
            pic.write(w);
            w.putStartCode(0x01);
            for (int i = 0; i < sliceBytes; ++i) w.emit(uint8_t(0x55 + (i & 0x1F)));
        }
        frame += int(pics.size());
    }
    w.putStartCode(0xB7);
    EXPECT_FALSE(w.overflowed());
    return Bytes(block.begin(), block.begin() + w.bytesWritten());
}

// Error-stack depth watcher: the records pushed since construction, oldest first.
struct Pushed {
    int depth = qkzErrors().size();
    int warnDepth = qkzWarnings().size();
    std::vector<QKZ_ErrorRecord> errors() {
        std::vector<QKZ_ErrorRecord> all = qkzErrors().threadStack();
        return std::vector<QKZ_ErrorRecord>(all.begin() + std::min<size_t>(all.size(), size_t(depth)), all.end());
    }
    std::vector<QKZ_ErrorRecord> warnings() {
        std::vector<QKZ_ErrorRecord> all = qkzWarnings().threadStack();
        return std::vector<QKZ_ErrorRecord>(all.begin() + std::min<size_t>(all.size(), size_t(warnDepth)),
                                            all.end());
    }
    bool hasError(const std::string& message, const std::string& detail = "") {
        for (const QKZ_ErrorRecord& r : errors())
            if (r.message == message && (detail.empty() || r.detail == detail)) return true;
        return false;
    }
    bool hasWarning(const std::string& message) {
        for (const QKZ_ErrorRecord& r : warnings())
            if (r.message == message) return true;
        return false;
    }
    ~Pushed() {
        qkzErrors().truncate(depth);
        qkzWarnings().truncate(warnDepth);
    }
};

}  // namespace vidrdbs_test
