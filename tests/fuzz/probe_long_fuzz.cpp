// The systems probe and the reader factory on inputs up to 256 KiB with long runs, where the
// probe's cost would show: the input as it stands, and the input with a run inserted whose
// kind, length (up to 256 KiB, four of the readers' 64 KiB windows) and place its last four
// bytes choose: zeros, 0xFF bytes, or the input's first 16 bytes repeated (a packet header over
// and over). Larger runs only made each input slower, not the paths it takes different. Run with
// the -max_len and the start-code dictionary of probe_long_fuzz.options.
#include "decode/mpeg/systems/PktRdFactory.h"
#include "support/MemoryFillers.h"
#include "kernel/ErrorStack.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

void probeAndOpen(const std::vector<uint8_t>& bytes, int request) {
    static uint64_t serial = 0;
    {
        vantro::tstest::TSMemFiller filler(bytes, "fuzz:long-" + std::to_string(++serial));
        int64_t start = 0;
        QKZ_PktRdFactory::determineSystemsFormat(filler, start);
    }
    vantro::tstest::TSMemFiller filler(bytes, "fuzz:long-" + std::to_string(++serial));
    QKZ_PktRdBS bs(&filler, request);
    if (bs.getRd()) {
        uint8_t chunk[4096];
        bs.getBytes(chunk, int(sizeof chunk));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int errors = qkzErrors().size();
    const int warnings = qkzWarnings().size();
    const int kinds[] = {QKZ_STREAM_VIDEO, QKZ_STREAM_AUDIO, QKZ_STREAM_ANY, 0xBD};
    const int request = kinds[size > 0 ? data[size - 1] & 3 : 0];
    std::vector<uint8_t> bytes(data, data + size);
    probeAndOpen(bytes, request);
    if (size >= 8) {
        const uint8_t* c = data + size - 4;
        const size_t length = (size_t(c[0]) << 12 | size_t(c[1]) << 4 | (c[2] >> 4)) % (size_t(1) << 18) + 1;
        const size_t at = size_t(c[3]) * (size - 4) / 255;
        std::vector<uint8_t> run(length, (c[2] & 3) == 1 ? 0xFF : 0x00);
        if ((c[2] & 3) >= 2) {
            const size_t unit = std::min<size_t>(16, size - 4);
            for (size_t i = 0; i < length; ++i) run[i] = data[i % unit];
        }
        std::vector<uint8_t> longer(data, data + at);
        longer.insert(longer.end(), run.begin(), run.end());
        longer.insert(longer.end(), data + at, data + size - 4);
        probeAndOpen(longer, request);
    }
    qkzErrors().truncate(errors);
    qkzWarnings().truncate(warnings);
    return 0;
}
