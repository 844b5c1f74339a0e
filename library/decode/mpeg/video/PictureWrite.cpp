// The writing half of QKZ_Picture: the re-quantising writer of a whole picture with its rate
// control, intra coding of an image, and the three rewriters for pictures that a cut separates
// from their references.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Requant.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/Slice.h"
#include "decode/pixel/Memory.h"
#include "decode/pixel/Plane.h"
#include "kernel/ErrorStack.h"

namespace {

// Four luminance blocks plus two, four or eight chroma blocks: 6 for 4:2:0, 8 for 4:2:2, 12 for
// 4:4:4. An unknown format counts as 4:2:0.
inline int blocksOfFormat(int format) { return format == QKZ_CHROMA_422 ? 8 : format == QKZ_CHROMA_444 ? 12 : 6; }

// Twelve 64-byte aligned blocks of 64 coefficients.
struct BlockSet {
    alignas(64) int16_t data[12][64];
    // The slots point into this object's own data, so a copied or moved set would still refer to
    // the old one; RequantPass holds its sets by pointer.
    QKZ_MBBlock slot[12];
    BlockSet() {
        std::memset(data, 0, sizeof data);
        for (int i = 0; i < 12; ++i) slot[i] = QKZ_MBBlock{data[i], 63};
    }
};

// Accepts null and answers false for it, so callers can pass an image that may be absent.
bool sameShape(const QKZ_YbrImage* image, int width, int height, int format) {
    return image && image->codedWidth == width && image->codedHeight == height && image->chromaFormat == format;
}

}  // namespace

// True means that the caller must give up; the error is already pushed under the caller's
// operation name. MPEG-1 pictures count as frames.
bool QKZ_Picture::refuseFieldPicture(const char* operation) const {
    const int structure = mpeg2 ? pictureStructure() : QKZ_STRUCTURE_FRAME;
    if (structure == QKZ_STRUCTURE_FRAME) return false;
    char detail[48];
    std::snprintf(detail, sizeof detail, "picture_structure=%d", structure);
    QKZ_PUSH_ERROR_DETAIL("Cannot decode or rewrite a field picture.", detail, "Picture", operation);
    return true;
}

// The high byte of codes holds the forward f_codes and the low byte the backward ones, four bits
// each; 0xF marks a direction without vectors. The header fields, the motion ranges and the copy
// in pictureData.coding all follow from f_codes, so it must be changed through this method or they
// disagree.
void QKZ_Picture::setFCodes(uint16_t codes) {
    f_codes = codes;
    auto headerCode = [&](int s) {
        // An MPEG-2 header carries 7 in these old fields, the real values being in the extension.
        // For MPEG-1 the field has three bits, so a code outside 1 to 7 becomes 7.
        if (mpeg2) return uint8_t(7);
        const int f = fCode(s, 0);
        return uint8_t(f >= 1 && f <= 7 ? f : 7);
    };
    forward_f_code = headerCode(0);
    backward_f_code = headerCode(1);
    updateMotionRanges();
    QKZ_PictureCoding& c = pictureData.coding;
    for (int s = 0; s < 2; ++s)
        for (int t = 0; t < 2; ++t) c.fCode[s][t] = fCode(s, t);
    // Called again because the f_codes in the coding have just changed under its derived values.
    c.derive();
}

// ---------------------------------------------------------------------------------------------
// Rate control and activity.

int QKZ_Picture::chooseQuantiser(int index, double rateState, double written, double budget, const double* activity,
                                 int count, double bitRate, float frameRate, double& newState,
                                 double& referenceQuantiser) {
    // Without activity values the macroblock counts as average, 1.0.
    const double a = activity ? activity[index] : 1.0;
    const QKZ_QuantiserChoice c = qkzChooseQuantiser(index, count, budget, written, rateState, a, bitRate, frameRate);
    newState = c.state;
    referenceQuantiser = c.reference;
    return c.code;
}

// Works on the luminance plane alone; activity must have room for one value per macroblock of the
// coded size.
double QKZ_Picture::computeActivity(const QKZ_YbrImage* image, bool progressive, double* activity) {
    return qkzComputeActivity(image->yPlane, image->codedWidth, image->codedHeight, progressive, activity);
}

// ---------------------------------------------------------------------------------------------
// The re-quantising writer.

