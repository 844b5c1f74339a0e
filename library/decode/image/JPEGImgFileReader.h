// Reads three-component Y'CbCr JPEG files straight into the planes of a QKZ_YbrImage with
// libjpeg's raw-data interface: no colour conversion and no chroma resampling, so the
// picture keeps the file's own chroma format (4:2:0, 4:2:2 or 4:4:4). The full-range samples
// of the file are then mapped to studio range (Y' 16..235, Cb and Cr 16..240). The display
// images are converted from that picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/image/ImgFileReader.h"
#include "decode/image/JpegIO.h"

class QKZ_JPEGImgFileReader : public QKZ_ImgFileReader {
public:
    static constexpr int32_t kMaxSide = 16384;

    QKZ_JPEGImgFileReader() : QKZ_JPEGImgFileReader(false) {}
    explicit QKZ_JPEGImgFileReader(bool prototype);
    ~QKZ_JPEGImgFileReader() override;

    std::unique_ptr<QKZ_ImgFileReader> clone() const override { return std::make_unique<QKZ_JPEGImgFileReader>(); }
    std::string getName() const override { return "JPEG"; }
    std::string getExtension() const override { return "jpg"; }
    // "jpg" and "jpeg" in any case (and longer extensions that begin that way).
    bool acceptsExtension(const std::string& extension) const override;
    bool canRead(const std::string& fileName) override;
    QKZ_YbrImage* getYbrImage(const std::string& fileName) override;
    QKZ_RGBImage* getRGBImage(const std::string& fileName) override;
    QKZ_BGRImage* getBGRImage(const std::string& fileName) override;
    QKZ_XRGBImage* getXRGBImage(const std::string& fileName) override;
    QKZ_XBGRImage* getXBGRImage(const std::string& fileName) override;

    // What the last successful header and size computation found.
    int32_t jpegCodedWidth = 0;
    int32_t jpegCodedHeight = 0;
    int32_t jpegWidth = 0;
    int32_t jpegHeight = 0;
    int32_t lumaRowsPerRead = 0;
    int32_t chromaRowsPerRead = 0;
    int32_t jpegChromaWidth = 0;
    int32_t jpegChromaHeight = 0;
    int32_t jpegChromaFormat = QKZ_CHROMA_420;

private:
    template <class T>
    T* getDisplay(const std::string& fileName);
    void abortAndClose(FILE* file);

    QKZ_JpegErrorManager errorManager;
    jpeg_decompress_struct decompressor;
    bool decompressorReady = false;
    std::vector<JSAMPROW> yRows;
    std::vector<JSAMPROW> cbRows;
    std::vector<JSAMPROW> crRows;
};
