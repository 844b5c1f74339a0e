// Aligned pixel buffers and the rectangle fill of the pixel library.
#pragma once

#include <cstdint>

// Alignment of every buffer from qkzAlignedMalloc, in bytes.
inline constexpr int kQkzBufferAlignment = 64;

// A buffer of length bytes aligned to kQkzBufferAlignment, or null when length is below 1 or
// memory is short. Release it with qkzAlignedFree.
void* qkzAlignedMalloc(int64_t length);

// As qkzAlignedMalloc, for whole picture planes: a buffer of kQkzLargePlaneBytes or more
// starts on a 2 MiB boundary, takes whole 2 MiB units (what it rounds up is never handed out)
// and the system is asked to back it with large pages, so that predictions reading many rows
// apart miss fewer address translations. Smaller buffers are qkzAlignedMalloc's. Counted and
// failed (qkzFailNextAllocations) as qkzAlignedMalloc; released with qkzAlignedFree.
inline constexpr int64_t kQkzLargePlaneBytes = int64_t(1) << 20;
void* qkzPlaneMalloc(int64_t length);

// Releases a buffer from qkzAlignedMalloc or qkzPlaneMalloc; null is ignored.
void qkzAlignedFree(void* buffer);

// Test aid only: the next count allocations of qkzAlignedMalloc (which also serves the scaling
// temporaries) return null. 0 cancels. Process-wide.
void qkzFailNextAllocations(int count);

// Test aid only: consumes one pending failure of qkzFailNextAllocations, true when there was
// one. Scratch buffers kept between calls ask this where they would otherwise allocate, so that
// injected failures reach them as before.
bool qkzTakeInjectedAllocationFailure();

// Test aid only: the number of buffers qkzAlignedMalloc has handed out in this process.
int64_t qkzAlignedAllocationCount();

// Sets width bytes of each of height rows to value; rows are step bytes apart. Writes nothing
// when width or height is below 1.
void qkzFillRect(uint8_t value, uint8_t* destination, int step, int width, int height);
