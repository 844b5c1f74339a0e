#include "decode/pixel/Dct.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "decode/pixel/CpuCaps.h"

#if QKZ_X86_SIMD
#include <emmintrin.h>
#endif
#if QKZ_X86_SIMD && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QKZ_HAVE_AVX2_KERNELS 1
#define QKZ_AVX2 __attribute__((target("avx2")))
#endif

// Both transforms are separable: a first pass over the columns of the block and a second over the
// rows, each a product with the fixed-point basis K (scaled by 2^15) split into even and odd
// halves. The intermediate block carries extra fractional bits (5 for the inverse, 3 for the
// forward transform). The SIMD code keeps that intermediate in 16-bit lanes, which holds for
// every block that real pictures produce; when a block's intermediate would not fit, the same
// arithmetic runs in the portable code with 64-bit sums, so the result never depends on the path.

namespace {
// Inverse: first pass r = ((e >> 1) + (o >> 1) + 2^8) >> 9 (the intermediate scaled by 32),
// second pass y = ((e >> 1) + (o >> 1) + 2^18) >> 19. Halving the even and odd sums first keeps
// every 32-bit sum in range for any 16-bit input.
constexpr int kInvShift1 = 9;
constexpr int kInvShift2 = 19;
// Forward: first pass r = (sum + 2^11) >> 12 (scaled by 8), second pass (sum + 2^17) >> 18.
constexpr int kFwdShift1 = 12;
constexpr int kFwdShift2 = 18;
}  // namespace

