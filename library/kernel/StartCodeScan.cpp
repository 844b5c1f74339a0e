#include "kernel/StartCodeScan.h"

#include <cstddef>
#include <cstring>

#include "kernel/CpuFeatures.h"

#if QKZ_X86_SIMD
#include <emmintrin.h>
#endif
#if QKZ_X86_SIMD && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QKZ_SCAN_AVX2 1
#endif

namespace {

#if defined(QKZ_SCAN_AVX2)
// The long stretch of findZeroPair 64 bytes a round: where it stops, p stands on the first
// candidate's round (or on fewer than 65 bytes before to) and the search goes on from there,
// so the answer is the same.
__attribute__((target("avx2"))) const uint8_t* skipToCandidateAvx2(const uint8_t* p, const uint8_t* to) {
    const __m256i zero = _mm256_setzero_si256();
    while (to - p >= 65) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 33));
        const __m256i z = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a0, b0), zero),
                                          _mm256_cmpeq_epi8(_mm256_or_si256(a1, b1), zero));
        if (!_mm256_testz_si256(z, z)) break;
        p += 64;
    }
    return p;
}
#endif

#if QKZ_X86_SIMD
const uint8_t* findZeroPairSse2(const uint8_t* p, const uint8_t* to, bool avx2) {
    const __m128i zero = _mm_setzero_si128();
    const uint8_t* const from = p;
#if defined(QKZ_SCAN_AVX2)
    if (avx2) p = skipToCandidateAvx2(p, to);
#else
    (void)avx2;
#endif
    // 32 bytes a round: a pair (p[i], p[i+1]) is zero exactly when p[i] | p[i+1] is.
    while (to - p >= 33) {
        __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 17));
        __m128i z0 = _mm_cmpeq_epi8(_mm_or_si128(a0, b0), zero);
        __m128i z1 = _mm_cmpeq_epi8(_mm_or_si128(a1, b1), zero);
        if (_mm_movemask_epi8(_mm_or_si128(z0, z1))) {
            unsigned m = unsigned(_mm_movemask_epi8(z0)) | (unsigned(_mm_movemask_epi8(z1)) << 16);
            return p + __builtin_ctz(m);
        }
        p += 32;
    }
    // The rest in rounds of 16, the last one over the range's last 17 bytes (overlapping what
    // was searched, which is masked off): transport packets hand over 184 bytes or fewer at a
    // time, so the rest is a good part of every search.
    if (to - from >= 17) {
        while (p < to - 1) {
            const uint8_t* q = to - p >= 17 ? p : to - 17;
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
            unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(a, b), zero)));
            m &= ~0u << (p - q);
            if (m) return q + __builtin_ctz(m);
            p = q + 16;
        }
    }
    for (; p < to; ++p) {
        if (*p == 0 && (p + 1 == to || p[1] == 0)) return p;
    }
    return nullptr;
}
#endif

}  // namespace

qkz_bits::ScanLevel qkz_bits::machineScanLevel() {
#if QKZ_X86_SIMD
    return qkz::cpuFeatures().avx2 ? ScanLevel::kAvx2 : ScanLevel::kSse2;
#else
    return ScanLevel::kPortable;
#endif
}

const uint8_t* qkz_bits::findZeroPair(const uint8_t* p, const uint8_t* to, ScanLevel level) {
#if QKZ_X86_SIMD
    if (level != ScanLevel::kPortable) return findZeroPairSse2(p, to, level == ScanLevel::kAvx2);
#else
    (void)level;
#endif
    while (to - p >= 2) {
        const uint8_t* z = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(to - p - 1)));
        if (!z) {
            p = to - 1;
            break;
        }
        if (z[1] == 0) return z;
        p = z + 2;
    }
    for (; p < to; ++p) {
        if (*p == 0 && (p + 1 == to || p[1] == 0)) return p;
    }
    return nullptr;
}

const uint8_t* qkz_bits::skipZeros(const uint8_t* p, const uint8_t* to, ScanLevel level) {
#if QKZ_X86_SIMD
    if (level != ScanLevel::kPortable) {
        const __m128i zero = _mm_setzero_si128();
        while (to - p >= 16) {
            const unsigned m =
                unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero))) ^
                0xFFFFu;
            if (m) return p + __builtin_ctz(m);
            p += 16;
        }
    }
#else
    (void)level;
#endif
    while (p < to && *p == 0) ++p;
    return p;
}
