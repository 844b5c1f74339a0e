// Prediction, DCT type, transforms and (de)quantisation. The inverse path follows the decoder's
// arithmetic exactly, so that the reconstruction equals what a decoder makes of the stream.
#include <cmath>
#include <cstring>

#include "decode/mpeg/video/Requant.h"
#include "decode/pixel/BlockPlace.h"
#include "decode/pixel/Dct.h"
#include "decode/pixel/EncoderKernels.h"
#include "edit/encoder/VideoEncoder.h"

namespace {

// Clamps to the signed 12-bit coefficient range. It runs after the sign is restored, so -2048 can
// be reached although the positive end stops at 2047.
inline int saturate(int v) { return v < -2048 ? -2048 : v > 2047 ? 2047 : v; }

using Place = qkz_pixel::BlockPlace;
using qkz_pixel::blockPlaceOf;

// Origins of macroblock (i, j) in the three planes.
struct Origins {
    // Sample offsets from the start of a plane. One chroma offset serves both chroma planes, which
    // share their stride and block size.
    int64_t luma, chroma;
};

// With 4:2:0 at width 720 and chroma width 360, macroblock (2, 1) starts at luma 16 * 720 + 32 =
// 11552 and chroma 8 * 360 + 16 = 2896.
inline Origins originsOf(const QKZ_EncoderState& s, int i, int j) {
    const int mw = s.chromaFormat == QKZ_CHROMA_444 ? 16 : 8, mh = s.chromaFormat == QKZ_CHROMA_420 ? 8 : 16;
    return {int64_t(16 * j) * s.width + 16 * i, int64_t(mh * j) * s.chromaWidth + mw * i};
}

}  // namespace

