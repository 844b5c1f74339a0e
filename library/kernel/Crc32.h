// CRC-32 of MPEG-2 systems sections: polynomial 0x04C11DB7, most significant bit first, register
// starting at 0xFFFFFFFF, no reflection and no final inversion. A section followed by its own
// CRC_32 field gives 0.
#pragma once

#include <cstdint>

class QKZ_CRC32 {
public:
    // 0xFFFFFFFF for a length below 1.
    static uint32_t crc(const void* data, int64_t length);
};
