/*
 * Keeps the window of the buffered packet and builds seeking and the time-stamp searches on it. A
 * seek first tries the window, then the packet found by backwardSearch, then the next one found by
 * forwardSearch; seek2 does the landing through the concrete reader's fillPESBuffer. The window
 * fields, the filler's position and the eof flag are shared by all these steps. A search may leave
 * the filler anywhere, so the window is emptied and the filler placed before a fill. First and
 * last time stamps, once found, are kept in members and in the file's properties.
 */
#include "decode/mpeg/systems/PktRd.h"

#include <algorithm>

#include "decode/mpeg/systems/MPEGProperties.h"
#include "kernel/ErrorStack.h"

#include <cinttypes>
#include <climits>
#include <cstdio>

QKZ_PktRd::QKZ_PktRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, QKZ_SystemsFormat format,
                     int streamId)
    : buf_(buf), filler_(filler), format_(format), streamId_(streamId) {}

QKZ_PktRd::~QKZ_PktRd() = default;

// With stampsParsed_ cleared too, the next parseBufferedStamps reads the header that is in the
// window by then; pts_ and dts_ keep their old values.
bool QKZ_PktRd::clearPTS() {
    hasPTS_ = false;
    stampsParsed_ = false;
    return false;
}

QKZ_TimeStamp QKZ_PktRd::getFirstPTS(int64_t) { return QKZ_TimeStamp(0); }

QKZ_TimeStamp QKZ_PktRd::getLastPTS(int64_t) { return QKZ_TimeStamp(0); }

QKZ_Offset QKZ_PktRd::getOffset() { return QKZ_Offset(buf_.beginPos, int32_t(buf_.cur - buf_.begin)); }

int64_t QKZ_PktRd::backwardSearch(int64_t, int64_t) { return -1; }

int64_t QKZ_PktRd::forwardSearch(int64_t, int64_t) { return -1; }

int64_t QKZ_PktRd::lastPTSSize() { return filler_.fileSize(true); }

void QKZ_PktRd::pushSeek2Error(bool cannotSeek, int64_t packet, int32_t index, int64_t size) {
    char text[160];
    if (cannotSeek) {
        std::snprintf(text, sizeof text,
                      "PktRd::seek2(%" PRId64 ",%d) out of range.  Cannot seek to file offset %" PRId64,
                      packet, index, packet);
    } else {
        std::snprintf(text, sizeof text, "PktRd::seek2(%" PRId64 ",%d) out of range. buf_size is %" PRId64,
                      packet, index, size);
    }
    QKZ_PUSH_ERROR(text, "PktRd", "seek2");
}

int QKZ_PktRd::seek2(QKZ_Offset offset) {
    const int64_t packet = offset.basePos;
    const int32_t index = offset.index;
    // The buffered packet is used again only while unread bytes remain in it. With the cursor at
    // the end the packet is read anew, which is why callers that need a fresh fill call
    // emptyBuffer first.
    if (!(packet == buf_.beginPos && buf_.cur < buf_.end)) {
        if (packet < 0 || filler_.rawSeek(packet) != 0) {
            pushSeek2Error(true, packet, index, 0);
            return -1;
        }
        fillPESBuffer();
    }
    // The bytes buffered from the packet's first byte. For every packet with data this is
    // window end - window start; a packet without payload holds none, so no index but 0 can
    // put the cursor past the data.
    const int64_t size = buf_.end - buf_.begin;
    // An index equal to size is accepted, since getOffset gives it when the cursor stands behind
    // the last byte: in a window of 2048 bytes 2048 passes and 2049 fails.
    if (index < 0 || index > size) {
        pushSeek2Error(false, packet, index, size);
        return -1;
    }
    buf_.cur = buf_.begin + index;
    buf_.bitPos = -1;
    return 0;
}

int QKZ_PktRd::rewind() {
    // emptyBufferAt leaves eof as it is, so it has to be cleared here.
    buf_.eof = false;
    if (filler_.isFile()) {
        filler_.seek(startOffset_);
    } else {
        filler_.rewind();
        startOffset_ = filler_.tell();
    }
    // The window restarts at startOffset, so the next fill reads the first packet there and
    // the first bytes read are payload (a cursor moved inside a buffered packet could stand
    // on its header).
    emptyBufferAt(startOffset_);
    return 0;
}

