// Prediction, DCT type, transforms and (de)quantisation. The inverse path follows the decoder's
// arithmetic exactly, so that the reconstruction equals what a decoder makes of the stream.
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decode/mpeg/video/Requant.h"
#include "decode/pixel/Dct.h"
#include "decode/pixel/EncoderKernels.h"
#include "edit/encoder/VideoEncoder.h"

namespace {

inline int saturate(int v) { return v < -2048 ? -2048 : v > 2047 ? 2047 : v; }

// Where block b of a macroblock lies, relative to the macroblock's origin in its plane.
struct Place {
    int plane;   // 0 Y, 1 Cb, 2 Cr
    int offset;  // bytes
    int stride;  // bytes between the block's rows
};

inline Place placeOf(int b, int chromaFormat, bool fieldDct, int w, int cw) {
    Place p;
    if (b < 4) {
        p.plane = 0;
        const int x = (b & 1) * 8;
        p.offset = fieldDct ? (b >> 1) * w + x : (b >> 1) * 8 * w + x;
        p.stride = fieldDct ? 2 * w : w;
        return p;
    }
    p.plane = (b & 1) ? 2 : 1;
    if (chromaFormat == QKZ_CHROMA_420) {
        p.offset = 0;
        p.stride = cw;
        return p;
    }
    const int k = (b - 4) >> 1;  // 0 top-left, 1 bottom-left, 2 top-right, 3 bottom-right
    const int x = k >= 2 ? 8 : 0;
    const int y = k & 1;
    p.offset = fieldDct ? y * cw + x : y * 8 * cw + x;
    p.stride = fieldDct ? 2 * cw : cw;
    return p;
}

// Origins of macroblock (i, j) in the three planes.
struct Origins {
    int64_t luma, chroma;
};

inline Origins originsOf(const QKZ_EncoderState& s, int i, int j) {
    const int mw = s.chromaFormat == QKZ_CHROMA_444 ? 16 : 8, mh = s.chromaFormat == QKZ_CHROMA_420 ? 8 : 16;
    return {int64_t(16 * j) * s.width + 16 * i, int64_t(mh * j) * s.chromaWidth + mw * i};
}

}  // namespace

namespace qkz_enc {

bool quantIntra(const int16_t* in, int16_t* out, int dcPrecision, const uint8_t* matrix, int mquant, bool mpeg1) {
    const int d = 8 >> dcPrecision;
    const int x0 = in[0];
    const int dc = x0 >= 0 ? (x0 + d / 2) / d : -((d / 2 - x0) / d);
    const int limit = mpeg1 ? 255 : 2047;
    const uint32_t twoQ = uint32_t(2 * mquant);
    const uint32_t bias = uint32_t((3 * mquant + 2) >> 2);
    int any = dc;
    out[0] = int16_t(dc);
    for (int i = 1; i < 64; ++i) {
        const int x = in[i];
        if (x == 0) {
            out[i] = 0;
            continue;
        }
        const uint32_t a = uint32_t(x < 0 ? -x : x);
        const uint32_t w = matrix[i];
        uint32_t y = qkzDivideSmall(32 * a + w / 2, w);
        y = qkzDivideSmall(y + bias, twoQ);
        int level = int(y) > limit ? limit : int(y);
        out[i] = int16_t(x < 0 ? -level : level);
        any |= level;
    }
    return any != 0;
}

bool quantNonIntra(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1) {
    const int limit = mpeg1 ? 255 : 2047;
    int any = 0;
    for (int i = 0; i < 64; ++i) {
        const int x = in[i];
        const int a = x < 0 ? -x : x;
        int y;
        if (mpeg1) y = (4 * a + 1) / (4 * mquant);
        else y = ((32 * a + matrix[i] / 2) / matrix[i]) / (2 * mquant);
        if (y > limit) y = limit;
        out[i] = int16_t(x < 0 ? -y : y);
        any |= y;
    }
    return any != 0;
}

void intraThresholds(const uint8_t* matrix, int mquant, int16_t* thresholds) {
    const int bias = (3 * mquant + 2) >> 2;
    thresholds[0] = 32767;
    for (int p = 1; p < 64; ++p) {
        const int w = matrix[p];
        // level >= 1  <=>  (32a + w/2) / w >= 2q - bias  <=>  32a + w/2 >= w (2q - bias)
        const int need = w * (2 * mquant - bias) - w / 2;
        int a = need <= 0 ? 1 : (need + 31) / 32;
        if (a < 1) a = 1;
        thresholds[p] = int16_t(a > 32767 ? 32767 : a);
    }
}

uint64_t quantIntraMasked(const int16_t* in, int16_t* out, int dcPrecision, const uint8_t* matrix, int mquant,
                          bool mpeg1, const int16_t* thresholds) {
    const int d = 8 >> dcPrecision;
    const int x0 = in[0];
    const int dc = x0 >= 0 ? (x0 + d / 2) / d : -((d / 2 - x0) / d);
    uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * i));
        const __m128i a = _mm_max_epi16(x, _mm_sub_epi16(zero, x));
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(thresholds + 8 * i));
        const __m128i keep = _mm_cmpgt_epi16(t, a);  // below the threshold: level 0
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), _mm_andnot_si128(keep, x));
        const int bits = _mm_movemask_epi8(_mm_packs_epi16(keep, zero)) & 0xFF;
        mask |= uint64_t(uint8_t(~bits)) << (8 * i);
    }
