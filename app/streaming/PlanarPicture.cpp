/*
 * Copies a decoded planar picture into one tightly packed I420 buffer, or fills such a buffer with
 * black. The buffer holds the luma plane, then Cb, then Cr, each chroma plane a quarter of the
 * luma size. planarSize guards the copy, since odd sides have no whole number of 2x2 chroma
 * blocks.
 */
#include "app/streaming/PlanarPicture.h"

#include <cstring>

#include "decode/image/YbrImage.h"

namespace qkz_stream {

bool planarSize(int width, int height) { return width >= 2 && height >= 2 && width % 2 == 0 && height % 2 == 0; }

bool copyToI420(const QKZ_YbrImage& p, int width, int height, uint8_t* out) {
    // The coded size is checked as well as the picture size, because the row offsets below step
    // through the coded planes.
    if (!planarSize(width, height) || !p.yPlane || !p.cbPlane || !p.crPlane || p.width < width || p.height < height ||
        p.codedWidth < width || p.codedHeight < height)
        return false;
    const size_t w = size_t(width), h = size_t(height), cw = w / 2, ch = h / 2;
    const size_t lumaStride = size_t(p.codedWidth), chromaStride = size_t(p.chromaWidth());
    for (size_t r = 0; r < h; ++r) std::memcpy(out + r * w, p.yPlane + r * lumaStride, w);
    uint8_t* planes[2] = {out + w * h, out + w * h + cw * ch};
    const uint8_t* from[2] = {p.cbPlane, p.crPlane};
    for (int k = 0; k < 2; ++k) {
        uint8_t* o = planes[k];
        const uint8_t* c = from[k];
        if (p.chromaFormat == QKZ_CHROMA_420) {
            for (size_t r = 0; r < ch; ++r) std::memcpy(o + r * cw, c + r * chromaStride, cw);
        } else if (p.chromaFormat == QKZ_CHROMA_444) {
            for (size_t r = 0; r < ch; ++r) {
                const uint8_t* a = c + 2 * r * chromaStride;
                const uint8_t* b = a + chromaStride;
                // Adding 2 before the shift rounds to nearest: 10, 11, 11, 11 sum to 43 and give
                // 11, not 10.
                for (size_t x = 0; x < cw; ++x)
                    o[r * cw + x] = uint8_t((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
            }
        } else {  // the 4:2:2 shape: full height, half width
            for (size_t r = 0; r < ch; ++r) {
                const uint8_t* a = c + 2 * r * chromaStride;
                const uint8_t* b = a + chromaStride;
                for (size_t x = 0; x < cw; ++x) o[r * cw + x] = uint8_t((a[x] + b[x] + 1) >> 1);
            }
        }
    }
    return true;
}

void blackI420(uint8_t* out, int width, int height) {
    const size_t luma = size_t(width) * size_t(height);
    std::memset(out, 16, luma);
    // Both chroma planes follow the luma in one run: 64x48 has 3072 luma bytes and 1536 chroma
    // bytes.
    std::memset(out + luma, 128, luma / 2);
}

}  // namespace qkz_stream
