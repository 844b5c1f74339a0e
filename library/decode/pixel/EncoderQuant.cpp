// The encoder's quantisers and intra inverse quantiser, and the measures of its transform step:
// each a portable form and an SSE2 form with the same results, chosen by the pixel dispatch.
#include <cstring>

#include "decode/pixel/CpuCaps.h"
#include "decode/pixel/EncoderKernels.h"

#if QKZ_X86_SIMD
#include <emmintrin.h>
#endif
#if QKZ_X86_SIMD && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QKZ_QUANT_AVX2 1
#endif

namespace {

inline int saturate(int v) { return v < -2048 ? -2048 : v > 2047 ? 2047 : v; }

// Above this many kept values, a block's levels are cheaper eight at a time than one by one.
constexpr int kDenseLevels = 10;

inline int quantisedDc(int x0, int dcPrecision) {
    const int d = 8 >> dcPrecision;
    return x0 >= 0 ? (x0 + d / 2) / d : -((d / 2 - x0) / d);
}

// The values at or beyond their threshold kept, the rest zeroed; bit p of the answer for each
// kept value. The magnitude is taken in 16 bits: with wrap, -32768 stays -32768 and falls below
// every threshold; with saturation it becomes 32767 and is kept.
uint64_t keepPortable(const int16_t* in, int16_t* out, const int16_t* thresholds, bool wrap) {
    uint64_t mask = 0;
    for (int p = 0; p < 64; ++p) {
        const int x = in[p];
        int a = x < 0 ? -x : x;
        if (a == 32768) a = wrap ? -32768 : 32767;
        if (a >= thresholds[p]) {
            mask |= uint64_t(1) << p;
            out[p] = int16_t(x);
        } else {
            out[p] = 0;
        }
    }
    return mask;
}

#if QKZ_X86_SIMD
uint64_t keepSse2(const int16_t* in, int16_t* out, const int16_t* thresholds, bool wrap) {
    const __m128i zero = _mm_setzero_si128();
    uint64_t mask = 0;
    for (int i = 0; i < 8; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * i));
        const __m128i a = _mm_max_epi16(x, wrap ? _mm_sub_epi16(zero, x) : _mm_subs_epi16(zero, x));
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(thresholds + 8 * i));
        const __m128i below = _mm_cmpgt_epi16(t, a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), _mm_andnot_si128(below, x));
        const int bits = _mm_movemask_epi8(_mm_packs_epi16(below, zero)) & 0xFF;
        mask |= uint64_t(uint8_t(~bits)) << (8 * i);
    }
    return mask;
}

// The intra levels (with a bias of 0 the MPEG-2 non-intra ones) of the rows with survivors, eight
// at a time. Both quotients are floors of numerators below 2^21 (32 x 32768 + 127, and that / 1
// + 84) by divisors of 1..255.
// Single-precision division of such integers is correctly rounded, and it cannot round up to the
// next integer (a quotient of k falls short of k by at least 1 / divisor, more than half a unit
// in the last place of k as long as k x divisor < 2^24), so truncation gives the integer
// quotient.
void intraLevelsSse2(int16_t* out, const uint8_t* matrix, uint64_t mask, int limit, uint32_t twoQ, uint32_t bias) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i limit16 = _mm_set1_epi16(int16_t(limit));
    const __m128i bias32 = _mm_set1_epi32(int(bias));
    const __m128 twoQf = _mm_set1_ps(float(twoQ));
    auto levels4 = [&](__m128i a, __m128i w) {
        const __m128i wZero = _mm_cmpeq_epi32(w, zero);  // qkzDivideSmall by 0 gives 0
        const __m128i n = _mm_add_epi32(_mm_slli_epi32(a, 5), _mm_srli_epi32(w, 1));
        __m128i y = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(n), _mm_cvtepi32_ps(w)));
        y = _mm_andnot_si128(wZero, y);
        return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(_mm_add_epi32(y, bias32)), twoQf));
    };
    for (int i = 0; i < 8; ++i) {
        if (!((mask >> (8 * i)) & 0xFF)) continue;
        __m128i* row = reinterpret_cast<__m128i*>(out + 8 * i);
        // The kept values lie in -32768..32767, the rest are 0; the 16-bit magnitude of -32768,
        // 0x8000, widens to 32768.
        const __m128i x = _mm_loadu_si128(row);
        const __m128i sign = _mm_srai_epi16(x, 15);
        const __m128i a = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
        const __m128i w = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(matrix + 8 * i)), zero);
        const __m128i lo = levels4(_mm_unpacklo_epi16(a, zero), _mm_unpacklo_epi16(w, zero));
        const __m128i hi = levels4(_mm_unpackhi_epi16(a, zero), _mm_unpackhi_epi16(w, zero));
        // Signed saturation to 16 bits keeps every value above the limit above it.
        const __m128i level = _mm_min_epi16(_mm_packs_epi32(lo, hi), limit16);
        _mm_storeu_si128(row, _mm_sub_epi16(_mm_xor_si128(level, sign), sign));
    }
}

