// The syntax: sequence, group-of-pictures and picture headers with their extensions, and the
// picture layer of one slice per macroblock row. Block and mode codes are the ones the picture
// rewriter writes with.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Requant.h"
#include "decode/mpeg/video/Slice.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "edit/encoder/VideoEncoder.h"
#include "kernel/BitStream.h"
#include "kernel/CpuFeatures.h"
#include "kernel/ErrorStack.h"

#if QKZ_X86_SIMD
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace {

// Maps the encoder's own macroblock bits one by one onto the flags qkzWriteMacroblockModes takes,
// so the two sets need not share bit values.
uint32_t codeFlags(int type) {
    uint32_t t = 0;
    if (type & qkz_enc::kMbIntra) t |= kMBIntra;
    if (type & qkz_enc::kMbPattern) t |= kMBPattern;
    if (type & qkz_enc::kMbBackward) t |= kMBBackward;
    if (type & qkz_enc::kMbForward) t |= kMBForward;
    if (type & qkz_enc::kMbQuant) t |= kMBQuant;
    return t;
}

// Gives the rate in units of 400 bit/s, rounded up: 1,000,001 bit/s becomes 2,501. Both sequence
// headers take their part of the field from this one value, so the parts always belong together.
inline int64_t bitRateValue(double bitRate) { return int64_t(std::ceil(bitRate * 0.0025)); }

// Asks for the source rows of macroblock k ahead of its transforms: its sixteen luminance rows
// and its chrominance rows lie a plane's width apart, too many streams at once for the
// processor's own prefetching to follow.
inline void prefetchSource(const QKZ_EncoderState& s, int k) {
#if QKZ_X86_SIMD
    // writePicture asks for k + 1, which is one past the end at the last macroblock.
    if (k >= s.mbCount) return;
    const int i = k % s.mbWidth, j = k / s.mbWidth;
    // Chrominance per macroblock is 8x8 in 4:2:0, 8 wide by 16 high in 4:2:2 and 16x16 in 4:4:4.
    const int mw = s.chromaFormat == QKZ_CHROMA_444 ? 16 : 8, mh = s.chromaFormat == QKZ_CHROMA_420 ? 8 : 16;
    const uint8_t* y = s.curSrc->plane[0] + int64_t(16 * j) * s.width + 16 * i;
    for (int r = 0; r < 16; ++r) _mm_prefetch(reinterpret_cast<const char*>(y + int64_t(r) * s.width), _MM_HINT_T0);
    const int64_t c = int64_t(mh * j) * s.chromaWidth + mw * i;
    for (int plane = 1; plane < 3; ++plane)
        for (int r = 0; r < mh; ++r)
            _mm_prefetch(reinterpret_cast<const char*>(s.curSrc->plane[plane] + c + int64_t(r) * s.chromaWidth),
                         _MM_HINT_T0);
    // And the macroblock's coefficient store, which was last touched a picture ago.
    const char* blocks = reinterpret_cast<const char*>(s.blocks + int64_t(k) * s.blockCount * 64);
    // A block is 64 coefficients of two bytes, so six blocks are 768 bytes, fetched in twelve
    // steps of 64.
    for (int b = 0; b < s.blockCount * 128; b += 64) _mm_prefetch(blocks + b, _MM_HINT_T0);
#else
    (void)s;
    (void)k;
#endif
}

}  // namespace

