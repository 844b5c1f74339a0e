// Re-coding arbitrary Layer I and II frames. The input is a frame (sync bits forced) whose
// header and body are read by the coders; its last six bytes choose a gain, a requested bit
// rate, a CRC change, a preferred subband range and the silent form. The frame is then
// written into a block exactly headerLength + newDataLength bytes long: the writer must never
// overflow nor fall short, and what it wrote must read back with no record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decode/mpeg/audio/AudioLayer.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10) return 0;
    const int errors = qkzErrors().size();
    const uint8_t* control = data + size - 6;
    std::vector<uint8_t> bytes(data, data + size - 6);
    bytes[0] = 0xFF;
    bytes[1] |= 0xF0;
    {
        QKZ_MemRdBS bs(bytes.data(), uint32_t(bytes.size()));
        QKZ_MpaFrame frame;
        if (frame.read(bs) < 0) return 0;
        if (frame.layer == 1) return 0;  // Layer III has a fuzz target of its own
        std::unique_ptr<QKZ_AudioLayer> layer = QKZ_AudioLayer::create(&frame);
        if (!layer) return 0;
        layer->readSideInfo(bs);
        layer->readMainData(bs);
        qkzErrors().truncate(errors);

        if (control[0] & 0x80) layer->scaleSamples(double(control[0] & 0x7F) / 32.0);
        if (control[1]) frame.setBitRate(int(control[1]) * 2000);
        if (control[2] % 3 == 1) frame.setProtectionBit(false);
        if (control[2] % 3 == 2) frame.setProtectionBit(true);
        if (control[3] & 0x80) layer->setSubbandRange(int(control[3] & 0x3F) - 1, int(control[4] & 0x3F) - 1);
        if (control[5] & 1) layer->recodeRequired = true;
        if (control[5] & 2) layer->snrReady = false;
        const bool silent = control[5] & 4;

        const int newData = frame.newDataLength();
        const size_t expected = size_t(frame.headerLength() + (newData > 0 ? newData : 0));
        std::vector<uint8_t> out(expected + 1, 0);
        QKZ_MemWtBS w(out.data(), uint32_t(expected));
        frame.write(w);
        const int side = layer->writeSideInfo(w, silent);
        const int main = layer->writeMainData(w, silent);
        w.alignByte();
        if (side != main) __builtin_trap();
        if (side < 0) {
            // Refused: a record, and nothing after the header.
            if (qkzErrors().size() != errors + 1 || w.bytesWritten() != uint32_t(frame.headerLength())) __builtin_trap();
        } else {
            if (w.overflowed() || w.bytesWritten() != expected) __builtin_trap();
            if (frame.protectionBit == 0) {
                w.rewind();
                frame.write(w);
            }
            if (qkzErrors().size() != errors) __builtin_trap();
            QKZ_MemRdBS back(out.data(), uint32_t(expected));
            QKZ_MpaFrame again;
            if (again.read(back) < 0) __builtin_trap();
            auto reader = QKZ_AudioLayer::create(&again);
            if (!reader || reader->readSideInfo(back) != 1 || reader->readMainData(back) != 1) __builtin_trap();
            if (reader->bitsRead > 8 * again.payloadLength()) __builtin_trap();
        }
    }
    qkzErrors().truncate(errors);
    return 0;
}
