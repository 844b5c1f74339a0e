#include "decode/mpeg/systems/PSRd.h"

#include "kernel/ErrorStack.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

QKZ_PSRd::QKZ_PSRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, int streamId, QKZ_SystemsFormat format)
    : QKZ_PesRd(buf, filler, format, streamId) {}

QKZ_PSRd::~QKZ_PSRd() = default;

void QKZ_PSRd::prepareResync(int64_t packet) { filler_.seek(packet); }

bool QKZ_PSRd::skipByLength() {
    const int64_t packet = filler_.tell() - 4;
    const int length = int(filler_.get16());
    if (filler_.eof() || length < 0) return false;
    if (!filler_.isFile()) {
        skipBytes(length);
        return true;
    }
    const int64_t next = landingAfter(packet + 6 + length);
    if (next >= 0) {
        filler_.seek(next);
    } else {
        // The length lies (its bytes may even be the start of the next start code): search on
        // from just after the start code.
        beginResync(packet, packet + 4);
        filler_.seek(packet + 4);
    }
    return true;
}

bool QKZ_PSRd::startCodeAt(int64_t position) {
    // A length that runs past the end of the data is no more true than one that lands amid it.
    if (position > filler_.fileSize(false) || filler_.seek(position) != 0) return false;
    int b = filler_.getByte();
    int zeros = 0;
    while (b == 0) {
        ++zeros;
        b = filler_.getByte();
    }
    // The end of the data, straight away or after zero stuffing (VCD images pad their last
    // sector with zeros), is as good a landing as a start code.
    if (b < 0) return filler_.eof();
    if (zeros < 2 || b != 1) return false;
    return filler_.getByte() >= 0xB9;
}

int64_t QKZ_PSRd::damagedPackAt(int64_t position) {
    uint8_t h[14];
    if (filler_.seek(position) != 0 || filler_.read(h, 12) != 12) return -1;
    static const uint8_t kPack[4] = {0, 0, 1, 0xBA};
    int wrong = 0;
    for (int i = 0; i < 4; ++i) wrong += h[i] != kPack[i];
    if (wrong != 1) return -1;
    int64_t after;
    if ((h[4] & 0xC4) == 0x44) {
        // MPEG-2: marker bits after each part of the SCR and the mux rate, then stuffing.
        if (filler_.read(h + 12, 2) != 2) return -1;
        if (!(h[6] & 0x04) || !(h[8] & 0x04) || !(h[9] & 0x01) || (h[12] & 0x03) != 0x03) return -1;
        after = position + 14 + (h[13] & 0x07);
    } else if ((h[4] & 0xF1) == 0x21) {
        // MPEG-1: marker bits after each part of the SCR and around the mux rate.
        if (!(h[6] & 0x01) || !(h[8] & 0x01) || !(h[9] & 0x80) || !(h[11] & 0x01)) return -1;
        after = position + 12;
    } else {
        return -1;
    }
    return startCodeAt(after) ? after : -1;
}

int64_t QKZ_PSRd::landingAfter(int64_t next) {
    if (startCodeAt(next)) return next;
    const int64_t after = damagedPackAt(next);
    if (after < 0) return -1;
    char detail[160];
    std::snprintf(detail, sizeof detail, "Pack header @ %" PRId64 " has a damaged start code; passed over.", next);
    QKZ_PUSH_WARNING_DETAIL("Broken MPEG.", detail, "PSRd", "fillPESBuffer");
    return after;
}

void QKZ_PSRd::beginResync(int64_t packet, int64_t from) {
    endResync(from);
    resyncPacket = packet;
    resyncStart = from;
}

void QKZ_PSRd::endResync(int64_t found) {
    if (resyncPacket < 0) return;
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "Packet length @ %" PRId64 " not followed by a start code; %" PRId64
                  " bytes passed over to the next one.",
                  resyncPacket, std::max<int64_t>(0, found - resyncStart));
    QKZ_PUSH_WARNING_DETAIL("Broken MPEG.", detail, "PSRd", "fillPESBuffer");
    resyncPacket = -1;
    resyncStart = -1;
}

int QKZ_PSRd::nextCodeResyncing() {
    const int code = nextCode();
    endResync(code < 0 ? filler_.tell() : filler_.tell() - 4);
    return code;
}

