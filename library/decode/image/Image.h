// The common base of every picture: Y'CbCr planes (QKZ_YbrImage) and the interleaved display
// images (QKZ_DisplayImage and its four byte orders).
#pragma once

#include <cstdint>

class QKZ_Image {
public:
    virtual ~QKZ_Image() = default;

    int32_t width = 0;        // visible width in pixels
    int32_t height = 0;       // visible height in pixels
    int32_t codedWidth = 0;   // row length in pixels of the luma plane or pixel buffer
    int32_t codedHeight = 0;  // number of allocated rows
    uint8_t allocFailed = 1;  // 1 until every buffer of the image has been obtained

protected:
    QKZ_Image() = default;
    QKZ_Image(const QKZ_Image&) = default;
    QKZ_Image& operator=(const QKZ_Image&) = default;
};

// Rounds a size up to a multiple of 16, in 64 bits so that no value overflows.
inline int64_t qkzRoundUp16(int64_t v) { return (v + 15) / 16 * 16; }
