// The 27 MHz clock reference of the systems layer: the PCR of a transport stream and the SCR
// of an MPEG-2 program stream.
//
// A value counts 27 MHz ticks: base × 300 + extension, the base in 90 kHz ticks (33 bits as
// written), the extension 0..299. The normal form lies in 0 .. kPeriod − 1; the period is
// 2^33 × 300 + 212 ticks (not 2^33 × 300), and the written forms carry the base modulo 2^33,
// so the bytes are right for every value.
#pragma once

#include <cstdint>

class QKZ_BSBufferWriter;

class QKZ_ClockRef {
public:
    // 0x258000000D4 = 2,576,980,377,812.
    static constexpr int64_t kPeriod = int64_t(0x258000000D4LL);

    int64_t value = 0;  // 27 MHz ticks, any value; normalised when written

    constexpr QKZ_ClockRef() = default;
    constexpr QKZ_ClockRef(int64_t ticks) : value(ticks) {}  // NOLINT: clock values convert from ticks

    // value modulo kPeriod, in 0 .. kPeriod − 1 (one modulo operation, any input).
    static int64_t normalise(int64_t value);

    // Reads the 6 bytes of a PCR field (program_clock_reference_base, 6 reserved bits,
    // program_clock_reference_extension): base = the first 32 bits << 1 plus the top bit of
    // bytes 4-5; value = base × 300 + the low 9 bits of bytes 4-5. The reserved bits are not
    // checked; an extension of 300 or more is taken as it stands. Sets and returns value.
    int64_t readPCR(const uint8_t* bytes);

    // The 6-byte PCR form at a byte boundary: the 33-bit base, six reserved 1 bits, the
    // 9-bit extension. Base = normalised value ÷ 300 (modulo 2^33), extension = the rest.
    void writePCR(QKZ_BSBufferWriter& out) const;

    // The 6-byte MPEG-2 SCR form: the 2-bit prefix (a pack header passes 1, giving '01'),
    // base bits 32-30, marker, 29-15, marker, 14-0, marker, the 9-bit extension, marker.
    void writeSCR(QKZ_BSBufferWriter& out, int prefix) const;

    // The base (90 kHz, 33 bits) and extension (0..299) that the written forms carry.
    int64_t base() const;
    int extension() const;
};
