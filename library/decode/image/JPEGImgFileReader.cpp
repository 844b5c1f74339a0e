/*
 * Decodes a Y'CbCr JPEG into the reader's picture, maps its levels to studio range and derives the
 * display images from the result. One decompressor is created with the reader and reused from file
 * to file, so a path that stops early must abort it before the next header can be read. The cache
 * key is cleared before decoding and set again after the last step that can fail, which keeps a
 * half-written picture from being served. Display images have their own caches but go through the
 * Y'CbCr picture on a miss.
 */
#include "decode/image/JPEGImgFileReader.h"

#include <cctype>

#include "kernel/ErrorStack.h"

namespace {

// Full-range JPEG samples to studio range: Y' = round(16 + Y x 219/255) and
// C = round(128 + (C - 128) x 224/255). Both numerators stay positive, and no value falls
// exactly halfway, so the integer rounding below is exact.
struct LevelTables {
    uint8_t luma[256];
    uint8_t chroma[256];
    LevelTables() {
        // Adding 255 before dividing by 510 rounds to nearest. Luma 255 gives (2 x 59925 + 255) /
        // 510 = 235, and chroma 0 gives (2 x 3968 + 255) / 510 = 16.
        for (int v = 0; v < 256; ++v) {
            const int lumaNumerator = 16 * 255 + v * 219;
            const int chromaNumerator = 128 * 255 + (v - 128) * 224;
            luma[v] = uint8_t((2 * lumaNumerator + 255) / 510);
            chroma[v] = uint8_t((2 * chromaNumerator + 255) / 510);
        }
    }
};

const LevelTables& levelTables() {
    static const LevelTables tables;
    return tables;
}

// Works in place, so it must run just once per decoded plane: a second pass would turn luma 235
// into 218.
void mapPlane(uint8_t* plane, int64_t count, const uint8_t* table) {
    for (int64_t i = 0; i < count; ++i) plane[i] = table[plane[i]];
}

// Compares a prefix starting at the given position and ignores what follows it. The letters must
// be given in lower case, because the text alone is lowered.
bool lettersAre(const std::string& text, size_t at, const char* letters) {
    for (size_t i = 0; letters[i]; ++i) {
        if (at + i >= text.size()) return false;
        // The cast matters because std::tolower is undefined for negative values, which a plain
        // char may hold.
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != letters[i]) return false;
    }
    return true;
}

}  // namespace

QKZ_JPEGImgFileReader::QKZ_JPEGImgFileReader(bool prototype) : QKZ_ImgFileReader(prototype) {
    // When creation fails the flag stays false, and canRead and getYbrImage then refuse every file
    // without touching the decompressor.
    decompressorReady = qkzJpegCreateDecompress(&decompressor, &errorManager);
}

QKZ_JPEGImgFileReader::~QKZ_JPEGImgFileReader() {
    if (decompressorReady) jpeg_destroy_decompress(&decompressor);
}

bool QKZ_JPEGImgFileReader::acceptsExtension(const std::string& extension) const {
    // "JPG" and "jpeg" pass, while "jpe" is refused because neither "eg" nor "g" matches from its
    // third letter.
    return lettersAre(extension, 0, "jp") && (lettersAre(extension, 2, "eg") || lettersAre(extension, 2, "g"));
}

void QKZ_JPEGImgFileReader::abortAndClose(FILE* file) {
    // Aborting drops the state of the current file but keeps the decompressor, so it can take
    // another header. Without it, libjpeg would reject the next read as being out of sequence.
    jpeg_abort_decompress(&decompressor);
    errorManager.aborted = false;
    std::fclose(file);
}

bool QKZ_JPEGImgFileReader::canRead(const std::string& fileName) {
    if (!decompressorReady) return false;
    FILE* file = qkzOpenRegularFile(fileName);
    if (!file) return false;
    // A header that parses is enough, so a single-component JPEG passes this probe although
    // getYbrImage refuses it.
    const bool ok = qkzJpegReadHeader(&decompressor, &errorManager, file);
    abortAndClose(file);
    return ok;
}