namespace qkz_pixel {

constexpr int16_t kDctBasis[8][8] = {
    {11585, 11585, 11585, 11585, 11585, 11585, 11585, 11585},
    {16069, 13623, 9102, 3196, -3196, -9102, -13623, -16069},
    {15137, 6270, -6270, -15137, -15137, -6270, 6270, 15137},
    {13623, -3196, -16069, -9102, 9102, 16069, 3196, -13623},
    {11585, -11585, -11585, 11585, 11585, -11585, -11585, 11585},
    {9102, -16069, 3196, 13623, -13623, -3196, 16069, -9102},
    {6270, -15137, 15137, -6270, -6270, 15137, -15137, 6270},
    {3196, -9102, 13623, -16069, 16069, -13623, 9102, -3196},
};

namespace {

int16_t saturate16(int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

}  // namespace

void idctReference(int16_t* destination, const int16_t* source) {
    int64_t mid[64];
    for (int c = 0; c < 8; ++c) {
        for (int x = 0; x < 4; ++x) {
            int64_t e = 0, o = 0;
            for (int u = 0; u < 8; u += 2) e += int64_t(kDctBasis[u][x]) * source[u * 8 + c];
            for (int u = 1; u < 8; u += 2) o += int64_t(kDctBasis[u][x]) * source[u * 8 + c];
            mid[x * 8 + c] = ((e >> 1) + (o >> 1) + (1 << (kInvShift1 - 1))) >> kInvShift1;
            mid[(7 - x) * 8 + c] = ((e >> 1) - (o >> 1) + (1 << (kInvShift1 - 1))) >> kInvShift1;
        }
    }
    int16_t out[64];
    for (int r = 0; r < 8; ++r) {
        const int64_t* g = mid + r * 8;
        for (int c = 0; c < 4; ++c) {
            int64_t e = 0, o = 0;
            for (int u = 0; u < 8; u += 2) e += int64_t(kDctBasis[u][c]) * g[u];
            for (int u = 1; u < 8; u += 2) o += int64_t(kDctBasis[u][c]) * g[u];
            out[r * 8 + c] = saturate16(((e >> 1) + (o >> 1) + (1 << (kInvShift2 - 1))) >> kInvShift2);
            out[r * 8 + 7 - c] = saturate16(((e >> 1) - (o >> 1) + (1 << (kInvShift2 - 1))) >> kInvShift2);
        }
    }
    std::memcpy(destination, out, sizeof out);
}

void fdctReference(int16_t* destination, const int16_t* source) {
    int64_t mid[64];
    for (int c = 0; c < 8; ++c) {
        int64_t s[4], d[4];
        for (int j = 0; j < 4; ++j) {
            s[j] = int64_t(source[j * 8 + c]) + source[(7 - j) * 8 + c];
            d[j] = int64_t(source[j * 8 + c]) - source[(7 - j) * 8 + c];
        }
        for (int u = 0; u < 8; ++u) {
            const int64_t* v = (u & 1) ? d : s;
            int64_t sum = 0;
            for (int j = 0; j < 4; ++j) sum += int64_t(kDctBasis[u][j]) * v[j];
            mid[u * 8 + c] = (sum + (1 << (kFwdShift1 - 1))) >> kFwdShift1;
        }
    }
    int16_t out[64];
    for (int r = 0; r < 8; ++r) {
        const int64_t* g = mid + r * 8;
        int64_t s[4], d[4];
        for (int j = 0; j < 4; ++j) {
            s[j] = g[j] + g[7 - j];
            d[j] = g[j] - g[7 - j];
        }
        for (int v = 0; v < 8; ++v) {
            const int64_t* w = (v & 1) ? d : s;
            int64_t sum = 0;
            for (int j = 0; j < 4; ++j) sum += int64_t(kDctBasis[v][j]) * w[j];
            out[r * 8 + v] = saturate16((sum + (1 << (kFwdShift2 - 1))) >> kFwdShift2);
        }
    }
    std::memcpy(destination, out, sizeof out);
}

}  // namespace qkz_pixel

using qkz_pixel::kDctBasis;

namespace {

bool gIdctShortPaths = true;

#if QKZ_X86_SIMD

// Pairs of basis values as madd operands, (a, b) repeated over the four 32-bit lanes.
#define QKZ_PAIR(a, b) {a, b, a, b, a, b, a, b}
constexpr int16_t c1 = kDctBasis[1][0], c2 = kDctBasis[2][0], c3 = kDctBasis[1][1], c4 = kDctBasis[0][0];
constexpr int16_t c5 = kDctBasis[1][2], c6 = kDctBasis[2][1], c7 = kDctBasis[1][3];
alignas(16) constexpr int16_t kPairs[][8] = {
    QKZ_PAIR(c4, c4),   // 0: even part, F0 and F4 (and t0, t1 of the forward transform)
    QKZ_PAIR(c4, -c4),  // 1
    QKZ_PAIR(c2, c6),   // 2: even part, F2 and F6
    QKZ_PAIR(c6, -c2),  // 3
    // odd part of the inverse: position x takes (F1, F3) * kPairs[4 + 2x], (F5, F7) * kPairs[5 + 2x]
    QKZ_PAIR(kDctBasis[1][0], kDctBasis[3][0]), QKZ_PAIR(kDctBasis[5][0], kDctBasis[7][0]),
    QKZ_PAIR(kDctBasis[1][1], kDctBasis[3][1]), QKZ_PAIR(kDctBasis[5][1], kDctBasis[7][1]),
    QKZ_PAIR(kDctBasis[1][2], kDctBasis[3][2]), QKZ_PAIR(kDctBasis[5][2], kDctBasis[7][2]),
    QKZ_PAIR(kDctBasis[1][3], kDctBasis[3][3]), QKZ_PAIR(kDctBasis[5][3], kDctBasis[7][3]),
    // odd part of the forward transform: frequency u = 1, 3, 5, 7 takes (d0, d1) * kPairs[12 + 2k],
    // (d2, d3) * kPairs[13 + 2k] with k = u / 2
    QKZ_PAIR(kDctBasis[1][0], kDctBasis[1][1]), QKZ_PAIR(kDctBasis[1][2], kDctBasis[1][3]),
    QKZ_PAIR(kDctBasis[3][0], kDctBasis[3][1]), QKZ_PAIR(kDctBasis[3][2], kDctBasis[3][3]),
    QKZ_PAIR(kDctBasis[5][0], kDctBasis[5][1]), QKZ_PAIR(kDctBasis[5][2], kDctBasis[5][3]),
    QKZ_PAIR(kDctBasis[7][0], kDctBasis[7][1]), QKZ_PAIR(kDctBasis[7][2], kDctBasis[7][3]),
};
#undef QKZ_PAIR
static_assert(c1 == 16069 && c3 == 13623 && c5 == 9102 && c7 == 3196);

inline __m128i pairConst(int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kPairs[i])); }

