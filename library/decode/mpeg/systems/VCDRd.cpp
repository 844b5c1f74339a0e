#include "decode/mpeg/systems/VCDRd.h"

#include "kernel/ErrorStack.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

QKZ_VCDRd::QKZ_VCDRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, int streamId)
    : QKZ_PesRd(buf, filler, QKZ_SF_VCD, streamId) {
    submodeFilter_ = streamId == 0xC0 ? 0x64 : streamId == 0xE0 ? 0x62 : -1;
    sectorStart_ = findFirstSector(0, 1000000);
    if (sectorStart_ < 0) {
        sectorStart_ = -1;
        qkzErrors().push(
            QKZ_ErrorRecord("Broken VCD.", "Cannot locate the start VCD sector.", "VCDRd", "VCDRd", 0, ""));
    }
    sectorsEnd_ = findLastSectorEnd();
    rewind();
}

QKZ_VCDRd::~QKZ_VCDRd() = default;

void QKZ_VCDRd::pushSeek2Error(bool cannotSeek, int64_t packet, int32_t index, int64_t size) {
    char detail[160];
    if (cannotSeek) {
        std::snprintf(detail, sizeof detail,
                      "seek2(%" PRId64 ",%d) out of range.  Cannot seek to file offset %" PRId64, packet, index,
                      packet);
    } else {
        std::snprintf(detail, sizeof detail, "seek2(%" PRId64 ",%d) out of range.  buf_size is %" PRId64,
                      packet, index, size);
    }
    QKZ_PUSH_ERROR_DETAIL("Internal error: seek2 out of range.", detail, "VCDRd", "seek2");
}

bool QKZ_VCDRd::passesFilter(int submode) const {
    if (submodeFilter_ < 0) return isMpegSector(submode);
    return (submode & 0x7E) == submodeFilter_;
}

int64_t QKZ_VCDRd::findFirstSector(int64_t from, int64_t limit) {
    if (from < 0) return -1;
    filler_.rawSeek(from);
    if (!filler_.skipPast(0)) return -1;
    uint8_t h[23];
    for (;;) {
        int64_t p = filler_.tell();
        if (filler_.read(h, 23) != 23) return -1;
        const int64_t q = filler_.tell();
        if (q >= limit) return -1;
        bool sync = h[10] == 0;
        for (int i = 0; i < 10 && sync; ++i) sync = h[i] == 0xFF;
        if (sync) {
            if (isTrackSector(h[17], h[18])) return q - 24;
            p = q + (kSectorSize - 24);
        }
        filler_.seek(p);
        if (!filler_.skipPast(0)) return -1;
    }
}

int64_t QKZ_VCDRd::findLastSectorEnd() {
    if (!filler_.isFile() || sectorStart_ < 0) return -1;
    const int64_t size = filler_.fileSize(true);
    if (size - sectorStart_ < kSectorSize) return -1;
    int64_t end = size - (size - sectorStart_) % kSectorSize;
    uint8_t h[4];
    while (end - kSectorSize >= sectorStart_) {
        filler_.rawSeek(end - kSectorSize + 16);
        if (filler_.read(h, 4) == 4 && isTrackSector(h[2], h[3])) return end;
        end -= kSectorSize;
    }
    return -1;
}

int QKZ_VCDRd::fillPESBuffer() {
    buf_.eof = false;
    stampsParsed_ = false;
    hasPTS_ = false;
    if (sectorStart_ < 0) return endOfData(filler_.tell());
    // The sector holding the filler's position when that lies in a sector's first 59 bytes,
    // else the next one; never one before the first MPEG sector. Reading on after a packet of
    // the current sector (the filler stands at the packet's end) always takes the next sector,
    // also when a short packet ends within the first 59 bytes, and the next sector is the one
    // after the sector read, not the next on the grid of the first sector (a short sector
    // shifts that grid).
    const int64_t position = filler_.tell();
    int64_t k = position + 2293 - sectorStart_;
    k = k >= 0 ? k / kSectorSize : 0;
    int64_t sector = sectorStart_ + int64_t(kSectorSize) * k;
    if (delivered_ && position == buf_.endPos && position > currentSector_ &&
        position <= currentSector_ + kSectorSize) {
        sector = currentSector_ + kSectorSize;
    }
    // Where a sector that does not begin with the sync pattern sends the search for the next
    // one: the first sector that may hold the position.
    int64_t anchor = sector == currentSector_ + kSectorSize ? currentSector_ + 1 : position - 59;
    if (anchor < sectorStart_) anchor = sectorStart_;
    delivered_ = false;
    uint8_t* sectorBuffer = bufferStart();
    filler_.rawSeek(sector);
    sector = filler_.tell();
    while (filler_.read(sectorBuffer, kSectorSize) == kSectorSize) {
        if (!hasSync(sectorBuffer)) {
            // A short or missing sector (a bad read of the disc) shifts every later one: go on
            // from the next sync pattern.
            const int64_t found = findSync(anchor > sector ? sector + 1 : anchor);
            if (found < 0) break;
            char detail[128];
            std::snprintf(detail, sizeof detail, "Bad sector sync @ %" PRId64 ", next sector @ %" PRId64, sector,
                          found);
            QKZ_PUSH_WARNING_DETAIL("Broken VCD.", detail, "VCDRd", "fillPESBuffer");
            anchor = found + 1;
            filler_.rawSeek(found);
            sector = found;
            continue;
        }
        anchor = sector + 1;
        currentSector_ = sector;
        const int n = takeFromSector(sector);
        if (n >= 0) return n;
        if (buf_.eof) return 0;
        sector = filler_.tell();
    }
    return endOfData(sector);
}

