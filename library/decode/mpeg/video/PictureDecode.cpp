// The picture-data and decoding half of QKZ_Picture: reading the slices into macroblock
// records, the references, the image, and the reconstruction of I, P and B pictures.
#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/Slice.h"
#include "decode/pixel/Memory.h"
#include "kernel/ErrorStack.h"

#include <cstdio>
#include <new>
#include <string>

// Gathers the picture header, its MPEG-2 extension and the sequence into the one struct that slice
// reading and reconstruction work from. The plain fields are set before derive() is called and the
// matrices are handed over last, so a new field belongs above derive().
void QKZ_Picture::fillCoding(QKZ_PictureCoding& c) const {
    c.codingType = picture_coding_type;
    c.mpeg2 = mpeg2;
    c.fullPelForward = full_pel_forward_vector;
    c.fullPelBackward = full_pel_backward_vector;
    for (int s = 0; s < 2; ++s)
        for (int t = 0; t < 2; ++t) c.fCode[s][t] = fCode(s, t);
    if (mpeg2) {
        int structure = pictureStructure();
        // In MPEG-2 the values 1, 2 and 3 mean top field, bottom field and frame; 0 is reserved
        // and is taken here as a frame.
        c.pictureStructure = structure == 0 ? QKZ_STRUCTURE_FRAME : structure;
        c.intraDcPrecision = intraDcPrecision();
        c.topFieldFirst = hasFlag(kTopFieldFirst);
        c.framePredFrameDct = hasFlag(kFramePredFrameDct);
        c.concealmentMotionVectors = hasFlag(kConcealmentMotionVectors);
        c.qScaleType = hasFlag(kQScaleType);
        c.intraVlcFormat = hasFlag(kIntraVlcFormat);
        c.alternateScan = hasFlag(kAlternateScan);
    } else {
        // MPEG-1 has no picture coding extension, so these constants describe its single way of
        // coding: frame pictures, frame prediction and DCT, 8-bit intra DC, the linear quantiser
        // scale and the zigzag scan.
        c.pictureStructure = QKZ_STRUCTURE_FRAME;
        c.intraDcPrecision = 0;
        c.topFieldFirst = false;
        c.framePredFrameDct = true;
        c.concealmentMotionVectors = false;
        c.qScaleType = false;
        c.intraVlcFormat = false;
        c.alternateScan = false;
    }
    int format = sequence ? sequence->chroma_format : QKZ_CHROMA_420;
    // A chroma format outside the known range falls back to 4:2:0. imageFor applies the same rule,
    // and the two must agree or the records would not fit the image's planes.
    c.chromaFormat = format >= QKZ_CHROMA_420 && format <= QKZ_CHROMA_444 ? format : QKZ_CHROMA_420;
    c.verticalSize = sequence ? sequence->vertical_size : codedHeight;
    c.codedWidth = codedWidth;
    c.codedHeight = codedHeight;
    c.derive();
    if (sequence) {
        // A null matrix means that the sequence loaded none of that kind.
        c.setMatrices(sequence->load_intra_quantiser_matrix ? sequence->intra_quantiser_matrix : nullptr,
                      sequence->load_non_intra_quantiser_matrix ? sequence->non_intra_quantiser_matrix : nullptr);
    } else {
        c.setMatrices(nullptr, nullptr);
    }
}

// Reads the records without drawing. decoded is cleared because an image still held does not show
// the new records; decodeI, decodeP or decodeB draws them later.
int QKZ_Picture::readPictureData(QKZ_RdBS& bs) {
    if (prepareData(bs) != 0) return -1;
    pictureData.readSlices(bs);
    macroblocksRead = true;
    decoded = false;
    return 0;
}