inline void transpose8x8(__m128i* v) {
    __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
    __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
    __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
    __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    v[0] = _mm_unpacklo_epi64(b0, b4);
    v[1] = _mm_unpackhi_epi64(b0, b4);
    v[2] = _mm_unpacklo_epi64(b1, b5);
    v[3] = _mm_unpackhi_epi64(b1, b5);
    v[4] = _mm_unpacklo_epi64(b2, b6);
    v[5] = _mm_unpackhi_epi64(b2, b6);
    v[6] = _mm_unpacklo_epi64(b3, b7);
    v[7] = _mm_unpackhi_epi64(b3, b7);
}

// Lanes outside lo..hi in any of the eight vectors?
inline bool outside(const __m128i* v, int lo, int hi) {
    __m128i mx = _mm_max_epi16(_mm_max_epi16(_mm_max_epi16(v[0], v[1]), _mm_max_epi16(v[2], v[3])),
                               _mm_max_epi16(_mm_max_epi16(v[4], v[5]), _mm_max_epi16(v[6], v[7])));
    __m128i mn = _mm_min_epi16(_mm_min_epi16(_mm_min_epi16(v[0], v[1]), _mm_min_epi16(v[2], v[3])),
                               _mm_min_epi16(_mm_min_epi16(v[4], v[5]), _mm_min_epi16(v[6], v[7])));
    __m128i bad = _mm_or_si128(_mm_cmpgt_epi16(mx, _mm_set1_epi16(static_cast<int16_t>(hi))),
                               _mm_cmplt_epi16(mn, _mm_set1_epi16(static_cast<int16_t>(lo))));
    return _mm_movemask_epi8(bad) != 0;
}

// One inverse pass over eight vectors v[u] (frequency u; the lanes are independent). For each
// position x = 0..3 it hands the 32-bit even and odd sums (low and high lane halves) to finish,
// which forms positions x (even + odd) and 7 - x (even - odd). Sums are formed as late as
// possible so that the pass stays within the sixteen vector registers.
template <typename Finish>
inline __attribute__((always_inline)) void inversePass(const __m128i* v, Finish finish) {
    __m128i eLo[4], eHi[4];
    {
        const __m128i p04l = _mm_unpacklo_epi16(v[0], v[4]), p04h = _mm_unpackhi_epi16(v[0], v[4]);
        const __m128i p26l = _mm_unpacklo_epi16(v[2], v[6]), p26h = _mm_unpackhi_epi16(v[2], v[6]);
        const __m128i aLo = _mm_madd_epi16(p04l, pairConst(0)), aHi = _mm_madd_epi16(p04h, pairConst(0));
        const __m128i cLo = _mm_madd_epi16(p26l, pairConst(2)), cHi = _mm_madd_epi16(p26h, pairConst(2));
        eLo[0] = _mm_add_epi32(aLo, cLo), eHi[0] = _mm_add_epi32(aHi, cHi);
        eLo[3] = _mm_sub_epi32(aLo, cLo), eHi[3] = _mm_sub_epi32(aHi, cHi);
        const __m128i bLo = _mm_madd_epi16(p04l, pairConst(1)), bHi = _mm_madd_epi16(p04h, pairConst(1));
        const __m128i dLo = _mm_madd_epi16(p26l, pairConst(3)), dHi = _mm_madd_epi16(p26h, pairConst(3));
        eLo[1] = _mm_add_epi32(bLo, dLo), eHi[1] = _mm_add_epi32(bHi, dHi);
        eLo[2] = _mm_sub_epi32(bLo, dLo), eHi[2] = _mm_sub_epi32(bHi, dHi);
    }
    const __m128i p13l = _mm_unpacklo_epi16(v[1], v[3]), p13h = _mm_unpackhi_epi16(v[1], v[3]);
    const __m128i p57l = _mm_unpacklo_epi16(v[5], v[7]), p57h = _mm_unpackhi_epi16(v[5], v[7]);
    for (int x = 0; x < 4; ++x) {
        const __m128i k13 = pairConst(4 + 2 * x), k57 = pairConst(5 + 2 * x);
        const __m128i oLo = _mm_add_epi32(_mm_madd_epi16(p13l, k13), _mm_madd_epi16(p57l, k57));
        const __m128i oHi = _mm_add_epi32(_mm_madd_epi16(p13h, k13), _mm_madd_epi16(p57h, k57));
        finish(x, eLo[x], eHi[x], oLo, oHi);
    }
}

