/*
 * Writes the 188- or 204-byte packets of one PID, cutting a PES into them. Time stamps, a PCR and
 * carried bytes are held as pending state and go out with the next suitable packet; writePacket is
 * where they come together, and the other data writers lead to it or to its shortcut for full
 * packets. The continuity counter and the carry buffer persist between calls, so the packets have
 * to be written in stream order through the same object. Setting a PCR or carrying bytes therefore
 * has to precede the write that should contain them.
 */
#include "edit/mux/TSPacket.h"

#include "decode/mpeg/systems/SystemsFormat.h"
#include "kernel/BitStream.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kPESStartRoom = 184 - 9;  // a first packet's room behind a 9-byte PES header

// Runs of fill bytes written through putBytes.
const uint8_t kOnes[184] = {
#define QKZ_FF8 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF
    QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8,
    QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8, QKZ_FF8,
#undef QKZ_FF8
};
const uint8_t kZeros[QKZ_TSPacket::kParitySize] = {};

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

QKZ_TSPacket::QKZ_TSPacket(int pidValue, int id, int systemsFormat, int hint)
    : QKZ_Packet(id),
      pid(uint32_t(pidValue) & 0x1FFFu),
      packetSize(qkz_sf::transportPacketSize(systemsFormat)),
      pesSizeHint(hint),
      carryBuf(std::make_unique_for_overwrite<uint8_t[]>(kCarryCapacity)),
      carryCapacity(kCarryCapacity) {}

QKZ_TSPacket::~QKZ_TSPacket() = default;

// Scales a payload rate to what its packets cost. With a hint of 1,000 bytes, d is 843, which
// makes 1 + 4 + 1 = 6 packets; 8,000,000 bit/s then needs 8,000,000 × 6 × 188 ÷ 1,000 = 9,024,000
// bit/s, above the 3 % floor of 8,240,000.
double QKZ_TSPacket::rateWithOverhead(int rate) const {
    if (pesSizeHint <= 0) return double(int64_t(rate) * packetSize) / kPayloadSize;
    int64_t d = int64_t(pesSizeHint) - 157;
    int64_t packets = d <= 0 ? 1 : 1 + d / kPayloadSize + (d % kPayloadSize != 0 ? 1 : 0);
    double needed = double(int64_t(rate) * packets * packetSize) / pesSizeHint;
    return std::max(needed, double(rate) * 1.03);
}

void QKZ_TSPacket::makeAdaptationField() {
    if (adaptationPresent) return;
    adaptationPresent = true;
    adaptation.flags = 0;
    adaptation.stuffing = 0;
}

void QKZ_TSPacket::setPCR(const QKZ_ClockRef& value) {
    pendingPCR = value;
    hasPendingPCR = true;
}

// Runs as late as the header is written, so a PCR set at any earlier moment lands in the next
// packet. Clearing the pending flag keeps the same PCR out of the packet after it.
void QKZ_TSPacket::takePendingPCR() {
    if (!hasPendingPCR) return;
    makeAdaptationField();
    adaptation.flags |= 0x10;
    adaptation.pcr = pendingPCR;
    hasPendingPCR = false;
}

void QKZ_TSPacket::setStuffing(int count) {
    makeAdaptationField();
    adaptation.stuffing = std::max(0, count);
}

void QKZ_TSPacket::carry(const uint8_t* bytes, int n) {
    if (n <= 0 || !bytes) return;
    if (carryCount == 0) carryPos = 0;
    // The held bytes are moved to the front when that makes enough room, and a new block is
    // allocated otherwise. The >= keeps one byte spare in either case.
    if (int64_t(carryPos) + carryCount + n >= carryCapacity) {
        if (int64_t(carryCount) + n < carryCapacity) {
            std::memmove(carryBuf.get(), carryBuf.get() + carryPos, size_t(carryCount));
        } else {
            // Grown by the appended size; the held bytes move to the start of the new block.
            int capacity = std::max(carryCapacity + n, carryCount + n + 1);
            // With 2,000 of 2,048 bytes held and 100 appended, the new block has 2,148 bytes.
            std::unique_ptr<uint8_t[]> grown(new uint8_t[size_t(capacity)]);
            std::memcpy(grown.get(), carryBuf.get() + carryPos, size_t(carryCount));
            carryBuf = std::move(grown);
            carryCapacity = capacity;
        }
        carryPos = 0;
    }
    std::memcpy(carryBuf.get() + carryPos + carryCount, bytes, size_t(n));
    carryCount += n;
}

