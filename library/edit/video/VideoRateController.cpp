/*
 * Shares a target bit rate among the pictures of each GOP and gives the encoder a size to aim for.
 * startSegment picks the mode and effective rate, startGOP or startCopyGOP opens a GOP,
 * targetBytes sizes a picture, and pictureDone books what it really took. The bit account
 * `s.remaining` links these calls: startGOP credits a GOP's allocation, pictureDone debits the
 * written bits, and what is left carries into the next GOP. Live values have saved twins, from
 * which foldGOP, undoPicture and restoreGOPState step back when a GOP stays empty or a picture or
 * GOP is done again.
 */
#include "edit/video/VideoRateController.h"

#include <cmath>

#include "kernel/Saturate.h"

using qkz_num::saturatingAdd;
using qkz_num::saturatingSub;
using qkz_num::toInt32;

namespace {

// NaN fails the first comparison and infinity the second, so one test covers every rate unfit as a
// divisor.
bool positiveFinite(double v) { return v > 0.0 && std::isfinite(v); }

// a / b, NaN for b = 0 (no division by zero, and the NaN fails every later test).
double quotient(double a, double b) { return b != 0.0 ? a / b : NAN; }

}  // namespace

// An unusable rate or frame rate leaves kNoControl, which startSegment never changes. Otherwise,
// at 4,000,000 bit/s and 25 frames/s, an average picture has 160,000 bits, minTarget is an eighth
// of that (20,000 bits), and reaction a quarter (40,000).
QKZ_VideoRateController::QKZ_VideoRateController(int32_t targetBitRate, float frameRate) {
    s.targetRate = targetBitRate;
    s.effRate = targetBitRate;
    s.frameRate = frameRate;
    if (targetBitRate <= 0 || !positiveFinite(frameRate)) {
        s.mode = kNoControl;
        return;
    }
    s.mode = kRatio;
    seedComplexities(targetBitRate);
    s.minTarget = toInt32(targetBitRate / (double(frameRate) * 8.0));
    s.reaction = perFrame(targetBitRate) * 0.25;
    s.fullnessI = s.reaction * (10.0 / 31.0);
    s.fullnessP = s.fullnessI * 1.0;
    s.fullnessB = s.fullnessI * 1.4;
    // The saved twins must start equal to the live values, because the first startGOP finds no
    // picture done and loads the live ones from them.
    s.savedComplexityI = s.complexityI;
    s.savedComplexityP = s.complexityP;
    s.savedComplexityB = s.complexityB;
    s.savedFullnessI = s.fullnessI;
    s.savedFullnessP = s.fullnessP;
    s.savedFullnessB = s.fullnessB;
}

double QKZ_VideoRateController::perFrame(double bits) const {
    return positiveFinite(s.frameRate) ? bits / double(s.frameRate) : 0.0;
}

// In 64 bits: 32-bit products overflow above 13.4 Mbit/s (160 x rate), 35.8 (60 x) and 51.1
// (42 x), and would give negative complexities for MP@ML and 4:2:2 material.
void QKZ_VideoRateController::seedComplexities(int32_t rate) {
    const double oneOver115 = 1.0 / 115.0;
    s.complexityI = double(160 * int64_t(rate)) * oneOver115;
    s.complexityP = double(60 * int64_t(rate)) * oneOver115;
    s.complexityB = double(42 * int64_t(rate)) * oneOver115;
}

