/*
 * Cuts elementary stream bytes into the packets of an MPEG-1 or MPEG-2 program stream, with pack
 * headers, a system header and padding where they fall due. The write calls store their time
 * stamps as pending and hand the bytes to writePacket, which holds them back until they fill a
 * packet and then writes held bytes ahead of new ones. The shared pack clock stamps a pack header
 * first and is advanced after the bytes are out, so that order must stay. Stamps, the system
 * header and the MPEG-1 buffer field stay pending until something written carries them. At the end
 * of a stream, flush must be called to empty what is still held.
 */
#include "edit/mux/PSPacket.h"

#include "edit/mux/PackClock.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

#include <algorithm>
#include <cstring>

namespace {

// An AC-3 frame's sync information and the start of its bit-stream information: the bytes a
// demultiplexer reads to know a frame starts.
constexpr int kAC3HeaderBytes = 7;

const uint8_t kOnes[256] = {
#define QKZ_FF16 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF
    QKZ_FF16, QKZ_FF16, QKZ_FF16, QKZ_FF16, QKZ_FF16, QKZ_FF16, QKZ_FF16, QKZ_FF16,
    QKZ_FF16, QKZ_FF16, QKZ_FF16, QKZ_FF16, QKZ_FF16, QKZ_FF16, QKZ_FF16, QKZ_FF16,
#undef QKZ_FF16
};

// Longer runs are copied from kOnes in steps of at most 256 bytes: 600 goes out as 256, 256 and
// 88. A count of zero or less writes nothing.
void putOnes(QKZ_BSBufferWriter& out, int n) {
    if (n <= 16) {  // header stuffing: a few bytes, cheaper as words than as a copy
        for (; n >= 4; n -= 4) out.put32(0xFFFFFFFFu);
        for (; n > 0; --n) out.emit(0xFF);
        return;
    }
    while (n > 0) {
        int step = std::min<int>(n, int(sizeof kOnes));
        // Hides the bound from the optimiser, which would copy a short bounded run with a
        // slow-starting string instruction instead of the library's copy.
        asm("" : "+r"(step));
        out.putBytes(kOnes, step);
        n -= step;
    }
}

}  // namespace

// A header size of 0 picks the one that just holds both stamps: 9 + 5 + 5 = 19 bytes for MPEG-2, 6
// + 5 + 5 = 16 for MPEG-1. The pack header's size follows the clock's version, not the packet's,
// and without a clock counts as MPEG-1.
QKZ_PSPacket::QKZ_PSPacket(int id, QKZ_PackClock* packClock, int mpegVersion, int perPack, int size, int pesHeader)
    : QKZ_Packet(id),
      mpeg2(mpegVersion == 2),
      clock(packClock),
      stdBufferPending(mpegVersion != 2),
      packetSize(size),
      packetsPerPack(std::max(1, perPack)),
      heldBuf(std::make_unique_for_overwrite<uint8_t[]>(size_t(std::max(1, size)))),
      heldCapacity(std::max(1, size)),
      packHeaderSize(packClock && packClock->isMpeg2() ? QKZ_PackClock::kMpeg2PackHeaderSize
                                                       : QKZ_PackClock::kMpeg1PackHeaderSize),
      pesHeaderSize(pesHeader > 0 ? pesHeader : (mpegVersion == 2 ? 19 : 16)) {
    // Default decoder buffer sizes, in units of 128 bytes at scale 0 and 1024 at scale 1: 32 gives
    // 4096 bytes for audio ids, 46 gives 47104 for ids from 0xE0 up. A bound in the system header
    // replaces them.
    int sid = int(streamId);
    if (sid >= 0xC0 && sid <= 0xDF) {
        stdScale = 0;
        stdSize = 32;
    } else if (sid >= 0xE0) {
        stdScale = 1;
        stdSize = 46;
    }
}

QKZ_PSPacket::~QKZ_PSPacket() = default;

// Scales a payload rate by total bytes over payload bytes. For example, 2048-byte packets, one to
// a pack, with a 19-byte packet header and a 14-byte pack header carry 2015 bytes, so 4000000
// becomes about 4065509. Returns 0 when the headers leave no payload.
double QKZ_PSPacket::rateWithOverhead(int rate) const {
    const int64_t s = packetSize, p = pesHeaderSize, k = packHeaderSize, n = packetsPerPack;
    int64_t numerator, denominator;
    if (vcd) {
        numerator = int64_t(rate) * kVCDSectorSize;
        denominator = s - p - k;
    } else if (ac3Substream) {
        numerator = int64_t(rate) * (n * s);
        denominator = s - p - k - 4;
    } else {
        numerator = int64_t(rate) * (n * s);
        denominator = (n - 1) * (s - p) + (s - p - k);
    }
    if (denominator <= 0) return 0.0;
    return double(numerator) / double(denominator);
}

