// Prediction, DCT type, transforms and (de)quantisation. The inverse path follows the decoder's
// arithmetic exactly, so that the reconstruction equals what a decoder makes of the stream.
#include <cmath>
#include <cstring>

#include "decode/mpeg/video/Requant.h"
#include "decode/pixel/Dct.h"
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
    if (chromaFormat == 1) {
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
    const int mw = s.chromaFormat == 3 ? 16 : 8, mh = s.chromaFormat == 1 ? 8 : 16;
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

void QKZ_VideoEncoder::predictPicture() {
    const int mw = s.chromaFormat == 3 ? 16 : 8, mh = s.chromaFormat == 1 ? 8 : 16;
    bool allIntra = true;
    for (int k = 0; k < s.mbCount && allIntra; ++k) allIntra = (s.mbinfo[k].macroblockType & qkz_enc::kMbIntra) != 0;
    if (allIntra) {
        std::memset(s.predict.plane[0], 128, size_t(int64_t(s.width) * s.height));
        std::memset(s.predict.plane[1], 128, size_t(int64_t(s.chromaWidth) * s.chromaHeight));
        std::memset(s.predict.plane[2], 128, size_t(int64_t(s.chromaWidth) * s.chromaHeight));
        return;
    }
    for (int j = 0, k = 0; j < s.mbHeight; ++j) {
        for (int i = 0; i < s.mbWidth; ++i, ++k) {
            if (!(s.mbinfo[k].macroblockType & qkz_enc::kMbIntra)) continue;  // predicted macroblocks: motion compensation
            const Origins o = originsOf(s, i, j);
            for (int y = 0; y < 16; ++y) std::memset(s.predict.plane[0] + o.luma + int64_t(y) * s.width, 128, 16);
            for (int c = 1; c < 3; ++c)
                for (int y = 0; y < mh; ++y)
                    std::memset(s.predict.plane[c] + o.chroma + int64_t(y) * s.chromaWidth, 128, size_t(mw));
        }
    }
}

void QKZ_VideoEncoder::chooseDCTType() {
    const int w = s.width;
    for (int j = 0, k = 0; j < s.mbHeight; ++j) {
        for (int i = 0; i < s.mbWidth; ++i, ++k) {
            QKZ_EncMacroblock& mb = s.mbinfo[k];
            if (s.framePredFrameDct) {
                mb.dctType = 0;
                continue;
            }
            const int64_t o = int64_t(16 * j) * w + 16 * i;
            const uint8_t* cur = s.curSrc->plane[0] + o;
            const uint8_t* pred = s.predict.plane[0] + o;
            int64_t s1 = 0, s2 = 0, q1 = 0, q2 = 0, p = 0;
            for (int y = 0; y < 16; y += 2) {
                const uint8_t* c0 = cur + int64_t(y) * w;
                const uint8_t* c1 = c0 + w;
                const uint8_t* p0 = pred + int64_t(y) * w;
                const uint8_t* p1 = p0 + w;
                for (int x = 0; x < 16; ++x) {
                    const int e0 = c0[x] - p0[x], e1 = c1[x] - p1[x];
                    s1 += e0;
                    q1 += e0 * e0;
                    s2 += e1;
                    q2 += e1 * e1;
                    p += e0 * e1;
                }
            }
            const double d = (double(q1) - double(s1) * s1 / 128.0) * (double(q2) - double(s2) * s2 / 128.0);
            if (d <= 0) {
                mb.dctType = 1;
                continue;
            }
            const double r = (double(p) - double(s1) * s2 / 128.0) / std::sqrt(d);
            mb.dctType = r > 0.5 ? 0 : 1;
        }
    }
}

void QKZ_VideoEncoder::forwardTransform() {
    const int bc = s.blockCount;
    for (int j = 0, k = 0; j < s.mbHeight; ++j) {
        for (int i = 0; i < s.mbWidth; ++i, ++k) {
            const Origins o = originsOf(s, i, j);
            const bool field = s.mbinfo[k].dctType != 0;
            int16_t* blk = s.blocks + int64_t(k) * bc * 64;
            for (int b = 0; b < bc; ++b, blk += 64) {
                const Place p = placeOf(b, s.chromaFormat, field, s.width, s.chromaWidth);
                const int64_t at = (p.plane == 0 ? o.luma : o.chroma) + p.offset;
                const uint8_t* cur = s.curSrc->plane[p.plane] + at;
                const uint8_t* pred = s.predict.plane[p.plane] + at;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        blk[y * 8 + x] = int16_t(cur[int64_t(y) * p.stride + x] - pred[int64_t(y) * p.stride + x]);
                fdctBlockInPlace(blk);
            }
        }
    }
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
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
            {
                const int v = pred[int64_t(y) * p.stride + x] + blk[y * 8 + x];
                rec[int64_t(y) * p.stride + x] = v >= -384 && v < 640 ? s.clip[v] : uint8_t(v < 0 ? 0 : 255);
            }
    }
}
