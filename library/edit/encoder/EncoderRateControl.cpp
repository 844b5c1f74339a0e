// Rate control: a bit budget per group of pictures, a target per picture from the complexity of
// the three picture types, a virtual buffer per type that sets each macroblock's quantiser,
// modulated by spatial activity; and the VBV timing of the pictures, with the bounds that keep
// a constant-rate stream inside its declared buffer.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decode/mpeg/video/Requant.h"
#include "decode/pixel/EncoderKernels.h"
#include "edit/encoder/VideoEncoder.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

namespace {

const int kNonLinearScale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18,  20,  22,
                                 24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

// Value 0..112 -> the code of the smallest non-linear scale at or above it.
struct NonLinearMap {
    int code[113];
    NonLinearMap() {
        int c = 0;
        for (int v = 0; v <= 112; ++v) {
            while (kNonLinearScale[c] < v) ++c;
            code[v] = c;
        }
    }
};
const NonLinearMap kMap;

inline int64_t truncate(double v) { return int64_t(std::trunc(v)); }

}  // namespace

namespace qkz_enc {

int mapNonLinear(int value) { return kMap.code[value < 0 ? 0 : value > 112 ? 112 : value]; }

int nonLinearScale(int code) { return kNonLinearScale[code & 31]; }

}  // namespace qkz_enc

void QKZ_VideoEncoder::rcInitSequence() {
    const double br = s.bitRate, fr = s.frameRate;
    if (s.r == 0) s.r = truncate(2.0 * br / fr + 0.5);
    if (s.avgAct == 0) s.avgAct = 400.0;
    s.R = 0;
    if (s.Xi == 0) s.Xi = truncate(br * 160.0 / 115.0 + 0.5);
    if (s.Xp == 0) s.Xp = truncate(br * 60.0 / 115.0 + 0.5);
    if (s.Xb == 0) s.Xb = truncate(br * 42.0 / 115.0 + 0.5);
    s.TminI = truncate(br / fr);
    s.TminP = truncate(br / (4.0 * fr));
    s.TminB = truncate(br / (8.0 * fr));
    s.mbCount = s.mbWidth * s.mbHeight;
    if (s.d0i == 0) s.d0i = truncate(double(s.r) * 10.0 / 31.0 + 0.5);
    if (s.d0p == 0) s.d0p = truncate(double(s.r) * 10.0 / 31.0 + 0.5);
    if (s.d0b == 0) s.d0b = truncate(double(s.r) * 14.0 / 31.0 + 0.5);

    // The buffer as the headers declare it.
    const int64_t rateValue = int64_t(std::ceil(br * 0.0025));
    s.vbvRate = double(rateValue) * 400.0;
    s.vbvBits = int64_t(s.vbvBufferSize) * 16384;
    double most = s.vbvRate * 65534.0 / 90000.0;
    if (double(s.vbvBits) < most) most = double(s.vbvBits);
    s.vbvEffective = most - 32.0;
    s.decodingTime = 0;
    s.nextRefDelay = 0;
    s.tEOP = 0;
}

void QKZ_VideoEncoder::rcInitGOP(int np, int nb) {
    s.R += truncate(double(np + nb + 1) / s.frameRate * s.bitRate + 0.5);
    s.Np = np;
    s.Nb = nb;
}

