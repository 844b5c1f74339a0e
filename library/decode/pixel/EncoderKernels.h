// The encoder's own pixel kernels: the measures that motion estimation, the transforms and
// rate control repeat for every macroblock. Each gives exactly the result of the plain
// computation written beside it, on every kernel level; the SIMD forms (SSE2, with AVX2 where
// the processor has it) only get there sooner. Nothing allocates; all are reentrant.
#pragma once

#include <cstdint>

namespace qkz_pixel {

// Over 16 rows of 16 samples (rows stride bytes apart): sum of squares - (sum * sum) >> 8, that
// is 256 x the variance, truncated. The value of blockVariance.
uint32_t variance16x16(const uint8_t* block, int stride);

// The spatial activity measure of rate control for the 16 x 16 luminance block at block (rows
// stride bytes apart): the least of the variances of its four 8 x 8 blocks, and with fields
// also of the four 8 x 8 blocks of its two fields, each as blockVariance8x8 computes it
// (squares / 64.0 - mean * mean with mean = sum / 64.0).
double minimumSubblockVariance(const uint8_t* block, int stride, bool fields);

// The nine distances of the half-sample refinement around the whole-sample position ref (rows
// stride bytes apart): sums[3 (dy + 1) + dx + 1] for the half-sample offsets dx, dy in -1..1,
// each exactly computeBlockError's SIMD sum at that position (16 x h block at block, rows 16
// bytes apart, h 1..16). Reads the rows -1..h and the columns -1..16 of ref. Requires SIMD
// (qkz_pixel::useSimd()).
void halfSampleSads(const uint8_t* ref, int stride, const uint8_t* block, int h, uint32_t sums[9]);

// Forward transforms of two consecutive blocks (128 coefficients, in place), each exactly as
// fdctBlockInPlace.
void fdctBlockPairInPlace(int16_t* blocks);

}  // namespace qkz_pixel
