/*
 * Computes the checksum a byte at a time through a 256-entry table built at compile time, and
 * stops the build when the table or the update step misses its check value.
 */
#include "kernel/Crc32.h"

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

// Entry i: the register after eight shifts of i << 24.
constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ kPolynomial : r << 1;
        table[i] = r;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

constexpr uint32_t update(uint32_t r, const uint8_t* p, int64_t n) {
    // The register's top byte mixed with the input byte picks the entry: from register 0, byte 1
    // gives kTable[1], the polynomial itself.
    for (int64_t i = 0; i < n; ++i) r = (r << 8) ^ kTable[((r >> 24) ^ p[i]) & 0xFF];
    return r;
}

constexpr bool checkValueHolds() {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    return update(0xFFFFFFFFu, digits, 9) == 0x0376E6E7u;
}
static_assert(kTable[1] == kPolynomial && checkValueHolds());

}  // namespace

uint32_t QKZ_CRC32::crc(const void* data, int64_t length) {
    if (length < 1 || !data) return 0xFFFFFFFFu;
    return update(0xFFFFFFFFu, static_cast<const uint8_t*>(data), length);
}