// The inverse transform of src as eight row vectors; false when the block needs the portable
// arithmetic.
inline __attribute__((always_inline)) bool idctSimd(const int16_t* src, __m128i* v) {
    __m128i in[8];
    for (int i = 0; i < 8; ++i) in[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 8));
    const __m128i r1 = _mm_set1_epi32(1 << (kInvShift1 - 1));
    inversePass(in, [&](int x, __m128i eLo, __m128i eHi, __m128i oLo, __m128i oHi) {
        eLo = _mm_add_epi32(_mm_srai_epi32(eLo, 1), r1);
        eHi = _mm_add_epi32(_mm_srai_epi32(eHi, 1), r1);
        oLo = _mm_srai_epi32(oLo, 1);
        oHi = _mm_srai_epi32(oHi, 1);
        v[x] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(eLo, oLo), kInvShift1),
                               _mm_srai_epi32(_mm_add_epi32(eHi, oHi), kInvShift1));
        v[7 - x] = _mm_packs_epi32(_mm_srai_epi32(_mm_sub_epi32(eLo, oLo), kInvShift1),
                                   _mm_srai_epi32(_mm_sub_epi32(eHi, oHi), kInvShift1));
    });
    // A saturated lane means the intermediate did not fit.
    if (outside(v, -32767, 32766)) return false;

    transpose8x8(v);
    for (int i = 0; i < 8; ++i) in[i] = v[i];
    const __m128i r2 = _mm_set1_epi32(1 << (kInvShift2 - 1));
    inversePass(in, [&](int c, __m128i eLo, __m128i eHi, __m128i oLo, __m128i oHi) {
        eLo = _mm_add_epi32(_mm_srai_epi32(eLo, 1), r2);
        eHi = _mm_add_epi32(_mm_srai_epi32(eHi, 1), r2);
        oLo = _mm_srai_epi32(oLo, 1);
        oHi = _mm_srai_epi32(oHi, 1);
        v[c] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(eLo, oLo), kInvShift2),
                               _mm_srai_epi32(_mm_add_epi32(eHi, oHi), kInvShift2));
        v[7 - c] = _mm_packs_epi32(_mm_srai_epi32(_mm_sub_epi32(eLo, oLo), kInvShift2),
                                   _mm_srai_epi32(_mm_sub_epi32(eHi, oHi), kInvShift2));
    });
    transpose8x8(v);
    return true;
}

