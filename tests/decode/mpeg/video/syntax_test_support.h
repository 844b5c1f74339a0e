// Helpers shared by the syntax-element tests: hex texts, memory writers, a reader that hands
// out small windows, an independent start-code scan, and an error-stack watcher.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

namespace syntax_test {

using Bytes = std::vector<uint8_t>;

// Bytes from a text of hex digits; blanks and '|' are ignored.
inline Bytes hex(const std::string& text) {
    Bytes out;
    int pending = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    return out;
}

inline std::string toHex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// Runs `write` on a memory writer and returns what it wrote; `result` gets write's value.
template <class Element>
Bytes written(Element& element, int* result = nullptr) {
    Bytes block(1 << 16);
    QKZ_MemWtBS bs(block.data(), static_cast<uint32_t>(block.size()));
    const int n = element.write(bs);
    bs.alignByte();
    EXPECT_FALSE(bs.overflowed());
    if (result) *result = n;
    block.resize(bs.bytesWritten());
    return block;
}

// A reader over a byte vector whose windows are 1 to maxWindow bytes long (seeded), the way a
// packet layer hands out payloads; it seeks like a plain byte stream.
class ChunkRdBS : public QKZ_RdBS {
public:
    ChunkRdBS(const Bytes& bytes, uint32_t seed, int maxWindow = 17)
        : QKZ_RdBS(4096), bytes_(bytes), rng_(seed), maxWindow_(maxWindow) {}

    int fillBuffer() override {
        const int64_t pos = endPos;
        if (pos >= static_cast<int64_t>(bytes_.size())) {
            eof = true;
            return 0;
        }
        std::uniform_int_distribution<int> pick(1, maxWindow_);
        const int n = static_cast<int>(std::min<int64_t>(pick(rng_), static_cast<int64_t>(bytes_.size()) - pos));
        begin = cur = data + headroom;
        std::memcpy(begin, bytes_.data() + pos, static_cast<size_t>(n));
        end = begin + n;
        beginPos = pos;
        endPos = pos + n;
        return n;
    }

private:
    const Bytes& bytes_;
    std::mt19937 rng_;
    int maxWindow_;
};

// Positions of every 00 00 01 in the data, with the value byte after it.
struct StartCode {
    size_t pos;
    int code;
};

inline std::vector<StartCode> scanStartCodes(const Bytes& d) {
    std::vector<StartCode> out;
    for (size_t i = 0; i + 3 < d.size();) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            out.push_back({i, d[i + 3]});
            i += 3;
        } else {
            ++i;
        }
    }
    return out;
}

// Records what a test pushes and leaves the program-wide stacks as it found them.
class ErrorsSince {
public:
    ErrorsSince() : depth_(qkzErrors().size()) {}
    ~ErrorsSince() { qkzErrors().truncate(depth_); }
    std::vector<QKZ_ErrorRecord> records() const {
        auto all = qkzErrors().threadStack();
        return std::vector<QKZ_ErrorRecord>(all.begin() + std::min<size_t>(depth_, all.size()), all.end());
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.message);
        return out;
    }

private:
    int depth_;
};

}  // namespace syntax_test
