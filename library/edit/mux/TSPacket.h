// Transport-stream packet writer: one per PID, 188-byte packets (204 for QKZ_SF_TS204:
// the 188 bytes and 16 zero bytes). ISO/IEC 13818-1 2.4.3.2-2.4.3.7.
//
// Each packet is a header (sync byte, start flag, PID, continuity counter), an optional
// adaptation field (a PCR and/or stuffing bytes 0xFF), a PES header when the packet starts a
// PES, then payload: first the bytes carried over by carry(), then the caller's data. A PES
// that starts in a packet has PES_packet_length = its whole payload + header bytes, or 0 above
// 65,535; the flags byte is 0x84 (data_alignment_indicator 1).
//
// The stuffing that closes a PES goes into the adaptation field. When a PES is exactly one
// byte short of filling its packet and the packet had no adaptation field, the field is made
// with its flags byte only (length 1): the PES's last byte then opens the next packet.
#pragma once

#include "edit/mux/ClockRef.h"
#include "edit/mux/Packet.h"

#include <cstdint>
#include <memory>

// The adaptation field of the next packet.
struct QKZ_AdaptationField {
    uint8_t flags = 0;  // as written: 0x10 (PCR_flag) when a PCR is carried
    QKZ_ClockRef pcr;
    int stuffing = 0;  // stuffing bytes 0xFF

    // adaptation_field_length: the flags byte, 6 with a PCR, the stuffing.
    int length() const { return 1 + ((flags & 0x10) ? 6 : 0) + stuffing; }
};

class QKZ_TSPacket : public QKZ_Packet {
public:
    static constexpr int kPacketSize = 188;
    static constexpr int kParitySize = 16;      // zero bytes behind a 204-byte packet
    static constexpr int kPayloadSize = 184;    // behind a 4-byte header
    static constexpr int kNullPID = 0x1FFF;
    static constexpr int kCarryCapacity = 2048; // first capacity of the carry-over buffer

    // pid: 13 bits; streamId: the PES stream id; QKZ_SF_TS204 selects 204-byte packets;
    // pesSizeHint: the typical PES payload in bytes (0 = none), for rateWithOverhead.
    QKZ_TSPacket(int pid, int streamId, int systemsFormat, int pesSizeHint);
    ~QKZ_TSPacket() override;

    bool isProgramStream() const override { return false; }
    bool isTransportStream() const override { return true; }

    // Without a hint: rate × packet size ÷ 184. With a hint h: packets = 1 when h ≤ 157 (the
    // payload of a first packet with a PCR and a 19-byte PES header), else 1 + (h − 157) ÷ 184
    // truncated + 1 when (h − 157) is not a multiple of 184; the larger of rate × packets ×
    // packet size ÷ h and 1.03 × rate.
    double rateWithOverhead(int rate) const override;

