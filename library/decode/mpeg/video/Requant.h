// The numerics of picture re-quantisation: the virtual-buffer rate control that picks a
// quantiser per macroblock, and the spatial activity that modulates it.
#pragma once

#include <cstdint>

#include "decode/pixel/EncoderKernels.h"
#include "kernel/CpuFeatures.h"

#if QKZ_X86_SIMD
#include <emmintrin.h>
#endif

// Bit i set for every non-zero value c[i] of 64.
inline uint64_t qkzNonZeroMask64(const int16_t* c) {
#if QKZ_X86_SIMD
    // Written out rather than as a loop: inlined into the block writers, the loop's form had the
    // compiler pass every vector through the stack.
    const __m128i* p = reinterpret_cast<const __m128i*>(c);
    const __m128i zero = _mm_setzero_si128();
    auto zeros = [&](int i) {
        return uint64_t(uint32_t(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(_mm_loadu_si128(p + i), zero),
                                                                   _mm_cmpeq_epi16(_mm_loadu_si128(p + i + 1), zero)))));
    };
    return ~(zeros(0) | zeros(2) << 16 | zeros(4) << 32 | zeros(6) << 48);
#else
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) mask |= uint64_t(c[i] != 0) << i;
    return mask;
#endif
}


// Variance of an 8x8 block of 8-bit samples, rows lineStride bytes apart:
// (sum of squares) / 64 - (sum / 64)^2.
double blockVariance8x8(const uint8_t* first, int lineStride);

// The rate controller's answer for one macroblock.
struct QKZ_QuantiserChoice {
    int code = 1;              // quantiser_scale_code, 1..31
    double state = 0;          // the new virtual-buffer fullness, bits
    double reference = 0;      // the reference quantiser (before clamping to 1..31)
};

// Macroblock j of n, slice-data budget `budget` bits, `written` bits so far, carried state d0,
// normalised activity of the macroblock, bit rate in bit/s and frame rate. A bit rate that
// gives no positive reaction parameter (the variable-rate marker, or a rate below 4 x the frame
// rate) chooses quantiser 1 with the reference 0.5 / activity.
QKZ_QuantiserChoice qkzChooseQuantiser(int j, int n, double budget, double written, double d0, double activity,
                                       double bitRate, float frameRate);
// The reaction parameter of a bit rate and frame rate in bits (0 where there is none), and
// qkzChooseQuantiser with it given: a picture's macroblocks share one.
double qkzReactionBits(double bitRate, float frameRate);
QKZ_QuantiserChoice qkzChooseQuantiserWith(int j, int n, double budget, double written, double d0, double activity,
                                           double reaction);

// Activity of every macroblock of a luminance plane (width x height, rows width apart, sizes
// multiples of 16): 1 + the smallest variance of the four 8x8 blocks of the macroblock, taken
// from frame lines (progressive) or from field lines. The values are normalised in place and
// the mean raw activity is returned.
double qkzComputeActivity(const uint8_t* luma, int width, int height, bool progressive, double* activity);

// (2a + m) / (a + 2m) for every value, with m their mean; a mean of 0 makes every value 1.
// Returns m.
double qkzNormaliseActivity(double* activity, int count);
