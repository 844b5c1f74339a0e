/*
 * Turns rows of 32-bit intermediate values into output bytes for the vertical scaling passes, and
 * rows of source bytes into such intermediates for the horizontal ones. The two column functions
 * choose between a 256-bit, a 128-bit and a portable form, and the vector loops leave the values
 * that do not fill a whole group to the one-value functions. For horizontal passes a planner first
 * turns the scaling steps into byte shuffles and weights, which a row kernel then applies to rows
 * of that same geometry. The carry array is the only state that passes from one call to the next:
 * each area row consumes what the row before left there, so destination rows must be produced in
 * order.
 */
#include "decode/pixel/PlaneKernels.h"
#include "kernel/CpuFeatures.h"

#include <algorithm>
#include <cstring>

#if QKZ_X86_SIMD
#include <emmintrin.h>
#endif
#if QKZ_X86_SIMD && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QKZ_HAVE_AVX2_KERNELS 1
// Lets single functions use AVX2 instructions while the rest of the file keeps the build's
// baseline, so these functions may run only after the processor has been found to support them.
#define QKZ_AVX2 __attribute__((target("avx2")))
#endif

// The SIMD forms repeat the portable arithmetic operation for operation: the same
// single-precision product for the straddling part, the same double-precision product for the
// final scale, truncation toward zero at both. Sums are kept in 32-bit lanes, which the caller
// guarantees are wide enough, so each lane holds exactly the 64-bit value of the portable form.
// Packing with signed then unsigned saturation is the clamp to 0-255.

namespace qkz_pixel {

namespace {

// Takes the full 64-bit value because the clamp has to come before the narrowing: 300 gives 255
// here, while a bare cast would give 44.
inline uint8_t clampByte(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The portable arithmetic of one value, used for the SIMD forms' last values.
inline void areaOne(const int32_t* whole, size_t wholeStride, int wholeCount, const int32_t* straddle, float w,
                    int32_t* carry, uint8_t* out, size_t i, double factor) {
    // Starts from the share of the previous destination row's straddling source row that was left
    // over for this one.
    int64_t sum = carry[i];
    for (int k = 0; k < wholeCount; ++k) sum += int64_t(whole[k * wholeStride + i]) * 256;
    if (straddle) {
        // The product has to stay in single precision and be truncated at once, or these last
        // values would differ from those of the vector lanes beside them.
        const int64_t part = static_cast<int64_t>(static_cast<float>(straddle[i]) * w);
        out[i] = clampByte(static_cast<int64_t>(static_cast<double>(sum + part) * factor));
        // The rest is found by subtraction, not by a second product, so the two shares always add
        // up to 256 times the sample whatever truncation did. With a sample of 1000 and w = 64.5,
        // part is 64500 and the carry is 256000 - 64500 = 191500.
        carry[i] = static_cast<int32_t>(int64_t(straddle[i]) * 256 - part);
    } else {
        out[i] = clampByte(static_cast<int64_t>(static_cast<double>(sum) * factor));
        // No source row is split here, so the carry just used must be cleared or the next row
        // would count it again.
        carry[i] = 0;
    }
}

inline void linearOne(const int32_t* a, const int32_t* b, int f, uint8_t* out, size_t i, double factor) {
    // b is not touched when f is 0, which lets callers pass null for it. Otherwise, with a = 10, b
    // = 20 and f = 64, v = 10 * 192 + 20 * 64 = 3200, and a factor of 1/256 gives 12.5, stored as
    // 12.
    const int64_t v = f == 0 ? int64_t(a[i]) * 256 : int64_t(a[i]) * (256 - f) + int64_t(b[i]) * f;
    out[i] = clampByte(static_cast<int64_t>(static_cast<double>(v) * factor));
}

#if QKZ_X86_SIMD

// Four 32-bit sums scaled by factor and truncated, as four 32-bit values.
inline __m128i scale4(__m128i s, __m128d factor) {
    const __m128i lo = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtepi32_pd(s), factor));
    // The conversion to double reads only the two low lanes, so the upper pair is shifted down by
    // 8 bytes first; the unpack then joins both pairs in their original order.
    const __m128i hi = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(s, 8)), factor));
    return _mm_unpacklo_epi64(lo, hi);
}

