/*
 * Measures 16 x 16 sample blocks (variances and half-sample sums of absolute differences) and
 * transforms pairs of coefficient blocks, taking AVX2 or SSE2 paths when useAvx2 or useSimd allow
 * and plain or single-block code otherwise. The two minimum-variance functions share one pass over
 * the block that leaves partial sums split by half and row parity; frame blocks and field blocks
 * are then just different additions of those parts. The half-sample search walks down the
 * reference and carries interpolated rows from one step to the next. The pair transform works in
 * 16-bit lanes, so it checks ranges first and hands both blocks to fdctBlockInPlace when they do
 * not fit. No state outlives a call.
 */
#include "decode/pixel/EncoderKernels.h"

#include <cmath>
#include <cstddef>

#include "decode/pixel/BlockError.h"
#include "decode/pixel/CpuCaps.h"
#include "decode/pixel/Dct.h"

#if QKZ_X86_SIMD
#include <emmintrin.h>
#endif
#if QKZ_X86_SIMD && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QKZ_ENC_AVX2 1
// The attribute enables AVX2 for single functions, so the rest of the file need not assume it.
// Helpers carry the same target because an always_inline function can only be inlined into a
// caller that has its instruction set.
#define QKZ_ENC_TARGET_AVX2 __attribute__((target("avx2")))
#define QKZ_ENC_INLINE_AVX2 inline __attribute__((always_inline, target("avx2")))
#endif

namespace {

// The variance of an 8 x 8 block from its sums, as blockVariance8x8 forms it.
inline double subblockVariance(int sum, int squares) {
    // Both terms are exact in a double: sum is at most 16320 and the divisor is a power of two.
    // Sixty-four samples of 10 give 6400 / 64 - 10 * 10 = 0, with no rounding residue.
    const double mean = sum / 64.0;
    return squares / 64.0 - mean * mean;
}

#if QKZ_X86_SIMD

// The unaligned load is needed because rows start at arbitrary addresses, and the half-sample code
// also loads from one byte to either side.
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Adds the four 32-bit lanes: 0x4E swaps the 64-bit halves, giving a+c and b+d, and 0xB1 then
// swaps neighbours so that lane 0 holds the whole sum.
inline int horizontal32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return _mm_cvtsi128_si32(v);
}