namespace qkz_enc {

// Quantises one intra block and returns whether any level, the DC included, is nonzero. The AC
// levels are worked out on magnitudes and get their sign back last, so x and -x give opposite
// levels.
bool quantIntra(const int16_t* in, int16_t* out, int dcPrecision, const uint8_t* matrix, int mquant, bool mpeg1) {
    // The DC step is 8, 4, 2 or 1 for precision 0 to 3; neither the matrix nor mquant touches the
    // DC.
    const int d = 8 >> dcPrecision;
    const int x0 = in[0];
    // Rounds halves away from zero: with d = 8, 12 gives 2 and -12 gives -2. The negative branch
    // negates first because integer division truncates towards zero.
    const int dc = x0 >= 0 ? (x0 + d / 2) / d : -((d / 2 - x0) / d);
    const int limit = mpeg1 ? 255 : 2047;
    const uint32_t twoQ = uint32_t(2 * mquant);
    // About three quarters of mquant against a divisor of twice that, so a fraction of roughly 5/8
    // or more rounds up. With mquant 8 and weight 16, the bias is 6: x = 37 scales to 74 and gives
    // level 5, while x = 36 scales to 72 and gives 4.
    const uint32_t bias = uint32_t((3 * mquant + 2) >> 2);
    int any = dc;
    out[0] = int16_t(dc);
    for (int i = 1; i < 64; ++i) {
        const int x = in[i];
        if (x == 0) {
            out[i] = 0;
            continue;
        }
        const uint32_t a = uint32_t(x < 0 ? -x : x);
        const uint32_t w = matrix[i];
        uint32_t y = qkzDivideSmall(32 * a + w / 2, w);
        y = qkzDivideSmall(y + bias, twoQ);
        int level = int(y) > limit ? limit : int(y);
        out[i] = int16_t(x < 0 ? -level : level);
        any |= level;
    }
    return any != 0;
}

// Unlike the intra quantiser it adds no bias in the division by mquant, so it rounds down and
// leaves a wider zone of zeros; position 0 is treated like the others.
bool quantNonIntra(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1) {
    const int limit = mpeg1 ? 255 : 2047;
    int any = 0;
    for (int i = 0; i < 64; ++i) {
        const int x = in[i];
        const int a = x < 0 ? -x : x;
        int y;
        // Equals a / mquant in integers, which is also what the formula below gives for a matrix
        // entry of 16.
        if (mpeg1) y = (4 * a + 1) / (4 * mquant);
        else y = ((32 * a + matrix[i] / 2) / matrix[i]) / (2 * mquant);
        if (y > limit) y = limit;
        out[i] = int16_t(x < 0 ? -y : y);
        any |= y;
    }
    return any != 0;
}

// Finds, for each AC position, the smallest magnitude that quantIntra turns into a nonzero level.
// The formula must follow that function's bias and rounding; change one and the other has to
// change too. The DC has its own rounding, so its entry is just the largest int16_t.
void intraThresholds(const uint8_t* matrix, int mquant, int16_t* thresholds) {
    const int bias = (3 * mquant + 2) >> 2;
    thresholds[0] = 32767;
    for (int p = 1; p < 64; ++p) {
        const int w = matrix[p];
        // level >= 1  <=>  (32a + w/2) / w >= 2q - bias  <=>  32a + w/2 >= w (2q - bias)
        const int need = w * (2 * mquant - bias) - w / 2;
        // Rounds the division up. With w = 16 and mquant 8, need is 16 * 10 - 8 = 152 and a is 5:
        // quantIntra gives level 1 for 5 and 0 for 4.
        int a = need <= 0 ? 1 : (need + 31) / 32;
        if (a < 1) a = 1;
        thresholds[p] = int16_t(a > 32767 ? 32767 : a);
    }
}

// The same table for quantNonIntra, with position 0 included. Without the bias the threshold is
// higher: w = 16 and mquant 8 give need 248 and a = 8, against 5 for intra.
void nonIntraThresholds(const uint8_t* matrix, int mquant, bool mpeg1, int16_t* thresholds) {
    for (int p = 0; p < 64; ++p) {
        int a;
        if (mpeg1) {
            a = mquant;  // (4a + 1) / (4q) >= 1  <=>  a >= q
        } else {
            // ((32a + w/2) / w) / (2q) >= 1  <=>  32a + w/2 >= 2q w
            const int w = matrix[p];
            const int need = 2 * mquant * w - w / 2;
            a = need <= 0 ? 1 : (need + 31) / 32;
        }
        // A threshold of 0 would let a zero coefficient count as a nonzero level.
        if (a < 1) a = 1;
        thresholds[p] = int16_t(a > 32767 ? 32767 : a);
    }
}

// Each input is read before its output is written, so in and out may be the same block. The DC
// comes back without the 128 prediction, which the callers add.
void dequantIntra(const int16_t* in, int16_t* out, int dcPrecision, const uint8_t* matrix, int mquant, bool mpeg1) {
    out[0] = int16_t(in[0] * (1 << (3 - dcPrecision)));
    int sum = out[0];
    for (int i = 1; i < 64; ++i) {
        const int qf = in[i];
        if (qf == 0) {
            out[i] = 0;
            continue;
        }
        int v = ((qf < 0 ? -qf : qf) * matrix[i] * mquant) >> 4;
        // MPEG-1 mismatch control makes each nonzero even value odd by moving it one towards zero:
        // level 5 with weight 16 and mquant 8 gives 40, then 39. It works on the magnitude, so it
        // comes before the sign.
        if (mpeg1 && v != 0 && (v & 1) == 0) v -= 1;
        v = saturate(qf < 0 ? -v : v);
        out[i] = int16_t(v);
        sum += v;
    }
    // MPEG-2 mismatch control makes the sum of the saturated coefficients odd by flipping the
    // lowest bit of the last one. A block with a DC alone has an even sum at precision 0, so its
    // last coefficient becomes 1.
    if (!mpeg1 && (sum & 1) == 0) out[63] = int16_t(out[63] ^ 1);
}

void dequantNonIntra(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1) {
    int sum = 0;
    for (int i = 0; i < 64; ++i) {
        const int qf = in[i];
        if (qf == 0) {
            out[i] = 0;
            continue;
        }
        // The added 1 puts the value in the middle of the quantiser's interval: level 1 with
        // weight 16 and mquant 8 gives 3 * 128 / 32 = 12. A zero level must skip this, or it would
        // come back nonzero.
        int v = ((2 * (qf < 0 ? -qf : qf) + 1) * matrix[i] * mquant) >> 5;
        if (mpeg1 && v != 0 && (v & 1) == 0) v -= 1;
        v = saturate(qf < 0 ? -v : v);
        out[i] = int16_t(v);
        sum += v;
    }
    if (!mpeg1 && (sum & 1) == 0) out[63] = int16_t(out[63] ^ 1);
}

}  // namespace qkz_enc