int QKZ_PktRd::seek(int64_t offset) { return seekPlain(offset); }

int QKZ_PktRd::seekWithin(int64_t offset, int64_t limit) {
    (void)limit;
    return seek(offset);
}

bool QKZ_PktRd::seekInWindow(int64_t offset) {
    buf_.eof = false;
    if (windowHolds(offset)) {
        buf_.seek(offset);
        return true;
    }
    emptyBufferAt(offset);
    return false;
}

int QKZ_PktRd::seekPlain(int64_t offset) {
    if (seekInWindow(offset)) return 0;
    // The window is already emptied at this point, so a negative offset also gives up the buffered
    // packet.
    if (offset < 0) return -1;
    int r = filler_.seek(offset);
    fillRawBuffer();
    return r;
}

int QKZ_PktRd::seekResync(int64_t offset, int64_t limit) {
    if (seekInWindow(offset)) return 0;
    if (offset < 0) return -1;
    // Only a packet that starts within the longest packet's reach can hold the offset.
    const int64_t reach = longestPacket();
    // The backward search is cut off at the longest packet's reach: for offset 500000 and a reach
    // of 131072 it goes no lower than 368928.
    int64_t r = backwardSearch(offset, reach > 0 && offset > reach ? offset - reach : 0);
    if (r >= 0 && offset - r <= INT32_MAX) {
        emptyBuffer();
        QKZ_ErrorMark mark;
        // The packet found may end before the offset, for instance when other streams' packets lie
        // between. seek2 then fails on the index, its record is dropped and the search turns
        // forward.
        if (seek2(QKZ_Offset(r, int32_t(offset - r))) == 0) return 0;
        mark.discard();
    }
    r = forwardSearch(offset, limit);
    if (r >= 0) {
        prepareResync(r);
        emptyBuffer();
        // Index 6 is the first byte after the 4-byte start code and the 2-byte length.
        return seek2(QKZ_Offset(r, resyncIndex()));
    }
    emptyBuffer();
    filler_.seek(offset);
    return -1;
}

bool QKZ_PktRd::storedFirstPTS(QKZ_MPEGPropertiesHndle& props, char (&key)[48]) {
    // The key is written before the lookup because the caller stores a newly found stamp under it.
    // Stream 0xE0 gives "0xe0_first_pts"; a negative kind is printed as unsigned, so -0xE0 gives
    // 0xffffff20.
    std::snprintf(key, sizeof key, "0x%x_first_pts", unsigned(streamId_));
    if (!props.has(key)) return false;
    firstPTSKnown_ = true;
    firstPTS_ = QKZ_TimeStamp(props.getInt64(key));
    return true;
}

bool QKZ_PktRd::storedLastPTS(QKZ_MPEGPropertiesHndle& props, char (&key)[48], int64_t size, bool& search) {
    std::snprintf(key, sizeof key, "0x%x_last_pts", unsigned(streamId_));
    const char* sizeKey = lastPTSSizeKey();
    search = false;
    if (props.has(sizeKey) && props.getInt64(sizeKey) == size && props.has(key)) {
        lastPTSKnown_ = true;
        lastPTS_ = QKZ_TimeStamp(props.getInt64(key));
        return true;
    }
    props.setInt64(sizeKey, size);
    if (size <= 0) {
        qkzErrors().push(QKZ_ErrorRecord("Cannot determine MPEG file size.", "", className(), "getLastPTS", 0, ""));
        return false;
    }
    search = true;
    return false;
}

QKZ_TimeStamp QKZ_PktRd::searchFirstPTS(int64_t from) {
    if (firstPTSKnown_) return firstPTS_;
    char key[48];
    QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(filler_.name());
    if (storedFirstPTS(props, key)) return firstPTS_;
    int64_t p = from < 0 ? 0 : from;
    while (p < from + kQkzPTSSearchSpan) {
        int64_t r = forwardSearch(p);
        if (r < 0) break;
        emptyBuffer();
        filler_.seek(r);
        fillPESBuffer();
        if (buf_.eof) break;
        if (hasPTS()) {
            firstPTSKnown_ = true;
            firstPTS_ = PTS();
            props.setInt64(key, firstPTS_.ticks);
            return firstPTS_;
        }
        // The packet's length from its buffered bytes 4 and 5; a packet of length 0 still
        // moves the search on.
        int64_t length = (int64_t(buf_.begin[4]) << 8) | buf_.begin[5];
        // The 6 bytes of start code and length are not added, so the search resumes slightly
        // before the packet's end. With r = 4096 and bytes 07 EC the length is 2028 and p becomes
        // 6124, while the packet ends at 6130.
        p = r + (length > 0 ? length : 1);
    }
    return QKZ_TimeStamp(0);
}

