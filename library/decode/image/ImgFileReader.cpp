/*
 * Picks a reader for a picture file from a fixed list of prototypes, and holds the cache checks
 * and pixel conversions that readers share. A handle probes the prototypes and keeps a clone of
 * the one that fits, so settings and pictures belong to the clone. Cached pictures are matched by
 * file name and modification time, and the setters drop the keys that a new setting makes stale.
 * RGB rows pass in pairs through the studio-range conversion into picture planes, or are stored
 * directly in a display byte order.
 */
#include "decode/image/ImgFileReader.h"

#include <cstring>

#include "decode/image/BMPImgFileReader.h"
#include "decode/image/ColorImgGenReader.h"
#include "decode/image/JPEGImgFileReader.h"
#include "decode/image/PPMImgFileReader.h"
#include "kernel/FileUtil.h"

// ---- registry ----

namespace {

// The prototypes, built in registration order on first use and destroyed in reverse order
// at exit. Built explicitly, so the order does not depend on the order in which globals of
// different files are constructed.
struct Registry {
    QKZ_JPEGImgFileReader jpeg{true};
    QKZ_BMPImgFileReader bmp{true};
    QKZ_PPMImgFileReader ppm{true};
    QKZ_ColorImgGenReader color{true};
    // These pointers refer to members of this same object and give the order in which readers are
    // probed, so moving an entry changes which reader wins when two would accept a file.
    std::vector<QKZ_ImgFileReader*> list{&jpeg, &bmp, &ppm, &color};
};

}  // namespace

const std::vector<QKZ_ImgFileReader*>& QKZ_ImgFileReader::registry() {
    // The local static is constructed once, even when several threads arrive together, and the
    // returned reference stays valid until exit.
    static Registry registry;
    return registry.list;
}

std::string QKZ_ImgFileReader::extensionOf(const std::string& fileName) {
    std::string folder, base, before, after;
    // The folder is split off first, so a dot in a folder name does not count: "shots.v2/frame"
    // has no extension.
    splitPath(fileName, folder, base);
    splitAtLast(base, '.', before, after);
    return after;
}

bool QKZ_ImgFileReader::isImageFile(const std::string& fileName) {
    const std::string extension = extensionOf(fileName);
    // A name without an extension is refused here, although ImgFileReaderHndle may still find a
    // reader for it by content.
    if (extension.empty()) return false;
    for (QKZ_ImgFileReader* prototype : registry()) {
        if (prototype->acceptsExtension(extension)) return true;
    }
    return false;
}

ImgFileReaderHndle::ImgFileReaderHndle(const std::string& fileName) {
    const std::vector<QKZ_ImgFileReader*>& prototypes = QKZ_ImgFileReader::registry();
    const std::string extension = QKZ_ImgFileReader::extensionOf(fileName);
    QKZ_ImgFileReader* chosen = nullptr;
    // The extension pass saves probing readers that do not claim the name. A file with a
    // misleading extension fails the content probe here and gets a second chance below.
    if (!extension.empty()) {
        for (QKZ_ImgFileReader* prototype : prototypes) {
            if (prototype->acceptsExtension(extension) && prototype->canRead(fileName)) {
                chosen = prototype;
                break;
            }
        }
    }
    if (!chosen) {
        for (QKZ_ImgFileReader* prototype : prototypes) {
            if (prototype->canRead(fileName)) {
                chosen = prototype;
                break;
            }
        }
    }
    // The handle takes over the clone, and stays empty when no prototype can read the file.
    if (chosen) reset(chosen->clone().release());
}

// ---- settings and caches ----

void QKZ_ImgFileReader::setChromaFormat(const int& format) {
    // Setting the same format again keeps the cache. After a change, clearing the key is enough to
    // make the next cacheHit fail; the picture stays allocated, and prepareYbr decides whether its
    // planes can be reused.
    if (format == chromaFormat) return;
    chromaFormat = format;
    ybrKey.clear();
    ybrTime = QKZ_FileTime();
}

