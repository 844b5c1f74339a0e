#include "kernel/RawBS.h"

#include "decode/mpeg/RawRd.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "kernel/Flusher.h"
#include "kernel/Transport.h"

#include <algorithm>
#include <array>
#include <cstring>

// ---- reading ----

QKZ_RawRdBS::QKZ_RawRdBS(const std::string& name) : QKZ_RdBS(kBufferSize) {
    const int depth = qkzErrors().size();
    filler = QKZ_BufferFiller::create(name, 2097152, 10);
    if (!qkzErrors().sizeAtMost(depth)) {
        delete filler;
        filler = nullptr;
    } else {
        ownsFiller = filler != nullptr;
    }
    if (filler) {
        packetReader = new QKZ_RawRd(*this, *filler, QKZ_SF_NONE, QKZ_STREAM_ANY);
        ownsPacketReader = true;
    }
}

QKZ_RawRdBS::~QKZ_RawRdBS() {
    if (ownsFiller) delete filler;
    if (ownsPacketReader) delete packetReader;
}

void QKZ_RawRdBS::rewind() {
    if (!filler) return;
    filler->rewind();
    eof = false;
    seek(filler->tell());
}

int QKZ_RawRdBS::fillBuffer() {
    if (!filler || !packetReader) {
        eof = true;
        return 0;
    }
    filler->seek(endPos);
    return packetReader->fillRawBuffer();
}

// ---- writing ----

QKZ_RawWtBS::QKZ_RawWtBS(const std::string& name) : QKZ_WtBS(kBufferSize) {
    const int depth = qkzErrors().size();
    flusher = QKZ_DataSink::create(name, 131072, 10);
    if (!qkzErrors().sizeAtMost(depth)) {
        delete flusher;
        flusher = nullptr;
    } else {
        ownsFlusher = flusher != nullptr;
    }
}

QKZ_RawWtBS::~QKZ_RawWtBS() {
    if (ownsFlusher) {
        flushBuffer();
        delete flusher;
        flusher = nullptr;
    }
}

int QKZ_RawWtBS::flushBuffer() {
    const int n = static_cast<int>(cur - begin);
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
        qkzErrors().push(QKZ_ErrorRecord("Attempting to write to " + flusher->name() + " failed.", "RawWtBS",
                                         "flushBuffer", 0, ""));
    return written;
}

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
