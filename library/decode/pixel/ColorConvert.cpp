/*
 * Turns planar Y'CbCr pictures into packed 3- or 4-byte pixels, with the byte order and chroma
 * layout fixed at compile time by template parameters. The public functions only pick an
 * instantiation of convert420 or convert, which ignore empty sizes and pass the picture on. A
 * scalar route adds table entries and clamps each sum through kClamp; an SSE2 route, for 4:2:0 to
 * BGR or RGB, makes eight pixels of two rows at a time. Both walk 4:2:0 pictures in row pairs,
 * because two rows share a chroma row. The tables are built on first use and only read afterwards.
 */
#include "decode/pixel/ColorConvert.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "decode/pixel/CpuCaps.h"

#if QKZ_X86_SIMD
#include <emmintrin.h>
#endif

namespace qkz_pixel {

namespace {

YbrTables buildTables() {
    // Contrast and brightness settings that no operation changes; with them the luma table is
    // trunc((clamp(y, 16, 235) - 16) * 1.1644 + 0.5). The arithmetic keeps the single-precision
    // intermediates of the original settings formula.
    const float contrast = 0.5f, brightness = 1.5f;
    // The angle is 0.5 * 1.570795, a little under pi/4, so t is just below 1. That puts o just
    // below 16, and luma 16 still truncates to 0 while 235 gives 219 * 1.1644 + 0.5 = 255.5,
    // stored as 255.
    const float t = static_cast<float>(std::tan((0.9 * contrast + 0.05) * 1.570795));
    const float o = static_cast<float>(128 - 112 / t - 150 * (brightness - 1.5) / t);
    YbrTables tab{};
    for (int v = 0; v < 256; ++v) {
        const float y = static_cast<float>(std::clamp(v, 16, 235));
        tab.yt[v] = static_cast<int32_t>((y - o) * t * 1.1644 + 0.5);
        const double c = std::clamp(v, 16, 240) - 128;
        // The cast truncates toward zero, so the added 0.5 rounds positive products to nearest but
        // can leave negative ones a step high: Cr 240 gives 179, Cr 16 gives -178.32 and so -178.
        // At 128 all four chroma entries are 0, which keeps grey pixels grey.
        tab.rv[v] = static_cast<int32_t>(1.5966 * c + 0.5);
        tab.gu[v] = static_cast<int32_t>(0.5 - 0.392 * c);
        tab.gv[v] = static_cast<int32_t>(0.5 - 0.8132 * c);
        tab.bu[v] = static_cast<int32_t>(2.0184 * c + 0.5);
    }
    return tab;
}

}  // namespace

const YbrTables& ybrTables() {
    // A local static is initialised once even when several threads arrive together, so converters
    // may run concurrently from the first call.
    static const YbrTables tables = buildTables();
    return tables;
}

}  // namespace qkz_pixel

