// Produces pictures of one solid colour for the pseudo file names "_#QKZ#_COLOR_" + red +
// "_" + green + "_" + blue (for example _#QKZ#_COLOR_255_128_0), in the size its user sets
// with setSize (1 x 1 while unset). No file is opened.
#pragma once

#include <cstdint>
#include <string>

#include "decode/image/ImgFileReader.h"

class QKZ_ColorImgGenReader : public QKZ_ImgFileReader {
public:
    QKZ_ColorImgGenReader() : QKZ_ColorImgGenReader(false) {}
    explicit QKZ_ColorImgGenReader(bool prototype) : QKZ_ImgFileReader(prototype) {}

    std::unique_ptr<QKZ_ImgFileReader> clone() const override { return std::make_unique<QKZ_ColorImgGenReader>(); }
    std::string getName() const override { return "COLOR"; }
    std::string getExtension() const override { return ""; }
    bool acceptsExtension(const std::string& extension) const override;
    bool canRead(const std::string& fileName) override;
    QKZ_YbrImage* getYbrImage(const std::string& fileName) override;
    QKZ_RGBImage* getRGBImage(const std::string& fileName) override;
    QKZ_BGRImage* getBGRImage(const std::string& fileName) override;
    QKZ_XRGBImage* getXRGBImage(const std::string& fileName) override;
    QKZ_XBGRImage* getXBGRImage(const std::string& fileName) override;

    // True for a colour name: the exact prefix, then three numbers (an optional sign and
    // decimal digits, within the 32-bit range), each after an underscore; anything after the
    // third number is ignored. Each value keeps its low 8 bits.
    static bool parseColorName(const std::string& name, uint8_t& red, uint8_t& green, uint8_t& blue);

    int32_t lastCodedWidth = 0;
    int32_t lastCodedHeight = 0;
    int32_t lastWidth = 0;
    int32_t lastHeight = 0;
    uint8_t colourR = 0;
    uint8_t colourG = 0;
    uint8_t colourB = 0;

private:
    template <class T>
    T* getDisplay(const std::string& fileName);
};