// The header isn't written here but waits for the next packet that begins a pack. Call this before
// the first MPEG-1 packet, since the buffer field takes its bound from here and is written just
// once.
void QKZ_PSPacket::setSystemHeader(const QKZ_SystemHeader& header) {
    systemHeader = header;
    systemHeaderSize = header.byteSize();
    sysHeaderPending = true;
    if (const QKZ_StreamBound* b = header.find(int(streamId))) {
        stdScale = b->scale;
        stdSize = b->size;
    }
}

// All checks come before the first assignment, so a refusal leaves the settings as they were.
bool QKZ_PSPacket::setVCD() {
    if (mpeg2) {
        qkzErrors().push(std::string("Cannot write VCD as MPEG-2 packets."));
        return false;
    }
    if (packetSize != kVCDSectorSize && packetSize != kVCDAudioSize) {
        qkzErrors().push(std::string("VCD sector size must be set to 2324 for video and 2304 for audio."));
        return false;
    }
    vcd = true;
    ownSector = true;
    padFill = true;
    packetsPerPack = 1;
    return true;
}

// The length field leaves out the 6 bytes of start code and length, and MPEG-1 needs one more byte
// for 0x0F. A 20-byte MPEG-1 packet thus states 14 and holds 0x0F and 13 ones. Returns 0 and
// writes nothing when n is too small for that.
int QKZ_PSPacket::writePadding(QKZ_BSBufferWriter& out, int n, bool isMpeg2) {
    if (n < (isMpeg2 ? 6 : 7)) return 0;
    out.put32(0x000001BEu);
    out.putU16(uint32_t(n - 6));
    if (isMpeg2) {
        putOnes(out, n - 6);
    } else {
        out.emit(0x0F);
        putOnes(out, n - 7);
    }
    return n;
}

// Two marker bits 01, one scale bit and 13 size bits: scale 1 with size 46 gives 0x602E.
int QKZ_PSPacket::writeSTDBuffer(QKZ_BSBufferWriter& out) const {
    out.putU16((1u << 14) | (uint32_t(stdScale & 1) << 13) | (uint32_t(stdSize) & 0x1FFF));
    return 2;
}

void QKZ_PSPacket::hold(const uint8_t* data, int size) {
    if (size <= 0) return;
    if (heldCount + size > heldCapacity) {
        int capacity = heldCount + size;
        std::unique_ptr<uint8_t[]> grown(new uint8_t[size_t(capacity)]);
        std::memcpy(grown.get(), heldBuf.get(), size_t(heldCount));
        heldBuf = std::move(grown);
        heldCapacity = capacity;
    }
    std::memcpy(heldBuf.get() + heldCount, data, size_t(size));
    heldCount += size;
}