int QKZ_PSRd::cutAtStartCode(int n) {
    const int64_t start = buf_.beginPos;
    uint8_t after[4];
    int more = 0;
    if (filler_.seek(start + 6 + n) == 0) more = std::max(0, filler_.read(after, 4));
    auto at = [&](int i) { return i < 6 + n ? int(buf_.begin[i]) : i - 6 - n < more ? int(after[i - 6 - n]) : -1; };
    for (int i = 6; i < 6 + n; ++i) {
        if (at(i) == 0 && at(i + 1) == 0 && at(i + 2) == 1 && at(i + 3) >= 0xB9) return i;
    }
    return -1;
}

int QKZ_PSRd::readPacket(int code, int& length) {
    uint8_t* base = bufferStart();
    const int64_t start = filler_.tell() - 4;
    const int value = int(filler_.get16());
    if (filler_.eof() || value < 0) return -1;
    length = value & 0xFFFF;
    base[0] = 0;
    base[1] = 0;
    base[2] = 1;
    base[3] = uint8_t(code);
    base[4] = uint8_t(length >> 8);
    base[5] = uint8_t(length);
    buf_.begin = base;
    buf_.beginPos = start;
    if (length == 0) {
        // No payload: an empty window whose end lies after the length field, so that the next
        // fill goes on from there; byte 6 makes the lazy time-stamp parse find none.
        buf_.cur = buf_.end = base;
        buf_.endPos = filler_.tell();
        base[6] = 0x0F;
        headerLength_ = 0;
        return 0;
    }
    const int want = int(std::min<int64_t>(length, bufferCapacity() - 6));
    int n = filler_.read(base + 6, want);
    if (n < 0) n = 0;
    buf_.end = base + 6 + n;
    buf_.cur = buf_.end;
    buf_.endPos = start + 6 + n;
    return n;
}

int QKZ_PSRd::packetInWindow() {
    int n = 0;
    const uint8_t* w = filler_.held(n);
    if (!w) return kNotHeld;
    const int64_t at = filler_.tell();
    int64_t fileEnd = -1;  // asked once, at the first packet that needs it
    // Pack headers and other streams' packets are passed here, as many as the held bytes
    // show, rather than one a call: a reader of the sound passes every picture's packets.
    int skipped = 0;
    auto pass = [&](int k) {
        w += k;
        n -= k;
        skipped += k;
    };
    for (;;) {
        // The start code the search would find: the first 00 00 01, among the few bytes that
        // pack headers stuff in front of it.
        const int scanEnd = std::min(n - 3, 48);
        int i = 0;
        while (i < scanEnd && !(w[i] == 0 && w[i + 1] == 0 && w[i + 2] == 1)) ++i;
        if (i >= scanEnd) break;
        const int code = w[i + 3];
        if (code == 0xBA) {
            if (i + 12 >= n) break;
            pass(i + 12);  // the start code and the 8 bytes skipBytes passes
            continue;
        }
        const bool ours = code == streamId_ || streamId_ == QKZ_STREAM_ANY;
        if (!ours && code < 0xBB) {
            if (code == 0xB9) break;
            pass(i + 4);
            continue;
        }
        if (i + 6 > n) break;
        const int length = (w[i + 4] << 8) | w[i + 5];
        if (length == 0 || length > bufferCapacity() - 6) break;
        // The landing: a systems start code right after the packet, as startCodeAt asks.
        const int after = i + 6 + length;
        const int64_t start = at + skipped + i;
        if (fileEnd < 0) fileEnd = filler_.fileSize(false);
        if (start + 6 + length > fileEnd) break;
        int j = after;
        while (j < n && w[j] == 0) ++j;
        if (j + 1 >= n || j - after < 2 || w[j] != 1 || w[j + 1] < 0xB9) break;
        if (!ours) {
            pass(after);
            continue;
        }
        const uint8_t* payload = skipPESHeader(w + i + 6, w + after, -1);
        if (!payload) break;
        uint8_t* base = bufferStart();
        std::memcpy(base, w + i, size_t(6 + length));
        buf_.begin = base;
        buf_.beginPos = start;
        buf_.end = base + 6 + length;
        buf_.endPos = start + 6 + length;
        buf_.cur = base + (payload - (w + i));
        headerLength_ = int(buf_.cur - buf_.begin);
        stampsParsed_ = false;
        filler_.skipHeld(skipped + after);
        return int(buf_.end - buf_.cur);
    }
    // What is left goes to the byte-wise fill, from where the last pass ended.
    if (skipped > 0) filler_.skipHeld(skipped);
    return kNotHeld;
}