// One forward pass over eight vectors v[x] (position x): the 32-bit sums of frequencies 0..7.
inline void forwardPass(const __m128i* v, __m128i* sumLo, __m128i* sumHi) {
    const __m128i s0 = _mm_add_epi16(v[0], v[7]), s1 = _mm_add_epi16(v[1], v[6]);
    const __m128i s2 = _mm_add_epi16(v[2], v[5]), s3 = _mm_add_epi16(v[3], v[4]);
    const __m128i d0 = _mm_sub_epi16(v[0], v[7]), d1 = _mm_sub_epi16(v[1], v[6]);
    const __m128i d2 = _mm_sub_epi16(v[2], v[5]), d3 = _mm_sub_epi16(v[3], v[4]);
    const __m128i t0 = _mm_add_epi16(s0, s3), t1 = _mm_add_epi16(s1, s2);
    const __m128i t2 = _mm_sub_epi16(s0, s3), t3 = _mm_sub_epi16(s1, s2);
    const __m128i t01l = _mm_unpacklo_epi16(t0, t1), t01h = _mm_unpackhi_epi16(t0, t1);
    const __m128i t23l = _mm_unpacklo_epi16(t2, t3), t23h = _mm_unpackhi_epi16(t2, t3);
    sumLo[0] = _mm_madd_epi16(t01l, pairConst(0)), sumHi[0] = _mm_madd_epi16(t01h, pairConst(0));
    sumLo[4] = _mm_madd_epi16(t01l, pairConst(1)), sumHi[4] = _mm_madd_epi16(t01h, pairConst(1));
    sumLo[2] = _mm_madd_epi16(t23l, pairConst(2)), sumHi[2] = _mm_madd_epi16(t23h, pairConst(2));
    sumLo[6] = _mm_madd_epi16(t23l, pairConst(3)), sumHi[6] = _mm_madd_epi16(t23h, pairConst(3));
    const __m128i d01l = _mm_unpacklo_epi16(d0, d1), d01h = _mm_unpackhi_epi16(d0, d1);
    const __m128i d23l = _mm_unpacklo_epi16(d2, d3), d23h = _mm_unpackhi_epi16(d2, d3);
    for (int k = 0; k < 4; ++k) {
        const __m128i k01 = pairConst(12 + 2 * k), k23 = pairConst(13 + 2 * k);
        sumLo[2 * k + 1] = _mm_add_epi32(_mm_madd_epi16(d01l, k01), _mm_madd_epi16(d23l, k23));
        sumHi[2 * k + 1] = _mm_add_epi32(_mm_madd_epi16(d01h, k01), _mm_madd_epi16(d23h, k23));
    }
}

inline __attribute__((always_inline)) bool fdctSimd(const int16_t* src, int16_t* dst) {
    __m128i v[8];
    for (int i = 0; i < 8; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 8));
    // Each pass adds four values in 16 bits.
    if (outside(v, -8192, 8191)) return false;

    __m128i lo[8], hi[8];
    forwardPass(v, lo, hi);
    const __m128i r1 = _mm_set1_epi32(1 << (kFwdShift1 - 1));
    for (int u = 0; u < 8; ++u)
        v[u] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo[u], r1), kFwdShift1),
                               _mm_srai_epi32(_mm_add_epi32(hi[u], r1), kFwdShift1));
    if (outside(v, -8192, 8191)) return false;

    transpose8x8(v);
    forwardPass(v, lo, hi);
    const __m128i r2 = _mm_set1_epi32(1 << (kFwdShift2 - 1));
    for (int u = 0; u < 8; ++u)
        v[u] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo[u], r2), kFwdShift2),
                               _mm_srai_epi32(_mm_add_epi32(hi[u], r2), kFwdShift2));
    transpose8x8(v);
    for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 8), v[i]);
    return true;
}

#if defined(QKZ_HAVE_AVX2_KERNELS)

// The inverse pass of inversePass on 256-bit registers: each holds the low (columns 0..3) and
// the high (columns 4..7) halves that the 128-bit pass handles apart, so every multiply-add
// covers both. Same arithmetic, lane for lane.
QKZ_AVX2 inline __attribute__((always_inline)) __m256i pairConst256(int i) {
    return _mm256_broadcastsi128_si256(pairConst(i));
}

// [q0, q0, q1, q1] of a row: unpacking two such rows interleaves the low halves in the first
// 128 bits and the high halves in the second.
QKZ_AVX2 inline __attribute__((always_inline)) __m256i spread(__m128i x) {
    return _mm256_permute4x64_epi64(_mm256_castsi128_si256(x), 0x50);
}

