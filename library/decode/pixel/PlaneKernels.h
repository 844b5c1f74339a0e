// SIMD row kernels of the plane scaler's passes. Each gives the bytes (or 32-bit temporaries) of
// the portable pass in Plane.cpp for every input its caller lets through; the portable pass runs
// wherever a kernel is missing or its limits are not met. Only Plane.cpp uses them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qkz_pixel {

// One destination position of an area-averaging pass: source positions [begin, end) count whole,
// then position straddle (none when -1) is split, w / 256 of it counting here and the rest in the
// next position (as its carry).
struct AreaStep {
    int begin, end, straddle;
    float w;
};

// Linear-interpolation position of an enlarging pass: index i and weight f / 256 of i + 1 (f is
// 0 at the last index, and i + 1 is then never read).
struct LinearStep {
    int i, f;
};

// Four consecutive values of a horizontal linear pass (positions × bytes per pixel), read from
// the 16 source bytes at start: a byte shuffle that places each value's two samples as 16-bit
// words (0x80 picks zero) and the weights (256 − f, f) of each pair.
struct LinearBlock {
    int32_t start;
    uint8_t pick[16];
    int16_t weight[8];
};

// Builds the blocks of the first (count × bpp / 4) × 4 values of steps for source rows of n
// pixels of bpp bytes. False when rows are narrower than 16 bytes or four values span more than
// 16 (the caller then runs its portable pass).
bool planLinearBlocks(const LinearStep* steps, int count, int n, int bpp, LinearBlock* blocks);

// The blocks' values of one row: out[k] = 256 × a when f is 0, else (256 − f) × a + f × b, for
// k < 4 × blockCount. Needs the AVX2 kernels (useAvx2()).
void linearRowOfBytesAvx2(const uint8_t* in, int32_t* out, const LinearBlock* blocks, int blockCount);

// Four consecutive destination positions of a horizontal area pass over one-byte rows, read
// from the 16 source bytes at start: byte shuffles that pick, for each position, the carried
// straddle of the position before (prev), up to four whole positions and its own straddle
// (0x80 picks zero), with the two weights.
struct AreaBlock {
    int32_t start;
    float w[4], wPrev[4];
    uint8_t prev[16], straddle[16], whole[4][16];
};

// Builds the blocks of the first (count / 4) × 4 positions of steps for source rows of n bytes.
// Returns the number of whole positions each block gathers (1-4), or 0 when the steps do not fit
// the blocks (a position with more than four whole positions, four positions spanning more than
// 16 bytes, or rows narrower than 16 bytes): the caller then runs its portable pass.
int planAreaBlocks(const AreaStep* steps, int count, int n, AreaBlock* blocks);

// The blocks' positions of 1-4 rows, in[r] into out[r]: out[r][x] for x < 4 × blockCount,
// each the portable pass's value (256 × the whole bytes plus the carried and the own straddling
// part, the parts truncated products in single precision). Needs the AVX2 kernels (useAvx2()).
void areaRowsOfBytesAvx2(const uint8_t* const* in, int32_t* const* out, int rows, const AreaBlock* blocks,
                         int blockCount, int wholeCount);

// The largest intermediate sum the 32-bit SIMD forms of scaleAreaColumn take: the caller uses
// them only when every sum of the pass (whole rows, straddle and carry) stays at or below it.
// Without simd (or on a processor without SSE2) both rows run the portable arithmetic.
constexpr int64_t kAreaSumLimit = INT32_MAX;

// One destination row of a vertical area-averaging pass over count values per row:
//   sum = carry + 256 × (the wholeCount rows from whole, wholeStride values apart, at i);
//   with a straddling row s: part = (int)((float)s[i] × w), out = sum + part, carry = 256 s[i] − part;
//   without (straddle null): out = sum, carry = 0;
//   out[i] = the byte (clamped to 0-255) of (int64)((double)out × factor), truncated.
// carry holds count values, read and rewritten. The SIMD forms need every sum within
// kAreaSumLimit; avx2 picks the 256-bit form (only when the processor has it).
void scaleAreaColumn(const int32_t* whole, size_t wholeStride, int wholeCount, const int32_t* straddle, float w,
                     int32_t* carry, uint8_t* out, size_t count, double factor, bool simd, bool avx2);

// One destination row of a vertical linear pass: out[i] = the clamped byte of
// (int64)((double)(256 a[i]) × factor) when f is 0, else of
// (int64)((double)((256 − f) a[i] + f b[i]) × factor), truncated. b is unused when f is 0. The
// SIMD forms need 256 × every value of a and b within kAreaSumLimit.
void scaleLinearColumn(const int32_t* a, const int32_t* b, int f, uint8_t* out, size_t count, double factor, bool simd,
                       bool avx2);

}  // namespace qkz_pixel
