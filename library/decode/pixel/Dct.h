// 8×8 block transforms and the two routines that turn transformed blocks into pixels.
//
// A block is 64 signed 16-bit values in row order (element r * 8 + c is row r, column c). The
// transforms are the two-dimensional DCT of MPEG video,
//   F(u,v) = 1/4 C(u) C(v) sum_x sum_y f(x,y) cos((2x+1)u pi/16) cos((2y+1)v pi/16),
// C(0) = 1/sqrt(2), C(k) = 1, and its inverse, in integer fixed point and rounded to integers.
// The inverse meets the IEEE 1180 accuracy limits; the forward transform is within 1 of the
// rounded exact value. Inputs are meant to lie in -2048..2047, but any 16-bit input is safe
// (results beyond the 16-bit range saturate). The inverse output is not clamped to pixels.
// Every entry point uses the same forward or inverse transform, so in-place and out-of-place
// calls give identical results. All are reentrant and allocate nothing.
//
// In every two-block operation the destination comes first. Strides are in bytes.
#pragma once

#include <cstdint>

// Inverse transform of coefficients, stored as 8 rows of 8 bytes saturated to 0..255, row r at
// destination + r * stride. The coefficient block is left unchanged.
void idctPutBlock(uint8_t* destination, const int16_t* coefficients, int stride);

// The inverse transform of coefficients added to the 8 rows of 8 pixels at destination, rows
// stride bytes apart: exactly idctBlock into a residual followed by addResidualBlock.
void idctAddBlock(uint8_t* destination, const int16_t* coefficients, int stride);

// Inverse transform, source -> destination (the two may be the same block).
void idctBlock(int16_t* destination, const int16_t* source);

// Inverse transform in place.
void idctBlockInPlace(int16_t* block);

// Forward transform, source -> destination (the two may be the same block).
void fdctBlock(int16_t* destination, const int16_t* source);

// Forward transform in place.
void fdctBlockInPlace(int16_t* block);

// pixel = clamp(pixel + residual[r * 8 + c], 0, 255) for the 8×8 pixels at destination, rows
// stride bytes apart (twice the plane stride for one field of an interlaced area).
void addResidualBlock(uint8_t* destination, const int16_t* residual, int stride);

// Test and benchmark aid: while the object lives, idctPutBlock and idctAddBlock send the sparse
// blocks they would short-cut (the DC alone, or the DC and +-1 at position 63) through the
// full transform instead (enabled false), or take the short path (true). The results are the
// same either way. Not thread-safe: for tests and benchmarks only.
class QKZ_IdctShortPathOverride {
public:
    explicit QKZ_IdctShortPathOverride(bool enabled);
    ~QKZ_IdctShortPathOverride();
    QKZ_IdctShortPathOverride(const QKZ_IdctShortPathOverride&) = delete;
    QKZ_IdctShortPathOverride& operator=(const QKZ_IdctShortPathOverride&) = delete;

private:
    bool saved_;
};

namespace qkz_pixel {
// The portable integer transforms that define the results (exposed for tests). The SIMD code
// computes exactly the same arithmetic and falls back to these when an intermediate would not
// fit its 16-bit lanes.
void idctReference(int16_t* destination, const int16_t* source);
void fdctReference(int16_t* destination, const int16_t* source);
// The fixed-point basis: round(2^15 * C(u)/2 * cos((2x+1)u pi/16)), indexed [u][x].
extern const int16_t kDctBasis[8][8];
}  // namespace qkz_pixel
