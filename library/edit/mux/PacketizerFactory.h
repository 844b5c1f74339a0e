// The packetizer for an output systems format code.
#pragma once

#include <cstdint>
#include <memory>

#include "edit/segment/Packetizer.h"

class QKZ_RawWtBS;

// The kind the format's row of the systems-format table (decode/mpeg/systems/SystemsFormat.h)
// names: elementary, program or transport; each kind receives (format, out), which it does not
// own. Any other code pushes "Can't generate output format N." and gives null. The caller owns
// the result.
std::unique_ptr<QKZ_Packetizer> createPacketizer(int32_t format, QKZ_RawWtBS* out);