void QKZ_VideoEncoder::writeSequenceHeader() {
    const int64_t br = bitRateValue(s.bitRate);
    s.out->putStartCode(0xB3);
    // Only the low 12 bits fit here; the sequence extension carries the two above them. A size
    // that is a multiple of 4096 would leave zero in this field, which is why checkRanges refuses
    // it.
    putBits(12, uint32_t(s.horizontalSize) & 0xFFF);
    putBits(12, uint32_t(s.verticalSize) & 0xFFF);
    putBits(4, uint32_t(s.aspectRatio));
    putBits(4, uint32_t(s.frameRateCode));
    // The low 18 bits of the rate. MPEG-1 has no extension for the rest, so checkRanges stops it
    // at 104,857,200 bit/s, which is exactly 262,143 units, the largest value that fits.
    putBits(18, uint32_t(br) & 0x3FFFF);
    // A marker bit, fixed at 1 so that a run of zeros in the fields cannot imitate a start code.
    putBits(1, 1);
    putBits(10, uint32_t(s.vbvBufferSize) & 0x3FF);
    putBits(1, uint32_t(s.constrainedParametersFlag));
    // Two zero flags say that no quantiser matrices follow, so a decoder uses the default ones.
    // The matrices in the state must therefore stay the defaults the constructor puts there.
    putBits(1, 0);
    putBits(1, 0);
}

void QKZ_VideoEncoder::writeSequenceExtension() {
    const int64_t br = bitRateValue(s.bitRate);
    s.out->putStartCode(0xB5);
    // The first four bits after the extension start code tell the extensions apart: 1 here, 2 for
    // the display extension and 8 for the picture coding extension.
    putBits(4, 1);
    // Profile in the upper four bits, level in the lower: profile 4 with level 8 gives 0x48.
    putBits(8, uint32_t(s.profile * 16 + s.level));
    putBits(1, uint32_t(s.progressiveSequence));
    putBits(2, uint32_t(s.chromaFormat));
    putBits(2, uint32_t(s.horizontalSize >> 12) & 3);
    putBits(2, uint32_t(s.verticalSize >> 12) & 3);
    putBits(12, uint32_t(br >> 18) & 0xFFF);
    putBits(1, 1);
    putBits(8, uint32_t(s.vbvBufferSize >> 10) & 0xFF);
    putBits(1, uint32_t(s.lowDelay));
    // With both frame rate extension fields zero, the frame rate code in the sequence header
    // stands unscaled.
    putBits(2, 0);
    putBits(5, 0);
}

void QKZ_VideoEncoder::writeSequenceDisplayExtension() {
    s.out->putStartCode(0xB5);
    putBits(4, 2);
    putBits(3, uint32_t(s.videoFormat));
    putBits(1, 1);
    putBits(8, uint32_t(s.colorPrimaries));
    putBits(8, uint32_t(s.transferCharacteristics));
    putBits(8, uint32_t(s.matrixCoefficients));
    // The display size has 14 bits in one piece, unlike the coded size, which is split over two
    // headers.
    putBits(14, uint32_t(s.displayHorizontalSize) & 0x3FFF);
    putBits(1, 1);
    putBits(14, uint32_t(s.displayVerticalSize) & 0x3FFF);
}

void QKZ_VideoEncoder::writeGOPHeader(int f0, bool closed) {
    s.out->putStartCode(0xB8);
    putBits(25, qkz_enc::frameToTimeCode(f0, s.frameRate));
    // codeNextPicture passes true for the first group alone. With B pictures in use, a later group
    // starts in display order with pictures that also predict from the group before, so it cannot
    // be called closed.
    putBits(1, closed ? 1 : 0);
    putBits(1, 0);
}

void QKZ_VideoEncoder::writePictureHeader() {
    s.out->putStartCode(0x00);
    // Asked for once the start code is out, so the writer already stands past that code when the
    // delay is computed.
    const int delay = computeVBVDelay();
    putBits(10, uint32_t(s.temporalReference) & 0x3FF);
    putBits(3, uint32_t(s.pictType));
    putBits(16, uint32_t(delay));
    if (s.pictType == QKZ_PICTURE_P || s.pictType == QKZ_PICTURE_B) {
        putBits(1, 0);
        // MPEG-2 puts the filler 7 here and the real f_codes in the picture coding extension.
        // MPEG-1 has only this three-bit field, hence the limit of 7 in checkRanges.
        putBits(3, s.mpeg1 ? uint32_t(s.fCode[0][0]) : 7u);
    }
    if (s.pictType == QKZ_PICTURE_B) {
        putBits(1, 0);
        putBits(3, s.mpeg1 ? uint32_t(s.fCode[1][0]) : 7u);
    }
    putBits(1, 0);
}