void QKZ_VideoEncoder::rcTrialFirstPicture() {
    // The first picture would start from a fullness guessed before any picture was seen: the
    // same quantiser at every rate and for every material, which the picture's own feedback
    // corrects only towards its bottom. Coded once to a scratch buffer, it shows what it costs
    // at that quantiser; with the complexity as the product of bits and quantiser, the picture
    // then starts at the quantiser that meets its target. Nothing of the trial stays but that.
    if (s.r <= 0 || s.mbCount <= 0) return;
    const int64_t capacity =
        std::max<int64_t>(s.vbvBits / 4, int64_t(s.width) * s.height * 4) + 65536;
    std::vector<uint8_t> scratch(size_t(std::min<int64_t>(capacity, INT32_MAX)));
    QKZ_MemWtBS trial(scratch.data(), uint32_t(scratch.size()));
    QKZ_ErrorMark errors, warnings(qkzWarnings());
    const QKZ_EncoderState kept = s;
    s.bitBase = bitCount();
    s.out = &trial;
    s.writerStart = trial.tell() * 8 + (7 - trial.bitPos);
    writePicture();
    // Nothing to learn from a picture too plain to spend half its target at any quantiser.
    const bool usable = !trial.overflowed() && !s.pictureFailed && !errors.failed() && s.S > 0 && s.Q > 0 &&
                        s.T > 0 && s.shortfallBits == 0;
    const double quant = usable ? double(s.Q) / s.mbCount * double(s.S) / double(s.T) : 0;
    s = kept;
    errors.discard();
    warnings.discard();
    if (!usable) return;
    const double most = s.qScaleType ? 112.0 : 62.0;
    s.d0i = truncate(std::clamp(quant, 1.0, most) * double(s.r) / 62.0 + 0.5);
}

namespace {

// How far the P and B pictures of a span aimed at a floor may project past it before they are
// held to it.
constexpr double kFloorOverrun = 1.25;

}  // namespace

void QKZ_VideoEncoder::rcAimAtEnd() {
    s.endAimHeld = false;
    if (s.endDelay < 0 || s.nframes <= 0 || s.frameRate <= 0 || s.vbvRate <= 0) return;
    const double period = 1.0 / s.frameRate;
    // Pictures from this one to the last; every picture after the first is decoded one period
    // after the one before it, and so is the picture that follows the last.
    const int left = s.nframes - s.coded + 1;
    if (left <= 0) return;
    double after;
    if (s.decodingTime == 0) {
        const double first =
            s.startDelay >= 0 ? double(s.startDelay) / 90000.0 : double((s.vbvBits * 7) / 8) / s.vbvRate;
        after = first + left * period;
    } else {
        after = s.decodingTime + (left + 1) * period;
    }
    // The following stream's sequence and GOP headers arrive in front of its picture.
    constexpr double kHeaderBits = 2048.0;
    const double endBits = (after - double(s.endDelay) / 90000.0) * s.vbvRate - kHeaderBits;
    const double allowed = endBits - double(bitCount());
    const int inGroup = s.Np + s.Nb + (s.pictType == QKZ_PICTURE_I ? 1 : 0);
    const int64_t aimed = truncate(allowed * std::min(inGroup, left) / left);
    // A floor leaves a budget alone that already leaves the buffer at least that full, where
    // the P and B pictures so far, spent at their mean for every picture to come, would not
    // overrun it by more than the later ones of a span usually save (a dissolve's pictures get
    // cheaper as it goes).
    if (s.endAtLeast && aimed >= s.R &&
        (s.codedPB == 0 || double(s.spentPB) / double(s.codedPB) * double(left) <= kFloorOverrun * allowed))
        return;
    s.endAimHeld = true;
    // Held to a floor, the budget never grows.
    s.R = s.endAtLeast ? std::min(s.R, aimed) : aimed;
}

void QKZ_VideoEncoder::rcCapTargetToBuffer() {
    // The targets share the group's bits without regard to the buffer: a picture decoded
    // from a low buffer (the first I picture of a span that starts where a copy left the buffer
    // low) would take what the pictures after it need in time. It gets at most three quarters
    // of what the buffer holds at its decoding time.
    if (s.vbvRate <= 0 || s.frameRate <= 0) return;
    const double decode = s.decodingTime == 0 ? (s.startDelay >= 0 ? double(s.startDelay) / 90000.0
                                                                   : double((s.vbvBits * 7) / 8) / s.vbvRate)
                                              : s.decodingTime + 1.0 / s.frameRate;
    const double held = decode * s.vbvRate - double(bitCount());
    const int64_t most = truncate(0.75 * held);
    if (s.T > most) s.T = std::max(most, int64_t(0));
}

