/*
 * Decodes a BMP file into a temporary R, G, B buffer and turns that into either Y'CbCr planes or a
 * display image. Both paths first try a cached image, then open the file, check that its raster is
 * complete, decode and convert. The cache key is dropped before the work and set again only at the
 * end, so a failure midway does not leave the new name on a half-made image.
 */
#include "decode/image/BMPImgFileReader.h"

#include <cctype>
#include <cstdlib>
#include <memory>

#include "decode/image/BMP.h"
#include "kernel/ErrorStack.h"

namespace {

// A zero-filled R, G, B buffer; null (with "Out of memory") when it cannot be had.
std::unique_ptr<uint8_t, decltype(&std::free)> rgbBuffer(int64_t pixels) {
    // The zero fill matters: RLE8 data may skip pixels, and the Y'CbCr path leaves the columns and
    // rows beyond the picture unwritten. calloc also refuses a product that overflows.
    void* p = pixels > 0 ? std::calloc(size_t(pixels), 3) : nullptr;
    if (!p) qkzErrors().push("Out of memory");
    return std::unique_ptr<uint8_t, decltype(&std::free)>(static_cast<uint8_t*>(p), &std::free);
}

// A file that opened without a record and whose raster the reader can hold.
bool readable(QKZ_BMP& bmp, QKZ_ErrorMark& mark) { return !mark.failed() && bmp.isOpen() && bmp.rasterFits(); }

}  // namespace

// Only the first three letters count, in either case, so "BMPx" is accepted too. The casts keep
// tolower defined for bytes above 127.
bool QKZ_BMPImgFileReader::acceptsExtension(const std::string& extension) const {
    if (extension.size() < 3) return false;
    return std::tolower(static_cast<unsigned char>(extension[0])) == 'b' &&
           std::tolower(static_cast<unsigned char>(extension[1])) == 'm' &&
           std::tolower(static_cast<unsigned char>(extension[2])) == 'p';
}

// Checks the headers and the palette but not the raster, so a truncated file can pass here and
// still fail in getYbrImage.
bool QKZ_BMPImgFileReader::canRead(const std::string& fileName) {
    QKZ_ErrorMark mark;
    bool ok;
    {
        QKZ_BMP bmp(fileName);
        ok = bmp.isOpen() && !mark.failed();
    }
    mark.discard();
    return ok;
}

QKZ_YbrImage* QKZ_BMPImgFileReader::getYbrImage(const std::string& fileName) {
    if (ybrImage && cacheHit(ybrKey, ybrTime, fileName)) return ybrImage.get();
    ybrKey.clear();
    ybrTime = QKZ_FileTime();

    QKZ_ErrorMark mark;
    QKZ_BMP bmp(fileName);
    if (!readable(bmp, mark)) return nullptr;

    const int32_t width = bmp.width;
    const int32_t height = bmp.rows();
    // The buffer has the coded size, and codedWidth is also the row distance given to readPixels,
    // so the picture sits in its top left corner.
    const int32_t codedWidth = int32_t(qkzRoundUp16(width));
    const int32_t codedHeight = int32_t(qkzRoundUp16(height));
    auto buffer = rgbBuffer(int64_t(codedWidth) * codedHeight);
    if (!buffer) return nullptr;
    if (bmp.readPixels(buffer.get(), codedWidth) != 0) return nullptr;

    QKZ_YbrImage* image = prepareYbr(width, height, codedWidth, codedHeight, chromaFormat);
    if (!image) return nullptr;
    lastCodedWidth = codedWidth;
    lastCodedHeight = codedHeight;
    lastWidth = width;
    lastHeight = height;
    const size_t stride = size_t(codedWidth) * 3;
    for (int32_t k = 0; 2 * k < height; ++k) {
        const uint8_t* row0 = buffer.get() + size_t(2 * k) * stride;
        // With an odd height the last row is paired with itself: for height 5, k = 2 uses row 4
        // twice.
        const uint8_t* row1 = 2 * k + 1 < height ? row0 + stride : row0;
        convertRowPair(row0, row1, k, *image);
    }
    ybrKey = fileName;
    ybrTime = bmp.modified;
    return image;
}

template <class T>
T* QKZ_BMPImgFileReader::getDisplay(const std::string& fileName) {
    Cache<T>& cache = cacheOf<T>();
    if (cache.image && cacheHit(cache.key, cache.time, fileName)) return cache.image.get();
    cache.forget();

    QKZ_ErrorMark mark;
    QKZ_BMP bmp(fileName);
    if (!readable(bmp, mark)) return nullptr;

    const int32_t width = bmp.width;
    const int32_t height = bmp.rows();
    // Display images take the exact size without rounding, so the rows lie end to end and are
    // converted in one pass.
    auto buffer = rgbBuffer(int64_t(width) * height);
    if (!buffer) return nullptr;
    if (bmp.readPixels(buffer.get(), width) != 0) return nullptr;

    T* image = prepareDisplay(cache.image, width, height);
    if (!image) return nullptr;
    qkzStoreRGB(*image, buffer.get(), int64_t(width) * height);
    cache.key = fileName;
    cache.time = bmp.modified;
    return image;
}

QKZ_RGBImage* QKZ_BMPImgFileReader::getRGBImage(const std::string& fileName) {
    return getDisplay<QKZ_RGBImage>(fileName);
}

QKZ_BGRImage* QKZ_BMPImgFileReader::getBGRImage(const std::string& fileName) {
    return getDisplay<QKZ_BGRImage>(fileName);
}

QKZ_XRGBImage* QKZ_BMPImgFileReader::getXRGBImage(const std::string& fileName) {
    return getDisplay<QKZ_XRGBImage>(fileName);
}

QKZ_XBGRImage* QKZ_BMPImgFileReader::getXBGRImage(const std::string& fileName) {
    return getDisplay<QKZ_XBGRImage>(fileName);
}