void QKZ_VideoEncoder::writePictureCodingExtension() {
    s.out->putStartCode(0xB5);
    putBits(4, 8);
    putBits(4, uint32_t(s.fCode[0][0]));
    putBits(4, uint32_t(s.fCode[0][1]));
    putBits(4, uint32_t(s.fCode[1][0]));
    putBits(4, uint32_t(s.fCode[1][1]));
    putBits(2, uint32_t(s.intraDcPrecision));
    // Picture structure 3 is a whole frame; field prediction is chosen per macroblock, not by
    // coding separate fields.
    putBits(2, 3);
    putBits(1, uint32_t(s.topFieldFirst));
    putBits(1, uint32_t(s.framePredFrameDct));
    // No concealment vectors, which is why writeMacroblock writes no vectors for intra
    // macroblocks.
    putBits(1, 0);
    putBits(1, uint32_t(s.qScaleType));
    putBits(1, uint32_t(s.intraVlcFormat));
    putBits(1, uint32_t(s.alternateScan));
    putBits(1, uint32_t(s.repeatFirstField));
    // In 4:2:0 this flag must equal progressive_frame; in the other formats it must be zero.
    putBits(1, s.chromaFormat == QKZ_CHROMA_420 ? uint32_t(s.progressiveFrame) : 0u);
    putBits(1, uint32_t(s.progressiveFrame));
    putBits(1, 0);
}

// Bit p of the mask says that raster position p holds a nonzero level. The DC value goes
// separately, as its difference from the last DC value of the same component.
void QKZ_VideoEncoder::writeIntraBlock(const int16_t* block, int component, uint64_t mask) {
    const int diff = block[0] - s.dcPred[component];
    const int dcLimit = s.mpeg1 ? 256 : 2048;
    const bool dcBeyond = diff >= dcLimit || diff <= -dcLimit;
    // The predictor moves only when the real difference is written. When 0 goes out instead, a
    // decoder's predictor stays where it was, so this one must stay too.
    if (!dcBeyond) s.dcPred[component] = block[0];
    const QKZ_RasterBlock levels{block, mask, s.alternateScan != 0, s.mpeg1 ? 255 : 2047,
                                 "VideoEncoder", "writeIntraBlock", &s.pictureFailed};
    if (qkzWriteIntraRasterCodes(*s.out, levels, dcBeyond ? 0 : diff, component == 0, !s.mpeg1,
                                 s.intraVlcFormat != 0) < 0)
        s.pictureFailed = true;
    if (dcBeyond) {
        // Written as a differential of 0.
        char text[48];
        std::snprintf(text, sizeof text, "DC value out of range (%d)\n", diff);
        QKZ_PUSH_ERROR(text, "VideoEncoder", "writeIntraBlock");
        s.pictureFailed = true;
    }
}

// For callers without a mask: builds it by scanning the levels. The scan starts at 1 because the
// DC value is coded apart from the mask.
void QKZ_VideoEncoder::writeIntraBlock(const int16_t* block, int component) {
    uint64_t mask = 0;
    for (int p = 1; p < 64; ++p) mask |= uint64_t(block[p] != 0) << p;
    writeIntraBlock(block, component, mask);
}

