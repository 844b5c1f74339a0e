// Arbitrary bytes loaded as the index file of a fixed small elementary stream, then 16 lookups:
// a load passes every check or fails, and no lookup crashes or hangs on what was loaded.
// Input that begins with the index magic is loaded as it is; any other input is a list of
// edits (offset, byte) over the stream's real index, so that the fuzzer also explores indexes
// that pass most of the checks. The last 32 bytes choose the lookups.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "decode/mpeg/video/GOP.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

namespace {

// Three GOPs of 12 pictures (I B B P B B ...), each picture with one small slice.
std::vector<uint8_t> smallStream() {
    std::vector<uint8_t> block(1 << 16);
    QKZ_MemWtBS w(block.data(), static_cast<uint32_t>(block.size()));
    QKZ_Sequence s;
    s.horizontal_size = 176;
    s.vertical_size = 144;
    s.setFrameRate(25.0f, false);
    s.setBitRate(1000000);
    s.vbv_buffer_size = 20;
    s.valid = true;
    for (int g = 0; g < 3; ++g) {
        s.write(w);
        QKZ_GOP gop;
        gop.timeCode.fromFrames(12 * g, 25.0f, false);
        gop.closed_gop = g == 0;
        gop.valid = true;
        gop.write(w);
        const int order[12][2] = {{1, 2}, {3, 0}, {3, 1}, {2, 5}, {3, 3}, {3, 4},
                                  {2, 8}, {3, 6}, {3, 7}, {2, 11}, {3, 9}, {3, 10}};
        for (const auto& p : order) {
            QKZ_Picture picture;
            picture.picture_coding_type = p[0];
            picture.temporal_reference = p[1];
            picture.forward_f_code = 1;
            picture.backward_f_code = 1;
            picture.valid = true;
            picture.write(w);
            w.putStartCode(0x01);
            for (int i = 0; i < 30; ++i) w.emit(static_cast<uint8_t>(0x40 + i));
        }
    }
    w.putStartCode(0xB7);
    block.resize(w.bytesWritten());
    return block;
}

struct Fixed {
    std::string name;
    std::vector<uint8_t> index;
    Fixed() {
        name = "index-fuzz-" + std::to_string(::getpid()) + ".m1v";
        const std::vector<uint8_t> es = smallStream();
        FILE* f = std::fopen(name.c_str(), "wb");
        if (!f || std::fwrite(es.data(), 1, es.size(), f) != es.size()) __builtin_trap();
        std::fclose(f);
        QKZ_IndexNavigator::setIndexFolder("NULL");
        QKZ_VidRdBS bs(name, QKZ_STREAM_VIDEO);
        QKZ_IndexNavigator nav(&bs, nullptr);
        if (nav.getLastFrame() != 35) __builtin_trap();
        index.resize(4096);
        QKZ_MemWtBS w(index.data(), static_cast<uint32_t>(index.size()));
        nav.writeIndex(w);
        index.resize(w.bytesWritten());
    }
    ~Fixed() { std::remove(name.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixed fixed;
    if (size > (1u << 16)) return 0;
    const int depth = qkzErrors().size();
    const int warnings = qkzWarnings().size();

    std::vector<uint8_t> index;
    const size_t lookupBytes = size >= 32 ? 32 : 0;
    const uint8_t* lookups = data + size - lookupBytes;
    const size_t body = size - lookupBytes;
    if (body >= 8 && std::memcmp(data, QKZ_IndexNavigator::kMagic, 8) == 0) {
        index.assign(data, data + body);
    } else {
        index = fixed.index;
        for (size_t i = 0; i + 1 < body; i += 2) {
            const size_t at = data[i] % (index.size() + 1);
            if (at == index.size()) {
                index.resize(data[i + 1] % index.size());  // a cut
            } else {
                index[at] = data[i + 1];
            }
            if (index.empty()) break;
        }
    }

    QKZ_VidRdBS bs(fixed.name, QKZ_STREAM_VIDEO);
    QKZ_IndexNavigator nav(&bs, nullptr);
    QKZ_MemRdBS reader(index.empty() ? data : index.data(), static_cast<uint32_t>(index.size()));
    const int loaded = nav.loadIndex(reader);
    if (loaded == 0) {
        // What passed the checks is consistent.
        if (nav.sequences().getLastFrame() != nav.gops().getLastFrame()) __builtin_trap();
        for (int i = 0; i < nav.gops().count(); ++i)
            if (nav.gops().recordLastFrame(i) - nav.gops().recordFirstFrame(i) >= 1024) __builtin_trap();
    }
    for (size_t i = 0; i + 2 <= lookupBytes; i += 2) {
        const int frame = static_cast<int>(lookups[i]) - 2;
        const int64_t position = int64_t(lookups[i + 1]) * 32 - 64;
        switch (i / 2 % 8) {
            case 0: nav.getPictureLocation(frame); break;
            case 1: nav.getScannedGOP(frame); break;
            case 2: nav.getSequence(frame); break;
            case 3: nav.getFrameAtOffset(position); break;
            case 4: nav.getGOPFrameAtOffset(position); break;
            case 5: nav.getPictureLocationByPTS(QKZ_TimeStamp(int64_t(frame) * 3600)); break;
            case 6: nav.getGOPLocation(frame); nav.getSequenceLocation(frame); break;
            default: nav.getLastFrame(); nav.getDuration(); break;
        }
    }
    qkzErrors().truncate(depth);
    qkzWarnings().truncate(warnings);
    return 0;
}
