#include "kernel/RawBS.h"

#include "kernel/CircBuf.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "kernel/Flusher.h"
#include "kernel/StreamFiller.h"
#include "kernel/StreamFlusher.h"
#include "kernel/Transport.h"
#include "kernel/Worker.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// ---- reading ----

QKZ_RawRdBS::QKZ_RawRdBS(const std::string& name) : QKZ_RdBS(kBufferSize) {
    QKZ_ErrorMark mark;
    ownedFiller = QKZ_BufferFiller::create(name, 2097152, 10);
    if (mark.failed()) ownedFiller.reset();
    filler = ownedFiller.get();
}

QKZ_RawRdBS::QKZ_RawRdBS(uint32_t bufferSize, std::unique_ptr<QKZ_BufferFiller> ownFiller)
    : QKZ_RdBS(bufferSize), filler(ownFiller.get()), ownedFiller(std::move(ownFiller)) {}

QKZ_RawRdBS::~QKZ_RawRdBS() = default;

void QKZ_RawRdBS::rewind() {
    if (!filler) return;
    filler->rewind();
    eof = false;
    seek(filler->tell());
}

int QKZ_RawRdBS::fillBuffer() {
    if (!filler) {
        eof = true;
        return 0;
    }
    filler->seek(endPos);
    return qkz_bits::fillChunk(*this, *filler, kChunkSize);
}

int qkz_bits::fillChunk(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, int chunk) {
    uint8_t* base = buf.buffer->data + buf.headroom;
    const int64_t room = int64_t(buf.limit - base);
    chunk = int(std::min<int64_t>(chunk, room));
    int n = chunk > 0 ? filler.read(base, chunk) : 0;
    const bool failed = n < 0;
    if (failed) n = 0;
    buf.beginPos = filler.tell() - n;
    buf.begin = buf.cur = base;
    buf.end = base + n;
    buf.endPos = buf.beginPos + n;
    // A read that fails outright ends the data too: nothing more can come from the filler.
    buf.eof = n == 0 && (failed || filler.eof());
    return n;
}

// ---- writing ----

// One window at a time goes from the writer to a thread of its own, which hands it to the sink;
// the writer meanwhile fills the other buffer.
class QKZ_RawWtBS::Behind {
public:
    Behind(QKZ_BufferFlusher& sink, uint32_t size)
        : sink(sink), spare(std::make_unique_for_overwrite<uint8_t[]>(size ? size : 1)), spareSize(size ? size : 1) {}
    ~Behind() { worker.wait(); }

    bool start() { return worker.start(); }
    // Waits for the window in hand; false when its write fell short.
    bool settle() {
        worker.wait();
        const bool whole = wrote == handed;
        wrote = handed = 0;
        return whole;
    }
    // Gives the thread n bytes at p (after settle).
    void hand(const uint8_t* p, int n) {
        job = p;
        handed = n;
        worker.run([this] { wrote = this->sink.write(job, handed); });
    }

    // Makes the spare at least `bytes` long (while it is free, after settle); it stays as it
    // was when memory runs out.
    void growSpare(uint32_t bytes) {
        if (spareSize >= bytes) return;
        std::unique_ptr<uint8_t[]> larger(new (std::nothrow) uint8_t[bytes]);
        if (!larger) return;
        spare = std::move(larger);
        spareSize = bytes;
    }

    QKZ_BufferFlusher& sink;
    std::unique_ptr<uint8_t[]> spare;  // the buffer not being filled: in the thread's hands or free
    uint32_t spareSize;

private:
    const uint8_t* job = nullptr;
    int handed = 0;
    int wrote = 0;
    QKZ_Worker worker;  // last: it ends (waiting for the write in hand) before the fields go
};

QKZ_RawWtBS::QKZ_RawWtBS(const std::string& name)
    : QKZ_WtBS(QKZ_DataSink::isLiveName(name) ? kBufferSize : kFileBufferSize) {
    QKZ_ErrorMark mark;
    ownedFlusher = QKZ_DataSink::create(name, 131072, 10);
    if (mark.failed()) ownedFlusher.reset();
    flusher = ownedFlusher.get();
}

QKZ_RawWtBS::QKZ_RawWtBS(uint32_t bufferSize, std::unique_ptr<QKZ_BufferFlusher> ownFlusher)
    : QKZ_WtBS(bufferSize), flusher(ownFlusher.get()), ownedFlusher(std::move(ownFlusher)) {}

QKZ_RawWtBS::QKZ_RawWtBS(uint32_t bufferSize, QKZ_BufferFlusher* lentFlusher)
    : QKZ_WtBS(bufferSize), flusher(lentFlusher) {}

QKZ_RawWtBS::~QKZ_RawWtBS() {
    if (behind) {
        flushBuffer();
        stopBehind();
    }
    if (ownedFlusher) {
        flushBuffer();
        ownedFlusher.reset();
        flusher = nullptr;
    }
}

