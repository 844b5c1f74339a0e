/*
 * Derives a program stream's clock reference from a running byte count and writes it into pack
 * headers. The scale applies to the whole count, so after a rate change the next advance also
 * revalues bytes already counted; setStartTime pins the clock again by recomputing the offset.
 */
#include "edit/mux/PackClock.h"

#include "kernel/BitStream.h"
#include "kernel/TimeStamp.h"

#include <cstdint>

QKZ_PackClock::QKZ_PackClock(int mpegVersion, uint32_t rate) : mpeg2(mpegVersion == 2) { setMuxRate(rate); }

void QKZ_PackClock::setMuxRate(uint32_t rate) {
    muxRate = rate;
    // One byte lasts 8 × 27,000,000 or 8 × 90,000 ticks divided by the rate: MPEG-1 at 1,800,000
    // bit/s gives 0.4.
    ticksPerByte = rate > 0 ? (mpeg2 ? 216000000.0 : 720000.0) / double(rate) : 0.0;
}

void QKZ_PackClock::setTicksPerByte(double ticks) { ticksPerByte = ticks > 0 ? ticks : 0.0; }

void QKZ_PackClock::advance(int64_t n) {
    count += n;
    int64_t scr = offset + scaled();
    if (mpeg2) {
        scr27.value = scr;
    } else {
        scr90 = scr;
    }
}

void QKZ_PackClock::setStartTime(double seconds) {
    double ticks = seconds * (mpeg2 ? 27000000.0 : 90000.0);
    // Out-of-range times are clamped rather than converted with undefined results.
    const double limit = 4.0e18;
    int64_t scr = int64_t(ticks > limit ? limit : ticks < -limit ? -limit : ticks);
    if (mpeg2) {
        scr27.value = scr;
    } else {
        scr90 = scr;
    }
    // Taking out the bytes already counted makes later advances continue from this time: 90000
    // with 1000 bytes at 0.4 stores 89600.
    offset = scr - scaled();
}

uint32_t QKZ_PackClock::rateField(uint32_t rate) {
    // Widened before adding, since a rate near 2^32 would wrap. 1,856,001 rounds up to 4641.
    uint64_t units = (uint64_t(rate) + 399) / 400;
    // A larger value would spill over the marker bits beside the 22-bit field.
    return uint32_t(units > 0x3FFFFF ? 0x3FFFFF : units);
}

int QKZ_PackClock::writePackHeader(QKZ_BSBufferWriter& out) const {
    out.put32(0x000001BAu);
    uint32_t field = rateField(muxRate);
    if (mpeg2) {
        scr27.writeSCR(out, 1);
        // program_mux_rate(22) '11' markers, 5 reserved 1 bits, pack_stuffing_length(3) = 0.
        out.put32((field << 10) | (0x7Fu << 3));
        return kMpeg2PackHeaderSize;
    }
    QKZ_TimeStamp(scr90).write(out, 2);
    // marker, mux_rate(22), marker.
    uint32_t w = (1u << 23) | (field << 1) | 1u;
    out.emit(uint8_t(w >> 16));
    out.putU16(w & 0xFFFF);
    return kMpeg1PackHeaderSize;
}