// Writes at most one packet and returns its bytes, 0 when the data was only held, or -1 when the
// headers leave no payload room. `consumed` counts the bytes taken from `data`, held ones
// included; it can be 0 although bytes were written, so callers must go by both.
int QKZ_PSPacket::writePacket(QKZ_BSBufferWriter& out, const uint8_t* data, int size, bool noHoldBack, bool align,
                              int& consumed) {
    consumed = 0;
    if (size < 0) return 0;
    if (!data) size = 0;
    const bool packBegins = packetCount % packetsPerPack == 0;
    const bool systemHere = packBegins && sysHeaderPending;
    int room = packetSize - (packBegins ? packHeaderSize : 0) - (systemHere ? systemHeaderSize : 0);

    const bool withPTS = ptsPending();
    const bool withDTS = withPTS && dtsPending();
    const bool stdHere = !mpeg2 && stdBufferPending;
    int hdr = pesHeaderSize;
    // The header keeps its size whichever stamps it carries, and stuffing takes up the difference.
    // With 19 bytes in MPEG-2, both stamps leave 0, a PTS alone 5 and none 10. MPEG-1 without a
    // PTS spends one byte on the 0x0F that stands in for the stamps.
    stuffing = pesHeaderSize - (mpeg2 ? 9 : 6) - (withPTS ? 5 : 0) - (withDTS ? 5 : 0) - (!mpeg2 && !withPTS ? 1 : 0);
    if (stdHere) {
        if (stuffing >= 2) {
            stuffing -= 2;
        } else {
            hdr += 2;
        }
    }
    if (stuffing < 0) {  // a header size given too small for its fields grows to hold them
        hdr -= stuffing;
        stuffing = 0;
    }
    const int substream = ac3Substream ? 4 : 0;
    if (room - hdr - substream < 1) {
        QKZ_PUSH_ERROR("Internal error: packet size too small for its headers.", "PSPacket", "writePacket");
        return -1;
    }

    // The system header gets a sector to itself, padded to full size. No data is consumed, stamps
    // stay pending and packetCount doesn't move, so the next call begins a pack again.
    if (systemHere && ownSector) {
        int written = clock->writePackHeader(out);
        written += systemHeader.write(out);
        written += writePadding(out, room, mpeg2);
        sysHeaderPending = false;
        clock->advance(vcd ? kVCDSectorSize : packetSize);
        return written;
    }

    room -= hdr + substream;
    if (ac3Substream && withPTS && room >= 2) {
        ++ac3FrameCount;
        // The pointer counts from 1 at the first payload byte: with 100 bytes held, the new frame
        // starts at 101. Zero means no frame start is noted yet, so later frames in the same
        // packet don't move it.
        if (ac3FirstAccessUnit == 0) ac3FirstAccessUnit = uint16_t(heldCount + 1);
    }

    // An exact fit is written at once. With room for 2000 and 1500 held, 400 more bytes are held
    // but 500 complete the packet. This comes before the pack header, so the clock is read only
    // when a packet really goes out.
    if (!noHoldBack && int64_t(heldCount) + size < room) {
        hold(data, size);
        consumed = size;
        return 0;
    }

    int written = 0;
    if (packBegins) {
        written += clock->writePackHeader(out);
        if (systemHere) {
            written += systemHeader.write(out);
            sysHeaderPending = false;
        }
    }

    const int take = int(std::min<int64_t>(int64_t(heldCount) + size, room));
    int rest = room - take;
    if (take == 0) {
        rest += hdr + substream;  // no PES: the padding packet fills the header's room too
    } else if (rest <= 6) {
        // A gap of up to 6 bytes can't hold an MPEG-1 padding packet, which needs 7, so the header
        // grows instead: room 2000 with 1996 bytes to carry lengthens a 19-byte header to 23.
        hdr += rest;
        stuffing += rest;
        rest = 0;
    }

    if (take >= 1) {
        out.put32(0x00000100u | streamId);
        // The length counts what follows the field itself, hence less the 6 bytes of start code
        // and length.
        out.putU16(uint32_t(take + hdr + substream - 6));
        if (mpeg2) {
            uint32_t flags = 0x8000u | (align ? 0x0400u : 0u) | (withPTS ? kQkzPesPTSPending : 0u) |
                             (withDTS ? kQkzPesDTSPending : 0u);
            out.putU16(flags);
            out.emit(uint8_t(hdr - 9));
            if (withPTS) pts.write(out, withDTS ? 3 : 2);
            if (withDTS) dts.write(out, 1);
            putOnes(out, stuffing);
        } else {
            // MPEG-1 puts stuffing ahead of the buffer field and stamps, where MPEG-2 puts it
            // after them.
            putOnes(out, stuffing);
            if (stdHere) {
                writeSTDBuffer(out);
                stdBufferPending = false;
            }
            if (!withPTS) out.emit(0x0F);
            if (withPTS) pts.write(out, withDTS ? 3 : 2);
            if (withDTS) dts.write(out, 1);
        }
        pesFlags = uint16_t(pesFlags & ~(kQkzPesPTSPending | kQkzPesDTSPending));
        if (ac3Substream) {
            out.emit(0x80);
            out.emit(ac3FrameCount);
            out.putU16(ac3FirstAccessUnit);
            ac3FrameCount = 0;
            ac3FirstAccessUnit = 0;
        }
        // Held bytes are older than `data` and must go first. Any that don't fit move to the front
        // of the buffer for the next packet.
        int fromHeld = std::min(heldCount, take);
        if (fromHeld > 0) {
            out.putBytes(heldBuf.get(), fromHeld);
            heldCount -= fromHeld;
            if (heldCount > 0) std::memmove(heldBuf.get(), heldBuf.get() + fromHeld, size_t(heldCount));
        }
        consumed = take - fromHeld;
        if (consumed > 0) out.putBytes(data, consumed);
        written += take + hdr + substream;
    }

    paddingBytes = padFill && rest >= 1 ? writePadding(out, rest, mpeg2) : 0;
    written += paddingBytes;

    ++packetCount;
    // A VCD sector counts in full on the clock even when fewer bytes are written, as with the
    // smaller audio packets.
    clock->advance(vcd ? kVCDSectorSize : written);
    return written;
}

