// Program-stream packet writer: one per stream of an MPEG-1 system stream, MPEG-2 program
// stream, VCD or VOB-like program stream (ISO/IEC 13818-1 2.4.3.6-2.4.3.7 and 2.5.3,
// ISO/IEC 11172-1 2.4.3).
//
// Each packet fills one sector of `packetSize` bytes S: a pack header every packetsPerPack
// packets (K = 12 or 14 bytes, from the shared QKZ_PackClock), a due system header in the
// first pack, one PES packet whose header is padded with stuffing to P bytes, and a padding
// packet for a rest of 7 bytes or more (a rest of 1 to 6 bytes grows the header's stuffing).
// MPEG-1 headers carry the STD buffer field in the stream's first packet and 0x0F when they
// carry no time stamp; MPEG-2 headers carry the '10' flags word and PES_header_data_length.
//
// Data that would not fill a packet is held back (0 is returned) until more comes or the
// caller asks for no hold-back or a flush. The pack clock advances by what each packet
// wrote, or by 2324 bytes per VCD packet.
//
// A packet size that cannot hold its pack header, a due system header, the PES header and one
// payload byte makes writePacket push "Internal error: packet size too small for its headers."
// (class "PSPacket", operation "writePacket"), consume nothing and return −1; the loops stop
// there and return −1.
#pragma once

#include "edit/mux/Packet.h"
#include "edit/mux/SystemHeader.h"

#include <cstdint>
#include <memory>

class QKZ_PackClock;

class QKZ_PSPacket : public QKZ_Packet {
public:
    static constexpr int kVCDSectorSize = 2324;  // a VCD packet's clock step, whatever it wrote
    static constexpr int kVCDAudioSize = 2304;

    // clock: shared, not owned, must outlive the writer. mpegVersion 2 selects the MPEG-2 PES
    // syntax. pesHeaderSize ≤ 0 gives 19 (MPEG-2) or 16 (MPEG-1). packetsPerPack below 1
    // counts as 1.
    QKZ_PSPacket(int streamId, QKZ_PackClock* clock, int mpegVersion, int packetsPerPack, int packetSize,
                 int pesHeaderSize);
    ~QKZ_PSPacket() override;

    bool isProgramStream() const override { return true; }
    bool isTransportStream() const override { return false; }

    // S, P, K, n = packets per pack: VCD: rate × 2324 ÷ (S − P − K); AC-3 substream:
    // rate × n × S ÷ (S − P − K − 4); otherwise rate × n × S ÷ ((n − 1)(S − P) + (S − P − K)).
    // 0 when the denominator is not positive.
    double rateWithOverhead(int rate) const override;

    // The loops (hold-back allowed). The first packet of writePTS/writePTSDTS is aligned
    // (MPEG-2 data_alignment_indicator) only when buffering is off.
    int writePTSDTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp pts,
                    QKZ_TimeStamp dts) override;
    int writePTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp pts) override;
    int writeData(QKZ_BSBufferWriter& out, const uint8_t* data, int size) override;
    // When bytes are held back or a system header is due: packets with no data and no
    // hold-back until neither is left (one packet in every ordinary case); else 0.
    int flush(QKZ_BSBufferWriter& out) override;

    // One-packet forms: the time stamps stored as the loops do, then one writePacket with
    // align false and no-hold-back = noHoldBack or buffering off.
    int writePTSDTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp pts, QKZ_TimeStamp dts,
                    bool noHoldBack, int& consumed);
    int writePTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp pts, bool noHoldBack,
                 int& consumed);
    int writeData(QKZ_BSBufferWriter& out, const uint8_t* data, int size, bool noHoldBack, int& consumed);

    // One packet, or the data held back (result 0, consumed = size). consumed receives the
    // data bytes taken. Returns the bytes written (a whole packet, S unless pad-fill is off),
    // or −1 (see above).
    int writePacket(QKZ_BSBufferWriter& out, const uint8_t* data, int size, bool noHoldBack, bool align,
                    int& consumed);

    // Copies the header; it goes out in the next packet that begins a pack. An entry with
    // this writer's stream id gives the STD buffer bound.
    void setSystemHeader(const QKZ_SystemHeader& header);
    // VCD sectors: own-sector system headers, pad-fill, one packet per pack, a clock step of
    // 2324 bytes. An MPEG-2 writer pushes "Cannot write VCD as MPEG-2 packets." and a packet
    // size other than 2324 or 2304 "VCD sector size must be set to 2324 for video and 2304
    // for audio." (message-only records); the writer then stays as it was. True when set.
    bool setVCD();
    // The private-stream-1 substream header (0x80, frame-header count, first-access-unit
    // pointer) behind each PES header.
    void setAC3Substream(bool on) { ac3Substream = on; }
    void setBuffering(bool on) { buffering = on; }

    // 00 00 01 BE, n − 6, then MPEG-1: 0x0F and n − 7 bytes 0xFF; MPEG-2: n − 6 bytes 0xFF.
    // Returns n, or 0 (nothing written) when n is below 7 (MPEG-1) or 6 (MPEG-2).
    static int writePadding(QKZ_BSBufferWriter& out, int n, bool mpeg2);
    // The MPEG-1 STD buffer field: '01', scale, 13-bit size. Returns 2.
    int writeSTDBuffer(QKZ_BSBufferWriter& out) const;

    int getPacketSize() const { return packetSize; }
    int getPacketCount() const { return packetCount; }
    int heldBytes() const { return heldCount; }
    // The padding packet that ended the last packet written, bytes; 0 when none did.
    int lastPaddingBytes() const { return paddingBytes; }
    bool isVCD() const { return vcd; }
    bool isMpeg2() const { return mpeg2; }
    bool systemHeaderPending() const { return sysHeaderPending; }
    bool stdPending() const { return stdBufferPending; }
    int getPacketsPerPack() const { return packetsPerPack; }

private:
    // The loop of the three virtual forms.
    int writeLoop(QKZ_BSBufferWriter& out, const uint8_t* data, int size, bool alignFirst);
    void hold(const uint8_t* data, int size);

    int stdScale = 0;
    int stdSize = 0;
    bool mpeg2;
    int stuffing = 0;  // of the PES header being written
    bool vcd = false;
    bool ac3Substream = false;
    QKZ_PackClock* clock;
    QKZ_SystemHeader systemHeader;
    int systemHeaderSize = 0;
    bool sysHeaderPending = false;
    bool stdBufferPending;
    bool ownSector = false;
    bool padFill = true;
    bool buffering = true;
    int packetSize;
    int packetsPerPack;
    int packetCount = 0;
    std::unique_ptr<uint8_t[]> heldBuf;  // hold-back buffer
    int heldCapacity = 0;
    int heldCount = 0;
    int paddingBytes = 0;
    int packHeaderSize;
    int pesHeaderSize;
    uint8_t ac3FrameCount = 0;
    uint16_t ac3FirstAccessUnit = 0;
};