#else
    for (int p = 0; p < 64; ++p) {
        const int x = in[p];
        const int a = x < 0 ? -x : x;
        if (a >= thresholds[p]) {
            mask |= uint64_t(1) << p;
            out[p] = int16_t(x);
        } else {
            out[p] = 0;
        }
    }
#endif
    mask &= ~uint64_t(1);
    const int limit = mpeg1 ? 255 : 2047;
    const uint32_t twoQ = uint32_t(2 * mquant);
    const uint32_t bias = uint32_t((3 * mquant + 2) >> 2);
#if defined(__SSE2__)
    // The rows with survivors, eight levels at a time. Both quotients are floors of numerators
    // below 2^21 (32 x 32767 + 127, and that / 1 + 84) by divisors of 1..255. Single-precision
    // division of such integers is correctly rounded, and it cannot round up to the next integer
    // (a quotient of k falls short of k by at least 1 / divisor, more than half a unit in the
    // last place of k as long as k x divisor < 2^24), so truncation gives the integer quotient.
    const __m128i limit16 = _mm_set1_epi16(int16_t(limit));
    const __m128i bias32 = _mm_set1_epi32(int(bias));
    const __m128 twoQf = _mm_set1_ps(float(twoQ));
    auto levels4 = [&](__m128i a, __m128i w) {
        const __m128i wZero = _mm_cmpeq_epi32(w, zero);  // qkzDivideSmall by 0 gives 0
        const __m128i n = _mm_add_epi32(_mm_slli_epi32(a, 5), _mm_srli_epi32(w, 1));
        __m128i y = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(n), _mm_cvtepi32_ps(w)));
        y = _mm_andnot_si128(wZero, y);
        return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(_mm_add_epi32(y, bias32)), twoQf));
    };
    for (int i = 0; i < 8; ++i) {
        if (!((mask >> (8 * i)) & 0xFF)) continue;
        __m128i* row = reinterpret_cast<__m128i*>(out + 8 * i);
        // The kept values lie in -32767..32767 (-32768 is below every threshold), the rest are 0.
        const __m128i x = _mm_loadu_si128(row);
        const __m128i sign = _mm_srai_epi16(x, 15);
        const __m128i a = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
        const __m128i w = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(matrix + 8 * i)), zero);
        const __m128i lo = levels4(_mm_unpacklo_epi16(a, zero), _mm_unpacklo_epi16(w, zero));
        const __m128i hi = levels4(_mm_unpackhi_epi16(a, zero), _mm_unpackhi_epi16(w, zero));
        // Signed saturation to 16 bits keeps every value above the limit above it.
        const __m128i level = _mm_min_epi16(_mm_packs_epi32(lo, hi), limit16);
        _mm_storeu_si128(row, _mm_sub_epi16(_mm_xor_si128(level, sign), sign));
    }