// A SAD instruction leaves one sum in each 64-bit half. The low 32 bits of each suffice here,
// since 16 rows of 8 samples reach at most 32640.
inline uint32_t sadTotal(__m128i sad) {
    return uint32_t(_mm_cvtsi128_si32(sad) + _mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
}

#endif  // QKZ_X86_SIMD

#if defined(QKZ_ENC_AVX2)

// fdctSimd of the pixel library on 256-bit registers, one block in each 128-bit half: every
// operation below works within its half, so each half computes exactly the 128-bit code's lanes.
QKZ_ENC_INLINE_AVX2 __m256i pair256(int a, int b) {
    // Fills each 32-bit lane with a in the low word and b in the high word, so that madd on
    // interleaved x, y yields a * x + b * y. The casts to uint16_t keep the sign bits of a
    // negative a out of b's word: (-1, 2) becomes 0x0002FFFF.
    return _mm256_set1_epi32(int((uint32_t(uint16_t(b)) << 16) | uint16_t(a)));
}

// True when any of the 128 values in either block lies below lo or above hi. Folding the rows to
// one maximum and one minimum leaves two comparisons; testz returns 1 when no lane failed, hence
// the negation.
QKZ_ENC_INLINE_AVX2 bool outside256(const __m256i* v, int lo, int hi) {
    const __m256i mx = _mm256_max_epi16(_mm256_max_epi16(_mm256_max_epi16(v[0], v[1]), _mm256_max_epi16(v[2], v[3])),
                                        _mm256_max_epi16(_mm256_max_epi16(v[4], v[5]), _mm256_max_epi16(v[6], v[7])));
    const __m256i mn = _mm256_min_epi16(_mm256_min_epi16(_mm256_min_epi16(v[0], v[1]), _mm256_min_epi16(v[2], v[3])),
                                        _mm256_min_epi16(_mm256_min_epi16(v[4], v[5]), _mm256_min_epi16(v[6], v[7])));
    const __m256i bad = _mm256_or_si256(_mm256_cmpgt_epi16(mx, _mm256_set1_epi16(int16_t(hi))),
                                        _mm256_cmpgt_epi16(_mm256_set1_epi16(int16_t(lo)), mn));
    return !_mm256_testz_si256(bad, bad);
}

// Transposes two separate 8 x 8 matrices, one per 128-bit half, as unpack instructions do not
// cross halves. The three stages interleave words, then pairs, then groups of four, so v[0] ends
// as column 0 of all eight rows.
QKZ_ENC_INLINE_AVX2 void transpose256(__m256i* v) {
    const __m256i a0 = _mm256_unpacklo_epi16(v[0], v[1]), a1 = _mm256_unpackhi_epi16(v[0], v[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(v[2], v[3]), a3 = _mm256_unpackhi_epi16(v[2], v[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(v[4], v[5]), a5 = _mm256_unpackhi_epi16(v[4], v[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(v[6], v[7]), a7 = _mm256_unpackhi_epi16(v[6], v[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
    v[0] = _mm256_unpacklo_epi64(b0, b4);
    v[1] = _mm256_unpackhi_epi64(b0, b4);
    v[2] = _mm256_unpacklo_epi64(b1, b5);
    v[3] = _mm256_unpackhi_epi64(b1, b5);
    v[4] = _mm256_unpacklo_epi64(b2, b6);
    v[5] = _mm256_unpackhi_epi64(b2, b6);
    v[6] = _mm256_unpacklo_epi64(b3, b7);
    v[7] = _mm256_unpackhi_epi64(b3, b7);
}

// The fixed-point basis of the pixel library's transforms (kDctBasis), rows 0..7, columns 0..3.
constexpr int kBasis[8][4] = {
    {11585, 11585, 11585, 11585}, {16069, 13623, 9102, 3196},    {15137, 6270, -6270, -15137},
    {13623, -3196, -16069, -9102}, {11585, -11585, -11585, 11585}, {9102, -16069, 3196, 13623},
    {6270, -15137, 15137, -6270},  {3196, -9102, 13623, -16069},
};

// Divides by 2^Shift with rounding, halves going upward: with Shift 12, 6144 (1.5) becomes 2 and
// -6144 becomes -1. The pack saturates to 16 bits and puts the lanes that unpacklo and unpackhi
// separated back in their order.
template <int Shift>
QKZ_ENC_INLINE_AVX2 __m256i finish256(__m256i lo, __m256i hi) {
    const __m256i round = _mm256_set1_epi32(1 << (Shift - 1));
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, round), Shift),
                              _mm256_srai_epi32(_mm256_add_epi32(hi, round), Shift));
}

// One 8-point transform down each column, split by symmetry: even outputs need only the sums of
// mirrored rows, odd outputs only the differences. Inputs must lie in -8192..8191, because t0 adds
// four of them in 16 bits and 4 x -8192 = -32768 is the last value that fits.
template <int Shift>
QKZ_ENC_INLINE_AVX2 void forwardPass256(__m256i* v) {
    const __m256i s0 = _mm256_add_epi16(v[0], v[7]), s1 = _mm256_add_epi16(v[1], v[6]);
    const __m256i s2 = _mm256_add_epi16(v[2], v[5]), s3 = _mm256_add_epi16(v[3], v[4]);
    const __m256i d0 = _mm256_sub_epi16(v[0], v[7]), d1 = _mm256_sub_epi16(v[1], v[6]);
    const __m256i d2 = _mm256_sub_epi16(v[2], v[5]), d3 = _mm256_sub_epi16(v[3], v[4]);
    const __m256i t0 = _mm256_add_epi16(s0, s3), t1 = _mm256_add_epi16(s1, s2);
    const __m256i t2 = _mm256_sub_epi16(s0, s3), t3 = _mm256_sub_epi16(s1, s2);
    const __m256i t01l = _mm256_unpacklo_epi16(t0, t1), t01h = _mm256_unpackhi_epi16(t0, t1);
    const __m256i t23l = _mm256_unpacklo_epi16(t2, t3), t23h = _mm256_unpackhi_epi16(t2, t3);
    const __m256i d01l = _mm256_unpacklo_epi16(d0, d1), d01h = _mm256_unpackhi_epi16(d0, d1);
    const __m256i d23l = _mm256_unpacklo_epi16(d2, d3), d23h = _mm256_unpackhi_epi16(d2, d3);
    // Row 2 of the basis supplies both factors of outputs 2 and 6; output 6 uses them swapped,
    // with the second negated.
    const int c4 = kBasis[0][0], c2 = kBasis[2][0], c6 = kBasis[2][1];
    v[0] = finish256<Shift>(_mm256_madd_epi16(t01l, pair256(c4, c4)), _mm256_madd_epi16(t01h, pair256(c4, c4)));
    v[4] = finish256<Shift>(_mm256_madd_epi16(t01l, pair256(c4, -c4)), _mm256_madd_epi16(t01h, pair256(c4, -c4)));
    v[2] = finish256<Shift>(_mm256_madd_epi16(t23l, pair256(c2, c6)), _mm256_madd_epi16(t23h, pair256(c2, c6)));
    v[6] = finish256<Shift>(_mm256_madd_epi16(t23l, pair256(c6, -c2)), _mm256_madd_epi16(t23h, pair256(c6, -c2)));
    // The odd rows have no further symmetry to exploit, so each output takes all four differences,
    // as two madd results added in 32 bits before the rounding.
    for (int k = 0; k < 4; ++k) {
        const int* b = kBasis[2 * k + 1];
        const __m256i k01 = pair256(b[0], b[1]), k23 = pair256(b[2], b[3]);
        v[2 * k + 1] = finish256<Shift>(_mm256_add_epi32(_mm256_madd_epi16(d01l, k01), _mm256_madd_epi16(d23l, k23)),
                              _mm256_add_epi32(_mm256_madd_epi16(d01h, k01), _mm256_madd_epi16(d23h, k23)));
    }
}

// False (nothing stored) when either block needs the portable arithmetic.
QKZ_ENC_TARGET_AVX2 bool fdctPairAvx2(int16_t* blocks) {
    // Row i of the first block goes into the low half of v[i] and row i of the second into the
    // high half, so a pass over v works on the columns of both.
    __m256i v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 8 * i))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 64 + 8 * i)), 1);
    if (outside256(v, -8192, 8191)) return false;
    forwardPass256<12>(v);
    // The first pass can enlarge values past the limit of the second: a column of eight 1000s
    // passes the first check but yields 22627 here. Values the pack saturated are also beyond 8191
    // in magnitude and are caught. The blocks are still untouched at this point, so the caller can
    // start again from them.
    if (outside256(v, -8192, 8191)) return false;
    transpose256(v);
    // The basis is scaled by 2^15, so two passes need a total shift of 30, split 12 and 18 to keep
    // three extra bits of precision between them. A block of 8s gives 181 in row 0 after the first
    // pass and a DC of 64 after the second.
    forwardPass256<18>(v);
    // The second pass ran on transposed data, so this turns the coefficients back to raster order
    // before they are stored.
    transpose256(v);
    for (int i = 0; i < 8; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 8 * i), _mm256_castsi256_si128(v[i]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 64 + 8 * i), _mm256_extracti128_si256(v[i], 1));
    }
    return true;
}

