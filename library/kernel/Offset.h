// Byte offsets in buffered streams.
//
// QKZ_Offset names a byte as {stream position of the reader window (or packet) that holds
// it, index of the byte from that window's first byte}. Two offsets naming the same byte
// through different windows are different offsets. The null offset {0, -1} means "no place".
#pragma once

#include <cstdint>

class QKZ_BSBufferReader;
class QKZ_BSBufferWriter;

struct QKZ_Offset {
    int64_t basePos = 0;  // stream position of the first byte of the window or packet
    int32_t index = -1;   // the byte's distance from basePos; -1 in the null offset

    // A default offset is the null offset: no place.
    constexpr QKZ_Offset() = default;
    constexpr QKZ_Offset(int64_t base, int32_t idx) : basePos(base), index(idx) {}

    constexpr bool isNull() const { return basePos == 0 && index == -1; }
    // The byte's stream position, basePos + index (index taken as signed).
    constexpr int64_t position() const { return basePos + index; }

    // On-disk form, 12 bytes big-endian: basePos as 8 bytes, then index as 4 bytes.
    static constexpr int kDiskSize = 12;
    void read(QKZ_BSBufferReader& reader);   // get64 into basePos, then get32 into index
    void write(QKZ_BSBufferWriter& writer) const;  // put64 of basePos, then put32 of index

    friend constexpr bool operator==(const QKZ_Offset& a, const QKZ_Offset& b) {
        return a.basePos == b.basePos && a.index == b.index;
    }
    friend constexpr bool operator!=(const QKZ_Offset& a, const QKZ_Offset& b) { return !(a == b); }
};

// The program-wide null offset {0, -1}: a search that found nothing, an element never located.
inline constexpr QKZ_Offset qkzNullOffset{0, -1};
