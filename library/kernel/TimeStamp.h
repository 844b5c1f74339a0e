// 90 kHz time stamps of the MPEG systems layer (byte offsets, which most users of stamps
// also need, are in kernel/Offset.h).
//
// QKZ_TimeStamp holds a PTS or DTS as a 64-bit count of 90 kHz ticks. A stamp read from a
// stream lies in 0 .. 2^33 - 1; arithmetic on stamps may leave that range, and write() folds
// it back. Stamps wrap about every 26.5 hours, so they are compared through timeStampDiff,
// which takes a difference of more than one day of ticks (either way) as a wrap.
#pragma once

#include "kernel/Offset.h"

#include <cstdint>
class QKZ_BSBufferWriter;

// One day of 90 kHz ticks: differences beyond it (either way) are taken as a 33-bit wrap.
inline constexpr int64_t kQkzTimeStampWrapLimit = 7776000000LL;
// The period of the 33-bit time-stamp counter.
inline constexpr int64_t kQkzTimeStampPeriod = int64_t(1) << 33;

struct QKZ_TimeStamp {
    int64_t ticks = 0;

    constexpr QKZ_TimeStamp() = default;
    constexpr QKZ_TimeStamp(int64_t t) : ticks(t) {}  // NOLINT: stamps convert from ticks

    // Reads the 5-byte PES form (PTS/DTS field): ticks = the 33 bits it carries. The 4-bit
    // prefix and the three marker bits are ignored, not checked.
    void read(const uint8_t* pesBytes);

    // Writes the 5-byte PES form at a byte boundary of the writer: the 4-bit prefix (2, 3 or 1
    // by the MPEG rules), the 33 bits and all three marker bits set. The value is folded into
    // 0 .. 2^33 - 1 first (2^33 added while negative, subtracted once when at or above 2^33);
    // ticks itself is left unchanged.
    void write(QKZ_BSBufferWriter& writer, int prefix) const;

    // The 33-bit value write() would emit.
    int64_t folded() const;

    // Plain comparison of the tick counts (no wrap correction).
    friend constexpr bool operator==(QKZ_TimeStamp a, QKZ_TimeStamp b) { return a.ticks == b.ticks; }
    friend constexpr bool operator!=(QKZ_TimeStamp a, QKZ_TimeStamp b) { return a.ticks != b.ticks; }

    // Wrap-aware order: with d = timeStampDiff(b, a), a < b when d > 0, a > b when d < 0,
    // a >= b when d <= 0 and a <= b when d >= 0.
    bool operator<(QKZ_TimeStamp other) const;
    bool operator>(QKZ_TimeStamp other) const;
    bool operator>=(QKZ_TimeStamp other) const;
    bool operator<=(QKZ_TimeStamp other) const;
};

// ticks folded into 0 .. 2^33 - 1, whatever its sign.
inline constexpr int64_t foldTimeStamp(int64_t ticks) {
    return ((ticks % kQkzTimeStampPeriod) + kQkzTimeStampPeriod) % kQkzTimeStampPeriod;
}

// a - b in ticks, corrected for the 33-bit wrap: a raw difference above one day of ticks
// (7,776,000,000) has 2^33 taken off, one below minus one day has 2^33 added.
// timeStampDiff(100, 2^33 - 100) = 200; timeStampDiff(0, 3 h) = -972,000,000.
int64_t timeStampDiff(QKZ_TimeStamp a, QKZ_TimeStamp b);