// The rows with levels, eight at a time: w x mquant fits 16 bits (255 x 112), the product with
// a magnitude of up to 32768 is formed in 32. Only the parity of the sum matters: the answer is
// the exclusive or of the values written (the DC excluded).
int dequantIntraRowsSse2(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1,
                         uint64_t mask) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), most = _mm_set1_epi16(2047);
    const __m128i q16 = _mm_set1_epi16(int16_t(mquant));
    __m128i parity = zero;
    for (int i = 0; i < 8; ++i) {
        if (!((mask >> (8 * i)) & 0xFF)) continue;
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * i));
        if (i == 0) x = _mm_insert_epi16(x, 0, 0);  // the DC is not in the mask
        const __m128i sign = _mm_srai_epi16(x, 15);
        const __m128i a = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
        const __m128i w = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(matrix + 8 * i)), zero);
        const __m128i wq = _mm_mullo_epi16(w, q16);
        const __m128i pl = _mm_mullo_epi16(a, wq), ph = _mm_mulhi_epu16(a, wq);
        // Magnitudes beyond 16 bits saturate to 32767, still beyond the clamp below.
        __m128i v = _mm_packs_epi32(_mm_srli_epi32(_mm_unpacklo_epi16(pl, ph), 4),
                                    _mm_srli_epi32(_mm_unpackhi_epi16(pl, ph), 4));
        if (mpeg1) {
            // Even non-zero values move one toward zero.
            const __m128i even = _mm_andnot_si128(_mm_cmpeq_epi16(v, zero), _mm_cmpeq_epi16(_mm_and_si128(v, one), zero));
            v = _mm_add_epi16(v, even);
        }
        // -2048..2047 after the sign: magnitudes up to 2047, or 2048 for negative values.
        v = _mm_min_epi16(v, _mm_sub_epi16(most, sign));
        v = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
        parity = _mm_xor_si128(parity, v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), v);
    }
    alignas(16) int16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), parity);
    int sum = 0;
    for (int i = 0; i < 8; ++i) sum ^= lanes[i];
    return sum;
}

// The weighted levels of eight raster positions. Both quotients are floors of numerators below
// 2^21 (32 x 32768 + 127, and that plus a bias below 256) by divisors of 1..255, exact in
// single precision for the reason intraLevelsSse2 gives.
inline __m128i weightedLevels8(__m128i x, __m128i w16, __m128i bias32, __m128 twoQf, __m128i limit16) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i sign = _mm_srai_epi16(x, 15);
    // Magnitudes in 32 bits: -32768 gives 32768.
    const __m128i xl = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16), xh = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
    const __m128i sl = _mm_srai_epi32(xl, 31), sh = _mm_srai_epi32(xh, 31);
    const __m128i al = _mm_sub_epi32(_mm_xor_si128(xl, sl), sl), ah = _mm_sub_epi32(_mm_xor_si128(xh, sh), sh);
    auto levels4 = [&](__m128i a, __m128i w) {
        const __m128i n = _mm_add_epi32(_mm_slli_epi32(a, 5), _mm_srli_epi32(w, 1));
        const __m128i y = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(n), _mm_cvtepi32_ps(w)));
        return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(_mm_add_epi32(y, bias32)), twoQf));
    };
    const __m128i lo = levels4(al, _mm_unpacklo_epi16(w16, zero)), hi = levels4(ah, _mm_unpackhi_epi16(w16, zero));
    // Signed saturation to 16 bits keeps every value above the limit above it.
    const __m128i level = _mm_min_epi16(_mm_packs_epi32(lo, hi), limit16);
    return _mm_sub_epi16(_mm_xor_si128(level, sign), sign);
}

