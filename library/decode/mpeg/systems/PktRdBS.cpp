/*
 * Joins a packet reader to the bit stream whose buffer it fills. When reading runs past the
 * window, fillBuffer positions the filler and the reader loads the next packet; the packet queries
 * go straight to the reader. Reader and filler each carry an ownership flag, changed together with
 * the pointer in installRd, dropRd and setFiller. The factory's open fills in both for the probing
 * constructors, and a failure there leaves an object whose reader_ is null, which the methods here
 * test for.
 */
#include "decode/mpeg/systems/PktRdBS.h"

#include "decode/mpeg/systems/PktRdFactory.h"

#include "kernel/ErrorStack.h"

#include <algorithm>

QKZ_PktRdBS::QKZ_PktRdBS() : QKZ_RdBS(kBufferSize) {}

// Delegating first means the buffer exists before the factory builds a reader on it, and that the
// destructor still runs if open throws.
QKZ_PktRdBS::QKZ_PktRdBS(QKZ_BufferFiller* filler, int streamId) : QKZ_PktRdBS() {
    QKZ_PktRdFactory::open(*this, filler, streamId);
}

QKZ_PktRdBS::QKZ_PktRdBS(const std::string& name, int streamId) : QKZ_PktRdBS() {
    QKZ_PktRdFactory::open(*this, name, streamId);
}

QKZ_PktRdBS::QKZ_PktRdBS(const std::string& name, QKZ_SystemsFormat format, int streamId) : QKZ_PktRdBS() {
    QKZ_PktRdFactory::open(*this, name, format, streamId);
}

// The clone has a read position of its own, so the two bit streams can read different streams of
// one file in turn.
QKZ_PktRdBS::QKZ_PktRdBS(QKZ_PktRdBS& other, int streamId) : QKZ_PktRdBS() {
    QKZ_PktRdFactory::open(*this, other, streamId);
}

QKZ_PktRdBS::QKZ_PktRdBS(QKZ_BufferFiller* filler, QKZ_PktRd* reader) : QKZ_RdBS(kBufferSize) {
    filler_ = filler;
    if (reader) installRd(reader, false, "PktRdBS");
}

QKZ_PktRdBS::~QKZ_PktRdBS() {
    // The reader goes first because it was built on a reference to the filler.
    dropRd();
    if (ownsFiller_) delete filler_;
    filler_ = nullptr;
}

void QKZ_PktRdBS::setFiller(QKZ_BufferFiller* filler, bool owned) {
    // Setting the same filler again must not delete it; only the ownership flag changes then.
    if (ownsFiller_ && filler_ != filler) delete filler_;
    filler_ = filler;
    ownsFiller_ = owned && filler;
}

bool QKZ_PktRdBS::installRd(QKZ_PktRd* reader, bool owned, const char* op) {
    // Refusal comes before dropRd, so the old reader stays installed and the refused one still
    // belongs to the caller: adopt releases its pointer only on true. A null reader skips the
    // check and simply uninstalls.
    if (reader && &reader->bufferReader() != static_cast<QKZ_BSBufferReader*>(this)) {
        qkzErrors().push(QKZ_ErrorRecord("Internal error: buf and rd do not point to the same data.", "",
                                         "PktRdBS", op, 0, ""));
        return false;
    }
    if (reader_ != reader) dropRd();
    reader_ = reader;
    ownsReader_ = owned && reader;
    return true;
}

void QKZ_PktRdBS::dropRd() {
    if (ownsReader_) delete reader_;
    reader_ = nullptr;
    ownsReader_ = false;
}

void QKZ_PktRdBS::setRd(QKZ_PktRd* reader) { installRd(reader, false, "setRd"); }

int QKZ_PktRdBS::fillBuffer() {
    if (!reader_ || !filler_) {
        // An empty window with eof set keeps a caller from consuming stale bytes.
        cur = end = begin;
        eof = true;
        return 0;
    }
    // The filler's position is its own and searches or probes may have moved it, so it is set
    // again before each fill.
    filler_->seek(endPos);
    return reader_->fillPESBuffer();
}