// Returns the unscaled sums of four neighbouring values and replaces their carry in the same step.
// Each group must therefore be summed exactly once per destination row: a second call would start
// from the carry meant for the next row.
inline __m128i areaSum4(const int32_t* whole, size_t wholeStride, int wholeCount, const int32_t* straddle, __m128 w,
                        int32_t* carry, size_t i) {
    __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(carry + i));
    for (int k = 0; k < wholeCount; ++k)
        sum = _mm_add_epi32(
            sum, _mm_slli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(whole + k * wholeStride + i)), 8));
    if (straddle) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(straddle + i));
        const __m128i part = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(v), w));
        sum = _mm_add_epi32(sum, part);
        // Same split as in areaOne: the full weight of 256 less the share already added to this
        // row.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(carry + i), _mm_sub_epi32(_mm_slli_epi32(v, 8), part));
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(carry + i), _mm_setzero_si128());
    }
    return sum;
}

void areaSse2(const int32_t* whole, size_t wholeStride, int wholeCount, const int32_t* straddle, float w,
              int32_t* carry, uint8_t* out, size_t count, double factor) {
    const __m128 wv = _mm_set1_ps(w);
    const __m128d fv = _mm_set1_pd(factor);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i a = scale4(areaSum4(whole, wholeStride, wholeCount, straddle, wv, carry, i), fv);
        const __m128i b = scale4(areaSum4(whole, wholeStride, wholeCount, straddle, wv, carry, i + 4), fv);
        // Two saturating packs do the clamping: 40000 becomes 32767 and then 255, and -5 stays -5
        // and then becomes 0.
        const __m128i words = _mm_packs_epi32(a, b);
        // Stores just the low 8 bytes, so nothing past the group is overwritten in the output row.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
    // The remaining values, fewer than eight, have carry entries the loop above did not touch, so
    // each entry is still updated once.
    for (; i < count; ++i) areaOne(whole, wholeStride, wholeCount, straddle, w, carry, out, i, factor);
}

inline __m128i linear4(const int32_t* a, const int32_t* b, __m128d wa, __m128d wb, bool two, __m128d factor) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    __m128d lo = _mm_mul_pd(_mm_cvtepi32_pd(va), wa);
    __m128d hi = _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(va, 8)), wa);
    // Without a second weight row b must not be loaded, since it need not exist when f is 0.
    if (two) {
        // Both products and their sum are integers below 2^53: exact, as the 64-bit sum is.
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        lo = _mm_add_pd(lo, _mm_mul_pd(_mm_cvtepi32_pd(vb), wb));
        hi = _mm_add_pd(hi, _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(vb, 8)), wb));
    }
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(lo, factor)), _mm_cvttpd_epi32(_mm_mul_pd(hi, factor)));
}

// The scale 2^-16 of 256 a (a same-height pass after a linear one): truncation of the exact
// product is a shift of a by 8, as long as a is not negative; a negative a gives 0 both ways.
void shiftSse2(const int32_t* a, uint8_t* out, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i words =
            _mm_packs_epi32(_mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)), 8),
                            _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 4)), 8));
        // An input of 25700 is shifted to 100, as 25700 * 256 / 65536 = 100.39 truncates to 100.
        // An input of -1 stays -1 after the shift and is packed to 0.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
    for (; i < count; ++i) linearOne(a, nullptr, 0, out, i, 1.0 / 65536);
}

void linearSse2(const int32_t* a, const int32_t* b, int f, uint8_t* out, size_t count, double factor) {
    // The exact comparison is sound because 1/65536 is a power of two and has an exact double
    // representation. Any other factor takes the general path.
    if (f == 0 && factor == 1.0 / 65536) return shiftSse2(a, out, count);
    const __m128d wa = _mm_set1_pd(f == 0 ? 256.0 : double(256 - f)), wb = _mm_set1_pd(double(f));
    const __m128d fv = _mm_set1_pd(factor);
    const bool two = f != 0;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i words =
            _mm_packs_epi32(linear4(a + i, b + i, wa, wb, two, fv), linear4(a + i + 4, b + i + 4, wa, wb, two, fv));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
    for (; i < count; ++i) linearOne(a, b, f, out, i, factor);
}

#endif

#if defined(QKZ_HAVE_AVX2_KERNELS)

// Yields sixteen finished bytes, those of s0 first. The packs join 128-bit registers, so the
// values stay in order and need no permute afterwards, unlike a 256-bit pack.
QKZ_AVX2 inline __attribute__((always_inline)) __m128i scale8Words(__m256i s0, __m256i s1, __m256d factor) {
    // Eight sums per 256-bit register: four per conversion to double.
    const __m128i a0 = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(s0)), factor));
    const __m128i a1 = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(s0, 1)), factor));
    const __m128i b0 = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(s1)), factor));
    const __m128i b1 = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(s1, 1)), factor));
    return _mm_packus_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(b0, b1));
}