namespace {

enum class Order { BGR, RGB, XBGR, XRGB };
enum class Chroma { C420, C422, C444 };

constexpr int bytesPer(Order o) { return (o == Order::XBGR || o == Order::XRGB) ? 4 : 3; }

// clamp(v, 0, 255) for every sum the tables can give (-256..511).
struct ClampTable {
    // Entry i holds the clamped value of i - 256: entry 200 (-56) is 0, entry 300 is 44 and entry
    // 600 (344) is 255.
    uint8_t v[768];
    constexpr ClampTable() : v{} {
        for (int i = 0; i < 768; ++i) v[i] = static_cast<uint8_t>(i < 256 ? 0 : i > 511 ? 255 : i - 256);
    }
};
constexpr ClampTable kClamp;

// There is no range check, so v must lie in -256..511. The present tables reach from 0 - 225 to
// 255 + 226 = 481, both in blue; new coefficients must stay within those bounds or the table must
// grow.
inline uint8_t clamp255(int v) { return kClamp.v[v + 256]; }

// The order names list the bytes from the lowest address up. The four-byte orders write the
// constant 255 first, so their colours start at p[1].
template <Order O>
inline void store(uint8_t* p, int r, int g, int b) {
    if constexpr (O == Order::BGR) {
        p[0] = clamp255(b), p[1] = clamp255(g), p[2] = clamp255(r);
    } else if constexpr (O == Order::RGB) {
        p[0] = clamp255(r), p[1] = clamp255(g), p[2] = clamp255(b);
    } else if constexpr (O == Order::XBGR) {
        p[0] = 255, p[1] = clamp255(b), p[2] = clamp255(g), p[3] = clamp255(r);
    } else {
        p[0] = 255, p[1] = clamp255(r), p[2] = clamp255(g), p[3] = clamp255(b);
    }
}

// One row (or, for 4:2:0, a pair of rows sharing a chroma row: row1 null when there is only one)
// of the table-driven conversion; a chroma sample's look-ups serve all the pixels it covers.
template <Order O, Chroma C>
inline void portableRows(const qkz_pixel::YbrTables& t, uint8_t* out0, uint8_t* out1, const uint8_t* y0,
                         const uint8_t* y1, const uint8_t* cbRow, const uint8_t* crRow, int width) {
    constexpr int bpp = bytesPer(O);
    if constexpr (C == Chroma::C444) {
        for (int x = 0; x < width; ++x) {
            const int l = t.yt[y0[x]];
            store<O>(out0 + x * bpp, l + t.rv[crRow[x]], l + t.gu[cbRow[x]] + t.gv[crRow[x]], l + t.bu[cbRow[x]]);
        }
    } else {
        for (int x = 0; x < width; x += 2) {
            // Chroma is read for (width + 1) / 2 samples. With width 5 the last step has x = 4 and
            // cx = 2, and pair is false, so neither luma nor output is touched past the row's end.
            const int cx = x / 2;
            const int rv = t.rv[crRow[cx]], guv = t.gu[cbRow[cx]] + t.gv[crRow[cx]], bu = t.bu[cbRow[cx]];
            const bool pair = x + 1 < width;
            int l = t.yt[y0[x]];
            store<O>(out0 + x * bpp, l + rv, l + guv, l + bu);
            if (pair) {
                l = t.yt[y0[x + 1]];
                store<O>(out0 + (x + 1) * bpp, l + rv, l + guv, l + bu);
            }
            // Always null for 4:2:2, where every luma row has its own chroma row, and null for the
            // last row of a 4:2:0 picture of odd height.
            if (out1) {
                l = t.yt[y1[x]];
                store<O>(out1 + x * bpp, l + rv, l + guv, l + bu);
                if (pair) {
                    l = t.yt[y1[x + 1]];
                    store<O>(out1 + (x + 1) * bpp, l + rv, l + guv, l + bu);
                }
            }
        }
    }
}

template <Order O, Chroma C>
void portable(uint8_t* dst, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width, int height,
              ptrdiff_t dstStride, ptrdiff_t lumaStride, ptrdiff_t chromaStride) {
    const qkz_pixel::YbrTables& t = qkz_pixel::ybrTables();
    const int step = C == Chroma::C420 ? 2 : 1;
    for (int y = 0; y < height; y += step) {
        // The strides are ptrdiff_t here, so the row offsets are computed at pointer width rather
        // than in int.
        const ptrdiff_t chromaRow = (C == Chroma::C420 ? y / 2 : y) * chromaStride;
        // With height 5, the step at y = 4 has no partner row and converts row 4 alone with chroma
        // row 2.
        const bool second = C == Chroma::C420 && y + 1 < height;
        portableRows<O, C>(t, dst + y * dstStride, second ? dst + (y + 1) * dstStride : nullptr, luma + y * lumaStride,
                           second ? luma + (y + 1) * lumaStride : nullptr, cb + chromaRow, cr + chromaRow, width);
    }
}

#if QKZ_X86_SIMD

struct Chroma8 {
    __m128i r, g, b;  // chroma terms of 8 pixels (each sample serves two)
};

// Reads exactly four samples from each plane; memcpy allows any alignment. Doubling each 16-bit
// lane spreads a sample over its two pixels. The results are at twice the output scale, one extra
// fraction bit that pixels8 shifts out: Cr 240 gives 1792 * 13079 >> 16 = 357, which adds 178 to
// red, where the table has 179.
inline Chroma8 chromaTerms(const uint8_t* cb, const uint8_t* cr) {
    const __m128i zero = _mm_setzero_si128();
    int32_t cb4, cr4;
    std::memcpy(&cb4, cb, 4);
    std::memcpy(&cr4, cr, 4);
    __m128i u = _mm_unpacklo_epi8(_mm_cvtsi32_si128(cb4), zero);
    __m128i v = _mm_unpacklo_epi8(_mm_cvtsi32_si128(cr4), zero);
    u = _mm_unpacklo_epi16(u, u);
    v = _mm_unpacklo_epi16(v, v);
    const __m128i bias = _mm_set1_epi16(2048);
    u = _mm_sub_epi16(_mm_slli_epi16(u, 4), bias);
    v = _mm_sub_epi16(_mm_slli_epi16(v, 4), bias);
    Chroma8 c;
    c.r = _mm_mulhi_epi16(v, _mm_set1_epi16(13079));
    c.g = _mm_add_epi16(_mm_mulhi_epi16(v, _mm_set1_epi16(-6662)), _mm_mulhi_epi16(u, _mm_set1_epi16(-3211)));
    c.b = _mm_mulhi_epi16(u, _mm_set1_epi16(16535));
    return c;
}

// Eight luma samples at the same doubled scale: 16 gives 0 and 235 gives 3504 * 9539 >> 16 = 510,
// halved later to 255. Inputs outside 16..235 are not clamped here, unlike in the tables; only the
// final result saturates.
inline __m128i lumaTerm(const uint8_t* y) {
    __m128i l = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y)), _mm_setzero_si128());
    return _mm_mulhi_epi16(_mm_sub_epi16(_mm_slli_epi16(l, 4), _mm_set1_epi16(256)), _mm_set1_epi16(9539));
}

