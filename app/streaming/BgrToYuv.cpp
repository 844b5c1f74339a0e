/*
 * Turns packed B,G,R rows into a luma plane and two half-size chroma planes, two rows at a time
 * because a 2x2 block shares one chroma sample. bgrToYuv420 checks the size and picks a path:
 * ssse3Picture takes each row pair in blocks of 16 pixels and leaves the remaining columns to
 * portablePair, which on the other path converts whole rows. A change to a weight, a rounding term
 * or a shift has to be made in both paths, or their output differs.
 */
#include "app/streaming/BgrToYuv.h"

// The portable build (QKZ_PORTABLE_BUILD) converts with the C form only.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(QKZ_PORTABLE_BUILD)
#include <immintrin.h>
#define QKZ_STREAM_X86 1
#endif

namespace qkz_stream {

namespace {

// The 128 rounds before the shift. Black gives 16; white gives 220 * 255 + 128 = 56228, >> 8 =
// 219, + 16 = 235, so the cast never cuts off bits.
inline uint8_t lumaOf(int r, int g, int b) { return uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
// The weights sum to 0, so any grey gives 128. Pure blue gives 28688 >> 8 = 112, hence 240; pure
// yellow gives -28432 >> 8 = -112, hence 16. Negative sums must round downwards, as the arithmetic
// shift in difference8 does.
inline uint8_t blueDiffOf(int r, int g, int b) { return uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128); }
inline uint8_t redDiffOf(int r, int g, int b) { return uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128); }

// Pixels [from, width) of one pair of rows; from even.
void portablePair(const uint8_t* s0, const uint8_t* s1, int from, int width, uint8_t* y0, uint8_t* y1, uint8_t* u,
                  uint8_t* v) {
    for (int x = from; x < width; x += 2) {
        const uint8_t* a = s0 + 3 * x;
        const uint8_t* b = s1 + 3 * x;
        y0[x] = lumaOf(a[2], a[1], a[0]);
        y0[x + 1] = lumaOf(a[5], a[4], a[3]);
        y1[x] = lumaOf(b[2], b[1], b[0]);
        y1[x + 1] = lumaOf(b[5], b[4], b[3]);
        // The + 2 rounds to nearest: 10, 11, 11, 11 sum to 43, and 45 >> 2 = 11.
        const int bl = (a[0] + a[3] + b[0] + b[3] + 2) >> 2;
        const int gr = (a[1] + a[4] + b[1] + b[4] + 2) >> 2;
        const int rd = (a[2] + a[5] + b[2] + b[5] + 2) >> 2;
        u[x / 2] = blueDiffOf(rd, gr, bl);
        v[x / 2] = redDiffOf(rd, gr, bl);
    }
}

#ifdef QKZ_STREAM_X86

// Byte shuffles taking colour k (0 B, 1 G, 2 R) of 16 pixels out of their three 16-byte chunks.
struct Shuffles {
    // The alignment is required by the aligned loads in colour().
    alignas(16) int8_t m[3][3][16];
    Shuffles() {
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                for (int p = 0; p < 16; ++p) {
                    const int at = 3 * p + k;
                    // Red (k = 2) of pixel 5 is byte 17, so chunk 1 takes its byte 1 and chunks 0
                    // and 2 get -128. The set high bit makes the shuffle write 0 there, which lets
                    // colour() merge the three parts with OR.
                    m[k][j][p] = at / 16 == j ? int8_t(at % 16) : int8_t(-128);
                }
    }
};

const Shuffles& shuffles() {
    static const Shuffles s;
    return s;
}

__attribute__((target("ssse3"))) inline __m128i colour(const __m128i c[3], int k, const Shuffles& s) {
    __m128i out = _mm_shuffle_epi8(c[0], _mm_load_si128(reinterpret_cast<const __m128i*>(s.m[k][0])));
    out = _mm_or_si128(out, _mm_shuffle_epi8(c[1], _mm_load_si128(reinterpret_cast<const __m128i*>(s.m[k][1]))));
    return _mm_or_si128(out, _mm_shuffle_epi8(c[2], _mm_load_si128(reinterpret_cast<const __m128i*>(s.m[k][2]))));
}

// 66 R + 129 G + 25 B + 128 stays below 65536, so wrapping 16-bit products are exact.
__attribute__((target("ssse3"))) inline __m128i luma8(__m128i r, __m128i g, __m128i b) {
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)), _mm_mullo_epi16(g, _mm_set1_epi16(129)));
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(b, _mm_set1_epi16(25)));
    // The shift must be the logical one: sums reach 56228, which an arithmetic shift would read as
    // negative.
    sum = _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(128)), 8);
    return _mm_add_epi16(sum, _mm_set1_epi16(16));
}

