// The packetizer for an output systems format code.
#pragma once

#include <cstdint>
#include <memory>

#include "edit/segment/Packetizer.h"

class QKZ_RawWtBS;

// 1 audio elementary stream, 2 video elementary stream, 3 MPEG-1 system stream, 4 MPEG-2
// program stream, 5 transport stream of 188-byte packets, 6 VCD, 7 transport stream of 204-byte
// packets, 8 VOB-like program stream; each kind receives (format, out), which it does not own.
// Null for any other code. The caller owns the result.
std::unique_ptr<QKZ_Packetizer> createPacketizer(int32_t format, QKZ_RawWtBS* out);