int QKZ_TSPacket::writeHeader(QKZ_BSBufferWriter& out) {
    takePendingPCR();
    uint32_t afc = adaptationPresent ? 3u : 1u;
    // adaptation_field_control is 3 for field and payload, 1 for payload alone. The counter goes
    // out before it steps, so the member holds the value of the next packet.
    out.put32((0x47u << 24) | (uint32_t(startFlag) << 22) | (pid << 8) | (afc << 4) | uint32_t(counter));
    counter = (counter + 1) & 0x0F;
    startFlag = false;
    if (!adaptationPresent) return 4;
    int length = adaptation.length();
    out.emit(uint8_t(length));
    out.emit(adaptation.flags);
    if (adaptation.flags & 0x10) adaptation.pcr.writePCR(out);
    putOnes(out, adaptation.stuffing);
    adaptationPresent = false;
    return 4 + length + 1;
}

int QKZ_TSPacket::writePESHeader(QKZ_BSBufferWriter& out, int id, int64_t payloadLength, const QKZ_TimeStamp* p,
                                 const QKZ_TimeStamp* d) {
    if (!p) d = nullptr;
    int stamps = (p ? 5 : 0) + (d ? 5 : 0);
    int64_t length = payloadLength + 3 + stamps;
    // A length of 0 means unbounded, which the 16-bit field needs for large pictures.
    if (length > 65535 || length < 0) length = 0;
    out.put32(0x00000100u | uint32_t(id & 0xFF));
    out.putU16(uint32_t(length));
    out.emit(0x84);
    out.emit(uint8_t(d ? 0xC0 : p ? 0x80 : 0x00));
    out.emit(uint8_t(stamps));
    if (p) p->write(out, d ? 3 : 2);
    if (d) d->write(out, 1);
    return 9 + stamps;
}

// Works out the payload room first, since stuffing sits in the adaptation field ahead of the
// payload, then writes header, PES header, carried bytes and data in that order. Callers loop on
// consumed, which can be 0 while size is not.
int QKZ_TSPacket::writePacket(QKZ_BSBufferWriter& out, const uint8_t* data, int size, bool pesStart, int& consumed) {
    consumed = 0;
    if (size < 0) return 0;
    if (!data) size = 0;
    // Nothing is pending and the data fills the packet, so the room calculation can be skipped.
    if (!pesStart && carryCount == 0 && !hasPendingPCR && size >= kPayloadSize) {
        writeFullPacket(out, data);
        consumed = kPayloadSize;
        return packetSize;
    }
    // Drops a field made by an earlier setStuffing; the count is worked out afresh below.
    adaptationPresent = false;
    takePendingPCR();
    const bool withPTS = pesStart && ptsPending();
    const bool withDTS = withPTS && dtsPending();
    int room = pesStart ? kPESStartRoom - (withPTS ? 5 : 0) - (withDTS ? 5 : 0) : kPayloadSize;
    if (adaptationPresent) room -= adaptation.length() + 1;
    const int64_t total = int64_t(carryCount) + size;
    // For a PES of 100 bytes without stamps or PCR, room is 175 and stuffing 73: 4 + 75 + 9 + 100
    // = 188. For a continuation of 183 bytes the stuffing would be -1; the clamped field still
    // takes 2 bytes, so 182 are sent and one is left over.
    if (room > total) {
        // The two bytes of a new field come off the stuffing; one byte short leaves a field of
        // flags only and the last byte for the next packet.
        int64_t stuffing = room - total - (adaptationPresent ? 0 : 2);
        setStuffing(int(std::max<int64_t>(0, stuffing)));
    }
    int capacity;
    if (pesStart) {
        startFlag = true;
        int header = writeHeader(out);
        // The length covers carried bytes and data together, so size has to be the whole rest of
        // the unit when a PES starts.
        int pesHeader = writePESHeader(out, int(streamId), total, withPTS ? &pts : nullptr, withDTS ? &dts : nullptr);
        if (withPTS) pesFlags = uint16_t(pesFlags & ~(kQkzPesPTSPending | kQkzPesDTSPending));
        capacity = kPacketSize - header - pesHeader;
    } else {
        startFlag = false;
        capacity = kPacketSize - writeHeader(out);
    }
    if (carryCount > 0) {
        int n = std::min(carryCount, capacity);
        out.putBytes(carryBuf.get() + carryPos, n);
        carryPos += n;
        carryCount -= n;
        capacity -= n;
        if (carryCount == 0) carryPos = 0;
    }
    int take = std::min(capacity, size);
    if (take > 0) out.putBytes(data, take);
    consumed = take;
    if (packetSize != kPacketSize) out.putBytes(kZeros, kParitySize);
    return packetSize;
}

