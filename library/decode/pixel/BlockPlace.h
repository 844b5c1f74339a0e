// Where each block of a macroblock lies in its plane, for the block orders of the three chroma
// formats, with frame or field transforms.
#pragma once

#include "decode/pixel/ChromaFormat.h"

namespace qkz_pixel {

// Block b's plane, its first sample relative to the macroblock's origin in that plane, and the
// distance between its rows (bytes).
struct BlockPlace {
    int plane;   // 0 Y, 1 Cb, 2 Cr
    int offset;  // bytes
    int stride;  // bytes between the block's rows
};

// Block b (0..3 luminance, then Cb and Cr alternately: 2, 4 or 8 of them for 4:2:0, 4:2:2 and
// 4:4:4) of a macroblock whose planes have rows stride (luminance) and chromaStride bytes apart;
// with fieldDct the luminance blocks (and the 4:2:2 and 4:4:4 chrominance ones) take every
// other row.
inline BlockPlace blockPlaceOf(int b, int chromaFormat, bool fieldDct, int stride, int chromaStride) {
    BlockPlace p;
    if (b < 4) {
        p.plane = 0;
        const int x = (b & 1) * 8;
        p.offset = fieldDct ? (b >> 1) * stride + x : (b >> 1) * 8 * stride + x;
        p.stride = fieldDct ? 2 * stride : stride;
        return p;
    }
    p.plane = (b & 1) ? 2 : 1;
    if (chromaFormat == QKZ_CHROMA_420) {
        p.offset = 0;
        p.stride = chromaStride;
        return p;
    }
    const int k = (b - 4) >> 1;  // 0 top-left, 1 bottom-left, 2 top-right, 3 bottom-right
    const int x = k >= 2 ? 8 : 0;
    const int y = k & 1;
    p.offset = fieldDct ? y * chromaStride + x : y * 8 * chromaStride + x;
    p.stride = fieldDct ? 2 * chromaStride : chromaStride;
    return p;
}

}  // namespace qkz_pixel