template <int Shift>
QKZ_AVX2 inline __attribute__((always_inline)) void inversePass256(const __m128i* in, __m128i* v) {
    const __m256i d0 = spread(in[0]), d1 = spread(in[1]), d2 = spread(in[2]), d3 = spread(in[3]);
    const __m256i d4 = spread(in[4]), d5 = spread(in[5]), d6 = spread(in[6]), d7 = spread(in[7]);
    const __m256i p04 = _mm256_unpacklo_epi16(d0, d4), p26 = _mm256_unpacklo_epi16(d2, d6);
    const __m256i p13 = _mm256_unpacklo_epi16(d1, d3), p57 = _mm256_unpacklo_epi16(d5, d7);
    __m256i e[4];
    {
        const __m256i a = _mm256_madd_epi16(p04, pairConst256(0)), c = _mm256_madd_epi16(p26, pairConst256(2));
        e[0] = _mm256_add_epi32(a, c);
        e[3] = _mm256_sub_epi32(a, c);
        const __m256i b = _mm256_madd_epi16(p04, pairConst256(1)), d = _mm256_madd_epi16(p26, pairConst256(3));
        e[1] = _mm256_add_epi32(b, d);
        e[2] = _mm256_sub_epi32(b, d);
    }
    const __m256i round = _mm256_set1_epi32(1 << (Shift - 1));
    for (int x = 0; x < 4; ++x) {
        __m256i o = _mm256_add_epi32(_mm256_madd_epi16(p13, pairConst256(4 + 2 * x)),
                                     _mm256_madd_epi16(p57, pairConst256(5 + 2 * x)));
        const __m256i ev = _mm256_add_epi32(_mm256_srai_epi32(e[x], 1), round);
        o = _mm256_srai_epi32(o, 1);
        const __m256i plus = _mm256_srai_epi32(_mm256_add_epi32(ev, o), Shift);
        const __m256i minus = _mm256_srai_epi32(_mm256_sub_epi32(ev, o), Shift);
        // [plus 0..3, minus 0..3 | plus 4..7, minus 4..7] -> [plus 0..7 | minus 0..7]
        const __m256i both = _mm256_permute4x64_epi64(_mm256_packs_epi32(plus, minus), 0xD8);
        v[x] = _mm256_castsi256_si128(both);
        v[7 - x] = _mm256_extracti128_si256(both, 1);
    }
}

// idctSimd on 256-bit registers.
QKZ_AVX2 inline __attribute__((always_inline)) bool idctAvx2(const int16_t* src, __m128i* v) {
    __m128i in[8];
    for (int i = 0; i < 8; ++i) in[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 8));
    inversePass256<kInvShift1>(in, v);
    if (outside(v, -32767, 32766)) return false;
    transpose8x8(v);
    for (int i = 0; i < 8; ++i) in[i] = v[i];
    inversePass256<kInvShift2>(in, v);
    transpose8x8(v);
    return true;
}

QKZ_AVX2 bool idctBlockAvx2(int16_t* destination, const int16_t* source) {
    __m128i v[8];
    if (!idctAvx2(source, v)) return false;
    for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i * 8), v[i]);
    return true;
}

QKZ_AVX2 bool idctPutAvx2(uint8_t* destination, const int16_t* coefficients, int stride) {
    __m128i v[8];
    if (!idctAvx2(coefficients, v)) return false;
    for (int r = 0; r < 8; r += 2) {
        const __m128i p = _mm_packus_epi16(v[r], v[r + 1]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + static_cast<ptrdiff_t>(r) * stride), p);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + static_cast<ptrdiff_t>(r + 1) * stride),
                         _mm_srli_si128(p, 8));
    }
    return true;
}

QKZ_AVX2 bool idctAddAvx2(uint8_t* destination, const int16_t* coefficients, int stride) {
    __m128i v[8];
    if (!idctAvx2(coefficients, v)) return false;
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r) {
        uint8_t* row = destination + static_cast<ptrdiff_t>(r) * stride;
        const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
        const __m128i sum = _mm_adds_epi16(px, v[r]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_packus_epi16(sum, sum));
    }
    return true;
}

#endif  // QKZ_HAVE_AVX2_KERNELS

#endif  // QKZ_X86_SIMD

// Sparse blocks. Most coded blocks of real pictures carry the DC coefficient alone, or the DC
// and the +-1 that MPEG-2 mismatch control puts at position 63 (every DC-only intra block gets
// one). For them the two passes of idctReference reduce to a constant and, with the 63, one
// table of second-pass odd terms: the same integer steps, so the results are those of the full
// transform to the bit.
//
// First pass: column 0 holds m0 = ((K00 F0 >> 1) + 2^8) >> 9 in every row, columns 1..6 zero,
// column 7 holds g[r] from F63 alone. Second pass, row r, column c < 4:
//   ((K00 m0 >> 1) + (K7c g[r] >> 1) + 2^18) >> 19, and column 7 - c with the odd term negated.
constexpr int32_t kSparseDcLimit = 4096;  // |F0| below it keeps every sum inside 32 bits