void QKZ_ImgFileReader::setSize(int width, int height) {
    if (width == requestedWidth && height == requestedHeight) return;
    requestedWidth = width;
    requestedHeight = height;
    ybrKey.clear();
    ybrTime = QKZ_FileTime();
    // Forgetting clears the key and time but not the image, so the memory remains available for
    // the next picture of that kind.
    xbgr.forget();
    xrgb.forget();
    bgr.forget();
    rgb.forget();
}

bool QKZ_ImgFileReader::cacheHit(const std::string& key, const QKZ_FileTime& time, const std::string& name) {
    // An empty key means that nothing valid is cached, so it must miss even when the requested
    // name is empty too.
    if (key.empty() || key != name) return false;
    QKZ_FileTime now;
    // The times are compared for equality, so a file replaced by an older one also misses, as does
    // one that has vanished.
    return qkzRegularFileTime(name, now) && now == time;
}

QKZ_YbrImage* QKZ_ImgFileReader::prepareYbr(int32_t width, int32_t height, int32_t codedWidth,
                                             int32_t codedHeight, int32_t format) {
    QKZ_YbrImage* image = ybrImage.get();
    // A reused picture still holds its former pixels, so the caller has to overwrite them and must
    // not leave a valid key in place meanwhile.
    if (image && !image->allocFailed && image->width == width && image->height == height &&
        image->codedWidth == codedWidth && image->codedHeight == codedHeight && image->chromaFormat == format) {
        return image;
    }
    // The old picture goes before the new one is allocated, so the two are not held at once.
    // Pointers handed out earlier end here, and on failure the slot stays empty.
    ybrImage.reset();
    std::unique_ptr<QKZ_YbrImage> fresh(new QKZ_YbrImage(width, height, codedWidth, codedHeight, format));
    if (fresh->allocFailed) return nullptr;
    ybrImage = std::move(fresh);
    return ybrImage.get();
}

// ---- pixel conversion ----

void QKZ_ImgFileReader::rgbToYbr(int r, int g, int b, uint8_t& y, uint8_t& cb, uint8_t& cr) {
    // Evaluated in exactly this order, in double precision; the results lie in 16..235 for
    // Y' and 16..239 for Cb and Cr, so the truncation to a byte never wraps.
    const double R = r, G = g, B = b;
    // For grey pixels the chroma weights cancel to about zero, so another order of evaluation
    // could truncate 128 to 127. White gives Y' = 219.859 x 255 / 256 + 16, just above 235, which
    // truncates to 235.
    const double scale = 1.0 / 256.0;
    y = uint8_t(int(((25.064 * B + 65.738 * R) + 129.057 * G) * scale + 16.0));
    cb = uint8_t(int((112.439 * B - (74.494 * G + 37.945 * R)) * scale + 128.0));
    cr = uint8_t(int(((112.439 * R - 94.154 * G) - 18.285 * B) * scale + 128.0));
}