namespace {

// The activity of every macroblock from its coefficients, for a picture without pixels: the
// non-zero coefficients of its coded luminance blocks a block, the previous macroblock's value
// (3 before the first) where none is coded; normalised.
void coefficientActivity(const QKZ_PictureData& pd, std::vector<double>& activity) {
    const int n = pd.count;
    double previous = 3.0;
    for (int i = 0; i < n; ++i) {
        const QKZ_Macroblock& m = pd.macroblocks[i];
        // A skipped macroblock has no coefficients of its own and inherits the value of the one
        // before it.
        if (!m.skipped) {
            int blocks = 0, coefficients = 0;
            for (int b = 0; b < 4; ++b) {
                // Intra macroblocks carry no coded block pattern, so their luminance blocks count
                // as coded whatever the pattern fields say.
                const bool coded = (m.type & kMBIntra) || ((m.type & kMBPattern) && m.blockCoded[b]);
                if (!coded || !m.blocks[b].coefficients) continue;
                ++blocks;
                coefficients += __builtin_popcountll(qkzNonZeroMask64(m.blocks[b].coefficients));
            }
            // For example, 3 coded blocks with 24 non-zero coefficients between them give 8.0.
            if (blocks > 0) previous = double(coefficients) / blocks;
        }
        activity[size_t(i)] = previous;
    }
    // Normalising waits until the raw values are complete, as it works on the whole array.
    qkzNormaliseActivity(activity.data(), n);
}

// One past the last macroblock of the slice that starts at first: the end of its row, so that
// every row starts a slice (slice-threaded decoders take a row without one as damage). MPEG-1
// slices may also begin inside a row; a slice the source began there is kept.
int sliceEnd(const QKZ_PictureData& pd, int first, bool mpeg2) {
    const int across = pd.across;
    // With 45 macroblocks across, a slice from 50 ends at (50 / 45 + 1) * 45 = 90, the start of
    // the next row.
    int end = (first / across + 1) * across;
    if (end > pd.count) end = pd.count;
    if (!mpeg2) {
        for (int i = first + 1; i < end; ++i) {
            const QKZ_Macroblock& m = pd.macroblocks[i];
            // A record that is its own predecessor marks a slice start. writeSlice relinks the
            // predecessors of just the slice it writes, so the marks further on are still intact
            // when this looks for them.
            if (m.predecessor == &m && !m.skipped) return i;
        }
    }
    return end;
}

// The working state of one re-quantised picture: the rate control's running values over the
// picture, and within a slice the quantisers, the last macroblock written and the previous
// macroblock's flags.
class RequantPass {
    QKZ_Picture& pic;
    QKZ_PictureData& pd;
    QKZ_WtBS& bs;
    const double* const activity;
    // budget is in bits and excludes the picture header; carried is the rate control's state at
    // the start of the picture and stays fixed throughout.
    const double budget, carried;
    double& meanQuantiser;
    const double bitRate;
    const float frameRate;
    // n is the number of macroblocks in the picture, count the number of blocks in each as
    // written.
    const int n, format, count;
    const bool convert;
    const int codingType;
    // Must stay declared after bitRate and frameRate: members are initialised in declaration
    // order, and this one is computed from those two.
    const double reaction;  // the rate control's reaction parameter, bits
    // quantised receives the coefficients about to be written and is reused from macroblock to
    // macroblock. converted holds the source blocks in another chroma format and is null when no
    // conversion is asked for.
    std::unique_ptr<BlockSet> quantised, converted;

public:
    // The picture must have its sequence, which is dereferenced here for the bit and frame rates;
    // write checks that first. The picture, the stream and the activity array have to outlive the
    // pass.
    RequantPass(QKZ_Picture& picture, QKZ_WtBS& out, const double* normalisedActivity, double sliceBudget,
                double rateState, double& mean, int chromaFormat, bool converting)
        : pic(picture), pd(picture.pictureData), bs(out), activity(normalisedActivity), budget(sliceBudget),
          carried(rateState), meanQuantiser(mean), bitRate(picture.sequence->getBitRate()),
          frameRate(float(picture.sequence->getFrameRate())), n(picture.pictureData.count), format(chromaFormat),
          count(blocksOfFormat(chromaFormat)), convert(converting), codingType(picture.picture_coding_type),
          reaction(qkzReactionBits(bitRate, frameRate)),
          quantised(std::make_unique<BlockSet>()), converted(converting ? std::make_unique<BlockSet>() : nullptr),
          state(rateState) {}

    // Writes macroblocks from..stop - 1 as one slice; false on a failed write (its record pushed).
    bool writeSlice(int from, int stop);

    int64_t bits = 0;  // slice data written so far
    double state;      // the last virtual-buffer state chosen
    int held = 0;      // macroblocks held at their source quantiser

private:
    // The choice rests on the bits written so far and the state at the start of the picture, not
    // on the previous choice. The resulting state is kept because the last one becomes the next
    // picture's starting state.
    int chooseAt(int i, double& reference) {
        const QKZ_QuantiserChoice c =
            qkzChooseQuantiserWith(i, n, budget, double(bits), carried, activity ? activity[i] : 1.0, reaction);
        state = c.state;
        reference = c.reference;
        return c.code;
    }
    // Starts macroblock i from the DC predictors of the one before it. The first of a slice is
    // left out, as writeSlice has given it the reset value.
    void copyDc(int i) {
        if (i != first)
            std::memcpy(pd.macroblocks[i].dcPredictor, pd.macroblocks[i - 1].dcPredictor,
                        sizeof pd.macroblocks[i].dcPredictor);
    }
    bool writeOut(int i, uint32_t type, int qcode, uint8_t pattern, uint8_t extension);
    void skipHere(QKZ_Macroblock& m);
    bool writeCoded(int i, int q, bool quantChange);
    bool writeNonIntra(int i, int q, bool quantChange, const QKZ_MBBlock* source, uint8_t pattern,
                       uint8_t extension);
    bool writeSkippedEnd(int i);

