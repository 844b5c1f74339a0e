// Packet writers: the byte layout of the output systems streams.
//
// One writer per output stream turns byte runs of one elementary stream (a coded picture, an
// audio frame, a KLV item, an end code) into the packets of the output and writes them, bit
// exact, through the output's byte writer: QKZ_TSPacket per PID of a transport stream (188-
// or 204-byte packets), QKZ_PSPacket per stream of a program stream (MPEG-1 system stream,
// MPEG-2 program stream, VCD sectors, VOB-like program stream). The packetizers decide what
// goes out when; the writers own the layout.
//
// Units: sizes and results in bytes; time stamps are QKZ_TimeStamp values in 90 kHz ticks
// (signed 64-bit, folded into 33 bits when written: the convention on output ticks between
// segment sources and packetizers); clock references in 27 MHz ticks (QKZ_ClockRef).
//
// Every writing call returns the number of bytes it wrote to out. A size below 1 in the
// looping forms writes nothing and returns 0; a negative size anywhere writes nothing and
// returns 0 (consumed 0).
#pragma once

#include "kernel/TimeStamp.h"

#include <cstdint>

class QKZ_BSBufferWriter;

// PES flag bits of the pending time stamps (low byte of the PES flags word).
inline constexpr uint16_t kQkzPesPTSPending = 0x80;
inline constexpr uint16_t kQkzPesDTSPending = 0x40;

class QKZ_Packet {
public:
    explicit QKZ_Packet(int streamId) : streamId(uint32_t(streamId & 0xFF)) {}
    virtual ~QKZ_Packet() = default;
    QKZ_Packet(const QKZ_Packet&) = delete;
    QKZ_Packet& operator=(const QKZ_Packet&) = delete;

    virtual bool isProgramStream() const = 0;
    virtual bool isTransportStream() const = 0;

    // The bit rate (bit/s) that the packets of a stream of `rate` bit/s occupy in the output.
    // Products are taken in 64-bit integers, then one division in double.
    virtual double rateWithOverhead(int rate) const = 0;

    // Records the figures; no written byte depends on them.
    virtual void setRates(double muxRate, double streamRate) {
        recordedMuxRate = muxRate;
        recordedStreamRate = streamRate;
    }

    // One unit that carries a PTS and a DTS / a PTS / no time stamp, in as many packets as it
    // takes. The time stamps are stored only when no PTS is pending yet (a pending time stamp
    // that no PES header has taken is kept). Returns the bytes written, or −1 when a packet
    // cannot be written (QKZ_PSPacket's record).
    virtual int writePTSDTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp pts,
                            QKZ_TimeStamp dts) = 0;
    virtual int writePTS(QKZ_BSBufferWriter& out, const uint8_t* data, int size, QKZ_TimeStamp pts) = 0;
    virtual int writeData(QKZ_BSBufferWriter& out, const uint8_t* data, int size) = 0;
    // Writes what the writer holds back; 0 when it holds nothing.
    virtual int flush(QKZ_BSBufferWriter& out) = 0;

    int getStreamId() const { return int(streamId); }
    bool ptsPending() const { return (pesFlags & kQkzPesPTSPending) != 0; }
    bool dtsPending() const { return (pesFlags & kQkzPesDTSPending) != 0; }
    QKZ_TimeStamp pendingPTS() const { return pts; }
    QKZ_TimeStamp pendingDTS() const { return dts; }
    double getMuxRate() const { return recordedMuxRate; }
    double getStreamRate() const { return recordedStreamRate; }

protected:
    // Stores the PTS (clears DTS-pending) unless a PTS is pending already.
    void storePTS(QKZ_TimeStamp p);
    // Stores both unless a PTS is pending already.
    void storePTSDTS(QKZ_TimeStamp p, QKZ_TimeStamp d);

    uint32_t streamId;          // u8 in a 32-bit field
    uint16_t pesFlags = 0x8000; // '10' marker bits high; kQkzPes*Pending low
    QKZ_TimeStamp pts;          // 90 kHz, for the next PES header
    QKZ_TimeStamp dts;
    double recordedMuxRate = 0;
    double recordedStreamRate = 0;
};
