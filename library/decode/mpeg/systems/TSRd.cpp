#include "decode/mpeg/systems/TSRd.h"

#include "decode/mpeg/systems/MPEGProperties.h"
#include "kernel/ErrorStack.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

QKZ_TSRd::QKZ_TSRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, int pid, int streamId,
                   QKZ_SystemsFormat format)
    : QKZ_PktRd(buf, filler, format, streamId),
      pid_(pid),
      packetSize_(qkz_sf::transportPacketSize(format)),
      canSeek_(filler.isFile()) {}

QKZ_TSRd::~QKZ_TSRd() = default;

void QKZ_TSRd::forgetPositioning() {
    pesStart_ = QKZ_Offset();
    lastEnd_ = -1;
}

int QKZ_TSRd::seek2(QKZ_Offset offset) {
    if (!(offset.basePos == buf_.beginPos && buf_.cur < buf_.end)) forgetPositioning();
    return QKZ_PktRd::seek2(offset);
}

int QKZ_TSRd::rewind() {
    forgetPositioning();
    hasPacket_ = false;
    buf_.bitPos = -1;
    return QKZ_PktRd::rewind();
}

int QKZ_TSRd::seek(int64_t offset) { return seekWithin(offset, -1); }

int QKZ_TSRd::seekWithin(int64_t offset, int64_t limit) {
    if (!(offset >= buf_.beginPos && offset - buf_.beginPos < buf_.end - buf_.begin)) forgetPositioning();
    return seekResync(offset, limit);
}

void QKZ_TSRd::parseAgain() {
    if (stampsParsed_) return;
    stampsParsed_ = true;
    hasPTS_ = false;
    if (hasPacket_ && pusi_ && pesHeaderAt_ >= 0) parsePESTimeStamps(buf_.begin + pesHeaderAt_, buf_.begin + headerLength_);
}

QKZ_TimeStamp& QKZ_TSRd::PTS() {
    parseAgain();
    return pts_;
}

QKZ_TimeStamp& QKZ_TSRd::DTS() {
    parseAgain();
    return dts_;
}

bool QKZ_TSRd::hasPTS() {
    parseAgain();
    return hasPTS_;
}

int64_t QKZ_TSRd::backwardSearch(int64_t position, int64_t lower) {
    return findTSPacketBackward(pid_, position, lower);
}

int64_t QKZ_TSRd::nextPacket(bool readingOn, int& got) {
    uint8_t* base = bufferStart();
    const int64_t pos = filler_.tell();
    int64_t candidate = readingOn && nextSync_ >= 0 ? nextSync_ : pos;
    if (canSeek_) {
        // Most often the packet lies whole in the bytes the filler holds: taken from there, as
        // the seek and the read below would take it.
        int n = 0;
        const uint8_t* held = candidate >= pos ? filler_.held(n) : nullptr;
        const int64_t lead = candidate - pos;
        if (held && n - lead >= kPacketBytes && held[lead] == 0x47) {
            std::memcpy(base, held + lead, kPacketBytes);
            filler_.skipHeld(int(lead) + kPacketBytes);
            got = kPacketBytes;
            return candidate;
        }
        if (candidate != pos) filler_.rawSeek(candidate);
        got = filler_.read(base, kPacketBytes);
        if (got >= 4 && base[0] == 0x47) return candidate;
        if (got < 1 || base[0] == 0x47) return -1;  // the end of the data
        const int64_t r = findTSPacket(-1, candidate, -1);
        if (r < 0) return -1;
        got = filler_.read(base, kPacketBytes);
        return got >= 4 ? r : -1;
    }
    // A stream that only reads forward.
    if (candidate > pos) {
        for (int64_t i = pos; i < candidate; ++i) {
            if (filler_.getByte() < 0) return -1;
        }
    } else {
        candidate = pos;
    }
    int b = filler_.getByte();
    if (b < 0) return -1;
    if (b != 0x47) {
        candidate = findTSPacket(-1, -1, -1);
        if (candidate < 0) return -1;
        filler_.getByte();  // the sync byte
    }
    base[0] = 0x47;
    int n = filler_.read(base + 1, kPacketBytes - 1);
    got = n < 0 ? 1 : 1 + n;
    return got >= 4 ? candidate : -1;
}