void QKZ_VideoEncoder::chooseDCTType() {
    for (int k = 0; k < s.mbCount; ++k) chooseDCTType(k);
}

// Picks frame DCT (0) when the two fields of the luma prediction difference correlate by more than
// 0.5, otherwise field DCT (1). A non-intra macroblock needs its prediction in the store first.
void QKZ_VideoEncoder::chooseDCTType(int k) {
    QKZ_EncMacroblock& mb = s.mbinfo[k];
    if (s.framePredFrameDct) {
        mb.dctType = 0;
        return;
    }
    const int w = s.width;
    const int i = k % s.mbWidth, j = k / s.mbWidth;
    const int64_t o = int64_t(16 * j) * w + 16 * i;
    const uint8_t* cur = s.curSrc->plane[0] + o;
    // Intra: the constant 128 (a row of it, read with a stride of 0).
    static const uint8_t kFlat[16] = {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};
    const bool intra = (mb.macroblockType & qkz_enc::kMbIntra) != 0;
    const uint8_t* pred = intra ? kFlat : s.predict.plane[0] + o;
    const int ps = intra ? 0 : w;
    int64_t sums[5];
    qkz_pixel::fieldDctSums(cur, w, pred, ps, sums);
    const int64_t s1 = sums[0], s2 = sums[1], q1 = sums[2], q2 = sums[3], p = sums[4];
    // Each factor is one field's squared deviation from its mean over 128 samples. If either field
    // is flat the correlation is undefined, and field DCT is taken before the square root and
    // division.
    const double d = (double(q1) - double(s1) * s1 / 128.0) * (double(q2) - double(s2) * s2 / 128.0);
    if (d <= 0) {
        mb.dctType = 1;
        return;
    }
    const double r = (double(p) - double(s1) * s2 / 128.0) / std::sqrt(d);
    mb.dctType = r > 0.5 ? 0 : 1;
}

void QKZ_VideoEncoder::forwardTransform() {
    for (int k = 0; k < s.mbCount; ++k) forwardTransform(k);
}

// Returns a mask with bit b set when block b has a nonzero difference. With only blocks 0 and 3
// live in 4:2:0 it returns 9, and the pair 4 and 5 is not transformed. The DCT type must be chosen
// before, as it decides which rows form a block.
uint32_t QKZ_VideoEncoder::forwardTransform(int k) {
    const int bc = s.blockCount;
    const Origins o = originsOf(s, k % s.mbWidth, k / s.mbWidth);
    const bool field = s.mbinfo[k].dctType != 0;
    static const uint8_t kFlat[8] = {128, 128, 128, 128, 128, 128, 128, 128};
    const bool intra = (s.mbinfo[k].macroblockType & qkz_enc::kMbIntra) != 0;
    auto difference = [&](int b, int16_t* blk) {
        const Place p = blockPlaceOf(b, s.chromaFormat, field, s.width, s.chromaWidth);
        const int64_t at = (p.plane == 0 ? o.luma : o.chroma) + p.offset;
        const uint8_t* cur = s.curSrc->plane[p.plane] + at;
        const uint8_t* pred = intra ? kFlat : s.predict.plane[p.plane] + at;
        return qkz_pixel::differenceBlock8x8(cur, p.stride, pred, intra ? 0 : p.stride, blk);
    };
    // Every macroblock has an even number of blocks; the transforms go two at a time. The
    // transform of a zero block is zero (every stage rounds by adding half before its shift).
    int16_t* blk = s.blocks + int64_t(k) * bc * 64;
    uint32_t live = 0;
    for (int b = 0; b < bc; b += 2, blk += 128) {
        const uint32_t pair = uint32_t(difference(b, blk)) | uint32_t(difference(b + 1, blk + 64)) << 1;
        if (pair) qkz_pixel::fdctBlockPairInPlace(blk);
        live |= pair << b;
    }
    return live;
}