int QKZ_PSRd::fillPESBuffer() {
    buf_.eof = false;
    stampsParsed_ = false;
    hasPTS_ = false;
    for (;;) {
        if (resyncPacket < 0) {
            const int r = packetInWindow();
            if (r >= 0) return r;
        }
        const int code = nextCodeResyncing();
        if (code < 0) return endOfData(filler_.tell());
        if (code == 0xBA) {
            skipBytes(8);
            continue;
        }
        if (code == streamId_ || streamId_ == QKZ_STREAM_ANY) {
            int length = 0;
            const int n = readPacket(code, length);
            if (n < 0) return endOfData(filler_.tell());
            const int64_t start = buf_.beginPos;
            if (length == 0) {
                if (!filler_.isFile()) return 0;
                if (startCodeAt(start + 6)) {
                    filler_.seek(start + 6);
                    return 0;
                }
                beginResync(start, start + 4);
                filler_.seek(start + 4);
                continue;
            }
            // A start code, or the end of the data, must follow the packet.
            bool damaged = false;
            if (filler_.isFile() && (n == length || filler_.eof())) {
                const int64_t landing = n == length ? landingAfter(start + 6 + n) : -1;
                const bool followed = landing >= 0;
                const int cut = followed ? -1 : cutAtStartCode(n);
                if (!followed && cut < 0 && n == length) {
                    // A lying length that runs into no start code loses the packet; the
                    // search goes on after its start code.
                    beginResync(start, start + 4);
                    filler_.seek(start + 4);
                    continue;
                }
                if (cut < 0) {
                    // Followed by a start code, or cut off by the end of the data.
                    filler_.seek(followed ? landing : start + 6 + n);
                } else {
                    // A packet that runs past the next start code is cut at it.
                    const uint8_t* payload =
                        cut > 6 ? skipPESHeader(buf_.begin + 6, buf_.begin + cut, -1) : nullptr;
                    if (!payload) {
                        beginResync(start, start + 4);
                        filler_.seek(start + 4);
                        continue;
                    }
                    char detail[160];
                    std::snprintf(detail, sizeof detail,
                                  "Packet @ %" PRId64 " runs past the start code @ %" PRId64 "; cut there.", start,
                                  start + cut);
                    QKZ_PUSH_WARNING_DETAIL("Broken MPEG.", detail, "PSRd", "fillPESBuffer");
                    buf_.end = buf_.begin + cut;
                    buf_.endPos = start + cut;
                    filler_.seek(start + cut);
                    buf_.cur = const_cast<uint8_t*>(payload);
                    headerLength_ = int(buf_.cur - buf_.begin);
                    stampsParsed_ = false;
                    return int(buf_.end - buf_.cur);
                }
            } else if (n == length) {
                const int b1 = filler_.getByte();
                const int b2 = filler_.getByte();
                if (b1 == 0 && b2 == 0) {
                    int b;
                    do {
                        b = filler_.getByte();
                    } while (b == 0);
                    if (b == 1) {
                        filler_.seek(filler_.tell() - 3);
                    } else if (!(b < 0 && filler_.eof())) {
                        damaged = true;
                    }
                } else if (!filler_.eof()) {
                    damaged = true;
                }
            }
            const uint8_t* payload = damaged ? nullptr : skipPESHeader(buf_.begin + 6, buf_.end, -1);
            if (!payload) {
                filler_.seek(start + 4);
                continue;
            }
            buf_.cur = const_cast<uint8_t*>(payload);
            headerLength_ = int(buf_.cur - buf_.begin);
            stampsParsed_ = false;
            return int(buf_.end - buf_.cur);
        }
        if (code >= 0xBB) {
            if (!skipByLength()) return endOfData(filler_.tell());
        } else if (code == 0xB9) {
            return endOfData(filler_.tell());
        }
    }
}

int64_t QKZ_PSRd::findStartCode(const QKZ_StartCode::IsA& pred, int64_t from, int64_t limit) {
    return searchStartCode(pred, from, limit, true);
}

