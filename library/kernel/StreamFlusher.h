// A byte flusher over a ring: the writing side of UDP and named-pipe outputs (over their
// sink rings, whose writer threads send the bytes) and of the in-memory pipe (a plain ring).
#pragma once

#include "kernel/Flusher.h"

#include <memory>

class QKZ_CircBuf;

class QKZ_StreamFlusher : public QKZ_BufferFlusher {
public:
    // Over a ring lent for the flusher's lifetime.
    explicit QKZ_StreamFlusher(QKZ_CircBuf* ring);
    // Over a ring of its own: the destructor deletes it; a sink ring first sends what it holds.
    explicit QKZ_StreamFlusher(std::unique_ptr<QKZ_CircBuf> ring);
    ~QKZ_StreamFlusher() override;

    std::string name() override;
    bool isFile() override { return false; }
    // The bytes the ring has accepted; 0.
    int getPosition(int64_t& position) override;
    // The ring's count for one byte (below 1: nothing taken).
    int putByte(int byte) override;
    // The count the ring took; a sink ring takes less when its writer stays busy past the
    // time-out or has ended.
    int write(const void* src, int n) override;
    // Paces a UDP or named-pipe sink ring; no effect on other rings.
    void setRate(uint32_t bitsPerSecond) override;

    QKZ_CircBuf* ring() const { return ring_; }

private:
    QKZ_CircBuf* ring_;
    std::unique_ptr<QKZ_CircBuf> ownedRing_;
    int64_t position_ = 0;
};