#endif  // QKZ_ENC_AVX2

#if QKZ_X86_SIMD
// Declared ahead because halfSampleSads calls these before their definitions further down.
void halfSampleSadsSse2(const uint8_t* ref, int stride, const uint8_t* block, int h, uint32_t sums[9]);
#endif
#if defined(QKZ_ENC_AVX2)
QKZ_ENC_TARGET_AVX2 void halfSampleSadsAvx2(const uint8_t* ref, int stride, const uint8_t* block, int h,
                                            uint32_t sums[9]);
#endif

}  // namespace

namespace qkz_pixel {

// With half the samples 0 and half 255, sum is 32640 and the squares 8323200, so the result is
// 8323200 - 4161600 = 4161600, or 256 x 127.5^2. The subtraction cannot go below zero, since 256
// times the sum of squares is at least the square of the sum.
uint32_t variance16x16(const uint8_t* block, int stride) {
#if QKZ_X86_SIMD
    if (qkz_pixel::useSimd()) {
        const __m128i zero = _mm_setzero_si128();
        __m128i sums = zero, squares = zero;
        for (int r = 0; r < 16; ++r) {
            const __m128i row = load16(block + static_cast<ptrdiff_t>(r) * stride);
            // The absolute difference from zero is the sample itself, so SAD serves as a byte sum
            // over each group of eight.
            sums = _mm_add_epi64(sums, _mm_sad_epu8(row, zero));
            const __m128i lo = _mm_unpacklo_epi8(row, zero), hi = _mm_unpackhi_epi8(row, zero);
            squares = _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
        }
        // The sum can reach 65280, whose square exceeds a signed 32-bit integer; the 64-bit type
        // leaves room for it.
        const uint64_t sum = sadTotal(sums);
        const uint64_t sq = uint32_t(horizontal32(squares));  // at most 256 x 255^2, below 2^25
        return static_cast<uint32_t>(sq - ((sum * sum) >> 8));
    }
#endif
    return blockVariance(block, stride);
}

namespace {

// Sums and squares of the left and right halves of the rows of a 16 x 16 block, by [upper/lower
// half][row parity].
struct HalfRowSums {
    // Adding two entries over the parity index gives an 8 x 8 frame block; adding over the
    // upper/lower index gives a field block. One entry covers 32 samples, so its squares stay at
    // or below 2080800.
    int sumL[2][2], sumR[2][2], sqL[2][2], sqR[2][2];
};

#if defined(QKZ_ENC_AVX2)
// halfRowSums two rows at a time: an even row in the low 128 bits, the odd row below it in the
// high ones, so that each half of a sum holds one row parity.
__attribute__((target("avx2"))) void halfRowSumsAvx2(const uint8_t* block, int stride, HalfRowSums& h) {
    const __m256i zero = _mm256_setzero_si256();
    for (int a = 0; a < 2; ++a) {
        __m256i sums = zero, left = zero, right = zero;
        for (int r = 8 * a; r < 8 * a + 8; r += 2) {
            const __m256i rows = _mm256_inserti128_si256(
                _mm256_castsi128_si256(load16(block + static_cast<ptrdiff_t>(r) * stride)),
                load16(block + static_cast<ptrdiff_t>(r + 1) * stride), 1);
            // The four 64-bit lanes collect, in order, even rows left, even rows right, odd rows
            // left and odd rows right, which is how s is read back below.
            sums = _mm256_add_epi64(sums, _mm256_sad_epu8(rows, zero));
            const __m256i lo = _mm256_unpacklo_epi8(rows, zero), hi = _mm256_unpackhi_epi8(rows, zero);
            // Within each half, unpacklo takes columns 0..7 and unpackhi columns 8..15, so the
            // interleaving itself separates left squares from right.
            left = _mm256_add_epi32(left, _mm256_madd_epi16(lo, lo));
            right = _mm256_add_epi32(right, _mm256_madd_epi16(hi, hi));
        }
        // Each half: left squares, right squares, then the same again.
        __m256i squares = _mm256_hadd_epi32(left, right);
        // The first addition left two partial sums for each side in each half; this one completes
        // them, so q[0] and q[1] are the even rows' left and right squares, and q[4] and q[5] the
        // odd rows'.
        squares = _mm256_hadd_epi32(squares, squares);
        alignas(32) int64_t s[4];
        alignas(32) int32_t q[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(s), sums);
        _mm256_store_si256(reinterpret_cast<__m256i*>(q), squares);
        for (int p = 0; p < 2; ++p) {
            h.sumL[a][p] = int(s[2 * p]);
            h.sumR[a][p] = int(s[2 * p + 1]);
            h.sqL[a][p] = q[4 * p];
            h.sqR[a][p] = q[4 * p + 1];
        }
    }
}
#endif

HalfRowSums halfRowSums(const uint8_t* block, int stride) {
    // Left uninitialised on purpose of speed or not, every path below must set all sixteen values
    // before h is returned.
    HalfRowSums h;
#if defined(QKZ_ENC_AVX2)
    if (qkz_pixel::useAvx2()) {
        halfRowSumsAvx2(block, stride, h);
        return h;
    }
#endif
    int(&sumL)[2][2] = h.sumL;
    int(&sumR)[2][2] = h.sumR;
    int(&sqL)[2][2] = h.sqL;
    int(&sqR)[2][2] = h.sqR;
#if QKZ_X86_SIMD
    if (qkz_pixel::useSimd()) {
        const __m128i zero = _mm_setzero_si128();
        __m128i s[2][2], qL[2][2], qR[2][2];
        for (int a = 0; a < 2; ++a)
            for (int p = 0; p < 2; ++p) s[a][p] = qL[a][p] = qR[a][p] = zero;
        for (int r = 0; r < 16; ++r) {
            // Row 11, for example, counts towards a = 1 (lower half) and p = 1 (odd rows).
            const int a = r >> 3, p = r & 1;
            const __m128i row = load16(block + static_cast<ptrdiff_t>(r) * stride);
            s[a][p] = _mm_add_epi64(s[a][p], _mm_sad_epu8(row, zero));
            const __m128i lo = _mm_unpacklo_epi8(row, zero), hi = _mm_unpackhi_epi8(row, zero);
            qL[a][p] = _mm_add_epi32(qL[a][p], _mm_madd_epi16(lo, lo));
            qR[a][p] = _mm_add_epi32(qR[a][p], _mm_madd_epi16(hi, hi));
        }
        for (int a = 0; a < 2; ++a)
            for (int p = 0; p < 2; ++p) {
                sumL[a][p] = _mm_cvtsi128_si32(s[a][p]);
                sumR[a][p] = _mm_cvtsi128_si32(_mm_srli_si128(s[a][p], 8));
                sqL[a][p] = horizontal32(qL[a][p]);
                sqR[a][p] = horizontal32(qR[a][p]);
            }
    } else
#endif
    {
        // This path accumulates straight into the result, so the entries have to be cleared first;
        // the SIMD paths keep their own zeroed accumulators and assign at the end.
        for (int a = 0; a < 2; ++a)
            for (int p = 0; p < 2; ++p) sumL[a][p] = sumR[a][p] = sqL[a][p] = sqR[a][p] = 0;
        for (int r = 0; r < 16; ++r) {
            const int a = r >> 3, p = r & 1;
            const uint8_t* row = block + static_cast<ptrdiff_t>(r) * stride;
            for (int c = 0; c < 8; ++c) {
                sumL[a][p] += row[c];
                sqL[a][p] += row[c] * row[c];
                sumR[a][p] += row[c + 8];
                sqR[a][p] += row[c + 8] * row[c + 8];
            }
        }
    }
    return h;
}

// The least variance of the four 8 x 8 blocks of the two fields.
double minimumFieldBlockVariance(const HalfRowSums& h) {
    // Fixing the parity and adding the upper and lower entries collects the eight rows of one
    // field: parity 0 is rows 0, 2, .., 14 and parity 1 is rows 1, 3, .., 15.
    double v = subblockVariance(h.sumL[0][0] + h.sumL[1][0], h.sqL[0][0] + h.sqL[1][0]);
    v = std::fmin(v, subblockVariance(h.sumR[0][0] + h.sumR[1][0], h.sqR[0][0] + h.sqR[1][0]));
    v = std::fmin(v, subblockVariance(h.sumL[0][1] + h.sumL[1][1], h.sqL[0][1] + h.sqL[1][1]));
    return std::fmin(v, subblockVariance(h.sumR[0][1] + h.sumR[1][1], h.sqR[0][1] + h.sqR[1][1]));
}

}  // namespace

double minimumFieldVariance(const uint8_t* block, int stride) {
    return minimumFieldBlockVariance(halfRowSums(block, stride));
}

double minimumSubblockVariance(const uint8_t* block, int stride, bool fields) {
    // One pass supplies the sums for both the frame and the field blocks, so asking for fields
    // costs four more variances but no second read of the samples.
    const HalfRowSums h = halfRowSums(block, stride);
    const auto& sumL = h.sumL;
    const auto& sumR = h.sumR;
    const auto& sqL = h.sqL;
    const auto& sqR = h.sqR;
    // The frame blocks: upper left, upper right, lower left, lower right.
    double v = subblockVariance(sumL[0][0] + sumL[0][1], sqL[0][0] + sqL[0][1]);
    v = std::fmin(v, subblockVariance(sumR[0][0] + sumR[0][1], sqR[0][0] + sqR[0][1]));
    v = std::fmin(v, subblockVariance(sumL[1][0] + sumL[1][1], sqL[1][0] + sqL[1][1]));
    v = std::fmin(v, subblockVariance(sumR[1][0] + sumR[1][1], sqR[1][0] + sqR[1][1]));
    // And the field blocks: top field left and right, bottom field left and right.
    return fields ? std::fmin(v, minimumFieldBlockVariance(h)) : v;
}

void halfSampleSads(const uint8_t* ref, int stride, const uint8_t* block, int h, uint32_t sums[9]) {
#if defined(QKZ_ENC_AVX2)
    if (useAvx2()) {
        halfSampleSadsAvx2(ref, stride, block, h, sums);
        return;
    }
#endif
#if QKZ_X86_SIMD
    if (useSimd()) {
        halfSampleSadsSse2(ref, stride, block, h, sums);
        return;
    }
#endif
    // g(k, x, c): reference row k at column c, horizontally at offset x - 1 in half samples;
    // the vertical offsets average two such rows, each rounded up, as the SIMD error does.
    auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
    // Offset x = 0 averages with the left neighbour and x = 2 with the right one, so columns -1
    // and 16 of the reference are read and must exist.
    auto g = [&](int k, int x, int c) {
        const uint8_t* row = ref + static_cast<ptrdiff_t>(k) * stride;
        return x == 0 ? avg(row[c - 1], row[c]) : x == 1 ? row[c] : avg(row[c], row[c + 1]);
    };
    for (int n = 0; n < 9; ++n) {
        // n runs through the offsets row by row: n = 5 gives dy = 0 and x = 2, the position half a
        // sample to the right.
        const int dy = n / 3 - 1, x = n % 3;
        uint32_t sum = 0;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < 16; ++c) {
                // For diagonal positions the rounding happens twice and must stay so to match the
                // SIMD paths: samples 1, 0, 0, 0 give avg(1, 0) = 1, where a single (sum + 2) >> 2
                // would give 0.
                const int p = dy == 0 ? g(r, x, c) : avg(g(r + (dy < 0 ? -1 : 0), x, c), g(r + (dy < 0 ? 0 : 1), x, c));
                const int b = block[16 * r + c];
                sum += uint32_t(p > b ? p - b : b - p);
            }
        sums[n] = sum;
    }
}

}  // namespace qkz_pixel

