/*
 * Reads a ring through a stream offset that belongs to this filler alone, so fillers on one ring
 * advance independently. getByte and read pass position_ to the ring and move it by what was
 * delivered; rawSeek and rewind check it against the oldest offset held. eof answers from the
 * ring, not from position_.
 */
#include "kernel/StreamFiller.h"

#include "kernel/CircBuf.h"

QKZ_StreamFiller::QKZ_StreamFiller(QKZ_CircBuf* ring) : ring_(ring) {}

// ring_ is declared before ownedRing_, so get() runs before the move empties the parameter.
QKZ_StreamFiller::QKZ_StreamFiller(std::unique_ptr<QKZ_CircBuf> ring) : ring_(ring.get()), ownedRing_(std::move(ring)) {}

QKZ_StreamFiller::~QKZ_StreamFiller() = default;

std::unique_ptr<QKZ_BufferFiller> QKZ_StreamFiller::clone() { return std::make_unique<QKZ_StreamFiller>(ring_); }

std::string QKZ_StreamFiller::name() { return ring_ ? ring_->name() : "Generic StreamFiller"; }

int64_t& QKZ_StreamFiller::fileSize(bool dataEnd) {
    // Callers get a reference; every filler of a thread shares this zeroed record.
    thread_local int64_t record[2];
    // Zeroed on each call, so a value written through an earlier reference does not survive.
    record[0] = record[1] = 0;
    return record[dataEnd ? 1 : 0];
}

bool QKZ_StreamFiller::eof() { return ring_ ? ring_->pastEnd() : true; }

int QKZ_StreamFiller::getPosition(int64_t& position) {
    position = position_;
    return 0;
}

int QKZ_StreamFiller::rawSeek(int64_t offset) {
    if (!ring_ || offset < ring_->getOldestOffset()) return -1;
    position_ = offset;
    return 0;
}

void QKZ_StreamFiller::rewind() {
    if (ring_) position_ = ring_->getOldestOffset();
}

int QKZ_StreamFiller::getByte() {
    if (!ring_) return -1;
    unsigned char b;
    if (ring_->read(position_, &b, 1) < 1) return -1;
    ++position_;
    return b;
}

int QKZ_StreamFiller::ungetByte(int) {
    if (position_ <= 0) return -1;
    --position_;
    return 0;
}

int QKZ_StreamFiller::read(void* dst, int n) {
    if (!ring_) return -1;
    if (position_ < ring_->getOldestOffset()) position_ = ring_->getOldestOffset();
    int c = ring_->read(position_, dst, n);
    // Zero and negative results go back to the caller and leave the offset alone.
    if (c >= 1) position_ += c;
    return c;
}
