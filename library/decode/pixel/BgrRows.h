// The row kernel of the BMP writer: a row of pixels rewritten as the blue, green, red byte
// triples a BMP file stores.
#pragma once

#include <cstdint>

namespace qkz_pixel {
// Writes `width` pixels to out as B, G, R byte triples (3 x width bytes) from src, whose pixels
// are Bytes (3 or 4) bytes each with red, green and blue at the byte places R, G and B. Reads
// exactly Bytes x width bytes of src; out must not overlap src. The same bytes on every level.
// Built for the four orders the writer uses: <0,1,2,3> RGB, <2,1,0,3> BGR, <1,2,3,4> XRGB and
// <3,2,1,4> XBGR.
template <int R, int G, int B, int Bytes>
void rowToBGR(const uint8_t* src, uint8_t* out, int32_t width);
}  // namespace qkz_pixel