    // The slice being written.
    int first = 0, end = 0;
    // current is the quantiser a decoder would have at this point, and previousQ the one before
    // the latest change, kept so that a change that cannot be sent can be taken back. lastWritten
    // is the base of the next address increment.
    int current = 0, previousQ = 0, lastWritten = -1;
    // The type last written, or 0 at the start of a slice and after a skip.
    uint32_t previousFlags = 0;
};

// Writes the slice header, then takes each macroblock through the quantiser choice to one of three
// ends: coded, coded without blocks, or skipped. The slice must lie within one row, as its
// position is worked out from the first macroblock.
bool RequantPass::writeSlice(int from, int stop) {
    first = from;
    end = stop;
    QKZ_Slice slice;
    // Rows are numbered from 1 in the slice header.
    slice.verticalPosition = uint32_t(first / pd.across + 1);
    double refQ = 0;
    // The header needs a quantiser before its own bits are counted. The first macroblock is chosen
    // for again in the loop and may then signal a change.
    current = chooseAt(first, refQ);
    slice.quantiser_scale_code = uint8_t(current);
    bits += slice.writeHeader(bs, pic.sequence->vertical_size);
    previousQ = current;
    // Increments count from the end of the row above, not from the slice's start. With 45 across,
    // row 2 gives 44, so macroblock 45 has increment 1 and a slice beginning at 50 starts with 6.
    lastWritten = (int(slice.verticalPosition) - 1) * pd.across - 1;
    previousFlags = 0;
    QKZ_Macroblock& head = pd.macroblocks[first];
    // DC prediction starts afresh with each slice; the later macroblocks take their predictors
    // along from here.
    head.dcPredictor[0] = head.dcPredictor[1] = head.dcPredictor[2] = int16_t(head.dcReset);

    for (int i = first; i < end; ++i) {
        QKZ_Macroblock& m = pd.macroblocks[i];
        // Relinked to the slices as written, which need not be those of the source. skipHere
        // follows this link for the motion of a B skip.
        m.predecessor = i == first ? &m : &pd.macroblocks[i - 1];
        int q = chooseAt(i, refQ);
        // Summed over skipped macroblocks as well, because write divides by the count of the whole
        // picture.
        meanQuantiser += refQ;
        if (m.skipped) {
            // Skipped in the source: only a slice's ends must be coded.
            if (i == first || i == end - 1) {
                if (!writeSkippedEnd(i)) return false;
            } else {
                skipHere(m);
            }
            continue;
        }
        // A quantiser can be sent just with macroblocks that carry coefficients, that is, intra
        // ones or those with a pattern.
        const bool changes = (m.type & kMBIntra) || (m.type & kMBPattern);
        // A finer quantiser than the source's would spend bits without bringing back lost detail:
        // with 10 in the source and 6 chosen, 10 is used. The number of such cases later helps
        // decide on stuffing. With chroma conversion the choice stands.
        if (q < m.quantiser_scale_code && !convert) {
            q = m.quantiser_scale_code;
            ++held;
        }
        bool quantChange = false;
        // current moves before the macroblock is written, so writeNonIntra has to restore it from
        // previousQ if no pattern is left to carry the change.
        if (q != current && changes) {
            quantChange = true;
            previousQ = current;
            current = q;
        } else {
            q = current;
        }
        if (!writeCoded(i, q, quantChange)) return false;
    }
    return true;
}

// Every coded macroblock of the pass is written here. quantised must already hold its blocks, and
// type and pattern must be final, because the running state is updated from them.
bool RequantPass::writeOut(int i, uint32_t type, int qcode, uint8_t pattern, uint8_t extension) {
    QKZ_Macroblock& m = pd.macroblocks[i];
    // Skipped macroblocks exist in the stream just as a gap in the addresses: with 44 written
    // last, macroblock 47 has increment 3, which skips 45 and 46.
    bits += writeMBAddrIncrement(bs, i - lastWritten);
    const int w = m.writeWith(bs, type, qcode, pattern, extension, count, quantised->slot, false);
    if (w < 0) return false;
    bits += w;
    // The record takes the type actually written, so it matches the stream rather than the source.
    m.type = type;
    lastWritten = i;
    previousFlags = type;
    return true;
}

// Writes nothing; the next increment accounts for the macroblock. The record is brought to what a
// decoder assumes for a skip: DC predictors reset, zero vectors in a P picture, the predecessor's
// vectors in a B picture. It must not be used for the first or last macroblock of a slice.
void RequantPass::skipHere(QKZ_Macroblock& m) {
    m.dcPredictor[0] = m.dcPredictor[1] = m.dcPredictor[2] = int16_t(m.dcReset);
    m.skipped = 1;
    if (codingType == QKZ_PICTURE_P) {
        std::memset(m.vectors, 0, sizeof m.vectors);
    } else if (codingType == QKZ_PICTURE_B && m.predecessor && m.predecessor != &m) {
        std::memcpy(m.vectors, m.predecessor->vectors, sizeof m.vectors);
    }
    // Clears the intra flag as well, so a following P macroblock may be skipped in turn.
    previousFlags = 0;
}

// A macroblock coded in the source, at quantiser q (quantChange: the quantiser changes here).
bool RequantPass::writeCoded(int i, int q, bool quantChange) {
    QKZ_Macroblock& m = pd.macroblocks[i];
    copyDc(i);
    const QKZ_MBBlock* source = nullptr;
    uint8_t pattern = m.codedBlockPattern, extension = m.patternExtension;
    if (convert) {
        // Luminance is unaffected by the chroma format, so these slots point straight at the
        // macroblock's own blocks.
        for (int b = 0; b < 4; ++b) converted->slot[b] = m.blocks[b];
        for (int b = 4; b < 12; ++b) {
            // 64 coefficients of two bytes. The set is shared by the whole picture, so the
            // previous macroblock's chroma has to be cleared first.
            std::memset(converted->data[b], 0, 128);
            converted->slot[b] = QKZ_MBBlock{converted->data[b], 63};
        }
        m.computeNewChromaBlocks(format, pattern, extension, count, converted->slot);
        source = converted->slot;
    } else if (!(m.type & kMBPattern)) {
        // Without the pattern flag the stored pattern has no meaning and must not reach the
        // writer.
        pattern = 0;
        extension = 0;
    }
    if (m.type & kMBIntra) {
        m.requantiseIntra(q, quantised->slot, source, count, false);
        // Flags that cannot go with intra coding are removed and the quantiser flag is set anew
        // from this pass's decision, not the source's. The pattern goes out as 0, as intra
        // macroblocks send none.
        uint32_t type = (m.type & ~uint32_t(kMBQuant | kMBPattern | kMBForward | kMBBackward)) | kMBIntra;
        if (quantChange) type |= kMBQuant;
        return writeOut(i, type, q, 0, 0);
    }
    return writeNonIntra(i, q, quantChange, source, pattern, extension);
}

// Re-quantises a predicted macroblock and deals with what is left of it. Coarser quantising can
// empty all blocks: with motion it is then written without them, and with no flags left it is
// skipped where allowed or else re-quantised more finely.
bool RequantPass::writeNonIntra(int i, int q, bool quantChange, const QKZ_MBBlock* source, uint8_t pattern,
                                uint8_t extension) {
    QKZ_Macroblock& m = pd.macroblocks[i];
    const uint32_t typeAsRead = m.type & ~uint32_t(kMBQuant);
    // requantiseNonIntra changes type, pattern and extension, so the values as read are kept for
    // the retries below.
    const uint8_t patternAsRead = pattern, extensionAsRead = extension;
    uint32_t type = typeAsRead;
    if (!(type & kMBPattern)) pattern = extension = 0;
    m.requantiseNonIntra(q, type, pattern, extension, quantised->slot, source, count, false);
    if (type != 0) {
        if (quantChange && (type & kMBPattern)) {
            type |= kMBQuant;
        } else if (quantChange) {
            // No pattern remains: the quantiser cannot be sent here.
            current = previousQ;
        }
        // Without the quantiser flag the macroblock is written with the quantiser already in
        // force, which may have just been restored.
        return writeOut(i, type, (type & kMBQuant) ? q : current, pattern, extension);
    }
    // Type 0 has neither motion nor coefficients, which in a P picture is exactly what a skip
    // means. Slice ends must be coded, and the pass does not skip right after an intra macroblock.
    if (i != first && i != end - 1 && !(previousFlags & kMBIntra) && codingType == QKZ_PICTURE_P) {
        // Nothing is sent for a skip, so a decoder keeps the old quantiser and current has to go
        // back to it.
        if (quantChange) current = previousQ;
        skipHere(m);
        return true;
    }
    // Must be coded: finer quantisers until something remains.
    int tried = q;
    // From 12 this tries 11, 10 and so on, stopping at the first quantiser that leaves a
    // coefficient, or at 1.
    while (type == 0 && tried > 1) {
        --tried;
        // The attempts start from the same predictors and the same source flags, so a failed one
        // does not influence the next.
        copyDc(i);
        type = typeAsRead;
        pattern = patternAsRead;
        extension = extensionAsRead;
        if (!(type & kMBPattern)) pattern = extension = 0;
        m.requantiseNonIntra(tried, type, pattern, extension, quantised->slot, source, count, false);
    }
    m.skipped = 0;
    if (type == 0) {
        // Even quantiser 1 left nothing, so a P macroblock is sent as forward motion without
        // blocks.
        if (codingType == QKZ_PICTURE_P) type = kMBForward;
        else if (codingType == QKZ_PICTURE_B && previousFlags != 0) type = kMBForward | kMBBackward;
    }
    if (type & kMBPattern) {
        // Makes previousQ the quantiser in force before this macroblock. When a change was already
        // made in writeSlice, previousQ holds that value and current no longer does.
        if (!quantChange) previousQ = current;
        current = tried;
        // A pattern found by the loop was reached with a lower quantiser than q, so the quantiser
        // has to be sent.
        type |= kMBQuant;
    } else {
        // No pattern, hence nothing to carry a quantiser: the one from before this macroblock
        // stays in force.
        current = quantChange ? previousQ : current;
        type &= ~uint32_t(kMBQuant);
    }
    return writeOut(i, type, current, pattern, extension);
}

// A macroblock skipped in the source at either end of its slice: coded with no blocks.
bool RequantPass::writeSkippedEnd(int i) {
    QKZ_Macroblock& m = pd.macroblocks[i];
    copyDc(i);
    m.skipped = 0;
    uint32_t type;
    if (codingType == QKZ_PICTURE_B) {
        // A B macroblock keeps its recorded directions and vectors, so it still shows the motion
        // it had as a skip. Forward is a fallback for a record with no direction.
        type = m.type & (kMBForward | kMBBackward);
        if (!type) type = kMBForward;
    } else {
        type = kMBForward;
        // A P skip is a plain copy of the forward reference, which is forward motion with zero
        // vectors when coded.
        std::memset(m.vectors, 0, sizeof m.vectors);
        m.motionType = kMotionFrame;
    }
    // The set still holds the previous macroblock's coefficients, and this one has none.
    for (int b = 0; b < count; ++b) std::memset(quantised->data[b], 0, 128);
    return writeOut(i, type, current, 0, 0);
}

// The end of a re-quantised picture: the last byte completed and the zero stuffing of
// stuffingMode, whose bits go into rateState. The picture's bytes, header included, or -1.
int finishPicture(QKZ_WtBS& bs, int64_t bits, int header, int targetSize, int stuffingMode, bool held,
                  double& rateState) {
    // alignByte returns the bits it adds, and they belong to the picture's size.
    bits += bs.alignByte();
    int sliceBytes = int((bits + 7) / 8);
    const int produced = sliceBytes + header;
    const bool shortfall = targetSize > 0 && double(produced) / targetSize < 0.75;
    // Mode 0 pads whenever there is room, mode 1 when many macroblocks were held or less than 75%
    // of the target was reached, and other modes do not pad.
    if (stuffingMode == 0 || (stuffingMode == 1 && (held || shortfall))) {
        // Fills 80% of the gap. With a target of 10000, 5980 slice bytes and a 20-byte header,
        // 3200 bytes are added: the picture becomes 9200 bytes and rateState grows by 25600 bits.
        // A picture over its target gives a negative number and no padding.
        const int stuffing = int(0.8 * (double(targetSize) - sliceBytes - header));
        if (stuffing > 0) {
            for (int i = 0; i < stuffing; ++i) bs.emit(0);
            sliceBytes += stuffing;
            rateState += 8.0 * stuffing;
        }
    }
    // Tested after the last byte, so that alignment and stuffing are covered along with the
    // macroblocks.
    if (bs.overflowed()) {
        QKZ_PUSH_ERROR("Internal error: picture does not fit in the output buffer.", "Picture", "write");
        return -1;
    }
    return sliceBytes + header;
}

}  // namespace