namespace qkz_enc {

// Splits a vector difference into the Huffman-coded part and fCode - 1 residual bits. Returns
// false if the f_code is outside 1 to 9, or if the difference doesn't fit even after wrapping.
bool motionCodeOf(int delta, int fCode, int& code, int& residual, int& wrapped) {
    if (fCode < 1 || fCode > 9) return false;
    const int rSize = fCode - 1, f = 1 << rSize;
    // Differences are sent modulo 32 * f, so one outside the range is moved by a full turn. With
    // fCode 2 the range is -32 to 31, and 40 becomes -24.
    if (delta > 16 * f - 1) delta -= 32 * f;
    else if (delta < -16 * f) delta += 32 * f;
    wrapped = delta;
    // One turn is all that is tried: with fCode 1, a difference of 60 becomes 28, still above 15,
    // and is refused.
    if (delta > 16 * f - 1 || delta < -16 * f) return false;
    // For -24 with fCode 2, a is 24 + 2 - 1 = 25, which gives code -12 and residual 1. Adding f -
    // 1 makes every nonzero difference yield a nonzero code, keeping code 0 for no change.
    const int a = (delta < 0 ? -delta : delta) + f - 1;
    code = delta == 0 ? 0 : (delta < 0 ? -(a >> rSize) : (a >> rSize));
    residual = a & (f - 1);
    return true;
}

int writeMotionVector(QKZ_BSBufferWriter& out, int delta, int fCode) {
    int code = 0, residual = 0, wrapped = 0;
    if (!motionCodeOf(delta, fCode, code, residual, wrapped)) return -1;
    int bits = MCodeHuffman::instance().encode(out, code);
    if (bits < 0) return -1;
    // A zero difference has no residual, and with f_code 1 the residual would be zero bits long.
    if (fCode > 1 && code != 0) {
        out.putBits(fCode - 1, uint32_t(residual));
        bits += fCode - 1;
    }
    return bits;
}

}  // namespace qkz_enc

void QKZ_VideoEncoder::writeNonIntraBlock(const int16_t* block, uint64_t mask) {
    const QKZ_RasterBlock levels{block, mask, s.alternateScan != 0, s.mpeg1 ? 255 : 2047,
                                 "VideoEncoder", "writeNonIntraBlock", &s.pictureFailed};
    if (qkzWriteNonIntraRasterCodes(*s.out, levels, !s.mpeg1) < 0) s.pictureFailed = true;
}

// Writes the vectors of one direction as differences from s.PMV, then moves the predictors as a
// decoder will. After a failure no more vector codes are written and the picture is marked failed.
bool QKZ_VideoEncoder::writeMotionVectors(const QKZ_EncMacroblock& mb, int sDir) {
    const int fh = s.fCode[sDir][0], fv = s.fCode[sDir][1];
    bool ok = true;
    auto component = [&](int delta, int f) {
        if (ok && qkz_enc::writeMotionVector(*s.out, delta, f) < 0) ok = false;
    };
    auto dmv = [&](int v) {
        if (ok && DMVHuffman::instance().encode(*s.out, v) < 0) ok = false;
    };
    const int(*mv)[2][2] = mb.MV;
    int(*pmv)[2][2] = s.PMV;
    // With frame_pred_frame_dct set, no motion type is sent and a decoder assumes frame
    // prediction, so the stored type is passed over.
    const int motion = s.framePredFrameDct ? 2 : mb.motionType;
    if (motion == 1) {
        for (int r = 0; r < 2; ++r) {
            putBits(1, uint32_t(mb.mvFieldSel[r][sDir]));
            component(mv[r][sDir][0] - pmv[r][sDir][0], fh);
            // Predictors are kept in frame scale while field vectors are sent in field scale, so
            // both sides are halved before subtracting: 10 against 7 sends 5 - 3 = 2.
            component((mv[r][sDir][1] >> 1) - (pmv[r][sDir][1] >> 1), fv);
        }
        for (int r = 0; r < 2; ++r) {
            pmv[r][sDir][0] = mv[r][sDir][0];
            pmv[r][sDir][1] = mv[r][sDir][1];
        }
    } else if (motion == 3) {
        component(mv[0][sDir][0] - pmv[0][sDir][0], fh);
        dmv(mb.dmvector[0]);
        component((mv[0][sDir][1] >> 1) - (pmv[0][sDir][1] >> 1), fv);
        dmv(mb.dmvector[1]);
        // One vector was sent, but both predictors take it, so that a field-predicted macroblock
        // coming next starts from the same values as in a decoder.
        for (int r = 0; r < 2; ++r) {
            pmv[r][sDir][0] = mv[0][sDir][0];
            pmv[r][sDir][1] = mv[0][sDir][1];
        }
    } else {
        component(mv[0][sDir][0] - pmv[0][sDir][0], fh);
        component(mv[0][sDir][1] - pmv[0][sDir][1], fv);
        for (int r = 0; r < 2; ++r) {
            pmv[r][sDir][0] = mv[0][sDir][0];
            pmv[r][sDir][1] = mv[0][sDir][1];
        }
    }
    if (!ok) {
        QKZ_PUSH_ERROR("Internal error: motion vector out of range for its f_code.", "VideoEncoder", "encodePicture");
        s.pictureFailed = true;
    }
    return ok;
}

