// Copy and rescaling of one plane of interleaved 8-bit pixels, and the byte fill.
//
// A plane region is a base pointer, a width and height in pixels, an offset in pixels from the
// base to the region's first pixel and a stride in pixels between rows; the byte address of a
// pixel is base + (offset + row * stride + column) * bytesPerPixel. Pixels have 1 (luma or
// chroma), 3 (RGB, BGR) or 4 (XRGB, XBGR) bytes. smooth asks for filtering (linear
// interpolation when enlarging, area averaging when reducing); 0 picks the nearest sample.
//
// No operation writes outside its destination region. A width or height
// below 1 on either side, or bytesPerPixel below 1, means nothing is read or written. When a
// temporary buffer cannot be had, "Out of memory." is pushed on the error stack and the
// destination is left as it was. Temporaries are kept per thread between calls (those above
// 64 MiB are released after each call), so that repeated copies of one geometry allocate
// nothing after the first.
#pragma once

#include <cstdint>

// Copies the source region into the destination region, rescaling when the sizes differ.
void copyImagePlane(const uint8_t* source, int sourceWidth, int sourceHeight, int sourceOffset, int sourceStride,
                    uint8_t* destination, int destinationWidth, int destinationHeight, int destinationOffset,
                    int destinationStride, int bytesPerPixel, int smooth);

// Field modes of copyImagePlanes.
enum QKZ_FieldMode : int { kQkzFrame = 0, kQkzTopField = 1, kQkzBottomField = 2 };

// fieldMode 0: copyImagePlane. 1 (top field: rows 0, 2, ...) or 2 (bottom field: rows 1, 3,
// ...): builds the destination frame from that field of the source alone; the rows of the
// other field are rebuilt from their neighbours (doubled, or interpolated when smooth). Acts as
// mode 0 when either height is below 2.
void copyImagePlanes(const uint8_t* source, int sourceWidth, int sourceHeight, int sourceOffset, int sourceStride,
                     uint8_t* destination, int destinationWidth, int destinationHeight, int destinationOffset,
                     int destinationStride, int bytesPerPixel, int smooth, int fieldMode);

// Rescales the two fields of an interlaced region separately, each into the destination's field
// of the same parity, so that the fields stay apart.
void copyImagePlaneInterlaced(const uint8_t* source, int sourceWidth, int sourceHeight, int sourceOffset,
                              int sourceStride, uint8_t* destination, int destinationWidth,
                              int destinationHeight, int destinationOffset, int destinationStride,
                              int bytesPerPixel, int smooth);

// copyImagePlane for two contiguous planes (offset 0, stride equal to width).
void scalePlane(const uint8_t* source, int sourceWidth, int sourceHeight, uint8_t* destination,
                int destinationWidth, int destinationHeight, int bytesPerPixel, int smooth);

// Sets count bytes at destination to value; a count below 1 writes nothing.
void fillBytes(void* destination, int value, int count);

// Rescales a region of one-byte pixels, rows step bytes apart on both sides, to the whole
// destination rectangle: interpolation 2 filters, 1 picks the nearest sample.
void qkzResizePlane(const uint8_t* source, int sourceWidth, int sourceHeight, int sourceStep, uint8_t* destination,
                    int destinationStep, int destinationWidth, int destinationHeight, int interpolation);