constexpr int32_t firstPassOdd(int x, int f, bool mirrored) {
    const int32_t o = int32_t(kDctBasis[7][x]) * f;
    return ((mirrored ? -(o >> 1) : (o >> 1)) + (1 << (kInvShift1 - 1))) >> kInvShift1;
}

struct SparseTable {
    alignas(16) int32_t t[8][8];
};

constexpr SparseTable makeSparseTable(int f) {
    SparseTable table{};
    for (int r = 0; r < 8; ++r) {
        const int32_t g = r < 4 ? firstPassOdd(r, f, false) : firstPassOdd(7 - r, f, true);
        for (int c = 0; c < 4; ++c) {
            const int32_t o = int32_t(kDctBasis[7][c]) * g;
            table.t[r][c] = o >> 1;
            table.t[r][7 - c] = -(o >> 1);
        }
    }
    return table;
}

constexpr SparseTable kSparsePlusOne = makeSparseTable(1);
constexpr SparseTable kSparseMinusOne = makeSparseTable(-1);

// The even term of the second pass with its rounding, the same in every sample.
inline int32_t sparseEven(int32_t dc) {
    const int32_t m0 = ((int32_t(kDctBasis[0][0]) * dc >> 1) + (1 << (kInvShift1 - 1))) >> kInvShift1;
    return (int32_t(kDctBasis[0][0]) * m0 >> 1) + (1 << (kInvShift2 - 1));
}

#if QKZ_X86_SIMD

// A block of the sparse kind: its eight rows of results in v, true; false for any other block.
inline __attribute__((always_inline)) bool idctSparse(const int16_t* src, __m128i* v) {
    const __m128i* rows = reinterpret_cast<const __m128i*>(src);
    const __m128i inner = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_loadu_si128(rows + 1), _mm_loadu_si128(rows + 2)),
                     _mm_or_si128(_mm_loadu_si128(rows + 3), _mm_loadu_si128(rows + 4))),
        _mm_or_si128(_mm_loadu_si128(rows + 5), _mm_loadu_si128(rows + 6)));
    // Row 0 without the DC, row 7 without position 63.
    const __m128i edges = _mm_or_si128(_mm_srli_si128(_mm_loadu_si128(rows), 2),
                                       _mm_slli_si128(_mm_loadu_si128(rows + 7), 2));
    const __m128i any = _mm_or_si128(inner, edges);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF) return false;
    const int32_t dc = src[0], last = src[63];
    if (dc < -kSparseDcLimit || dc >= kSparseDcLimit || last < -1 || last > 1) return false;
    const __m128i even = _mm_set1_epi32(sparseEven(dc));
    if (last == 0) {
        const __m128i value = _mm_packs_epi32(_mm_srai_epi32(even, kInvShift2), _mm_srai_epi32(even, kInvShift2));
        for (int r = 0; r < 8; ++r) v[r] = value;
        return true;
    }
    const SparseTable& table = last > 0 ? kSparsePlusOne : kSparseMinusOne;
    for (int r = 0; r < 8; ++r) {
        const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(table.t[r]));
        const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(table.t[r] + 4));
        v[r] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(even, lo), kInvShift2),
                               _mm_srai_epi32(_mm_add_epi32(even, hi), kInvShift2));
    }
    return true;
}

inline void putRows(uint8_t* destination, const __m128i* v, int stride) {
    for (int r = 0; r < 8; r += 2) {
        const __m128i p = _mm_packus_epi16(v[r], v[r + 1]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + static_cast<ptrdiff_t>(r) * stride), p);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + static_cast<ptrdiff_t>(r + 1) * stride),
                         _mm_srli_si128(p, 8));
    }
}

inline void addRows(uint8_t* destination, const __m128i* v, int stride) {
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r) {
        uint8_t* row = destination + static_cast<ptrdiff_t>(r) * stride;
        const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
        const __m128i sum = _mm_adds_epi16(px, v[r]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_packus_epi16(sum, sum));
    }
}

#endif  // QKZ_X86_SIMD