// Writes header, slices and stuffing, and returns the picture's bytes or -1. rateState goes in as
// left by the previous picture and comes out for the next one, so pictures must be written in
// stream order. The records are changed on the way: types, skips and predecessors end up as
// written.
int QKZ_Picture::write(QKZ_WtBS& bs, int temporalReference, int targetSize, double& rateState, double& meanQuantiser,
                       const double* givenActivity, int chromaFormat, int stuffingMode) {
    if (refuseFieldPicture("write")) return -1;
    if (!macroblocksRead || pictureData.count <= 0 || !pictureData.macroblocks || !sequence) {
        QKZ_PUSH_ERROR("Internal error: picture has no macroblocks to write.", "Picture", "write");
        return -1;
    }
    if (picture_coding_type < QKZ_PICTURE_I || picture_coding_type > QKZ_PICTURE_B) {
        char detail[48];
        std::snprintf(detail, sizeof detail, "picture_coding_type=%d", picture_coding_type);
        QKZ_PUSH_ERROR_DETAIL("Broken MPEG.", detail, "Picture", "write");
        return -1;
    }
    QKZ_PictureData& pd = pictureData;
    const int own = chromaFormatOfBlocks();
    // -1 keeps the format of the blocks; naming that same format converts nothing either.
    const bool convert = chromaFormat != -1 && chromaFormat != own;
    const int format = convert ? chromaFormat : own;

    meanQuantiser = 0;
    temporal_reference = temporalReference;
    // The coding type may have been changed by a rewriter since the slices were read, so it is
    // brought into line before the records are used.
    pd.coding.codingType = picture_coding_type;
    // Picks the overload with a single argument, which writes the picture header and returns its
    // bytes. It comes first because its size reduces the slices' budget.
    const int header = QKZ_Picture::write(static_cast<QKZ_WtBS&>(bs));
    if (header < 0) return header;
    // In bits: a target of 10000 bytes with a 20-byte header leaves 79840 for the slices.
    const double budget = (double(targetSize) - header) * 8.0;

    const int n = pd.count;
    std::vector<double> ownActivity;
    const double* activity = givenActivity;
    if (!activity) {
        ownActivity.assign(size_t(n), 1.0);
        // Pixels are used when the picture has been decoded at this size; otherwise the activity
        // is estimated from the coefficients.
        if (decoded && image && image->codedWidth == codedWidth && image->codedHeight == codedHeight)
            computeActivity(image, isProgressiveFrame() || !mpeg2, ownActivity.data());
        else
            coefficientActivity(pd, ownActivity);
        activity = ownActivity.data();
    }

    RequantPass pass(*this, bs, activity, budget, rateState, meanQuantiser, format, convert);
    for (int first = 0; first < n;) {
        const int end = sliceEnd(pd, first, mpeg2);
        // On failure the part already written stays in the stream, so the caller has to discard
        // it.
        if (!pass.writeSlice(first, end)) return -1;
        first = end;
    }
    rateState = pass.state;
    // The pass summed one reference quantiser per macroblock; n is above 0 by the check at the
    // top.
    meanQuantiser /= n;
    // Held counts as true when more than a fifth of the macroblocks stayed at the source's
    // quantiser: over 270 of 1350.
    return finishPicture(bs, pass.bits, header, targetSize, stuffingMode, pass.held > 0.2 * n, rateState);
}

