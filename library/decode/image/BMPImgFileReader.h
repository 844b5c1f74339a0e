// Reads 8-bit palette BMP files (uncompressed or RLE8) and 24-bit BMP files through the
// reading side of QKZ_BMP; the pixels are decoded to R, G, B rows and then converted to
// Y'CbCr planes or copied into a display image.
#pragma once

#include <string>

#include "decode/image/ImgFileReader.h"

class QKZ_BMPImgFileReader : public QKZ_ImgFileReader {
public:
    QKZ_BMPImgFileReader() : QKZ_BMPImgFileReader(false) {}
    explicit QKZ_BMPImgFileReader(bool prototype) : QKZ_ImgFileReader(prototype) {}

    std::unique_ptr<QKZ_ImgFileReader> clone() const override { return std::make_unique<QKZ_BMPImgFileReader>(); }
    std::string getName() const override { return "BMP"; }
    std::string getExtension() const override { return "bmp"; }
    bool acceptsExtension(const std::string& extension) const override;
    bool canRead(const std::string& fileName) override;
    QKZ_YbrImage* getYbrImage(const std::string& fileName) override;
    QKZ_RGBImage* getRGBImage(const std::string& fileName) override;
    QKZ_BGRImage* getBGRImage(const std::string& fileName) override;
    QKZ_XRGBImage* getXRGBImage(const std::string& fileName) override;
    QKZ_XBGRImage* getXBGRImage(const std::string& fileName) override;

    // Sizes of the last picture.
    int32_t lastCodedWidth = 0;
    int32_t lastCodedHeight = 0;
    int32_t lastWidth = 0;
    int32_t lastHeight = 0;

private:
    template <class T>
    T* getDisplay(const std::string& fileName);
};