uint64_t weightedLevelsSse2(const int16_t* in, int16_t* out, const uint8_t* matrix, uint32_t bias, uint32_t twoQ,
                            int limit, uint64_t mask) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    const __m128i bias32 = _mm_set1_epi32(int(bias)), limit16 = _mm_set1_epi16(int16_t(limit));
    const __m128 twoQf = _mm_set1_ps(float(twoQ));
    uint64_t levels = 0;
    for (int i = 0; i < 8; ++i) {
        __m128i* row = reinterpret_cast<__m128i*>(out + 8 * i);
        const unsigned bits = unsigned(mask >> (8 * i)) & 0xFFu;
        if (!bits) {
            _mm_storeu_si128(row, zero);
            continue;
        }
        // The positions of the row outside the mask, as lanes of all ones.
        const __m128i select = _mm_cmpeq_epi16(
            _mm_and_si128(_mm_set1_epi16(int16_t(bits)), _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128)), zero);
        const __m128i x = _mm_andnot_si128(select, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * i)));
        const __m128i w = _mm_max_epi16(
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(matrix + 8 * i)), zero), one);
        // A bias of twoQ or more gives a level even to a zero: the positions outside the mask are
        // cleared again.
        const __m128i v = _mm_andnot_si128(select, weightedLevels8(x, w, bias32, twoQf, limit16));
        _mm_storeu_si128(row, v);
        const unsigned nonZero = ~unsigned(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(v, zero), zero))) & 0xFFu;
        levels |= uint64_t(nonZero) << (8 * i);
    }
    return levels;
}

#if defined(QKZ_QUANT_AVX2)
// The two quotients of eight magnitudes a with their weights w, in 32 bits.
inline __attribute__((always_inline, target("avx2"))) __m256i weightedLevels8Avx2(__m256i a, __m256i w,
                                                                                 __m256i bias32, __m256 twoQf) {
    const __m256i n = _mm256_add_epi32(_mm256_slli_epi32(a, 5), _mm256_srli_epi32(w, 1));
    const __m256i y = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(n), _mm256_cvtepi32_ps(w)));
    return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(y, bias32)), twoQf));
}

// The same on two rows at once.
__attribute__((target("avx2"))) uint64_t weightedLevelsAvx2(const int16_t* in, int16_t* out, const uint8_t* matrix,
                                                            uint32_t bias, uint32_t twoQ, int limit, uint64_t mask) {
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1);
    const __m256i bias32 = _mm256_set1_epi32(int(bias)), limit16 = _mm256_set1_epi16(int16_t(limit));
    const __m256 twoQf = _mm256_set1_ps(float(twoQ));
    const __m256i lanes = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                            int16_t(-32768));
    uint64_t levels = 0;
    for (int i = 0; i < 4; ++i) {
        __m256i* rows = reinterpret_cast<__m256i*>(out + 16 * i);
        const unsigned bits = unsigned(mask >> (16 * i)) & 0xFFFFu;
        if (!bits) {
            _mm256_storeu_si256(rows, zero);
            continue;
        }
        const __m256i select = _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(int16_t(bits)), lanes), zero);
        const __m256i x =
            _mm256_andnot_si256(select, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16 * i)));
        const __m256i w = _mm256_max_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(matrix + 16 * i))), one);
        const __m256i sign = _mm256_srai_epi16(x, 15);
        // Within each 128-bit half: the half's low four and high four positions in 32 bits.
        const __m256i xl = _mm256_srai_epi32(_mm256_unpacklo_epi16(x, x), 16);
        const __m256i xh = _mm256_srai_epi32(_mm256_unpackhi_epi16(x, x), 16);
        const __m256i al = _mm256_abs_epi32(xl), ah = _mm256_abs_epi32(xh);
        const __m256i lo = weightedLevels8Avx2(al, _mm256_unpacklo_epi16(w, zero), bias32, twoQf);
        const __m256i hi = weightedLevels8Avx2(ah, _mm256_unpackhi_epi16(w, zero), bias32, twoQf);
        const __m256i level = _mm256_min_epi16(_mm256_packs_epi32(lo, hi), limit16);
        const __m256i v = _mm256_andnot_si256(select, _mm256_sub_epi16(_mm256_xor_si256(level, sign), sign));
        _mm256_storeu_si256(rows, v);
        // One bit a lane: packing works within the halves, so each half's eight bits come twice.
        const __m256i zeros = _mm256_cmpeq_epi16(v, zero);
        const uint32_t z = uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(zeros, zeros)));
        const uint32_t nonZero = ~((z & 0xFFu) | ((z >> 8) & 0xFF00u)) & 0xFFFFu;
        levels |= uint64_t(nonZero) << (16 * i);
    }
    return levels;
}
#endif