// The common start of the reading methods: checks, coding parameters and record storage, all
// before a slice is touched. On -1 the caller must not go on to the slices.
int QKZ_Picture::prepareData(QKZ_RdBS& bs) {
    // The header is read here when nobody has read it yet, so the stream must stand at the header
    // for a picture that is not valid, and just after it for one that is.
    if (!valid) read(bs);
    if (!sequence || codedWidth <= 0 || codedHeight <= 0) {
        QKZ_PUSH_ERROR("Internal error: picture has no sequence or size.", "Picture", "readPictureData");
        return -1;
    }
    // The size is refused before prepare, whose storage grows with the picture's dimensions.
    if (!videoSizeReadable(sequence->horizontal_size, sequence->vertical_size)) {
        QKZ_PUSH_ERROR(videoSizeRefusal(sequence->horizontal_size, sequence->vertical_size), "Picture",
                       "readPictureData");
        return -1;
    }
    fillCoding(pictureData.coding);
    // Priming is put off, so a reading of the slices has to follow before the records can be used.
    if (pictureData.prepare(this, false) != 0) {
        // With a count of 0 getMacroblock gives null, so a failed preparation leaves no reachable
        // records.
        macroblocksRead = false;
        macroblockCount = 0;
        return -1;
    }
    macroblocksAcross = pictureData.across;
    macroblocksDown = pictureData.down;
    macroblockCount = pictureData.count;
    blocksPerMacroblock = pictureData.blocksPerMacroblock;
    return 0;
}

// Reads and draws in one pass and keeps the records. Null does not mean that nothing was read:
// when there is no image to draw into, the slices are still read and macroblocksRead is set.
QKZ_YbrImage* QKZ_Picture::readAndDecode(QKZ_RdBS& bs, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward) {
    if (prepareData(bs) != 0) return nullptr;
    const int type = picture_coding_type;
    const char* operation = type == QKZ_PICTURE_I ? "decodeI" : type == QKZ_PICTURE_P ? "decodeP" : "decodeB";
    // References that the coding type cannot use are dropped first, so that imageFor does not
    // report a wrong size for an image that plays no part.
    if (type == QKZ_PICTURE_I) forward = backward = nullptr;
    else if (type == QKZ_PICTURE_P) backward = nullptr;
    const bool frame = !mpeg2 || pictureStructure() == QKZ_STRUCTURE_FRAME;
    QKZ_YbrImage* target = nullptr;
    if (frame && type >= QKZ_PICTURE_I && type <= QKZ_PICTURE_B) {
        // The image is needed before the slices, because drawing happens while they are read.
        // imageFor takes both references by reference and nulls one of the wrong shape.
        target = imageFor(forward, backward, operation);
    }
    if (!target) {
        // The records are still worth having without an image, since write can re-quantise them
        // without pixels.
        pictureData.readSlices(bs);
        macroblocksRead = true;
        decoded = false;
        // A field picture is refused as the decode refuses it; other types are not decoded.
        if (!frame && type >= QKZ_PICTURE_I && type <= QKZ_PICTURE_B) return decodeAs(type, forward, backward, operation);
        return nullptr;
    }
    pictureData.readSlicesAndReconstruct(bs, target, forward, backward, type);
    macroblocksRead = true;
    decoded = true;
    return target;
}

// Draws without keeping records. Null with damaged set asks the caller to return to the start of
// the picture data and use readAndDecode. After a success macroblocksRead is false, so the writers
// that need macroblocks refuse this picture.
QKZ_YbrImage* QKZ_Picture::readAndDraw(QKZ_RdBS& bs, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward,
                                      bool& damaged) {
    damaged = false;
    if (!valid) read(bs);
    const int type = picture_coding_type;
    const bool frame = !mpeg2 || pictureStructure() == QKZ_STRUCTURE_FRAME;
    // What cannot be drawn goes to readAndDecode, which pushes the matching errors; damaged stays
    // false, so no second reading is asked for.
    if (!sequence || codedWidth <= 0 || codedHeight <= 0 || !frame || type < QKZ_PICTURE_I || type > QKZ_PICTURE_B ||
        !videoSizeReadable(sequence->horizontal_size, sequence->vertical_size))
        return readAndDecode(bs, forward, backward);
    const char* operation = type == QKZ_PICTURE_I ? "decodeI" : type == QKZ_PICTURE_P ? "decodeP" : "decodeB";
    if (type == QKZ_PICTURE_I) forward = backward = nullptr;
    else if (type == QKZ_PICTURE_P) backward = nullptr;
    QKZ_YbrImage* target = imageFor(forward, backward, operation);
    if (!target) {
        // As readAndDecode leaves a picture it cannot draw: read, not decoded.
        if (prepareData(bs) != 0) return nullptr;
        pictureData.readSlices(bs);
        macroblocksRead = true;
        decoded = false;
        return nullptr;
    }
    // One per thread: its records stay warm from one picture to the next.
    thread_local QKZ_PictureData scratch;
    // The parameters go into the scratch records' own coding. pictureData is left alone on this
    // path, so whatever it holds does not belong to this reading, which is why macroblocksRead is
    // cleared below.
    fillCoding(scratch.coding);
    const int drawn = scratch.readSlicesAndDraw(bs, this, target, forward, backward, type);
    macroblocksRead = false;
    if (drawn != 0) {
        decoded = false;
        // A result of 1 is damage that a second reading can handle; -1 is a storage failure
        // already pushed, where reading again is not requested.
        damaged = drawn > 0;
        return nullptr;
    }
    decoded = true;
    return target;
}

