// Reads binary portable pixmaps (magic P6) of up to 8191 x 8191 pixels with samples of at
// most 8 bits. It keeps no cache keys: every call reads the file again.
#pragma once

#include <cstdio>
#include <string>

#include "decode/image/ImgFileReader.h"

class QKZ_PPMImgFileReader : public QKZ_ImgFileReader {
public:
    QKZ_PPMImgFileReader() : QKZ_PPMImgFileReader(false) {}
    explicit QKZ_PPMImgFileReader(bool prototype) : QKZ_ImgFileReader(prototype) {}

    std::unique_ptr<QKZ_ImgFileReader> clone() const override { return std::make_unique<QKZ_PPMImgFileReader>(); }
    std::string getName() const override { return "PPM"; }
    std::string getExtension() const override { return "ppm"; }
    bool acceptsExtension(const std::string& extension) const override;
    bool canRead(const std::string& fileName) override;
    QKZ_YbrImage* getYbrImage(const std::string& fileName) override;
    QKZ_RGBImage* getRGBImage(const std::string& fileName) override;
    QKZ_BGRImage* getBGRImage(const std::string& fileName) override;
    QKZ_XRGBImage* getXRGBImage(const std::string& fileName) override;
    QKZ_XBGRImage* getXBGRImage(const std::string& fileName) override;

    // Reads one decimal number of the header (line feeds and whole comment lines before it,
    // then white space, are skipped; the byte after it is consumed). 0, or -1 on failure,
    // also for a number of more than 5 digits.
    static int readPPMNumber(FILE* file, int& number);
    // Opens a P6 file and reads its header; the file is left at the raster. Null (nothing
    // open) when the header is not that of a raw pixmap within the limits.
    FILE* openPPM(const std::string& fileName, int& width, int& height, uint8_t& raw);

    // Sizes of the last picture, the last header's kind and maximum sample value.
    int32_t lastCodedWidth = 0;
    int32_t lastCodedHeight = 0;
    int32_t lastWidth = 0;
    int32_t lastHeight = 0;
    uint8_t isRaw = 0;
    int maxValue = 255;

private:
    template <class T>
    T* getDisplay(const std::string& fileName);
    // Opens the file and checks that its raster is all there; pushes the failure.
    FILE* openForReading(const std::string& fileName, int& width, int& height);
    // Brings samples of another maximum than 255 to the 0..255 range.
    void scaleSamples(uint8_t* samples, size_t count) const;
};
