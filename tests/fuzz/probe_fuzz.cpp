// Arbitrary bytes as a source opened by name: the probe, the transport-stream directory and
// the reader factory over a filler in memory with a fresh name per input (so nothing comes
// from the properties of an earlier input), then the stream read to its end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/MemoryFillers.h"
#include "decode/mpeg/systems/PktRdFactory.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint64_t serial = 0;
    std::vector<uint8_t> bytes(data, data + size);
    const int kinds[] = {QKZ_STREAM_VIDEO, QKZ_STREAM_AUDIO, QKZ_STREAM_ANY, 0xBD};
    const int request = kinds[size > 0 ? data[size - 1] & 3 : 0];
    vantro::tstest::TSMemFiller filler(bytes, "fuzz:" + std::to_string(++serial));
    QKZ_PktRdBS bs(&filler, request);
    if (bs.getRd()) {
        uint8_t chunk[4096];
        for (int n; (n = bs.getBytes(chunk, int(sizeof chunk))) > 0;) {
        }
    }
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
    return 0;
}