int QKZ_TSRd::fillTSPacket(int wantedPid, bool payloadRequired) {
    buf_.eof = false;
    stampsParsed_ = false;
    hasPacket_ = false;
    pesHeaderAt_ = -1;
    uint8_t* base = bufferStart();
    bool readingOn = lastEnd_ >= 0 && filler_.tell() == lastEnd_;
    if (!readingOn) lastCC_ = -1;
    for (;;) {
        int got = 0;
        const int64_t sync = nextPacket(readingOn, got);
        if (sync < 0) break;
        readingOn = true;
        nextSync_ = sync + packetSize_;
        lastEnd_ = sync + got;
        const int b1 = base[1];
        const int b3 = base[3];
        const int packetPid = ((b1 & 0x1F) << 8) | base[2];
        const bool hasPayload = (b3 & 0x10) != 0;
        if (packetPid >= kNullPID || (!hasPayload && payloadRequired) || !takes(wantedPid, packetPid)) {
            // Another PID, a null packet, or no payload where one is required.
            if (canSeek_) passHeldPackets(wantedPid, payloadRequired);
            continue;
        }
        if (hasPayload && (packetPid == pid_ || takes(pid_, packetPid))) noteContinuity(base, got, sync);
        if (QKZ_TSRepairs::liveTables() > 0 || repairs_) {
            if (QKZ_TSRepairs* r = repairs()) r->apply(sync, base, got);
        }
        buf_.begin = base;
        buf_.cur = base + 4;
        buf_.end = base + got;
        buf_.beginPos = sync;
        buf_.endPos = sync + got;
        if (b1 & 0x80) continue;  // transport_error_indicator
        if ((b3 & 0x30) >= 0x20) {
            if (got < 5) continue;
            buf_.cur += 1 + base[4];
            if (buf_.cur > buf_.end) {
                buf_.cur = buf_.end;
                continue;
            }
        }
        hasPacket_ = true;
        pusi_ = (b1 & 0x40) != 0;
        curPid_ = packetPid;
        headerLength_ = int(buf_.cur - buf_.begin);
        return int(buf_.end - buf_.cur);
    }
    return endOfData(filler_.tell());
}

namespace {
// How many packets ahead passHeldPackets asks for the header lines.
constexpr int64_t kPrefetchPackets = 16;
}  // namespace

void QKZ_TSRd::passHeldPackets(int wantedPid, bool payloadRequired) {
    int n = 0;
    const uint8_t* held = filler_.held(n);
    if (!held) return;
    // The held bytes start at the filler's position; the next packet starts lead bytes on
    // (the parity bytes of a 204-byte packet, which the read of the last one left).
    const int64_t at = filler_.tell();
    const int64_t lead = nextSync_ - at;
    if (lead < 0 || lead > n) return;
    int64_t p = lead;
    while (n - p >= packetSize_) {
        const uint8_t* q = held + p;
        // Each header lies in a line of its own, which the thread reading ahead or another
        // reader of the file brought in last: asked for some packets ahead, the lines come in
        // while the packets in between are looked at.
        if (n - p >= kPrefetchPackets * packetSize_) __builtin_prefetch(q + kPrefetchPackets * packetSize_);
        if (q[0] != 0x47) break;  // the read path resynchronises
        const int packetPid = ((q[1] & 0x1F) << 8) | q[2];
        const bool hasPayload = (q[3] & 0x10) != 0;
        if (!(packetPid >= kNullPID || (!hasPayload && payloadRequired) || !takes(wantedPid, packetPid)))
            break;
        p += packetSize_;
    }
    if (p == lead) return;
    // As if the last packet passed here had been read and passed over.
    const int64_t last = at + p - packetSize_;
    filler_.skipHeld(int(last + kPacketBytes - at));
    nextSync_ = last + packetSize_;
    lastEnd_ = last + kPacketBytes;
}

QKZ_TSRepairs* QKZ_TSRd::repairs() const {
    const int live = QKZ_TSRepairs::liveTables();
    if (canSeek_ && (!repairs_ || !repairs_->any()) && live != repairsSeen_) {
        repairsSeen_ = live;
        repairs_ = QKZ_TSRepairs::forFile(filler_.name());
    }
    return repairs_ && repairs_->any() ? repairs_.get() : nullptr;
}

bool QKZ_TSRd::madePicture(int64_t position) const {
    const QKZ_TSRepairs* r = QKZ_TSRepairs::liveTables() > 0 || repairs_ ? repairs() : nullptr;
    return r && r->madePicture(position);
}

