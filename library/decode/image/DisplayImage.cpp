/*
 * Holds pictures as interleaved 8-bit pixels: converts Y'CbCr planes into one of four byte orders,
 * scales them, gives access to single pixels and saves them as TIFF, BMP or JPEG. The four public
 * classes are thin shells that a macro stamps out; each passes its byte order code to shared base
 * methods, which look up byte positions in kLayouts. Every constructor goes through allocate,
 * which leaves the buffer white, so pixels that no conversion reaches stay white. A TIFF is first
 * built in memory by libtiff through callbacks and then written to the file descriptor. Failures
 * go to the error stack.
 */
#include "decode/image/DisplayImage.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include "decode/image/BMP.h"
#include "decode/image/ImageCommon.h"
#include "decode/image/JpegIO.h"
#include "kernel/ErrorStack.h"

namespace {

// Byte positions of red, green and blue (and X, or -1) inside a pixel of each order.
struct Layout {
    int r, g, b, x, bytes;
};

// Indexed by the PixelFormat codes, so the rows must keep the order of that enum. For kXRGB (2),
// red is byte 1 and X is byte 0 of a 4-byte pixel.
constexpr Layout kLayouts[4] = {
    {0, 1, 2, -1, 3},  // RGB
    {2, 1, 0, -1, 3},  // BGR
    {1, 2, 3, 0, 4},   // XRGB
    {3, 2, 1, 0, 4},   // XBGR
};

uint8_t clampByte(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The new size of one axis: trunc(size x scale + 0.5), never below 0.
int32_t scaledSize(int32_t size, float scale) {
    // Rounds halves up: 5 x 0.5 + 0.5 = 3.0 gives 3, while 101 x 0.25 + 0.5 = 25.75 gives 25.
    const double v = double(size) * double(scale) + 0.5;
    // Written as a negated test so that NaN also ends up as 0, together with negative results and
    // those below 1.
    if (!(v >= 1.0)) return 0;
    // Converting an out-of-range double to int32_t is undefined, so large results stop at the
    // maximum.
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return int32_t(v);
}

// Converts the part of source that lies inside both the destination and the source's coded
// planes into dst (rows stride bytes apart). A source without planes gives white.
void convertInto(uint8_t* dst, int32_t width, int32_t height, size_t stride, int pixelFormat,
                 const QKZ_YbrImage& source) {
    if (!dst || width < 1 || height < 1) return;
    if (source.allocFailed || !source.yPlane || !source.cbPlane || !source.crPlane) {
        for (int32_t row = 0; row < height; ++row) std::memset(dst + size_t(row) * stride, 255, size_t(width) * size_t(kLayouts[pixelFormat].bytes));
        return;
    }
    // Bounded by the coded size, not the visible one, because that is how far the planes can be
    // read. Destination pixels beyond it keep what they held, which is why callers fill a new
    // buffer with white first.
    const int32_t w = std::min(width, source.codedWidth);
    const int32_t h = std::min(height, source.codedHeight);
    if (w < 1 || h < 1) return;
    // The destination stride is in bytes, and the plane strides are the planes' own row lengths.
    // For a chroma format it does not know, qkzConvertYbr returns without touching dst.
    qkzConvertYbr(pixelFormat, source.chromaFormat, dst, source.yPlane, source.cbPlane, source.crPlane, w, h,
                  stride, size_t(source.codedWidth), size_t(source.chromaWidth()));
}

}  // namespace

// ---- QKZ_DisplayImage ----

void QKZ_DisplayImage::allocate() {
    // Stays 1 unless the buffer is obtained; width, height and bytesPerPixel must be set before
    // this method runs.
    allocFailed = 1;
    // Multiplied in 64 bits: 40000 x 40000 x 3 is 4.8 billion, too large for 32. The sides are
    // tested separately below because two negative sizes would give a positive product. With the
    // 31 spare bytes, an empty image still makes a request above zero.
    const int64_t bytes = int64_t(width) * height * bytesPerPixel;
    if (width >= 0 && height >= 0) pixels = qkzImageAlloc(bytes + 31);
    if (pixels) {
        std::memset(pixels, 255, size_t(bytes));
        allocFailed = 0;
    } else {
        qkzErrors().push("Out of memory.", "DisplayImage", "DisplayImage", 0,
                         "library/decode/image/DisplayImage.h");
    }
}

QKZ_DisplayImage::QKZ_DisplayImage(int32_t w, int32_t h, int32_t bpp) {
    width = w;
    height = h;
    codedWidth = w;
    codedHeight = h;
    bytesPerPixel = bpp;
    allocate();
}

QKZ_DisplayImage::QKZ_DisplayImage(const QKZ_YbrImage& source, float scaleX, float scaleY, int32_t bpp,
                                   int pixelFormat) {
    // The negated test sends NaN the same way as zero and negatives. It has to come before the
    // height is computed and before the 1.0 test: scales of 1.0 and 0 then count as 1.0 and 1.0
    // and convert directly.
    if (!(scaleY > 0.0f)) scaleY = scaleX;
    width = scaledSize(source.width, scaleX);
    height = scaledSize(source.height, scaleY);
    codedWidth = width;
    codedHeight = height;
    bytesPerPixel = bpp;
    allocate();
    if (allocFailed) return;
    // At 1.0 scaledSize returns the size unchanged, so the picture fits this buffer without a
    // temporary copy.
    if (scaleX == 1.0f && scaleY == 1.0f) {
        convertFrom(source, pixelFormat);
        return;
    }
    // Convert at the picture's own size, then scale into this image.
    const int32_t sw = std::max(source.width, 0);
    // A negative side becomes 0, which keeps the byte counts below from going negative.
    const int32_t sh = std::max(source.height, 0);
    const int64_t tempBytes = int64_t(sw) * sh * bpp;
    uint8_t* temp = qkzImageAlloc(tempBytes + 31);
    if (!temp) {
        // This image's own buffer already exists here, so it stays white with allocFailed at 0;
        // the record on the error stack is what reports the failure.
        qkzErrors().push("Out of memory.", "DisplayImage", "DisplayImage", 0,
                         "library/decode/image/DisplayImage.h");
        return;
    }
    // The buffer may be a reused plane with old contents, and convertInto can leave part of it
    // unwritten. White keeps such leftovers out of the scaled result.
    std::memset(temp, 255, size_t(tempBytes));
    convertInto(temp, sw, sh, size_t(sw) * size_t(bpp), pixelFormat, source);
    // Strides are given in pixels here (sw and codedWidth), unlike the byte stride of convertInto;
    // bpp is passed separately. The final 1 turns smoothing on.
    qkzCopyImagePlane(temp, sw, sh, 0, sw, pixels, width, height, 0, codedWidth, bpp, 1);
    qkzImageFree(temp);
}

// The buffer has one owner because copying is deleted; qkzImageFree accepts the null left by a
// failed allocation.
QKZ_DisplayImage::~QKZ_DisplayImage() { qkzImageFree(pixels); }

void QKZ_DisplayImage::convertFrom(const QKZ_YbrImage& source, int pixelFormat) {
    convertInto(pixels, width, height, size_t(codedWidth) * size_t(bytesPerPixel), pixelFormat, source);
}

void QKZ_DisplayImage::readPixel(int row, int column, int& r, int& g, int& b, int pixelFormat) const {
    const Layout& l = kLayouts[pixelFormat];
    // In a 10-pixel-wide RGB image, row 2, column 5 starts at byte (2 x 10 + 5) x 3 = 75. The
    // format must be the one the buffer was allocated for, since the pixel size comes from the
    // table.
    const uint8_t* p = pixels + (size_t(row) * size_t(codedWidth) + size_t(column)) * size_t(l.bytes);
    r = p[l.r];
    g = p[l.g];
    b = p[l.b];
}

void QKZ_DisplayImage::fillWith(uint8_t r, uint8_t g, uint8_t b, int pixelFormat) {
    if (!pixels) return;
    const Layout& l = kLayouts[pixelFormat];
    // Starting at 255 gives the X byte its value in the 4-byte orders; the 3-byte orders never
    // copy the fourth element.
    uint8_t pixel[4] = {255, 255, 255, 255};
    pixel[l.r] = r;
    pixel[l.g] = g;
    pixel[l.b] = b;
    const size_t count = size_t(int64_t(codedWidth) * codedHeight);
    // Equal components let one memset fill everything, but it also overwrites the X bytes, so they
    // are put back to 255 afterwards.
    if (r == g && g == b) {
        std::memset(pixels, r, count * size_t(l.bytes));
        if (l.x >= 0) {
            for (size_t i = 0; i < count; ++i) pixels[i * 4 + size_t(l.x)] = 255;
        }
        return;
    }
    uint8_t* p = pixels;
    for (size_t i = 0; i < count; ++i, p += l.bytes) std::memcpy(p, pixel, size_t(l.bytes));
}

void QKZ_DisplayImage::writePixel(int row, int column, int r, int g, int b, int pixelFormat) {
    const Layout& l = kLayouts[pixelFormat];
    uint8_t* p = pixels + (size_t(row) * size_t(codedWidth) + size_t(column)) * size_t(l.bytes);
    p[l.r] = clampByte(r);
    p[l.g] = clampByte(g);
    p[l.b] = clampByte(b);
    if (l.x >= 0) p[l.x] = 255;
}

namespace {

// Keeps libtiff's own messages off the console: every failure is reported through the error
// stack instead.
int quietTiffHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff builds the file in memory, and the finished file goes out in one large write:
// libtiff itself would seek and write once per strip.
struct MemoryFile {
    uint8_t* data = nullptr;
    // One past the highest byte written so far; capacity may be larger.
    size_t size = 0;
    size_t capacity = 0;
    // Where the next read or write starts. A seek may put it beyond size.
    size_t position = 0;

