// The start-code search over long stretches: runs of zeros as constant-rate streams pad with
// them (passed in bulk inside a window) and long stretches without a pair of zeros (passed in
// wide rounds), in windows of every shape a reader hands out.
#include "kernel/BitStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Hands out windows of one fixed length, continuing at endPos as a file would.
class Windows : public QKZ_RdBS {
public:
    Windows(const Bytes& source, int window) : QKZ_RdBS(uint32_t(16 + window)), src_(source), window_(window) {}
    int fillBuffer() override {
        const int64_t pos = endPos;
        begin = cur = end = data + headroom;
        beginPos = endPos = pos;
        if (pos < 0 || pos >= int64_t(src_.size())) {
            eof = true;
            return 0;
        }
        const int64_t n = std::min<int64_t>(window_, int64_t(src_.size()) - pos);
        std::memcpy(begin, src_.data() + pos, size_t(n));
        end = begin + n;
        endPos = pos + n;
        return int(n);
    }

private:
    const Bytes& src_;
    int window_;
};

struct Found {
    int code;
    int64_t place;  // the first zero of the run
    int64_t after;  // one past the code's value byte
};

// Byte by byte over the whole stream.
std::vector<Found> reference(const Bytes& b) {
    std::vector<Found> out;
    for (size_t i = 0; i + 1 < b.size();) {
        if (!(b[i] == 0 && b[i + 1] == 0)) {
            ++i;
            continue;
        }
        size_t j = i + 2;
        while (j < b.size() && b[j] == 0) ++j;
        if (j + 1 < b.size() && b[j] == 1) {
            out.push_back({b[j + 1], int64_t(i), int64_t(j + 2)});
            i = j + 2;
        } else {
            i = j + 1;
        }
    }
    return out;
}

struct Stretch {
    const char* what;
    int zeros;     // a run of zeros of this length ...
    bool code;     // ... ended by 01 B5 (else by 02)
    int plain;     // then this many bytes without two zeros in a row
};

TEST(StartCodeRuns, LongZeroRunsAndLongPlainStretchesFindWhatAByteByByteReadingFinds) {
    const Stretch table[] = {
        {"short runs", 2, true, 3},
        {"a run of 15", 15, true, 40},
        {"a run of 16", 16, true, 64},
        {"a run of 17", 17, true, 65},
        {"a run of 33 without a code", 33, false, 66},
        {"a run of 64", 64, true, 127},
        {"a run of 65 without a code", 65, false, 128},
        {"a run of 3000", 3000, true, 129},
        {"a run of 5000 without a code", 5000, false, 1000},
        {"plain stretch of 4096", 2, true, 4096},
    };
    std::mt19937 rng(7);
    Bytes b;
    for (int round = 0; round < 3; ++round)
        for (const Stretch& s : table) {
            b.insert(b.end(), size_t(s.zeros), 0);
            b.push_back(s.code ? 1 : 2);
            b.push_back(0xB5);
            // Lone zeros inside the plain stretch: never two in a row.
            for (int k = 0; k < s.plain; ++k) {
                const uint8_t v = (b.back() != 0 && rng() % 9 == 0) ? 0 : uint8_t(1 + rng() % 255);
                b.push_back(v);
            }
            if (b.back() == 0) b.back() = 7;
        }
    b.insert(b.end(), 700, 0);  // a run up to the end of the data
    const std::vector<Found> want = reference(b);
    ASSERT_EQ(want.size(), 3u * 7u);
    for (int n : {1, 2, 15, 16, 17, 31, 64, 65, 66, 129, 2048, int(b.size())}) {
        SCOPED_TRACE(testing::Message() << "window " << n);
        Windows w(b, n);
        int64_t at = 0;
        size_t k = 0;
        for (;;) {
            int64_t count = -1;
            const int code = w.nextStartCodeCount(count);
            if (code < 0) {
                EXPECT_EQ(at + count, int64_t(b.size())) << "bytes passed to the end";
                break;
            }
            ASSERT_LT(k, want.size());
            EXPECT_EQ(code, want[k].code) << "code " << k;
            EXPECT_EQ(w.markBasePos + w.markOffset, want[k].place) << "code " << k;
            EXPECT_EQ(at + count, want[k].after) << "bytes passed, code " << k;
            at += count;
            ++k;
        }
        EXPECT_EQ(k, want.size());
    }
}

}  // namespace