// The non-intra rows with levels, eight at a time: (2a + 1) w q as 2 (a w q) + w q, where a w q
// (a up to 32768, w q up to 255 x 112) is formed in 32 bits from the 16-bit halves. The answer is
// the exclusive or of the values written, whose lowest bit is the parity of their sum.
int dequantNonIntraRowsSse2(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1,
                            uint64_t mask) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), most = _mm_set1_epi16(2047);
    const __m128i q16 = _mm_set1_epi16(int16_t(mquant));
    __m128i parity = zero;
    for (int i = 0; i < 8; ++i) {
        __m128i* row = reinterpret_cast<__m128i*>(out + 8 * i);
        if (!((mask >> (8 * i)) & 0xFF)) {
            _mm_storeu_si128(row, zero);
            continue;
        }
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * i));
        const __m128i sign = _mm_srai_epi16(x, 15);
        const __m128i a = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);  // 32768 as 0x8000, read unsigned
        const __m128i w = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(matrix + 8 * i)), zero);
        const __m128i wq = _mm_mullo_epi16(w, q16);
        const __m128i pl = _mm_mullo_epi16(a, wq), ph = _mm_mulhi_epu16(a, wq);
        auto half = [&](__m128i product, __m128i wq32) {
            return _mm_srli_epi32(_mm_add_epi32(_mm_slli_epi32(product, 1), wq32), 5);
        };
        __m128i v = _mm_packs_epi32(half(_mm_unpacklo_epi16(pl, ph), _mm_unpacklo_epi16(wq, zero)),
                                    half(_mm_unpackhi_epi16(pl, ph), _mm_unpackhi_epi16(wq, zero)));
        if (mpeg1) {
            // Even non-zero values move one toward zero.
            const __m128i even = _mm_andnot_si128(_mm_cmpeq_epi16(v, zero), _mm_cmpeq_epi16(_mm_and_si128(v, one), zero));
            v = _mm_add_epi16(v, even);
        }
        v = _mm_min_epi16(v, _mm_sub_epi16(most, sign));
        v = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
        v = _mm_andnot_si128(_mm_cmpeq_epi16(x, zero), v);  // a zero level stays zero
        parity = _mm_xor_si128(parity, v);
        _mm_storeu_si128(row, v);
    }
    alignas(16) int16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), parity);
    int sum = 0;
    for (int i = 0; i < 8; ++i) sum ^= lanes[i];
    return sum;
}

#if defined(QKZ_QUANT_AVX2)
// ((2 a w q) + w q) >> 5 of eight products a w q and their w q, in 32 bits.
inline __attribute__((always_inline, target("avx2"))) __m256i dequantHalfAvx2(__m256i product, __m256i wq32) {
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_slli_epi32(product, 1), wq32), 5);
}