void QKZ_TSRd::setFollowedPids(std::vector<int> pids) {
    followed_ = std::move(pids);
    followed_.erase(std::remove(followed_.begin(), followed_.end(), pid_), followed_.end());
}

void QKZ_TSRd::noteContinuity(const uint8_t* packet, int got, int64_t sync) {
    const int cc = packet[3] & 0x0F;
    // The stream moved to another PID: that PID's counter starts where its multiplexer likes.
    const int packetPid = ((packet[1] & 0x1F) << 8) | packet[2];
    if (packetPid != lastCCPid_) lastCC_ = -1;
    lastCCPid_ = packetPid;
    const bool flagged = (packet[3] & 0x20) && got > 5 && packet[4] > 0 && (packet[5] & 0x80);
    // A recording joined to another by cat starts its counter again at a unit start, from 0 as
    // multiplexers do; a packet lost in front of any other unit start took the tail of the unit
    // before it.
    const bool restart = (packet[1] & 0x40) != 0 && cc == 0;
    if (lastCC_ >= 0 && !flagged && !restart && cc != lastCC_ && cc != ((lastCC_ + 1) & 0x0F)) {
        ++lostPackets_;
        if (examiner_ && canSeek_ && lastSync_ >= 0) {
            if (!repairs_) repairs_ = QKZ_TSRepairs::forFile(filler_.name());
            if (repairs_ && !repairs_->examine(sync))
                examiner_(filler_.name(), pid_, packetSize_, lastSync_, sync, *repairs_);
        }
    }
    lastCC_ = cc;
    lastSync_ = sync;
}

int QKZ_TSRd::fillRawBuffer() { return fillTSPacket(pid_, false); }

int QKZ_TSRd::fillPESBuffer() {
    const bool carried = hasPTS_;
    hasPTS_ = false;
    int n = fillTSPacket(pid_, true);
    if (n == 0) return 0;
    stampsParsed_ = true;
    if (!pusi_) {
        // A continuation of the PES packet begun earlier: its time stamps stay in force.
        hasPTS_ = carried;
        return n;
    }
    const uint8_t* p = buf_.cur;
    if (buf_.end - p < 3 || p[0] != 0 || p[1] != 0 || p[2] != 1) {
        char text[64];
        std::snprintf(text, sizeof text, "Bad start code @ %" PRId64, buf_.beginPos + (buf_.cur - buf_.begin));
        qkzErrors().push(QKZ_ErrorRecord("Broken MPEG.", text, "TSRd", "fillPESBuffer()", 0, ""));
        pesStart_ = QKZ_Offset();
        buf_.cur = buf_.end;
        return 0;
    }
    const uint8_t* payload = nullptr;
    if (buf_.end - p > 6) {
        p += 6;  // prefix, stream id, PES_packet_length
        payload = skipPESHeader(p, buf_.end, -1);
        if (payload) parsePESTimeStamps(p, payload);
    }
    if (!payload) {
        // The PES header does not lie in this transport packet: no data, no time stamp.
        hasPTS_ = false;
        stampsParsed_ = true;
        pesStart_ = QKZ_Offset();
        buf_.cur = buf_.end;
        return 0;
    }
    buf_.cur = const_cast<uint8_t*>(payload);
    headerLength_ = int(buf_.cur - buf_.begin);
    pesHeaderAt_ = int(p - buf_.begin);
    pesStart_ = QKZ_Offset(buf_.beginPos, headerLength_);
    return int(buf_.end - buf_.cur);
}

int64_t QKZ_TSRd::findTSPacket(int pid, int64_t from, int64_t limit) {
    if (from != -1 && filler_.rawSeek(from) != 0) return -1;
    // With a limit, bytes without a sync byte are not read past it.
    const auto skipToSync = [this, limit]() {
        if (limit == -1) return filler_.skipPast(0x47);
        while (filler_.tell() <= limit) {
            const int b = filler_.getByte();
            if (b < 0) return false;
            if (b == 0x47) return true;
        }
        return false;
    };
    if (!skipToSync()) return -1;
    const bool canSeek = filler_.isFile();
    for (;;) {
        const int64_t pos = filler_.tell();
        if (limit != -1 && pos > limit) return -1;
        const int b1 = filler_.getByte();
        const int b2 = filler_.getByte();
        const int b3 = filler_.getByte();
        if (b1 < 0 || b2 < 0 || b3 < 0) return -1;
        const int64_t sync = pos - 1;
        bool confirmed = true;
        if (canSeek) {
            const int64_t probe = sync >= packetSize_ ? sync - packetSize_ : sync + packetSize_;
            filler_.rawSeek(probe);
            confirmed = filler_.getByte() == 0x47;
        }
        const int packetPid = ((b1 & 0x1F) << 8) | b2;
        if (confirmed && takes(pid, packetPid)) {
            if (canSeek) filler_.rawSeek(sync);
            return sync;
        }
        if (canSeek) filler_.rawSeek(pos);
        if (!skipToSync()) return -1;
    }
}