// Eight-lane counterpart of areaSum4 with the same duty on the caller: it rewrites the carry it
// reads, so each group is summed once per destination row.
QKZ_AVX2 inline __attribute__((always_inline)) __m256i areaSum8(const int32_t* whole, size_t wholeStride,
                                                                int wholeCount, const int32_t* straddle, __m256 w,
                                                                int32_t* carry, size_t i) {
    __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(carry + i));
    for (int k = 0; k < wholeCount; ++k)
        sum = _mm256_add_epi32(
            sum,
            _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(whole + k * wholeStride + i)), 8));
    if (straddle) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(straddle + i));
        const __m256i part = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(v), w));
        sum = _mm256_add_epi32(sum, part);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(carry + i), _mm256_sub_epi32(_mm256_slli_epi32(v, 8), part));
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(carry + i), _mm256_setzero_si256());
    }
    return sum;
}

QKZ_AVX2 void areaAvx2(const int32_t* whole, size_t wholeStride, int wholeCount, const int32_t* straddle, float w,
                       int32_t* carry, uint8_t* out, size_t count, double factor) {
    const __m256 wv = _mm256_set1_ps(w);
    const __m256d fv = _mm256_set1_pd(factor);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i s0 = areaSum8(whole, wholeStride, wholeCount, straddle, wv, carry, i);
        const __m256i s1 = areaSum8(whole, wholeStride, wholeCount, straddle, wv, carry, i + 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), scale8Words(s0, s1, fv));
    }
    // Up to fifteen values are left here, and the portable arithmetic completes both their bytes
    // and their carry.
    for (; i < count; ++i) areaOne(whole, wholeStride, wholeCount, straddle, w, carry, out, i, factor);
}

// The two weights add up to 256, so the sum stays within 256 times the larger magnitude of the two
// inputs. With a = 1000, b = 2000 and f = 64 it is 192000 + 128000 = 320000.
QKZ_AVX2 inline __attribute__((always_inline)) __m256i linear8(const int32_t* a, const int32_t* b, __m256i wa,
                                                               __m256i wb, bool two) {
    // 32-bit products and sum: the caller's temporaries are at most 2^23 (see scaleLinearColumn).
    __m256i v = _mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), wa);
    if (two) v = _mm256_add_epi32(v, _mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), wb));
    return v;
}

// The 256-bit pack leaves the words as lo 0-3, hi 0-3, lo 4-7, hi 4-7; the permute constant takes
// quarters 0, 2, 1, 3, which restores the order of the source row.
QKZ_AVX2 void shiftAvx2(const int32_t* a, uint8_t* out, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i lo = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)), 8);
        const __m256i hi = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 8)), 8);
        // Packing works within 128-bit halves: put the four quarters back in order.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xd8);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    }
    for (; i < count; ++i) linearOne(a, nullptr, 0, out, i, 1.0 / 65536);
}

QKZ_AVX2 void linearAvx2(const int32_t* a, const int32_t* b, int f, uint8_t* out, size_t count, double factor) {
    if (f == 0 && factor == 1.0 / 65536) return shiftAvx2(a, out, count);
    const __m256i wa = _mm256_set1_epi32(f == 0 ? 256 : 256 - f), wb = _mm256_set1_epi32(f);
    const __m256d fv = _mm256_set1_pd(factor);
    const bool two = f != 0;
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i s0 = linear8(a + i, b + i, wa, wb, two);
        const __m256i s1 = linear8(a + i + 8, b + i + 8, wa, wb, two);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), scale8Words(s0, s1, fv));
    }
    for (; i < count; ++i) linearOne(a, b, f, out, i, factor);
}

// A mask byte with its top bit set yields zero. Masks that name a source byte only at every fourth
// place therefore widen four bytes to 32-bit lanes in one shuffle.
QKZ_AVX2 inline __attribute__((always_inline)) __m128i pick1(__m128i window, const uint8_t* m) {
    return _mm_shuffle_epi8(window, _mm_loadu_si128(reinterpret_cast<const __m128i*>(m)));
}

// Per position: 256 × prev − (int)(prev × wPrev) + 256 × the whole bytes + (int)(straddle × w).
// An absent straddle reads 0 and so adds nothing, as an absent carry does.
QKZ_AVX2 inline __attribute__((always_inline)) __m256i load2(const void* a, const void* b) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