void QKZ_VideoEncoder::rcHoldToAim() {
    // A span aimed at an end is short, and a virtual buffer follows a smaller target only over
    // several pictures of its type: the picture starts no finer than the quantiser its type's
    // complexity gives for its target, so that it does not spend the end's bits.
    // The first picture starts where its trial put it.
    if (s.endDelay < 0 || (s.endAtLeast && !s.endAimHeld) || s.coded <= 1 || s.T <= 0 || s.r <= 0) return;
    const int64_t X = s.pictType == QKZ_PICTURE_I ? s.Xi : s.pictType == QKZ_PICTURE_P ? s.Xp : s.Xb;
    if (X <= 0) return;
    const double quant = std::min(2.0 * double(X) / double(s.T), s.qScaleType ? 112.0 : 62.0);
    s.d = std::max(s.d, truncate(quant * double(s.r) / 62.0 + 0.5));
}

void QKZ_VideoEncoder::rcInitPicture() {
    rcAimAtEnd();
    const double Xi = s.Xi > 0 ? double(s.Xi) : 1.0, Xp = s.Xp > 0 ? double(s.Xp) : 1.0,
                 Xb = s.Xb > 0 ? double(s.Xb) : 1.0, R = double(s.R);
    switch (s.pictType) {
        case QKZ_PICTURE_I:
            s.T = truncate(R / (1.0 + s.Np * Xp / Xi + s.Nb * Xb / (1.4 * Xi)) + 0.5);
            if (s.T < s.TminI) s.T = s.TminI;
            s.d = s.d0i;
            break;
        case QKZ_PICTURE_P:
            s.T = truncate(R / (s.Np + s.Nb * Xb / (1.4 * Xp)) + 0.5);
            if (s.T < s.TminP) s.T = s.TminP;
            s.d = s.d0p;
            break;
        default:
            s.T = truncate(R / (s.Nb + 1.4 * s.Np * Xp / Xb) + 0.5);
            if (s.T < s.TminB) s.T = s.TminB;
            s.d = s.d0b;
            break;
    }
    rcCapTargetToBuffer();
    rcHoldToAim();
    s.S = bitCount();
    s.stuffingBits = 0;
    s.shortfallBits = 0;
    s.Q = 0;

    const int w = s.width;
    const uint8_t* luma = s.curSrc->plane[0];
    const bool fields = !s.progressiveSequence;
    for (int j = 0, k = 0; j < s.mbHeight; ++j) {
        for (int i = 0; i < s.mbWidth; ++i, ++k) {
            const uint8_t* p = luma + int64_t(16 * j) * w + 16 * i;
            const double v = qkz_pixel::minimumSubblockVariance(p, w, fields);
            s.mbinfo[k].activity = v + 1.0;
        }
    }
    // The first picture has no previous picture's mean activity to scale by. The start value
    // stands unless this picture's own mean is above it: then every macroblock would be coded at
    // up to twice the quantiser the rate asks for (a detailed first picture, such as the I picture
    // that opens a fade over fine detail, lost 7 dB to it).
    if (!s.avgActSeeded) {
        double sum = 0;
        for (int k = 0; k < s.mbCount; ++k) sum += s.mbinfo[k].activity;
        s.avgAct = std::max(s.avgAct, sum / s.mbCount);
        s.avgActSeeded = true;
    }
    s.actsum = 0;
}

