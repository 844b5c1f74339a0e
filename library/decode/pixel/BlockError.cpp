/*
 * Scores how well a 16-sample-wide block is matched by a prediction, and how much the block varies
 * in itself. computeBlockError chooses between an exact SSE2 sum and a subsampled scalar estimate,
 * whose results are not interchangeable. bidirSquaredError builds two half-sample predictions and
 * compares their average with the current block. The functions keep no state between calls.
 */
#include "decode/pixel/BlockError.h"

#include <cstddef>
#include <cstdlib>

#include "decode/pixel/CpuCaps.h"

#if QKZ_X86_SIMD
#include <emmintrin.h>
#endif

namespace {

#if QKZ_X86_SIMD

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The SAD instruction leaves one sum per 8-byte half, so the two are added here. Over 16 rows each
// half is at most 32640, well inside 32 bits.
inline uint32_t total(__m128i sad) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sad) + _mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
}

// Exact sums of absolute differences over 16 × height samples.
uint32_t sadSimd(const uint8_t* ref, ptrdiff_t rs, const uint8_t* blk, int xh, int yh, int height) {
    // With xh set each row reads a 17th reference sample, and with yh set one row beyond height is
    // read; the reference must extend that far.
    __m128i acc = _mm_setzero_si128();
    if (!xh && !yh) {
        for (int r = 0; r < height; ++r) acc = _mm_add_epi64(acc, _mm_sad_epu8(load16(ref + r * rs), load16(blk + r * 16)));
    } else if (xh && !yh) {
        for (int r = 0; r < height; ++r) {
            const uint8_t* row = ref + r * rs;
            acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_avg_epu8(load16(row), load16(row + 1)), load16(blk + r * 16)));
        }
    } else if (!xh) {
        __m128i above = load16(ref);
        for (int r = 0; r < height; ++r) {
            __m128i below = load16(ref + (r + 1) * rs);
            acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_avg_epu8(above, below), load16(blk + r * 16)));
            above = below;
        }
    } else {
        // Averages across first, then down, rounding up both times. Samples 0, 1 over 0, 0 give
        // avg(1, 0) = 1, where the scalar formula gives (1 + 2) >> 2 = 0. Each row's horizontal
        // average is kept for the next.
        __m128i h0 = _mm_avg_epu8(load16(ref), load16(ref + 1));
        for (int r = 0; r < height; ++r) {
            const uint8_t* row = ref + (r + 1) * rs;
            __m128i h1 = _mm_avg_epu8(load16(row), load16(row + 1));
            acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_avg_epu8(h0, h1), load16(blk + r * 16)));
            h0 = h1;
        }
    }
    return total(acc);
}

#endif  // QKZ_X86_SIMD

// The quarter-sample estimate with its early stop.
uint32_t estimate(const uint8_t* ref, ptrdiff_t rs, const uint8_t* blk, ptrdiff_t bs, int xh, int yh, int height,
                  uint32_t limit) {
    uint32_t sum = 0;
    for (int i = 0; i < height / 2; ++i) {
        const uint8_t* a = ref + 2 * i * rs;
        const uint8_t* c = a + rs;
        const uint8_t* b = blk + 2 * i * bs;
        for (int col = 0; col < 16; col += 2) {
            int p;
            if (!xh && !yh)
                p = a[col];
            else if (xh && !yh)
                p = (a[col] + a[col + 1] + 1) >> 1;
            else if (!xh)
                p = (a[col] + c[col] + 1) >> 1;
            else
                p = (a[col] + a[col + 1] + c[col] + c[col + 1] + 2) >> 2;
            sum += static_cast<uint32_t>(std::abs(p - b[col]));
        }
        // limit is compared with the unscaled sum, not the returned value: with limit 500, a sum
        // of 520 stops the loop and returns 2080.
        if (sum >= limit) break;
    }
    // Half the rows and half the columns were compared, so the factor 4 brings the sum to the
    // scale of a full block.
    return 4 * sum;
}

}  // namespace

uint32_t computeBlockError(const uint8_t* reference, int referenceStride, const uint8_t* block, int blockStride,
                           int xHalf, int yHalf, int height, uint32_t limit) {
    const int xh = xHalf != 0, yh = yHalf != 0;
#if QKZ_X86_SIMD
    if (qkz_pixel::useSimd() && blockStride == 16) {
        // Needed before the call, because the vertical cases load a reference row before their
        // loop tests height.
        if (height <= 0) return 0;
        return sadSimd(reference, referenceStride, block, xh, yh, height);
    }
#endif
    return estimate(reference, referenceStride, block, blockStride, xh, yh, height, limit);
}

uint32_t bidirSquaredError(int secondXHalf, int firstXHalf, int stride, const uint8_t* first,
                           const uint8_t* second, const uint8_t* current, int firstYHalf, int secondYHalf,
                           int rows) {
    const ptrdiff_t s = stride;
    // A cleared flag gives offset 0, so samples repeat and one formula serves all four positions:
    // (2A + 2B + 2) >> 2 equals (A + B + 1) >> 1, and four times A gives A.
    const ptrdiff_t fx = firstXHalf != 0, fy = (firstYHalf != 0) * s;
    const ptrdiff_t bx = secondXHalf != 0, by = (secondYHalf != 0) * s;
    uint32_t sum = 0;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* f = first + r * s;
        const uint8_t* b = second + r * s;
        const uint8_t* cur = current + r * s;
        for (int c = 0; c < 16; ++c) {
            int p1 = (f[c] + f[c + fx] + f[c + fy] + f[c + fx + fy] + 2) >> 2;
            int p2 = (b[c] + b[c + bx] + b[c + by] + b[c + bx + by] + 2) >> 2;
            int d = ((p1 + p2 + 1) >> 1) - cur[c];
            // Each square is at most 65025, so 16 rows reach at most 16,646,400.
            sum += static_cast<uint32_t>(d * d);
        }
    }
    return sum;
}

uint32_t blockVariance(const uint8_t* block, int stride) {
    uint64_t sum = 0, squares = 0;
    for (int r = 0; r < 16; ++r) {
        const uint8_t* row = block + static_cast<ptrdiff_t>(r) * stride;
        for (int c = 0; c < 16; ++c) {
            sum += row[c];
            squares += uint64_t(row[c]) * row[c];
        }
    }
    // The shift divides by the 256 samples. With 128 samples of 0 and 128 of 2, sum is 256 and
    // squares 512, giving 512 - 256 = 256, a variance of 1. The difference cannot go negative.
    return static_cast<uint32_t>(squares - ((sum * sum) >> 8));
}