QKZ_YbrImage* QKZ_JPEGImgFileReader::getYbrImage(const std::string& fileName) {
    if (ybrImage && cacheHit(ybrKey, ybrTime, fileName)) return ybrImage.get();
    // The key goes first because prepareYbr may reuse the planes, and a decode that fails halfway
    // would leave mixed pixels under the old name.
    ybrKey.clear();
    ybrTime = QKZ_FileTime();

    // Taken from the open file, so the time belongs to the content being read even if the name is
    // given to another file meanwhile.
    QKZ_FileTime mtime;
    FILE* file = decompressorReady ? qkzOpenRegularFile(fileName, &mtime) : nullptr;
    if (!file) {
        qkzErrors().push("Cannot open " + fileName);
        return nullptr;
    }
    if (!qkzJpegReadHeader(&decompressor, &errorManager, file)) {
        qkzErrors().push(fileName + " is not a recognizable JPEG file.");
        abortAndClose(file);
        return nullptr;
    }
    if (decompressor.num_components != 3) {
        qkzErrors().push(fileName + " must have 3 components");
        abortAndClose(file);
        return nullptr;
    }
    if (decompressor.jpeg_color_space != JCS_YCbCr) {
        qkzErrors().push(fileName + " must be in YCbCr format");
        abortAndClose(file);
        return nullptr;
    }
    // A side of exactly kMaxSide passes. The check comes before the conversion to int32_t and the
    // size computations below.
    if (decompressor.image_width > JDIMENSION(kMaxSide) || decompressor.image_height > JDIMENSION(kMaxSide)) {
        qkzErrors().push(fileName + " is too large.");
        abortAndClose(file);
        return nullptr;
    }

    // Only the three shapes the planes can hold are accepted: Y' sampled 1 or 2 times each
    // way, both chroma components alike, at half or full resolution of Y'.
    const jpeg_component_info* c = decompressor.comp_info;
    const int h0 = c[0].h_samp_factor, v0 = c[0].v_samp_factor;
    const int h1 = c[1].h_samp_factor, v1 = c[1].v_samp_factor;
    int format = 0;
    if (h1 == c[2].h_samp_factor && v1 == c[2].v_samp_factor && h0 >= 1 && h0 <= 2 && v0 >= 1 && v0 <= 2) {
        // Luma 2x2 with chroma 1x1 is halved both ways and gives 1; luma 2x1 with chroma 1x1 gives
        // 2. Chroma halved vertically alone matches no case and leaves 0.
        const bool halfH = h0 == 2 * h1, fullH = h0 == h1;
        const bool halfV = v0 == 2 * v1, fullV = v0 == v1;
        if (halfH && halfV) format = 1;
        else if (halfH && fullV) format = 2;
        else if (fullH && fullV) format = 3;
    }
    if (format == 0) {
        qkzErrors().push("Unknown chroma format in JPEG image.", "JPEGImgFileReader", "getYbrImage", 0, "");
        abortAndClose(file);
        return nullptr;
    }

    jpegWidth = int32_t(decompressor.image_width);
    jpegHeight = int32_t(decompressor.image_height);
    jpegCodedWidth = int32_t(qkzRoundUp16(jpegWidth));
    jpegCodedHeight = int32_t(qkzRoundUp16(jpegHeight));
    jpegChromaFormat = format;
    // A JPEG block is 8 rows high, so a 4:2:0 file with v0 = 2 and v1 = 1 delivers 16 luma and 8
    // chroma rows per read.
    lumaRowsPerRead = 8 * v0;
    chromaRowsPerRead = 8 * v1;
    jpegChromaWidth = jpegCodedWidth / (h0 / h1);
    jpegChromaHeight = jpegCodedHeight / (v0 / v1);

    QKZ_YbrImage* image = prepareYbr(jpegWidth, jpegHeight, jpegCodedWidth, jpegCodedHeight, format);
    if (!image) {
        abortAndClose(file);
        return nullptr;
    }
    // These vectors hold row pointers, not samples: libjpeg writes through them straight into the
    // planes. They must not be resized until decoding ends.
    yRows.resize(size_t(lumaRowsPerRead));
    cbRows.resize(size_t(chromaRowsPerRead));
    crRows.resize(size_t(chromaRowsPerRead));

    QKZ_JpegRawTarget target;
    target.y = image->yPlane;
    target.cb = image->cbPlane;
    target.cr = image->crPlane;
    target.yStride = size_t(image->codedWidth);
    target.chromaStride = size_t(image->chromaWidth());
    target.lumaRowsPerRead = lumaRowsPerRead;
    target.chromaRowsPerRead = chromaRowsPerRead;
    target.yRows = yRows.data();
    target.cbRows = cbRows.data();
    target.crRows = crRows.data();
    if (!qkzJpegDecodeRaw(&decompressor, &errorManager, &target)) {
        qkzErrors().push(fileName + " is corrupted.");
        abortAndClose(file);
        return nullptr;
    }
    // No abort is needed here, since a successful decode has already finished the decompressor.
    std::fclose(file);

    const LevelTables& tables = levelTables();
    mapPlane(image->yPlane, image->lumaBytes(), tables.luma);
    mapPlane(image->cbPlane, image->chromaBytes(), tables.chroma);
    mapPlane(image->crPlane, image->chromaBytes(), tables.chroma);

    ybrTime = mtime;
    ybrKey = fileName;
    return image;
}

template <class T>
T* QKZ_JPEGImgFileReader::getDisplay(const std::string& fileName) {
    Cache<T>& cache = cacheOf<T>();
    // A miss here can still hit the Y'CbCr cache, so asking for RGB and then BGR of an unchanged
    // file decodes it once.
    if (cache.image && cacheHit(cache.key, cache.time, fileName)) return cache.image.get();
    cache.forget();
    QKZ_YbrImage* picture = getYbrImage(fileName);
    if (!picture) {
        cache.image.reset();
        return nullptr;
    }
    if (cache.image && cache.image->width == picture->width && cache.image->height == picture->height) {
        // Same size, so the existing image is converted in place: pointers handed out earlier stay
        // valid but now show the new picture.
        cache.image->fromYbr(*picture, 0.5f, 0.5f);
    } else {
        cache.image.reset();
        std::unique_ptr<T> image(new T(*picture, 1.0f, 0.0f, 0.5f, 0.5f));
        if (image->allocFailed) return nullptr;
        cache.image = std::move(image);
    }
    cache.key = fileName;
    // The time comes from the source picture rather than a fresh look at the file, so a change
    // made since decoding is noticed on the next call.
    cache.time = ybrTime;
    return cache.image.get();
}

QKZ_RGBImage* QKZ_JPEGImgFileReader::getRGBImage(const std::string& fileName) {
    return getDisplay<QKZ_RGBImage>(fileName);
}

QKZ_BGRImage* QKZ_JPEGImgFileReader::getBGRImage(const std::string& fileName) {
    return getDisplay<QKZ_BGRImage>(fileName);
}

QKZ_XRGBImage* QKZ_JPEGImgFileReader::getXRGBImage(const std::string& fileName) {
    return getDisplay<QKZ_XRGBImage>(fileName);
}

QKZ_XBGRImage* QKZ_JPEGImgFileReader::getXBGRImage(const std::string& fileName) {
    return getDisplay<QKZ_XBGRImage>(fileName);
}