QKZ_TimeStamp QKZ_PktRd::searchLastPTS(int64_t end) {
    if (!filler_.isFile()) return QKZ_TimeStamp(0);
    const int64_t size = lastPTSSize();
    char key[48];
    QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(filler_.name());
    bool search = false;
    if (storedLastPTS(props, key, size, search)) return lastPTS_;
    if (!search) return QKZ_TimeStamp(0);
    if (end <= 0) end = size;
    // For an end of 5000000 the scan starts at 4999999 and stops at 3000000. Each packet without a
    // stamp moves p to just before its start, so the loop comes to an end.
    const int64_t lower = end > kQkzPTSSearchSpan ? end - kQkzPTSSearchSpan : 0;
    int64_t p = end - 1;
    while (p > lower) {
        int64_t r = backwardSearch(p, lower);
        if (r < 0) break;
        emptyBuffer();
        filler_.seek(r);
        fillPESBuffer();
        if (!buf_.eof && hasPTS()) {
            lastPTSKnown_ = true;
            lastPTS_ = PTS();
            props.setInt64(key, lastPTS_.ticks);
            return lastPTS_;
        }
        p = r - 1;
    }
    return QKZ_TimeStamp(0);
}

void QKZ_PktRd::parsePESTimeStamps(const uint8_t* p, const uint8_t* end) {
    hasPTS_ = false;
    stampsParsed_ = true;
    if (p >= end) return;
    const uint8_t* stamp = nullptr;
    bool withDTS = false;
    // Top bits 10 mark the MPEG-2 header: two flag bytes and a header length, then the stamps.
    // With p[1] = 0xC0 the PTS is at p + 3 and the DTS at p + 8.
    if ((p[0] & 0xC0) == 0x80) {
        if (end - p < 3) return;
        const int flags = p[1] & 0xC0;
        if (flags != 0x80 && flags != 0xC0) return;
        stamp = p + 3;
        withDTS = flags == 0xC0;
    } else {
        const uint8_t* q = p;
        while (q < end && *q == 0xFF) ++q;
        // The two-byte buffer size field of MPEG-1 may carry q past the end, so the bound is
        // tested again before the next read.
        if (q < end && (*q & 0xC0) == 0x40) q += 2;
        if (q >= end) return;
        const int nibble = *q & 0xF0;
        if (nibble != 0x20 && nibble != 0x30) return;
        stamp = q;
        withDTS = nibble == 0x30;
    }
    if (end - stamp < 5) return;
    pts_.read(stamp);
    // A DTS that is announced but cut off by the end of the window is treated as absent, and the
    // PTS stands for both.
    if (withDTS && end - stamp >= 10) {
        dts_.read(stamp + 5);
    } else {
        dts_ = pts_;
    }
    hasPTS_ = true;
}

void QKZ_PktRd::parseBufferedStamps() {
    // A fill must have cleared stampsParsed_, or the stamps of the packet before would be answered
    // for the new one.
    if (stampsParsed_) return;
    if (buf_.end - buf_.begin > 6) {
        parsePESTimeStamps(buf_.begin + 6, buf_.end);
    } else {
        hasPTS_ = false;
        stampsParsed_ = true;
    }
}

const uint8_t* QKZ_PktRd::skipPESHeader(const uint8_t* p, const uint8_t* end, int mpeg2) {
    if (p > end) return nullptr;
    const bool form2 = mpeg2 == 1 || (mpeg2 < 0 && p < end && (p[0] & 0xC0) == 0x80);
    if (form2) {
        if (end - p < 3) return nullptr;
        // p[2] counts the header bytes after itself: with p[2] = 5 the payload starts at p + 8. A
        // payload starting exactly at end is valid and empty.
        const uint8_t* payload = p + 3 + p[2];
        return payload <= end ? payload : nullptr;
    }
    const uint8_t* q = p;
    while (q < end && *q == 0xFF) ++q;
    if (q < end && (*q & 0xC0) == 0x40) q += 2;
    if (q < end) {
        // The high nibble tells what closes the MPEG-1 header: one byte without stamps, 5 bytes
        // for a PTS, 10 for PTS and DTS. FF FF 60 20 21 and four more bytes thus put the payload
        // at p + 9.
        switch (*q & 0xF0) {
            case 0x00: q += 1; break;
            case 0x20: q += 5; break;
            case 0x30: q += 10; break;
            default: break;
        }
    }
    return q <= end ? q : nullptr;
}

