// Packed 24-bit B,G,R pictures to planar YUV 4:2:0 (studio range, BT.601 weights): the colour
// step of the streaming encoders, done at the picture's own size before any scaling.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qkz_stream {

// width x height pixels of B,G,R bytes, row r at bgr + r * bgrStride (a negative stride walks a
// bottom-up picture from its last stored row). width and height even and at least 2. Writes
// width x height luma bytes (rows yStride apart) and width/2 x height/2 bytes of each chroma
// plane (rows chromaStride apart); a chroma sample is the conversion of its 2x2 pixels' mean.
// Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16, U = ((-38 R - 74 G + 112 B + 128) >> 8) + 128,
// V = ((112 R - 94 G - 18 B + 128) >> 8) + 128. With simd false the portable kernel runs; both
// give the same bytes.
void bgrToYuv420(const uint8_t* bgr, ptrdiff_t bgrStride, int width, int height, uint8_t* y, ptrdiff_t yStride,
                 uint8_t* u, uint8_t* v, ptrdiff_t chromaStride, bool simd = true);

}  // namespace qkz_stream
