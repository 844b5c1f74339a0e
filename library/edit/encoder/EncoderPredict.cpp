// Motion-compensated prediction of frame pictures into the prediction store, by the decoding
// process itself: the same half-sample rules, field and dual-prime derivations and chroma
// vectors as a decoder uses, so that the reconstruction equals the decoder's picture.
#include <cstddef>

#include "decode/pixel/Predict.h"
#include "edit/encoder/VideoEncoder.h"
#include "kernel/ErrorStack.h"

namespace {

inline int kindOf(int w, int h) {
    if (w == 16) return h == 16 ? kQkzBlock16x16 : kQkzBlock16x8;
    return h == 16 ? kQkzBlock8x16 : h == 8 ? kQkzBlock8x8 : kQkzBlock8x4;
}

// One macroblock's geometry in the three planes.
struct Geometry {
    int w, cw;        // plane strides (luminance, chroma)
    int bw, bh;       // chroma block of the macroblock
    int i, j;         // luminance sample position
    int ci, cj;       // chroma sample position
    int chromaFormat;
};

// Predicts (or averages into) the macroblock's area of one field (field 0 or 1, reference
// field refField) or of the whole frame (field < 0) with vector (x2, y2) in luminance half
// samples (field vectors in field units).
void predictArea(const QKZ_EncFrame& ref, QKZ_EncFrame& dst, const Geometry& g, int field, int refField, int x2, int y2,
                 bool average) {
    auto one = [&](const uint8_t* r, uint8_t* d, int bx, int by, int bw, int bh, int vx, int vy, int stride) {
        const ptrdiff_t off = static_cast<ptrdiff_t>(by) * stride + bx;
        if (average) averageBlock(r + off, d + off, vx, vy, stride, kindOf(bw, bh));
        else predictBlock(r + off, d + off, vx, vy, stride, kindOf(bw, bh));
    };
    const int cx = g.chromaFormat == QKZ_CHROMA_444 ? x2 : x2 / 2;
    const int cy = g.chromaFormat == QKZ_CHROMA_420 ? y2 / 2 : y2;
    if (field < 0) {
        one(ref.plane[0], dst.plane[0], g.i, g.j, 16, 16, x2, y2, g.w);
        for (int c = 1; c < 3; ++c) one(ref.plane[c], dst.plane[c], g.ci, g.cj, g.bw, g.bh, cx, cy, g.cw);
        return;
    }
    one(ref.plane[0] + static_cast<ptrdiff_t>(refField) * g.w, dst.plane[0] + static_cast<ptrdiff_t>(field) * g.w, g.i,
        g.j / 2, 16, 8, x2, y2, 2 * g.w);
    for (int c = 1; c < 3; ++c)
        one(ref.plane[c] + static_cast<ptrdiff_t>(refField) * g.cw, dst.plane[c] + static_cast<ptrdiff_t>(field) * g.cw,
            g.ci, g.cj / 2, g.bw, g.bh / 2, cx, cy, 2 * g.cw);
}

}  // namespace

void QKZ_VideoEncoder::predictPicture() {
    // Intra macroblocks are predicted by the constant 128, which the DCT type choice and the
    // transforms apply themselves; the store holds only motion-compensated predictions.
    for (int k = 0; k < s.mbCount; ++k) {
        if (!predictMacroblock(k)) {
            s.pictureFailed = true;
            return;
        }
    }
}

bool QKZ_VideoEncoder::predictMacroblock(int k) {
    const QKZ_EncMacroblock& mb = s.mbinfo[k];
    if (mb.macroblockType & qkz_enc::kMbIntra) return true;
    Geometry g;
    g.w = s.width;
    g.cw = s.chromaWidth;
    g.chromaFormat = s.chromaFormat;
    g.bw = s.chromaFormat == QKZ_CHROMA_444 ? 16 : 8;
    g.bh = s.chromaFormat == QKZ_CHROMA_420 ? 8 : 16;
    g.i = 16 * (k % s.mbWidth);
    g.j = 16 * (k / s.mbWidth);
    g.ci = g.bw * (k % s.mbWidth);
    g.cj = g.bh * (k / s.mbWidth);
    const bool forward = (mb.macroblockType & qkz_enc::kMbForward) || s.pictType == QKZ_PICTURE_P;
    const bool backward = (mb.macroblockType & qkz_enc::kMbBackward) != 0;
    if (mb.motionType < 1 || mb.motionType > 3 || (mb.motionType == 3 && backward)) {
        QKZ_PUSH_ERROR("Internal error: macroblock without a motion type.", "VideoEncoder", "encodePicture");
        return false;
    }
    bool average = false;
    for (int sDir = 0; sDir < 2; ++sDir) {
        if (!(sDir == 0 ? forward : backward)) continue;
        const QKZ_EncFrame& ref = sDir == 0 ? s.oldRef : s.newRef;
        switch (mb.motionType) {
            case 2:
                predictArea(ref, s.predict, g, -1, 0, mb.MV[0][sDir][0], mb.MV[0][sDir][1], average);
                break;
            case 1:
                for (int r = 0; r < 2; ++r)
                    predictArea(ref, s.predict, g, r, mb.mvFieldSel[r][sDir], mb.MV[r][sDir][0], mb.MV[r][sDir][1] >> 1,
                                average);
                break;
            default: {
                // Dual prime: each field the average of its same-parity prediction and the
                // opposite-parity one from the derived vector.
                const int x = mb.MV[0][0][0], y = mb.MV[0][0][1] >> 1;
                const int dx = mb.dmvector[0], dy = mb.dmvector[1];
                predictArea(ref, s.predict, g, 0, 0, x, y, false);
                predictArea(ref, s.predict, g, 1, 1, x, y, false);
                const int x1 = ((x + (x > 0 ? 1 : 0)) >> 1) + dx;
                const int x3 = x1 + x;
                if (s.topFieldFirst) {
                    const int y1 = ((y + (y > 0 ? 1 : 0)) >> 1) + dy - 1;
                    predictArea(ref, s.predict, g, 0, 1, x1, y1, true);
                    predictArea(ref, s.predict, g, 1, 0, x3, y1 + y + 2, true);
                } else {
                    const int y1 = ((y + (y > 0 ? 1 : 0)) >> 1) + dy + 1;
                    predictArea(ref, s.predict, g, 1, 0, x1, y1, true);
                    predictArea(ref, s.predict, g, 0, 1, x3, y1 + y - 2, true);
                }
                break;
            }
        }
        average = true;
    }
    return true;
}
