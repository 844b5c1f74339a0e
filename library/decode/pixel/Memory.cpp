/*
 * Hands out aligned heap buffers, placing large planes on 2 MiB boundaries, and fills byte
 * rectangles. Both allocators consult a shared countdown of failures to inject before allocating,
 * and add each success to a running total. Freeing does not lower that total, so it counts buffers
 * handed out, not those still live.
 */
#include "decode/pixel/Memory.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/mman.h>

namespace {
std::atomic<int> failuresToInject{0};
std::atomic<int64_t> buffersHandedOut{0};

bool takeInjectedFailure() {
    int n = failuresToInject.load(std::memory_order_relaxed);
    while (n > 0) {
        // A failed exchange reloads n, so the loop tests the fresh count and concurrent callers
        // cannot take it below zero.
        if (failuresToInject.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
    }
    return false;
}
}  // namespace

void* qkzAlignedMalloc(int64_t length) {
    if (length < 1) return nullptr;
    if (takeInjectedFailure()) return nullptr;
    if (static_cast<uint64_t>(length) > std::numeric_limits<size_t>::max()) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, kQkzBufferAlignment, static_cast<size_t>(length)) != 0) return nullptr;
    buffersHandedOut.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* qkzPlaneMalloc(int64_t length) {
    // Delegating before the injection check makes a small request use up one injected failure, not
    // two.
    if (length < kQkzLargePlaneBytes) return qkzAlignedMalloc(length);
    if (takeInjectedFailure()) return nullptr;
    constexpr uint64_t kLargePage = uint64_t(2) << 20;
    // Rounds up to whole 2 MiB pages: 3000000 bytes become 4194304.
    const uint64_t rounded = (static_cast<uint64_t>(length) + kLargePage - 1) & ~(kLargePage - 1);
    if (rounded > std::numeric_limits<size_t>::max()) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, size_t(kLargePage), size_t(rounded)) != 0) return nullptr;
#if defined(MADV_HUGEPAGE)
    // A hint: refused (no large pages configured), the buffer works the same.
    madvise(p, size_t(rounded), MADV_HUGEPAGE);
#endif
    buffersHandedOut.fetch_add(1, std::memory_order_relaxed);
    return p;
}

bool qkzTakeInjectedAllocationFailure() { return takeInjectedFailure(); }

int64_t qkzAlignedAllocationCount() { return buffersHandedOut.load(std::memory_order_relaxed); }

void qkzAlignedFree(void* buffer) { std::free(buffer); }

// Replaces any remaining count rather than adding to it.
void qkzFailNextAllocations(int count) { failuresToInject.store(count < 0 ? 0 : count); }

void qkzFillRect(uint8_t value, uint8_t* destination, int step, int width, int height) {
    if (width < 1 || height < 1 || destination == nullptr) return;
    // Bytes between width and step stay untouched.
    for (int r = 0; r < height; ++r)
        std::memset(destination + static_cast<ptrdiff_t>(r) * step, value, static_cast<size_t>(width));
}