// Rebuilds the macroblock into the current reference picture. Coded blocks are dequantised and
// transformed in place, so their levels are lost: whatever still needs them must run first, and a
// second call would not give the same picture.
void QKZ_VideoEncoder::inverseTransformMacroblock(int k) {
    const QKZ_EncMacroblock& mb = s.mbinfo[k];
    const int i = k % s.mbWidth, j = k / s.mbWidth;
    const Origins o = originsOf(s, i, j);
    const bool intra = (mb.macroblockType & qkz_enc::kMbIntra) != 0;
    const bool field = mb.dctType != 0;
    int16_t* blk = s.blocks + int64_t(k) * s.blockCount * 64;
    for (int b = 0; b < s.blockCount; ++b, blk += 64) {
        const Place p = blockPlaceOf(b, s.chromaFormat, field, s.width, s.chromaWidth);
        const int64_t at = (p.plane == 0 ? o.luma : o.chroma) + p.offset;
        uint8_t* rec = s.curRef->plane[p.plane] + at;
        if (intra) {
            // Mismatch control runs before the 1024 (128 * 8) is added; that is even, so the
            // parity of the sum stays right.
            qkz_enc::dequantIntra(blk, blk, s.intraDcPrecision, s.intraMatrix, mb.mquant, s.mpeg1);
            // The 128 prediction folded into the DC, as a decoder sees the coefficient.
            blk[0] = int16_t(blk[0] + 1024);
            idctPutBlock(rec, blk, p.stride);
            continue;
        }
        const uint8_t* pred = s.predict.plane[p.plane] + at;
        // The first block owns the highest bit of cbp: with six blocks, block 0 is bit 5 and block
        // 5 is bit 0.
        if (!(mb.cbp & (1 << (s.blockCount - 1 - b)))) {
            for (int y = 0; y < 8; ++y) std::memcpy(rec + int64_t(y) * p.stride, pred + int64_t(y) * p.stride, 8);
            continue;
        }
        qkz_enc::dequantNonIntra(blk, blk, s.nonIntraMatrix, mb.mquant, s.mpeg1);
        idctBlockInPlace(blk);
        for (int y = 0; y < 8; ++y) std::memcpy(rec + int64_t(y) * p.stride, pred + int64_t(y) * p.stride, 8);
        addResidualBlock(rec, blk, p.stride);
    }
}

void QKZ_VideoEncoder::inverseTransformMacroblock(int k, const uint64_t* masks) {
    const QKZ_EncMacroblock& mb = s.mbinfo[k];
    if (mb.macroblockType & qkz_enc::kMbIntra) {
        inverseTransformMacroblock(k);
        return;
    }
    const Origins o = originsOf(s, k % s.mbWidth, k / s.mbWidth);
    const bool field = mb.dctType != 0;
    const int16_t* blk = s.blocks + int64_t(k) * s.blockCount * 64;
    for (int b = 0; b < s.blockCount; ++b, blk += 64) {
        const Place p = blockPlaceOf(b, s.chromaFormat, field, s.width, s.chromaWidth);
        const int64_t at = (p.plane == 0 ? o.luma : o.chroma) + p.offset;
        uint8_t* rec = s.curRef->plane[p.plane] + at;
        const uint8_t* pred = s.predict.plane[p.plane] + at;
        // The prediction goes in first because the transform adds its residual to what rec holds;
        // an uncoded block is finished with this copy.
        for (int y = 0; y < 8; ++y) std::memcpy(rec + int64_t(y) * p.stride, pred + int64_t(y) * p.stride, 8);
        if (!(mb.cbp & (1 << (s.blockCount - 1 - b)))) continue;
        alignas(64) int16_t coefficients[64];
        qkz_enc::dequantNonIntraMasked(blk, coefficients, s.nonIntraMatrix, mb.mquant, s.mpeg1, masks[b]);
        idctAddBlock(rec, coefficients, p.stride);
    }
}