#else
    for (uint64_t m = mask; m; m &= m - 1) {
        const int p = __builtin_ctzll(m);
        const int x = out[p];
        const uint32_t a = uint32_t(x < 0 ? -x : x);
        const uint32_t w = matrix[p];
        uint32_t y = qkzDivideSmall(32 * a + w / 2, w);
        y = qkzDivideSmall(y + bias, twoQ);
        const int level = int(y) > limit ? limit : int(y);
        out[p] = int16_t(x < 0 ? -level : level);
    }
#endif
    out[0] = int16_t(dc);
    return mask;
}

void nonIntraThresholds(const uint8_t* matrix, int mquant, bool mpeg1, int16_t* thresholds) {
    for (int p = 0; p < 64; ++p) {
        int a;
        if (mpeg1) {
            a = mquant;  // (4a + 1) / (4q) >= 1  <=>  a >= q
        } else {
            // ((32a + w/2) / w) / (2q) >= 1  <=>  32a + w/2 >= 2q w
            const int w = matrix[p];
            const int need = 2 * mquant * w - w / 2;
            a = need <= 0 ? 1 : (need + 31) / 32;
        }
        if (a < 1) a = 1;
        thresholds[p] = int16_t(a > 32767 ? 32767 : a);
    }
}

uint64_t quantNonIntraMasked(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1,
                             const int16_t* thresholds) {
    uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * i));
        // |x| saturated: -32768 stays beyond every threshold.
        const __m128i a = _mm_max_epi16(x, _mm_subs_epi16(zero, x));
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(thresholds + 8 * i));
        const __m128i below = _mm_cmpgt_epi16(t, a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), _mm_andnot_si128(below, x));
        const int bits = _mm_movemask_epi8(_mm_packs_epi16(below, zero)) & 0xFF;
        mask |= uint64_t(uint8_t(~bits)) << (8 * i);
    }
#else
    for (int p = 0; p < 64; ++p) {
        const int x = in[p];
        const int a = x < 0 ? -x : x;
        if (a >= thresholds[p]) {
            mask |= uint64_t(1) << p;
            out[p] = int16_t(x);
        } else {
            out[p] = 0;
        }
    }
#endif
    const int limit = mpeg1 ? 255 : 2047;
    for (uint64_t m = mask; m; m &= m - 1) {
        const int p = __builtin_ctzll(m);
        const int x = out[p];
        const int a = x < 0 ? -x : x;
        int y;
        if (mpeg1) y = (4 * a + 1) / (4 * mquant);
        else y = int(qkzDivideSmall(qkzDivideSmall(uint32_t(32 * a + matrix[p] / 2), matrix[p]), uint32_t(2 * mquant)));
        if (y > limit) y = limit;
        out[p] = int16_t(x < 0 ? -y : y);
    }
    return mask;
}

void dequantIntraMasked(const int16_t* in, int16_t* out, int dcPrecision, const uint8_t* matrix, int mquant,
                        bool mpeg1, uint64_t mask) {
    const int dc = in[0] * (1 << (3 - dcPrecision));
    if (out != in) std::memset(out, 0, 128);
#if defined(__SSE2__)
    // The rows with levels, eight at a time: w x mquant fits 16 bits (255 x 112), the product
    // with a magnitude of up to 2047 is formed in 32. Only the parity of the sum matters.
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), most = _mm_set1_epi16(2047);
    const __m128i q16 = _mm_set1_epi16(int16_t(mquant));
    __m128i parity = zero;
    for (int i = 0; i < 8; ++i) {
        if (!((mask >> (8 * i)) & 0xFF)) continue;
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * i));
        if (i == 0) x = _mm_insert_epi16(x, 0, 0);  // the DC is not in the mask
        const __m128i sign = _mm_srai_epi16(x, 15);
        const __m128i a = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
        const __m128i w = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(matrix + 8 * i)), zero);
        const __m128i wq = _mm_mullo_epi16(w, q16);
        const __m128i pl = _mm_mullo_epi16(a, wq), ph = _mm_mulhi_epu16(a, wq);
        // Magnitudes beyond 16 bits saturate to 32767, still beyond the clamp below.
        __m128i v = _mm_packs_epi32(_mm_srli_epi32(_mm_unpacklo_epi16(pl, ph), 4),
                                    _mm_srli_epi32(_mm_unpackhi_epi16(pl, ph), 4));
        if (mpeg1) {
            // Even non-zero values move one toward zero.
            const __m128i even = _mm_andnot_si128(_mm_cmpeq_epi16(v, zero), _mm_cmpeq_epi16(_mm_and_si128(v, one), zero));
            v = _mm_add_epi16(v, even);
        }
        // -2048..2047 after the sign: magnitudes up to 2047, or 2048 for negative values.
        v = _mm_min_epi16(v, _mm_sub_epi16(most, sign));
        v = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
        parity = _mm_xor_si128(parity, v);
        if (i == 0) v = _mm_insert_epi16(v, dc, 0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), v);
    }
    out[0] = int16_t(dc);
    alignas(16) int16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), parity);
    int sum = dc;
    for (int i = 0; i < 8; ++i) sum ^= lanes[i];