// Several rows share each block's shuffles and weights, loaded once.
QKZ_AVX2 void areaBlocksAvx2(const uint8_t* const* in, int32_t* const* out, int rows, const AreaBlock* blocks,
                             int blockCount, int wholeCount) {
    int k = 0;
    // Two blocks share one register, one in each half. Byte shuffles do not cross the halves, so
    // each half gets its own window, loaded from its own block's start.
    for (; k + 2 <= blockCount; k += 2) {
        const AreaBlock& a = blocks[k];
        const AreaBlock& b = blocks[k + 1];
        const __m256 w = _mm256_castsi256_ps(load2(a.w, b.w));
        const __m256 wPrev = _mm256_castsi256_ps(load2(a.wPrev, b.wPrev));
        const __m256i prevPick = load2(a.prev, b.prev), straddlePick = load2(a.straddle, b.straddle);
        // Room for as many masks as AreaBlock holds; wholeCount must not exceed four, which
        // planAreaBlocks ensures by refusing longer runs.
        __m256i wholePick[4];
        for (int m = 0; m < wholeCount; ++m) wholePick[m] = load2(a.whole[m], b.whole[m]);
        for (int r = 0; r < rows; ++r) {
            // Reads 16 bytes at each start. The planner keeps start at or below n - 16, so the
            // load stays inside a row of the planned width, and shorter rows must not be passed.
            const __m256i window = load2(in[r] + a.start, in[r] + b.start);
            const __m256i prev = _mm256_shuffle_epi8(window, prevPick);
            const __m256i straddle = _mm256_shuffle_epi8(window, straddlePick);
            // The carry is recomputed from the previous position's straddling byte instead of
            // being handed along, which makes the positions independent of each other. A byte of
            // 200 with wPrev = 100.5 gave 20100 to the previous position and leaves 51200 - 20100
            // = 31100 for this one.
            __m256i sum = _mm256_sub_epi32(_mm256_slli_epi32(prev, 8),
                                           _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(prev), wPrev)));
            for (int m = 0; m < wholeCount; ++m)
                sum = _mm256_add_epi32(sum, _mm256_slli_epi32(_mm256_shuffle_epi8(window, wholePick[m]), 8));
            sum = _mm256_add_epi32(sum, _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(straddle), w)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + 4 * k), sum);
        }
    }
    // An odd block count leaves one block, done with the same arithmetic in 128-bit registers so
    // that only its own four values are written.
    if (k < blockCount) {
        const AreaBlock& a = blocks[k];
        for (int r = 0; r < rows; ++r) {
            const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[r] + a.start));
            const __m128i prev = pick1(window, a.prev);
            const __m128i straddle = pick1(window, a.straddle);
            __m128i sum = _mm_sub_epi32(_mm_slli_epi32(prev, 8),
                                        _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(prev), _mm_loadu_ps(a.wPrev))));
            for (int m = 0; m < wholeCount; ++m) sum = _mm_add_epi32(sum, _mm_slli_epi32(pick1(window, a.whole[m]), 8));
            sum = _mm_add_epi32(sum, _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(straddle), _mm_loadu_ps(a.w))));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[r] + 4 * k), sum);
        }
    }
}

QKZ_AVX2 void linearBlocksAvx2(const uint8_t* in, int32_t* out, const LinearBlock* blocks, int blockCount) {
    auto load = [](const void* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    int k = 0;
    for (; k + 2 <= blockCount; k += 2) {
        const LinearBlock& a = blocks[k];
        const LinearBlock& b = blocks[k + 1];
        const __m256i window =
            _mm256_inserti128_si256(_mm256_castsi128_si256(load(in + a.start)), load(in + b.start), 1);
        const __m256i pick = _mm256_inserti128_si256(_mm256_castsi128_si256(load(a.pick)), load(b.pick), 1);
        const __m256i weight = _mm256_inserti128_si256(_mm256_castsi128_si256(load(a.weight)), load(b.weight), 1);
        // Multiplies each sample pair by its weight pair and adds the two products into one 32-bit
        // lane. Samples of 100 and 200 with f = 64 give 100 * 192 + 200 * 64 = 32000.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * k),
                            _mm256_madd_epi16(_mm256_shuffle_epi8(window, pick), weight));
    }
    if (k < blockCount) {
        const LinearBlock& a = blocks[k];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k),
                         _mm_madd_epi16(_mm_shuffle_epi8(load(in + a.start), load(a.pick)), load(a.weight)));
    }
}

