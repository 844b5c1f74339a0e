/*
 * Saves and restores offsets through unsigned casts, so index -1 travels as 0xFFFFFFFF and returns
 * as -1.
 */
#include "kernel/Offset.h"

#include "kernel/BitStream.h"

void QKZ_Offset::read(QKZ_BSBufferReader& reader) {
    basePos = int64_t(reader.get64());
    index = int32_t(reader.get32());
}

void QKZ_Offset::write(QKZ_BSBufferWriter& writer) const {
    writer.put64(uint64_t(basePos));
    writer.put32(uint32_t(index));
}