#else
    out[0] = int16_t(dc);
    int sum = dc;
    for (uint64_t m = mask; m; m &= m - 1) {
        const int p = __builtin_ctzll(m);
        const int qf = in[p];
        int v = ((qf < 0 ? -qf : qf) * matrix[p] * mquant) >> 4;
        if (mpeg1 && v != 0 && (v & 1) == 0) v -= 1;
        v = saturate(qf < 0 ? -v : v);
        out[p] = int16_t(v);
        sum += v;
    }
#endif
    if (!mpeg1 && (sum & 1) == 0) out[63] = int16_t(out[63] ^ 1);
}

void dequantNonIntraMasked(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1,
                           uint64_t mask) {
    if (out != in) std::memset(out, 0, 128);
    int sum = 0;
    for (uint64_t m = mask; m; m &= m - 1) {
        const int p = __builtin_ctzll(m);
        const int qf = in[p];
        if (qf == 0) continue;
        int v = ((2 * (qf < 0 ? -qf : qf) + 1) * matrix[p] * mquant) >> 5;
        if (mpeg1 && v != 0 && (v & 1) == 0) v -= 1;
        v = saturate(qf < 0 ? -v : v);
        out[p] = int16_t(v);
        sum += v;
    }
    if (!mpeg1 && (sum & 1) == 0) out[63] = int16_t(out[63] ^ 1);
}

void dequantIntra(const int16_t* in, int16_t* out, int dcPrecision, const uint8_t* matrix, int mquant, bool mpeg1) {
    out[0] = int16_t(in[0] * (1 << (3 - dcPrecision)));
    int sum = out[0];
    for (int i = 1; i < 64; ++i) {
        const int qf = in[i];
        if (qf == 0) {
            out[i] = 0;
            continue;
        }
        int v = ((qf < 0 ? -qf : qf) * matrix[i] * mquant) >> 4;
        if (mpeg1 && v != 0 && (v & 1) == 0) v -= 1;
        v = saturate(qf < 0 ? -v : v);
        out[i] = int16_t(v);
        sum += v;
    }
    if (!mpeg1 && (sum & 1) == 0) out[63] = int16_t(out[63] ^ 1);
}

void dequantNonIntra(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1) {
    int sum = 0;
    for (int i = 0; i < 64; ++i) {
        const int qf = in[i];
        if (qf == 0) {
            out[i] = 0;
            continue;
        }
        int v = ((2 * (qf < 0 ? -qf : qf) + 1) * matrix[i] * mquant) >> 5;
        if (mpeg1 && v != 0 && (v & 1) == 0) v -= 1;
        v = saturate(qf < 0 ? -v : v);
        out[i] = int16_t(v);
        sum += v;
    }
    if (!mpeg1 && (sum & 1) == 0) out[63] = int16_t(out[63] ^ 1);
}

}  // namespace qkz_enc

void QKZ_VideoEncoder::chooseDCTType() {
    for (int k = 0; k < s.mbCount; ++k) chooseDCTType(k);
}

