/*
 * Appends bytes to a ring and counts in position_ what the ring accepted, which may be less than
 * was offered.
 */
#include "kernel/StreamFlusher.h"

#include "kernel/CircBuf.h"
#include "kernel/NamedPipe.h"
#include "kernel/Udp.h"

#include <climits>

QKZ_StreamFlusher::QKZ_StreamFlusher(QKZ_CircBuf* ring) : ring_(ring) {}

QKZ_StreamFlusher::QKZ_StreamFlusher(std::unique_ptr<QKZ_CircBuf> ring) : ring_(ring.get()), ownedRing_(std::move(ring)) {}

QKZ_StreamFlusher::~QKZ_StreamFlusher() = default;

std::string QKZ_StreamFlusher::name() { return ring_ ? ring_->name() : "Generic StreamFlusher"; }

int QKZ_StreamFlusher::getPosition(int64_t& position) {
    position = position_;
    return 0;
}

int QKZ_StreamFlusher::putByte(int byte) {
    if (!ring_) return 0;
    unsigned char b = static_cast<unsigned char>(byte);
    int c = ring_->write(&b, 1);
    // A refused byte does not count, so getPosition stays equal to the bytes taken.
    if (c >= 1) position_ += c;
    return c;
}

int QKZ_StreamFlusher::write(const void* src, int n) {
    if (!ring_) return 0;
    int c = ring_->write(src, n);
    if (c >= 1) position_ += c;
    return c;
}

void QKZ_StreamFlusher::setRate(uint32_t bitsPerSecond) {
    // Clamped before the cast: 3000000000 becomes 2147483647 instead of a negative rate.
    int r = bitsPerSecond > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(bitsPerSecond);
    // The cast of a null ring_ gives null, so a flusher without a ring passes through here with no
    // effect.
    if (auto* udp = dynamic_cast<QKZ_UDPSinkCircBuf*>(ring_))
        udp->setRate(r);
    else if (auto* pipe = dynamic_cast<QKZ_NamedPipeSinkCircBuf*>(ring_))
        pipe->setRate(r);
}
