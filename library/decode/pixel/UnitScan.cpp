#include "decode/pixel/UnitScan.h"

#include <algorithm>
#include <cstring>

#include "decode/pixel/CpuCaps.h"
#include "kernel/StartCodeScan.h"

#if QKZ_X86_SIMD
#include <immintrin.h>
#endif

using qkz_pixel::isUnitStart;

namespace {

// The level of the kernel's start-code scan that the pixel dispatch chooses.
qkz_bits::ScanLevel scanLevel() {
    if (qkz_pixel::useAvx2()) return qkz_bits::ScanLevel::kAvx2;
    if (qkz_pixel::useSimd()) return qkz_bits::ScanLevel::kSse2;
    return qkz_bits::ScanLevel::kPortable;
}

#if QKZ_X86_SIMD
// The first 00 00 01 of a 64-byte block at p whose value byte is a unit start, from the masks
// of the block's zero bytes (z) and one bytes (o); the places whose prefix lies whole in the
// block (0-61) are looked at.
inline const uint8_t* blockUnitStart(const uint8_t* p, uint64_t z, uint64_t o) {
    uint64_t prefixes = z & (z >> 1) & (o >> 2);  // bit i: p[i..i+2] = 00 00 01
    while (prefixes) {
        const int i = __builtin_ctzll(prefixes);
        if (isUnitStart(p[i + 3])) return p + i;
        prefixes &= prefixes - 1;
    }
    return nullptr;
}

// The block rounds of copyToUnitStart from p: each stores a 64-byte block into dest (at the
// block's distance from `from`) and looks at its 62 places, the next round beginning at the
// first place left; a round needs the last place's value byte (p[64]) before e and the block's
// room. Returns the unit start found (null without one); p becomes where the search goes on
// and `stored` the bytes from `from` on that dest holds.
const uint8_t* blockRoundsSSE2(const uint8_t*& p, const uint8_t* from, const uint8_t* e, uint8_t* dest, int room,
                               int64_t& stored) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    while (e - p >= 65 && (p - from) + 64 <= room) {
        uint8_t* out = dest + (p - from);
        uint64_t z = 0, o = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), a);
            z |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero)))) << (16 * k);
            o |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a, one)))) << (16 * k);
        }
        stored = (p - from) + 64;
        if (const uint8_t* s = blockUnitStart(p, z, o)) return s;
        p += 62;
    }
    return nullptr;
}

#if QKZ_X86_SIMD && defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) const uint8_t* blockRoundsAVX2(const uint8_t*& p, const uint8_t* from,
                                                                const uint8_t* e, uint8_t* dest, int room,
                                                                int64_t& stored) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    while (e - p >= 65 && (p - from) + 64 <= room) {
        uint8_t* out = dest + (p - from);
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), a1);
        const uint64_t z = uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, zero)))) |
                           uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a1, zero)))) << 32;
        const uint64_t o = uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, one)))) |
                           uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a1, one)))) << 32;
        stored = (p - from) + 64;
        if (const uint8_t* s = blockUnitStart(p, z, o)) return s;
        p += 62;
    }
    return nullptr;
}

// The same rounds with one 512-bit register a block and the byte masks straight from the
// compares.
__attribute__((target("avx512f,avx512bw"))) const uint8_t* blockRoundsAVX512(const uint8_t*& p, const uint8_t* from,
                                                                              const uint8_t* e, uint8_t* dest,
                                                                              int room, int64_t& stored) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi8(1);
    while (e - p >= 65 && (p - from) + 64 <= room) {
        const __m512i a = _mm512_loadu_si512(p);
        _mm512_storeu_si512(dest + (p - from), a);
        const uint64_t z = _mm512_cmpeq_epi8_mask(a, zero);
        const uint64_t o = _mm512_cmpeq_epi8_mask(a, one);
        stored = (p - from) + 64;
        if (const uint8_t* s = blockUnitStart(p, z, o)) return s;
        p += 62;
    }
    return nullptr;
}
#endif

// The block rounds for this processor: AVX-512, AVX2 or SSE2, as the pixel kernels choose.
const uint8_t* blockRounds(const uint8_t*& p, const uint8_t* from, const uint8_t* e, uint8_t* dest, int room,
                           int64_t& stored) {
#if QKZ_X86_SIMD && defined(__x86_64__) && defined(__GNUC__)
    if (qkz_pixel::useAvx512()) return blockRoundsAVX512(p, from, e, dest, room, stored);
    if (qkz_pixel::useAvx2()) return blockRoundsAVX2(p, from, e, dest, room, stored);
#endif
    return blockRoundsSSE2(p, from, e, dest, room, stored);
}
#endif

}  // namespace

const uint8_t* qkz_pixel::copyToUnitStart(const uint8_t* p, const uint8_t* e, uint8_t* dest, int room,
                                          int& copied) {
    const uint8_t* const from = p;
    const uint8_t* found = nullptr;
    int64_t stored = 0;  // bytes from `from` on already in dest
#if QKZ_X86_SIMD
    if (qkz_pixel::useSimd()) found = blockRounds(p, from, e, dest, room, stored);
#endif
    if (!found) found = qkz_bits::findStartCode(p, e, [](int code) { return isUnitStart(code); }, scanLevel());
    const int64_t want = (found ? found : std::max(from, e - 3)) - from;
    copied = int(std::min<int64_t>(want, room));
    if (copied > stored) std::memcpy(dest + stored, from + stored, size_t(copied - stored));
    return found;
}

