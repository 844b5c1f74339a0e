// Hand-made pictures and a frame decoder that serves them, for probe and detector tests.
#pragma once

#include "app/scd/Probe.h"
#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "kernel/ErrorStack.h"

#include <map>
#include <memory>

namespace vantro::test::scd {

// A parsed picture of width x height with zeroed macroblock records.
struct HandPicture {
    QKZ_Sequence sequence;
    CachedPicture picture;
    int type;
    int forward;
    int backward;

    HandPicture(int width, int height, int codingType, int forwardRef = -1, int backwardRef = -1,
                int structure = QKZ_STRUCTURE_FRAME)
        : type(codingType), forward(forwardRef), backward(backwardRef) {
        sequence.horizontal_size = width;
        sequence.vertical_size = height;
        picture.setSequence(&sequence);
        restore();
        if (structure != QKZ_STRUCTURE_FRAME) {
            picture.mpeg2 = true;
            picture.codingFlags = static_cast<uint16_t>((picture.codingFlags & ~(3u << QKZ_Picture::kPictureStructureShift)) |
                                                        (unsigned(structure) << QKZ_Picture::kPictureStructureShift));
        }
        picture.fillCoding(picture.pictureData.coding);
        picture.pictureData.prepare(&picture, true);
        picture.macroblocksAcross = picture.pictureData.across;
        picture.macroblocksDown = picture.pictureData.down;
        picture.macroblockCount = picture.pictureData.count;
        picture.macroblocksRead = true;
    }
    // The header fields as made (the decoder clobbers them when it hands out another picture).
    void restore() {
        picture.picture_coding_type = type;
        picture.forwardRefNumber = forward;
        picture.backwardRefNumber = backward;
    }
    QKZ_Macroblock& mb(int i) { return *picture.getMacroblock(i); }
    // An intra macroblock with DC coefficients d0..d3 on its luma blocks.
    void intra(int i, int d0, int d1, int d2, int d3) {
        QKZ_Macroblock& m = mb(i);
        m.type = kMBIntra;
        const int dc[4] = {d0, d1, d2, d3};
        for (int b = 0; b < 4; ++b) {
            m.blocks[b].coefficients[0] = static_cast<int16_t>(dc[b]);
            m.blockCoded[b] = 1;
        }
    }
    void predicted(int i, uint32_t type, int fx = 0, int fy = 0, int bx = 0, int by = 0) {
        QKZ_Macroblock& m = mb(i);
        m.type = type;
        m.vectors[QKZ_Macroblock::vi(0, 0, 0)] = fx;
        m.vectors[QKZ_Macroblock::vi(0, 0, 1)] = fy;
        m.vectors[QKZ_Macroblock::vi(0, 1, 0)] = bx;
        m.vectors[QKZ_Macroblock::vi(0, 1, 1)] = by;
    }
};

// Serves hand-made pictures by frame number. Like the real decoder, a picture handed out is
// valid only until the next call: every other picture's header is clobbered on each call.
class FakeDecoder : public QKZ_VidBSDecoder {
public:
    FakeDecoder() : QKZ_VidBSDecoder(nullptr, QKZ_NavigatorHndle(), 10) {}
    static std::unique_ptr<FakeDecoder> make() {
        QKZ_ErrorMark mark;
        auto d = std::make_unique<FakeDecoder>();
        mark.discard();  // the base refuses a decoder without a stream
        return d;
    }
    HandPicture& add(int frame, std::unique_ptr<HandPicture> p) {
        HandPicture& ref = *p;
        pictures[frame] = std::move(p);
        return ref;
    }
    CachedPicture* getPicture(int frame, bool headerOnly) override {
        ++calls;
        if (!headerOnly) ++sliceCalls;
        for (auto& [f, p] : pictures) {
            p->picture.picture_coding_type = 0;
            p->picture.forwardRefNumber = p->picture.backwardRefNumber = -7;
        }
        auto it = pictures.find(frame);
        if (it == pictures.end()) {
            QKZ_PUSH_ERROR("Frame out of range.", "VidBSDecoder", "getPicture");
            return nullptr;
        }
        it->second->restore();
        return &it->second->picture;
    }

    std::map<int, std::unique_ptr<HandPicture>> pictures;
    int calls = 0;
    int sliceCalls = 0;
};

}  // namespace vantro::test::scd
