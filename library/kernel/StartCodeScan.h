// The start-code scan: the search for 00 00 01 prefixes that the bit streams' nextStartCode and
// the video copy's unit search share. A SIMD form (SSE2, AVX2) only gets there sooner: every
// level answers the same place.
#pragma once

#include <cstdint>

namespace qkz_bits {

enum class ScanLevel { kPortable, kSse2, kAvx2 };

// The best level this processor and build have (kPortable in the portable build). The bit
// streams scan at it; the pixel dispatch chooses for the video copy.
ScanLevel machineScanLevel();

// First byte z in [p, to) that is zero and followed by a zero, or zero and the last byte of the
// range (its follower lies beyond to: the caller's next window); null when there is none. A
// start code begins with at least two zeros, so a lone zero followed by another byte can be
// passed over. Reads only [p, to).
const uint8_t* findZeroPair(const uint8_t* p, const uint8_t* to, ScanLevel level);

// The first byte in [p, to) that is not zero, or to. Constant-rate streams pad with runs of
// zeros in front of start codes, kilobytes long at high rates.
const uint8_t* skipZeros(const uint8_t* p, const uint8_t* to, ScanLevel level);

// First start code s in [p, e - 4] (s[0..2] = 00 00 01, its value byte s[3] before e) whose
// value byte accept(int) takes; null when there is none. Reads only [p, e).
template <class Accept>
const uint8_t* findStartCode(const uint8_t* p, const uint8_t* e, Accept accept, ScanLevel level) {
    while (e - p >= 4) {
        const uint8_t* z = findZeroPair(p, e - 3, level);
        if (!z) return nullptr;
        if (z[1] == 0 && z[2] == 1 && accept(int(z[3]))) return z;
        p = z + 1;
        if (z[1] == 0 && z[2] == 0) {
            // A run of zeros: only its last two can begin a start code.
            const uint8_t* nonZero = skipZeros(z + 2, e, level);
            p = nonZero - 2;
        }
    }
    return nullptr;
}

}  // namespace qkz_bits
