// Picture data from hostile bytes: a fixed sequence header, a fuzzed picture header (coding
// type, f_codes, coding flags, full-pel flags) and fuzzed slice bytes, read with
// readPictureData and decoded against two reference images of the right size.
#include "decode/image/YbrImage.h"
#include "decode/mpeg/Picture.h"
#include "decode/mpeg/Sequence.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Fixed {
    QKZ_Sequence seq420;
    QKZ_Sequence seq422;
    QKZ_YbrImage* refs[2][2];
    Fixed() {
        for (QKZ_Sequence* s : {&seq420, &seq422}) {
            s->horizontal_size = 80;
            s->vertical_size = 64;
            s->mpeg2 = true;
            s->progressive_sequence = false;
            s->chroma_format = s == &seq420 ? 1 : 2;
        }
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 2; ++k) {
                QKZ_YbrImage* img = new QKZ_YbrImage(80, 64, 80, 64, c + 1);
                std::memset(img->yPlane, 60 + 100 * k, size_t(img->lumaBytes()));
                std::memset(img->cbPlane, 90, size_t(img->chromaBytes()));
                std::memset(img->crPlane, 170, size_t(img->chromaBytes()));
                refs[c][k] = img;
            }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixed fixed;
    if (size < 7) return 0;
    const int depth = qkzErrors().size();
    const int warnings = qkzWarnings().size();
    const int format = data[6] & 1;
    QKZ_Picture p;
    p.setSequence(format ? &fixed.seq422 : &fixed.seq420);
    p.picture_coding_type = 1 + data[0] % 3;
    p.mpeg2 = (data[0] & 0x80) == 0;
    p.full_pel_forward_vector = (data[5] & 1) != 0;
    p.full_pel_backward_vector = (data[5] & 2) != 0;
    p.f_codes = uint16_t(data[1] << 8 | data[2]);
    p.codingFlags = uint16_t((data[3] << 8 | data[4]) & 0x3FFF);
    p.updateMotionRanges();
    p.valid = true;

    std::vector<uint8_t> bytes = {0, 0, 1, 1};
    bytes.insert(bytes.end(), data + 7, data + size);
    QKZ_MemRdBS bs(bytes.data(), uint32_t(bytes.size()));
    p.readPictureData(bs);
    QKZ_YbrImage* const* refs = fixed.refs[format];
    switch (p.picture_coding_type) {
        case 1: p.decodeI(); break;
        case 2: p.decodeP(refs[0]); break;
        default: p.decodeB(refs[0], refs[1]); break;
    }
    qkzErrors().truncate(depth);
    qkzWarnings().truncate(warnings);
    return 0;
}
