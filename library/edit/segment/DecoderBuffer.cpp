/*
 * Keeps the fill ratio current when the size changes, and doubles the ring when it is full.
 */
#include "edit/segment/DecoderBuffer.h"

QKZ_DecoderBuffer::QKZ_DecoderBuffer(int32_t size) : ring(16), mask(15) { setSize(size); }

void QKZ_DecoderBuffer::setSize(int32_t bytes) {
    size = bytes;
    reciprocal = 1.0 / double(std::max<int32_t>(size, 1));
    recomputeFill();
}

void QKZ_DecoderBuffer::grow() {
    std::vector<Entry> bigger(ring.size() * 2);
    // Copying oldest first unwraps the ring, so head restarts at 0.
    for (size_t i = 0; i < count; ++i) bigger[i] = pendingAt(i);
    ring.swap(bigger);
    mask = ring.size() - 1;
    head = 0;
}