// The single inverse transform behind every entry point; destination may equal source.
inline void inverse(int16_t* destination, const int16_t* source) {
#if defined(QKZ_HAVE_AVX2_KERNELS)
    if (qkz_pixel::useAvx2() && idctBlockAvx2(destination, source)) return;
#endif
#if QKZ_X86_SIMD
    __m128i v[8];
    if (idctSimd(source, v)) {
        for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i * 8), v[i]);
        return;
    }
#endif
    qkz_pixel::idctReference(destination, source);
}

inline void forward(int16_t* destination, const int16_t* source) {
#if QKZ_X86_SIMD
    if (fdctSimd(source, destination)) return;
#endif
    qkz_pixel::fdctReference(destination, source);
}

}  // namespace

void idctBlock(int16_t* destination, const int16_t* source) { inverse(destination, source); }

void idctBlockInPlace(int16_t* block) { inverse(block, block); }

void fdctBlock(int16_t* destination, const int16_t* source) { forward(destination, source); }

void fdctBlockInPlace(int16_t* block) { forward(block, block); }

void idctPutBlock(uint8_t* destination, const int16_t* coefficients, int stride) {
#if QKZ_X86_SIMD
    {
        __m128i v[8];
        if (gIdctShortPaths && idctSparse(coefficients, v)) {
            putRows(destination, v, stride);
            return;
        }
    }
#endif
#if defined(QKZ_HAVE_AVX2_KERNELS)
    if (qkz_pixel::useAvx2() && idctPutAvx2(destination, coefficients, stride)) return;
#endif
#if QKZ_X86_SIMD
    alignas(64) int16_t block[64];
    __m128i v[8];
    if (!idctSimd(coefficients, v)) {
        qkz_pixel::idctReference(block, coefficients);
        for (int i = 0; i < 8; ++i) v[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(block + i * 8));
    }
    putRows(destination, v, stride);
#else
    int16_t block[64];
    inverse(block, coefficients);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            destination[static_cast<ptrdiff_t>(r) * stride + c] =
                static_cast<uint8_t>(std::clamp<int>(block[r * 8 + c], 0, 255));
#endif
}

void idctAddBlock(uint8_t* destination, const int16_t* coefficients, int stride) {
#if QKZ_X86_SIMD
    {
        __m128i v[8];
        if (gIdctShortPaths && idctSparse(coefficients, v)) {
            addRows(destination, v, stride);
            return;
        }
    }
#endif
#if defined(QKZ_HAVE_AVX2_KERNELS)
    if (qkz_pixel::useAvx2() && idctAddAvx2(destination, coefficients, stride)) return;
#endif
#if QKZ_X86_SIMD
    alignas(64) int16_t block[64];
    __m128i v[8];
    if (!idctSimd(coefficients, v)) {
        qkz_pixel::idctReference(block, coefficients);
        for (int i = 0; i < 8; ++i) v[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(block + i * 8));
    }
    addRows(destination, v, stride);
#else
    int16_t block[64];
    inverse(block, coefficients);
    addResidualBlock(destination, block, stride);
#endif
}

void addResidualBlock(uint8_t* destination, const int16_t* residual, int stride) {
#if QKZ_X86_SIMD
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r) {
        uint8_t* row = destination + static_cast<ptrdiff_t>(r) * stride;
        __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
        __m128i res = _mm_loadu_si128(reinterpret_cast<const __m128i*>(residual + r * 8));
        __m128i sum = _mm_adds_epi16(px, res);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_packus_epi16(sum, sum));
    }
#else
    for (int r = 0; r < 8; ++r) {
        uint8_t* row = destination + static_cast<ptrdiff_t>(r) * stride;
        for (int c = 0; c < 8; ++c) row[c] = static_cast<uint8_t>(std::clamp<int>(row[c] + residual[r * 8 + c], 0, 255));
    }
#endif
}

QKZ_IdctShortPathOverride::QKZ_IdctShortPathOverride(bool enabled) : saved_(gIdctShortPaths) {
    gIdctShortPaths = enabled;
}

QKZ_IdctShortPathOverride::~QKZ_IdctShortPathOverride() { gIdctShortPaths = saved_; }
