#include "decode/image/ImageCommon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <climits>
#include <mutex>

#include "decode/pixel/ChromaFormat.h"
#include "decode/pixel/ColorConvert.h"
#include "decode/pixel/Memory.h"
#include "decode/pixel/Plane.h"
#include "kernel/ErrorStack.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers see every plane freed, so that a use after the free shows.
constexpr bool kPoolPlanes = false;
#else
constexpr bool kPoolPlanes = true;
#endif

// The buffer qkzPlaneMalloc sets aside for a request: whole 2 MiB units for large planes.
int64_t footprint(int64_t bytes) {
    constexpr int64_t kLargeUnit = int64_t(2) << 20;
    return bytes >= kQkzLargePlaneBytes ? (bytes + kLargeUnit - 1) / kLargeUnit * kLargeUnit : bytes;
}

// Planes given back and waiting for a request they fit. Fixed slots: taking and giving back
// allocate nothing themselves.
class PlanePool {
public:
    // An idle plane of at least `bytes` that wastes little, or null.
    void* take(int64_t bytes) {
        const int64_t want = footprint(bytes);
        const int64_t most = want + want / 16 + 4096;
        std::lock_guard<std::mutex> hold(lock);
        for (int i = 0; i < count; ++i) {
            if (slots[i].size < want || slots[i].size > most) continue;
            void* p = slots[i].plane;
            idleBytes -= slots[i].size;
            slots[i] = slots[--count];
            return p;
        }
        return nullptr;
    }
    // Keeps the plane for reuse; false when the pool is full and the caller frees it.
    bool give(void* plane) {
        const int64_t size = int64_t(malloc_usable_size(plane));
        std::lock_guard<std::mutex> hold(lock);
        if (count == kSlots || idleBytes + size > kIdleLimit) return false;
        slots[count++] = {plane, size};
        idleBytes += size;
        return true;
    }

    // Frees every idle plane.
    void drain() {
        std::lock_guard<std::mutex> hold(lock);
        while (count > 0) qkzAlignedFree(slots[--count].plane);
        idleBytes = 0;
    }

private:
    static constexpr int kSlots = 64;
    static constexpr int64_t kIdleLimit = int64_t(64) << 20;
    struct Slot {
        void* plane;
        int64_t size;
    };
    std::mutex lock;
    Slot slots[kSlots] = {};
    int count = 0;
    int64_t idleBytes = 0;
};

// Never destroyed: images of static objects may give planes back during exit.
PlanePool& planePool() {
    static PlanePool* pool = new PlanePool;
    return *pool;
}

}  // namespace

uint8_t* qkzImageAlloc(int64_t bytes) {
    if (kPoolPlanes && bytes > 0) {
        if (void* p = planePool().take(bytes)) {
            // An injected failure reaches a request the pool could serve as it would any other.
            if (!qkzTakeInjectedAllocationFailure()) return static_cast<uint8_t*>(p);
            qkzImageFree(p);
            return nullptr;
        }
    }
    return static_cast<uint8_t*>(qkzPlaneMalloc(bytes));
}

void qkzFreeIdlePlanes() {
    if (kPoolPlanes) planePool().drain();
}

void qkzImageFree(void* p) {
    if (!p) return;
    if (kPoolPlanes && planePool().give(p)) return;
    qkzAlignedFree(p);
}

namespace {

using Converter = void (*)(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, int, int, int, int, int);

template <void (*F)(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, int, int, int, int)>
void convert444(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, int ds, int ys,
                int) {
    F(d, y, cb, cr, w, h, ds, ys);
}

// Indexed by chroma format - 1 and by byte order (RGB, BGR, XRGB, XBGR).
const Converter kConverters[3][4] = {
    {ybr420ToRGB, ybr420ToBGR, ybr420ToXRGB, ybr420ToXBGR},
    {ybr422ToRGB, ybr422ToBGR, ybr422ToXRGB, ybr422ToXBGR},
    {convert444<ybr444ToRGB>, convert444<ybr444ToBGR>, convert444<ybr444ToXRGB>, convert444<ybr444ToXBGR>},
};

}  // namespace

void qkzConvertYbr(int pixelFormat, int chromaFormat, uint8_t* dst, const uint8_t* y, const uint8_t* cb,
                   const uint8_t* cr, int width, int height, size_t dstStride, size_t lumaStride,
                   size_t chromaStride) {
    if (chromaFormat < QKZ_CHROMA_420 || chromaFormat > QKZ_CHROMA_444 || pixelFormat < 0 || pixelFormat > 3) return;
    // The converters take their strides as int; a picture too wide for that is not converted.
    if (dstStride > size_t(INT_MAX) || lumaStride > size_t(INT_MAX) || chromaStride > size_t(INT_MAX)) return;
    kConverters[chromaFormat - QKZ_CHROMA_420][pixelFormat](dst, y, cb, cr, width, height, int(dstStride), int(lumaStride),
                                               int(chromaStride));
}

void qkzCopyImagePlane(const uint8_t* src, int srcWidth, int srcHeight, int srcOffset, int srcStride,
                       uint8_t* dst, int dstWidth, int dstHeight, int dstOffset, int dstStride,
                       int bytesPerPixel, int smooth) {
    copyImagePlane(src, srcWidth, srcHeight, srcOffset, srcStride, dst, dstWidth, dstHeight, dstOffset, dstStride,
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

FILE* qkzOpenJpegFile(const std::string& fileName, const char* cls, const char* op) {
    FILE* file = std::fopen(fileName.c_str(), "wb");
    if (!file) qkzErrors().push("Cannot open `" + fileName + "' for writing.", cls, op, 0, "");
    return file;
}

int qkzCloseJpegFile(FILE* file, int result, const char* message, const char* cls, const char* op) {
    const char* failed = "Failed to write JPEG to file.";
    const bool closed = std::fclose(file) == 0;
    if (result != 0) {
        qkzErrors().push(failed, message, cls, op, 0, "");
        return -1;
    }
    if (!closed) {
        qkzErrors().push(failed, "Error closing file", cls, op, 0, "");
        return -1;
    }
    return 0;
}
