// A picture as three 8-bit planes of Y', Cb and Cr: what the decoder writes, the encoder
// reads, the still readers produce and the display images convert.
#pragma once

#include <cstdint>
#include <string>

#include "decode/image/Image.h"
#include "decode/pixel/ChromaFormat.h"

class QKZ_YbrImage : public QKZ_Image {
public:
    // Allocates the planes (their contents are not initialised). On failure pushes
    // "Out of memory." and leaves allocFailed at 1; a negative size fails the same way.
    QKZ_YbrImage(int32_t width, int32_t height, int32_t codedWidth, int32_t codedHeight,
                 int32_t chromaFormat);
    // Same sizes and format as source, new planes; the source's planes are copied whole when
    // copy is set and left uninitialised otherwise.
    QKZ_YbrImage(const QKZ_YbrImage& source, bool copy);
    ~QKZ_YbrImage() override;

    QKZ_YbrImage(const QKZ_YbrImage&) = delete;
    QKZ_YbrImage& operator=(const QKZ_YbrImage&) = delete;

    uint8_t* getYPlane() { return yPlane; }
    const uint8_t* getYPlane() const { return yPlane; }
    uint8_t* getCbPlane() { return cbPlane; }
    const uint8_t* getCbPlane() const { return cbPlane; }
    uint8_t* getCrPlane() { return crPlane; }
    const uint8_t* getCrPlane() const { return crPlane; }

    // Chroma plane shape: full width for 4:4:4, else half (rounded up); half height (rounded
    // up) for 4:2:0, else full. Any format other than 1, 2, 3 has the 4:2:2 shape.
    int32_t chromaWidth() const;
    int32_t chromaHeight() const;
    int64_t lumaBytes() const { return int64_t(codedWidth) * codedHeight; }
    int64_t chromaBytes() const { return int64_t(chromaWidth()) * chromaHeight(); }

    // Writes a baseline JPEG of the visible area straight from the planes (no colour
    // conversion). 0 on success; -1 with a record on the error stack otherwise.
    virtual int saveToJPEG(const std::string& fileName) const;

    uint8_t* yPlane = nullptr;
    uint8_t* cbPlane = nullptr;
    uint8_t* crPlane = nullptr;
    int32_t chromaFormat = QKZ_CHROMA_420;  // a QKZ_ChromaFormat

private:
    void allocatePlanes();
};