bool QKZ_VCDRd::hasSync(const uint8_t* sector) {
    if (sector[0] != 0 || sector[11] != 0) return false;
    for (int i = 1; i < 11; ++i)
        if (sector[i] != 0xFF) return false;
    return true;
}

int64_t QKZ_VCDRd::findSync(int64_t from) {
    if (filler_.rawSeek(from) != 0) return -1;
    // From each zero byte (found by the filler's own search) the rest of the pattern is
    // compared; a zero where 0xFF should follow may itself begin the pattern.
    uint8_t rest[10];
    while (filler_.skipPast(0)) {
        const int64_t at = filler_.tell() - 1;
        const int b = filler_.getByte();
        if (b < 0) return -1;
        if (b != 0xFF) {
            if (b == 0) filler_.seek(at + 1);
            continue;
        }
        if (filler_.read(rest, 10) != 10) return -1;
        bool sync = rest[9] == 0;
        for (int i = 0; i < 9 && sync; ++i) sync = rest[i] == 0xFF;
        if (sync) return at;
        filler_.seek(at + 2);
    }
    return -1;
}

int QKZ_VCDRd::takeFromSector(int64_t sector) {
    uint8_t* sectorBuffer = bufferStart();
    if (!passesFilter(sectorBuffer[18])) return -1;
    uint8_t* data = sectorBuffer + kUserDataOffset;
    uint8_t* dataEnd = data + kUserDataSize;
    uint8_t* p = data + 12;  // past the pack header that starts every sector's user data
    while (dataEnd - p >= 4) {
        if (p[0] != 0 || p[1] != 0) {
            ++p;
            continue;
        }
        uint8_t* q = p + 2;
        while (q < dataEnd && *q == 0) ++q;
        if (q >= dataEnd - 1) break;
        if (*q != 1) {
            p = q;
            continue;
        }
        const int code = q[1];
        uint8_t* packet = q - 2;
        uint8_t* after = q + 2;
        if (code == 0xBA) {
            p = after + 8;
            continue;
        }
        if (code == streamId_ || streamId_ == QKZ_STREAM_ANY) {
            if (dataEnd - after < 2) break;
            const int length = (after[0] << 8) | after[1];
            buf_.begin = packet;
            buf_.beginPos = sector + (packet - sectorBuffer);
            uint8_t* payloadArea = after + 2;
            if (length == 0) {
                buf_.cur = buf_.end = packet;
                buf_.endPos = buf_.beginPos;
                buf_.eof = true;
                packet[6] = 0x0F;
                headerLength_ = 0;
                return 0;
            }
            buf_.end = payloadArea + std::min<int64_t>(length, dataEnd - payloadArea);
            buf_.endPos = buf_.beginPos + (buf_.end - buf_.begin);
            const uint8_t* payload = skipPESHeader(payloadArea, buf_.end, 0);
            if (!payload) {
                // A damaged packet: the reader moves on to the next sector.
                buf_.begin = buf_.cur = buf_.end = sectorBuffer;
                buf_.beginPos = buf_.endPos = sector;
                return -1;
            }
            buf_.cur = const_cast<uint8_t*>(payload);
            headerLength_ = int(buf_.cur - buf_.begin);
            stampsParsed_ = false;
            delivered_ = true;
            return int(buf_.end - buf_.cur);
        }
        if (code >= 0xBB) {
            if (dataEnd - after < 2) break;
            const int64_t length = (after[0] << 8) | after[1];
            if (length + 2 > dataEnd - after) break;
            p = after + 2 + length;
            continue;
        }
        if (code == 0xB9) break;
        p = after;
    }
    return -1;
}

int64_t QKZ_VCDRd::findStartCode(const QKZ_StartCode::IsA& pred, int64_t from, int64_t limit) {
    return searchStartCode(pred, from, limit, false);
}

