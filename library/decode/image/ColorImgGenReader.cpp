/*
 * Makes single-colour pictures from a name instead of a file: the name carries a prefix and three
 * numbers for red, green and blue. The size comes from requestedWidth and requestedHeight. Both
 * the Y'CbCr and the display path look in their cache first, clear its key, parse the name, fill
 * the image and set the key last, so a name that fails to parse is not cached.
 */
#include "decode/image/ColorImgGenReader.h"

#include <cstring>
#include <limits>

#include "kernel/ErrorStack.h"

namespace {

const char kPrefix[] = "_#QKZ#_COLOR_";
const size_t kPrefixLength = sizeof kPrefix - 1;  // 13

// Reads "_" and a number with an optional sign at text[at]; false when either is missing or
// the number leaves the 32-bit range.
bool readField(const std::string& text, size_t& at, int32_t& value) {
    if (at >= text.size() || text[at] != '_') return false;
    ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    const size_t firstDigit = at;
    int64_t v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        v = v * 10 + (text[at] - '0');
        // Stopping here keeps v far from 64-bit overflow however many digits follow. The extra 1
        // lets the digits of -2147483648 through; the same digits without a minus sign are refused
        // after the loop.
        if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1) return false;
        ++at;
    }
    if (at == firstDigit) return false;
    if (negative) v = -v;
    if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) return false;
    value = int32_t(v);
    return true;
}

}  // namespace

// "_#QKZ#_COLOR_255_128_0" gives 255, 128, 0. Text after the third number is ignored, and the
// outputs are written only when all three numbers parse.
bool QKZ_ColorImgGenReader::parseColorName(const std::string& name, uint8_t& red, uint8_t& green,
                                           uint8_t& blue) {
    if (name.size() < kPrefixLength || name.compare(0, kPrefixLength, kPrefix) != 0) return false;
    size_t at = kPrefixLength - 1;  // the numbers start at the prefix's last underscore
    int32_t values[3];
    for (int32_t& v : values) {
        if (!readField(name, at, v)) return false;
    }
    // Only the low 8 bits count, so 256 becomes 0 and -1 becomes 255.
    red = uint8_t(uint32_t(values[0]) & 0xFF);
    green = uint8_t(uint32_t(values[1]) & 0xFF);
    blue = uint8_t(uint32_t(values[2]) & 0xFF);
    return true;
}

// The whole generated name is expected here, prefix included, not just a suffix.
bool QKZ_ColorImgGenReader::acceptsExtension(const std::string& extension) const {
    uint8_t r, g, b;
    return parseColorName(extension, r, g, b);
}

bool QKZ_ColorImgGenReader::canRead(const std::string& fileName) {
    uint8_t r, g, b;
    return parseColorName(fileName, r, g, b);
}

QKZ_YbrImage* QKZ_ColorImgGenReader::getYbrImage(const std::string& fileName) {
    if (ybrImage && fileName == ybrKey) return ybrImage.get();
    ybrKey.clear();
    // A size that is unset or below 1 becomes 1, so there is at least one pixel to fill.
    const int32_t width = requestedWidth < 1 ? 1 : requestedWidth;
    const int32_t height = requestedHeight < 1 ? 1 : requestedHeight;
    const int32_t codedWidth = int32_t(qkzRoundUp16(width));
    const int32_t codedHeight = int32_t(qkzRoundUp16(height));
    QKZ_YbrImage* image = prepareYbr(width, height, codedWidth, codedHeight, chromaFormat);
    if (!image) return nullptr;
    lastCodedWidth = codedWidth;
    lastCodedHeight = codedHeight;
    lastWidth = width;
    lastHeight = height;
    if (!parseColorName(fileName, colourR, colourG, colourB)) {
        qkzErrors().push("Failed to demangle file:" + fileName);
        return nullptr;
    }
    // One colour needs one conversion; each plane is then filled whole, including the part beyond
    // the visible picture.
    uint8_t y, cb, cr;
    rgbToYbr(colourR, colourG, colourB, y, cb, cr);
    std::memset(image->yPlane, y, size_t(image->lumaBytes()));
    std::memset(image->cbPlane, cb, size_t(image->chromaBytes()));
    std::memset(image->crPlane, cr, size_t(image->chromaBytes()));
    ybrKey = fileName;
    return image;
}

template <class T>
T* QKZ_ColorImgGenReader::getDisplay(const std::string& fileName) {
    Cache<T>& cache = cacheOf<T>();
    // A negative request accepts whatever size the cached image has; otherwise the size must match
    // as well as the name, or the image is made again.
    if (cache.image && fileName == cache.key && (requestedWidth < 0 || requestedWidth == cache.image->codedWidth) &&
        (requestedHeight < 0 || requestedHeight == cache.image->codedHeight)) {
        return cache.image.get();
    }
    cache.key.clear();
    if (!parseColorName(fileName, colourR, colourG, colourB)) return nullptr;
    const int32_t width = requestedWidth < 1 ? 1 : requestedWidth;
    const int32_t height = requestedHeight < 1 ? 1 : requestedHeight;
    T* image = prepareDisplay(cache.image, width, height);
    if (!image) return nullptr;
    image->fill(colourR, colourG, colourB);
    cache.key = fileName;
    return image;
}

QKZ_RGBImage* QKZ_ColorImgGenReader::getRGBImage(const std::string& fileName) {
    return getDisplay<QKZ_RGBImage>(fileName);
}

QKZ_BGRImage* QKZ_ColorImgGenReader::getBGRImage(const std::string& fileName) {
    return getDisplay<QKZ_BGRImage>(fileName);
}

QKZ_XRGBImage* QKZ_ColorImgGenReader::getXRGBImage(const std::string& fileName) {
    return getDisplay<QKZ_XRGBImage>(fileName);
}

QKZ_XBGRImage* QKZ_ColorImgGenReader::getXBGRImage(const std::string& fileName) {
    return getDisplay<QKZ_XBGRImage>(fileName);
}
