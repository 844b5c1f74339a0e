/*
 * Predicts picture blocks by copying reference samples, or averaging them into the destination, at
 * whole or half-sample positions. The two block functions go through run, which splits a position
 * into an address and two half flags, then hands over to dispatch and the simd templates or to the
 * portable loop. Callers that keep kernels take a second path: makeKernels fills two constant
 * tables at compile time, and qkzPredictKernels picks one by the same useSimd test as run. The
 * rounding is written out in portable, simd and portableKernel, so a change to one has to be made
 * in all three to keep the bytes identical.
 */
#include "decode/pixel/Predict.h"

#include <cstddef>

#include "decode/pixel/CpuCaps.h"

#if QKZ_X86_SIMD
#include <emmintrin.h>
#endif

namespace {

// Both tables are indexed by QKZ_BlockKind and must keep its order: kind 4 gives 8 wide and 4
// high.
constexpr int kWidths[5] = {16, 16, 8, 8, 8};
constexpr int kHeights[5] = {16, 8, 16, 8, 4};

// Portable kernels: the formulas, sample by sample. Kept out of line so that the SIMD calls
// stay light.
template <bool Average>
__attribute__((noinline)) void portable(const uint8_t* a, uint8_t* dst, int xh, int yh, ptrdiff_t stride, int width, int height) {
    for (int r = 0; r < height; ++r) {
        const uint8_t* row = a + r * stride;
        const uint8_t* below = row + stride;
        uint8_t* out = dst + r * stride;
        for (int c = 0; c < width; ++c) {
            // An int, because the sums outgrow a byte before the shift: four samples of 255 plus 2
            // make 1022, and 1022 >> 2 is 255 again.
            int p;
            if (!xh && !yh)
                p = row[c];
            else if (xh && !yh)
                p = (row[c] + row[c + 1] + 1) >> 1;
            else if (!xh)
                p = (row[c] + below[c] + 1) >> 1;
            else
                p = (row[c] + row[c + 1] + below[c] + below[c + 1] + 2) >> 2;
            // Averaging rounds a second time, on the finished prediction: an old sample of 10 and
            // p = 13 give (10 + 13 + 1) >> 1 = 12.
            out[c] = static_cast<uint8_t>(Average ? (out[c] + p + 1) >> 1 : p);
        }
    }
}

#if QKZ_X86_SIMD

// SIMD kernels, one per width, height, half-flag pair and operation. An 8-wide row is moved with
// 8-byte loads and stores, so no kernel touches a byte outside the area it predicts from or into.
template <int W>
inline __m128i loadRow(const uint8_t* p) {
    // The 8-byte load clears the upper half of the register. The arithmetic still runs over all 16
    // lanes, and storeRow drops the upper eight again.
    if constexpr (W == 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    else
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

template <int W>
inline void storeRow(uint8_t* p, __m128i v) {
    if constexpr (W == 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    else
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

template <int W, bool Average>
inline void put(uint8_t* p, __m128i v) {
    // _mm_avg_epu8 computes (x + y + 1) >> 1 on unsigned bytes, the rounding the formula asks for.
    // The old destination row has to be loaded before the store replaces it.
    if constexpr (Average) v = _mm_avg_epu8(v, loadRow<W>(p));
    storeRow<W>(p, v);
}

template <int W, int H, int XH, int YH, bool Average>
inline void simd(const uint8_t* a, uint8_t* dst, ptrdiff_t stride) {
    if constexpr (!XH && !YH) {
        for (int r = 0; r < H; ++r) put<W, Average>(dst + r * stride, loadRow<W>(a + r * stride));
    } else if constexpr (XH && !YH) {
        for (int r = 0; r < H; ++r) {
            const uint8_t* row = a + r * stride;
            put<W, Average>(dst + r * stride, _mm_avg_epu8(loadRow<W>(row), loadRow<W>(row + 1)));
        }
    } else if constexpr (!XH && YH) {
        // The lower row of one round is the upper row of the next, so a 16-high block takes 17 row
        // loads and not 32.
        __m128i above = loadRow<W>(a);
        for (int r = 0; r < H; ++r) {
            __m128i below = loadRow<W>(a + (r + 1) * stride);
            put<W, Average>(dst + r * stride, _mm_avg_epu8(above, below));
            above = below;
        }
    } else {
        // (A+B+C+D+2)>>2 from byte averages: avg(avg(A,B), avg(C,D)) is one too high exactly
        // when the two averages differ in their low bit and one of the pairs had an odd sum.
        const __m128i one = _mm_set1_epi8(1);
        __m128i a0 = loadRow<W>(a), b0 = loadRow<W>(a + 1);
        // h0 is the rounded average of the upper pair. The low bit of x0 is set where A + B is
        // odd, which is where that average was rounded up.
        __m128i h0 = _mm_avg_epu8(a0, b0), x0 = _mm_xor_si128(a0, b0);
        for (int r = 0; r < H; ++r) {
            const uint8_t* row = a + (r + 1) * stride;
            __m128i a1 = loadRow<W>(row), b1 = loadRow<W>(row + 1);
            __m128i h1 = _mm_avg_epu8(a1, b1), x1 = _mm_xor_si128(a1, b1);
            // With A = 1 and B = C = D = 0, h0 = 1 and h1 = 0 average to 1, but (1 + 2) >> 2 is 0:
            // the halves differ and x0 is odd, so fix is 1. With A = B = 1 and C = D = 0 both sums
            // are even, fix stays 0 and the result 1 is right.
            __m128i fix = _mm_and_si128(_mm_and_si128(_mm_xor_si128(h0, h1), _mm_or_si128(x0, x1)), one);
            // The subtraction can't wrap below 0: fix is 1 only where h0 and h1 differ, and then
            // their rounded average is at least 1.
            put<W, Average>(dst + r * stride, _mm_sub_epi8(_mm_avg_epu8(h0, h1), fix));
            h0 = h1;
            x0 = x1;
        }
    }
}

template <bool Average>
inline void dispatch(const uint8_t* a, uint8_t* dst, ptrdiff_t s, int kind, int flags) {
    // Four flag cases per kind: kind 1 with both half flags gives 1 * 4 + 3 = 7, the 16x8 kernel
    // with both. run lets through kinds 0 to 4 only, so the default stands for 19 alone.
    switch (kind * 4 + flags) {
        case 0: return simd<16, 16, 0, 0, Average>(a, dst, s);
        case 1: return simd<16, 16, 1, 0, Average>(a, dst, s);
        case 2: return simd<16, 16, 0, 1, Average>(a, dst, s);
        case 3: return simd<16, 16, 1, 1, Average>(a, dst, s);
        case 4: return simd<16, 8, 0, 0, Average>(a, dst, s);
        case 5: return simd<16, 8, 1, 0, Average>(a, dst, s);
        case 6: return simd<16, 8, 0, 1, Average>(a, dst, s);
        case 7: return simd<16, 8, 1, 1, Average>(a, dst, s);
        case 8: return simd<8, 16, 0, 0, Average>(a, dst, s);
        case 9: return simd<8, 16, 1, 0, Average>(a, dst, s);
        case 10: return simd<8, 16, 0, 1, Average>(a, dst, s);
        case 11: return simd<8, 16, 1, 1, Average>(a, dst, s);
        case 12: return simd<8, 8, 0, 0, Average>(a, dst, s);
        case 13: return simd<8, 8, 1, 0, Average>(a, dst, s);
        case 14: return simd<8, 8, 0, 1, Average>(a, dst, s);
        case 15: return simd<8, 8, 1, 1, Average>(a, dst, s);
        case 16: return simd<8, 4, 0, 0, Average>(a, dst, s);
        case 17: return simd<8, 4, 1, 0, Average>(a, dst, s);
        case 18: return simd<8, 4, 0, 1, Average>(a, dst, s);
        default: return simd<8, 4, 1, 1, Average>(a, dst, s);
    }
}

#endif  // QKZ_X86_SIMD

// The portable formulas with the block size and the half-sample case fixed, so that the
// compiler unrolls and specialises each kernel of the table.
template <int Kind, int Flags, bool Average>
void portableKernel(const uint8_t* a, uint8_t* dst, ptrdiff_t stride) {
    constexpr int width = kWidths[Kind], height = kHeights[Kind];
    // Bit 0 is the horizontal half and bit 1 the vertical one, as in dispatch and the table index:
    // Flags = 2 averages with the row below only.
    constexpr bool xh = Flags & 1, yh = Flags >> 1;
    for (int r = 0; r < height; ++r) {
        const uint8_t* row = a + r * stride;
        const uint8_t* below = row + stride;
        uint8_t* out = dst + r * stride;
        for (int c = 0; c < width; ++c) {
            int p;
            if constexpr (!xh && !yh)
                p = row[c];
            else if constexpr (xh && !yh)
                p = (row[c] + row[c + 1] + 1) >> 1;
            else if constexpr (!xh)
                p = (row[c] + below[c] + 1) >> 1;
            else
                p = (row[c] + row[c + 1] + below[c] + below[c + 1] + 2) >> 2;
            out[c] = static_cast<uint8_t>(Average ? (out[c] + p + 1) >> 1 : p);
        }
    }
}

// Exists in builds without SIMD too, where it forwards to the portable kernel, so the SIMD table
// never holds a null entry.
template <int Kind, int Flags, bool Average>
void simdKernel(const uint8_t* a, uint8_t* dst, ptrdiff_t stride) {
#if QKZ_X86_SIMD
    simd<kWidths[Kind], kHeights[Kind], (Flags & 1), (Flags >> 1), Average>(a, dst, stride);
#else
    portableKernel<Kind, Flags, Average>(a, dst, stride);
#endif
}

// Pick is a class template with a static member f because a function template can't be passed as a
// template argument.
template <template <int, int, bool> class Pick>
constexpr QKZ_PredictKernels makeKernels() {
    QKZ_PredictKernels t{};
#define QKZ_KIND(k)                                                                         \
    t.kernel[0][k][0] = Pick<k, 0, false>::f, t.kernel[0][k][1] = Pick<k, 1, false>::f, \
    t.kernel[0][k][2] = Pick<k, 2, false>::f, t.kernel[0][k][3] = Pick<k, 3, false>::f, \
    t.kernel[1][k][0] = Pick<k, 0, true>::f, t.kernel[1][k][1] = Pick<k, 1, true>::f,   \
    t.kernel[1][k][2] = Pick<k, 2, true>::f, t.kernel[1][k][3] = Pick<k, 3, true>::f
    // The kind is a template argument and has to be a constant, hence one line per kind and no
    // loop. Together they set all 2 * 5 * 4 = 40 entries; a new kind needs a line here.
    QKZ_KIND(0);
    QKZ_KIND(1);
    QKZ_KIND(2);
    QKZ_KIND(3);
    QKZ_KIND(4);
#undef QKZ_KIND
    return t;
}

template <int Kind, int Flags, bool Average>
struct PickPortable {
    static constexpr QKZ_PredictKernel f = portableKernel<Kind, Flags, Average>;
};
template <int Kind, int Flags, bool Average>
struct PickSimd {
    static constexpr QKZ_PredictKernel f = simdKernel<Kind, Flags, Average>;
};

constexpr QKZ_PredictKernels kPortableKernels = makeKernels<PickPortable>();
constexpr QKZ_PredictKernels kSimdKernels = makeKernels<PickSimd>();

template <bool Average>
void run(const uint8_t* reference, uint8_t* destination, int x2, int y2, int stride, int kind) {
    // Has to come before the size tables are indexed, and dispatch relies on it as well.
    if (kind < 0 || kind > 4) return;
    const ptrdiff_t s = stride;
    // The shift and the mask agree for negative positions: x2 = -3 gives column -2 and half flag
    // 1, which is -1.5.
    const uint8_t* a = reference + (y2 >> 1) * s + (x2 >> 1);
    const int xh = x2 & 1, yh = y2 & 1;
#if QKZ_X86_SIMD
    if (qkz_pixel::useSimd()) {
        dispatch<Average>(a, destination, s, kind, xh + 2 * yh);
        return;
    }
#endif
    portable<Average>(a, destination, xh, yh, s, kWidths[kind], kHeights[kind]);
}

}  // namespace

void predictBlock(const uint8_t* reference, uint8_t* destination, int x2, int y2, int stride, int kind) {
    run<false>(reference, destination, x2, y2, stride, kind);
}

void averageBlock(const uint8_t* reference, uint8_t* destination, int x2, int y2, int stride, int kind) {
    run<true>(reference, destination, x2, y2, stride, kind);
}

const QKZ_PredictKernels& qkz_pixel::portablePredictKernels() { return kPortableKernels; }

const QKZ_PredictKernels& qkz_pixel::simdPredictKernels() { return kSimdKernels; }

// Returns a reference to a constant table, so callers may keep it for as long as the program runs.
const QKZ_PredictKernels& qkzPredictKernels() { return qkz_pixel::useSimd() ? kSimdKernels : kPortableKernels; }
