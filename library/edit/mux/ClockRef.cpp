/*
 * Holds a 27 MHz clock value and converts it to and from the byte fields of the systems layer.
 * Reading stores the value as found; the writers and getters normalise a copy and leave the stored
 * value unchanged.
 */
#include "edit/mux/ClockRef.h"

#include "kernel/BitStream.h"

int64_t QKZ_ClockRef::normalise(int64_t v) {
    // The unsigned cast makes a negative value huge, so it fails this test and goes on to the
    // modulo: -1 comes out as kPeriod - 1.
    if (uint64_t(v) < uint64_t(kPeriod)) return v;  // a multiplex's clock: no division per pack
    int64_t r = v % kPeriod;  // no overflow: kPeriod is neither 0 nor −1
    return r < 0 ? r + kPeriod : r;
}

// The last 212 ticks of the period divide to 2^33, which the mask turns into base 0.
int64_t QKZ_ClockRef::base() const { return (normalise(value) / 300) & ((int64_t(1) << 33) - 1); }

int QKZ_ClockRef::extension() const { return int(normalise(value) % 300); }

int64_t QKZ_ClockRef::readPCR(const uint8_t* b) {
    uint32_t high = qkz_bits::loadBE32(b);
    uint32_t low = (uint32_t(b[4]) << 8) | b[5];
    int64_t pcrBase = (int64_t(high) << 1) | int64_t(low >> 15);
    value = pcrBase * 300 + int64_t(low & 0x1FF);
    return value;
}

void QKZ_ClockRef::writePCR(QKZ_BSBufferWriter& out) const {
    const int64_t v = normalise(value);
    const int64_t b = (v / 300) & ((int64_t(1) << 33) - 1);
    out.put32(uint32_t(b >> 1));
    // 0x7E00 sets the six reserved bits between the base's lowest bit and the extension.
    out.putU16((uint32_t(b & 1) << 15) | 0x7E00u | uint32_t(v % 300));
}

void QKZ_ClockRef::writeSCR(QKZ_BSBufferWriter& out, int prefix) const {
    const int64_t v = normalise(value);
    const uint64_t b = uint64_t(v / 300) & ((uint64_t(1) << 33) - 1);
    const uint32_t ext = uint32_t(v % 300);
    // 48 bits: prefix(2) b32-30(3) 1 b29-15(15) 1 b14-0(15) 1 ext(9) 1.
    uint64_t w = (uint64_t(prefix & 3) << 46) | (((b >> 30) & 7) << 43) | (uint64_t(1) << 42) |
                 (((b >> 15) & 0x7FFF) << 27) | (uint64_t(1) << 26) | ((b & 0x7FFF) << 11) |
                 (uint64_t(1) << 10) | (uint64_t(ext) << 1) | 1u;
    out.putU16(uint32_t(w >> 32));
    out.put32(uint32_t(w));
}