__attribute__((target("ssse3"))) inline __m128i luma16(__m128i r, __m128i g, __m128i b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = luma8(_mm_unpacklo_epi8(r, zero), _mm_unpacklo_epi8(g, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i hi = luma8(_mm_unpackhi_epi8(r, zero), _mm_unpackhi_epi8(g, zero), _mm_unpackhi_epi8(b, zero));
    return _mm_packus_epi16(lo, hi);
}

// The rounded means of the 2x2 blocks of 16 pixels in two rows: 8 16-bit values.
__attribute__((target("ssse3"))) inline __m128i mean8(__m128i a, __m128i b) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    // Adds the two rows first, then neighbouring columns through the multiply by one. A block sums
    // to at most 4 * 255 = 1020, so the signed pack below never saturates.
    const __m128i lo = _mm_madd_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)), one);
    const __m128i hi = _mm_madd_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)), one);
    return _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(lo, hi), _mm_set1_epi16(2)), 2);
}

// (cr R + cg G + cb B + 128) >> 8, + 128: every product and sum fits in 16 signed bits.
__attribute__((target("ssse3"))) inline __m128i difference8(__m128i r, __m128i g, __m128i b, int cr, int cg, int cb) {
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(int16_t(cr))), _mm_mullo_epi16(g, _mm_set1_epi16(int16_t(cg))));
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(b, _mm_set1_epi16(int16_t(cb))));
    sum = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(128)), 8);
    // The eight results end up in the low 8 bytes, which is the half the caller stores.
    return _mm_packus_epi16(_mm_add_epi16(sum, _mm_set1_epi16(128)), _mm_setzero_si128());
}

__attribute__((target("ssse3"))) void ssse3Picture(const uint8_t* bgr, ptrdiff_t bgrStride, int width, int height,
                                                   uint8_t* y, ptrdiff_t yStride, uint8_t* u, uint8_t* v,
                                                   ptrdiff_t chromaStride) {
    const Shuffles& s = shuffles();
    // Width rounded down to a multiple of 16: of 38 pixels, 32 go through the vectors and 6
    // through portablePair. A block loads exactly its 48 bytes, so nothing past the end of a row
    // is read.
    const int whole = width & ~15;
    for (int row = 0; row < height; row += 2) {
        const uint8_t* s0 = bgr + bgrStride * row;
        const uint8_t* s1 = s0 + bgrStride;
        uint8_t* y0 = y + yStride * row;
        uint8_t* y1 = y0 + yStride;
        uint8_t* ur = u + chromaStride * (row / 2);
        uint8_t* vr = v + chromaStride * (row / 2);
        for (int x = 0; x < whole; x += 16) {
            __m128i c0[3], c1[3];
            for (int j = 0; j < 3; ++j) {
                c0[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 3 * x + 16 * j));
                c1[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 3 * x + 16 * j));
            }
            const __m128i b0 = colour(c0, 0, s), g0 = colour(c0, 1, s), r0 = colour(c0, 2, s);
            const __m128i b1 = colour(c1, 0, s), g1 = colour(c1, 1, s), r1 = colour(c1, 2, s);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16(r0, g0, b0));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16(r1, g1, b1));
            const __m128i rm = mean8(r0, r1), gm = mean8(g0, g1), bm = mean8(b0, b1);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(ur + x / 2), difference8(rm, gm, bm, -38, -74, 112));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(vr + x / 2), difference8(rm, gm, bm, 112, -94, -18));
        }
        portablePair(s0, s1, whole, width, y0, y1, ur, vr);
    }
}

bool haveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}

#endif

}  // namespace

void bgrToYuv420(const uint8_t* bgr, ptrdiff_t bgrStride, int width, int height, uint8_t* y, ptrdiff_t yStride,
                 uint8_t* u, uint8_t* v, ptrdiff_t chromaStride, bool simd) {
    // A size that does not split into 2x2 blocks writes nothing, and the caller is not told.
    if (width < 2 || height < 2 || width % 2 || height % 2) return;
#ifdef QKZ_STREAM_X86
    if (simd && haveSsse3()) {
        ssse3Picture(bgr, bgrStride, width, height, y, yStride, u, v, chromaStride);
        return;
    }
#else
    (void)simd;
#endif
    for (int row = 0; row < height; row += 2)
        portablePair(bgr + bgrStride * row, bgr + bgrStride * (row + 1), 0, width, y + yStride * row,
                     y + yStride * (row + 1), u + chromaStride * (row / 2), v + chromaStride * (row / 2));
}

}  // namespace qkz_stream
