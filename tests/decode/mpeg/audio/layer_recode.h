// Re-coding whole Layer I and II elementary streams frame by frame through the layer coders,
// as the editor's segment sources will: header, side information, sample codes, alignment,
// and the header once more when the frame carries a CRC. Shared by the tests and the fuzz
// target (no test framework here).
#pragma once

#include "decode/mpeg/audio/AudioLayerII.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace vantro::test {

struct RecodeOptions {
    int bitRate = -1;     // requested rate in bit/s; -1 keeps the frames' own
    int protection = -1;  // -1 untouched, 0 adds the CRC word, 1 removes it
    bool silent = false;  // silent frames, padded as the segment sources pad them
    int firstSubband = -1, lastSubband = -1;
    std::function<double(size_t)> gain;  // gain by frame number; none leaves the samples
};

struct RecodedFrame {
    size_t inOffset = 0, inLength = 0;    // the input frame
    size_t outOffset = 0, outLength = 0;  // the frame written
    int sideRead = 0, mainRead = 0;       // readSideInfo, readMainData
    int sideWritten = 0, mainWritten = 0;
    int32_t bitsRead = 0;
    bool recoded = false;
    bool overflowed = false;
    size_t expectedLength = 0;  // headerLength + newDataLength
    int32_t ancillaryBits = 0;  // left after the coded data of the frame written
    uint16_t allocation[2][32] = {};
    uint8_t scfsi[2][32] = {};  // Layer II
    uint16_t scaleFactor[2][3][32] = {};
};

struct RecodedStream {
    std::vector<uint8_t> bytes;
    std::vector<RecodedFrame> frames;
};

// The padding decision of successive silent frames, so that their mean length matches the
// bit rate: the first frame unpadded, then a residue of the slot product's remainder.
class SilentPadding {
public:
    bool next(const QKZ_MpaFrame& f) {
        if (first) {
            first = false;
            residue = 0.0;
            return false;
        }
        const int64_t r = f.bitRateOverridden ? f.newBitRate : f.bitRate();
        const int64_t fs = f.samplingFreq();
        const int64_t p = (f.layer == 3 ? 12 : f.id == 1 ? 144 : 72) * r;
        if (fs <= 0) return false;
        residue -= double(p % fs);
        if (residue < 0.0) {
            residue += double(fs);
            return true;
        }
        return false;
    }

private:
    bool first = true;
    double residue = 0.0;
};

// Writes the frame held by layer into out: exactly headerLength + newDataLength bytes when
// the writes succeed. The writer is a block of that length.
inline void writeFrame(QKZ_MpaFrame& frame, QKZ_AudioLayer& layer, bool silent, RecodedFrame& f, std::vector<uint8_t>& out) {
    const int newData = frame.newDataLength();
    f.expectedLength = size_t(frame.headerLength() + (newData > 0 ? newData : 0));
    std::vector<uint8_t> block(f.expectedLength + 1, 0);
    QKZ_MemWtBS w(block.data(), uint32_t(f.expectedLength));
    frame.write(w);
    f.sideWritten = layer.writeSideInfo(w, silent);
    f.mainWritten = layer.writeMainData(w, silent);
    w.alignByte();
    const uint32_t written = w.bytesWritten();
    if (frame.protectionBit == 0) {
        // The word in front of the body is the one the body replaced.
        w.rewind();
        frame.write(w);
    }
    f.overflowed = w.overflowed();
    f.recoded = layer.recodeRequired;
    f.ancillaryBits = layer.ancillaryBits;
    std::memcpy(f.allocation, layer.allocation, sizeof f.allocation);
    if (auto* two = dynamic_cast<QKZ_AudioLayerII*>(&layer)) std::memcpy(f.scfsi, two->scfsi, sizeof f.scfsi);
    std::memcpy(f.scaleFactor, layer.scaleFactor, sizeof f.scaleFactor);
    f.outOffset = out.size();
    f.outLength = written;
    out.insert(out.end(), block.begin(), block.begin() + written);
}

// Re-codes every frame of an elementary stream that starts with a frame and has nothing
// between frames; stops at the first position without a sync word or a usable length.
inline RecodedStream recodeStream(const std::vector<uint8_t>& in, const RecodeOptions& o, size_t maxFrames = SIZE_MAX) {
    RecodedStream out;
    QKZ_MpaFrame frame;
    std::unique_ptr<QKZ_AudioLayer> layer;
    SilentPadding padding;
    size_t pos = 0;
    while (out.frames.size() < maxFrames && pos + 4 <= in.size()) {
        if (in[pos] != 0xFF || (in[pos + 1] & 0xF0) != 0xF0) break;
        QKZ_MemRdBS bs(in.data() + pos, uint32_t(in.size() - pos));
        if (frame.read(bs) < 0) break;
        const int length = frame.dataLength();
        if (length <= 0) break;
        if (!layer || layer->format() != frame.layer) layer = QKZ_AudioLayer::create(&frame);
        if (!layer) break;
        if (o.firstSubband >= 0 || o.lastSubband >= 0) layer->setSubbandRange(o.firstSubband, o.lastSubband);
        RecodedFrame f;
        f.inOffset = pos;
        f.inLength = size_t(length);
        f.sideRead = layer->readSideInfo(bs);
        f.mainRead = f.sideRead > 0 ? layer->readMainData(bs) : -1;
        f.bitsRead = layer->bitsRead;
        if (o.gain) layer->scaleSamples(o.gain(out.frames.size()));
        if (o.bitRate > 0) frame.setBitRate(o.bitRate);
        if (o.protection >= 0) frame.setProtectionBit(o.protection != 0);
        if (o.silent)
            frame.headerBits = uint16_t((frame.headerBits & ~0x200u) | (padding.next(frame) ? 0x200u : 0u));
        writeFrame(frame, *layer, o.silent, f, out.bytes);
        out.frames.push_back(f);
        pos += size_t(length);
    }
    return out;
}

}  // namespace vantro::test