void QKZ_VideoEncoder::chooseDCTType(int k) {
    QKZ_EncMacroblock& mb = s.mbinfo[k];
    if (s.framePredFrameDct) {
        mb.dctType = 0;
        return;
    }
    const int w = s.width;
    const int i = k % s.mbWidth, j = k / s.mbWidth;
    const int64_t o = int64_t(16 * j) * w + 16 * i;
    const uint8_t* cur = s.curSrc->plane[0] + o;
    // Intra: the constant 128 (a row of it, read with a stride of 0).
    static const uint8_t kFlat[16] = {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};
    const bool intra = (mb.macroblockType & qkz_enc::kMbIntra) != 0;
    const uint8_t* pred = intra ? kFlat : s.predict.plane[0] + o;
    const int ps = intra ? 0 : w;
    int64_t s1 = 0, s2 = 0, q1 = 0, q2 = 0, p = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
    __m128i vs1 = zero, vs2 = zero, vq1 = zero, vq2 = zero, vp = zero;
    for (int y = 0; y < 16; y += 2) {
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + int64_t(y) * w));
        const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + int64_t(y + 1) * w));
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + int64_t(y) * ps));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + int64_t(y + 1) * ps));
        for (int half = 0; half < 2; ++half) {
            const __m128i a0 = half ? _mm_unpackhi_epi8(c0, zero) : _mm_unpacklo_epi8(c0, zero);
            const __m128i a1 = half ? _mm_unpackhi_epi8(c1, zero) : _mm_unpacklo_epi8(c1, zero);
            const __m128i b0 = half ? _mm_unpackhi_epi8(p0, zero) : _mm_unpacklo_epi8(p0, zero);
            const __m128i b1 = half ? _mm_unpackhi_epi8(p1, zero) : _mm_unpacklo_epi8(p1, zero);
            const __m128i e0 = _mm_sub_epi16(a0, b0), e1 = _mm_sub_epi16(a1, b1);
            vs1 = _mm_add_epi32(vs1, _mm_madd_epi16(e0, ones));
            vs2 = _mm_add_epi32(vs2, _mm_madd_epi16(e1, ones));
            vq1 = _mm_add_epi32(vq1, _mm_madd_epi16(e0, e0));
            vq2 = _mm_add_epi32(vq2, _mm_madd_epi16(e1, e1));
            vp = _mm_add_epi32(vp, _mm_madd_epi16(e0, e1));
        }
    }
    auto total = [](__m128i v) {
        alignas(16) int32_t t[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
        return int64_t(t[0]) + t[1] + t[2] + t[3];
    };
    s1 = total(vs1);
    s2 = total(vs2);
    q1 = total(vq1);
    q2 = total(vq2);
    p = total(vp);
#else
    for (int y = 0; y < 16; y += 2) {
        const uint8_t* c0 = cur + int64_t(y) * w;
        const uint8_t* c1 = c0 + w;
        const uint8_t* p0 = pred + int64_t(y) * ps;
        const uint8_t* p1 = p0 + ps;
        for (int x = 0; x < 16; ++x) {
            const int e0 = c0[x] - p0[x], e1 = c1[x] - p1[x];
            s1 += e0;
            q1 += e0 * e0;
            s2 += e1;
            q2 += e1 * e1;
            p += e0 * e1;
        }
    }
#endif
    const double d = (double(q1) - double(s1) * s1 / 128.0) * (double(q2) - double(s2) * s2 / 128.0);
    if (d <= 0) {
        mb.dctType = 1;
        return;
    }
    const double r = (double(p) - double(s1) * s2 / 128.0) / std::sqrt(d);
    mb.dctType = r > 0.5 ? 0 : 1;
}

void QKZ_VideoEncoder::forwardTransform() {
    for (int k = 0; k < s.mbCount; ++k) forwardTransform(k);
}