// Quantises a macroblock's coefficients in place, sets its coded block pattern and returns its
// type bits. masks receives one word per block, and bit b of live says whether block b has any
// coefficients to quantise. A guarded macroblock is cut down to its smallest form.
int QKZ_VideoEncoder::quantiseMacroblock(int k, bool guarded, uint64_t* masks, uint32_t live) {
    QKZ_EncMacroblock& mb = s.mbinfo[k];
    const int bc = s.blockCount, mquant = mb.mquant;
    int16_t* blk = s.blocks + int64_t(k) * bc * 64;
    if (mb.macroblockType & qkz_enc::kMbIntra) {
        const int16_t* thresholds = intraThresholdsOf(mquant);
        for (int b = 0; b < bc; ++b)
            masks[b] = qkz_enc::quantIntraMasked(blk + 64 * b, blk + 64 * b, s.intraDcPrecision, s.intraMatrix,
                                                 mquant, s.mpeg1, thresholds);
        // The smallest intra macroblock: its DC values alone.
        if (guarded) std::fill(masks, masks + bc, uint64_t(0));
        // Each block of an intra macroblock is coded, so all bits are set, 63 for six blocks. No
        // pattern flag is returned, so writeMacroblock doesn't send this value.
        mb.cbp = (1 << bc) - 1;
        return qkz_enc::kMbIntra;
    }
    int cbp = 0;
    const int16_t* thresholds = nonIntraThresholdsOf(mquant);
    for (int b = 0; b < bc; ++b) {
        // A block equal to its prediction: its coefficients, and so its levels, are all zero.
        masks[b] = (live >> b) & 1u ? qkz_enc::quantNonIntraMasked(blk + 64 * b, blk + 64 * b, s.nonIntraMatrix,
                                                                    mquant, s.mpeg1, thresholds)
                                    : 0;
        if (guarded) {
            // The prediction alone: no block is coded.
            masks[b] = 0;
            // The levels are cleared as well as the mask, because the skip path of writePicture
            // calls the inverse transform without masks.
            std::fill(blk + 64 * b, blk + 64 * (b + 1), int16_t(0));
        }
        // Block 0 takes the highest bit: with six blocks it is worth 32 and block 5 is worth 1.
        if (masks[b]) cbp |= 1 << (bc - 1 - b);
    }
    mb.cbp = cbp;
    int type = mb.macroblockType & (qkz_enc::kMbForward | qkz_enc::kMbBackward);
    if (cbp) type |= qkz_enc::kMbPattern;
    return type;
}

// The linear scale sends half the step, so 16 goes out as 8; the non-linear scale has its own
// mapping.
int QKZ_VideoEncoder::quantiserCode(int mquant) const {
    return s.qScaleType ? qkz_enc::mapNonLinear(mquant) : mquant / 2;
}

void QKZ_VideoEncoder::startSlice(int j) {
    alignBits();
    // Pictures over 2,800 lines number their slices modulo 128 with the rest in 3 bits.
    if (!s.mpeg1 && s.verticalSize > 2800) {
        s.out->putStartCode(1 + (j & 127));
        // Row 130 is sent as start code 3 with 1 in these bits, since 130 = 1 * 128 + 2.
        putBits(3, uint32_t(j >> 7));
    } else {
        s.out->putStartCode(1 + j);
    }
    // The slice starts with the quantiser last in force, so a macroblock needs a code of its own
    // only when it changes it.
    putBits(5, uint32_t(quantiserCode(s.prevMquant)));
    putBits(1, 0);
    // Predictors start afresh in each slice, so that none depends on the slice before it.
    s.dcPred[0] = s.dcPred[1] = s.dcPred[2] = 0;
    std::memset(s.PMV, 0, sizeof s.PMV);
}