int QKZ_Picture::readSliceHeader(QKZ_BSBufferReader& reader, QKZ_Slice& slice) {
    return qkzReadSliceHeader(reader, slice, sequence ? sequence->vertical_size : codedHeight);
}

// Tests against the picture's own count, which prepareData zeroes on failure; negative indices are
// turned away by pictureData.
QKZ_Macroblock* QKZ_Picture::getMacroblock(int index) {
    return index < macroblockCount ? pictureData.getMacroblock(index) : nullptr;
}

namespace {

// Whether zero-motion macroblocks of the picture carry a motion type: frame pictures are
// written, so only frame_pred_frame_dct decides for MPEG-2.
bool writesMotionType(const QKZ_Picture* p) {
    return p && p->mpeg2 && !(p->pictureStructure() == QKZ_STRUCTURE_FRAME && p->hasFlag(QKZ_Picture::kFramePredFrameDct));
}

}  // namespace

int QKZ_Picture::writeSkippedSlices(QKZ_WtBS& bs, int codingType, bool forward, bool backward, int minimumSize) {
    int type = codingType == QKZ_PICTURE_OWN_TYPE ? picture_coding_type : codingType;
    if (type == QKZ_PICTURE_I) type = QKZ_PICTURE_P;
    // The header writer describes a frame picture whatever this one was.
    bool motionType = mpeg2 && !hasFlag(kFramePredFrameDct);
    return qkzWriteSkippedSlices(bs, codedWidth, codedHeight, sequence ? sequence->vertical_size : codedHeight, type,
                                 forward, backward, motionType, minimumSize);
}

int writeZeroMVMacroblock(QKZ_BSBufferWriter& writer, int codingType, bool backward, bool forward,
                          const QKZ_Picture* picture) {
    return qkzWriteZeroMVMacroblock(writer, codingType, backward, forward, writesMotionType(picture));
}

// A P picture must refer to a lower number, while a B picture must merely not refer to itself. For
// P picture 5, previous 4 is accepted, and 5 pushes the error and leaves forwardRefNumber at -1.
// The flag and the backward number are stored in either case.
void QKZ_Picture::setRefPic(int previous, int next, bool flag) {
    refFlag = flag;
    backwardRefNumber = next;
    bool ok = true;
    if (picture_coding_type == QKZ_PICTURE_P) ok = previous < number;
    else if (picture_coding_type == QKZ_PICTURE_B) ok = previous != number && next != number;
    if (ok) {
        forwardRefNumber = previous;
        return;
    }
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "Previous reference Picture is greater than or equal to current picture. Picture=%d, prev_ref=%d",
                  number, previous);
    QKZ_PUSH_ERROR_DETAIL("Broken MPEG.", detail, "Picture", "setRefPic");
    forwardRefNumber = -1;
}

// Frees the image when the picture owns it and just forgets the pointer when it was lent through
// setYbrImage.
void QKZ_Picture::dropImage() {
    ownedImage.reset();
    image = nullptr;
}

// The image is borrowed, so the caller must keep it alive while the picture points to it. Null
// lets go of a borrowed image but leaves an owned one in place.
void QKZ_Picture::setYbrImage(QKZ_YbrImage* img) {
    if (!img) {
        if (!ownedImage) image = nullptr;
        return;
    }
    if (img->codedWidth != codedWidth || img->codedHeight != codedHeight) {
        QKZ_PUSH_ERROR("Internal error: image size different from picture size.", "Picture", "setYbrImage");
        return;
    }
    // Setting the image already held must not go through dropImage, which would free it if it is
    // the owned one.
    if (img != image) {
        dropImage();
        image = img;
    }
    decoded = true;
}