void QKZ_VideoEncoder::forwardTransform(int k) {
    const int bc = s.blockCount;
    const Origins o = originsOf(s, k % s.mbWidth, k / s.mbWidth);
    const bool field = s.mbinfo[k].dctType != 0;
    static const uint8_t kFlat[8] = {128, 128, 128, 128, 128, 128, 128, 128};
    const bool intra = (s.mbinfo[k].macroblockType & qkz_enc::kMbIntra) != 0;
    int16_t* blk = s.blocks + int64_t(k) * bc * 64;
    for (int b = 0; b < bc; ++b, blk += 64) {
        const Place p = placeOf(b, s.chromaFormat, field, s.width, s.chromaWidth);
        const int64_t at = (p.plane == 0 ? o.luma : o.chroma) + p.offset;
        const uint8_t* cur = s.curSrc->plane[p.plane] + at;
        const uint8_t* pred = intra ? kFlat : s.predict.plane[p.plane] + at;
        const int ps = intra ? 0 : p.stride;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (int y = 0; y < 8; ++y) {
            const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur + int64_t(y) * p.stride));
            const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred + int64_t(y) * ps));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + 8 * y),
                             _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(q, zero)));
        }
#else
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                blk[y * 8 + x] = int16_t(cur[int64_t(y) * p.stride + x] - pred[int64_t(y) * ps + x]);
#endif
    }
    // Every macroblock has an even number of blocks; the transforms go two at a time.
    blk = s.blocks + int64_t(k) * bc * 64;
    for (int b = 0; b < bc; b += 2, blk += 128) qkz_pixel::fdctBlockPairInPlace(blk);
}

void QKZ_VideoEncoder::inverseTransformMacroblock(int k) {
    const QKZ_EncMacroblock& mb = s.mbinfo[k];
    const int i = k % s.mbWidth, j = k / s.mbWidth;
    const Origins o = originsOf(s, i, j);
    const bool intra = (mb.macroblockType & qkz_enc::kMbIntra) != 0;
    const bool field = mb.dctType != 0;
    int16_t* blk = s.blocks + int64_t(k) * s.blockCount * 64;
    for (int b = 0; b < s.blockCount; ++b, blk += 64) {
        const Place p = placeOf(b, s.chromaFormat, field, s.width, s.chromaWidth);
        const int64_t at = (p.plane == 0 ? o.luma : o.chroma) + p.offset;
        uint8_t* rec = s.curRef->plane[p.plane] + at;
        if (intra) {
            qkz_enc::dequantIntra(blk, blk, s.intraDcPrecision, s.intraMatrix, mb.mquant, s.mpeg1);
            // The 128 prediction folded into the DC, as a decoder sees the coefficient.
            blk[0] = int16_t(blk[0] + 1024);
            idctPutBlock(rec, blk, p.stride);
            continue;
        }
        const uint8_t* pred = s.predict.plane[p.plane] + at;
        if (!(mb.cbp & (1 << (s.blockCount - 1 - b)))) {
            for (int y = 0; y < 8; ++y) std::memcpy(rec + int64_t(y) * p.stride, pred + int64_t(y) * p.stride, 8);
            continue;
        }
        qkz_enc::dequantNonIntra(blk, blk, s.nonIntraMatrix, mb.mquant, s.mpeg1);
        idctBlockInPlace(blk);
        for (int y = 0; y < 8; ++y) std::memcpy(rec + int64_t(y) * p.stride, pred + int64_t(y) * p.stride, 8);
        addResidualBlock(rec, blk, p.stride);
    }
}

void QKZ_VideoEncoder::inverseTransformMacroblock(int k, const uint64_t* masks) {
    const QKZ_EncMacroblock& mb = s.mbinfo[k];
    if (mb.macroblockType & qkz_enc::kMbIntra) {
        inverseTransformMacroblock(k);
        return;
    }
    const Origins o = originsOf(s, k % s.mbWidth, k / s.mbWidth);
    const bool field = mb.dctType != 0;
    const int16_t* blk = s.blocks + int64_t(k) * s.blockCount * 64;
    for (int b = 0; b < s.blockCount; ++b, blk += 64) {
        const Place p = placeOf(b, s.chromaFormat, field, s.width, s.chromaWidth);
        const int64_t at = (p.plane == 0 ? o.luma : o.chroma) + p.offset;
        uint8_t* rec = s.curRef->plane[p.plane] + at;
        const uint8_t* pred = s.predict.plane[p.plane] + at;
        for (int y = 0; y < 8; ++y) std::memcpy(rec + int64_t(y) * p.stride, pred + int64_t(y) * p.stride, 8);
        if (!(mb.cbp & (1 << (s.blockCount - 1 - b)))) continue;
        alignas(64) int16_t coefficients[64];
        std::memset(coefficients, 0, sizeof coefficients);
        qkz_enc::dequantNonIntraMasked(blk, coefficients, s.nonIntraMatrix, mb.mquant, s.mpeg1, masks[b]);
        idctAddBlock(rec, coefficients, p.stride);
    }
}