// ---------------------------------------------------------------------------------------------
// Intra coding of an image.

int QKZ_Picture::encodeIImage(int temporalReference, const QKZ_YbrImage* source, int chromaFormat,
                              const QKZ_Sequence* seq) {
    if (refuseFieldPicture("encodeIImage")) return -1;
    if (image) {
        // The old image goes before source is looked at, so source must not be the image this
        // picture owns; writeAsIPicture takes ownership away first for that reason.
        dropImage();
        decoded = false;
    }
    if (!source || source->allocFailed) {
        QKZ_PUSH_ERROR("Internal error: no image to encode.", "Picture", "encodeIImage");
        return -1;
    }
    if (source->codedWidth != codedWidth || source->codedHeight != codedHeight) {
        char detail[160];
        std::snprintf(detail, sizeof detail, "Picture's dimensions are: %dx%d while YbrImage's dimensions are: %dx%d",
                      codedWidth, codedHeight, source->codedWidth, source->codedHeight);
        QKZ_PUSH_ERROR_DETAIL("Internal error: Can't encode YbrImage of different dimensions to the current Picture.",
                              detail, "Picture", "encodeIImage");
        return -1;
    }
    if (seq) sequence = seq;
    // Coded dimensions must be multiples of 16, because whole macroblocks are taken from the
    // planes below.
    if (!sequence || codedWidth <= 0 || codedHeight <= 0 || (codedWidth & 15) || (codedHeight & 15)) {
        QKZ_PUSH_ERROR("Internal error: picture has no sequence or size.", "Picture", "encodeIImage");
        return -1;
    }
    int format = chromaFormat;
    // -1 means the format of the existing records or, when there are none, the sequence's.
    if (format == -1) format = blocksPerMacroblock > 0 ? chromaFormatOfBlocks() : sequence->chroma_format;
    if (format < QKZ_CHROMA_420 || format > QKZ_CHROMA_444) format = QKZ_CHROMA_420;

    std::unique_ptr<QKZ_YbrImage> temporary;
    const QKZ_YbrImage* from = source;
    if (source->chromaFormat != format) {
        // The records need planes of their own chroma format, so a temporary image gets the same
        // luminance and rescaled chroma. It lives until the coefficients have been computed.
        temporary.reset(new (std::nothrow) QKZ_YbrImage(source->width, source->height, codedWidth, codedHeight, format));
        if (!temporary || temporary->allocFailed) {
            if (!temporary) QKZ_PUSH_ERROR("Out of memory.", "Picture", "encodeIImage");
            return -1;
        }
        std::memcpy(temporary->yPlane, source->yPlane, size_t(source->lumaBytes()));
        const uint8_t* sp[2] = {source->cbPlane, source->crPlane};
        uint8_t* dp[2] = {temporary->cbPlane, temporary->crPlane};
        for (int i = 0; i < 2; ++i)
            scalePlane(sp[i], source->chromaWidth(), source->chromaHeight(), dp[i], temporary->chromaWidth(),
                       temporary->chromaHeight(), 1, 1);
        from = temporary.get();
    }

    valid = true;
    temporal_reference = temporalReference;
    picture_coding_type = QKZ_PICTURE_I;
    setFCodes(0xFFFF);
    fillCoding(pictureData.coding);
    // fillCoding took the sequence's chroma format; the requested one replaces it, and the derived
    // values are worked out again before prepare sizes the records by them.
    pictureData.coding.chromaFormat = format;
    pictureData.coding.derive();
    // Primes the records at once, unlike prepareData, since no reading of slices follows that
    // would do it.
    if (pictureData.prepare(this) != 0) {
        macroblocksRead = false;
        return -1;
    }
    macroblocksAcross = pictureData.across;
    macroblocksDown = pictureData.down;
    macroblockCount = pictureData.count;
    blocksPerMacroblock = pictureData.blocksPerMacroblock;
    macroblocksRead = true;

    const int W = codedWidth;
    const int cs = format == QKZ_CHROMA_444 ? W : W / 2;
    // A macroblock's chroma area is 8x8 in 4:2:0, 8x16 in 4:2:2 and 16x16 in 4:4:4.
    const int cw = format == QKZ_CHROMA_444 ? 16 : 8, ch = format == QKZ_CHROMA_420 ? 8 : 16;
    for (int i = 0; i < pictureData.count; ++i) {
        QKZ_Macroblock& m = pictureData.macroblocks[i];
        // The finest quantiser keeps the stored coefficients as exact as possible; the coarser one
        // for the stream is chosen later, in write.
        m.quantiser_scale_code = 1;
        m.quantiserScale = m.qscaleTable[1];
        m.type = kMBIntra;
        m.skipped = 0;
        m.dct_type = 0;
        m.motionType = kMotionFrame;
        m.encodeIntraFromImage(pictureData.blocksPerMacroblock, from->yPlane + (m.row * W + m.column) * 16,
                               from->cbPlane + m.row * cs * ch + m.column * cw,
                               from->crPlane + m.row * cs * ch + m.column * cw, false);
        // Marks the record as read, or the rewriters would take it for damage.
        m.parsed = 1;
    }
    return 0;
}