// QKZ_SF_NONE also tells createPktRd to use the format kept in the properties or probe for it,
// which is what happens when a bit stream without a reader is cloned.
QKZ_SystemsFormat QKZ_PktRdBS::format() { return reader_ ? reader_->format() : QKZ_SF_NONE; }
bool QKZ_PktRdBS::isProgramStream() { return reader_ && reader_->isProgramStream(); }
bool QKZ_PktRdBS::isTransportStream() { return reader_ && reader_->isTransportStream(); }
int QKZ_PktRdBS::streamId() { return reader_ ? reader_->streamId() : 0; }
int QKZ_PktRdBS::headerLength() { return reader_ ? reader_->headerLength() : 0; }
int64_t QKZ_PktRdBS::startOffset() { return reader_ ? reader_->startOffset() : 0; }
int64_t QKZ_PktRdBS::secondOffset() { return reader_ ? reader_->secondOffset() : 0; }

QKZ_TimeStamp& QKZ_PktRdBS::PTS() {
    if (reader_) return reader_->PTS();
    // The result is a reference the caller may write through, so the shared placeholder is zeroed
    // on each call.
    noStamp_ = QKZ_TimeStamp(0);
    return noStamp_;
}

QKZ_TimeStamp& QKZ_PktRdBS::DTS() {
    if (reader_) return reader_->DTS();
    noStamp_ = QKZ_TimeStamp(0);
    return noStamp_;
}

bool QKZ_PktRdBS::hasPTS() { return reader_ && reader_->hasPTS(); }
bool QKZ_PktRdBS::clearPTS() { return reader_ ? reader_->clearPTS() : false; }

QKZ_TimeStamp QKZ_PktRdBS::getFirstPTS(int64_t from) {
    return reader_ ? reader_->getFirstPTS(from) : QKZ_TimeStamp(0);
}

QKZ_TimeStamp QKZ_PktRdBS::getLastPTS(int64_t endPosition) {
    return reader_ ? reader_->getLastPTS(endPosition) : QKZ_TimeStamp(0);
}

QKZ_Offset QKZ_PktRdBS::getOffset() { return reader_ ? reader_->getOffset() : qkzNullOffset; }
int QKZ_PktRdBS::seek2(QKZ_Offset offset) { return reader_ ? reader_->seek2(offset) : -1; }

int QKZ_PktRdBS::rewind() {
    bitPos = -1;
    if (!reader_) return 0;
    reader_->rewind();
    clearPTS();
    return 0;
}

int QKZ_PktRdBS::seek(int64_t offset) { return reader_ ? reader_->seek(offset) : -1; }

int QKZ_PktRdBS::seekWithin(int64_t offset, int64_t limit) { return reader_ ? reader_->seekWithin(offset, limit) : -1; }

std::string QKZ_PktRdBS::getFileName() { return filler_ ? filler_->name() : std::string(); }

int64_t QKZ_PktRdBS::findPacketBackward(int64_t position, QKZ_TimeStamp& pts, int64_t lower) {
    if (!reader_ || position < lower) return -1;
    if (!reader_->isProgramStream() && !reader_->isTransportStream()) return findPacketBackward(position, pts);
    lower = std::max<int64_t>(lower, 0);
    // A transport stream reader passes over the packets that continue a PES packet without
    // filling them: they carry no time stamps.
    for (int64_t result = position; result >= lower;) {
        // With position 5000 and lower 1000, a unit at 4096 without a PTS moves the search to
        // 4095; one at 2048 with a PTS is then the answer.
        const int64_t r = reader_->backwardSearchUnitStart(result, lower);
        if (r < lower) return -1;
        // Cleared before the seek so that hasPTS cannot report a stamp left from an earlier
        // packet.
        clearPTS();
        seek2(QKZ_Offset(r, 0));
        if (hasPTS()) {
            pts = reader_->PTS();
            return r;
        }
        result = r - 1;
    }
    return -1;
}

int64_t QKZ_PktRdBS::findPacketBackward(int64_t position, QKZ_TimeStamp& pts) {
    if (!reader_) return -1;
    int64_t result = position;
    if (reader_->isProgramStream() || reader_->isTransportStream()) {
        while (result > 0) {
            const int64_t r = reader_->backwardSearch(result);
            if (r == -1) return -1;
            clearPTS();
            seek2(QKZ_Offset(r, 0));
            if (hasPTS()) {
                result = r;
                break;
            }
            // A packet at 0 without a PTS makes this -1, which ends the loop and is returned as
            // not found.
            result = r - 1;
        }
    }
    if (result >= 0) pts = reader_->PTS();
    return result;
}
