/*
 * Turns binary colour pixmaps into either a Y'CbCr picture or one of four interleaved display
 * pictures. Each get method goes through openForReading, which has openPPM parse the header and
 * then checks the raster length, so conversion starts with the file at its first sample. openPPM
 * also leaves the header's maximum sample value in maxValue, which scaleSamples reads, so the
 * header must be parsed before samples are scaled. The Y'CbCr path holds two rows at a time, while
 * the display path loads the whole raster.
 */
#include "decode/image/PPMImgFileReader.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kernel/ErrorStack.h"

namespace {

// Closes the file on every early return; release() is what passes an open file on to the caller,
// who must then close it.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

bool QKZ_PPMImgFileReader::acceptsExtension(const std::string& extension) const {
    if (extension.size() < 3) return false;
    // tolower needs a value in the unsigned char range, so a char that may be negative is cast
    // first.
    return std::tolower(static_cast<unsigned char>(extension[0])) == 'p' &&
           std::tolower(static_cast<unsigned char>(extension[1])) == 'p' &&
           std::tolower(static_cast<unsigned char>(extension[2])) == 'm';
}

int QKZ_PPMImgFileReader::readPPMNumber(FILE* file, int& number) {
    int c = getc(file);
    // Line feeds and comment lines: a '#' counts only where this skipping begins or after
    // a line feed.
    while (c == '\n' || c == '#') {
        if (c == '#') {
            do {
                c = getc(file);
            } while (c != '\n' && c != EOF);
            if (c == EOF) return -1;
        }
        c = getc(file);
    }
    while (c != EOF && std::isspace(c)) c = getc(file);
    if (c == EOF || !std::isdigit(c)) return -1;
    int value = 0;
    int digits = 0;
    while (c != EOF && std::isdigit(c)) {
        // Five digits keep value at 99999 or less, so the int cannot overflow before the caller
        // checks the range.
        if (++digits > 5) return -1;
        value = value * 10 + (c - '0');
        // The loop ends one byte past the number. After the maximum value that byte is the
        // separator before the raster: with "255" and a line feed, the file then stands at the
        // first sample.
        c = getc(file);
    }
    number = value;
    return 0;
}

FILE* QKZ_PPMImgFileReader::openPPM(const std::string& fileName, int& width, int& height, uint8_t& raw) {
    FilePtr file(qkzOpenRegularFile(fileName));
    if (!file) return nullptr;
    if (getc(file.get()) != 'P') return nullptr;
    const int kind = getc(file.get());
    if (kind == '3') raw = 0;
    if (kind != '6') return nullptr;
    raw = 1;
    int w = 0, h = 0, maximum = 0;
    if (readPPMNumber(file.get(), w) != 0 || readPPMNumber(file.get(), h) != 0 ||
        readPPMNumber(file.get(), maximum) != 0) {
        return nullptr;
    }
    if (w < 1 || w >= 8192 || h < 1 || h >= 8192 || maximum < 1 || maximum >= 256) return nullptr;
    // Width, height and maxValue are written only after the whole header has passed, so a rejected
    // file leaves their earlier values in place.
    width = w;
    height = h;
    maxValue = maximum;
    return file.release();
}

// Parses the header only; a file whose raster is cut short passes here and is turned down by
// openForReading.
bool QKZ_PPMImgFileReader::canRead(const std::string& fileName) {
    int w, h;
    uint8_t raw = 0;
    FILE* file = openPPM(fileName, w, h, raw);
    if (!file) return false;
    std::fclose(file);
    return true;
}

FILE* QKZ_PPMImgFileReader::openForReading(const std::string& fileName, int& width, int& height) {
    FilePtr file(openPPM(fileName, width, height, isRaw));
    if (!file) {
        qkzErrors().push("Cannot open " + fileName + " as a PPM file.");
        return nullptr;
    }
    const int64_t position = int64_t(ftello(file.get()));
    const int64_t size = qkzOpenFileSize(file.get());
    // The bytes after the header must cover the raster: a 4 x 2 picture needs 24. Surplus bytes
    // are accepted.
    if (position < 0 || size - position < int64_t(width) * height * 3) {
        qkzErrors().push("Cannot finish reading from " + fileName);
        return nullptr;
    }
    return file.release();
}

void QKZ_PPMImgFileReader::scaleSamples(uint8_t* samples, size_t count) const {
    if (maxValue == 255) return;
    uint8_t table[256];
    // Adding half of maxValue rounds to nearest: with maxValue 100, sample 50 gives (12750 + 50) /
    // 100 = 128. Samples above the declared maximum become 255.
    for (int v = 0; v < 256; ++v) table[v] = v > maxValue ? 255 : uint8_t((v * 255 + maxValue / 2) / maxValue);
    for (size_t i = 0; i < count; ++i) samples[i] = table[samples[i]];
}

QKZ_YbrImage* QKZ_PPMImgFileReader::getYbrImage(const std::string& fileName) {
    int width = 0, height = 0;
    FilePtr file(openForReading(fileName, width, height));
    if (!file) return nullptr;
    const int32_t codedWidth = int32_t(qkzRoundUp16(width));
    const int32_t codedHeight = int32_t(qkzRoundUp16(height));
    QKZ_YbrImage* image = prepareYbr(width, height, codedWidth, codedHeight, chromaFormat);
    if (!image) return nullptr;
    lastCodedWidth = codedWidth;
    lastCodedHeight = codedHeight;
    lastWidth = width;
    lastHeight = height;

    const size_t rowBytes = size_t(width) * 3;
    std::vector<uint8_t> first(rowBytes + 1), second(rowBytes + 1);
    for (int k = 0; 2 * k < height; ++k) {
        // An odd height leaves a last row without a partner, which is then passed twice. Height 5
        // gives k = 0, 1, 2, and at k = 2 row 4 stands in for the absent row 5.
        const bool pair = 2 * k + 1 < height;
        if (std::fread(first.data(), 1, rowBytes, file.get()) != rowBytes ||
            (pair && std::fread(second.data(), 1, rowBytes, file.get()) != rowBytes)) {
            qkzErrors().push("Cannot finish reading from " + fileName);
            return nullptr;
        }
        scaleSamples(first.data(), rowBytes);
        if (pair) scaleSamples(second.data(), rowBytes);
        convertRowPair(first.data(), pair ? second.data() : first.data(), k, *image);
    }
    return image;
}

template <class T>
T* QKZ_PPMImgFileReader::getDisplay(const std::string& fileName) {
    int width = 0, height = 0;
    FilePtr file(openForReading(fileName, width, height));
    if (!file) return nullptr;
    T* image = prepareDisplay(cacheOf<T>().image, width, height);
    if (!image) return nullptr;
    // At the 8191 x 8191 limit this is 201277443 bytes, held in one buffer.
    const size_t count = size_t(width) * size_t(height) * 3;
    std::vector<uint8_t> samples(count);
    if (std::fread(samples.data(), 1, count, file.get()) != count) {
        qkzErrors().push("Cannot finish reading from " + fileName);
        return nullptr;
    }
    scaleSamples(samples.data(), count);
    qkzStoreRGB(*image, samples.data(), int64_t(width) * height);
    return image;
}

QKZ_RGBImage* QKZ_PPMImgFileReader::getRGBImage(const std::string& fileName) {
    return getDisplay<QKZ_RGBImage>(fileName);
}

QKZ_BGRImage* QKZ_PPMImgFileReader::getBGRImage(const std::string& fileName) {
    return getDisplay<QKZ_BGRImage>(fileName);
}

QKZ_XRGBImage* QKZ_PPMImgFileReader::getXRGBImage(const std::string& fileName) {
    return getDisplay<QKZ_XRGBImage>(fileName);
}

QKZ_XBGRImage* QKZ_PPMImgFileReader::getXBGRImage(const std::string& fileName) {
    return getDisplay<QKZ_XBGRImage>(fileName);
}