// Settles the GOP being left, so it must run before copyGOP or picturesDone change. A GOP without
// pictures gives its allocation back by returning to savedRemaining. An encoded GOP with pictures
// needs nothing, as startGOP credited it in advance.
void QKZ_VideoRateController::foldGOP(bool restoreRatio, bool restoreCounts) {
    if (s.picturesDone == 0) {
        s.remaining = s.savedRemaining;
        if (restoreRatio && s.picturesLeft > 0) s.ratio = s.savedRatio;
        if (restoreCounts) {
            s.countedPictures = s.savedCountedPictures;
            s.countedGOPs = s.savedCountedGOPs;
            s.countedBytes = s.savedCountedBytes;
        }
    } else if (s.picturesDone > 0 && s.copyGOP) {
        // A copied GOP spent what it spent; its pictures earn their share of the rate.
        s.savedRemaining = s.remaining;
        if (restoreRatio) s.savedRatio = s.ratio;
        // pictureDone has already debited the copied bits. Twelve copied pictures at 4,000,000
        // bit/s and 25 frames/s are credited 1,920,000 bits here, so only the difference from the
        // rate carries on.
        s.remaining = toInt32(perFrame(double(s.effRate) * s.picturesDone) + s.remaining);
    }
}

void QKZ_VideoRateController::startSegment(int32_t sourceBitRate, bool continuing) {
    s.continuing = continuing;
    foldGOP(false, true);
    // An undoPicture after this point must not put the previous segment's fullness over the values
    // set below.
    undoSavedValid = false;

    s.effRate = s.targetRate;
    s.minTarget = positiveFinite(s.frameRate) ? toInt32(s.targetRate / (double(s.frameRate) * 8.0)) : 0;

    // A continuing segment works at the rate really delivered, once more than half a second and at
    // least two GOPs are counted. With 50 pictures at 25 frames/s and 900,000 bytes, two seconds
    // give 3,600,000 bit/s. minTarget still follows the target rate.
    if (continuing && s.countedPictures > 0 && double(s.countedPictures) > double(s.frameRate) * 0.5 &&
        s.countedGOPs > 1 && s.countedBytes > 0 && positiveFinite(s.frameRate)) {
        const double seconds = double(s.countedPictures) / double(s.frameRate);
        s.effRate = toInt32(double(s.countedBytes) * 8.0 / seconds);
    }

    // After a copied GOP, or at a fresh start, the bit account and fullness begin anew. This reads
    // the copyGOP flag of the segment just left, so the flag is cleared only at the end.
    if (s.copyGOP || !continuing) {
        s.savedComplexityI = s.complexityI;
        s.savedComplexityP = s.complexityP;
        s.savedComplexityB = s.complexityB;
        s.remaining = 0;
        s.savedRemaining = 0;
        s.avgQuant = 0.0;
        s.savedAvgQuant = 0.0;
        s.reaction = perFrame(s.effRate) * 0.25;
        s.fullnessI = s.reaction * 0.3125;
        s.fullnessP = s.fullnessI * 1.0;
        s.fullnessB = s.fullnessI * 1.4;
        s.savedFullnessI = s.fullnessI;
        s.savedFullnessP = s.fullnessP;
        s.savedFullnessB = s.fullnessB;
    } else {
        // With picturesDone cleared below, the next GOP start reloads remaining from this twin;
        // without this line the carry-over would be lost.
        s.savedRemaining = s.remaining;
    }

    s.sourceRate = sourceBitRate;
    if (s.mode != kNoControl) {
        // In double: "2 Mbit/s over 6 Mbit/s gives TM5" needs (6 - 2) / 6 exactly above 0.5.
        const bool farBelow = s.effRate < s.sourceRate &&
                              (double(s.sourceRate) - double(s.effRate)) / double(s.sourceRate) > 0.5;
        // Exactly half the source rate, such as 3 over 6 Mbit/s, is not above 0.5 and stays with
        // kRatio.
        s.mode = (s.sourceRate == 0 || farBelow) ? kTM5 : kRatio;
    }

    // A continuing segment that follows an encoded GOP and has a source rate matches no branch
    // here and keeps its ratio and limits.
    if (s.copyGOP && continuing) {
        s.ratio = 1.0f;
        s.ratioMax = 1.3f;
        s.ratioMin = 0.7f;
    } else if (s.sourceRate == 0 && s.mode != kNoControl) {
        s.ratio = 0.0f;
    } else if (!continuing) {
        // With 4 Mbit/s over a 5 Mbit/s source the ratio is 0.8 and may move between 0.5 and 1.1.
        // kNoControl is tested first because its source rate may be 0.
        s.ratio = s.mode == kNoControl ? 1.0f : float(double(s.effRate) / double(s.sourceRate));
        s.ratioMax = s.ratio + 0.3f;
        s.ratioMin = s.ratio - 0.3f;
    }
    s.savedRatio = s.ratio;

    seedComplexities(s.effRate);
    // The finished counts are kept because foldGOP brings them back if the next segment starts
    // with no picture done in the current GOP.
    s.savedCountedPictures = s.countedPictures;
    s.savedCountedGOPs = s.countedGOPs;
    s.savedCountedBytes = s.countedBytes;
    s.countedPictures = 0;
    s.countedGOPs = 0;
    s.countedBytes = 0;
    s.picturesDone = 0;
    s.pDone = 0;
    s.bDone = 0;
    s.copyGOP = false;
}

