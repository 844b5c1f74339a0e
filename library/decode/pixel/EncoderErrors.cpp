// The squared errors of half-sample and bidirectional predictions that choose each macroblock's
// prediction: the C forms, and SSE2 and AVX2 forms that give the same sums. Every prediction
// sample is a four-point average (a + a[x] + a[y] + a[x + y] + 2) >> 2 with x and y the offsets
// of the half flags (0 where a flag is clear, which makes it the two-point or the plain sample).
#include <cstddef>

#include "decode/pixel/BlockError.h"
#include "decode/pixel/CpuCaps.h"
#include "decode/pixel/EncoderKernels.h"

#if QKZ_X86_SIMD
#include <emmintrin.h>
#endif
#if QKZ_X86_SIMD && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QKZ_ERR_AVX2 1
// The target attribute lets these functions use AVX2 instructions even when the rest of the file
// is compiled for a lower baseline. Such a function may run only after a run-time check that the
// processor has AVX2.
#define QKZ_ERR_TARGET_AVX2 __attribute__((target("avx2")))
// Helpers carry the same target as their callers, because the compiler refuses to inline an
// always_inline AVX2 function into one built without AVX2.
#define QKZ_ERR_INLINE_AVX2 inline __attribute__((always_inline, target("avx2")))
#endif

namespace {

// The block is 16 samples wide and rows high, and one stride serves both current and reference. A
// set xHalf also reads column 16 of the reference, and a set yHalf reads one row past the last, so
// those samples must be readable. With rows at 0 the result is 0.
uint32_t halfSampleSquaredErrorC(int rows, const uint8_t* current, int xHalf, const uint8_t* reference,
                                 int stride, int yHalf) {
    const ptrdiff_t s = stride, x = xHalf ? 1 : 0, y = yHalf ? s : 0;
    uint32_t sum = 0;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* a = reference + r * s;
        const uint8_t* cur = current + r * s;
        for (int c = 0; c < 16; ++c) {
            // One formula covers all the flag cases. With only xHalf set and neighbours 10 and 13,
            // it gives (10 + 13 + 10 + 13 + 2) >> 2 = 12, the same as (10 + 13 + 1) >> 1. With
            // neither flag it gives (4a + 2) >> 2 = a.
            const int p = (a[c] + a[c + x] + a[c + y] + a[c + x + y] + 2) >> 2;
            const int d = p - cur[c];
            // A square is at most 255 * 255 = 65025, so a row adds at most 1040400 and the 32-bit
            // sum holds for up to 4128 rows.
            sum += static_cast<uint32_t>(d * d);
        }
    }
    return sum;
}

#if QKZ_X86_SIMD

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The four-point averages of 16 samples at a, as 16-bit halves.
inline void fourPointSse2(const uint8_t* a, ptrdiff_t x, ptrdiff_t y, __m128i& lo, __m128i& hi) {
    const __m128i z = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    const __m128i p = load16(a), q = load16(a + x), r = load16(a + y), t = load16(a + x + y);
    // Bytes are widened before adding, since four samples plus the rounding term reach 4 * 255 + 2
    // = 1022, too much for 8 bits but far inside 16.
    lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(p, z), _mm_unpacklo_epi8(q, z)),
                       _mm_add_epi16(_mm_unpacklo_epi8(r, z), _mm_unpacklo_epi8(t, z)));
    hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(p, z), _mm_unpackhi_epi8(q, z)),
                       _mm_add_epi16(_mm_unpackhi_epi8(r, z), _mm_unpackhi_epi8(t, z)));
    lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
    hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
}

// acc + the squares of (lo, hi) - the 16 samples at cur, as 32-bit sums.
inline __m128i addSquaresSse2(__m128i acc, __m128i lo, __m128i hi, const uint8_t* cur) {
    const __m128i z = _mm_setzero_si128(), c = load16(cur);
    const __m128i dl = _mm_sub_epi16(lo, _mm_unpacklo_epi8(c, z)), dh = _mm_sub_epi16(hi, _mm_unpackhi_epi8(c, z));
    // Differences lie in -255..255, so they fit signed 16-bit lanes. The multiply-add squares them
    // and sums neighbouring pairs into 32 bits, at most 130050 per pair.
    return _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(dl, dl), _mm_madd_epi16(dh, dh)));
}

