// Inline forms of the variable-length decode and single-bit read used in the macroblock and
// slice loops. They behave exactly as QKZ_Huffman::decodeShort and QKZ_BSBufferReader::getBit
// but stay in the caller's loop while the bits come out of the byte in hand.
#pragma once

#include "decode/mpeg/Huffman.h"
#include "kernel/BitStream.h"

namespace qkzvlc {

// Skips n bits (n <= 8).
inline void skipShort(QKZ_BSBufferReader& r, int n) {
    if (n <= r.bitPos + 1) r.bitPos -= n;
    else r.skipShortBits(n);
}

inline int getBit(QKZ_BSBufferReader& r) {
    if (r.bitPos >= 0) return int((r.curByte >> r.bitPos--) & 1u);
    return r.getBit();
}

inline int32_t decode(const QKZ_Huffman& table, QKZ_BSBufferReader& r) {
    const QKZ_Huffman* level = &table;
    for (;;) {
        if (__builtin_expect(r.eof, 0)) return kHuffmanError;
        const QKZ_HuffmanEntry& e = level->getTable()[r.peekBits(int(level->getWidth()))];
        if (__builtin_expect(e.length > 8, 0)) return kHuffmanError;
        if (e.length) skipShort(r, int(e.length));
        if (__builtin_expect(!e.sub, 1)) return e.value;
        level = e.sub;
    }
}

}  // namespace qkzvlc
