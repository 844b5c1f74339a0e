#include "kernel/TimeStamp.h"

#include "kernel/BitStream.h"

void QKZ_TimeStamp::read(const uint8_t* p) {
    ticks = (int64_t((p[0] >> 1) & 0x07) << 30) | (int64_t(p[1]) << 22) | (int64_t(p[2] >> 1) << 15) |
            (int64_t(p[3]) << 7) | int64_t(p[4] >> 1);
}

int64_t QKZ_TimeStamp::folded() const {
    // Adding 2^33 while negative and taking it off once at or above 2^33, followed by keeping
    // the 33 bits the PES form has room for, is the value modulo 2^33.
    int64_t v = ticks % kQkzTimeStampPeriod;
    return v < 0 ? v + kQkzTimeStampPeriod : v;
}

void QKZ_TimeStamp::write(QKZ_BSBufferWriter& writer, int prefix) const {
    int64_t v = folded();
    uint32_t first = (uint32_t(prefix & 0x0F) << 4) | (uint32_t((v >> 32) & 1) << 3) |
                     (uint32_t((v >> 30) & 3) << 1) | 1u;
    uint32_t rest = (uint32_t((v >> 15) & 0x7FFF) << 17) | (1u << 16) | (uint32_t(v & 0x7FFF) << 1) | 1u;
    writer.putBits(8, first);
    writer.put32(rest);
}

int64_t timeStampDiff(QKZ_TimeStamp a, QKZ_TimeStamp b) {
    // Unsigned subtraction: stamps far outside the 33-bit range must not overflow.
    int64_t d = int64_t(uint64_t(a.ticks) - uint64_t(b.ticks));
    if (d > kQkzTimeStampWrapLimit)
        d -= kQkzTimeStampPeriod;
    else if (d < -kQkzTimeStampWrapLimit)
        d += kQkzTimeStampPeriod;
    return d;
}

bool QKZ_TimeStamp::operator<(QKZ_TimeStamp other) const { return timeStampDiff(other, *this) > 0; }
bool QKZ_TimeStamp::operator>(QKZ_TimeStamp other) const { return timeStampDiff(other, *this) < 0; }
bool QKZ_TimeStamp::operator>=(QKZ_TimeStamp other) const { return timeStampDiff(other, *this) <= 0; }
bool QKZ_TimeStamp::operator<=(QKZ_TimeStamp other) const { return timeStampDiff(other, *this) >= 0; }
