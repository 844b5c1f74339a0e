/*
 * Answers time stamps, positioning and start-code searches for packets that are found by their
 * start codes. The stamps come from the header of the buffered packet, which is parsed when one is
 * first asked for. A seek runs the base class's seekResync, which calls back into backwardSearch
 * and forwardSearch here, and both of them end in the concrete reader's findStartCode. The
 * searches move the filler that the fills read from, and searchStartCode empties the window first,
 * so a search gives up the buffered packet.
 */
#include "decode/mpeg/systems/PesRd.h"

#include <algorithm>

QKZ_TimeStamp& QKZ_PesRd::PTS() {
    parseBufferedStamps();
    return pts_;
}

QKZ_TimeStamp& QKZ_PesRd::DTS() {
    parseBufferedStamps();
    return dts_;
}

bool QKZ_PesRd::hasPTS() {
    parseBufferedStamps();
    return hasPTS_;
}

QKZ_TimeStamp QKZ_PesRd::getFirstPTS(int64_t from) { return searchFirstPTS(from); }

QKZ_TimeStamp QKZ_PesRd::getLastPTS(int64_t end) { return searchLastPTS(end); }

int QKZ_PesRd::seek(int64_t offset) { return seekResync(offset); }

int QKZ_PesRd::seekWithin(int64_t offset, int64_t limit) { return seekResync(offset, limit); }

int64_t QKZ_PesRd::backwardSearch(int64_t position, int64_t lower) {
    return findPacketBackward(streamId_, position, kQkzBackwardStep, lower);
}

int64_t QKZ_PesRd::forwardSearch(int64_t from, int64_t limit) { return findStartCodeOf(streamId_, from, limit); }

void QKZ_PesRd::skipBytes(int64_t n) {
    if (n <= 0) return;
    if (filler_.isFile()) {
        filler_.seek(filler_.tell() + n);
        return;
    }
    // Here the bytes are read over the bit stream's own buffer, so the window must hold nothing
    // still wanted; searchStartCode has emptied it before it comes here.
    uint8_t* scratch = bufferStart();
    const int64_t room = bufferCapacity();
    while (n > 0) {
        int got = filler_.read(scratch, int(std::min(n, room)));
        if (got <= 0) return;
        n -= got;
    }
}

int64_t QKZ_PesRd::searchStartCode(const QKZ_StartCode::IsA& pred, int64_t from, int64_t limit, bool byLength) {
    emptyBuffer();
    if (from != -1) {
        if (from < 0) return -1;
        filler_.seek(from);
    }
    // The filler stands behind the code byte when a start code has been read, so the bound moves
    // by 4: with limit 100, a start code at 100 leaves the filler at 104 and still counts.
    if (limit != -1) limit += 4;
    int code = nextCodeWithin(limit);
    if (code < 0) return -1;
    while ((limit == -1 || filler_.tell() <= limit) && code != 0xB9) {
        if (pred.test(code)) {
            const int64_t r = filler_.tell() - 4;
            filler_.seek(r);
            return r;
        }
        if (byLength && code >= 0xBD && code <= 0xFE) {
            const int64_t p0 = filler_.tell();
            const int length = int(filler_.get16());
            if (filler_.eof() || length < 0) return -1;
            if (filler_.isFile()) {
                // Trust the length only when a start code follows it; else search through.
                const int64_t next = p0 + 2 + length;
                filler_.seek(next);
                const int c0 = filler_.getByte();
                const int c1 = filler_.getByte();
                const int c2 = filler_.getByte();
                // For a packet at 1000 with length 2000, p0 is 1004 and next is 3006. Without 00
                // 00 01 exactly there, the search resumes at 1004, inside the packet.
                filler_.seek(c0 == 0 && c1 == 0 && c2 == 1 ? next : p0);
            } else {
                skipBytes(length);
            }
        }
        code = nextCodeWithin(limit);
        if (code < 0) return -1;
    }
    return -1;
}

int64_t QKZ_PesRd::findPacketBackward(int id, int64_t position, int64_t step, int64_t lower) {
    return findPacketBackwardBy(
        [this](const QKZ_StartCode::IsA& pred, int64_t from, int64_t limit) { return findStartCode(pred, from, limit); },
        id, position, step, lower);
}

int64_t QKZ_PesRd::findStartCodeOf(int value, int64_t from, int64_t limit) {
    return findStartCode(QKZ_StartCode::IsA(value), from, limit);
}

int64_t QKZ_PesRd::findPacketStartCode(int64_t from, int64_t limit) {
    return findStartCode(QKZ_StartCode::IsAPacket(), from, limit);
}

int64_t QKZ_PesRd::findVideoStartCode(int64_t from, int64_t limit) {
    return findStartCode(QKZ_StartCode::IsAVideo(), from, limit);
}

int64_t QKZ_PesRd::findAudioStartCode(int64_t from, int64_t limit) {
    return findStartCode(QKZ_StartCode::IsAAudio(), from, limit);
}
