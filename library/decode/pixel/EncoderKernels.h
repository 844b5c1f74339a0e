// The encoder's own pixel kernels: the measures that motion estimation, the transforms and
// rate control repeat for every macroblock. Each gives exactly the result of the plain
// computation written beside it, on every kernel level; the SIMD forms (SSE2, with AVX2 where
// the processor has it) only get there sooner. Nothing allocates; all are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/pixel/CpuCaps.h"

#if QKZ_X86_SIMD
#include <emmintrin.h>
#endif

// Division by a small divisor (1..255) as a multiplication: kQkzReciprocals[d] is
// ceil(2^32 / d), and (x * kQkzReciprocals[d]) >> 32 equals x / d for every x below 2^21, which
// holds every numerator of the quantisers (32 x 32768 + 127 plus a rounding bias).
struct QKZ_ReciprocalTable {
    uint64_t m[256];
};
inline constexpr QKZ_ReciprocalTable kQkzReciprocals = [] {
    QKZ_ReciprocalTable t{};
    for (uint64_t d = 1; d < 256; ++d) t.m[d] = ((uint64_t(1) << 32) + d - 1) / d;
    return t;
}();
inline constexpr uint32_t kQkzDivideLimit = 1u << 21;  // numerators must stay below this
inline uint32_t qkzDivideSmall(uint32_t x, uint32_t d) { return uint32_t((uint64_t(x) * kQkzReciprocals.m[d]) >> 32); }

// The bits set in x, in a few instructions on any processor (the builtin becomes a library call
// where the population count instruction is not assumed).
inline int qkzBitCount(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return int((x * 0x0101010101010101ull) >> 56);
}

namespace qkz_pixel {

// Over 16 rows of 16 samples (rows stride bytes apart): sum of squares - (sum * sum) >> 8, that
// is 256 x the variance, truncated. The value of blockVariance.
uint32_t variance16x16(const uint8_t* block, int stride);

// The spatial activity measure of rate control for the 16 x 16 luminance block at block (rows
// stride bytes apart): the least of the variances of its four 8 x 8 blocks, and with fields
// also of the four 8 x 8 blocks of its two fields, each as blockVariance8x8 computes it
// (squares / 64.0 - mean * mean with mean = sum / 64.0).
double minimumSubblockVariance(const uint8_t* block, int stride, bool fields);
// The least of the variances of the four 8 x 8 blocks of the two fields of the same block (rows
// 0, 2, .., 14 and 1, 3, .., 15, left and right halves), each as blockVariance8x8 computes it.
double minimumFieldVariance(const uint8_t* block, int stride);

// The nine distances of the half-sample refinement around the whole-sample position ref (rows
// stride bytes apart): sums[3 (dy + 1) + dx + 1] for the half-sample offsets dx, dy in -1..1,
// each exactly computeBlockError's SIMD sum at that position (16 x h block at block, rows 16
// bytes apart, h 1..16). Reads the rows -1..h and the columns -1..16 of ref.
void halfSampleSads(const uint8_t* ref, int stride, const uint8_t* block, int h, uint32_t sums[9]);

// Sum over a block 16 wide and rows high (rows >= 0) of (prediction - current)^2, the prediction
// the half-sample one of the reference by the flags (0 or non-zero): A, (A+B+1)>>1, (A+C+1)>>1 or
// (A+B+C+D+2)>>2, B right of A, C one stride below, D right of C. The current block and the
// reference share the stride. The value of halfPelSquaredError.
uint32_t halfSampleSquaredError(int rows, const uint8_t* current, int xHalf, const uint8_t* reference, int stride,
                                int yHalf);

// The value of bidirSquaredError (same arguments, in its order): the sum of squared differences
// between the current block and the rounded average of two four-point half-sample predictions.
uint32_t bidirectionalSquaredError(int secondXHalf, int firstXHalf, int stride, const uint8_t* first,
                                   const uint8_t* second, const uint8_t* current, int firstYHalf, int secondYHalf,
                                   int rows);

// Forward transforms of two consecutive blocks (128 coefficients, in place), each exactly as
// fdctBlockInPlace.
void fdctBlockPairInPlace(int16_t* blocks);

// The exact sum of absolute differences between the 16 x h block at ref (rows stride bytes
// apart) and the block at block (rows 16 bytes apart, 16-byte aligned): computeBlockError's SIMD
// sum at a whole-sample position, for any h >= 0. In line: motion search spends most of its time
// here.
inline uint32_t wholeSampleSad(const uint8_t* ref, int stride, const uint8_t* block, int h) {
#if QKZ_X86_SIMD
    if (useSimd() && (h & 3) == 0) {
        auto row = [&](int r) {
            return _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + static_cast<ptrdiff_t>(r) * stride)),
                                _mm_load_si128(reinterpret_cast<const __m128i*>(block + 16 * r)));
        };
        __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
        // Two chains of row pairs.
        for (int r = 0; r < h; r += 4) {
            a0 = _mm_add_epi64(a0, _mm_add_epi64(row(r), row(r + 1)));
            a1 = _mm_add_epi64(a1, _mm_add_epi64(row(r + 2), row(r + 3)));
        }
        a0 = _mm_add_epi64(a0, a1);
        return uint32_t(_mm_cvtsi128_si32(a0) + _mm_cvtsi128_si32(_mm_srli_si128(a0, 8)));
    }