bool QKZ_VideoEncoder::skipsMacroblock(const QKZ_EncMacroblock& mb, int type, int i, int previousDirections) const {
    // Skipping: never at a slice's ends, never with coded blocks.
    const bool intra = (mb.macroblockType & qkz_enc::kMbIntra) != 0;
    if (intra || mb.cbp != 0 || i == 0 || i == s.mbWidth - 1) return false;
    // In a P picture skipping means a zero vector, so any macroblock with the forward flag must be
    // written.
    if (s.pictType == QKZ_PICTURE_P) return !(type & qkz_enc::kMbForward);
    constexpr int kDirections = qkz_enc::kMbForward | qkz_enc::kMbBackward;
    // previousDirections is -1 at the start of a slice, which no set of directions equals.
    if (s.pictType != QKZ_PICTURE_B || mb.motionType != 2 || previousDirections != (type & kDirections)) return false;
    // A skipped B macroblock repeats the previous one's vectors.
    for (int d = 0; d < 2; ++d) {
        if (!(type & (d == 0 ? qkz_enc::kMbForward : qkz_enc::kMbBackward))) continue;
        if (mb.MV[0][d][0] != s.PMV[0][d][0] || mb.MV[0][d][1] != s.PMV[0][d][1]) return false;
    }
    return true;
}

int QKZ_VideoEncoder::writeMacroblock(int k, int type, int increment, const uint64_t* masks) {
    QKZ_EncMacroblock& mb = s.mbinfo[k];
    const int bc = s.blockCount, mquant = mb.mquant;
    const bool P = s.pictType == QKZ_PICTURE_P;
    const bool intra = (mb.macroblockType & qkz_enc::kMbIntra) != 0;
    // A P macroblock without motion compensation and without blocks has no code of its
    // own: it goes as a forward prediction with a zero vector.
    if (P && !(type & qkz_enc::kMbForward) && mb.cbp == 0 && !intra) {
        // Reached only at a slice's first and last macroblock, since skipsMacroblock takes such
        // macroblocks everywhere else.
        type |= qkz_enc::kMbForward;
        mb.motionType = 2;
    }
    mb.macroblockType = type;
    writeMBAddrIncrement(*s.out, increment);
    if (qkzWriteMacroblockModes(*s.out, s.pictType, codeFlags(type), !s.mpeg1, 3, s.framePredFrameDct != 0,
                                mb.motionType, mb.dctType) < 0)
        s.pictureFailed = true;
    if (type & qkz_enc::kMbQuant) {
        putBits(5, uint32_t(quantiserCode(mquant)));
        s.prevMquant = mquant;
    }
    if ((type & qkz_enc::kMbForward) && !writeMotionVectors(mb, 0)) return -1;
    if ((type & qkz_enc::kMbBackward) && !writeMotionVectors(mb, 1)) return -1;
    if (type & qkz_enc::kMbPattern) {
        // The code table covers six blocks; 4:2:2 and 4:4:4 append 2 or 6 plain bits. With eight
        // blocks, pattern 10000011 sends 32 through the table and then 3 in two bits.
        const int extra = bc - 6;
        if (CBPHuffman::instance().encode(*s.out, (mb.cbp >> extra) & 63) < 0) s.pictureFailed = true;
        if (extra > 0) putBits(extra, uint32_t(mb.cbp) & ((1u << extra) - 1));
    }
    const int16_t* blk = s.blocks + int64_t(k) * bc * 64;
    if (intra) {
        // The four luminance blocks share predictor 0. After them even blocks use predictor 1 and
        // odd blocks predictor 2.
        for (int b = 0; b < bc; ++b) writeIntraBlock(blk + 64 * b, b < 4 ? 0 : 1 + (b & 1), masks[b]);
        std::memset(s.PMV, 0, sizeof s.PMV);
        reconstructIntraMacroblock(k, masks);
    } else {
        for (int b = 0; b < bc; ++b)
            if (mb.cbp & (1 << (bc - 1 - b))) writeNonIntraBlock(blk + 64 * b, masks[b]);
        // A macroblock that isn't intra breaks the chain of DC differences, so the next intra one
        // starts from zero.
        s.dcPred[0] = s.dcPred[1] = s.dcPred[2] = 0;
        if (P && !(type & qkz_enc::kMbForward)) std::memset(s.PMV, 0, sizeof s.PMV);
        inverseTransformMacroblock(k, masks);
    }
    return type;
}