// dequantNonIntraRowsSse2 on two rows at once; the magnitude of -32768 is 0x8000 here too.
__attribute__((target("avx2"))) int dequantNonIntraRowsAvx2(const int16_t* in, int16_t* out, const uint8_t* matrix,
                                                            int mquant, bool mpeg1, uint64_t mask) {
    const __m256i zero = _mm256_setzero_si256(), q16 = _mm256_set1_epi16(int16_t(mquant));
    __m256i parity = zero;
    for (int i = 0; i < 4; ++i) {
        __m256i v = zero;
        if (uint16_t(mask >> (16 * i)) != 0) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16 * i));
            const __m256i w16 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(matrix + 16 * i)));
            const __m256i wq = _mm256_mullo_epi16(w16, q16), a = _mm256_abs_epi16(x);
            const __m256i low = _mm256_mullo_epi16(a, wq), high = _mm256_mulhi_epu16(a, wq);
            // Unpacking and packing both work within the 128-bit halves: the order comes back.
            v = _mm256_packs_epi32(dequantHalfAvx2(_mm256_unpacklo_epi16(low, high), _mm256_unpacklo_epi16(wq, zero)),
                                   dequantHalfAvx2(_mm256_unpackhi_epi16(low, high), _mm256_unpackhi_epi16(wq, zero)));
            if (mpeg1) {
                const __m256i odd = _mm256_and_si256(v, _mm256_set1_epi16(1));
                v = _mm256_add_epi16(v, _mm256_andnot_si256(_mm256_cmpeq_epi16(v, zero), _mm256_cmpeq_epi16(odd, zero)));
            }
            const __m256i negative = _mm256_srai_epi16(x, 15);
            v = _mm256_min_epi16(v, _mm256_sub_epi16(_mm256_set1_epi16(2047), negative));
            v = _mm256_sign_epi16(v, x);  // the level's sign; a zero level gives zero
            parity = _mm256_xor_si256(parity, v);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * i), v);
    }
    __m128i p = _mm_xor_si128(_mm256_castsi256_si128(parity), _mm256_extracti128_si256(parity, 1));
    p = _mm_xor_si128(p, _mm_srli_si128(p, 8));
    p = _mm_xor_si128(p, _mm_srli_si128(p, 4));
    p = _mm_xor_si128(p, _mm_srli_si128(p, 2));
    return int16_t(_mm_cvtsi128_si32(p));
}
#endif
#endif  // QKZ_X86_SIMD

}  // namespace

