// Chroma format conversion of DCT blocks without leaving the transform domain.
//
// A block is 64 signed 16-bit coefficients in raster order (row = vertical frequency) scaled as
// the MPEG 8x8 DCT. Merging two neighbouring blocks decimates 2:1 by averaging sample pairs;
// splitting a block interpolates 1:2 by repeating each sample. Both work on the coefficients
// with a few integer multiply-adds (divisions truncate toward zero) and keep only what the
// result can hold: a merge reads the first four coefficients of each input row or column.
#pragma once

#include <cstdint>

// Output rows 0..rows-1 from the same rows of left (a) and right (b); the other rows of output
// are left as they are.
void dctMergeHorizontal(const int16_t* left, const int16_t* right, int16_t* output, int rows);
// The same on columns 0..columns-1, upper (a) and lower (b).
void dctMergeVertical(const int16_t* upper, const int16_t* lower, int16_t* output, int columns);
// Four blocks into one; any input may be null (missing). Within a pair a missing block means
// the other is taken whole; both missing gives zeros.
void dctMerge2D(const int16_t* upperLeft, const int16_t* upperRight, const int16_t* lowerLeft,
                const int16_t* lowerRight, int16_t* output);
// Every row of input gives a row of left and of right.
void dctSplitHorizontal(const int16_t* input, int16_t* left, int16_t* right);
// Every column of input gives a column of upper and of lower.
void dctSplitVertical(const int16_t* input, int16_t* upper, int16_t* lower);
// One block into four.
void dctSplit2D(const int16_t* input, int16_t* upperLeft, int16_t* upperRight, int16_t* lowerLeft,
                int16_t* lowerRight);