inline uint32_t total32(__m128i v) {
    // The first shuffle swaps the 64-bit halves, the second swaps neighbours. Lanes 1, 2, 3, 4
    // become 4, 6, 4, 6 and then 10 in every lane, so the lowest lane holds the total.
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return uint32_t(_mm_cvtsi128_si32(v));
}

// Both flags: the four-point average; one flag or none: the rounded byte average (exactly the
// four-point average with two of its samples repeated) or the sample itself.
uint32_t halfSampleSquaredErrorSse2(int rows, const uint8_t* current, int xHalf, const uint8_t* reference,
                                    int stride, int yHalf) {
    const ptrdiff_t s = stride, x = xHalf ? 1 : 0, y = yHalf ? s : 0;
    const __m128i z = _mm_setzero_si128();
    __m128i acc = z;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* a = reference + r * s;
        __m128i lo, hi;
        // Two flags need the exact 16-bit sum, because chaining byte averages rounds up twice. For
        // samples 0, 1, 0, 0 the chain gives avg(1, 0) = 1, while (1 + 2) >> 2 = 0.
        if (x && y) {
            fourPointSse2(a, x, y, lo, hi);
        } else {
            // At most one offset is nonzero here, so x + y is the offset of the other sample. When
            // both are 0 the sample is averaged with itself and stays unchanged.
            const __m128i p = _mm_avg_epu8(load16(a), load16(a + x + y));
            lo = _mm_unpacklo_epi8(p, z);
            hi = _mm_unpackhi_epi8(p, z);
        }
        acc = addSquaresSse2(acc, lo, hi, current + r * s);
    }
    return total32(acc);
}

// The horizontal flags come second-then-first, the vertical ones first-then-second. All are plain
// ints, so the compiler will not notice a swap.
uint32_t bidirectionalSquaredErrorSse2(int secondXHalf, int firstXHalf, int stride, const uint8_t* first,
                                       const uint8_t* second, const uint8_t* current, int firstYHalf,
                                       int secondYHalf, int rows) {
    const ptrdiff_t s = stride;
    // Comparing with 0 turns any nonzero flag into exactly 1, so a flag value of 2 cannot shift
    // the reference by two samples.
    const ptrdiff_t fx = firstXHalf != 0, fy = (firstYHalf != 0) * s;
    const ptrdiff_t bx = secondXHalf != 0, by = (secondYHalf != 0) * s;
    __m128i acc = _mm_setzero_si128();
    for (int r = 0; r < rows; ++r) {
        __m128i fl, fh, bl, bh;
        fourPointSse2(first + r * s, fx, fy, fl, fh);
        fourPointSse2(second + r * s, bx, by, bl, bh);
        // Each prediction is rounded to a whole sample before the two are averaged, again rounding
        // up: 12 and 15 give (12 + 15 + 1) >> 1 = 14. Merging the two roundings into one would
        // change the sums.
        acc = addSquaresSse2(acc, _mm_avg_epu16(fl, bl), _mm_avg_epu16(fh, bh), current + r * s);
    }
    return total32(acc);
}

#endif  // QKZ_X86_SIMD

#if defined(QKZ_ERR_AVX2)

QKZ_ERR_INLINE_AVX2 __m256i widen16(const uint8_t* p) {
    // This widening keeps the samples in order across both 128-bit lanes, so prediction and
    // current samples line up without a permute.
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

QKZ_ERR_INLINE_AVX2 __m256i fourPointAvx2(const uint8_t* a, ptrdiff_t x, ptrdiff_t y) {
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(widen16(a), widen16(a + x)),
                                         _mm256_add_epi16(widen16(a + y), widen16(a + x + y)));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(2)), 2);
}

QKZ_ERR_INLINE_AVX2 __m256i addSquaresAvx2(__m256i acc, __m256i p, const uint8_t* cur) {
    const __m256i d = _mm256_sub_epi16(p, widen16(cur));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(d, d));
}