bool QKZ_RawWtBS::writeBehind() {
    if (behind) return true;
    if (!flusher || !ownsBuffer) return false;
    // On one CPU the thread would only take turns with the caller.
    if (!QKZ_Worker::pays()) return false;
    // Nothing written yet (no pending bits either): the window may grow.
    const bool grow = cur == begin && bitPos == 7 && size < kBehindBufferSize;
    const uint32_t bytes = grow ? kBehindBufferSize : size;
    auto made = std::make_unique<Behind>(*flusher, bytes);
    if (!made->start()) return false;
    if (grow) {
        ownedData = std::make_unique_for_overwrite<uint8_t[]>(bytes);
        data = ownedData.get();
        size = bytes;
        begin = cur = data + headroom;
        limit = data + size;
        end = limit;
        endPos = beginPos + (end - begin);
    }
    behind = std::move(made);
    return true;
}

void QKZ_RawWtBS::reportShortWrite() {
    qkzErrors().push(
        QKZ_ErrorRecord("Attempting to write to " + flusher->name() + " failed.", "RawWtBS", "flushBuffer", 0, ""));
}

bool QKZ_RawWtBS::finishWrites() {
    if (!behind || behind->settle()) return true;
    reportShortWrite();
    return false;
}

void QKZ_RawWtBS::stopBehind() {
    finishWrites();
    behind.reset();
}

int QKZ_RawWtBS::flushBuffer() {
    const int n = static_cast<int>(cur - begin);
    if (behind) {
        finishWrites();
        if (n > 0) {
            // The spare is free now: it grows once the output is long (see kLongBehindAfter), and
            // the other window when it is the spare at the next hand-over.
            if (beginPos + n >= kLongBehindAfter) behind->growSpare(kBehindLongBufferSize);
            behind->hand(begin, n);
            std::swap(ownedData, behind->spare);
            data = ownedData.get();
            std::swap(size, behind->spareSize);
            begin = cur = data + headroom;
            limit = data + size;
            end = limit;
        }
        beginPos += n;
        endPos = beginPos + (end - begin);
        return n;
    }
    if (!flusher) {
        // No output: the bytes are dropped.
        markDrained();
        return 0;
    }
    const int written = n > 0 ? flusher->write(begin, n) : 0;
    cur = begin;
    int64_t position = 0;
    if (flusher->getPosition(position) == 0)
        beginPos = position;
    else
        beginPos += written;
    endPos = beginPos + (end - begin);
    if (written != n)
        reportShortWrite();
    return written;
}

// ---- the in-memory pipe ----

QKZ_CircBufWtBS::QKZ_CircBufWtBS(uint32_t size)
    : QKZ_RawWtBS(size + 16, static_cast<QKZ_BufferFlusher*>(nullptr)),
      ring(std::make_unique<QKZ_CircBuf>(size)),
      streamFlusher(std::make_unique<QKZ_StreamFlusher>(ring.get())) {
    // The base neither drains into nor deletes this flusher: this object owns it.
    flusher = streamFlusher.get();
}

QKZ_CircBufWtBS::~QKZ_CircBufWtBS() {
    if (readers != 0) {
        // A reading end still reads this ring: deleting it now would leave that end dangling.
        std::fprintf(stderr, "QKZ_CircBufWtBS deleted before its %d reading end(s)\n", readers);
        std::abort();
    }
    flushBuffer();
    flusher = nullptr;
}

QKZ_CircBufRdBS::QKZ_CircBufRdBS(QKZ_CircBufWtBS& writingEnd)
    : QKZ_RawRdBS(writingEnd.size, std::make_unique<QKZ_StreamFiller>(writingEnd.ring.get())), writer(writingEnd) {
    ++writer.readers;
}

QKZ_CircBufRdBS::~QKZ_CircBufRdBS() { --writer.readers; }

// ---- copying ----

int copyBytes(QKZ_BSBufferReader& src, QKZ_BSBufferWriter& dst, int n) {
    if (n < 1) return n < 0 ? 0 : n;
    static const std::array<uint8_t, 4096> kOnes = [] {
        std::array<uint8_t, 4096> a;
        a.fill(0xFF);
        return a;
    }();
    // A pending partial byte goes out first, as putBytes does.
    dst.alignByte();
    src.bitPos = -1;
    int left = n;
    while (left > 0) {
        while (src.cur >= src.end && !src.eof) src.fillBuffer();
        int step;
        if (src.eof) {
            step = std::min<int>(left, static_cast<int>(kOnes.size()));
            dst.putBytes(kOnes.data(), step);
        } else {
            step = static_cast<int>(std::min<int64_t>(left, src.end - src.cur));
            dst.putBytes(src.cur, step);
            src.cur += step;
        }
        left -= step;
    }
    if (dst.cur != dst.begin) dst.flushBuffer();
    return n;
}