bool QKZ_PktRd::windowHolds(int64_t offset) {
    // An emptied window keeps its bytes but has window start = window end: it holds nothing.
    return offset >= buf_.beginPos && offset < buf_.endPos && offset - buf_.beginPos < buf_.end - buf_.begin;
}

void QKZ_PktRd::emptyBuffer() {
    // Either assignment alone would not do: cur = end makes seek2 fill again, and equal window
    // positions make windowHolds refuse every offset.
    buf_.cur = buf_.end;
    buf_.beginPos = buf_.endPos;
    buf_.eof = false;
}

void QKZ_PktRd::emptyBufferAt(int64_t position) {
    buf_.cur = buf_.end = buf_.begin;
    buf_.beginPos = buf_.endPos = position;
}

int QKZ_PktRd::endOfData(int64_t position) {
    buf_.begin = buf_.cur = buf_.end = bufferStart();
    buf_.beginPos = buf_.endPos = position;
    buf_.eof = true;
    return 0;
}

int QKZ_PktRd::nextCode() {
    const int64_t before = filler_.tell();
    const int code = filler_.nextStartCode();
    // A start code takes at least 4 bytes, so less progress than that means none was read.
    if (code < 0 || filler_.eof() || filler_.tell() < before + 4) return -1;
    return code;
}

int QKZ_PktRd::nextCodeWithin(int64_t limit) {
    if (limit == -1) return nextCode();
    for (;;) {
        // A start code whose prefix starts at zero byte z ends at z + 4 at the earliest.
        if (!filler_.skipPast(0) || filler_.tell() + 3 > limit) return -1;
        int b = filler_.getByte();
        if (b != 0) {
            if (b < 0) return -1;
            continue;
        }
        // The zero run is read on while a start code could still end by the limit: the
        // position is counted here instead of asked of the filler for every byte.
        int64_t at = filler_.tell();
        do {
            b = filler_.getByte();
            ++at;
        } while (b == 0 && at + 2 <= limit);
        if (b != 1) {
            if (b < 0 && filler_.eof()) return -1;
            if (b == 0) return -1;  // a run of zeros reaching past the limit
            continue;
        }
        const int code = filler_.getByte();
        if (code < 0) return -1;
        return code;
    }
}

int64_t QKZ_PktRd::findPacketBackwardBy(const StartCodeSearch& findStartCode, int id, int64_t position,
                                        int64_t step, int64_t lower) {
    if (position == -1) position = filler_.tell();
    if (position < lower || step <= 0) return -1;
    const QKZ_StartCode::IsA pred(id);
    // From position 10000 with step 2324 the windows are 7676 to 10000, then 5352 to 7676. A start
    // code lying across an edge is not lost, because the limit applies to its first byte only.
    int64_t from = std::max(position - step, lower);
    int64_t end = position;
    int64_t r = findStartCode(pred, from, end);
    while (r == -1) {
        if (from <= lower) return -1;
        from -= step;
        end -= step;
        from = std::max(from, lower);
        r = findStartCode(pred, from, end);
    }
    for (;;) {
        filler_.seek(r + 4);
        const int length = int(filler_.get16());
        if (filler_.eof() || length < 0) break;
        // The packet found is the first in its window, so later ones are looked for from its end.
        // With r = 7700 and length 2018 the search goes on at 9724; with length 2300 it would be
        // 10006, past position 10000, and r stays the answer. Even length 0 moves on by 6 bytes.
        const int64_t next = r + length + 6;
        if (next > position) break;
        const int64_t r2 = findStartCode(pred, next, end);
        if (r2 == -1) break;
        r = r2;
    }
    // The length reads and the last failed search have moved the filler, so it is put back on the
    // packet that is returned.
    filler_.seek(r);
    return r;
}
