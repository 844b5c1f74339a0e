// Arbitrary bytes as the payload of a PSI PID: the PAT and PMT section readers, and the
// packets written from what they read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/mpeg/systems/PSI.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool pusi = size > 0 && (data[0] & 1);
    std::vector<uint8_t> out(204);
    {
        QKZ_MemRdBS in(data, uint32_t(size));
        QKZ_PAT pat(5);
        if (pat.readHeader(in, 0, [pusi] { return pusi; }) == 0) {
            QKZ_MemWtBS w(out.data(), uint32_t(out.size()));
            int n = pat.writePacket(w);
            if (n != 0 && n != 188) __builtin_trap();
        }
    }
    {
        QKZ_MemRdBS in(data, uint32_t(size));
        QKZ_PMT pmt(7);
        if (pmt.readHeader(in, 0x1000, [pusi] { return pusi; }) == 0) {
            QKZ_MemWtBS w(out.data(), uint32_t(out.size()));
            int n = pmt.writePacket(w, 0x1000);
            if (n != 0 && n != 204) __builtin_trap();
            if (w.overflowed()) __builtin_trap();
        }
    }
    qkzErrors().truncate(0);
    return 0;
}