int64_t QKZ_TSRd::findTSPacketBackward(int pid, int64_t position, int64_t lower) {
    if (position == -1) position = filler_.tell();
    if (position < lower) return -1;
    int64_t from = position - packetSize_;
    if (from < lower) from = lower;
    int64_t end = position;
    int64_t r = findTSPacket(pid, from, end);
    while (r < 0) {
        if (from <= lower) return -1;
        from -= packetSize_;
        end -= packetSize_;
        if (from < lower) from = lower;
        r = findTSPacket(pid, from, end);
    }
    return r;
}

namespace {

// The copy of the file's bytes for backward searches never reaches below the 16 KiB-aligned
// block of the byte asked for (the file filler reads such blocks after a jump), so that it
// reads no block the search would not read anyway; above that byte it keeps enough for the
// packet that starts there.
constexpr int64_t kFillerBlock = 16384;
constexpr int64_t kCopyAbove = 256;

}  // namespace

int QKZ_TSRd::copiedByte(int64_t p) {
    if (p < 0 || (copyEnd_ >= 0 && p >= copyEnd_)) return -1;
    if (p >= copyPos_ && p < copyPos_ + copyLength_) return copy_[p - copyPos_];
    const int64_t start = std::max({int64_t(0), p - (kCopyBytes - kCopyAbove), p - p % kFillerBlock});
    copyLength_ = 0;
    copyEnd_ = -1;
    if (filler_.rawSeek(start) != 0) return -1;
    const int got = filler_.read(copy_, kCopyBytes);
    copyPos_ = start;
    copyLength_ = std::max(got, 0);
    // A short read met the end of the data (or a failure, which a byte read meets too).
    if (copyLength_ < kCopyBytes) copyEnd_ = start + copyLength_;
    return p < copyPos_ + copyLength_ ? copy_[p - copyPos_] : -1;
}

int64_t QKZ_TSRd::findCopiedPacket(int pid, int64_t from, int64_t limit) {
    const auto byteAt = [this](int64_t p) {
        return uint64_t(p - copyPos_) < uint64_t(copyLength_) ? int(copy_[p - copyPos_]) : copiedByte(p);
    };
    for (int64_t s = from;;) {
        int64_t sync = s;
        for (;;) {
            if (sync > limit) return -1;
            if (uint64_t(sync - copyPos_) < uint64_t(copyLength_)) {
                // The bytes held from here, up to the limit.
                const int64_t heldEnd = copyPos_ + copyLength_;
                const int64_t held = (limit < heldEnd ? limit + 1 : heldEnd) - sync;
                const void* hit = std::memchr(copy_ + (sync - copyPos_), 0x47, size_t(held));
                if (hit) {
                    sync = copyPos_ + (static_cast<const uint8_t*>(hit) - copy_);
                    break;
                }
                sync += held;
                continue;
            }
            const int b = copiedByte(sync);
            if (b < 0) return -1;
            if (b == 0x47) break;
            ++sync;
        }
        if (sync + 1 > limit) return -1;
        const int b1 = byteAt(sync + 1);
        const int b2 = byteAt(sync + 2);
        const int b3 = byteAt(sync + 3);
        if (b1 < 0 || b2 < 0 || b3 < 0) return -1;
        const int64_t probe = sync >= packetSize_ ? sync - packetSize_ : sync + packetSize_;
        const bool confirmed = byteAt(probe) == 0x47;
        const int packetPid = ((b1 & 0x1F) << 8) | b2;
        if (confirmed && takes(pid, packetPid)) return sync;
        s = sync + 1;
    }
}

