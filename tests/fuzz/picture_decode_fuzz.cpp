// Picture parsing and decoding under a fuzzed sequence header too. Two input forms:
// - coded (starting 00 00 01 B3): the sequence header and its extension as they stand, then
//   the next picture with its extensions and slices (the seeds are the starts of fixture
//   streams);
// - otherwise the sequence in the first 5 bytes (12-bit sizes, chroma format, progressive and
//   MPEG-2 flags), the picture header in the next 7 (as the picture-data target has it) and
//   slice bytes after them, read behind a slice start code of row 1.
// Pictures above 4096 x 4096 are skipped, as the image targets skip huge images. The reference
// images are kept while the coded size and chroma format stay the same.
#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kMaxSide = 4096;

struct Refs {
    int width = 0, height = 0, chroma = 0;
    std::unique_ptr<QKZ_YbrImage> img[2];
    QKZ_YbrImage* get(int k, int w, int h, int c) {
        if (w != width || h != height || c != chroma) {
            for (int i = 0; i < 2; ++i) {
                img[i] = std::make_unique<QKZ_YbrImage>(w, h, w, h, c);
                if (img[i]->allocFailed) {
                    img[i].reset();
                    continue;
                }
                std::memset(img[i]->yPlane, 60 + 100 * i, size_t(img[i]->lumaBytes()));
                std::memset(img[i]->cbPlane, 90, size_t(img[i]->chromaBytes()));
                std::memset(img[i]->crPlane, 170, size_t(img[i]->chromaBytes()));
            }
            width = w;
            height = h;
            chroma = c;
        }
        return img[k].get();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Refs refs;
    static QKZ_Picture picture;  // reused, as the decoder's cache reuses its pictures
    const int depth = qkzErrors().size();
    const int warnings = qkzWarnings().size();
    QKZ_Sequence seq;
    QKZ_Picture& p = picture;
    p.clear();
    std::vector<uint8_t> bytes;
    bool ready = false;
    if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0xB3) {
        bytes.assign(data + 3, data + size);
        QKZ_MemRdBS bs(bytes.data(), uint32_t(bytes.size()));
        seq.read(bs);
        if (seq.horizontal_size > 0 && seq.vertical_size > 0 && seq.horizontal_size <= kMaxSide &&
            seq.vertical_size <= kMaxSide) {
            int code;
            do {
                code = bs.nextStartCode();
            } while (code > 0);
            if (code == 0) {
                bs.ungetByte(0);
                bs.eof = false;
                p.read(bs);
                p.setSequence(&seq);
                p.readPictureData(bs);
                ready = true;
            }
        }
    } else if (size >= 12) {
        seq.horizontal_size = 1 + (((data[0] << 8) | data[1]) & 0xFFF);
        seq.vertical_size = 1 + (((data[2] << 8) | data[3]) & 0xFFF);
        seq.chroma_format = 1 + (data[4] & 3) % 3;
        seq.progressive_sequence = (data[4] & 4) != 0;
        seq.mpeg2 = (data[4] & 8) == 0;
        const uint8_t* h = data + 5;
        p.setSequence(&seq);
        p.picture_coding_type = 1 + h[0] % 3;
        p.mpeg2 = seq.mpeg2 && (h[0] & 0x80) == 0;
        p.full_pel_forward_vector = (h[5] & 1) != 0;
        p.full_pel_backward_vector = (h[5] & 2) != 0;
        p.f_codes = uint16_t(h[1] << 8 | h[2]);
        p.codingFlags = uint16_t((h[3] << 8 | h[4]) & 0x3FFF);
        p.updateMotionRanges();
        p.valid = true;
        bytes = {0, 0, 1, 1};
        bytes.insert(bytes.end(), data + 12, data + size);
        QKZ_MemRdBS bs(bytes.data(), uint32_t(bytes.size()));
        p.readPictureData(bs);
        ready = true;
    }
    if (ready && p.codedWidth > 0 && p.codedHeight > 0 && p.codedWidth <= kMaxSide && p.codedHeight <= kMaxSide) {
        const int chroma = seq.chroma_format >= 1 && seq.chroma_format <= 3 ? seq.chroma_format : 1;
        QKZ_YbrImage* fwd = refs.get(0, p.codedWidth, p.codedHeight, chroma);
        QKZ_YbrImage* bwd = refs.get(1, p.codedWidth, p.codedHeight, chroma);
        switch (p.picture_coding_type) {
            case 1: p.decodeI(); break;
            case 2: p.decodeP(fwd); break;
            case 3: p.decodeB(fwd, bwd); break;
            default: p.decodeB(nullptr, bwd); break;
        }
    }
    qkzErrors().truncate(depth);
    qkzWarnings().truncate(warnings);
    return 0;
}
