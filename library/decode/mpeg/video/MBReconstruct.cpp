// Reconstruction of parsed macroblocks into pictures: intra blocks straight through the
// inverse transform, predicted macroblocks by motion compensation from one or two references
// plus the inverse-transformed residual.
#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/pixel/BlockPlace.h"
#include "decode/pixel/Dct.h"
#include "decode/pixel/Memory.h"
#include "decode/pixel/Predict.h"

namespace {

inline int blockKind(int w, int h) {
    if (w == 16) return h == 16 ? kQkzBlock16x16 : kQkzBlock16x8;
    return h == 16 ? kQkzBlock8x16 : h == 8 ? kQkzBlock8x8 : kQkzBlock8x4;
}

inline int clampInt(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Asks for the reference lines that the macroblocks a few places to the right will most likely
// read (the same vector, one cache line further on). A quarter of the block's rows at a time,
// chosen by the column, so that every row comes up once in four macroblocks: a 64-byte line
// holds four luminance (eight chrominance) macroblock widths. A hint only: the samples decoded
// do not depend on it, and a prefetch past a plane's end does not fault.
// Rows is the block's row count.
template <int Rows>
inline void prefetchAhead(const uint8_t* from, ptrdiff_t stride, int column) {
    constexpr int step = Rows >> 2;
    const uint8_t* p = from + (column & 3) * step * stride + 64;
    for (int i = 0; i < step; ++i) __builtin_prefetch(p + i * stride);
}

// One block prediction inside a plane of planeW x planeH samples (rows `stride` bytes apart):
// the block of w x h at (bx, by) from the reference at half-sample vector (x2, y2). The
// position is clamped so that every sample read, the extra half-sample row and column
// included, lies inside the plane. kernels holds the operation's kernels ([kind][half flags]).
inline void predictPlane(const QKZ_PredictKernel (*kernels)[4], const uint8_t* ref, uint8_t* dst, int bx, int by, int w,
                         int h, int x2, int y2, int stride, int planeW, int planeH) {
    if (planeW < w || planeH < h) return;
    const int px = clampInt(2 * bx + x2, 0, 2 * (planeW - w));
    const int py = clampInt(2 * by + y2, 0, 2 * (planeH - h));
    const ptrdiff_t s = stride;
    kernels[blockKind(w, h)][(px & 1) + 2 * (py & 1)](ref + (py >> 1) * s + (px >> 1), dst + by * s + bx, s);
}

// Chroma area of a macroblock and the chroma plane's row length.
struct ChromaShape {
    int w, h, stride, planeH;
};

inline ChromaShape chromaShape(int chromaFormat, int stride, int codedHeight) {
    ChromaShape c;
    c.w = chromaFormat == QKZ_CHROMA_444 ? 16 : 8;
    c.h = chromaFormat == QKZ_CHROMA_420 ? 8 : 16;
    c.stride = chromaFormat == QKZ_CHROMA_444 ? stride : stride / 2;
    c.planeH = chromaFormat == QKZ_CHROMA_420 ? codedHeight / 2 : codedHeight;
    return c;
}

}  // namespace

void QKZ_Macroblock::fill(QKZ_YbrImage* image, int stride) {
    const int cf = coding ? coding->chromaFormat : QKZ_CHROMA_420;
    ChromaShape c = chromaShape(cf, stride, image->codedHeight);
    qkzFillRect(16, image->yPlane + (row * stride + column) * 16, stride, 16, 16);
    int off = row * c.stride * c.h + column * c.w;
    qkzFillRect(128, image->cbPlane + off, c.stride, c.w, c.h);
    qkzFillRect(128, image->crPlane + off, c.stride, c.w, c.h);
}

using qkz_pixel::BlockPlace;

void QKZ_Macroblock::decodeIntra(QKZ_YbrImage* image, int stride) {
    if (!parsed || !coding) {
        fill(image, stride);
        return;
    }
    const int cf = coding->chromaFormat;
    ChromaShape c = chromaShape(cf, stride, image->codedHeight);
    uint8_t* base[3] = {image->yPlane + (row * stride + column) * 16,
                        image->cbPlane + row * c.stride * c.h + column * c.w,
                        image->crPlane + row * c.stride * c.h + column * c.w};
    bool fieldDct = dct_type != 0;
    for (int b = 0; b < blockCount; ++b) {
        BlockPlace p = qkz_pixel::blockPlaceOf(b, cf, fieldDct, stride, c.stride);
        idctPutBlock(base[p.plane] + p.offset, blocks[b].coefficients, p.stride);
    }
}

void QKZ_Macroblock::addResidual(QKZ_YbrImage* image, int stride) {
    const int cf = coding->chromaFormat;
    ChromaShape c = chromaShape(cf, stride, image->codedHeight);
    uint8_t* base[3] = {image->yPlane + (row * stride + column) * 16,
                        image->cbPlane + row * c.stride * c.h + column * c.w,
                        image->crPlane + row * c.stride * c.h + column * c.w};
    bool fieldDct = dct_type != 0;
    for (int b = 0; b < blockCount; ++b) {
        if (!blockCoded[b]) continue;
        BlockPlace p = qkz_pixel::blockPlaceOf(b, cf, fieldDct, stride, c.stride);
        idctAddBlock(base[p.plane] + p.offset, blocks[b].coefficients, p.stride);
    }
}

namespace {

// predictInto for the formats other than 4:2:0, kept out of line so that the common path pays
// for none of its registers.
__attribute__((noinline)) void predictOther(const QKZ_PredictKernel (*kernels)[4], int cf, int column, int row,
                                            QKZ_YbrImage* dst, const QKZ_YbrImage* ref, int x, int y, int stride,
                                            int dstField, int refField, bool fieldMode) {
    const int H = dst->codedHeight;
    const int W = stride;
    // Luminance.
    if (fieldMode) {
        predictPlane(kernels, ref->yPlane + refField * stride, dst->yPlane + dstField * stride, column * 16, row * 8, 16, 8,
                     x, y, 2 * stride, W, H / 2);
    } else {
        predictPlane(kernels, ref->yPlane, dst->yPlane, column * 16, row * 16, 16, 16, x, y, stride, W, H);
    }
    // Chrominance.
    ChromaShape c = chromaShape(cf, stride, H);
    int cx = cf == QKZ_CHROMA_444 ? x : x / 2;
    int cy = cf == QKZ_CHROMA_420 ? y / 2 : y;
    int cw = c.stride;
    const uint8_t* refPlanes[2] = {ref->cbPlane, ref->crPlane};
    uint8_t* dstPlanes[2] = {dst->cbPlane, dst->crPlane};
    for (int i = 0; i < 2; ++i) {
        if (fieldMode) {
            predictPlane(kernels, refPlanes[i] + refField * c.stride, dstPlanes[i] + dstField * c.stride, column * c.w,
                         row * (c.h / 2), c.w, c.h / 2, cx, cy, 2 * c.stride, cw, c.planeH / 2);
        } else {
            predictPlane(kernels, refPlanes[i], dstPlanes[i], column * c.w, row * c.h, c.w, c.h, cx, cy, c.stride, cw,
                         c.planeH);
        }
    }
}

}  // namespace

namespace {

// predictInto for 4:2:0, a frame (Field false) or one field (Field true) of the macroblock:
// the block sizes fixed; both chrominance planes share one clamped position. The same clamps
// and kernels as predictPlane.
template <bool Field>
inline void predict420(const QKZ_PredictKernel (*kernels)[4], int column, int row, QKZ_YbrImage* dst,
                       const QKZ_YbrImage* ref, int x, int y, int stride, int dstField, int refField) {
    constexpr int f = Field ? 1 : 0;
    constexpr int lh = 16 >> f;
    constexpr int ch = 8 >> f;
    const int H = dst->codedHeight;
    const int W = stride;
    const int refRow = Field ? refField : 0, dstRow = Field ? dstField : 0;
    const ptrdiff_t ls = ptrdiff_t(stride) << f;
    const int lph = H >> f;
    if (W >= 16 && lph >= lh) {
        const int bx = column * 16, by = row * lh;
        const int px = clampInt(2 * bx + x, 0, 2 * (W - 16));
        const int py = clampInt(2 * by + y, 0, 2 * (lph - lh));
        const uint8_t* from = ref->yPlane + refRow * stride + (py >> 1) * ls + (px >> 1);
        uint8_t* to = dst->yPlane + dstRow * stride + by * ls + bx;
        kernels[Field ? kQkzBlock16x8 : kQkzBlock16x16][(px & 1) + 2 * (py & 1)](from, to, ls);
        prefetchAhead<lh>(from, ls, column);
        prefetchAhead<lh>(to, ls, column);
    }
    const int cs = stride / 2;
    const ptrdiff_t css = ptrdiff_t(cs) << f;
    const int cph = (H / 2) >> f;
    if (cs >= 8 && cph >= ch) {
        const int bx = column * 8, by = row * ch;
        const int px = clampInt(2 * bx + x / 2, 0, 2 * (cs - 8));
        const int py = clampInt(2 * by + y / 2, 0, 2 * (cph - ch));
        const QKZ_PredictKernel k = kernels[Field ? kQkzBlock8x4 : kQkzBlock8x8][(px & 1) + 2 * (py & 1)];
        const ptrdiff_t from = refRow * cs + (py >> 1) * css + (px >> 1);
        const ptrdiff_t to = dstRow * cs + by * css + bx;
        k(ref->cbPlane + from, dst->cbPlane + to, css);
        k(ref->crPlane + from, dst->crPlane + to, css);
        prefetchAhead<ch>(ref->cbPlane + from, css, column);
        prefetchAhead<ch>(ref->crPlane + from, css, column);
    }
}

}  // namespace

void QKZ_Macroblock::predictInto(QKZ_YbrImage* dst, const QKZ_YbrImage* ref, int x, int y, int stride, int dstField,
                                 int refField, bool fieldMode, bool average) {
    const int cf = coding ? coding->chromaFormat : QKZ_CHROMA_420;
    const QKZ_PredictKernel(*kernels)[4] = qkzPredictKernels().kernel[average ? 1 : 0];
    if (cf == QKZ_CHROMA_420) {
        if (fieldMode) predict420<true>(kernels, column, row, dst, ref, x, y, stride, dstField, refField);
        else predict420<false>(kernels, column, row, dst, ref, x, y, stride, 0, 0);
        return;
    }
    predictOther(kernels, cf, column, row, dst, ref, x, y, stride, dstField, refField, fieldMode);
}

void QKZ_Macroblock::predict(QKZ_YbrImage* dst, const QKZ_YbrImage* ref, int x, int y, int stride, int dstField,
                             int refField, bool fieldMode) {
    predictInto(dst, ref, x, y, stride, dstField, refField, fieldMode, false);
}

void QKZ_Macroblock::predictAverage(QKZ_YbrImage* dst, const QKZ_YbrImage* ref, int x, int y, int stride, int dstField,
                                    int refField, bool fieldMode) {
    predictInto(dst, ref, x, y, stride, dstField, refField, fieldMode, true);
}

// One direction's prediction (s 0 forward, 1 backward), replacing or averaging.
void QKZ_Macroblock::predictDirection(QKZ_YbrImage* image, const QKZ_YbrImage* ref, int s, bool average, int stride) {
    int scale = (s == 0 ? coding->fullPelForward : coding->fullPelBackward) ? 2 : 1;
    int x0 = vectors[vi(0, s, 0)] * scale;
    int y0 = vectors[vi(0, s, 1)] * scale;
    if (motionType == kMotionField || motionType == kMotion16x8) {
        int x1 = vectors[vi(1, s, 0)] * scale;
        int y1 = vectors[vi(1, s, 1)] * scale;
        predictInto(image, ref, x0, y0 >> 1, stride, 0, fieldSelect[s], true, average);
        predictInto(image, ref, x1, y1 >> 1, stride, 1, fieldSelect[2 + s], true, average);
    } else {
        predictInto(image, ref, x0, y0, stride, 0, 0, false, average);
    }
}

void QKZ_Macroblock::decodeForward(QKZ_YbrImage* image, const QKZ_YbrImage* forward, int stride) {
    if (!parsed || !forward || !coding) {
        fill(image, stride);
        return;
    }
    if (motionType == kMotionDualPrime) {
        int x = vectors[vi(0, 0, 0)];
        int y = vectors[vi(0, 0, 1)] >> 1;  // field units
        int dx = dmvector[0];
        int dy = dmvector[1];
        predictInto(image, forward, x, y, stride, 0, 0, true, false);
        predictInto(image, forward, x, y, stride, 1, 1, true, false);
        int x1 = ((x + (x > 0 ? 1 : 0)) >> 1) + dx;
        int x3 = x1 + x;
        if (coding->topFieldFirst) {
            int y1 = ((y + (y > 0 ? 1 : 0)) >> 1) + dy - 1;
            predictInto(image, forward, x1, y1, stride, 0, 1, true, true);
            predictInto(image, forward, x3, y1 + y + 2, stride, 1, 0, true, true);
        } else {
            int y1 = ((y + (y > 0 ? 1 : 0)) >> 1) + dy + 1;
            predictInto(image, forward, x1, y1, stride, 1, 0, true, true);
            predictInto(image, forward, x3, y1 + y - 2, stride, 0, 1, true, true);
        }
    } else {
        predictDirection(image, forward, 0, false, stride);
    }
    if (!skipped) addResidual(image, stride);
}

void QKZ_Macroblock::decodeBackward(QKZ_YbrImage* image, const QKZ_YbrImage* backward, int stride) {
    if (!parsed || !backward || !coding) {
        fill(image, stride);
        return;
    }
    predictDirection(image, backward, 1, false, stride);
    if (!skipped) addResidual(image, stride);
}

void QKZ_Macroblock::decodeBidirectional(QKZ_YbrImage* image, const QKZ_YbrImage* forward,
                                         const QKZ_YbrImage* backward, int stride) {
    if (!parsed || !forward || !backward || !coding) {
        fill(image, stride);
        return;
    }
    // Field by field the order is top forward, top backward, bottom forward, bottom backward;
    // each field's two predictions touch only that field, so doing each direction whole gives
    // the same samples.
    predictDirection(image, forward, 0, false, stride);
    predictDirection(image, backward, 1, true, stride);
    if (!skipped) addResidual(image, stride);
}

void QKZ_Macroblock::copyFromReference(QKZ_YbrImage* image, const QKZ_YbrImage* reference, int stride) {
    if (!reference || !coding) {
        fill(image, stride);
        return;
    }
    for (int& v : vectors) v = 0;
    predictInto(image, reference, 0, 0, stride, 0, 0, false, false);
}