int QKZ_TSPacket::writeData(QKZ_BSBufferWriter& out, const uint8_t* data, int size, bool pesStart, int& consumed) {
    return writePacket(out, data, size, pesStart, consumed);
}

int QKZ_TSPacket::writePTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp p, bool pesStart,
                           int& consumed) {
    consumed = 0;
    // Returning before storePTS leaves the pending stamps as they were.
    if (size < 0) return 0;
    storePTS(p);
    return writePacket(out, data, size, pesStart, consumed);
}

int QKZ_TSPacket::writePTSDTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp p,
                              QKZ_TimeStamp d, bool pesStart, int& consumed) {
    consumed = 0;
    if (size < 0) return 0;
    storePTSDTS(p, d);
    return writePacket(out, data, size, pesStart, consumed);
}

int QKZ_TSPacket::writeFullPacket(QKZ_BSBufferWriter& out, const uint8_t* data) {
    out.put32((0x47u << 24) | (pid << 8) | 0x10u | uint32_t(counter));
    counter = (counter + 1) & 0x0F;
    startFlag = false;
    adaptationPresent = false;
    out.putBytes(data, kPayloadSize);
    if (packetSize != kPacketSize) out.putBytes(kZeros, kParitySize);
    return packetSize;
}

// Keeps the counter in a local and stores it once after the loop. The data has to hold count × 184
// bytes, as nothing here checks it.
int64_t QKZ_TSPacket::writeFullPackets(QKZ_BSBufferWriter& out, const uint8_t* data, int count) {
    if (count < 1) return 0;
    startFlag = false;
    adaptationPresent = false;
    const uint32_t head = (0x47u << 24) | (pid << 8) | 0x10u;
    uint32_t c = uint32_t(counter);
    const bool parity = packetSize != kPacketSize;
    for (int k = 0; k < count; ++k, data += kPayloadSize) {
        out.put32(head | c);
        c = (c + 1) & 0x0Fu;
        out.putBytes(data, kPayloadSize);
        if (parity) out.putBytes(kZeros, kParitySize);
    }
    counter = int(c);
    return int64_t(count) * packetSize;
}

int QKZ_TSPacket::writeData(QKZ_BSBufferWriter& out, const uint8_t* data, int size) {
    if (size < 1 || !data) return 0;
    int written = 0;
    bool first = true;
    while (size > 0) {
        // The first packet is excluded because it needs the PES header. A tail below 184 bytes
        // falls through to writePacket, which stuffs it. Carried bytes go out ahead of the data,
        // so none remain when the data is used up.
        if (!first && carryCount == 0 && !hasPendingPCR) {
            // The body of a long unit: full continuation packets in a row.
            while (size >= kPayloadSize) {
                writeFullPacket(out, data);
                written += packetSize;
                data += kPayloadSize;
                size -= kPayloadSize;
            }
            if (size == 0) break;
        }
        int consumed = 0;
        written += writePacket(out, data, size, first, consumed);
        first = false;
        data += consumed;
        size -= consumed;
    }
    return written;
}

int QKZ_TSPacket::writePTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp p) {
    storePTS(p);
    return writeData(out, data, size);
}

int QKZ_TSPacket::writePTSDTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp p,
                              QKZ_TimeStamp d) {
    storePTSDTS(p, d);
    return writeData(out, data, size);
}

int QKZ_TSPacket::writePCROnlyPacket(QKZ_BSBufferWriter& out, const QKZ_ClockRef& pcr) {
    // The counter of the previous packet: a packet without payload repeats it.
    const uint32_t previous = uint32_t(counter + 15) & 0x0Fu;
    out.put32((0x47u << 24) | (pid << 8) | 0x20u | previous);
    // 183 is 1 flags byte + 6 PCR bytes + 176 stuffing bytes, which fills the packet behind the
    // 4-byte header and this length byte.
    out.emit(183);
    out.emit(0x10);
    pcr.writePCR(out);
    putOnes(out, kPayloadSize - 8);
    if (packetSize != kPacketSize) out.putBytes(kZeros, kParitySize);
    return packetSize;
}

int QKZ_TSPacket::writeNullPacket(QKZ_BSBufferWriter& out, int systemsFormat) {
    // PID 0x1FFF, payload only, counter 0; null packets need no running counter, so the function
    // can be static.
    out.put32(0x471FFF10u);
    putOnes(out, kPayloadSize);
    const int total = qkz_sf::transportPacketSize(systemsFormat);
    if (total > kPacketSize) out.putBytes(kZeros, total - kPacketSize);
    return total;
}
