// Arbitrary bytes as a transport stream: PES fills, payload fills, positioning and the
// packet searches of the transport reader, in 188- and 204-byte form (first byte chooses).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/MemoryFillers.h"
#include "decode/mpeg/systems/TSRd.h"
#include "decode/mpeg/systems/TSRdBS.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Bit 0 of the first byte picks the format and bit 1 the PID, so 0x03 gives format 7 with PID
    // -1 and 0x00 gives format 5 with PID 0x100. That byte is not part of the stream.
    const int format = (data[0] & 1) ? 7 : 5;
    const int pid = (data[0] & 2) ? -1 : 0x100;
    std::vector<uint8_t> bytes(data + 1, data + size);
    vantro::tstest::TSMemFiller filler(bytes, "fuzz:ts");
    {
        QKZ_PktRdBS bs(&filler, nullptr);
        QKZ_TSRd rd(bs, filler, pid, 0xE0, format);
        bs.setRd(&rd);
        uint8_t chunk[512];
        int64_t total = 0;
        for (int n; (n = bs.getBytes(chunk, int(sizeof chunk))) > 0;) total += n;
        // Headers only take bytes away, so a total above the input's length means some bytes were
        // delivered twice.
        if (total > int64_t(bytes.size())) __builtin_trap();
        rd.seek(int64_t(bytes.size() / 2));
        bs.getBytes(chunk, 64);
        rd.findTSPacketBackward(pid, -1, 0);
        rd.getFirstPTS(0);
        rd.getLastPTS(0);
        // rd is declared after bs and destroyed first, so it is detached here to leave bs no
        // pointer to a dead reader.
        bs.setRd(nullptr);
    }
    {
        QKZ_TSRdBS raw(&filler, pid, -1, format);
        uint8_t chunk[512];
        int64_t total = 0;
        for (int n; (n = raw.getBytes(chunk, int(sizeof chunk))) > 0;) total += n;
        if (total > int64_t(bytes.size())) __builtin_trap();
    }
    // The process runs many inputs, so records are dropped to keep them from piling up.
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
    return 0;
}
