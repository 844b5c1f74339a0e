// Pictures as interleaved 8-bit pixels in one of four byte orders: what DUMP writes as image
// files and what the streaming encoders take. Rows are stored top first without padding;
// codedWidth and codedHeight equal width and height.
#pragma once

#include <cstdint>
#include <string>

#include "decode/image/Image.h"
#include "decode/image/YbrImage.h"

class QKZ_DisplayImage : public QKZ_Image {
public:
    // Byte order codes returned by getPixelFormat.
    enum PixelFormat { kRGB = 0, kBGR = 1, kXRGB = 2, kXBGR = 3 };

    ~QKZ_DisplayImage() override;
    QKZ_DisplayImage(const QKZ_DisplayImage&) = delete;
    QKZ_DisplayImage& operator=(const QKZ_DisplayImage&) = delete;

    // Refills the buffer from a picture of the same size: the area inside both this image
    // and the picture's coded planes is converted, the rest is left as it was. A picture whose
    // allocation failed gives a white image. colourA and colourB have no effect.
    virtual void fromYbr(const QKZ_YbrImage& source, float colourA, float colourB) = 0;
    virtual int getPixelFormat() const = 0;
    // The caller keeps row and column inside the image; they are not tested.
    virtual void getPixel(int row, int column, int& r, int& g, int& b) const = 0;
    virtual void fill(uint8_t r, uint8_t g, uint8_t b) = 0;
    // Each value is clamped to 0..255; the 4-byte orders write 255 into the X byte.
    virtual void setPixel(int row, int column, int r, int g, int b) = 0;
    // Uncompressed RGB TIFF and 24-bit BMP. 0 on success, -1 with a record otherwise.
    virtual int saveToTiff(const std::string& fileName) const = 0;
    virtual int saveToBMP(const std::string& fileName) const = 0;

    uint8_t* pixels = nullptr;
    int32_t bytesPerPixel = 3;

protected:
    // A white width x height image ("Out of memory." and allocFailed on failure).
    QKZ_DisplayImage(int32_t width, int32_t height, int32_t bytesPerPixel);
    // Converted from a picture at its size times the scales; a scaleY not above 0 takes
    // scaleX. Scales of exactly 1.0 convert directly; others convert at the picture's size
    // and then scale with smoothing.
    QKZ_DisplayImage(const QKZ_YbrImage& source, float scaleX, float scaleY, int32_t bytesPerPixel,
                     int pixelFormat);

    // Shared bodies of the per-class operations, for the byte order given.
    void convertFrom(const QKZ_YbrImage& source, int pixelFormat);
    void readPixel(int row, int column, int& r, int& g, int& b, int pixelFormat) const;
    void fillWith(uint8_t r, uint8_t g, uint8_t b, int pixelFormat);
    void writePixel(int row, int column, int r, int g, int b, int pixelFormat);
    int writeTiff(const std::string& fileName, const char* className, int pixelFormat) const;

private:
    void allocate();
};

class QKZ_RGBImage : public QKZ_DisplayImage {
public:
    QKZ_RGBImage(int32_t width, int32_t height);
    QKZ_RGBImage(const QKZ_YbrImage& source, float scaleX, float scaleY, float colourA, float colourB);

    void fromYbr(const QKZ_YbrImage& source, float colourA, float colourB) override;
    int getPixelFormat() const override { return kRGB; }
    void getPixel(int row, int column, int& r, int& g, int& b) const override;
    void fill(uint8_t r, uint8_t g, uint8_t b) override;
    void setPixel(int row, int column, int r, int g, int b) override;
    int saveToTiff(const std::string& fileName) const override;
    int saveToBMP(const std::string& fileName) const override;
    // Baseline JPEG at the library's default quality (4:2:0). 0, or -1 with a record.
    int saveToJPEG(const std::string& fileName) const;
};

class QKZ_BGRImage : public QKZ_DisplayImage {
public:
    QKZ_BGRImage(int32_t width, int32_t height);
    QKZ_BGRImage(const QKZ_YbrImage& source, float scaleX, float scaleY, float colourA, float colourB);

    void fromYbr(const QKZ_YbrImage& source, float colourA, float colourB) override;
    int getPixelFormat() const override { return kBGR; }
    void getPixel(int row, int column, int& r, int& g, int& b) const override;
    void fill(uint8_t r, uint8_t g, uint8_t b) override;
    void setPixel(int row, int column, int r, int g, int b) override;
    int saveToTiff(const std::string& fileName) const override;
    int saveToBMP(const std::string& fileName) const override;
};

class QKZ_XRGBImage : public QKZ_DisplayImage {
public:
    QKZ_XRGBImage(int32_t width, int32_t height);
    QKZ_XRGBImage(const QKZ_YbrImage& source, float scaleX, float scaleY, float colourA, float colourB);

    void fromYbr(const QKZ_YbrImage& source, float colourA, float colourB) override;
    int getPixelFormat() const override { return kXRGB; }
    void getPixel(int row, int column, int& r, int& g, int& b) const override;
    void fill(uint8_t r, uint8_t g, uint8_t b) override;
    void setPixel(int row, int column, int r, int g, int b) override;
    int saveToTiff(const std::string& fileName) const override;
    int saveToBMP(const std::string& fileName) const override;
};

class QKZ_XBGRImage : public QKZ_DisplayImage {
public:
    QKZ_XBGRImage(int32_t width, int32_t height);
    QKZ_XBGRImage(const QKZ_YbrImage& source, float scaleX, float scaleY, float colourA, float colourB);

    void fromYbr(const QKZ_YbrImage& source, float colourA, float colourB) override;
    int getPixelFormat() const override { return kXBGR; }
    void getPixel(int row, int column, int& r, int& g, int& b) const override;
    void fill(uint8_t r, uint8_t g, uint8_t b) override;
    void setPixel(int row, int column, int r, int g, int b) override;
    int saveToTiff(const std::string& fileName) const override;
    int saveToBMP(const std::string& fileName) const override;
};