namespace {

#if QKZ_X86_SIMD
// Loads each reference row once, in three horizontal versions, and reuses it for the vertical
// offsets. The average of rows r and r + 1 is the lower position for row r and the upper one for
// row r + 1, so it is computed once and carried over in up.
void halfSampleSadsSse2(const uint8_t* ref, int stride, const uint8_t* block, int h, uint32_t sums[9]) {
    const ptrdiff_t s = stride;
    // G[x](k): reference row k at horizontal offset x (-1 half, whole, +1 half), as the SIMD
    // error forms it: avg(row[-1], row[0]), row[0], avg(row[0], row[1]).
    auto rowAt = [ref, s](int k, __m128i* g) {
        const uint8_t* row = ref + k * s;
        const __m128i mid = load16(row);
        g[0] = _mm_avg_epu8(load16(row - 1), mid);
        g[1] = mid;
        g[2] = _mm_avg_epu8(mid, load16(row + 1));
    };
    __m128i acc[9];
    for (int n = 0; n < 9; ++n) acc[n] = _mm_setzero_si128();
    __m128i above[3], cur[3], below[3], up[3];
    rowAt(-1, above);
    rowAt(0, cur);
    for (int x = 0; x < 3; ++x) up[x] = _mm_avg_epu8(above[x], cur[x]);  // offset -1 at row 0
    for (int r = 0; r < h; ++r) {
        // This is an aligned load, so block must be 16-byte aligned on the SIMD paths; the
        // reference has no such requirement.
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(block + 16 * r));
        // On the last pass this reads row h, one below the block, which the downward offset needs.
        rowAt(r + 1, below);
        for (int x = 0; x < 3; ++x) {
            const __m128i down = _mm_avg_epu8(cur[x], below[x]);  // offset +1 at row r, -1 at row r + 1
            // The accumulators follow the order of sums: 0..2 for the upper offset, 3..5 for the
            // whole row and 6..8 for the lower, with x as the horizontal step.
            acc[x] = _mm_add_epi64(acc[x], _mm_sad_epu8(up[x], b));
            acc[3 + x] = _mm_add_epi64(acc[3 + x], _mm_sad_epu8(cur[x], b));
            acc[6 + x] = _mm_add_epi64(acc[6 + x], _mm_sad_epu8(down, b));
            // down has to be formed from cur before cur moves on to the next row, so these two
            // assignments come last.
            up[x] = down;
            cur[x] = below[x];
        }
    }
    for (int n = 0; n < 9; ++n) sums[n] = sadTotal(acc[n]);
}
#endif

