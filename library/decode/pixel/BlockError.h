// Error measures between a 16-sample-wide block and a reference area, for motion search and
// for the choice of a macroblock's prediction.
#pragma once

#include <cstdint>

// Difference between block (16 wide, rows blockStride bytes apart) and the reference area whose
// integer position reference points at (rows referenceStride bytes apart), the reference taken
// at the half-sample position given by the flags (0 or non-zero), over height rows.
//
// SIMD path (kernelLevel 2 and blockStride 16): the exact sum of absolute differences against
// A, avg(A,B), avg(A,C) or avg(avg(A,B),avg(C,D)), with avg(p,q) = (p+q+1)>>1; limit unused.
// Portable path (otherwise): an estimate, 4 × the sum over rows 0, 2, 4, ... (height / 2 of
// them) and columns 0, 2, ..., 14 against A, (A+B+1)>>1, (A+C+1)>>1 or (A+B+C+D+2)>>2; it stops
// after the first compared row at which the running sum reaches limit. A height below 2 gives 0.
// The two paths differ, so tests of motion search fix the level.
uint32_t computeBlockError(const uint8_t* reference, int referenceStride, const uint8_t* block, int blockStride,
                           int xHalf, int yHalf, int height, uint32_t limit);

// Sum of squared differences between the current block (16 wide, rows rows) and the rounded
// average (p1 + p2 + 1) >> 1 of two half-sample predictions, each (A+B+C+D+2)>>2 with
// B = p[xHalf], C = p[yHalf * stride], D = p[xHalf + yHalf * stride] (flags 0 or 1). One stride
// (bytes) serves both references and the current block. 0 rows give 0.
// Note the argument order: the second reference's x flag comes first.
uint32_t bidirSquaredError(int secondXHalf, int firstXHalf, int stride, const uint8_t* first,
                           const uint8_t* second, const uint8_t* current, int firstYHalf, int secondYHalf,
                           int rows);

// Over 16 rows of 16 samples: sum of squares - (sum * sum) >> 8, that is 256 × the variance,
// truncated. Rows are stride bytes apart.
uint32_t blockVariance(const uint8_t* block, int stride);
