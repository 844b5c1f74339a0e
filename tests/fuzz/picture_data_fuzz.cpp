// Picture data from hostile bytes, read with readPictureData and decoded against two reference
// images of the right size, under a fixed 352 x 288 MPEG-2 sequence header. Two input forms:
// - a coded picture (starting 00 00 01 00): its header, extensions and slices are read as
//   they stand (the seeds are such pictures cut from a fixture stream);
// - otherwise a fuzzed picture header in the first 7 bytes (coding type and MPEG version,
//   f_codes, coding flags, full-pel flags, chroma format) and slice bytes after them, read
//   behind a slice start code of row 1.
#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Fixed {
    QKZ_Sequence seq[2];        // 4:2:0 and 4:2:2
    QKZ_YbrImage* refs[2][2];  // [format][forward/backward]
    Fixed() {
        for (int c = 0; c < 2; ++c) {
            seq[c].horizontal_size = 352;
            seq[c].vertical_size = 288;
            seq[c].mpeg2 = true;
            seq[c].progressive_sequence = false;
            seq[c].chroma_format = c + 1;
            for (int k = 0; k < 2; ++k) {
                QKZ_YbrImage* img = new QKZ_YbrImage(352, 288, 352, 288, c + 1);
                std::memset(img->yPlane, 60 + 100 * k, size_t(img->lumaBytes()));
                std::memset(img->cbPlane, 90, size_t(img->chromaBytes()));
                std::memset(img->crPlane, 170, size_t(img->chromaBytes()));
                refs[c][k] = img;
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixed fixed;
    static QKZ_Picture picture;  // reused, as the decoder's cache reuses its pictures
    const int depth = qkzErrors().size();
    const int warnings = qkzWarnings().size();
    QKZ_Picture& p = picture;
    p.clear();
    std::vector<uint8_t> bytes;
    int format = 0;
    if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0) {
        bytes.assign(data + 3, data + size);
        QKZ_MemRdBS bs(bytes.data(), uint32_t(bytes.size()));
        p.read(bs);
        p.setSequence(&fixed.seq[0]);
        p.readPictureData(bs);
    } else {
        if (size < 7) return 0;
        format = data[6] & 1;
        p.setSequence(&fixed.seq[format]);
        p.picture_coding_type = 1 + data[0] % 3;
        p.mpeg2 = (data[0] & 0x80) == 0;
        p.full_pel_forward_vector = (data[5] & 1) != 0;
        p.full_pel_backward_vector = (data[5] & 2) != 0;
        p.f_codes = uint16_t(data[1] << 8 | data[2]);
        p.codingFlags = uint16_t((data[3] << 8 | data[4]) & 0x3FFF);
        p.updateMotionRanges();
        p.valid = true;
        bytes = {0, 0, 1, 1};
        bytes.insert(bytes.end(), data + 7, data + size);
        QKZ_MemRdBS bs(bytes.data(), uint32_t(bytes.size()));
        p.readPictureData(bs);
    }
    QKZ_YbrImage* const* refs = fixed.refs[format];
    switch (p.picture_coding_type) {
        case 1: p.decodeI(); break;
        case 2: p.decodeP(refs[0]); break;
        case 3: p.decodeB(refs[0], refs[1]); break;
        default: p.decodeB(nullptr, refs[1]); break;
    }
    qkzErrors().truncate(depth);
    qkzWarnings().truncate(warnings);
    return 0;
}
