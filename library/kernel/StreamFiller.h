// A byte filler over a ring: the reading side of UDP and named-pipe inputs and of the
// in-memory pipe. Its position is a stream offset into the ring's history; on a source ring
// read blocks until the bytes arrive, the data end, or a wait times out.
#pragma once

#include "kernel/Filler.h"

#include <memory>

class QKZ_CircBuf;

class QKZ_StreamFiller : public QKZ_BufferFiller {
public:
    // Over a ring lent for the filler's lifetime.
    explicit QKZ_StreamFiller(QKZ_CircBuf* ring);
    // Over a ring of its own: the destructor deletes it (and so stops its worker thread).
    explicit QKZ_StreamFiller(std::unique_ptr<QKZ_CircBuf> ring);
    ~QKZ_StreamFiller() override;

    // A filler on the same ring, not owning it, at offset 0; the owner must outlive it.
    std::unique_ptr<QKZ_BufferFiller> clone() override;
    std::string name() override;
    bool isFile() override { return false; }
    // Always 0: a live input has no size.
    int64_t& fileSize(bool dataEnd) override;
    // The ring's last read asked at or beyond what was written.
    bool eof() override;
    int getPosition(int64_t& position) override;
    int64_t tell() override { return position_; }
    // -1 for an offset the ring no longer holds; any later offset is accepted.
    int rawSeek(int64_t offset) override;
    // To the oldest byte the ring holds.
    void rewind() override;
    int getByte() override;
    int ungetByte(int byte) override;
    // Skips bytes the ring has already lost, then reads from the ring.
    int read(void* dst, int n) override;

    QKZ_CircBuf* ring() const { return ring_; }

private:
    QKZ_CircBuf* ring_;
    std::unique_ptr<QKZ_CircBuf> ownedRing_;
    int64_t position_ = 0;
};