namespace qkz_pixel {

uint64_t quantIntraMasked(const int16_t* in, int16_t* out, int dcPrecision, const uint8_t* matrix, int mquant,
                          bool mpeg1, const int16_t* thresholds) {
    const int dc = quantisedDc(in[0], dcPrecision);
    const int limit = mpeg1 ? 255 : 2047;
    const uint32_t twoQ = uint32_t(2 * mquant);
    const uint32_t bias = uint32_t((3 * mquant + 2) >> 2);
#if QKZ_X86_SIMD
    if (useSimd()) {
        const uint64_t mask = keepSse2(in, out, thresholds, true) & ~uint64_t(1);
        intraLevelsSse2(out, matrix, mask, limit, twoQ, bias);
        out[0] = int16_t(dc);
        return mask;
    }
#endif
    const uint64_t mask = keepPortable(in, out, thresholds, true) & ~uint64_t(1);
    for (uint64_t m = mask; m; m &= m - 1) {
        const int p = __builtin_ctzll(m);
        const int x = out[p];
        const uint32_t a = uint32_t(x < 0 ? -x : x);
        const uint32_t w = matrix[p];
        uint32_t y = qkzDivideSmall(32 * a + w / 2, w);
        y = qkzDivideSmall(y + bias, twoQ);
        const int level = int(y) > limit ? limit : int(y);
        out[p] = int16_t(x < 0 ? -level : level);
    }
    out[0] = int16_t(dc);
    return mask;
}

uint64_t quantNonIntraMasked(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1,
                             const int16_t* thresholds) {
    const int limit = mpeg1 ? 255 : 2047;
#if QKZ_X86_SIMD
    const uint64_t mask = useSimd() ? keepSse2(in, out, thresholds, false) : keepPortable(in, out, thresholds, false);
    if (useSimd() && !mpeg1 && qkzBitCount(mask) > kDenseLevels) {
        // The MPEG-2 level is the intra one without its bias.
        intraLevelsSse2(out, matrix, mask, limit, uint32_t(2 * mquant), 0);
        return mask;
    }
#else
    const uint64_t mask = keepPortable(in, out, thresholds, false);
#endif
    for (uint64_t m = mask; m; m &= m - 1) {
        const int p = __builtin_ctzll(m);
        const int x = out[p];
        const int a = x < 0 ? -x : x;
        int y;
        if (mpeg1) y = (4 * a + 1) / (4 * mquant);
        else y = int(qkzDivideSmall(qkzDivideSmall(uint32_t(32 * a + matrix[p] / 2), matrix[p]), uint32_t(2 * mquant)));
        if (y > limit) y = limit;
        out[p] = int16_t(x < 0 ? -y : y);
    }
    return mask;
}

uint64_t weightedLevels(const int16_t* in, int16_t* out, const uint8_t* matrix, uint32_t bias, uint32_t twoQ,
                        int limit, uint64_t mask) {
#if defined(QKZ_QUANT_AVX2)
    if (useAvx2()) return weightedLevelsAvx2(in, out, matrix, bias, twoQ, limit, mask);
#endif
#if QKZ_X86_SIMD
    if (useSimd()) return weightedLevelsSse2(in, out, matrix, bias, twoQ, limit, mask);
#endif
    std::memset(out, 0, 128);
    uint64_t levels = 0;
    for (uint64_t m = mask; m; m &= m - 1) {
        const int p = __builtin_ctzll(m);
        const int x = in[p];
        const uint32_t a = uint32_t(x < 0 ? -x : x);
        const uint32_t w = matrix[p] ? matrix[p] : 1;
        const uint32_t y = ((32 * a + w / 2) / w + bias) / twoQ;
        const int level = y > uint32_t(limit) ? limit : int(y);
        out[p] = int16_t(x < 0 ? -level : level);
        levels |= uint64_t(level != 0) << p;
    }
    return levels;
}

void dequantIntraMasked(const int16_t* in, int16_t* out, int dcPrecision, const uint8_t* matrix, int mquant,
                        bool mpeg1, uint64_t mask) {
    const int dc = in[0] * (1 << (3 - dcPrecision));
    if (out != in) std::memset(out, 0, 128);
    int sum = dc;
#if QKZ_X86_SIMD
    if (useSimd()) {
        sum ^= dequantIntraRowsSse2(in, out, matrix, mquant, mpeg1, mask);
    } else
#endif
    {
        for (uint64_t m = mask & ~uint64_t(1); m; m &= m - 1) {
            const int p = __builtin_ctzll(m);
            const int qf = in[p];
            int v = ((qf < 0 ? -qf : qf) * matrix[p] * mquant) >> 4;
            if (mpeg1 && v != 0 && (v & 1) == 0) v -= 1;
            v = saturate(qf < 0 ? -v : v);
            out[p] = int16_t(v);
            sum += v;
        }
    }
    out[0] = int16_t(dc);
    if (!mpeg1 && (sum & 1) == 0) out[63] = int16_t(out[63] ^ 1);
}

void dequantNonIntraMasked(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1,
                           uint64_t mask) {
    int sum = 0;
#if defined(QKZ_QUANT_AVX2)
    if (useAvx2()) {
        sum = dequantNonIntraRowsAvx2(in, out, matrix, mquant, mpeg1, mask);
    } else
#endif
#if QKZ_X86_SIMD
    if (useSimd()) {
        sum = dequantNonIntraRowsSse2(in, out, matrix, mquant, mpeg1, mask);
    } else
#endif
    {
        // In place, the positions outside the mask already hold their zeros.
        alignas(16) int16_t values[64] = {};
        for (uint64_t m = mask; m; m &= m - 1) {
            const int p = __builtin_ctzll(m);
            const int qf = in[p];
            if (qf == 0) continue;
            int v = ((2 * (qf < 0 ? -qf : qf) + 1) * matrix[p] * mquant) >> 5;
            if (mpeg1 && v != 0 && (v & 1) == 0) v -= 1;
            v = saturate(qf < 0 ? -v : v);
            values[p] = int16_t(v);
            sum += v;
        }
        std::memcpy(out, values, sizeof values);
    }
    if (!mpeg1 && (sum & 1) == 0) out[63] = int16_t(out[63] ^ 1);
}

void sums8x8(const uint8_t* first, int stride, int& sum, int& squares) {
#if QKZ_X86_SIMD
    if (useSimd()) {
        const __m128i zero = _mm_setzero_si128();
        __m128i sums = zero, sq = zero;
        for (int r = 0; r < 8; ++r) {
            const __m128i row =
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + static_cast<ptrdiff_t>(r) * stride));
            sums = _mm_add_epi64(sums, _mm_sad_epu8(row, zero));
            const __m128i wide = _mm_unpacklo_epi8(row, zero);
            sq = _mm_add_epi32(sq, _mm_madd_epi16(wide, wide));
        }
        sum = _mm_cvtsi128_si32(sums);
        sq = _mm_add_epi32(sq, _mm_shuffle_epi32(sq, 0x4E));
        sq = _mm_add_epi32(sq, _mm_shuffle_epi32(sq, 0xB1));
        squares = _mm_cvtsi128_si32(sq);
        return;
    }
