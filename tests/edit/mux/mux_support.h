// Helpers for the packet-writer tests: a bit stream that keeps everything written, hex byte
// strings, and the elementary units (pictures, audio frames) of the writers' fixtures with the
// time stamps a multiplexer gives them.
#pragma once

#include "kernel/BitStream.h"
#include "support/Fixtures.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vantro::test {

// A writer whose sink appends to a vector; a small window drains often, in mid-packet too.
class VecWtBS : public QKZ_WtBS {
public:
    explicit VecWtBS(uint32_t window = 997) : QKZ_WtBS(window + uint32_t(kOwnHeadroom)) {}
    int flushBuffer() override {
        int n = int(cur - begin);
        bytes.insert(bytes.end(), begin, cur);
        markDrained();
        return n;
    }
    // Everything written so far (the window drained).
    const std::vector<uint8_t>& take() {
        flushBuffer();
        return bytes;
    }
    void clear() {
        take();
        bytes.clear();
    }
    std::vector<uint8_t> bytes;
};

// "47 40 00 10" → bytes; spaces, newlines and '|' separators are ignored.
inline std::vector<uint8_t> hexBytes(const std::string& text) {
    std::vector<uint8_t> out;
    int nibble = -1;
    for (char c : text) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(uint8_t(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

inline std::string toHex(const std::vector<uint8_t>& b, size_t from = 0, size_t count = SIZE_MAX) {
    std::string s;
    char tmp[4];
    for (size_t i = from; i < b.size() && i - from < count; ++i) {
        std::snprintf(tmp, sizeof tmp, "%02x", b[i]);
        if (!s.empty()) s += ' ';
        s += tmp;
    }
    return s;
}

inline std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t from, size_t count) {
    if (from >= b.size()) return {};
    return std::vector<uint8_t>(b.begin() + long(from), b.begin() + long(std::min(b.size(), from + count)));
}

// One unit of an elementary stream: [offset, offset + size) of the file; the first `headerBytes`
// are sequence and GOP headers in front of the picture. Stamps in 90 kHz ticks.
struct EsUnit {
    size_t offset = 0;
    int size = 0;
    int headerBytes = 0;
    int codingType = 0;  // pictures: 1 I, 2 P, 3 B
    int64_t pts = 0;
    int64_t dts = 0;
};

// Pictures of an MPEG-1/2 video elementary stream, in file order: each unit runs from the first
// sequence, GOP or picture start code in front of its picture to the next unit (the last one
// takes the sequence end code), so the units put together are the file. PTS = offset + T +
// (pictures before its GOP + temporal_reference) × T and DTS = offset + index × T, with
// T = 90,000 ÷ frameRate ticks.
inline std::vector<EsUnit> videoUnits(const std::vector<uint8_t>& es, int64_t offset, int64_t period) {
    std::vector<EsUnit> units;
    size_t unitStart = 0;
    bool havePicture = false;
    int64_t gopBase = 0;
    int headerBytes = 0;
    EsUnit cur;
    auto close = [&](size_t end) {
        cur.offset = unitStart;
        cur.size = int(end - unitStart);
        units.push_back(cur);
    };
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        int code = es[i + 3];
        if (code == 0xB3 || code == 0xB8 || code == 0x00) {
            if (havePicture) {
                close(i);
                havePicture = false;
                unitStart = i;
                headerBytes = 0;
            }
            if (code == 0xB8) gopBase = int64_t(units.size());
            if (code == 0x00) {
                havePicture = true;
                headerBytes = int(i - unitStart);
                int tr = (es[i + 4] << 2) | (es[i + 5] >> 6);
                cur = EsUnit{};
                cur.headerBytes = headerBytes;
                cur.codingType = (es[i + 5] >> 3) & 7;
                int64_t n = int64_t(units.size());
                cur.dts = offset + n * period;
                cur.pts = offset + period + (gopBase + tr) * period;
            }
        }
        i += 2;
    }
    if (havePicture) close(es.size());
    return units;
}

// Frames of an MPEG audio (Layer II) or AC-3 (48 kHz) elementary stream; PTS = DTS = offset +
// index × samples × 90,000 ÷ rate, truncated.
inline std::vector<EsUnit> audioUnits(const std::vector<uint8_t>& es, int64_t offset) {
    static const int kMpaRates[4] = {44100, 48000, 32000, 0};
    static const int kL2Rates[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
    static const int kAc3Rates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
    std::vector<EsUnit> units;
    size_t i = 0;
    int64_t index = 0;
    while (i + 6 <= es.size()) {
        int size = 0, samples = 0, rate = 0;
        if (es[i] == 0x0B && es[i + 1] == 0x77) {
            int fscod = es[i + 4] >> 6, code = (es[i + 4] & 0x3F) >> 1;
            if (fscod != 0 || code > 18) break;
            size = kAc3Rates[code] * 4;
            samples = 1536;
            rate = 48000;
        } else if (es[i] == 0xFF && (es[i + 1] & 0xE0) == 0xE0) {
            int bitrate = kL2Rates[es[i + 2] >> 4] * 1000;
            rate = kMpaRates[(es[i + 2] >> 2) & 3];
            if (bitrate == 0 || rate == 0) break;
            size = 144 * bitrate / rate + ((es[i + 2] >> 1) & 1);
            samples = 1152;
        } else {
            break;
        }
        EsUnit u;
        u.offset = i;
        u.size = int(std::min<size_t>(size_t(size), es.size() - i));
        u.pts = u.dts = offset + index * samples * 90000 / rate;
        units.push_back(u);
        i += size_t(u.size);
        ++index;
    }
    return units;
}

}  // namespace vantro::test
