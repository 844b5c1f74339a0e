// Block measures and the logarithmic search used when macroblocks are predicted again from
// references they were not coded with. They work on 8-bit luminance planes with half-sample
// positions (x2, y2) = 2 x sample position, + 1 for a half position.
#pragma once

#include <cstdint>

// Errors start here (no candidate yet); below kGoodEnoughError a prediction is always accepted.
inline constexpr uint32_t kNoCandidateError = 65536;
inline constexpr uint32_t kGoodEnoughError = 2304;
// The error of a direction without a reference: it never wins.
inline constexpr uint32_t kMissingError = 0xFFFFFFFFu;

// v / 2 rounded up for v >= 2, truncated toward zero below 2 (1 -> 0, 3 -> 2, -3 -> -1).
int halveMotionVector(int v);

// Sum over a block 16 wide and `rows` high of (prediction - current)^2; the prediction is A,
// (A+B+1)>>1, (A+C+1)>>1 or (A+B+C+D+2)>>2 by the half flags (B right of A, C one stride
// below, D right of C). The current block and the reference share the stride.
uint32_t halfPelSquaredError(int rows, const uint8_t* current, int xHalf, const uint8_t* reference, int stride,
                             int yHalf);

// Sum of |(p1 + p2 + 1) >> 1 - current| with each p the four-point average of its reference at
// its half flags; the argument layout of bidirSquaredError (second reference's x flag first).
uint32_t bidirSAD(int secondXHalf, int firstXHalf, int stride, const uint8_t* first, const uint8_t* second,
                  const uint8_t* current, int firstYHalf, int secondYHalf, int rows);

class QKZ_Macroblock;
class QKZ_YbrImage;

// The motion estimation of one macroblock against the references that remain. All operations
// are stateless.
class QKZ_Motion {
public:
// Nine-point search with a shrinking window, then a half-sample refinement, for the block of
// 16 x height samples at current (rows `stride` apart) whose sample position is (x, y), within
// +-rangeX, +-rangeY of it, clipped to a reference plane of width x height samples whose rows
// are `stride` apart. Returns the error of the best position and its (x2, y2). The current
// block is copied to the stack; nothing is allocated.
static uint32_t logSearch(const uint8_t* current, int stride, const uint8_t* reference, int x, int y, int rangeX,
                          int rangeY, int height, int planeWidth, int planeHeight, int& x2, int& y2);

// Frame and field candidates of one reference for the macroblock whose top-left luminance
// sample is (x, y): the frame search, and each field of the block searched in both fields
// of the reference.
struct Candidates {
    int frameX2 = 0, frameY2 = 0;
    uint32_t frameError = kNoCandidateError;
    int fieldX2[2] = {}, fieldY2[2] = {};  // field half samples, per field of the block
    int fieldSelect[2] = {};               // the chosen reference field per field of the block
    uint32_t fieldError = kNoCandidateError;
    // All four: [field of the block][reference field].
    int allX2[2][2] = {}, allY2[2][2] = {};
    uint32_t allError[2][2] = {};
};
static void frameFieldSearch(const uint8_t* reference, const uint8_t* current, int x, int y, int range, int width,
                             int height, Candidates& out);

// Range of every direction and component (samples), then the decision for a frame picture.
static bool estimate(const QKZ_YbrImage* forward, bool forwardChanged, const QKZ_YbrImage* backward,
                     bool backwardChanged, const QKZ_YbrImage* current, QKZ_Macroblock& mb, const int ranges[4],
                     bool sameFrameFieldReference);
static bool frame_ME(const QKZ_YbrImage* forward, bool forwardChanged, const QKZ_YbrImage* backward,
                     bool backwardChanged, const QKZ_YbrImage* current, QKZ_Macroblock& mb, int forwardRange,
                     int backwardRange);
// frame_ME's two kinds of picture: P (the forward search, or the zero vector, or intra) and B
// (forward, backward or both, by frame or by field, or intra).
static bool frame_ME_P(const QKZ_YbrImage* forward, bool forwardChanged, const QKZ_YbrImage* current,
                       QKZ_Macroblock& mb, int forwardRange);
static bool frame_ME_B(const QKZ_YbrImage* forward, bool forwardChanged, const QKZ_YbrImage* backward,
                       bool backwardChanged, const QKZ_YbrImage* current, QKZ_Macroblock& mb, int forwardRange,
                       int backwardRange);
// Candidates of the macroblock's present vectors of direction s (field vectors, or the frame
// vector when frameOnly), clamped to the plane.
static void frame_calculate(const QKZ_YbrImage* reference, const QKZ_YbrImage* current, const QKZ_Macroblock& mb,
                            int s, Candidates& out);

// The order of preference of B pictures, over the errors of each candidate (a direction
// without a reference has kMissingError). Direction 0 forward, 1 backward, 2 both.
struct BChoice {
    int direction = 0;
    bool field = false;
};
// Frame prediction only: forward unless backward or both is strictly better; then both when
// it is strictly below backward.
static int chooseBFrameOnly(uint32_t forward, uint32_t backward, uint32_t both, bool bothReferences);
// Frame and field candidates: both-frame when strictly below all five others; both-field when
// strictly below the four single-direction errors; forward frame when strictly below forward
// field, backward frame and backward field; forward field when strictly below the two backward
// ones; otherwise backward, by field only when both references exist and its error is at most
// the frame one.
static BChoice chooseB(uint32_t forwardFrame, uint32_t forwardField, uint32_t backwardFrame, uint32_t backwardField,
                       uint32_t bothFrame, uint32_t bothField, bool bothReferences);

// A P macroblock that the search finds best at the zero vector (4 Z <= 5 E, or Z < 2304) is
// coded as a zero-vector prediction without motion compensation (the default); set, it is
// coded intra, which costs more bytes and quality on static pictures. For measurements only.
static bool zeroVectorCodedIntra;
};