int QKZ_Picture::writeAsIPicture(QKZ_WtBS& bs, int temporalReference, int targetSize, double& rateState,
                                 double& meanQuantiser, const QKZ_YbrImage* source, int chromaFormat,
                                 int stuffingMode) {
    if (refuseFieldPicture("writeAsIPicture")) return -1;
    // Already intra: its own coefficients are re-quantised, and source is not needed.
    if (picture_coding_type == QKZ_PICTURE_I)
        return write(bs, temporalReference, targetSize, rateState, meanQuantiser, nullptr, chromaFormat, stuffingMode);
    if (!source) {
        qkzErrors().push(QKZ_ErrorRecord(
            "Can't write a B or P picture as an I picture without a YbrImage source and a Sequence", "", "", "", 0, ""));
        return -1;
    }
    // The source may be the picture's own decoded image, which encodeIImage lets go of.
    std::unique_ptr<QKZ_YbrImage> kept;
    // Ownership moves to kept until this method returns, so source stays valid for the activity
    // below. A borrowed image needs no such care, as dropping it frees nothing.
    if (source == image && ownedImage) {
        kept = std::move(ownedImage);
        image = nullptr;
    }
    if (encodeIImage(temporalReference, source, chromaFormat, sequence) != 0) return -1;
    std::vector<double> activity(size_t(pictureData.count), 1.0);
    // Measured on source because encodeIImage has dropped the picture's image, and write would
    // otherwise fall back to the coefficients.
    computeActivity(source, isProgressiveFrame() || !mpeg2, activity.data());
    picture_coding_type = QKZ_PICTURE_I;
    setFCodes(0xFFFF);
    // -1 because the records are already in the requested chroma format, and converting again
    // would be wasted.
    return write(bs, temporalReference, targetSize, rateState, meanQuantiser, activity.data(), -1, stuffingMode);
}

// ---------------------------------------------------------------------------------------------
// Re-coding of single macroblocks against the decoded picture.

bool QKZ_Picture::ensureWorkImage() {
    // Provides the scratch image that the residual predictions are built in, reusing the last one
    // while the shape is the same. The sequence must be set. False comes after a failed
    // allocation.
    const int format = sequence->chroma_format >= QKZ_CHROMA_420 && sequence->chroma_format <= QKZ_CHROMA_444
                           ? sequence->chroma_format
                           : QKZ_CHROMA_420;
    if (workImage && workImage->width == sequence->horizontal_size && workImage->height == sequence->vertical_size &&
        sameShape(workImage.get(), codedWidth, codedHeight, format))
        return true;
    workImage.reset(new (std::nothrow) QKZ_YbrImage(sequence->horizontal_size, sequence->vertical_size, codedWidth,
                                                    codedHeight, format));
    if (!workImage) {
        QKZ_PUSH_ERROR("Out of memory.", "Picture", "ensureWorkImage");
        return false;
    }
    if (workImage->allocFailed) {
        // An image without planes is not kept, so the next call tries afresh instead of finding a
        // useless one of the right shape.
        workImage.reset();
        return false;
    }
    return true;
}

// Replaces a macroblock by intra coding of what the picture shows there, which frees it from its
// references. The decoded image must be present and match the records' chroma format. The loops
// fall back on this when no prediction can be used.
void QKZ_Picture::recodeIntra(QKZ_Macroblock& m) {
    const int W = codedWidth;
    const int format = pictureData.coding.chromaFormat;
    const int cs = format == QKZ_CHROMA_444 ? W : W / 2;
    const int cw = format == QKZ_CHROMA_444 ? 16 : 8, ch = format == QKZ_CHROMA_420 ? 8 : 16;
    m.type = kMBIntra;
    m.skipped = 0;
    m.quantiser_scale_code = 1;
    m.quantiserScale = m.qscaleTable[1];
    m.motionType = kMotionFrame;
    m.dct_type = 0;
    m.encodeIntraFromImage(m.blockCount, image->yPlane + (m.row * W + m.column) * 16,
                           image->cbPlane + m.row * cs * ch + m.column * cw,
                           image->crPlane + m.row * cs * ch + m.column * cw, false);
    m.parsed = 1;
}

// Keeps the macroblock's present directions and vectors and computes new coefficients for what
// they miss: the difference between the decoded image and the prediction from the given
// references. The picture then looks nearly as before although a reference differs. The work image
// must exist, and so must a reference for each direction flagged.
void QKZ_Picture::recodePredicted(QKZ_Macroblock& m, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward) {
    // Room for the largest macroblock, twelve blocks in 4:4:4.
    alignas(64) int16_t residual[12 * 64];
    const int stride = codedWidth;
    m.dct_type = 0;
    const bool f = (m.type & kMBForward) != 0, b = (m.type & kMBBackward) != 0;
    // Without either flag the forward prediction is used.
    if (f && b) m.predictBidirectionalResidual(residual, workImage.get(), image, forward, backward, stride, false);
    else if (b) m.predictBackwardResidual(residual, workImage.get(), image, backward, stride, false);
    else m.predictForwardResidual(residual, workImage.get(), image, forward, stride, false);
    m.transformResidual(m.blockCount, residual, false);
    m.skipped = 0;
    m.quantiser_scale_code = 1;
    m.quantiserScale = m.qscaleTable[1];
    // All blocks are declared coded whether or not they hold anything; write drops the ones that
    // come out empty after re-quantising.
    m.markAllBlocksCoded();
    m.type = (m.type & ~uint32_t(kMBQuant | kMBIntra)) | kMBPattern;
    m.parsed = 1;
}

// ---------------------------------------------------------------------------------------------
// The rewriters.