#endif

}  // namespace

bool planLinearBlocks(const LinearStep* steps, int count, int n, int bpp, LinearBlock* blocks) {
    const int64_t rowBytes = int64_t(n) * bpp;
    // A narrower row cannot supply a 16-byte window without reading past its end.
    if (rowBytes < 16) return false;
    const int64_t values = int64_t(count) * bpp;
    // Only full groups of four are planned. Five pixels of 3 bytes make 15 values, so three blocks
    // cover values 0-11 and the last three are left to the caller.
    for (int64_t k = 0; k < values / 4; ++k) {
        LinearBlock& b = blocks[k];
        int64_t low = rowBytes, high = -1;
        for (int64_t v = 4 * k; v < 4 * k + 4; ++v) {
            // Value v belongs to pixel v / bpp and channel v % bpp, so its second sample lies bpp
            // bytes after the first, in the same channel of the next pixel.
            const LinearStep& st = steps[v / bpp];
            const int64_t first = int64_t(st.i) * bpp + v % bpp;
            low = std::min(low, first);
            // With f at 0 the second sample is left out of the span, because at the last pixel it
            // would lie beyond the row.
            high = std::max(high, st.f == 0 ? first : first + bpp);
        }
        // A shuffle can reach offsets 0 to 15 only. Blocks before this one are already filled in,
        // so a false result leaves the array partly written and unusable as a plan.
        if (high - low >= 16) return false;
        // Near the right edge the window is moved back to end with the row, and the picks grow to
        // match. In a 20-byte row with low = 10, start becomes 4 and byte 10 is picked as 6.
        b.start = static_cast<int32_t>(std::min(low, rowBytes - 16));
        // Every byte not set below stays a zero pick, which also provides the high byte of each
        // 16-bit sample and the whole second sample when f is 0.
        std::memset(b.pick, 0x80, sizeof b.pick);
        for (int l = 0; l < 4; ++l) {
            const int64_t v = 4 * k + l;
            const LinearStep& st = steps[v / bpp];
            const int64_t first = int64_t(st.i) * bpp + v % bpp;
            b.pick[4 * l] = static_cast<uint8_t>(first - b.start);
            if (st.f != 0) b.pick[4 * l + 2] = static_cast<uint8_t>(first + bpp - b.start);
            // The weights stand in the same order as the two picks, the nearer index first; even
            // 256 fits the signed 16-bit type.
            b.weight[2 * l] = static_cast<int16_t>(st.f == 0 ? 256 : 256 - st.f);
            b.weight[2 * l + 1] = static_cast<int16_t>(st.f);
        }
    }
    return true;
}

// Where the AVX2 kernels are not built this leaves out unwritten, so the caller must check for
// them before relying on the result.
void linearRowOfBytesAvx2(const uint8_t* in, int32_t* out, const LinearBlock* blocks, int blockCount) {
#if defined(QKZ_HAVE_AVX2_KERNELS)
    linearBlocksAvx2(in, out, blocks, blockCount);
#else
    (void)in;
    (void)out;
    (void)blocks;
    (void)blockCount;
#endif
}

