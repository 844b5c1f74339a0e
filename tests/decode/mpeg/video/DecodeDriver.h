// Test and benchmark aid: decodes a video elementary stream, held in memory or read from a
// bit stream (a container's packet bit stream included), picture by picture in stream order,
// the way the frame decoder drives the pictures: sequence header, picture header, picture
// data, references by the usual two-reference rule, then decodeI, decodeP or decodeB (or the
// picture data read and decoded in one pass). Decoded pictures are handed to a sink in display
// order.
#pragma once

#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace vantro::test {

class EsDecoder {
public:
    // sink(image, picture) in display order; the image stays valid during the call only.
    using Sink = std::function<void(const QKZ_YbrImage&, const QKZ_Picture&)>;

    // Returns the number of pictures decoded; stops at the end of the data.
    int run(const uint8_t* data, size_t size, const Sink& sink) {
        QKZ_MemRdBS bs(data, uint32_t(size));
        return run(bs, sink);
    }

    // The same from the bit stream's place on (a packet bit stream after its rewind).
    int run(QKZ_RdBS& bs, const Sink& sink) {
        int decodedCount = 0;
        int gopBase = 0, maxNumber = -1;
        int prevRef = -1, lastRef = -1;
        bool firstRef = true;
        QKZ_Picture* fwd = nullptr;  // the older reference
        QKZ_Picture* bwd = nullptr;  // the newer reference, output when the next one comes
        for (;;) {
            int code = bs.nextStartCode();
            if (code < 0) break;
            if (code == 0xB3) {
                bs.ungetByte(code);
                sequence.read(bs);
            } else if (code == 0xB8) {
                gopBase = maxNumber + 1;
            } else if (code == 0x00 && sequence.valid) {
                QKZ_Picture* p = &pictures[0];
                while (p == fwd || p == bwd) ++p;
                p->clear();
                bs.ungetByte(code);
                QKZ_VidRdBS* packets = dynamic_cast<QKZ_VidRdBS*>(&bs);
                const QKZ_Offset pictureStart = packets ? packets->getOffset() : QKZ_Offset();
                p->read(bs);
                p->setSequence(&sequence);
                p->number = gopBase + p->temporal_reference;
                if (p->number > maxNumber) maxNumber = p->number;
                if (!onePass && p->readPictureData(bs) != 0) continue;
                int type = p->picture_coding_type;
                if (type == 1 || type == 2) {
                    prevRef = firstRef ? p->number : lastRef;
                    lastRef = p->number;
                    firstRef = false;
                }
                p->setRefPic(prevRef, lastRef, false);
                QKZ_YbrImage* img = nullptr;
                if (onePass && drawOnly) {
                    // As the frame decoder does: damaged data are read again, keeping records.
                    const QKZ_Picture* forward = type == 2 ? bwd : fwd;
                    const int64_t at = bs.tell();
                    const int32_t bitPos = bs.bitPos;
                    const uint32_t curByte = bs.curByte;
                    bool damaged = false;
                    QKZ_ErrorMark errors;
                    QKZ_ErrorMark warnings(qkzWarnings());
                    img = p->readAndDraw(bs, forward ? forward->image : nullptr, bwd ? bwd->image : nullptr, damaged);
                    if (damaged) {
                        ++redrawnCount;
                        errors.discard();
                        warnings.discard();
                        if (packets) {
                            // As the frame decoder goes back to a picture: past its header's
                            // first bytes, so that the slices are the next start codes.
                            packets->seek2(pictureStart);
                            packets->skipBytes(5);
                        } else {
                            bs.seek(at);
                            bs.bitPos = bitPos;
                            bs.curByte = curByte;
                        }
                        img = p->readAndDecode(bs, forward ? forward->image : nullptr, bwd ? bwd->image : nullptr);
                    }
                } else if (onePass) {
                    const QKZ_Picture* forward = type == 2 ? bwd : fwd;
                    img = p->readAndDecode(bs, forward ? forward->image : nullptr, bwd ? bwd->image : nullptr);
                } else if (type == 1) {
                    img = p->decodeI();
                } else if (type == 2) {
                    img = p->decodeP(bwd ? bwd->image : nullptr);
                } else if (type == 3) {
                    img = p->decodeB(fwd ? fwd->image : nullptr, bwd ? bwd->image : nullptr);
                }
                if (!img) continue;
                ++decodedCount;
                if (type == 3) {
                    sink(*img, *p);
                } else {
                    if (bwd && bwd->image) sink(*bwd->image, *bwd);
                    fwd = bwd;
                    bwd = p;
                }
            }
        }
        if (bwd && bwd->image) sink(*bwd->image, *bwd);
        return decodedCount;
    }

    // true: each picture read and decoded in one pass (readAndDecode); false: readPictureData,
    // then decodeI, decodeP or decodeB.
    bool onePass = true;
    // With onePass: readAndDraw (no records kept), damaged pictures read again by readAndDecode
    // from the picture's start; redrawnCount counts those.
    bool drawOnly = false;
    int redrawnCount = 0;
    QKZ_Sequence sequence;
    QKZ_Picture pictures[3];
};

// The visible area of a picture as planar bytes (Y, Cb, Cr), as ffmpeg's rawvideo writes it.
inline void appendVisible(const QKZ_YbrImage& img, std::vector<uint8_t>& out) {
    const int w = img.width, h = img.height;
    const int cw = img.chromaFormat == 3 ? w : (w + 1) / 2;
    const int ch = img.chromaFormat == 1 ? (h + 1) / 2 : h;
    const int cs = img.chromaWidth();
    for (int y = 0; y < h; ++y) out.insert(out.end(), img.yPlane + y * img.codedWidth, img.yPlane + y * img.codedWidth + w);
    for (const uint8_t* plane : {img.cbPlane, img.crPlane})
        for (int y = 0; y < ch; ++y) out.insert(out.end(), plane + y * cs, plane + y * cs + cw);
}

}  // namespace vantro::test
