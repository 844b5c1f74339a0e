// The start-code scan at every level this build has, against a plain byte-by-byte search: zero
// pairs, zero runs and start codes of chosen values, in ranges of every length and offset.
#include "kernel/StartCodeScan.h"

#include "kernel/CpuFeatures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using qkz_bits::ScanLevel;

// AVX2 is added only when the processor reports it, since running its instructions elsewhere would
// crash the test.
std::vector<ScanLevel> levels() {
    std::vector<ScanLevel> all = {ScanLevel::kPortable};
#if QKZ_X86_SIMD
    all.push_back(ScanLevel::kSse2);
    if (qkz::cpuFeatures().avx2) all.push_back(ScanLevel::kAvx2);
#endif
    return all;
}

// A zero in the last byte counts as a find although its neighbour lies beyond the range: for 05 00
// the result points at the 00.
const uint8_t* plainZeroPair(const uint8_t* p, const uint8_t* to) {
    for (; p < to; ++p)
        if (*p == 0 && (p + 1 == to || p[1] == 0)) return p;
    return nullptr;
}

const uint8_t* plainStartCode(const uint8_t* p, const uint8_t* e, int wanted) {
    for (; e - p >= 4; ++p)
        if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == wanted) return p;
    return nullptr;
}

// Random bytes with few zeros, then zero runs and start codes of 0xB3 and 0x01 planted.
std::vector<uint8_t> stream(std::mt19937& rng, size_t size, int pattern) {
    std::vector<uint8_t> v(size);
    // Values 1 to 255 only, so a zero in the result is a planted one.
    for (auto& b : v) b = uint8_t(1 + rng() % 255);
    // pattern is the number of plantings: k = 0 gives 00 00 01 01, k = 1 gives 00 00 01 B3, k = 2
    // a zero run, and then it repeats. Later ones may overwrite earlier ones. The size check keeps
    // the modulus positive, and at + 3 stays inside the vector.
    for (int k = 0; k < pattern && size >= 8; ++k) {
        const size_t at = rng() % (size - 4);
        if (k % 3 == 2) {
            // The limit is drawn again on each pass, so the run ends at the first draw that falls
            // short, after at least one byte.
            for (size_t i = at; i < std::min(size, at + 1 + rng() % 90); ++i) v[i] = 0;
        } else {
            v[at] = 0;
            v[at + 1] = 0;
            v[at + 2] = 1;
            v[at + 3] = k % 3 ? 0xB3 : 0x01;
        }
    }
    if (pattern == 7) v.assign(size, 0);
    return v;
}

TEST(StartCodeScan, EveryLevelFindsWhatAPlainSearchFinds) {
    std::mt19937 rng(5);
    for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(4), size_t(17), size_t(33), size_t(64), size_t(65),
                        size_t(130), size_t(184), size_t(2048)}) {
        for (int pattern = 0; pattern < 8; ++pattern) {
            const std::vector<uint8_t> v = stream(rng, size, pattern);
            const uint8_t* const end = v.data() + v.size();
            for (size_t from : {size_t(0), size_t(1), size_t(3)}) {
                // A start beyond the data would put p past end.
                if (from > size) continue;
                const uint8_t* const p = v.data() + from;
                for (ScanLevel level : levels()) {
                    SCOPED_TRACE(::testing::Message() << "size " << size << " pattern " << pattern << " from " << from
                                                      << " level " << int(level));
                    EXPECT_EQ(qkz_bits::findZeroPair(p, end, level), plainZeroPair(p, end));
                    // The planted 00 00 01 01 must be passed over, as the predicate accepts 0xB3
                    // alone.
                    EXPECT_EQ(qkz_bits::findStartCode(p, end, [](int c) { return c == 0xB3; }, level),
                              plainStartCode(p, end, 0xB3));
                    // Unlike the two searches, skipZeros gives end and not null when it runs out
                    // of bytes.
                    const uint8_t* nonZero = p;
                    while (nonZero < end && *nonZero == 0) ++nonZero;
                    EXPECT_EQ(qkz_bits::skipZeros(p, end, level), nonZero);
                }
            }
        }
    }
}

}  // namespace
