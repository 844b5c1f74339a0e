/*
 * Blends an overlay picture into a base picture in place, one 2x2 luma block at a time. Before a
 * pixel is touched, place fixes where the overlay lands and how much of it is used. In each block
 * the luma loop runs first: it mixes pixels and counts those it leaves alone, and mixChroma then
 * takes its weight from these counts. In between, overlay chroma finer than the base's is averaged
 * down, while coarser chroma has its samples repeated through the index arithmetic. Base samples
 * are read and overwritten on the spot, so a block must not be visited twice.
 */
#include "edit/sources/Overlay.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "decode/image/YbrImage.h"

namespace {

// Toward zero, clamped in double first: a blend of extreme or non-finite values (a NaN
// transparency) must not reach an out-of-range conversion.
inline int clampByte(double v) {
    // Written as a negated comparison because any comparison with NaN is false: NaN ends here as 0
    // instead of reaching the cast.
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<int>(v);
}

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// The drawn area: its top-left corner in the base's luma pixels, and its size. The overlay is read
// from its own (0, 0), so shrinking the size drops pixels at its right and bottom.
struct Placement {
    int x = 0, y = 0, w = 0, h = 0;
};

Placement place(const QKZ_YbrImage& base, const QKZ_YbrImage& overlay, int position) {
    Placement p;
    const int dx = base.width - overlay.width;
    const int dy = base.height - overlay.height;
    int ow = overlay.width;
    int oh = overlay.height;
    // An overlay at least as wide as the base keeps x = 0 whatever the position, and the minimum
    // at the end cuts the excess.
    if (dx > 0) {
        switch (position) {
            case QKZ_OVERLAY_N:
            case QKZ_OVERLAY_S:
            case QKZ_OVERLAY_CENTER:
                p.x = dx / 2;
                break;
            case QKZ_OVERLAY_E:
            case QKZ_OVERLAY_NE:
            case QKZ_OVERLAY_SE:
                p.x = dx;
                break;
            default:
                break;
        }
    }
    // With halved chroma columns the area must start on an even x. Base 720 and overlay 101 at E
    // give x = 619; the width drops to 100 and x rises to 620, so the area still ends at 720. An
    // overlay one pixel wide shrinks to 0 and the caller draws nothing.
    if (base.chromaFormat != QKZ_CHROMA_444) {
        if (p.x & 1) --ow;
        if (ow & 1) --ow;
        p.x = (p.x + 1) & ~1;
    }
    if (dy > 0) {
        switch (position) {
            case QKZ_OVERLAY_S:
            case QKZ_OVERLAY_SE:
            case QKZ_OVERLAY_SW:
                p.y = dy;
                break;
            case QKZ_OVERLAY_E:
            case QKZ_OVERLAY_W:
            case QKZ_OVERLAY_CENTER:
                p.y = dy / 2;
                break;
            default:
                break;
        }
    }
    // Only 4:2:0 halves the chroma rows, so 4:2:2 may keep an odd y or height.
    if (base.chromaFormat == QKZ_CHROMA_420) {
        if (p.y & 1) --oh;
        if (oh & 1) --oh;
        p.y = (p.y + 1) & ~1;
    }
    // The base's own size may be odd, so the area can still end in half a block.
    p.w = std::min(base.width, ow);
    p.h = std::min(base.height, oh);
    return p;
}

// One chroma sample of the base mixed with an overlay value; f is the keyed share of the block.
inline void mixChroma(uint8_t& b, int overlay, double t, double f) {
    if (f >= 1.0) return;
    const double base = double(b) - 128.0;
    if (f <= 0.0) {
        b = static_cast<uint8_t>(clampByte(base * (1.0 - t) + (overlay - 128) * t + 128.0));
        return;
    }
    // Two steps: the full mix is truncated to a whole value, then weighed against the old sample
    // by the keyed share. Base 100, overlay 200, t = 0.5, f = 0.5: m = 150 - 128 = 22, and 22 *
    // 0.5 - 28 * 0.5 + 128 = 125.
    const int m = clampByte((overlay - 128) * t + base * (1.0 - t) + 128.0) - 128;
    b = static_cast<uint8_t>(clampByte(m * (1.0 - f) + base * f + 128.0));
}

}  // namespace