void QKZ_ImgFileReader::convertRowPair(const uint8_t* row0, const uint8_t* row1, int k, QKZ_YbrImage& image) {
    const int32_t w = image.width;
    const size_t lumaStride = size_t(image.codedWidth);
    const size_t chromaStride = size_t(image.chromaWidth());
    const size_t top = size_t(2 * int64_t(k));
    // Both luma rows are written even for an odd height, so the planes need a row 2k + 1. Columns
    // from width up to codedWidth are left untouched.
    uint8_t* y0 = image.yPlane + top * lumaStride;
    uint8_t* y1 = y0 + lumaStride;
    for (int32_t j = 0; 2 * int64_t(j) < w; ++j) {
        const int32_t x0 = 2 * j;
        // False in the last step of an odd width: with width 5, j = 2 gives x0 = 4 and there is no
        // column 5 to read.
        const bool pair = x0 + 1 < w;
        uint8_t ys[4], cbs[4], crs[4];  // top-left, top-right, bottom-left, bottom-right
        const uint8_t* p = row0 + size_t(x0) * 3;
        const uint8_t* q = row1 + size_t(x0) * 3;
        rgbToYbr(p[0], p[1], p[2], ys[0], cbs[0], crs[0]);
        rgbToYbr(q[0], q[1], q[2], ys[2], cbs[2], crs[2]);
        y0[x0] = ys[0];
        y1[x0] = ys[2];
        if (pair) {
            rgbToYbr(p[3], p[4], p[5], ys[1], cbs[1], crs[1]);
            rgbToYbr(q[3], q[4], q[5], ys[3], cbs[3], crs[3]);
            y0[x0 + 1] = ys[1];
            y1[x0 + 1] = ys[3];
        }
        if (image.chromaFormat == QKZ_CHROMA_420) {
            const size_t at = size_t(k) * chromaStride + size_t(j);
            if (pair) {
                // The sum is formed in int, so it cannot overflow a byte, and the division
                // truncates: 100, 101, 102 and 104 give 407 / 4 = 101. When row1 repeats row0, the
                // doubled samples leave the average of the real row unchanged.
                image.cbPlane[at] = uint8_t((cbs[0] + cbs[1] + cbs[2] + cbs[3]) / 4);
                image.crPlane[at] = uint8_t((crs[0] + crs[1] + crs[2] + crs[3]) / 4);
            } else {
                image.cbPlane[at] = uint8_t((cbs[0] + cbs[2]) / 2);
                image.crPlane[at] = uint8_t((crs[0] + crs[2]) / 2);
            }
        } else if (image.chromaFormat == QKZ_CHROMA_444) {
            const size_t at = top * chromaStride + size_t(x0);
            image.cbPlane[at] = cbs[0];
            image.crPlane[at] = crs[0];
            image.cbPlane[at + chromaStride] = cbs[2];
            image.crPlane[at + chromaStride] = crs[2];
            if (pair) {
                image.cbPlane[at + 1] = cbs[1];
                image.crPlane[at + 1] = crs[1];
                image.cbPlane[at + chromaStride + 1] = cbs[3];
                image.crPlane[at + chromaStride + 1] = crs[3];
            }
        } else {
            // 4:2:2 shape: each row averages its own horizontal pair.
            const size_t at = top * chromaStride + size_t(j);
            if (pair) {
                image.cbPlane[at] = uint8_t((cbs[0] + cbs[1]) / 2);
                image.crPlane[at] = uint8_t((crs[0] + crs[1]) / 2);
                image.cbPlane[at + chromaStride] = uint8_t((cbs[2] + cbs[3]) / 2);
                image.crPlane[at + chromaStride] = uint8_t((crs[2] + crs[3]) / 2);
            } else {
                image.cbPlane[at] = cbs[0];
                image.crPlane[at] = crs[0];
                image.cbPlane[at + chromaStride] = cbs[2];
                image.crPlane[at + chromaStride] = crs[2];
            }
        }
    }
}

void qkzStoreRGB(QKZ_DisplayImage& image, const uint8_t* rgb, int64_t count) {
    uint8_t* out = image.pixels;
    // The count is in pixels, not bytes, and the image must have room for that many. They are
    // stored without gaps from the first pixel on, so row padding is not skipped.
    if (!out || count < 1) return;
    const size_t n = size_t(count);
    switch (image.getPixelFormat()) {
        case QKZ_DisplayImage::kRGB:
            std::memcpy(out, rgb, n * 3);
            break;
        case QKZ_DisplayImage::kBGR:
            for (size_t i = 0; i < n; ++i, rgb += 3, out += 3) {
                out[0] = rgb[2];
                out[1] = rgb[1];
                out[2] = rgb[0];
            }
            break;
        case QKZ_DisplayImage::kXRGB:
            for (size_t i = 0; i < n; ++i, rgb += 3, out += 4) {
                out[0] = 0;
                out[1] = rgb[0];
                out[2] = rgb[1];
                out[3] = rgb[2];
            }
            break;
        case QKZ_DisplayImage::kXBGR:
            for (size_t i = 0; i < n; ++i, rgb += 3, out += 4) {
                out[0] = 0;
                out[1] = rgb[2];
                out[2] = rgb[1];
                out[3] = rgb[0];
            }
            break;
        default:
            break;
    }
}
