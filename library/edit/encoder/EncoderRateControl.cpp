// Rate control: a bit budget per group of pictures, a target per picture from the complexity of
// the three picture types, a virtual buffer per type that sets each macroblock's quantiser,
// modulated by spatial activity; and the VBV timing of the pictures, with the bounds that keep
// a constant-rate stream inside its declared buffer.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "decode/mpeg/video/Requant.h"
#include "edit/encoder/EncoderKernels.h"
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

void QKZ_VideoEncoder::rcInitPicture() {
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
            const double v = qkz_enc::minimumSubblockVariance(p, w, fields);
            s.mbinfo[k].activity = v + 1.0;
        }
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
            for (int64_t w = 0; w < words; ++w) s.out->put32(0);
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
    const int64_t X = truncate(double(s.S) * (0.5 * s.Q / s.mbCount) + 0.5);
    s.d += s.S - s.T;
    if (s.d < 0) s.d = 0;
    s.avgAct = s.actsum / s.mbCount;
    switch (s.pictType) {
        case QKZ_PICTURE_I:
            s.Xi = X;
            s.d0i = s.d;
            break;
        case QKZ_PICTURE_P:
            s.Xp = X;
            s.d0p = s.d;
            s.Np -= 1;
            break;
        default:
            s.Xb = X;
            s.d0b = s.d;
            s.Nb -= 1;
            break;
    }
}

void QKZ_VideoEncoder::rcMarkEndOfPicture() { s.tEOP = double((bitCount() + 7) / 8 * 8) / s.bitRate; }