// Four 32-bit pixels (3 colour bytes and a zero) -> 12 contiguous bytes at the vector's start.
inline __m128i compact(__m128i v) {
    const __m128i low = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
    const __m128i high = _mm_set_epi32(0x0000FFFF, static_cast<int>(0xFF000000u), 0x0000FFFF, static_cast<int>(0xFF000000u));
    // Within each 64-bit half, the second pixel moves down one byte over the first one's zero,
    // leaving six colour bytes and two zeros.
    const __m128i c = _mm_or_si128(_mm_and_si128(v, low), _mm_and_si128(_mm_srli_epi64(v, 8), high));
    const __m128i keepLow = _mm_set_epi32(0, 0, 0x0000FFFF, -1);
    const __m128i keepHigh = _mm_set_epi32(0, -1, static_cast<int>(0xFFFF0000u), 0);
    // The upper half's six bytes move down by two to follow the lower six. Bytes 12..15 end up
    // zero, which interleave needs when it ORs the next pixels in there.
    return _mm_or_si128(_mm_and_si128(c, keepLow), _mm_and_si128(_mm_srli_si128(c, 2), keepHigh));
}

// 24 bytes of 8 pixels from 8 first, second and third bytes (low halves of the vectors).
inline void interleave(__m128i first, __m128i second, __m128i third, __m128i& out0, __m128i& out1) {
    const __m128i p = _mm_unpacklo_epi8(first, second);
    const __m128i q = _mm_unpacklo_epi8(third, _mm_setzero_si128());
    const __m128i a = compact(_mm_unpacklo_epi16(p, q));  // pixels 0..3 in bytes 0..11
    const __m128i b = compact(_mm_unpackhi_epi16(p, q));  // pixels 4..7
    out0 = _mm_or_si128(a, _mm_slli_si128(b, 12));         // bytes 0..15
    out1 = _mm_srli_si128(b, 4);                           // bytes 16..23 in the low half
}