#endif
    uint32_t sum = 0;
    for (int r = 0; r < h; ++r) {
        const uint8_t* a = ref + static_cast<ptrdiff_t>(r) * stride;
        const uint8_t* b = block + 16 * r;
        for (int c = 0; c < 16; ++c) sum += uint32_t(a[c] > b[c] ? a[c] - b[c] : b[c] - a[c]);
    }
    return sum;
}

// Sum and sum of squares of the 8 x 8 block at first (rows stride bytes apart).
void sums8x8(const uint8_t* first, int stride, int& sum, int& squares);

// The sums that decide between frame and field transforms of a 16 x 16 luminance block: the
// differences e = cur - pred (rows stride and predStride bytes apart; predStride 0 repeats one
// row) of the upper rows e0 (0, 2, .., 14) and the lower rows e1 (1, 3, .., 15) of each row
// pair; sums = {sum e0, sum e1, sum e0^2, sum e1^2, sum e0 e1}.
void fieldDctSums(const uint8_t* cur, int stride, const uint8_t* pred, int predStride, int64_t sums[5]);

// out[8 r + c] = cur[r stride + c] - pred[r predStride + c] for the 8 x 8 block (predStride 0
// repeats one row). True when any difference is not zero.
bool differenceBlock8x8(const uint8_t* cur, int stride, const uint8_t* pred, int predStride, int16_t* out);

// The encoder's quantisers through tables of thresholds, and the inverse of intra blocks, for
// the blocks the macroblock loop codes. Same arguments and results as the functions of those
// names in edit/encoder (which these are): in and out may be the same block; matrix in raster
// order; mquant the quantiser value (1..112); thresholds[p] the smallest magnitude at raster
// position p that gives a non-zero level. The quantisers return the positions of the non-zero
// levels as bits (intra: positions 1..63, the DC is always out[0]). Inputs are the transform's
// coefficients (-2048..2047 in practice); any 16-bit value gives the same result on every level,
// -32768 counting as below every threshold in an intra block.
uint64_t quantIntraMasked(const int16_t* in, int16_t* out, int dcPrecision, const uint8_t* matrix, int mquant,
                          bool mpeg1, const int16_t* thresholds);
uint64_t quantNonIntraMasked(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1,
                             const int16_t* thresholds);
// The rewriter's weighted quantisation of the raster positions in mask (the rest of out is
// zeroed): out[p] = sign(in[p]) x min(((32 |in[p]| + w / 2) / w + bias) / twoQ, limit), w =
// matrix[p] with 0 counting as 1, the divisions those of non-negative integers. bias 0..255,
// twoQ 1..255, limit 0..32767; any 16-bit input (-32768 included) gives the same values on every
// level. Returns the positions whose level is not zero. in and out must not overlap.
uint64_t weightedLevels(const int16_t* in, int16_t* out, const uint8_t* matrix, uint32_t bias, uint32_t twoQ,
                        int limit, uint64_t mask);

// The decoder's inverse quantisation of an intra block whose AC levels are zero outside mask,
// saturated to -2048..2047, with MPEG-2 mismatch control or the MPEG-1 reduction of even values
// toward zero.
void dequantIntraMasked(const int16_t* in, int16_t* out, int dcPrecision, const uint8_t* matrix, int mquant,
                        bool mpeg1, uint64_t mask);

// The decoder's inverse quantisation of a non-intra block whose levels are zero outside mask
// (bit p for raster position p): ((2 |QF| + 1) W mquant) >> 5 with QF's sign, 0 for 0,
// saturated to -2048..2047, with MPEG-2 mismatch control or the MPEG-1 reduction of even values
// toward zero. The same arguments as dequantIntraMasked; in and out may be the same block.
void dequantNonIntraMasked(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1,
                           uint64_t mask);

}  // namespace qkz_pixel
