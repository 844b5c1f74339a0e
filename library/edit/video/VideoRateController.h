// The video rate controller: the size target of every picture that a video segment source
// re-encodes or re-quantises, so that the output keeps its bit rate across copied, requantised,
// edited and encoded segments.
//
// A stateful model after MPEG-2 Test Model 5: R, the bits left for the current GOP, carried from
// GOP to GOP; global complexities X per picture type seeded with 160, 60 and 42 x rate / 115;
// virtual-buffer fullness d per type with Kp = 1.0 and Kb = 1.4; and a lower bound of
// rate / (8 x frame rate) bits per picture. Three modes: 0 TM5, 1 ratio (a picture's target is
// its source size times a ratio, when the rate changes little), 2 no control (every target 0).
// The macroblock part of TM5 is the picture writer's (QKZ_Picture::write and its kin), which
// reads and updates the fullness of its picture type and reports its average quantiser through
// the references fullness() and avgQuant(); the writer keeps its own units for them.
//
// Rates are bit/s, R, X, d and targets bits, picture sizes bytes. Picture types are the MPEG
// coding types 1 I, 2 P, 3 B. Every double-to-int conversion saturates to the int range. The
// editor owns one controller per edit and hands it to every video segment source. A plain
// class; main thread only.
#pragma once

#include <cstdint>

class QKZ_VideoRateController {
public:
    enum Mode : int32_t { kTM5 = 0, kRatio = 1, kNoControl = 2 };

    // Every field of the model; tests compare it whole.
    struct State {
        double reaction = 0.0;   // TM5 reaction parameter r
        double fullnessI = 0.0;  // virtual-buffer fullness d per type
        double fullnessP = 0.0;
        double fullnessB = 0.0;
        double avgQuant = 0.0;   // average quantiser of the last re-encoded picture
        int32_t mode = kRatio;
        bool copyGOP = false;    // the current GOP is a pass-through GOP
        int32_t sourceRate = 0;  // of the source segment; 0 none given
        int32_t targetRate = 0;  // output
        int32_t effRate = 0;     // used for allocations
        bool continuing = false;
        float frameRate = 0.0f;
        int32_t remaining = 0;   // R
        int64_t countedBytes = 0;   // since the last startSegment
        int32_t countedGOPs = 0;
        int32_t countedPictures = 0;
        int32_t targetI = 0;     // last target per type, bits
        int32_t targetP = 0;
        int32_t targetB = 0;
        double complexityI = 0.0;  // X per type
        double complexityP = 0.0;
        double complexityB = 0.0;
        int32_t lastBytes = 0;   // bytes of the last picture reported
        int32_t savedRemaining = 0;
        double savedComplexityI = 0.0;  // taken at GOP starts and after TM5 pictures
        double savedComplexityP = 0.0;
        double savedComplexityB = 0.0;
        double savedFullnessI = 0.0;
        double savedFullnessP = 0.0;
        double savedFullnessB = 0.0;
        double savedAvgQuant = 0.0;
        int32_t savedCountedPictures = 0;  // taken at startSegment
        int32_t savedCountedGOPs = 0;
        int64_t savedCountedBytes = 0;
        float ratio = 1.0f;
        float ratioMax = 1.0f;
        float ratioMin = 1.0f;
        float savedRatio = 1.0f;
        int32_t picturesLeft = 0;  // N, Np, Nb: pictures of the GOP not yet reported
        int32_t pLeft = 0;
        int32_t bLeft = 0;
        int32_t picturesDone = 0;  // pictures of the GOP reported
        int32_t pDone = 0;
        int32_t bDone = 0;
        int32_t gopBytesLeft = 0;  // source bytes of the GOP not yet asked for
        int32_t minTarget = 0;     // TM5's lower bound, bits

        bool operator==(const State&) const = default;
    };

    // targetRate = effRate = `targetBitRate`, mode 1, fullness d = r x 10/31 (P x 1.0, B x 1.4)
    // with r = rate / frameRate x 0.25, X = 160, 60, 42 x rate / 115, minTarget = rate /
    // (8 x frameRate), ratios 1.0. A rate or frame rate not above 0 gives mode 2: every target
    // 0, the other fields 0 (ratios 1.0, the frame rate stored).
    QKZ_VideoRateController(int32_t targetBitRate, float frameRate);

    // A segment (or part of one) begins at the given source rate (0: none). Folds the current
    // GOP; measures the delivered rate when continuing; restarts TM5 (R 0, d = r x 0.3125) after
    // a copy or when not continuing; picks mode 0 when the source rate is 0 or the target is
    // less than half of it, else 1 (mode 2 stays); sets the ratio and its clamps.
    void startSegment(int32_t sourceBitRate, bool continuing);
    // A GOP of a pass-through copy begins.
    void startCopyGOP();
    // A rate-controlled GOP of N pictures (Np P, Nb B, `bytes` source bytes) begins: R grows by
    // effRate x N / frameRate (single-precision products); mode 1 sets the ratio from the GOP's
    // bytes (N > 3) or from the rates.
    void startGOP(int32_t pictures, int32_t pPictures, int32_t bPictures, int32_t bytes);
    // Target of the next picture of `type`, bytes; `sizeHint` is its source size in bytes. -1
    // only when no picture of the GOP is left; mode 2 gives 0; otherwise at least minTarget / 8.
    int32_t targetBytes(int32_t type, int32_t sizeHint);
    // A picture of `type` was delivered with `bytes` (accounting size) at average quantiser q.
    void pictureDone(int32_t type, int32_t bytes, double quantiser);
    // Takes back the last pictureDone (once).
    void undoPicture();
    // Back to the rate state at the start of the current GOP: R, the complexities, the fullness,
    // avgQuant, one GOP fewer counted.
    void restoreGOPState();

    // The fullness of a picture type (1, 2, 3) and the average quantiser, for the picture
    // writer's `double& rateState, double& meanQuantiser`. Another type gives a scratch value
    // that the model never reads.
    double& fullness(int32_t type);
    double& avgQuant() { return s.avgQuant; }

    const State& state() const { return s; }
    int32_t mode() const { return s.mode; }

private:
    // The first part of startSegment, startCopyGOP and startGOP.
    void foldGOP(bool restoreRatio, bool restoreCounts);
    // X = 160, 60, 42 x rate / 115, the products in 64 bits.
    void seedComplexities(int32_t rate);
    // Bits of `rate` per frame; 0 without a frame rate.
    double perFrame(double bits) const;

    State s;
    double scratchFullness = 0.0;
    // What undoPicture needs beyond the model's fields: the type of the last picture, whether
    // it counted in Np/Nb, and the saved fullness and quantiser before its pictureDone.
    int32_t lastType = 0;
    bool lastCounted = false;
    double undoSavedFullnessI = 0.0;
    double undoSavedFullnessP = 0.0;
    double undoSavedFullnessB = 0.0;
    double undoSavedAvgQuant = 0.0;
    bool undoSavedValid = false;
};