int QKZ_VideoEncoder::computeVBVDelay() {
    const double period = 1.0 / s.frameRate;
    double delay;
    if (s.pictType == QKZ_PICTURE_B) {
        delay = period;
    } else {
        delay = s.nextRefDelay;
        s.nextRefDelay = period;
    }
    const double arrived = double(bitCount()) / s.vbvRate;
    const bool first = s.decodingTime == 0;
    if (first) delay = s.startDelay >= 0 ? double(s.startDelay) / 90000.0 : double((s.vbvBits * 7) / 8) / s.vbvRate;
    s.decodingTime += delay;
    if (first && s.decodingTime > arrived + 65534.0 / 90000.0) {
        s.decodingTime = arrived + 65534.0 / 90000.0;
        ++s.countDelayCapped;
    }
    double ticks = std::trunc(90000.0 * (s.decodingTime - arrived));
    if (ticks < 0) ticks = 0;
    if (ticks > 65534) ticks = 65534;
    s.vbvDelay = int(ticks);
    // A decoder knows the first decoding time only to the tick the header carries.
    if (first) s.vbvTimeLag = (s.decodingTime - arrived) - ticks / 90000.0;
    s.underflowLimit = truncate((s.decodingTime - s.vbvTimeLag) * s.vbvRate);
    return s.vbvDelay;
}

int QKZ_VideoEncoder::rcInitialQuant() {
    const double r = s.r > 0 ? double(s.r) : 1.0;
    if (s.qScaleType) {
        int64_t m = truncate(double(s.d) * 62.0 / r + 0.5);
        if (m < 1) m = 1;
        if (m > 112) m = 112;
        return qkz_enc::nonLinearScale(qkz_enc::mapNonLinear(int(m)));
    }
    int64_t m = 2 * truncate(double(s.d) * 31.0 / r + 0.5);
    if (m < 2) m = 2;
    if (m > 62) m = 62;
    s.prevQuant = int(m);
    return int(m);
}

int QKZ_VideoEncoder::rcMacroblockQuant(int k, int sliceHeadersLeft) {
    QKZ_EncMacroblock& mb = s.mbinfo[k];
    const int64_t used = bitCount() - s.S;
    const double a = mb.activity;
    s.actsum += a;
    // Near the decoding time the rest of the picture gets the coarsest quantiser.
    const int64_t reserve = int64_t(8) * (s.blockCount + 1) * (s.mbCount - k) + int64_t(40) * sliceHeadersLeft;
    if (bitCount() + reserve >= s.underflowLimit) {
        ++s.countMaxQuant;
        const int q = s.qScaleType ? 112 : 62;
        if (!s.qScaleType) s.prevQuant = q;
        s.Q += q;
        return q;
    }
    const int64_t dj = s.d + used - int64_t(k) * (s.T / s.mbCount);
    const double Qj = double(dj) * 31.0 / double(s.r > 0 ? s.r : 1);
    const double n = (2.0 * a + s.avgAct) / (a + 2.0 * s.avgAct);
    const double m = Qj * n;
    if (s.qScaleType) {
        double v = std::trunc(2.0 * m + 0.5);
        if (v < 1) v = 1;
        if (v > 112) v = 112;
        const int q = qkz_enc::nonLinearScale(qkz_enc::mapNonLinear(int(v)));
        s.Q += q;
        return q;
    }
    double v = 2.0 * std::trunc(m + 0.5);
    int q;
    if (v < 2) {
        q = 2;
    } else {
        if (v > 62) v = 62;
        q = int(v);
        if (q >= 8 && std::abs(q - s.prevQuant) <= 4) q = s.prevQuant;
    }
    s.prevQuant = q;
    s.Q += q;
    return q;
}

void QKZ_VideoEncoder::rcPadPicture() {
    // A picture short of half its target is charged that half, so that the rate control does
    // not hand the saving to the pictures after it (they would outrun the buffer). The bits are
    // not written: zero stuffing goes in only against an overflow (vbvFinishPicture), and the
    // buffer keeps what a padded picture would have drained.
    const int64_t bits = bitCount() - s.S;
    if (bits >= s.T / 2) return;
    int64_t words = (s.T - 2 * bits) / 32;
    const int64_t room = (s.underflowLimit - bitCount()) / 32;
    if (words > room) {
        words = room > 0 ? room : 0;
        ++s.countPadStopped;
    }
    s.shortfallBits = 32 * words;
}