    // The loops: packets of this writer's PID until the data is consumed, the first one
    // starting a PES. Results: the packets' total size (0 for a size below 1).
    int writePTSDTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp pts,
                    QKZ_TimeStamp dts) override;
    int writePTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp pts) override;
    int writeData(QKZ_BSBufferWriter& out, const uint8_t* data, int size) override;
    // Transport packets are never held back: 0.
    int flush(QKZ_BSBufferWriter&) override { return 0; }

    // One-packet forms: store the time stamps as the loops do, then one writePacket.
    int writePTSDTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp pts, QKZ_TimeStamp dts,
                    bool pesStart, int& consumed);
    int writePTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp pts, bool pesStart,
                 int& consumed);
    int writeData(QKZ_BSBufferWriter& out, const uint8_t* data, int size, bool pesStart, int& consumed);

    // One packet: a pending PCR goes into its adaptation field; with pesStart it starts a PES
    // whose payload is the carried bytes + size (the rest of the unit) and carries the pending
    // time stamps. Carried bytes go first; consumed receives the number of data bytes taken
    // (0 when carried bytes filled the packet). Returns 188 or 204 (0 for a negative size).
    int writePacket(QKZ_BSBufferWriter& out, const uint8_t* data, int size, bool pesStart, int& consumed);

    // The 4-byte header, then the adaptation field when one is present (a pending PCR is put
    // into it first). The counter then steps mod 16 and the start flag and the adaptation
    // field are cleared. Returns 4 + adaptation_field_length + 1 when present, else 4.
    int writeHeader(QKZ_BSBufferWriter& out);

    // A PES header for a transport stream: 00 00 01 id, PES_packet_length (payload + 3, + 5
    // with pts, + 5 with dts; 0 above 65,535), 0x84, the PTS_DTS flags (0x80, 0xC0 or 0),
    // PES_header_data_length (0, 5, 10), the stamps with prefixes 3 and 1, or 2 alone. A dts
    // without pts is ignored. Returns 9, 14 or 19.
    static int writePESHeader(QKZ_BSBufferWriter& out, int streamId, int64_t payloadLength, const QKZ_TimeStamp* pts,
                              const QKZ_TimeStamp* dts);

    // A packet of this PID that carries only a PCR: adaptation_field_control '10',
    // adaptation_field_length 183, flags 0x10, the PCR, 176 bytes 0xFF (and 16 zero bytes for
    // QKZ_SF_TS204). It carries no payload, so the continuity counter stays (13818-1 2.4.3.3); the
    // PES state, a pending PCR and the carried bytes are left as they are. Returns 188 or 204.
    int writePCROnlyPacket(QKZ_BSBufferWriter& out, const QKZ_ClockRef& pcr);

    // A continuation packet of 184 data bytes without adaptation field: what writePacket writes
    // for pesStart false, no carried bytes, no pending PCR and a size of 184 or more. The
    // caller checks those; returns 188 or 204.
    int writeFullPacket(QKZ_BSBufferWriter& out, const uint8_t* data);
    // count such packets in a row over count × 184 data bytes, as count calls of
    // writeFullPacket write them. Returns count × (188 or 204); nothing for a count below 1.
    int64_t writeFullPackets(QKZ_BSBufferWriter& out, const uint8_t* data, int count);

    // 0x47 1F FF 10, 184 bytes 0xFF, and 16 zero bytes for QKZ_SF_TS204. Returns 188 or 204.
    static int writeNullPacket(QKZ_BSBufferWriter& out, int systemsFormat);

    // The PCR (27 MHz) of the next packet that writePacket or writeHeader writes.
    void setPCR(const QKZ_ClockRef& pcr);
    // Makes the adaptation field of the next packet if needed and sets its stuffing count
    // (a negative count becomes 0). writePacket sets its own.
    void setStuffing(int count);
    // Bytes written as the first payload bytes of the following packets, before the caller's
    // data. Negative counts are ignored.
    void carry(const uint8_t* bytes, int count);

    int getPID() const { return int(pid); }
    int getPacketSize() const { return packetSize; }
    int getContinuityCounter() const { return counter; }
    int carriedBytes() const { return carryCount; }
    bool pcrPending() const { return hasPendingPCR; }

private:
    // Makes the adaptation field when none is present (flags 0, stuffing 0).
    void makeAdaptationField();
    // A pending PCR into the adaptation field.
    void takePendingPCR();
    bool startFlag = false;  // payload_unit_start_indicator of the next packet
    uint32_t pid;
    int counter = 0;  // continuity_counter of the next packet
    QKZ_AdaptationField adaptation;
    bool adaptationPresent = false;
    int packetSize;
    int pesSizeHint;
    QKZ_ClockRef pendingPCR;
    bool hasPendingPCR = false;

    // Carry-over buffer: carryCount bytes from carryPos.
    std::unique_ptr<uint8_t[]> carryBuf;
    int carryCapacity = 0;
    int carryPos = 0;
    int carryCount = 0;
};
