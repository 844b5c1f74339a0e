// Arbitrary frame bodies through the Layer I and II coders: the first four input bytes make a
// header (sync bits forced), the rest is the body and whatever frames follow it. Each frame
// goes through readSideInfo, readMainData and reconPCMBite, into the coder's own bite and into
// a caller's bite of a size the input chooses.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decode/mpeg/audio/AudioLayer.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int errors = qkzErrors().size();
    std::vector<uint8_t> bytes(data, data + size);
    bytes[0] = 0xFF;
    bytes[1] |= 0xF0;
    {
        QKZ_MemRdBS bs(bytes.data(), uint32_t(bytes.size()));
        QKZ_MpaFrame frame;
        std::unique_ptr<QKZ_AudioLayer> layer;
        auto filter = std::make_unique<QKZ_SynthesisFilter>();
        QKZ_PCMBite caller(1 + (data[3] & 1), 384 * (1 + (data[2] & 3)), 44100.0f);
        for (int n = 0; n < 64; ++n) {
            const int64_t start = bs.tell();
            if (frame.read(bs) < 0) break;
            if (!layer || layer->format() != frame.layer) layer = QKZ_AudioLayer::create(&frame);
            if (!layer) continue;
            layer->readSideInfo(bs);
            layer->readMainData(bs);
            const int before = qkzErrors().size();
            QKZ_PCMBite* bite = layer->reconPCMBite(*filter, nullptr);
            // A frame the layer refuses (a Layer III form it does not decode) leaves its record
            // and no bite; anything else must give a whole bite.
            if (!bite && qkzErrors().size() > before) {
                qkzErrors().truncate(errors);
                continue;
            }
            if (!bite || bite->samplesPerChannel != layer->rowCount() * 32) __builtin_trap();
            layer->reconPCMBite(*filter, &caller);
            // A frame longer than its length leaves the reader past it; never behind its start.
            if (bs.tell() < start) __builtin_trap();
            qkzErrors().truncate(errors);
        }
    }
    qkzErrors().truncate(errors);
    return 0;
}