void QKZ_VideoRateController::startCopyGOP() {
    foldGOP(true, false);
    s.countedGOPs = saturatingAdd(s.countedGOPs, 1);
    s.copyGOP = true;
    s.picturesDone = 0;
    s.pDone = 0;
    s.bDone = 0;
}

void QKZ_VideoRateController::startGOP(int32_t pictures, int32_t pPictures, int32_t bPictures, int32_t bytes) {
    s.gopBytesLeft = bytes;
    // Taken before picturesDone is cleared; the mode branches below need it to tell an abandoned
    // GOP from a finished one.
    const bool nothingDone = s.picturesDone == 0;
    foldGOP(true, false);
    const int32_t r0 = s.remaining;
    s.copyGOP = false;
    if (nothingDone) s.remaining = s.savedRemaining;

    // The GOP's allocation G = effRate x N / frameRate, with the products in single precision.
    s.savedRemaining = s.remaining;
    float allocation = 0.0f;
    if (positiveFinite(s.frameRate)) allocation = float(double(s.effRate) * pictures) * (1.0f / s.frameRate);
    // savedRemaining now holds the account before this credit, so foldGOP and restoreGOPState can
    // withdraw the whole allocation.
    s.remaining = toInt32(double(allocation) + s.remaining);

    s.picturesLeft = pictures;
    s.pLeft = pPictures;
    s.bLeft = bPictures;
    s.picturesDone = 0;
    s.pDone = 0;
    s.bDone = 0;

    switch (s.mode) {
        case kTM5:
            if (nothingDone) {
                // The previous GOP produced nothing, so whatever was changed since its start is
                // dropped before the twins are taken again.
                s.complexityI = s.savedComplexityI;
                s.complexityP = s.savedComplexityP;
                s.complexityB = s.savedComplexityB;
                s.fullnessI = s.savedFullnessI;
                s.fullnessP = s.savedFullnessP;
                s.fullnessB = s.savedFullnessB;
                s.avgQuant = s.savedAvgQuant;
            }
            s.savedComplexityI = s.complexityI;
            s.savedComplexityP = s.complexityP;
            s.savedComplexityB = s.complexityB;
            break;
        case kRatio: {
            if (nothingDone) s.ratio = s.savedRatio;
            s.savedRatio = s.ratio;
            double ratio = s.ratio;
            if (bytes > 0 && pictures > 3) {
                // Bits available over bits in the source: 1,920,000 remaining against 300,000
                // source bytes (2,400,000 bits) gives 0.8.
                ratio = double(s.remaining) / (double(bytes) * 8.0);
            } else if (!s.continuing) {
                // R0 / (effRate x N) has no meaning for an empty GOP or without a rate; N = 0
                // gave NaN, which no clamp catches.
                double carried = 0.0;
                if (pictures > 0 && s.effRate > 0) carried = double(r0) / (double(s.effRate) * pictures);
                const double perSecond = positiveFinite(s.frameRate) ? 1.0 / double(s.frameRate) : 0.0;
                ratio = double(s.effRate) / double(s.sourceRate) + carried * perSecond * 0.5;
            }
            // NaN would pass both limit tests below unchanged, so the previous ratio stands in for
            // it.
            if (std::isnan(ratio)) ratio = s.ratio;
            if (ratio > s.ratioMax) ratio = s.ratioMax;
            if (ratio < s.ratioMin) ratio = s.ratioMin;
            s.ratio = float(ratio);
            break;
        }
        default:
            s.ratio = 1.0f;
            break;
    }
    s.countedGOPs = saturatingAdd(s.countedGOPs, 1);
}