template <Order O>
inline void pixels8(const Chroma8& c, __m128i l0, __m128i l1, __m128i& row0a, __m128i& row0b, __m128i& row1a,
                    __m128i& row1b) {
    // The sums stay far inside 16 bits, so plain adds suffice. The shift drops the extra fraction
    // bit and the pack saturates to 0..255, with the l0 row in the low eight bytes and the l1 row
    // in the high eight.
    const __m128i r = _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(l0, c.r), 1), _mm_srai_epi16(_mm_add_epi16(l1, c.r), 1));
    const __m128i g = _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(l0, c.g), 1), _mm_srai_epi16(_mm_add_epi16(l1, c.g), 1));
    const __m128i b = _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(l0, c.b), 1), _mm_srai_epi16(_mm_add_epi16(l1, c.b), 1));
    // Any order but RGB is laid out as BGR, so this must be instantiated for the two 3-byte orders
    // only.
    const __m128i first = O == Order::RGB ? r : b;
    const __m128i third = O == Order::RGB ? b : r;
    interleave(first, g, third, row0a, row0b);
    interleave(_mm_srli_si128(first, 8), _mm_srli_si128(g, 8), _mm_srli_si128(third, 8), row1a, row1b);
}

// Writes 16 + 8 = 24 bytes, exactly eight pixels, so a full step never spills past the row.
inline void store24(uint8_t* p, __m128i a, __m128i b) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), b);
}

// One or two rows (row1 may equal row0, with out1 null) sharing one chroma row.
template <Order O>
void simdRowPair(uint8_t* out0, uint8_t* out1, const uint8_t* y0, const uint8_t* y1, const uint8_t* cb,
                 const uint8_t* cr, int width) {
    int x = 0;
    __m128i a0, b0, a1, b1;
    for (; x + 8 <= width; x += 8) {
        const Chroma8 c = chromaTerms(cb + x / 2, cr + x / 2);
        pixels8<O>(c, lumaTerm(y0 + x), lumaTerm(y1 + x), a0, b0, a1, b1);
        store24(out0 + 3 * x, a0, b0);
        if (out1) store24(out1 + 3 * x, a1, b1);
    }
    const int rest = width - x;
    if (rest == 0) return;
    // The last width mod 8 pixels: inputs from zero-padded copies, exactly 3 * rest bytes out.
    alignas(16) uint8_t l0[8] = {}, l1[8] = {}, u[4] = {}, v[4] = {};
    std::memcpy(l0, y0 + x, rest);
    std::memcpy(l1, y1 + x, rest);
    // An odd rest still needs the chroma sample of its last pixel: rest 5 copies 3 samples and
    // writes 15 bytes.
    std::memcpy(u, cb + x / 2, (rest + 1) / 2);
    std::memcpy(v, cr + x / 2, (rest + 1) / 2);
    pixels8<O>(chromaTerms(u, v), lumaTerm(l0), lumaTerm(l1), a0, b0, a1, b1);
    alignas(16) uint8_t buf[32];
    store24(buf, a0, b0);
    std::memcpy(out0 + 3 * x, buf, 3 * rest);
    if (out1) {
        store24(buf, a1, b1);
        std::memcpy(out1 + 3 * x, buf, 3 * rest);
    }
}

template <Order O>
void simd420(uint8_t* dst, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width, int height,
             ptrdiff_t dstStride, ptrdiff_t lumaStride, ptrdiff_t chromaStride) {
    int y = 0;
    for (; y + 2 <= height; y += 2) {
        const ptrdiff_t c = (y / 2) * chromaStride;
        simdRowPair<O>(dst + y * dstStride, dst + (y + 1) * dstStride, luma + y * lumaStride,
                       luma + (y + 1) * lumaStride, cb + c, cr + c, width);
    }
    if (y < height) {
        const ptrdiff_t c = (y / 2) * chromaStride;
        // The last row of an odd height is passed as both luma rows, so simdRowPair has valid
        // input to load, and the null output drops the duplicate.
        simdRowPair<O>(dst + y * dstStride, nullptr, luma + y * lumaStride, luma + y * lumaStride, cb + c, cr + c,
                       width);
    }
}