// Codes the picture set up by codeNextPicture. Each macroblock gets its quantiser, transform,
// levels and codes and is reconstructed before the next begins, so rate control can react to the
// bits spent so far. A failure returns early, past the closing rate-control steps.
void QKZ_VideoEncoder::writePicture() {
    rcInitPicture();
    writePictureHeader();
    if (!s.mpeg1) writePictureCodingExtension();
    // Needed before the first slice, because startSlice writes this value into the slice header.
    s.prevMquant = rcInitialQuant();
    const bool P = s.pictType == QKZ_PICTURE_P;
    constexpr int kDirections = qkz_enc::kMbForward | qkz_enc::kMbBackward;
    int k = 0;
    for (int j = 0; j < s.mbHeight; ++j) {
        int increment = 1;
        int previousDirections = -1;  // the directions of the slice's previous macroblock
        for (int i = 0; i < s.mbWidth; ++i, ++k) {
            if (s.pictureFailed) return;
            if (k < int(macroblockStartBits.size())) macroblockStartBits[size_t(k)] = bitCount();
            if (i == 0) {
                startSlice(j);
                increment = i + 1;
            }
            prefetchSource(s, k + 1);
            QKZ_EncMacroblock& mb = s.mbinfo[k];
            // The second argument is the number of macroblock rows still to come below this one:
            // 35 in the first of 36 rows.
            int mquant = rcMacroblockQuant(k, s.mbHeight - 1 - j);
            const bool guarded = k >= s.guardFrom;
            if (guarded) guardMacroblockMode(k, mquant);
            mb.mquant = mquant;
            chooseDCTType(k);
            const uint32_t live = forwardTransform(k);
            // Twelve is the block count of 4:4:4, the largest of the three formats.
            uint64_t masks[12];
            int type = quantiseMacroblock(k, guarded, masks, live);
            // A new quantiser is announced only when there are levels to scale with it; intra
            // macroblocks always qualify, as their pattern is full.
            if (mb.cbp && mquant != s.prevMquant) type |= qkz_enc::kMbQuant;
            if (skipsMacroblock(mb, type, i, previousDirections)) {
                mb.macroblockType = type;
                mb.skipped = 1;
                // The next written macroblock sends this count as its address step. A slice's last
                // macroblock is never skipped, so the count is always sent.
                ++increment;
                // A skipped P macroblock resets the predictors. A skipped B macroblock must keep
                // its vector predictors, because it repeats those very vectors.
                if (P) {
                    s.dcPred[0] = s.dcPred[1] = s.dcPred[2] = 0;
                    std::memset(s.PMV, 0, sizeof s.PMV);
                }
                // Nothing is sent, but the macroblock still has to be rebuilt so that the
                // reconstructed picture is complete.
                inverseTransformMacroblock(k);
                continue;
            }
            type = writeMacroblock(k, type, increment, masks);
            if (type < 0) return;
            previousDirections = type & kDirections;
            mb.skipped = 0;
            increment = 1;
        }
    }
    rcPadPicture();
    // codeNextPicture has already counted this picture in s.coded, so the argument is true for the
    // last one.
    vbvFinishPicture(s.coded >= s.nframes);
    rcUpdatePicture();
    rcMarkEndOfPicture();
}