// Returns bytes, though the stored targets and minTarget are in bits. The result is -1 when the
// GOP has no picture left, and 0 without rate control, where the lower bound does not apply.
int32_t QKZ_VideoRateController::targetBytes(int32_t type, int32_t sizeHint) {
    s.gopBytesLeft = saturatingSub(s.gopBytesLeft, sizeHint);
    if (s.picturesLeft == 0) return -1;

    double bits = -1.0;
    int32_t* stored = type == 1 ? &s.targetI : type == 2 ? &s.targetP : type == 3 ? &s.targetB : nullptr;
    switch (s.mode) {
        case kNoControl:
            if (stored) *stored = 0;
            return 0;
        case kTM5: {
            const double np = s.pLeft, nb = s.bLeft;
            const double xi = s.complexityI, xp = s.complexityP, xb = s.complexityB;
            double denominator;
            if (type == 1)
                denominator = 1.0 + quotient(np * xp, xi * 1.0) + quotient(nb * xb, xi * 1.4);
            else if (type == 2 && s.pLeft != 0)
                denominator = np + quotient(nb * 1.0 * xb, 1.4 * xp);
            else if (type == 3 && s.bLeft != 0)
                denominator = nb + quotient(np * 1.4 * xp, 1.0 * xb);
            else
                break;  // no picture of the type left, or no type: -1, hence the lower bound
            // An empty or negative share (Np = -1 in a one- or two-picture last GOP makes the B
            // denominator exactly 0) or a zero complexity has no TM5 answer: the lower bound.
            const double t = positiveFinite(denominator) ? double(s.remaining) / denominator : NAN;
            bits = std::isfinite(t) ? std::trunc(t) : s.minTarget;
            break;
        }
        default:
            if ((type == 2 && s.pLeft == 0) || (type == 3 && s.bLeft == 0)) break;
            // A 50,000 byte source picture at ratio 0.8 aims for 320,000 bits, returned as 40,000
            // bytes.
            bits = std::trunc(double(sizeHint) * double(s.ratio) * 8.0);
            break;
    }
    int32_t target = toInt32(bits);
    // Stored before the lower bound applies, so it may be smaller than the returned target, or -1.
    if (stored) *stored = target;
    if (target <= s.minTarget) target = s.minTarget;
    return target / 8;
}