int QKZ_Picture::writeAsBPicture(QKZ_WtBS& bs, int temporalReference, int targetSize, double& rateState,
                                 double& meanQuantiser, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward,
                                 int chromaFormat, int stuffingMode) {
    if (refuseFieldPicture("writeAsBPicture")) return -1;
    if (!sequence || !macroblocksRead) {
        QKZ_PUSH_ERROR("Internal error: picture has no macroblocks to write.", "Picture", "writeAsBPicture");
        return -1;
    }
    // Here -1 asks for the sequence's format, whereas in write it keeps that of the blocks.
    if (chromaFormat == -1) chromaFormat = sequence->chroma_format;
    const int type = picture_coding_type;
    // With both references in place the picture needs no change beyond re-quantising.
    if (type == QKZ_PICTURE_B && forward && backward)
        return write(bs, temporalReference, targetSize, rateState, meanQuantiser, nullptr, chromaFormat, stuffingMode);
    if (type == QKZ_PICTURE_I || type == QKZ_PICTURE_P) {
        QKZ_PictureData& pd = pictureData;
        if (type == QKZ_PICTURE_P) {
            // A separate pass before the conversion, so that a refusal leaves the records as they
            // were. Dual prime prediction exists in P pictures alone and has no B equivalent.
            for (int i = 0; i < pd.count; ++i)
                if (pd.macroblocks[i].motionType == kMotionDualPrime && !(pd.macroblocks[i].type & kMBIntra) &&
                    !pd.macroblocks[i].skipped) {
                    QKZ_PUSH_ERROR("Can't turn a B picture into a B picture minus plus any  references unless unless it is decoded",
                                   "Picture", "writeAsBPicture");
                    return -1;
                }
            // Every P macroblock becomes its B equivalent: forward-predicted with its own
            // vector, or with the zero vector where it had no motion compensation; skipped
            // ones are coded, since a B skip would repeat its neighbour's motion.
            for (int i = 0; i < pd.count; ++i) {
                QKZ_Macroblock& m = pd.macroblocks[i];
                if (m.skipped) {
                    m.skipped = 0;
                    m.parsed = 1;
                    m.type = kMBForward;
                    m.motionType = kMotionFrame;
                    std::memset(m.vectors, 0, sizeof m.vectors);
                    std::memset(m.blockCoded, 0, sizeof m.blockCoded);
                    m.codedBlockPattern = m.patternExtension = 0;
                    continue;
                }
                if (m.type & kMBIntra) continue;
                // A P macroblock without the forward flag copies its prediction from the same
                // place. B pictures have no such type, so the zero vector is spelled out.
                if (!(m.type & kMBForward)) {
                    m.type |= kMBForward;
                    m.motionType = kMotionFrame;
                    std::memset(m.vectors, 0, sizeof m.vectors);
                }
            }
            // Backward vectors are never used; the picture keeps its forward f_codes.
            setFCodes(uint16_t((f_codes & 0xFF00) | 0x00FF));
        }
        picture_coding_type = QKZ_PICTURE_B;
        pd.coding.codingType = QKZ_PICTURE_B;
        return write(bs, temporalReference, targetSize, rateState, meanQuantiser, nullptr, chromaFormat, stuffingMode);
    }
    // What follows replaces predictions by comparing with the decoded pixels, so coefficients
    // alone are not enough.
    if (!decoded || !image) {
        QKZ_PUSH_ERROR("Can't turn a B picture into a B picture minus plus any  references unless unless it is decoded",
                       "Picture", "writeAsBPicture");
        return -1;
    }
    const int format = pictureData.coding.chromaFormat;
    for (const QKZ_YbrImage* ref : {forward, backward}) {
        if (ref && !sameShape(ref, codedWidth, codedHeight, format)) {
            QKZ_PUSH_ERROR("Internal error: image size different from picture size.", "Picture", "writeAsBPicture");
            return -1;
        }
    }
    // Obtained before the first change, so that a failure here leaves the picture untouched.
    if (!ensureWorkImage()) return -1;
    temporal_reference = temporalReference;
    picture_coding_type = QKZ_PICTURE_B;
    QKZ_PictureData& pd = pictureData;
    pd.coding.codingType = QKZ_PICTURE_B;
    for (int s = 0; s < 2; ++s) {
        const QKZ_YbrImage* ref = s == 0 ? forward : backward;
        if (!ref) continue;
        const int fh = fCode(s, 0), fv = fCode(s, 1);
        // 1 to 9 are the usable f_codes; a direction with both components in that range keeps its
        // own.
        if (fh >= 1 && fh <= 9 && fv >= 1 && fv <= 9) continue;
        const int code = (forward && backward) ? 2 : 3;
        const int shift = 12 - 8 * s;
        // Replaces the byte of direction s and leaves the other. With f_codes 0x22FF and just a
        // backward reference, code is 3, shift is 4, and the result is 0x2233.
        setFCodes(uint16_t((f_codes & ~(0xFF << (shift - 4))) | (((code << 4) | code) << (shift - 4))));
    }
    for (int i = 0; i < pd.count; ++i) {
        QKZ_Macroblock& m = pd.macroblocks[i];
        // Neither read nor skipped means that no slice delivered it; it is coded from what the
        // image shows there.
        if (!m.parsed && !m.skipped) {
            recodeIntra(m);
            continue;
        }
        if (m.type & kMBIntra) continue;
        const bool f = (m.type & kMBForward) != 0, b = (m.type & kMBBackward) != 0;
        const bool fLost = f && !forward, bLost = b && !backward;
        // Macroblocks that still have what they refer to keep their vectors and coefficients,
        // skipped ones included.
        if (!fLost && !bLost) continue;
        if (f && b) {
            if (!forward && !backward) {
                recodeIntra(m);
                continue;
            }
            // Keeps the vectors of the direction that remains.
            m.type &= ~uint32_t(forward ? kMBBackward : kMBForward);
            recodePredicted(m, forward, backward);
            continue;
        }
        if (!forward && !backward) {
            recodeIntra(m);
            continue;
        }
        // The one direction it used is lost, so motion is searched in the reference that remains;
        // if the search finds nothing usable, intra coding takes over.
        if (!m.estimateMotion(image, forward, true, backward, true)) {
            recodeIntra(m);
            continue;
        }
        recodePredicted(m, forward, backward);
    }
    std::vector<double> activity(size_t(pd.count), 1.0);
    computeActivity(image, isProgressiveFrame() || !mpeg2, activity.data());
    return write(bs, temporalReference, targetSize, rateState, meanQuantiser, activity.data(), chromaFormat,
                 stuffingMode);
}

