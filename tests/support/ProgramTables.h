// The program tables our writers make for one program (number 1, its PMT on PID 0x1000, the PCR
// on PID 0x100), as two 188-byte packets to put in front of a transport stream a test builds.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "decode/mpeg/systems/PSI.h"
#include "kernel/BitStream.h"

namespace vantro::test {

// The PAT and the PMT listing `streams` (stream type, PID): 376 bytes, none when a table did not
// fill its packet.
inline std::vector<uint8_t> programTables(const std::vector<std::pair<int, int>>& streams) {
    std::vector<uint8_t> out(376);
    QKZ_MemWtBS w(out.data(), uint32_t(out.size()));
    QKZ_PAT pat(5);
    pat.init(5, 1);
    pat.addProgram(1, 0x1000);
    pat.setValid(true);
    QKZ_PMT pmt(5);
    pmt.init(1, 0x100, 5);
    for (const auto& [type, pid] : streams) pmt.addStream(type, pid, -1);
    pmt.setValid(true);
    if (pat.writePacket(w) != 188 || pmt.writePacket(w, 0x1000) != 188) out.clear();
    return out;
}

}  // namespace vantro::test