int64_t QKZ_TSRd::backwardSearchUnitStart(int64_t position, int64_t lower) {
    if (!canSeek_) return backwardSearch(position, lower);
    copyLength_ = 0;
    copyEnd_ = -1;
    bool passed = false;
    for (int64_t p = position; p >= lower;) {
        // findTSPacketBackward(pid_, p, lower) over the copy.
        int64_t from = std::max(p - packetSize_, lower);
        int64_t end = p;
        int64_t r = findCopiedPacket(pid_, from, end);
        while (r < 0 && from > lower) {
            from = std::max(from - packetSize_, lower);
            end -= packetSize_;
            r = findCopiedPacket(pid_, from, end);
        }
        if (r < lower) return -1;
        // What a fill at r would do (fillTSPacket, fillPESBuffer): the packet is taken as it
        // is when it has its four header bytes, belongs to the PID, has a payload, no transport
        // error and an adaptation field that fits; without payload_unit_start it then carries
        // no time stamps. A packet still buffered is not filled again: it is answered.
        const int b1 = copiedByte(r + 1);
        const int b2 = copiedByte(r + 2);
        const int b3 = copiedByte(r + 3);
        const int packetPid = ((b1 & 0x1F) << 8) | b2;
        bool plain = b1 >= 0 && b2 >= 0 && b3 >= 0 && packetPid < kNullPID && takes(pid_, packetPid) &&
                     !(b1 & 0x80) && !(b1 & 0x40) && (b3 & 0x10);
        if (plain && (b3 & 0x30) >= 0x20) {
            const int b4 = copiedByte(r + 4);
            plain = b4 >= 0 && 5 + b4 <= kPacketBytes && copiedByte(r + 4 + b4) >= 0;
        }
        const bool buffered = r == buf_.beginPos && buf_.cur < buf_.end;
        if (!plain || (buffered && !passed)) {
            // Filled one after another, the packets passed would have left another packet in
            // the buffer: this one is filled afresh.
            if (passed && buffered) emptyBuffer();
            filler_.rawSeek(r);
            return r;
        }
        passed = true;
        p = r - 1;
    }
    return -1;
}

int64_t QKZ_TSRd::findTSPacketForward(int pid, int64_t from, int64_t limit) {
    if (filler_.rawSeek(from) != 0) return -1;
    forgetPositioning();
    fillTSPacket(pid, false);
    buf_.bitPos = -1;
    if (buf_.eof) return -1;
    if (limit != -1 && filler_.tell() > limit) return -1;
    filler_.rawSeek(buf_.beginPos);
    return buf_.beginPos;
}

void QKZ_TSRd::fillPESAt(int64_t packet) {
    emptyBuffer();
    forgetPositioning();
    filler_.seek(packet);
    hasPTS_ = false;
    fillPESBuffer();
}

QKZ_TimeStamp QKZ_TSRd::getFirstPTS(int64_t from) {
    if (firstPTSKnown_) return firstPTS_;
    char key[48];
    QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(filler_.name());
    if (storedFirstPTS(props, key)) return firstPTS_;
    int64_t p = from < 0 ? 0 : from;
    while (p < from + kQkzPTSSearchSpan) {
        int64_t r = findTSPacket(pid_, p, -1);
        if (r < 0) break;
        fillPESAt(r);
        if (buf_.eof) break;
        if (hasPTS_ && pusi_) {
            firstPTSKnown_ = true;
            firstPTS_ = pts_;
            props.setInt64(key, firstPTS_.ticks);
            return firstPTS_;
        }
        p = r + packetSize_;
    }
    return QKZ_TimeStamp(0);
}

QKZ_TimeStamp QKZ_TSRd::getLastPTS(int64_t end) {
    if (!filler_.isFile()) return QKZ_TimeStamp(0);
    const int64_t size = lastPTSSize();
    char key[48];
    QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(filler_.name());
    bool search = false;
    if (storedLastPTS(props, key, size, search)) return lastPTS_;
    if (!search) return QKZ_TimeStamp(0);
    if (end <= 0) end = size;
    const int64_t lower = end > kQkzPTSSearchSpan ? end - kQkzPTSSearchSpan : 0;
    int64_t p = end - 1;
    while (p > lower) {
        int64_t r = findTSPacketBackward(pid_, p, 0);
        if (r < 0) break;
        fillPESAt(r);
        // Only the packet found counts: a fill that went on to a later packet says nothing
        // about this one.
        if (!buf_.eof && buf_.beginPos == r && hasPTS_ && pusi_) {
            lastPTSKnown_ = true;
            lastPTS_ = pts_;
            props.setInt64(key, lastPTS_.ticks);
            return lastPTS_;
        }
        p = r - 1;
    }
    return QKZ_TimeStamp(0);
}
