// Still-image readers: the base class, the registry of reader prototypes (JPEG, BMP, PPM,
// solid colour, in that order), the counted handle that picks a reader for a file name, and
// the RGB to Y'CbCr conversion that the BMP, PPM and colour readers share.
//
// A reader delivers a picture as a QKZ_YbrImage in the chroma format (and, for solid
// colours, the size) that its user sets, or as one of the four display images. Pictures
// stay owned by the reader: valid until the next call of the same kind or the reader's end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/image/DisplayImage.h"
#include "decode/image/ImageCommon.h"
#include "decode/image/YbrImage.h"
#include "kernel/Handle.h"

class QKZ_ImgFileReader {
public:
    // A cache of one picture kind: the file it came from, that file's modification time when
    // it was read, and the picture.
    template <class T>
    struct Cache {
        std::string key;
        QKZ_FileTime time;
        std::unique_ptr<T> image;
        void forget() {
            key.clear();
            time = QKZ_FileTime();
        }
    };

    virtual ~QKZ_ImgFileReader() = default;
    QKZ_ImgFileReader(const QKZ_ImgFileReader&) = delete;
    QKZ_ImgFileReader& operator=(const QKZ_ImgFileReader&) = delete;

    // A new reader of the same class, not a prototype, with default settings.
    virtual std::unique_ptr<QKZ_ImgFileReader> clone() const = 0;
    virtual std::string getName() const = 0;       // "JPEG", "BMP", "PPM" or "COLOR"
    virtual std::string getExtension() const = 0;  // "jpg", "bmp", "ppm" or ""
    virtual bool acceptsExtension(const std::string& extension) const = 0;
    // A probe of the content; it never leaves a record on the error stack.
    virtual bool canRead(const std::string& fileName) = 0;
    virtual QKZ_YbrImage* getYbrImage(const std::string& fileName) = 0;
    // A change forgets the cached Y'CbCr picture.
    virtual void setChromaFormat(const int& chromaFormat);
    // A change of either value forgets every cached picture.
    virtual void setSize(int width, int height);
    virtual QKZ_RGBImage* getRGBImage(const std::string& fileName) = 0;
    virtual QKZ_BGRImage* getBGRImage(const std::string& fileName) = 0;
    virtual QKZ_XRGBImage* getXRGBImage(const std::string& fileName) = 0;
    virtual QKZ_XBGRImage* getXBGRImage(const std::string& fileName) = 0;

    // True when the name's extension (the text after the last '.' of its last component) is
    // taken by some registered reader. The content is not looked at.
    static bool isImageFile(const std::string& fileName);
    // The extension of a name as above; empty when the last component has no '.'.
    static std::string extensionOf(const std::string& fileName);
    // The registered prototypes in registration order, built on first use.
    static const std::vector<QKZ_ImgFileReader*>& registry();

    // Studio-range BT.601 conversion of one pixel, each result truncated to a byte.
    static void rgbToYbr(int r, int g, int b, uint8_t& y, uint8_t& cb, uint8_t& cr);
    // Converts the row pair (2k, 2k + 1) of an R, G, B picture into image (of the image's
    // chroma format). row1 is the second row, or row0 again when the picture's height is odd
    // and this is its last pair (its luma then also goes into row 2k + 1 of the plane).
    static void convertRowPair(const uint8_t* row0, const uint8_t* row1, int k, QKZ_YbrImage& image);

    std::string ybrKey;
    QKZ_FileTime ybrTime;
    int32_t requestedWidth = -1;
    int32_t requestedHeight = -1;
    int32_t chromaFormat = QKZ_CHROMA_420;
    std::unique_ptr<QKZ_YbrImage> ybrImage;
    Cache<QKZ_XBGRImage> xbgr;
    Cache<QKZ_XRGBImage> xrgb;
    Cache<QKZ_BGRImage> bgr;
    Cache<QKZ_RGBImage> rgb;
    uint8_t isPrototype = 0;

protected:
    explicit QKZ_ImgFileReader(bool prototype) : isPrototype(prototype ? 1 : 0) {}

    template <class T>
    Cache<T>& cacheOf();

    // True when name is the key and the file still has the recorded modification time.
    static bool cacheHit(const std::string& key, const QKZ_FileTime& time, const std::string& name);
    // The cached picture reused when its sizes and format match, else replaced by a new one.
    // Null, with the picture's "Out of memory." record, when the new one has no planes.
    QKZ_YbrImage* prepareYbr(int32_t width, int32_t height, int32_t codedWidth, int32_t codedHeight,
                             int32_t format);
    // The same for a display image of the given size.
    template <class T>
    static T* prepareDisplay(std::unique_ptr<T>& slot, int32_t width, int32_t height);
};

template <>
inline QKZ_ImgFileReader::Cache<QKZ_RGBImage>& QKZ_ImgFileReader::cacheOf<QKZ_RGBImage>() { return rgb; }
template <>
inline QKZ_ImgFileReader::Cache<QKZ_BGRImage>& QKZ_ImgFileReader::cacheOf<QKZ_BGRImage>() { return bgr; }
template <>
inline QKZ_ImgFileReader::Cache<QKZ_XRGBImage>& QKZ_ImgFileReader::cacheOf<QKZ_XRGBImage>() { return xrgb; }
template <>
inline QKZ_ImgFileReader::Cache<QKZ_XBGRImage>& QKZ_ImgFileReader::cacheOf<QKZ_XBGRImage>() { return xbgr; }

template <class T>
T* QKZ_ImgFileReader::prepareDisplay(std::unique_ptr<T>& slot, int32_t width, int32_t height) {
    if (slot && slot->width == width && slot->height == height && !slot->allocFailed) return slot.get();
    slot.reset();
    std::unique_ptr<T> image(new T(width, height));
    if (image->allocFailed) return nullptr;
    slot = std::move(image);
    return slot.get();
}

// Stores R, G, B pixels (count of them) into a display image of any byte order, with 0 in
// the X byte of the 4-byte orders.
void qkzStoreRGB(QKZ_DisplayImage& image, const uint8_t* rgb, int64_t count);

// A counted handle on a reader chosen for a file name: the first registered reader that
// takes both the extension and the content, else the first that takes the content alone.
// Empty when none does.
class ImgFileReaderHndle : public QKZ_Handle<QKZ_ImgFileReader> {
public:
    ImgFileReaderHndle() = default;
    explicit ImgFileReaderHndle(const std::string& fileName);
};