// Builds the table for a quantiser on first use and keeps it. A change of matrix or of the MPEG-1
// setting therefore needs the built flags cleared. Rows are indexed by mquant itself, up to 112,
// and null comes back when there is no table storage.
const int16_t* QKZ_VideoEncoder::nonIntraThresholdsOf(int mquant) {
    if (mquant < 1) mquant = 1;
    if (mquant > 112) mquant = 112;
    if (!s.nonIntraThresholds) return nullptr;
    int16_t* t = s.nonIntraThresholds + 64 * mquant;
    if (!s.nonIntraThresholdsBuilt[mquant]) {
        qkz_enc::nonIntraThresholds(s.nonIntraMatrix, mquant, s.mpeg1, t);
        s.nonIntraThresholdsBuilt[mquant] = 1;
    }
    return t;
}

const int16_t* QKZ_VideoEncoder::intraThresholdsOf(int mquant) {
    if (mquant < 1) mquant = 1;
    if (mquant > 112) mquant = 112;
    if (!s.intraThresholds) return nullptr;
    int16_t* t = s.intraThresholds + 64 * mquant;
    if (!s.intraThresholdsBuilt[mquant]) {
        // No MPEG-1 flag is needed: for intra blocks it changes only the upper limit of a level,
        // not where level 1 begins.
        qkz_enc::intraThresholds(s.intraMatrix, mquant, t);
        s.intraThresholdsBuilt[mquant] = 1;
    }
    return t;
}

void QKZ_VideoEncoder::reconstructIntraMacroblock(int k, const uint64_t* masks) {
    const QKZ_EncMacroblock& mb = s.mbinfo[k];
    const int i = k % s.mbWidth, j = k / s.mbWidth;
    const Origins o = originsOf(s, i, j);
    const bool field = mb.dctType != 0;
    // A block with a DC alone (and the mismatch bit MPEG-2 adds to it) takes its samples from a
    // table that the inverse transform itself filled, so the samples are the transform's.
    if (!s.dcOnlyBuilt) {
        alignas(64) int16_t blk[64];
        uint8_t pixels[64];
        for (int v = 0; v < 256; ++v) {
            std::memset(blk, 0, sizeof blk);
            blk[0] = int16_t(8 * v);
            // 8 * v is even, so MPEG-2 mismatch control would set this bit for every v.
            if (!s.mpeg1) blk[63] = 1;
            idctPutBlock(pixels, blk, 8);
            // The mismatch bit could make samples differ within a block; such a DC is marked and
            // takes the full transform instead.
            bool uniform = true;
            for (int n = 1; n < 64; ++n) uniform = uniform && pixels[n] == pixels[0];
            s.dcOnly[v] = pixels[0];
            s.dcOnlyUniform[v] = uniform;
        }
        s.dcOnlyBuilt = true;
    }
    int16_t* blk = s.blocks + int64_t(k) * s.blockCount * 64;
    for (int b = 0; b < s.blockCount; ++b, blk += 64) {
        const Place p = blockPlaceOf(b, s.chromaFormat, field, s.width, s.chromaWidth);
        const int64_t at = (p.plane == 0 ? o.luma : o.chroma) + p.offset;
        uint8_t* rec = s.curRef->plane[p.plane] + at;
        // The table is spaced in DC steps of 8, which only precision 0 has; finer precisions can
        // give values between its entries.
        if (masks[b] == 0 && s.intraDcPrecision == 0) {
            // A level of -28 gives v = 100, matching the coefficient -28 * 8 + 1024 = 800 = 8 *
            // 100. Sums outside 0 to 255 have no entry and fall through to the transform.
            const int v = blk[0] + 128;  // the quantised DC with the 128 prediction folded in
            if (v >= 0 && v < 256 && s.dcOnlyUniform[v]) {
                for (int y = 0; y < 8; ++y) std::memset(rec + int64_t(y) * p.stride, s.dcOnly[v], 8);
                continue;
            }
        }
        qkz_enc::dequantIntraMasked(blk, blk, s.intraDcPrecision, s.intraMatrix, mb.mquant, s.mpeg1, masks[b]);
        blk[0] = int16_t(blk[0] + 1024);
        idctPutBlock(rec, blk, p.stride);
    }
}