const int16_t* QKZ_VideoEncoder::nonIntraThresholdsOf(int mquant) {
    if (mquant < 1) mquant = 1;
    if (mquant > 112) mquant = 112;
    if (!s.nonIntraThresholds) return nullptr;
    int16_t* t = s.nonIntraThresholds + 64 * mquant;
    if (!s.nonIntraThresholdsBuilt[mquant]) {
        qkz_enc::nonIntraThresholds(s.nonIntraMatrix, mquant, s.mpeg1, t);
        s.nonIntraThresholdsBuilt[mquant] = 1;
    }
    return t;
}

const int16_t* QKZ_VideoEncoder::intraThresholdsOf(int mquant) {
    if (mquant < 1) mquant = 1;
    if (mquant > 112) mquant = 112;
    if (!s.intraThresholds) return nullptr;
    int16_t* t = s.intraThresholds + 64 * mquant;
    if (!s.intraThresholdsBuilt[mquant]) {
        qkz_enc::intraThresholds(s.intraMatrix, mquant, t);
        s.intraThresholdsBuilt[mquant] = 1;
    }
    return t;
}

void QKZ_VideoEncoder::reconstructIntraMacroblock(int k, const uint64_t* masks) {
    const QKZ_EncMacroblock& mb = s.mbinfo[k];
    const int i = k % s.mbWidth, j = k / s.mbWidth;
    const Origins o = originsOf(s, i, j);
    const bool field = mb.dctType != 0;
    // A block with a DC alone (and the mismatch bit MPEG-2 adds to it) takes its samples from a
    // table that the inverse transform itself filled, so the samples are the transform's.
    if (!s.dcOnlyBuilt) {
        alignas(64) int16_t blk[64];
        uint8_t pixels[64];
        for (int v = 0; v < 256; ++v) {
            std::memset(blk, 0, sizeof blk);
            blk[0] = int16_t(8 * v);
            if (!s.mpeg1) blk[63] = 1;
            idctPutBlock(pixels, blk, 8);
            bool uniform = true;
            for (int n = 1; n < 64; ++n) uniform = uniform && pixels[n] == pixels[0];
            s.dcOnly[v] = pixels[0];
            s.dcOnlyUniform[v] = uniform;
        }
        s.dcOnlyBuilt = true;
    }
    int16_t* blk = s.blocks + int64_t(k) * s.blockCount * 64;
    for (int b = 0; b < s.blockCount; ++b, blk += 64) {
        const Place p = placeOf(b, s.chromaFormat, field, s.width, s.chromaWidth);
        const int64_t at = (p.plane == 0 ? o.luma : o.chroma) + p.offset;
        uint8_t* rec = s.curRef->plane[p.plane] + at;
        if (masks[b] == 0 && s.intraDcPrecision == 0) {
            const int v = blk[0] + 128;  // the quantised DC with the 128 prediction folded in
            if (v >= 0 && v < 256 && s.dcOnlyUniform[v]) {
                for (int y = 0; y < 8; ++y) std::memset(rec + int64_t(y) * p.stride, s.dcOnly[v], 8);
                continue;
            }
        }
        qkz_enc::dequantIntraMasked(blk, blk, s.intraDcPrecision, s.intraMatrix, mb.mquant, s.mpeg1, masks[b]);
        blk[0] = int16_t(blk[0] + 1024);
        idctPutBlock(rec, blk, p.stride);
    }
}
