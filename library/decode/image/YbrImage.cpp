/*
 * Owns the three planes of a picture and writes them out as a JPEG. Both constructors set the
 * sizes and the format first and then call allocatePlanes, which derives the plane sizes from
 * those fields. allocFailed tells whether all three planes were obtained, and the destructor hands
 * them back. Saving passes the planes to the raw compressor without copying them.
 */
#include "decode/image/YbrImage.h"

#include <cstring>

#include "decode/image/ImageCommon.h"
#include "decode/image/JpegIO.h"
#include "kernel/ErrorStack.h"

namespace {

// Requested bytes for a plane: its size plus the 31 bytes that every caller of the aligned
// allocation adds; -1 for a negative size, which then fails like a failed allocation.
int64_t planeRequest(int64_t w, int64_t h) {
    if (w < 0 || h < 0) return -1;
    return w * h + 31;
}

}  // namespace

int32_t QKZ_YbrImage::chromaWidth() const {
    // The sum in the other case is done in 64 bits, so adding 1 to the largest int32_t width
    // cannot overflow. An odd width of 5 gives 3.
    if (chromaFormat == QKZ_CHROMA_444) return codedWidth;
    return int32_t((int64_t(codedWidth) + 1) / 2);
}

int32_t QKZ_YbrImage::chromaHeight() const {
    if (chromaFormat == QKZ_CHROMA_420) return int32_t((int64_t(codedHeight) + 1) / 2);
    return codedHeight;
}

void QKZ_YbrImage::allocatePlanes() {
    // The flag starts as failed and is cleared only when all three planes exist. A negative size
    // skips the allocations, while a zero size still requests 31 bytes. Planes obtained before
    // another one failed stay with the object until its destructor runs.
    allocFailed = 1;
    const int64_t lumaRequest = planeRequest(codedWidth, codedHeight);
    const int64_t chromaRequest = planeRequest(chromaWidth(), chromaHeight());
    if (lumaRequest > 0 && chromaRequest > 0) {
        yPlane = qkzImageAlloc(lumaRequest);
        cbPlane = qkzImageAlloc(chromaRequest);
        crPlane = qkzImageAlloc(chromaRequest);
    }
    if (yPlane && cbPlane && crPlane) {
        allocFailed = 0;
    } else {
        qkzErrors().push("Out of memory.", "YbrImage", "YbrImage", 0, "");
    }
}

QKZ_YbrImage::QKZ_YbrImage(int32_t w, int32_t h, int32_t cw, int32_t ch, int32_t format) {
    width = w;
    height = h;
    codedWidth = cw;
    codedHeight = ch;
    chromaFormat = format;
    allocatePlanes();
}

QKZ_YbrImage::QKZ_YbrImage(const QKZ_YbrImage& source, bool copy) {
    width = source.width;
    height = source.height;
    codedWidth = source.codedWidth;
    codedHeight = source.codedHeight;
    chromaFormat = source.chromaFormat;
    allocatePlanes();
    if (allocFailed || !copy) return;
    if (source.allocFailed || !source.yPlane || !source.cbPlane || !source.crPlane) return;
    // Sizes and format were copied above, so the byte counts computed from this object also fit
    // the source planes.
    std::memcpy(yPlane, source.yPlane, size_t(lumaBytes()));
    std::memcpy(cbPlane, source.cbPlane, size_t(chromaBytes()));
    std::memcpy(crPlane, source.crPlane, size_t(chromaBytes()));
}

QKZ_YbrImage::~QKZ_YbrImage() {
    qkzImageFree(yPlane);
    qkzImageFree(cbPlane);
    qkzImageFree(crPlane);
}

int QKZ_YbrImage::saveToJPEG(const std::string& fileName) const {
    const char* cls = "YbrImage";
    const char* op = "saveToJPEG";
    const char* failed = "Failed to write JPEG to file.";
    // Both checks come before the file is opened, so a picture that cannot be written never
    // touches the target file.
    if (width < 1 || height < 1 || !yPlane || !cbPlane || !crPlane) {
        qkzErrors().push(failed, "Empty image", cls, op, 0, "");
        return -1;
    }
    // The raw compressor reads whole groups of 16 rows and columns up to the next block.
    if (codedWidth < qkzRoundUp16(width) || codedHeight < qkzRoundUp16(height)) {
        qkzErrors().push(failed, "Bad coded size", cls, op, 0, "");
        return -1;
    }
    FILE* file = qkzOpenJpegFile(fileName, cls, op);
    if (!file) return -1;
    QKZ_JpegRawPlanes planes;
    planes.y = yPlane;
    planes.cb = cbPlane;
    planes.cr = crPlane;
    // Strides follow the coded size, because plane rows include the padding beyond the visible
    // width; width and height below stay visible sizes.
    planes.yStride = size_t(codedWidth);
    planes.chromaStride = size_t(chromaWidth());
    planes.width = width;
    planes.height = height;
    planes.chromaFormat = chromaFormat;
    QKZ_JpegErrorManager err;
    const int result = qkzJpegWriteRaw(file, &planes, &err);
    // The file goes to the closing call whether or not compression succeeded, and that call's
    // result is what the caller gets.
    return qkzCloseJpegFile(file, result, err.message, cls, op);
}