// Writes a decoded picture as codingType against references that may be missing or differ from
// those it was coded with. Macroblocks whose references are unchanged keep their data, apart from
// what the new type demands; the others are searched and coded again from the decoded image. The
// picture's type and records stay changed afterwards.
int QKZ_Picture::writePictureWithNewRef(QKZ_WtBS& bs, int codingType, int temporalReference, int targetSize,
                                        double& rateState, double& meanQuantiser, const QKZ_YbrImage* forward,
                                        bool forwardChanged, const QKZ_YbrImage* backward, bool backwardChanged,
                                        int chromaFormat, int stuffingMode) {
    if (refuseFieldPicture("writePictureWithNewRef")) return -1;
    if (!decoded || !image || !sequence || !macroblocksRead) {
        QKZ_PUSH_ERROR("Can't write picture with new references unless it is decoded", "Picture",
                       "writePictureWithNewRef");
        return -1;
    }
    if (chromaFormat == -1) chromaFormat = sequence->chroma_format;
    // The image passed as source is the picture's own; writeAsIPicture keeps it alive while the
    // records are rebuilt.
    if (codingType == QKZ_PICTURE_I)
        return writeAsIPicture(bs, temporalReference, targetSize, rateState, meanQuantiser, image, chromaFormat,
                               stuffingMode);
    const int format = pictureData.coding.chromaFormat;
    for (const QKZ_YbrImage* ref : {forward, backward}) {
        if (ref && !sameShape(ref, codedWidth, codedHeight, format)) {
            QKZ_PUSH_ERROR("Internal error: image size different from picture size.", "Picture",
                           "writePictureWithNewRef");
            return -1;
        }
    }
    QKZ_PictureData& pd = pictureData;
    // Remembered because a skip means different motion in P and B pictures, and the records still
    // follow the source type.
    const int sourceType = picture_coding_type;
    picture_coding_type = codingType;
    pd.coding.codingType = codingType;
    if (codingType == QKZ_PICTURE_P) {
        // A P picture has no backward direction: its f_codes are marked unused, and a backward
        // reference given by the caller is ignored.
        setFCodes(uint16_t((f_codes & 0xFF00) | 0x00FF));
        backward = nullptr;
        backwardChanged = false;
    }
    // A changed reference counts as gone, since the old coefficients correct a prediction from the
    // old pixels.
    const bool forwardGone = !forward || forwardChanged;
    const bool backwardGone = !backward || backwardChanged;
    if ((forwardGone || backwardGone) && !ensureWorkImage()) return -1;
    temporal_reference = temporalReference;

    // A direction searched without a usable f_code gets one that holds the search's range.
    for (int s = 0; s < 2; ++s) {
        const QKZ_YbrImage* ref = s == 0 ? forward : backward;
        if (!ref) continue;
        const int fh = fCode(s, 0), fv = fCode(s, 1);
        if (fh >= 1 && fh <= 9 && fv >= 1 && fv <= 9) continue;
        const int code = (forward && backward) ? 2 : 3;
        uint16_t codes = f_codes;
        const int shift = 12 - 8 * s;
        // With f_codes 0xFFFF and both references present, code is 2: the first turn gives 0x22FF
        // and the second 0x2222.
        codes = uint16_t((codes & ~(0xFF << (shift - 4))) | (((code << 4) | code) << (shift - 4)));
        setFCodes(codes);
    }

    for (int i = 0; i < pd.count; ++i) {
        QKZ_Macroblock& m = pd.macroblocks[i];
        if (!m.parsed && !m.skipped) {
            recodeIntra(m);
            continue;
        }
        if (m.type & kMBIntra) continue;
        // Has to come before the flags are looked at, so that the skip is treated as a user of the
        // forward reference.
        if (m.skipped && sourceType == QKZ_PICTURE_P) {
            // A P skip copies the co-located area: the zero-vector forward prediction.
            m.type = kMBForward;
            m.motionType = kMotionFrame;
            std::memset(m.vectors, 0, sizeof m.vectors);
        }
        const bool usesForward = (m.type & kMBForward) != 0, usesBackward = (m.type & kMBBackward) != 0;
        const bool noMotion = !usesForward && !usesBackward;  // a P macroblock without motion compensation
        // A macroblock without motion compensation still copies from the forward reference, so
        // losing that one affects it too.
        const bool recode = (usesBackward && backwardGone) || ((usesForward || noMotion) && forwardGone);
        if (!recode) {
            // A source B skip that used backward motion does not get here, because backwardGone is
            // true for a P picture; what is left refers forward.
            if (codingType == QKZ_PICTURE_P && m.skipped) {
                // A P skip is the zero-vector copy; any other inherited motion is written out.
                const bool zero = m.motionType == kMotionFrame && m.vectors[0] == 0 && m.vectors[1] == 0;
                // For example, a skip that inherited vector (4, 0) would turn into a plain copy if
                // it stayed a skip in a P picture.
                if (!zero) {
                    m.skipped = 0;
                    m.type = kMBForward;
                    std::memset(m.blockCoded, 0, sizeof m.blockCoded);
                    m.codedBlockPattern = m.patternExtension = 0;
                }
            } else if (codingType == QKZ_PICTURE_B && sourceType == QKZ_PICTURE_P && m.skipped) {
                // Left as a skip in a B picture it would repeat its neighbour's motion, so it is
                // coded with the zero vector set above and no blocks.
                m.skipped = 0;
                std::memset(m.blockCoded, 0, sizeof m.blockCoded);
                m.codedBlockPattern = m.patternExtension = 0;
            }
            // B macroblocks must name a direction, so the implied forward copy becomes an explicit
            // one with zero vectors. Its coefficients stay valid, as the prediction is the same.
            if (codingType == QKZ_PICTURE_B && noMotion) {
                m.type |= kMBForward;
                m.motionType = kMotionFrame;
                std::memset(m.vectors, 0, sizeof m.vectors);
            }
            continue;
        }
        if (!forward && !backward) {
            recodeIntra(m);
            continue;
        }
        // Gives the search a direction to start from; it may take the flag away again.
        if (noMotion) m.type |= kMBForward;
        if (!m.estimateMotion(image, forward, forwardChanged, backward, backwardChanged)) {
            recodeIntra(m);
            continue;
        }
        // A P macroblock that comes back without the forward flag is to use the plain copy.
        if (codingType == QKZ_PICTURE_P && !(m.type & kMBForward)) {
            // The zero-vector choice without motion compensation.
            std::memset(m.vectors, 0, sizeof m.vectors);
            m.motionType = kMotionFrame;
            // Set while the residual is computed and removed below: the prediction with zero
            // vectors is the same with or without the flag, but without it no vector has to be
            // written.
            m.type = kMBForward;
            recodePredicted(m, forward, nullptr);
            m.type &= ~uint32_t(kMBForward);
            continue;
        }
        // For a P picture backward is null here, and the forward flag is known to be set.
        recodePredicted(m, forward, backward);
    }

    std::vector<double> activity(size_t(pd.count), 1.0);
    // The activity comes from the decoded pixels, which the recoded macroblocks are meant to
    // reproduce.
    computeActivity(image, isProgressiveFrame() || !mpeg2, activity.data());
    return write(bs, temporalReference, targetSize, rateState, meanQuantiser, activity.data(), chromaFormat,
                 stuffingMode);
}