void compositeOverlay(QKZ_YbrImage* base, const QKZ_YbrImage* overlay, const QKZ_OverlayInfo* info) {
    if (!base || !overlay || !info || base->allocFailed || overlay->allocFailed) return;
    if (base->width <= 0 || base->height <= 0 || overlay->width <= 0 || overlay->height <= 0) return;
    const int bf = base->chromaFormat;
    const int of = overlay->chromaFormat;
    const Placement area = place(*base, *overlay, info->position);
    if (area.w <= 0 || area.h <= 0) return;

    const double t = double(info->transparency);
    const bool keying = info->y >= 0;
    const int keyY = info->y, keyCb = info->cb, keyCr = info->cr;

    const int bStride = base->codedWidth, bRows = base->codedHeight;
    const int bcStride = base->chromaWidth(), bcRows = base->chromaHeight();
    const int oStride = overlay->codedWidth;
    const int ocw = overlay->chromaWidth(), och = overlay->chromaHeight();
    const bool overlay444 = of == QKZ_CHROMA_444;
    const bool overlay420 = of == QKZ_CHROMA_420;
    const int divisor = bf == QKZ_CHROMA_420 ? 4 : 2;

    for (int oy = 0; oy < area.h; oy += 2) {
        const int by = area.y + oy;
        // Overlay chroma rows of this block row.
        const int oc1 = clampIndex(overlay420 ? oy / 2 : oy, och);
        // 4:2:0 overlay chroma has one row per block, so both indices agree; otherwise the clamp
        // repeats the last row when the height is odd.
        const int oc2 = clampIndex(overlay420 ? oy / 2 : oy + 1, och);
        // Base chroma rows of this block row.
        const int bc1 = bf == QKZ_CHROMA_420 ? (area.y + 1) / 2 + oy / 2 : by;
        const int bc2 = by + 1;
        for (int ox = 0; ox < area.w; ox += 2) {
            const int bx = area.x + ox;
            const int ocA = clampIndex(overlay444 ? ox : ox / 2, ocw);
            const int ocB = overlay444 ? clampIndex(ox + 1, ocw) : ocA;
            int cbA = overlay->cbPlane[oc1 * ocw + ocA], cbB = overlay->cbPlane[oc1 * ocw + ocB];
            int crA = overlay->crPlane[oc1 * ocw + ocA], crB = overlay->crPlane[oc1 * ocw + ocB];
            int cb2A = overlay->cbPlane[oc2 * ocw + ocA], cb2B = overlay->cbPlane[oc2 * ocw + ocB];
            int cr2A = overlay->crPlane[oc2 * ocw + ocA], cr2B = overlay->crPlane[oc2 * ocw + ocB];

            // Luma, in the order top-left, bottom-left, top-right, bottom-right.
            int counter[4] = {0, 0, 0, 0};
            const int dxs[4] = {0, 0, 1, 1};
            const int dys[4] = {0, 1, 0, 1};
            // Copied before the averaging further down changes these variables, so the key test
            // sees the overlay's chroma at its own resolution.
            const int cbs[4] = {cbA, cb2A, cbB, cb2B};
            const int crs[4] = {crA, cr2A, crB, cr2B};
            for (int k = 0; k < 4; ++k) {
                const int px = ox + dxs[k], py = oy + dys[k];
                int slot;
                // A slot stands for one chroma sample of the base: 4:2:0 has one for the whole
                // block, 4:2:2 one per row (slots 0 and 2), 4:4:4 one per pixel.
                if (bf == QKZ_CHROMA_420) slot = 0;
                else if (bf == QKZ_CHROMA_422) slot = dys[k] ? 2 : 0;
                else slot = dys[k] * 2 + dxs[k];
                // Outside the area (the odd last row or column): the picture stays.
                if (px >= area.w || py >= area.h || bx + dxs[k] >= bStride || by + dys[k] >= bRows) {
                    ++counter[slot];
                    continue;
                }
                uint8_t& b = base->yPlane[(by + dys[k]) * bStride + bx + dxs[k]];
                const int ov = overlay->yPlane[py * oStride + px];
                // In 64 bits: the key colour comes from the list and may lie anywhere in int.
                if (keying && std::llabs(int64_t(ov) - keyY) < 10 && std::llabs(int64_t(cbs[k]) - keyCb) < 10 &&
                    std::llabs(int64_t(crs[k]) - keyCr) < 10) {
                    ++counter[slot];
                    continue;
                }
                // The cast truncates: 16 mixed with 235 at t = 0.5 gives 125.5 and is stored as
                // 125.
                b = static_cast<uint8_t>(clampByte((1.0 - t) * b + t * ov));
            }

            // Horizontal averaging first, then vertical, each rounding down. For 4:4:4 onto 4:2:0,
            // 100 and 103 become 101; with 110 from the row below, the result is 105.
            if (bf != QKZ_CHROMA_444 && overlay444) {
                cbA = cbB = (cbA + cbB) / 2;
                cb2A = cb2B = (cb2A + cb2B) / 2;
                crA = crB = (crA + crB) / 2;
                cr2A = cr2B = (cr2A + cr2B) / 2;
            }
            if (bf == QKZ_CHROMA_420 && !overlay420) {
                cbA = cb2A = (cbA + cb2A) / 2;
                cbB = cb2B = (cbB + cb2B) / 2;
                crA = cr2A = (crA + cr2A) / 2;
                crB = cr2B = (crB + cr2B) / 2;
            }

            // area.x is already even when chroma columns are halved: x = 620 with ox = 4 gives
            // column 312.
            const int bcx = bf == QKZ_CHROMA_444 ? bx : (area.x + 1) / 2 + ox / 2;
            auto mixAt = [&](int row, int col, int cb, int cr, int slot) {
                // The column needs its own test, since one past the stride would land on the start
                // of the next row.
                if (row >= bcRows || col >= bcStride) return;
                const double f = double(counter[slot]) / divisor;
                mixChroma(base->cbPlane[row * bcStride + col], cb, t, f);
                mixChroma(base->crPlane[row * bcStride + col], cr, t, f);
            };
            mixAt(bc1, bcx, cbA, crA, 0);
            if (bf == QKZ_CHROMA_444) mixAt(bc1, bcx + 1, cbB, crB, 1);
            if (bf != QKZ_CHROMA_420) mixAt(bc2, bcx, cb2A, cr2A, 2);
            if (bf == QKZ_CHROMA_444) mixAt(bc2, bcx + 1, cb2B, cr2B, 3);
        }
    }
}