// Call once per written picture, copied or encoded. The P and B counts must fall here, because the
// next targetBytes divides the remaining bits by them.
void QKZ_VideoRateController::pictureDone(int32_t type, int32_t bytes, double quantiser) {
    const int64_t bits = int64_t(bytes) * 8;
    s.remaining = qkz_num::clampToInt32(int64_t(s.remaining) - bits);
    s.picturesLeft = saturatingSub(s.picturesLeft, 1);
    s.picturesDone = saturatingAdd(s.picturesDone, 1);
    s.lastBytes = bytes;
    lastType = type;
    lastCounted = false;

    if (!s.copyGOP) {
        // Complexity is bits times quantiser; without a usable quantiser the type's last value
        // stays.
        const bool known = quantiser != 0.0 && std::isfinite(quantiser);
        const double complexity = double(bits) * quantiser;
        if (type == 1) {
            if (known) s.complexityI = complexity;
        } else if (type == 2) {
            if (known) s.complexityP = complexity;
            s.pLeft = saturatingSub(s.pLeft, 1);
            s.pDone = saturatingAdd(s.pDone, 1);
            lastCounted = true;
        } else if (type == 3) {
            if (known) s.complexityB = complexity;
            s.bLeft = saturatingSub(s.bLeft, 1);
            s.bDone = saturatingAdd(s.bDone, 1);
            lastCounted = true;
        }
    }

    if (s.fullnessI < 0.0) s.fullnessI = 0.0;
    if (s.fullnessP < 0.0) s.fullnessP = 0.0;
    if (s.fullnessB < 0.0) s.fullnessB = 0.0;

    // Keeps the twins as they were before the commit below, one picture deep, for undoPicture.
    undoSavedFullnessI = s.savedFullnessI;
    undoSavedFullnessP = s.savedFullnessP;
    undoSavedFullnessB = s.savedFullnessB;
    undoSavedAvgQuant = s.savedAvgQuant;
    undoSavedValid = true;
    if (s.mode == kTM5) {
        s.savedFullnessI = s.fullnessI;
        s.savedFullnessP = s.fullnessP;
        s.savedFullnessB = s.fullnessB;
        s.savedAvgQuant = s.avgQuant;
    }

    s.countedPictures = saturatingAdd(s.countedPictures, 1);
    s.countedBytes = saturatingAdd<int64_t>(s.countedBytes, bytes);
}

void QKZ_VideoRateController::undoPicture() {
    // Clearing lastBytes makes a second call do nothing, so only one picture can be taken back.
    // Live complexity and fullness stay as they are until restoreGOPState reloads them.
    if (s.lastBytes <= 0) return;
    s.remaining = qkz_num::clampToInt32(int64_t(s.remaining) + int64_t(s.lastBytes) * 8);
    s.countedPictures = saturatingSub(s.countedPictures, 1);
    s.countedBytes = saturatingSub<int64_t>(s.countedBytes, s.lastBytes);
    s.picturesDone = saturatingSub(s.picturesDone, 1);
    s.picturesLeft = saturatingAdd(s.picturesLeft, 1);
    s.lastBytes = 0;
    // The picture's share of Np/Nb and its commit of the saved fullness come back too, so that
    // restoreGOPState finds the fullness of the GOP start.
    if (lastCounted) {
        if (lastType == 2) {
            s.pLeft = saturatingAdd(s.pLeft, 1);
            s.pDone = saturatingSub(s.pDone, 1);
        } else if (lastType == 3) {
            s.bLeft = saturatingAdd(s.bLeft, 1);
            s.bDone = saturatingSub(s.bDone, 1);
        }
        lastCounted = false;
    }
    if (undoSavedValid) {
        s.savedFullnessI = undoSavedFullnessI;
        s.savedFullnessP = undoSavedFullnessP;
        s.savedFullnessB = undoSavedFullnessB;
        s.savedAvgQuant = undoSavedAvgQuant;
        undoSavedValid = false;
    }
}

// Withdraws the open GOP's allocation and its count, so it can be started again. Picture and byte
// counts are left to undoPicture, and the ratio to startGOP.
void QKZ_VideoRateController::restoreGOPState() {
    s.remaining = s.savedRemaining;
    s.complexityI = s.savedComplexityI;
    s.complexityP = s.savedComplexityP;
    s.complexityB = s.savedComplexityB;
    s.fullnessI = s.savedFullnessI;
    s.fullnessP = s.savedFullnessP;
    s.fullnessB = s.savedFullnessB;
    s.avgQuant = s.savedAvgQuant;
    s.countedGOPs = saturatingSub(s.countedGOPs, 1);
}

// Hands out a reference so the caller can update the fullness in place; pictureDone later raises
// negative values to 0. For an unknown type, writes land in a scratch value that is zeroed on each
// such call.
double& QKZ_VideoRateController::fullness(int32_t type) {
    switch (type) {
        case 1:
            return s.fullnessI;
        case 2:
            return s.fullnessP;
        case 3:
            return s.fullnessB;
        default:
            scratchFullness = 0.0;
            return scratchFullness;
    }
}