#endif  // QKZ_X86_SIMD

template <Order O>
void convert420(uint8_t* dst, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width, int height,
                int dstStride, int lumaStride, int chromaStride) {
    if (width < 1 || height < 1) return;
#if QKZ_X86_SIMD
    if constexpr (O == Order::BGR || O == Order::RGB) {
        // Tested on each call, so a kernelLevel override takes effect at once. Smaller pictures
        // and the 4-byte orders go to the portable code.
        if (qkz_pixel::useSimd() && width >= 8 && height >= 2) {
            simd420<O>(dst, luma, cb, cr, width, height, dstStride, lumaStride, chromaStride);
            return;
        }
    }
#endif
    portable<O, Chroma::C420>(dst, luma, cb, cr, width, height, dstStride, lumaStride, chromaStride);
}

template <Order O, Chroma C>
void convert(uint8_t* dst, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width, int height,
             int dstStride, int lumaStride, int chromaStride) {
    // Without this check a non-positive size would merely skip the loops; returning early also
    // avoids building the tables.
    if (width < 1 || height < 1) return;
    portable<O, C>(dst, luma, cb, cr, width, height, dstStride, lumaStride, chromaStride);
}

}  // namespace

void ybr420ToBGR(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, int ds, int ys,
                 int cs) {
    convert420<Order::BGR>(d, y, cb, cr, w, h, ds, ys, cs);
}
void ybr420ToRGB(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, int ds, int ys,
                 int cs) {
    convert420<Order::RGB>(d, y, cb, cr, w, h, ds, ys, cs);
}
void ybr420ToXBGR(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, int ds, int ys,
                  int cs) {
    convert420<Order::XBGR>(d, y, cb, cr, w, h, ds, ys, cs);
}
void ybr420ToXRGB(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, int ds, int ys,
                  int cs) {
    convert420<Order::XRGB>(d, y, cb, cr, w, h, ds, ys, cs);
}
void ybr422ToBGR(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, int ds, int ys,
                 int cs) {
    convert<Order::BGR, Chroma::C422>(d, y, cb, cr, w, h, ds, ys, cs);
}
void ybr422ToRGB(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, int ds, int ys,
                 int cs) {
    convert<Order::RGB, Chroma::C422>(d, y, cb, cr, w, h, ds, ys, cs);
}
void ybr422ToXBGR(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, int ds, int ys,
                  int cs) {
    convert<Order::XBGR, Chroma::C422>(d, y, cb, cr, w, h, ds, ys, cs);
}
void ybr422ToXRGB(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, int ds, int ys,
                  int cs) {
    convert<Order::XRGB, Chroma::C422>(d, y, cb, cr, w, h, ds, ys, cs);
}
// These four take no separate chroma stride: ys is passed twice, so chroma planes with another row
// spacing cannot be converted through them.
void ybr444ToBGR(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, int ds, int ys) {
    convert<Order::BGR, Chroma::C444>(d, y, cb, cr, w, h, ds, ys, ys);
}
void ybr444ToRGB(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, int ds, int ys) {
    convert<Order::RGB, Chroma::C444>(d, y, cb, cr, w, h, ds, ys, ys);
}
void ybr444ToXBGR(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, int ds, int ys) {
    convert<Order::XBGR, Chroma::C444>(d, y, cb, cr, w, h, ds, ys, ys);
}
void ybr444ToXRGB(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, int ds, int ys) {
    convert<Order::XRGB, Chroma::C444>(d, y, cb, cr, w, h, ds, ys, ys);
}
