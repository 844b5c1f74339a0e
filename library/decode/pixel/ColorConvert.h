// Conversion of Y'CbCr planes to interleaved 8-bit display pixels.
//
// Arguments: destination, luma plane, Cb plane, Cr plane, width, height (pixels), destination
// stride, luma stride, chroma stride (bytes; the two chroma planes share one stride). The 4:4:4
// converters use the luma stride for the chroma planes too. 4:2:0 has one chroma sample per 2 × 2
// pixels, 4:2:2 one per horizontal pair. Each converter writes width pixels of each of height
// rows and nothing else; XRGB and XBGR pixels carry 255 in their first byte.
//
// Portable path (every converter): table-driven, Y' = Yt[Y]; R = clamp(Y' + Rv[Cr]),
// G = clamp(Y' + Gu[Cb] + Gv[Cr]), B = clamp(Y' + Bu[Cb]), luma clamped to 16..235 and chroma
// to 16..240 inside the tables.
// SIMD path (ybr420ToBGR and ybr420ToRGB when kernelLevel is 2, width >= 8 and height >= 2):
// 16-bit fixed point, Y2 = mulhi(16Y - 256, 9539), R2 = mulhi(16Cr - 2048, 13079),
// Gv2 = mulhi(16Cr - 2048, -6662), Gu2 = mulhi(16Cb - 2048, -3211), B2 = mulhi(16Cb - 2048, 16535)
// with mulhi(a, k) = floor(a k / 65536); R = sat((Y2 + R2) >> 1), G = sat((Y2 + Gv2 + Gu2) >> 1),
// B = sat((Y2 + B2) >> 1). The two paths may differ by a few levels.
#pragma once

#include <cstdint>

// 4:2:0: B,G,R / R,G,B / 255,B,G,R / 255,R,G,B.
void ybr420ToBGR(uint8_t* destination, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width,
                 int height, int destinationStride, int lumaStride, int chromaStride);
void ybr420ToRGB(uint8_t* destination, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width,
                 int height, int destinationStride, int lumaStride, int chromaStride);
void ybr420ToXBGR(uint8_t* destination, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width,
                 int height, int destinationStride, int lumaStride, int chromaStride);
void ybr420ToXRGB(uint8_t* destination, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width,
                 int height, int destinationStride, int lumaStride, int chromaStride);
// 4:2:2: B,G,R / R,G,B / 255,B,G,R / 255,R,G,B.
void ybr422ToBGR(uint8_t* destination, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width,
                 int height, int destinationStride, int lumaStride, int chromaStride);
void ybr422ToRGB(uint8_t* destination, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width,
                 int height, int destinationStride, int lumaStride, int chromaStride);
void ybr422ToXBGR(uint8_t* destination, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width,
                 int height, int destinationStride, int lumaStride, int chromaStride);
void ybr422ToXRGB(uint8_t* destination, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width,
                 int height, int destinationStride, int lumaStride, int chromaStride);
// 4:4:4: B,G,R / R,G,B / 255,B,G,R / 255,R,G,B.
void ybr444ToBGR(uint8_t* destination, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width,
                 int height, int destinationStride, int lumaStride);
void ybr444ToRGB(uint8_t* destination, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width,
                 int height, int destinationStride, int lumaStride);
void ybr444ToXBGR(uint8_t* destination, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width,
                 int height, int destinationStride, int lumaStride);
void ybr444ToXRGB(uint8_t* destination, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int width,
                 int height, int destinationStride, int lumaStride);

namespace qkz_pixel {
// The portable path's tables (256 entries each), built once on first use.
struct YbrTables {
    int32_t yt[256], rv[256], gu[256], gv[256], bu[256];
};
const YbrTables& ybrTables();
}  // namespace qkz_pixel