#if defined(QKZ_ENC_AVX2)
// halfSampleSadsSse2 with the horizontal offsets -1 and 0 side by side in one 256-bit register
// (low and high half) and the offset +1 alone: six sums of absolute differences a row, not nine.
// Reference row k at the horizontal offsets -1 and 0 (g01) and +1 (g2).
QKZ_ENC_INLINE_AVX2 void halfSampleRowAvx2(const uint8_t* ref, ptrdiff_t stride, int k, __m256i& g01, __m128i& g2) {
    const uint8_t* row = ref + k * stride;
    const __m128i mid = load16(row);
    // The low half receives the average with the left neighbour and the high half the unaltered
    // row, which fixes where the totals are picked up at the end of halfSampleSadsAvx2.
    g01 = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_avg_epu8(load16(row - 1), mid)), mid, 1);
    g2 = _mm_avg_epu8(mid, load16(row + 1));
}

QKZ_ENC_TARGET_AVX2 void halfSampleSadsAvx2(const uint8_t* ref, int stride, const uint8_t* block, int h,
                                            uint32_t sums[9]) {
    const ptrdiff_t s = stride;
    // The index is the vertical offset plus one; acc01 holds the horizontal offsets -1 and 0
    // together, acc2 the offset +1.
    __m256i acc01[3];
    __m128i acc2[3];
    for (int n = 0; n < 3; ++n) {
        acc01[n] = _mm256_setzero_si256();
        acc2[n] = _mm_setzero_si128();
    }
    __m256i above01, cur01, below01, up01;
    __m128i above2, cur2, below2, up2;
    halfSampleRowAvx2(ref, s, -1, above01, above2);
    halfSampleRowAvx2(ref, s, 0, cur01, cur2);
    up01 = _mm256_avg_epu8(above01, cur01);
    up2 = _mm_avg_epu8(above2, cur2);
    for (int r = 0; r < h; ++r) {
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(block + 16 * r));
        // The same block row is copied into both halves so that one SAD compares it with two
        // candidate positions.
        const __m256i bb = _mm256_broadcastsi128_si256(b);
        halfSampleRowAvx2(ref, s, r + 1, below01, below2);
        const __m256i down01 = _mm256_avg_epu8(cur01, below01);
        const __m128i down2 = _mm_avg_epu8(cur2, below2);
        acc01[0] = _mm256_add_epi64(acc01[0], _mm256_sad_epu8(up01, bb));
        acc01[1] = _mm256_add_epi64(acc01[1], _mm256_sad_epu8(cur01, bb));
        acc01[2] = _mm256_add_epi64(acc01[2], _mm256_sad_epu8(down01, bb));
        acc2[0] = _mm_add_epi64(acc2[0], _mm_sad_epu8(up2, b));
        acc2[1] = _mm_add_epi64(acc2[1], _mm_sad_epu8(cur2, b));
        acc2[2] = _mm_add_epi64(acc2[2], _mm_sad_epu8(down2, b));
        // Current averages and rows become the previous ones for the next step, as in the SSE2
        // form, so a pass loads just one new reference row.
        up01 = down01;
        up2 = down2;
        cur01 = below01;
        cur2 = below2;
    }
    for (int dy = 0; dy < 3; ++dy) {
        // Spreads the paired totals back into the nine-entry order: low half to dx = -1, high half
        // to dx = 0, and the separate register to dx = +1.
        sums[3 * dy] = sadTotal(_mm256_castsi256_si128(acc01[dy]));
        sums[3 * dy + 1] = sadTotal(_mm256_extracti128_si256(acc01[dy], 1));
        sums[3 * dy + 2] = sadTotal(acc2[dy]);
    }
}
#endif

}  // namespace

namespace qkz_pixel {

void fdctBlockPairInPlace(int16_t* blocks) {
#if defined(QKZ_ENC_AVX2)
    // A false return from fdctPairAvx2 means nothing was stored, so falling through transforms the
    // original coefficients. One block out of range sends both down the single-block route; the
    // second starts 64 values after the first.
    if (qkz_pixel::useAvx2() && fdctPairAvx2(blocks)) return;
#endif
    fdctBlockInPlace(blocks);
    fdctBlockInPlace(blocks + 64);
}

}  // namespace qkz_pixel