int planAreaBlocks(const AreaStep* steps, int count, int n, AreaBlock* blocks) {
    if (n < 16) return 0;
    // Starts at 1 because 0 reports failure. A plan in which no position has whole samples still
    // succeeds, and its one gathered mask then picks zeros.
    int wholeMost = 1;
    for (int k = 0; k < count / 4; ++k) {
        AreaBlock& b = blocks[k];
        const int x0 = 4 * k;
        int low = n, high = -1;
        auto take = [&](int i) {
            low = std::min(low, i);
            high = std::max(high, i);
        };
        for (int x = x0; x < x0 + 4; ++x) {
            const AreaStep& st = steps[x];
            const int whole = std::max(0, st.end - st.begin);
            // The block has four masks for whole positions, so one longer run sends the entire row
            // to the portable pass.
            if (whole > 4) return 0;
            wholeMost = std::max(wholeMost, whole);
            for (int j = st.begin; j < st.end; ++j) take(j);
            if (st.straddle >= 0) take(st.straddle);
            // Looks back across the block boundary too: the first position of a block needs the
            // straddling byte of the last position of the block before, and the window must cover
            // it.
            if (x > 0 && steps[x - 1].straddle >= 0) take(steps[x - 1].straddle);
        }
        // None of the four positions reads a source byte, so all picks will be zero and any window
        // inside the row will do.
        if (high < 0) low = high = 0;
        if (high - low >= 16) return 0;
        // Keeps the 16-byte load inside the row. With n = 20 and low = 9, start is 4 and source
        // byte 9 gets pick 5.
        b.start = std::min(low, n - 16);
        std::memset(b.prev, 0x80, sizeof b.prev);
        std::memset(b.straddle, 0x80, sizeof b.straddle);
        // Positions with fewer whole samples than the widest one keep zero picks in the spare
        // masks, so the kernel can run the same number of additions for all of them.
        std::memset(b.whole, 0x80, sizeof b.whole);
        for (int l = 0; l < 4; ++l) {
            const int x = x0 + l;
            const AreaStep& st = steps[x];
            b.w[l] = st.straddle >= 0 ? st.w : 0.0f;
            // Only the lowest byte of the 32-bit lane is set; the other three stay zero picks and
            // so extend the sample without sign.
            if (st.straddle >= 0) b.straddle[4 * l] = static_cast<uint8_t>(st.straddle - b.start);
            b.wPrev[l] = 0.0f;
            if (x > 0 && steps[x - 1].straddle >= 0) {
                b.prev[4 * l] = static_cast<uint8_t>(steps[x - 1].straddle - b.start);
                // Stores the share the previous position took, not the rest; the kernel subtracts
                // that truncated product from 256 times the byte, as the portable carry does.
                b.wPrev[l] = steps[x - 1].w;
            }
            // The first whole sample of each position goes to mask 0, the next to mask 1 and so
            // on, each in the lane of its own position.
            for (int j = st.begin; j < st.end; ++j) b.whole[j - st.begin][4 * l] = static_cast<uint8_t>(j - b.start);
        }
    }
    // The largest count over all blocks, to be passed on as wholeCount; a smaller number would
    // drop samples from the sums.
    return wholeMost;
}

// Does nothing where the AVX2 kernels are not built, leaving the output rows as they were.
void areaRowsOfBytesAvx2(const uint8_t* const* in, int32_t* const* out, int rows, const AreaBlock* blocks,
                         int blockCount, int wholeCount) {
#if defined(QKZ_HAVE_AVX2_KERNELS)
    areaBlocksAvx2(in, out, rows, blocks, blockCount, wholeCount);
#else
    (void)rows;
    (void)in;
    (void)out;
    (void)blocks;
    (void)blockCount;
    (void)wholeCount;
#endif
}

void scaleAreaColumn(const int32_t* whole, size_t wholeStride, int wholeCount, const int32_t* straddle, float w,
                     int32_t* carry, uint8_t* out, size_t count, double factor, bool simd, bool avx2) {
#if defined(QKZ_HAVE_AVX2_KERNELS)
    // avx2 counts only together with simd. A caller whose sums may exceed 32 bits clears simd, and
    // that alone is enough to reach the 64-bit arithmetic.
    if (simd && avx2) return areaAvx2(whole, wholeStride, wholeCount, straddle, w, carry, out, count, factor);
#endif
#if QKZ_X86_SIMD
    if (simd) return areaSse2(whole, wholeStride, wholeCount, straddle, w, carry, out, count, factor);
#endif
    (void)simd;
    (void)avx2;
    // Reached when simd is off or no vector form is built. It adds in 64 bits, but the carry is
    // still stored in 32.
    for (size_t i = 0; i < count; ++i) areaOne(whole, wholeStride, wholeCount, straddle, w, carry, out, i, factor);
}

// Keeps no state between calls, unlike the area form, so destination rows may be computed in any
// order.
void scaleLinearColumn(const int32_t* a, const int32_t* b, int f, uint8_t* out, size_t count, double factor, bool simd,
                       bool avx2) {
#if defined(QKZ_HAVE_AVX2_KERNELS)
    if (simd && avx2) return linearAvx2(a, b, f, out, count, factor);
#endif
#if QKZ_X86_SIMD
    if (simd) return linearSse2(a, b, f, out, count, factor);
#endif
    (void)simd;
    (void)avx2;
    // The same one-value function finishes the vector rows, so the choice of form does not change
    // the bytes as long as the inputs respect the limits.
    for (size_t i = 0; i < count; ++i) linearOne(a, b, f, out, i, factor);
}

}  // namespace qkz_pixel
