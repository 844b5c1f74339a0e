// Helpers shared by the pictures, writers and readers of this folder: plane memory, the
// choice of colour converter, and opening still files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Aligned plane memory (qkzPlaneMalloc's); null for a request below 1 or when memory is short.
// Freed planes wait in a pool shared by every thread (up to 64 planes and 64 MiB) and serve the
// next request they fit, so that the decoders and images made and dropped for every cut of a
// list reuse the same, already mapped memory instead of growing and scattering the heap.
// Sanitizer builds free at once.
uint8_t* qkzImageAlloc(int64_t bytes);
void qkzImageFree(void* p);
// Frees the planes waiting in the pool (for a process that wants its memory back, and for
// tests that measure a run from an empty pool).
void qkzFreeIdlePlanes();

// Converts a width x height area of Y'CbCr planes to interleaved pixels in the display byte
// order given (0 RGB, 1 BGR, 2 XRGB, 3 XBGR). Strides are in bytes. Chroma formats other than
// 1, 2 and 3 leave the destination as it was.
void qkzConvertYbr(int pixelFormat, int chromaFormat, uint8_t* dst, const uint8_t* y, const uint8_t* cb,
                   const uint8_t* cr, int width, int height, size_t dstStride, size_t lumaStride,
                   size_t chromaStride);

// Copies or rescales one plane of interleaved pixels (sizes, offsets and strides in pixels).
void qkzCopyImagePlane(const uint8_t* src, int srcWidth, int srcHeight, int srcOffset, int srcStride,
                       uint8_t* dst, int dstWidth, int dstHeight, int dstOffset, int dstStride,
                       int bytesPerPixel, int smooth);

// The modification time of a file to the nanosecond.
struct QKZ_FileTime {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    bool operator==(const QKZ_FileTime& o) const { return seconds == o.seconds && nanoseconds == o.nanoseconds; }
    bool operator!=(const QKZ_FileTime& o) const { return !(*this == o); }
};

// The modification time of a regular file; false for anything else or a missing name.
bool qkzRegularFileTime(const std::string& name, QKZ_FileTime& time);

// Opens a regular file for reading ("rb"). A FIFO, device or folder is refused without
// blocking. mtime receives the open file's modification time when given. Null on failure.
FILE* qkzOpenRegularFile(const std::string& name, QKZ_FileTime* mtime = nullptr);

// Size in bytes of an open file, -1 when unknown.
int64_t qkzOpenFileSize(FILE* file);

// Opens a file for a JPEG writer ("wb"); null with the record "Cannot open `<name>' for
// writing." (class cls, operation op) when it cannot.
FILE* qkzOpenJpegFile(const std::string& fileName, const char* cls, const char* op);
// Closes the file a JPEG writer wrote to and reports how the write ended: 0, or -1 with the
// record "Failed to write JPEG to file." (class cls, operation op) and as its detail the
// writer's `message` when the write failed (result not 0), else "Error closing file" when
// only the close did.
int qkzCloseJpegFile(FILE* file, int result, const char* message, const char* cls, const char* op);
