// The 16-bit CRC register of the MPEG audio frame check word.
//
// Generator x^16 + x^15 + x^2 + 1, most significant bit first, no reflection and no final
// inversion. The owner sets the register to 0xFFFF before a computation, feeds the header
// bits and side-information fields in stream order, and reads the register afterwards.
#pragma once

#include <cstdint>

class QKZ_CRC16 {
public:
    // Feeds the low n bits (1..16) of value, most significant first.
    void update(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            const uint32_t bit = (value >> i) & 1u;
            const uint32_t top = (uint32_t(reg) >> 15) & 1u;
            reg = uint16_t(reg << 1);
            if (top != bit) reg ^= 0x8005;
        }
    }

    uint16_t reg = 0xFFFF;
};