QKZ_ERR_INLINE_AVX2 uint32_t total32Avx2(__m256i v) {
    // Adding the upper 128 bits to the lower leaves four lanes, which then fold as in total32.
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
    return uint32_t(_mm_cvtsi128_si32(t));
}

QKZ_ERR_TARGET_AVX2 uint32_t halfSampleSquaredErrorAvx2(int rows, const uint8_t* current, int xHalf,
                                                        const uint8_t* reference, int stride, int yHalf) {
    const ptrdiff_t s = stride, x = xHalf ? 1 : 0, y = yHalf ? s : 0;
    __m256i acc = _mm256_setzero_si256();
    // The flags hold for the whole block, so the choice is made once, outside the row loops.
    if (x && y) {
        for (int r = 0; r < rows; ++r) acc = addSquaresAvx2(acc, fourPointAvx2(reference + r * s, x, y), current + r * s);
    } else {
        for (int r = 0; r < rows; ++r) {
            const uint8_t* a = reference + r * s;
            // The average is taken on 16 bytes and widened afterwards, which is exact because a
            // rounded byte average still fits a byte.
            const __m128i p = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x + y)));
            acc = addSquaresAvx2(acc, _mm256_cvtepu8_epi16(p), current + r * s);
        }
    }
    return total32Avx2(acc);
}

QKZ_ERR_TARGET_AVX2 uint32_t bidirectionalSquaredErrorAvx2(int secondXHalf, int firstXHalf, int stride,
                                                           const uint8_t* first, const uint8_t* second,
                                                           const uint8_t* current, int firstYHalf, int secondYHalf,
                                                           int rows) {
    const ptrdiff_t s = stride;
    const ptrdiff_t fx = firstXHalf != 0, fy = (firstYHalf != 0) * s;
    const ptrdiff_t bx = secondXHalf != 0, by = (secondYHalf != 0) * s;
    __m256i acc = _mm256_setzero_si256();
    for (int r = 0; r < rows; ++r) {
        const __m256i p = _mm256_avg_epu16(fourPointAvx2(first + r * s, fx, fy), fourPointAvx2(second + r * s, bx, by));
        acc = addSquaresAvx2(acc, p, current + r * s);
    }
    return total32Avx2(acc);
}

#endif  // QKZ_ERR_AVX2

}  // namespace

namespace qkz_pixel {

uint32_t halfSampleSquaredError(int rows, const uint8_t* current, int xHalf, const uint8_t* reference, int stride,
                                int yHalf) {
#if defined(QKZ_ERR_AVX2)
    // The widest form is tried first, and each check guards the instructions behind it. As all
    // forms give equal sums, the choice affects only speed.
    if (useAvx2()) return halfSampleSquaredErrorAvx2(rows, current, xHalf, reference, stride, yHalf);
#endif
#if QKZ_X86_SIMD
    if (useSimd()) return halfSampleSquaredErrorSse2(rows, current, xHalf, reference, stride, yHalf);
#endif
    return halfSampleSquaredErrorC(rows, current, xHalf, reference, stride, yHalf);
}

uint32_t bidirectionalSquaredError(int secondXHalf, int firstXHalf, int stride, const uint8_t* first,
                                   const uint8_t* second, const uint8_t* current, int firstYHalf, int secondYHalf,
                                   int rows) {
#if defined(QKZ_ERR_AVX2)
    if (useAvx2())
        return bidirectionalSquaredErrorAvx2(secondXHalf, firstXHalf, stride, first, second, current, firstYHalf,
                                             secondYHalf, rows);
#endif
#if QKZ_X86_SIMD
    if (useSimd())
        return bidirectionalSquaredErrorSse2(secondXHalf, firstXHalf, stride, first, second, current, firstYHalf,
                                             secondYHalf, rows);
#endif
    // The scalar fallback takes its arguments in this function's own order.
    return bidirSquaredError(secondXHalf, firstXHalf, stride, first, second, current, firstYHalf, secondYHalf, rows);
}

}  // namespace qkz_pixel