    ~MemoryFile() { std::free(data); }
    bool reserve(size_t wanted) {
        if (wanted <= capacity) return true;
        // Grows by at least half so that many small writes do not each reallocate: from 1000, a
        // request for 1001 gives 1500, and one for 4000 gives 4000.
        const size_t grown = std::max(wanted, capacity + capacity / 2);
        // The result is checked before data is replaced, because a failed realloc leaves the old
        // block valid and still owned here.
        void* p = std::realloc(data, grown);
        if (!p) return false;
        data = static_cast<uint8_t*>(p);
        capacity = grown;
        return true;
    }
};

// The handle is the MemoryFile address given to TIFFClientOpenExt, so that object must outlive the
// TIFF.
MemoryFile& memoryOf(thandle_t h) { return *static_cast<MemoryFile*>(h); }

tmsize_t memoryRead(thandle_t h, void* buffer, tmsize_t count) {
    MemoryFile& m = memoryOf(h);
    if (count < 0 || m.position >= m.size) return 0;
    const size_t n = std::min(size_t(count), m.size - m.position);
    std::memcpy(buffer, m.data + m.position, n);
    m.position += n;
    return tmsize_t(n);
}

tmsize_t memoryWrite(thandle_t h, void* buffer, tmsize_t count) {
    MemoryFile& m = memoryOf(h);
    if (count < 0 || !m.reserve(m.position + size_t(count))) return -1;
    // A seek past the end leaves a gap that reserve does not clear. With size 100 and position
    // 108, bytes 100 to 107 become zero, as they would in a real file.
    if (m.position > m.size) std::memset(m.data + m.size, 0, m.position - m.size);
    std::memcpy(m.data + m.position, buffer, size_t(count));
    m.position += size_t(count);
    // Overwriting earlier bytes, as libtiff does when it patches the header, must not shorten the
    // file.
    m.size = std::max(m.size, m.position);
    return count;
}

toff_t memorySeek(thandle_t h, toff_t offset, int whence) {
    MemoryFile& m = memoryOf(h);
    const int64_t base = whence == SEEK_CUR ? int64_t(m.position) : whence == SEEK_END ? int64_t(m.size) : 0;
    // toff_t is unsigned, so a backward seek arrives as a huge value; the signed cast makes it
    // negative again. A target below 0 is refused and the position stays put.
    const int64_t target = base + int64_t(offset);
    if (target < 0) return toff_t(-1);
    m.position = size_t(target);
    return toff_t(target);
}

// Frees nothing, because writeTiff still needs the bytes after TIFFClose.
int memoryClose(thandle_t) { return 0; }
toff_t memorySize(thandle_t h) { return toff_t(memoryOf(h).size); }
// Returning 0 tells libtiff that mapping is unavailable, so it uses the read callback.
int memoryMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void memoryUnmap(thandle_t, tdata_t, toff_t) {}

TIFF* openMemoryTiff(const std::string& fileName, MemoryFile& memory) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    // Set for this handle only, leaving the process-wide libtiff handlers alone. The nonzero
    // return of quietTiffHandler keeps libtiff from calling those as well.
    TIFFOpenOptionsSetErrorHandlerExtR(options, quietTiffHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quietTiffHandler, nullptr);
    TIFF* tif = TIFFClientOpenExt(fileName.c_str(), "w", &memory, memoryRead, memoryWrite, memorySeek, memoryClose,
                                  memorySize, memoryMap, memoryUnmap, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

// Writes all of data to fd; false on any failure.
bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too; otherwise the loop could spin without progress.
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

int QKZ_DisplayImage::writeTiff(const std::string& fileName, const char* className, int pixelFormat) const {
    const char* op = "saveToTiff";
    const char* failed = "Failed to write TIFF to file.";
    // Tested before the open, so saving an empty image does not truncate an existing file.
    if (width < 1 || height < 1 || !pixels) {
        qkzErrors().push(failed, "Empty image", className, op, 0, "");
        return -1;
    }
    const std::string cannotOpen = "Cannot open `" + fileName + "' for writing.";
    // Old contents are gone from this point, even if encoding fails later.
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        qkzErrors().push(cannotOpen, className, op, 0, "");
        return -1;
    }
    MemoryFile memory;
    // Room for all samples plus 4096 bytes for header and directory, so growth is rarely needed.
    // The result can be ignored because memoryWrite reserves for itself.
    memory.reserve(size_t(width) * size_t(height) * 3 + 4096);  // grows later if this fails
    TIFF* tif = openMemoryTiff(fileName, memory);
    if (!tif) {
        ::close(fd);
        qkzErrors().push(cannotOpen, className, op, 0, "");
        return -1;
    }
    // A strip holds about 8 KiB of 3 x width bits (so about 64 KiB of samples), at least a row.
    const int64_t stripDivisor = (3 * int64_t(width) + 7) / 8;
    // For width 512 the divisor is 1543 / 8 = 192, giving 42 rows or 64512 bytes. For width 30000
    // it is 11250, the quotient is 0 and the strip gets one row. Width is at least 1 here, so the
    // divisor is never 0.
    const uint32_t rowsPerStrip = uint32_t(std::max<int64_t>(1, 8192 / stripDivisor));
    // The fields must be set before the first strip is written. Compression is left at libtiff's
    // default of none, and the raw strip writes below depend on that.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);

    // Whole strips are handed over: an RGB image's rows are already in file order; the other
    // orders are rearranged a strip at a time.
    const Layout& l = kLayouts[pixelFormat];
    const size_t stride = size_t(codedWidth) * size_t(l.bytes);
    const size_t rowBytes = size_t(width) * 3;
    std::vector<uint8_t> strip;
    // An empty vector doubles as the sign that strips can be taken straight from pixels.
    if (pixelFormat != kRGB || stride != rowBytes) strip.resize(rowBytes * rowsPerStrip);
    for (int32_t first = 0; first < height; first += int32_t(rowsPerStrip)) {
        // The last strip may be shorter: height 100 at 42 rows per strip gives 42, 42 and 16.
        const int32_t rows = std::min<int32_t>(int32_t(rowsPerStrip), height - first);
        uint8_t* data = pixels + size_t(first) * stride;
        if (!strip.empty()) {
            for (int32_t r = 0; r < rows; ++r) {
                const uint8_t* src = pixels + size_t(first + r) * stride;
                uint8_t* out = strip.data() + size_t(r) * rowBytes;
                for (int32_t x = 0; x < width; ++x, src += l.bytes, out += 3) {
                    out[0] = src[l.r];
                    out[1] = src[l.g];
                    out[2] = src[l.b];
                }
            }
            data = strip.data();
        }
        const uint32_t index = uint32_t(first) / rowsPerStrip;
        // Uncompressed samples are their own encoding, so the strip goes in as it is.
        if (TIFFWriteRawStrip(tif, index, data, tmsize_t(size_t(rows) * rowBytes)) < 0) {
            // The handle is still closed and what was built so far still goes to the file; those
            // results are ignored, as the failure is already recorded.
            qkzErrors().push(failed, "Error writing row " + std::to_string(first), className, op, 0, "");
            TIFFFlush(tif);
            TIFFClose(tif);
            writeAll(fd, memory.data, memory.size);
            ::close(fd);
            return -1;
        }
    }
    // TIFFClose returns nothing, so the explicit flush is what reveals a failure to finish the
    // file. The memory is written only after TIFFClose, when libtiff has no more to add.
    bool flushed = TIFFFlush(tif) == 1;
    TIFFClose(tif);
    // The call stands left of && so that it runs even after a failed flush; the close below is
    // ordered likewise, so the descriptor is released in either case.
    flushed = writeAll(fd, memory.data, memory.size) && flushed;
    flushed = ::close(fd) == 0 && flushed;
    if (!flushed) {
        qkzErrors().push(failed, "Error flushing file", className, op, 0, "");
        return -1;
    }
    return 0;
}

// ---- the four byte orders ----

#define QKZ_DISPLAY_IMAGE_CLASS(Class, Name, Format, Bytes, BmpWriter)                                  \
    Class::Class(int32_t w, int32_t h) : QKZ_DisplayImage(w, h, Bytes) {}                              \
    Class::Class(const QKZ_YbrImage& source, float scaleX, float scaleY, float, float)                  \
        : QKZ_DisplayImage(source, scaleX, scaleY, Bytes, Format) {}                                    \
    void Class::fromYbr(const QKZ_YbrImage& source, float, float) { convertFrom(source, Format); }     \
    void Class::getPixel(int row, int column, int& r, int& g, int& b) const {                          \
        readPixel(row, column, r, g, b, Format);                                                       \
    }                                                                                                   \
    void Class::fill(uint8_t r, uint8_t g, uint8_t b) { fillWith(r, g, b, Format); }                   \
    void Class::setPixel(int row, int column, int r, int g, int b) {                                   \
        writePixel(row, column, r, g, b, Format);                                                      \
    }                                                                                                   \
    int Class::saveToTiff(const std::string& fileName) const { return writeTiff(fileName, Name, Format); } \
    int Class::saveToBMP(const std::string& fileName) const {                                          \
        QKZ_BMP bmp(width, height);                                                                    \
        return bmp.BmpWriter(fileName, pixels, codedWidth);                                            \
    }

// Bytes must agree with the table row for Format: the buffer is sized from the first and addressed
// through the second. The name only labels error records, and the last two float parameters are
// ignored.
QKZ_DISPLAY_IMAGE_CLASS(QKZ_RGBImage, "RGBImage", kRGB, 3, writeRGB)
QKZ_DISPLAY_IMAGE_CLASS(QKZ_BGRImage, "BGRImage", kBGR, 3, writeBGR)
QKZ_DISPLAY_IMAGE_CLASS(QKZ_XRGBImage, "XRGBImage", kXRGB, 4, writeXRGB)
QKZ_DISPLAY_IMAGE_CLASS(QKZ_XBGRImage, "XBGRImage", kXBGR, 4, writeXBGR)

#undef QKZ_DISPLAY_IMAGE_CLASS

int QKZ_RGBImage::saveToJPEG(const std::string& fileName) const {
    const char* cls = "RGBImage";
    const char* op = "saveToJPEG";
    const char* failed = "Failed to write JPEG to file.";
    if (width < 1 || height < 1 || !pixels) {
        qkzErrors().push(failed, "Empty image", cls, op, 0, "");
        return -1;
    }
    // Records its own failure, so nothing is pushed here.
    FILE* file = qkzOpenJpegFile(fileName, cls, op);
    if (!file) return -1;
    QKZ_JpegErrorManager err;
    // Pixels are handed over unchanged because this class already stores red, green, blue; the
    // stride is in bytes.
    const int result = qkzJpegWriteRGB(file, pixels, width, height, size_t(codedWidth) * 3, &err);
    // Closes the file whether or not encoding worked and turns either failure into -1 with a
    // record. It reads err.message, so err has to live until here.
    return qkzCloseJpegFile(file, result, err.message, cls, op);
}
