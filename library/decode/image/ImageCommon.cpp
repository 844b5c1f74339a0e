#include "decode/image/ImageCommon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decode/image/PixelStub.h"

uint8_t* qkzImageAlloc(int64_t bytes) {
    if (bytes < 1) return nullptr;
    return static_cast<uint8_t*>(qkzStubAlloc(size_t(bytes)));
}

void qkzImageFree(void* p) { qkzStubFree(p); }

void qkzConvertYbr(int pixelFormat, int chromaFormat, uint8_t* dst, const uint8_t* y, const uint8_t* cb,
                   const uint8_t* cr, int width, int height, size_t dstStride, size_t lumaStride,
                   size_t chromaStride) {
    qkzStubConvert(pixelFormat, chromaFormat, dst, y, cb, cr, width, height, dstStride, lumaStride, chromaStride);
}

void qkzCopyImagePlane(const uint8_t* src, int srcWidth, int srcHeight, int srcOffset, int srcStride,
                       uint8_t* dst, int dstWidth, int dstHeight, int dstOffset, int dstStride,
                       int bytesPerPixel, int smooth) {
    qkzStubCopy(src, srcWidth, srcHeight, srcOffset, srcStride, dst, dstWidth, dstHeight, dstOffset, dstStride,
                bytesPerPixel, smooth);
}

bool qkzRegularFileTime(const std::string& name, QKZ_FileTime& time) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    time.seconds = int64_t(st.st_mtim.tv_sec);
    time.nanoseconds = int64_t(st.st_mtim.tv_nsec);
    return true;
}

FILE* qkzOpenRegularFile(const std::string& name, QKZ_FileTime* mtime) {
    // Anything but a regular file is refused before it is opened (a device is never opened).
    // The open itself does not block, and the opened object is checked again, so a name that
    // changes in between cannot make a FIFO hang the reader.
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    if (mtime) {
        mtime->seconds = int64_t(st.st_mtim.tv_sec);
        mtime->nanoseconds = int64_t(st.st_mtim.tv_nsec);
    }
    return file;
}

int64_t qkzOpenFileSize(FILE* file) {
    struct stat st;
    if (!file || ::fstat(fileno(file), &st) != 0) return -1;
    return int64_t(st.st_size);
}