// Repeats until all data is written or held. A pass that consumes nothing, such as a system header
// sector, simply leads to another. Only the first packet may carry the alignment flag.
int QKZ_PSPacket::writeLoop(QKZ_BSBufferWriter& out, const uint8_t* data, int size, bool alignFirst) {
    if (size < 1 || !data) return 0;
    int written = 0;
    bool align = alignFirst;
    while (size > 0) {
        int consumed = 0;
        int n = writePacket(out, data, size, false, align, consumed);
        if (n < 0) return -1;
        written += n;
        align = false;
        data += consumed;
        size -= consumed;
    }
    return written;
}

int QKZ_PSPacket::writeData(QKZ_BSBufferWriter& out, const uint8_t* data, int size) {
    return writeLoop(out, data, size, false);
}

int QKZ_PSPacket::writePTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp p) {
    storePTS(p);
    return writeLoop(out, data, size, !buffering);
}

int QKZ_PSPacket::writePTSDTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp p,
                              QKZ_TimeStamp d) {
    storePTSDTS(p, d);
    return writeLoop(out, data, size, !buffering);
}

int QKZ_PSPacket::writeData(QKZ_BSBufferWriter& out, const uint8_t* data, int size, bool noHoldBack, int& consumed) {
    return writePacket(out, data, size, noHoldBack || !buffering, false, consumed);
}

int QKZ_PSPacket::writePTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp p,
                           bool noHoldBack, int& consumed) {
    consumed = 0;
    if (size < 0) return 0;
    const bool own = !ptsPending();
    storePTS(p);
    // The payload room writePacket finds for the packet about to be written, and whether the
    // frame starting here would begin in its last bytes, with the first few of its header.
    const bool packBegins = packetCount % packetsPerPack == 0;
    const bool systemHere = packBegins && sysHeaderPending;
    int room = 0;
    if (ac3Substream && !(noHoldBack || !buffering) && heldCount > 0 && !(systemHere && ownSector)) {
        // Repeats writePacket's header arithmetic for a packet with a PTS, and the two must be
        // changed together. Where the check doesn't apply, room stays 0 and the test below fails.
        int hdr = pesHeaderSize;
        const bool withDTS = dtsPending(), stdHere = !mpeg2 && stdBufferPending;
        int fill = pesHeaderSize - (mpeg2 ? 9 : 6) - 5 - (withDTS ? 5 : 0);
        if (stdHere) {
            if (fill >= 2)
                fill -= 2;
            else
                hdr += 2;
        }
        if (fill < 0) hdr -= fill;
        room = packetSize - (packBegins ? packHeaderSize : 0) - (systemHere ? systemHeaderSize : 0) - hdr - 4;
    }
    if (heldCount < room && room - heldCount < kAC3HeaderBytes && int64_t(heldCount) + size >= room) {
        // The frame starting here would leave the packet with only the first bytes of its header:
        // demultiplexers that find a frame by its header then give it the next packet's stamp.
        // The packet ends before the frame (the rest is stuffing), and the frame's stamp goes
        // with the packet it starts in.
        if (own) {
            // The held bytes had no stamp of their own, so the new one is withdrawn before their
            // packet is written and stored again afterwards. `consumed` stays 0, and the caller
            // must offer the frame again.
            pesFlags = uint16_t(pesFlags & ~kQkzPesPTSPending);
        } else {
            --ac3FrameCount;  // the writePacket below counts a frame header it does not carry
        }
        int none = 0;
        const int n = writePacket(out, nullptr, 0, true, false, none);
        if (n >= 0) storePTS(p);
        return n;
    }
    return writePacket(out, data, size, noHoldBack || !buffering, false, consumed);
}

int QKZ_PSPacket::writePTSDTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp p,
                              QKZ_TimeStamp d, bool noHoldBack, int& consumed) {
    consumed = 0;
    if (size < 0) return 0;
    storePTSDTS(p, d);
    return writePacket(out, data, size, noHoldBack || !buffering, false, consumed);
}

// A pending system header keeps the loop going even with nothing held: packets are counted until
// one begins a pack and carries it.
int QKZ_PSPacket::flush(QKZ_BSBufferWriter& out) {
    int written = 0;
    while (heldCount > 0 || sysHeaderPending) {
        int consumed = 0;
        int n = writePacket(out, nullptr, 0, true, false, consumed);
        if (n < 0) return -1;
        written += n;
    }
    return written;
}
