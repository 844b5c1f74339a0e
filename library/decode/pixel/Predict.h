// Motion-compensated prediction of a block from a reference plane at a half-sample position.
//
// Both operations follow the MPEG-2 rules exactly on the SIMD and the portable path (the two
// give identical bytes). For every sample, with A the reference sample at the integer position,
// B the one to its right, C the one below A and D the one below B, the prediction p is
//   half flags (0,0): A          (1,0): (A+B+1)>>1
//              (0,1): (A+C+1)>>1 (1,1): (A+B+C+D+2)>>2
// and averaging gives (P+p+1)>>1 with P the old destination sample.
#pragma once

#include <cstddef>
#include <cstdint>

// Block kinds (width × height).
enum QKZ_BlockKind : int {
    kQkzBlock16x16 = 0,
    kQkzBlock16x8 = 1,
    kQkzBlock8x16 = 2,
    kQkzBlock8x8 = 3,
    kQkzBlock8x4 = 4,
};

// Writes the prediction of the block of the given kind into destination. x2 and y2 are the
// position in half samples: A is at reference + (y2 >> 1) * stride + (x2 >> 1) (the shifts
// round toward minus infinity) and the half flags are x2 & 1 and y2 & 1. The destination block
// has the same stride (bytes) as the reference plane. Reads exactly the samples the formula
// needs: one extra column and row only when the matching half flag is set. A kind outside
// 0..4 does nothing.
void predictBlock(const uint8_t* reference, uint8_t* destination, int x2, int y2, int stride, int kind);

// As predictBlock, but each destination sample P becomes (P + p + 1) >> 1.
void averageBlock(const uint8_t* reference, uint8_t* destination, int x2, int y2, int stride, int kind);

// One kernel of the operations above for a fixed block kind and half-sample case: a points at
// sample A of the block's first row, the destination and the reference rows are stride bytes
// apart. Reads and writes exactly what predictBlock or averageBlock does for that case.
using QKZ_PredictKernel = void (*)(const uint8_t* a, uint8_t* destination, ptrdiff_t stride);

// Every kernel, [average][kind][xHalf + 2 * yHalf], for callers that predict many blocks and
// choose the kernels once (the SIMD ones when kernelLevel is 2, else the portable ones).
struct QKZ_PredictKernels {
    QKZ_PredictKernel kernel[2][5][4];
};
const QKZ_PredictKernels& qkzPredictKernels();

namespace qkz_pixel {
// The two sets behind qkzPredictKernels (exposed for tests; the SIMD set is the portable one
// where the build has no SIMD kernels).
const QKZ_PredictKernels& portablePredictKernels();
const QKZ_PredictKernels& simdPredictKernels();
}  // namespace qkz_pixel
