// Arbitrary bytes through the MPEG audio and AC-3 frame header readers: every header read
// in turn, each written back and measured.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/mpeg/audio/AudioFrame.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int warnings = qkzWarnings().size();
    uint8_t out[16];
    {
        QKZ_MemRdBS in(data, static_cast<uint32_t>(size));
        QKZ_MpaFrame frame;
        // Frames are read back to back without searching for a sync; the first failed read ends
        // the walk, and the count caps it at size + 1 reads.
        for (int n = 0; n <= int(size); ++n) {
            const int r = frame.read(in);
            if (r < 0) break;
            // A header takes 4 bytes, or 6 with its 16-bit CRC, and writing it must give the same
            // length.
            if (r != 4 && r != 6) __builtin_trap();
            QKZ_MemWtBS w(out, sizeof out);
            if (frame.write(w) != r) __builtin_trap();
            (void)frame.dataLength();
            (void)frame.newDataLength();
            (void)frame.duration();
            (void)frame.sideInfoLength();
            // Comes last so that this round's write and measurements use the header as read; 192
            // input bytes ask for 192000.
            frame.setBitRate(int(size) * 1000);
        }
    }
    {
        QKZ_MemRdBS in(data, static_cast<uint32_t>(size));
        QKZ_AC3Frame frame;
        // Tries each 0x0B 0x77 sync word, even one inside an earlier frame; a successful read must
        // consume exactly 5 bytes.
        for (size_t at = 0; at + 1 < size; ++at) {
            if (data[at] != 0x0B || data[at + 1] != 0x77) continue;
            in.seek(int64_t(at));
            const int r = frame.read(in);
            if (r != 5 && r != -1) __builtin_trap();
            if (r == 5 && in.tell() != int64_t(at) + 5) __builtin_trap();
            QKZ_MemWtBS w(out, sizeof out);
            frame.write(w);
            (void)frame.dataLength();
            (void)frame.duration();
            (void)frame.numChannels();
        }
    }
    qkzWarnings().truncate(warnings);
    return 0;
}