#endif
    sum = squares = 0;
    for (int r = 0; r < 8; ++r) {
        const uint8_t* p = first + static_cast<ptrdiff_t>(r) * stride;
        for (int c = 0; c < 8; ++c) {
            sum += p[c];
            squares += p[c] * p[c];
        }
    }
}

void fieldDctSums(const uint8_t* cur, int stride, const uint8_t* pred, int predStride, int64_t sums[5]) {
#if QKZ_X86_SIMD
    if (useSimd()) {
        const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
        __m128i vs1 = zero, vs2 = zero, vq1 = zero, vq2 = zero, vp = zero;
        for (int y = 0; y < 16; y += 2) {
            const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + int64_t(y) * stride));
            const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + int64_t(y + 1) * stride));
            const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + int64_t(y) * predStride));
            const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + int64_t(y + 1) * predStride));
            for (int half = 0; half < 2; ++half) {
                const __m128i a0 = half ? _mm_unpackhi_epi8(c0, zero) : _mm_unpacklo_epi8(c0, zero);
                const __m128i a1 = half ? _mm_unpackhi_epi8(c1, zero) : _mm_unpacklo_epi8(c1, zero);
                const __m128i b0 = half ? _mm_unpackhi_epi8(p0, zero) : _mm_unpacklo_epi8(p0, zero);
                const __m128i b1 = half ? _mm_unpackhi_epi8(p1, zero) : _mm_unpacklo_epi8(p1, zero);
                const __m128i e0 = _mm_sub_epi16(a0, b0), e1 = _mm_sub_epi16(a1, b1);
                vs1 = _mm_add_epi32(vs1, _mm_madd_epi16(e0, ones));
                vs2 = _mm_add_epi32(vs2, _mm_madd_epi16(e1, ones));
                vq1 = _mm_add_epi32(vq1, _mm_madd_epi16(e0, e0));
                vq2 = _mm_add_epi32(vq2, _mm_madd_epi16(e1, e1));
                vp = _mm_add_epi32(vp, _mm_madd_epi16(e0, e1));
            }
        }
        auto total = [](__m128i v) {
            alignas(16) int32_t t[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
            return int64_t(t[0]) + t[1] + t[2] + t[3];
        };
        sums[0] = total(vs1);
        sums[1] = total(vs2);
        sums[2] = total(vq1);
        sums[3] = total(vq2);
        sums[4] = total(vp);
        return;
    }
#endif
    int64_t s1 = 0, s2 = 0, q1 = 0, q2 = 0, p = 0;
    for (int y = 0; y < 16; y += 2) {
        const uint8_t* c0 = cur + int64_t(y) * stride;
        const uint8_t* c1 = c0 + stride;
        const uint8_t* p0 = pred + int64_t(y) * predStride;
        const uint8_t* p1 = p0 + predStride;
        for (int x = 0; x < 16; ++x) {
            const int e0 = c0[x] - p0[x], e1 = c1[x] - p1[x];
            s1 += e0;
            q1 += e0 * e0;
            s2 += e1;
            q2 += e1 * e1;
            p += e0 * e1;
        }
    }
    sums[0] = s1;
    sums[1] = s2;
    sums[2] = q1;
    sums[3] = q2;
    sums[4] = p;
}

bool differenceBlock8x8(const uint8_t* cur, int stride, const uint8_t* pred, int predStride, int16_t* out) {
#if QKZ_X86_SIMD
    if (useSimd()) {
        const __m128i zero = _mm_setzero_si128();
        __m128i any = zero;
        for (int y = 0; y < 8; ++y) {
            const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur + int64_t(y) * stride));
            const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred + int64_t(y) * predStride));
            const __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(q, zero));
            any = _mm_or_si128(any, d);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * y), d);
        }
        return _mm_movemask_epi8(_mm_cmpeq_epi16(any, zero)) != 0xFFFF;
    }
#endif
    int any = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int d = cur[int64_t(y) * stride + x] - pred[int64_t(y) * predStride + x];
            out[y * 8 + x] = int16_t(d);
            any |= d;
        }
    return any != 0;
}

}  // namespace qkz_pixel
