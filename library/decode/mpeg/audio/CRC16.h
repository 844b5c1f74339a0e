// The 16-bit CRC register of the MPEG audio frame check word.
//
// Generator x^16 + x^15 + x^2 + 1, most significant bit first, no reflection and no final
// inversion. The owner sets the register to 0xFFFF before a computation, feeds the header
// bits and side-information fields in stream order, and reads the register afterwards.
#pragma once

#include <array>
#include <cstdint>

namespace qkz_bits {

// The register's change for each byte fed into a register whose high byte it equals.
constexpr std::array<uint16_t, 256> crc16Table() {
    std::array<uint16_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        uint16_t reg = uint16_t(b << 8);
        for (int i = 0; i < 8; ++i) reg = (reg & 0x8000) ? uint16_t((reg << 1) ^ 0x8005) : uint16_t(reg << 1);
        table[size_t(b)] = reg;
    }
    return table;
}

inline constexpr std::array<uint16_t, 256> kCrc16Table = crc16Table();

}  // namespace qkz_bits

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

    // Feeds n whole bytes, each most significant bit first: the same as update(byte, 8) for
    // each, a byte a step.
    void updateBytes(const uint8_t* bytes, int n) {
        for (int i = 0; i < n; ++i) reg = uint16_t(reg << 8) ^ qkz_bits::kCrc16Table[((reg >> 8) ^ bytes[i]) & 0xFF];
    }

    uint16_t reg = 0xFFFF;
};