void QKZ_VideoEncoder::vbvFinishPicture(bool lastPicture) {
    if (!lastPicture) {
        alignBits();
        // Bits that will have arrived by the next decoding time beyond what the buffer keeps.
        const double excess = (s.decodingTime + 1.0 / s.frameRate) * s.vbvRate - double(bitCount()) - s.vbvEffective;
        if (excess > 0) {
            int64_t words = int64_t(std::ceil(excess / 32.0));
            const int64_t room = (s.underflowLimit - bitCount()) / 32;
            if (words > room) words = room > 0 ? room : 0;
            if (words > 0) ++s.countOverflowPads;
            if (s.variableFill) {
                s.bitBase += 32 * words;
                s.forgottenBits += 32 * words;
            } else {
                for (int64_t w = 0; w < words; ++w) s.out->put32(0);
            }
            s.stuffingBits += 32 * words;
        }
    }
    if (bitCount() > s.underflowLimit) {
        ++s.countUnderflows;
        char text[64];
        std::snprintf(text, sizeof text, "VBV buffer underflow in picture %d", s.coded - 1);
        QKZ_PUSH_WARNING(text, "VideoEncoder", "encodePicture");
    }
}

void QKZ_VideoEncoder::rcUpdatePicture() {
    // Stuffing against an overflow fills a channel the buffer cannot take in: counted as
    // spent, it would raise the quantiser of the pictures after it. The shortfall of a short
    // picture is counted as spent.
    s.S = bitCount() - s.S - s.stuffingBits + s.shortfallBits;
    s.R -= s.S;
    if (s.pictType != QKZ_PICTURE_I) {
        s.spentPB += s.S;
        ++s.codedPB;
    }
    const int64_t X = truncate(double(s.S) * (0.5 * s.Q / s.mbCount) + 0.5);
    s.d += s.S - s.T;
    if (s.d < 0) s.d = 0;
    s.avgAct = s.actsum / s.mbCount;
    switch (s.pictType) {
        case QKZ_PICTURE_I:
            s.Xi = X;
            s.d0i = s.d;
            seedPredictedFullness();
            break;
        case QKZ_PICTURE_P:
            s.Xp = X;
            s.d0p = s.d;
            s.predictedFullnessSet[0] = true;
            s.Np -= 1;
            break;
        default:
            s.Xb = X;
            s.d0b = s.d;
            s.predictedFullnessSet[1] = true;
            s.Nb -= 1;
            break;
    }
}

void QKZ_VideoEncoder::seedPredictedFullness() {
    // The sequence's seeds are guesses made before any picture was seen, the same quantiser at
    // every rate: a P or B picture that starts from them codes far coarser (or finer) than the
    // material takes, and the virtual buffer needs several pictures to find it, so the first
    // pictures of every coded span would be the worst. The I picture shows the quantiser this
    // material takes at this rate; the predicted pictures start at it, B pictures 1.4 times as
    // coarse, the ratio their targets assume. The quantiser is about 62 d / r.
    // A picture that could not spend half its target (black, a flat still) shows nothing of the
    // material to come.
    if (s.mbCount <= 0 || s.r <= 0 || s.shortfallBits > 0) return;
    const double quant = double(s.Q) / s.mbCount;
    if (!s.predictedFullnessSet[0]) s.d0p = truncate(quant * double(s.r) / 62.0 + 0.5);
    if (!s.predictedFullnessSet[1]) s.d0b = truncate(1.4 * quant * double(s.r) / 62.0 + 0.5);
}

void QKZ_VideoEncoder::rcMarkEndOfPicture() { s.tEOP = double((bitCount() + 7) / 8 * 8) / s.bitRate; }
