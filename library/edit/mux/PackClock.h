// The system clock of a program stream, shared by its packet writers, and the pack header
// that carries it (ISO/IEC 13818-1 2.5.3.3, ISO/IEC 11172-1 2.4.3.2).
//
// The SCR is offset + (ticks per byte × bytes counted, truncated): 90 kHz ticks for MPEG-1,
// 27 MHz ticks for MPEG-2. Ticks per byte = 720,000 ÷ mux rate (MPEG-1) or 216,000,000 ÷ mux
// rate (MPEG-2), and 0 while the mux rate is 0: the SCR then stays at its offset.
#pragma once

#include "edit/mux/ClockRef.h"

#include <cstdint>

class QKZ_BSBufferWriter;

class QKZ_PackClock {
public:
    static constexpr int kMpeg1PackHeaderSize = 12;
    static constexpr int kMpeg2PackHeaderSize = 14;

    // mpegVersion 2 selects the MPEG-2 clock and pack header; muxRate in bit/s.
    QKZ_PackClock(int mpegVersion, uint32_t muxRate);

    // bytes counted += n; the SCR follows.
    void advance(int64_t n);
    // The SCR becomes t seconds (90 kHz or 27 MHz ticks, truncated) at the present count.
    void setStartTime(double seconds);
    // Stores the rate (bit/s) and its ticks per byte; the SCR is recomputed at the next advance.
    void setMuxRate(uint32_t muxRate);
    // Replaces the ticks per byte (VCD: 1200 ÷ 2324, so that a 2324-byte sector lasts 1/75 s).
    void setTicksPerByte(double ticks);

    // 00 00 01 BA, the SCR and mux_rate = ⌈mux rate ÷ 400⌉ (22 bits, units of 50 bytes/s).
    // MPEG-2 (14 bytes): the SCR in the MPEG-2 form with prefix '01', program_mux_rate, 1111111,
    // pack_stuffing_length 0. MPEG-1 (12 bytes): '0010', the 90 kHz SCR with markers, a
    // marker, mux_rate, a marker. Returns the size written.
    int writePackHeader(QKZ_BSBufferWriter& out) const;

    // ⌈rate ÷ 400⌉, at most 2^22 − 1: the pack header's mux_rate and the system header's
    // rate_bound.
    static uint32_t rateField(uint32_t muxRate);

    bool isMpeg2() const { return mpeg2; }
    int packHeaderSize() const { return mpeg2 ? kMpeg2PackHeaderSize : kMpeg1PackHeaderSize; }
    uint32_t getMuxRate() const { return muxRate; }
    int64_t getOffset() const { return offset; }
    int64_t getByteCount() const { return count; }
    // The SCR of the clock's kind: 90 kHz (MPEG-1) or 27 MHz (MPEG-2).
    int64_t getSCR() const { return mpeg2 ? scr27.value : scr90; }

private:
    int64_t scaled() const { return int64_t(double(count) * ticksPerByte); }

    bool mpeg2;
    int64_t scr90 = 0;
    QKZ_ClockRef scr27;
    uint32_t muxRate = 0;
    int64_t offset = 0;
    int64_t count = 0;
    double ticksPerByte = 0;
};