namespace {

// The image must not be null. The chroma format counts too, since planes of another format have
// other dimensions.
bool imageMatches(const QKZ_YbrImage* img, int codedWidth, int codedHeight, int chromaFormat) {
    return img->codedWidth == codedWidth && img->codedHeight == codedHeight && img->chromaFormat == chromaFormat;
}

}  // namespace

// The shared body of decodeI, decodeP and decodeB: draws the records already read into the
// picture's image, as a picture of the type given by the caller.
QKZ_YbrImage* QKZ_Picture::decodeAs(int type, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward,
                                    const char* operation) {
    if (mpeg2 && pictureStructure() != QKZ_STRUCTURE_FRAME) {
        char detail[48];
        std::snprintf(detail, sizeof detail, "picture_structure=%d", pictureStructure());
        QKZ_PUSH_ERROR_DETAIL("Cannot decode or rewrite a field picture.", detail, "Picture", operation);
        return nullptr;
    }
    QKZ_YbrImage* target = imageFor(forward, backward, operation);
    if (!target) return nullptr;
    if (macroblocksRead && pictureData.count > 0) {
        pictureData.reconstruct(target, forward, backward, type);
    } else {
        // Nothing was read: the picture is drawn as unread macroblocks.
        qkzFillRect(16, target->yPlane, codedWidth, codedWidth, codedHeight);
        // Chroma 128 is neutral, so together with luminance 16 the picture comes out black.
        qkzFillRect(128, target->cbPlane, target->chromaWidth(), target->chromaWidth(), target->chromaHeight());
        qkzFillRect(128, target->crPlane, target->chromaWidth(), target->chromaWidth(), target->chromaHeight());
    }
    decoded = true;
    return target;
}

// Returns the image to draw into, reusing the present one, owned or borrowed, when its shape fits.
// A reference of the wrong shape is reported and nulled for the caller, but drawing goes on
// without it.
QKZ_YbrImage* QKZ_Picture::imageFor(const QKZ_YbrImage*& forward, const QKZ_YbrImage*& backward,
                                    const char* operation) {
    if (!sequence || codedWidth <= 0 || codedHeight <= 0) {
        QKZ_PUSH_ERROR("Internal error: picture has no sequence or size.", "Picture", operation);
        return nullptr;
    }
    int format = sequence->chroma_format >= QKZ_CHROMA_420 && sequence->chroma_format <= QKZ_CHROMA_444
                     ? sequence->chroma_format
                     : QKZ_CHROMA_420;
    if (image && !imageMatches(image, codedWidth, codedHeight, format)) dropImage();
    if (!image) {
        ownedImage.reset(new (std::nothrow) QKZ_YbrImage(sequence->horizontal_size, sequence->vertical_size,
                                                         codedWidth, codedHeight, format));
        // image points at the owned object from here on, so the two have to be cleared together,
        // as dropImage does.
        image = ownedImage.get();
        if (!image) {
            QKZ_PUSH_ERROR("Out of memory.", "Picture", operation);
            return nullptr;
        }
    }
    // The object can exist without its planes, so a non-null image is not enough to draw into.
    if (image->allocFailed) return nullptr;
    for (const QKZ_YbrImage** ref : {&forward, &backward}) {
        if (*ref && !imageMatches(*ref, codedWidth, codedHeight, format)) {
            QKZ_PUSH_ERROR("Internal error: image size different from picture size.", "Picture", operation);
            *ref = nullptr;
        }
    }
    return image;
}

QKZ_YbrImage* QKZ_Picture::decodeI() { return decodeAs(QKZ_PICTURE_I, nullptr, nullptr, "decodeI"); }

QKZ_YbrImage* QKZ_Picture::decodeP(const QKZ_YbrImage* forward) { return decodeAs(QKZ_PICTURE_P, forward, nullptr, "decodeP"); }

QKZ_YbrImage* QKZ_Picture::decodeB(const QKZ_YbrImage* forward, const QKZ_YbrImage* backward) {
    return decodeAs(QKZ_PICTURE_B, forward, backward, "decodeB");
}
