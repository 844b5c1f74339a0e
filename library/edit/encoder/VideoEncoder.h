// The MPEG-1/MPEG-2 video encoder: frame pictures in groups of N with reference pictures M
// apart, the rate control of the MPEG-2 test model with a VBV-checked vbv_delay, and the whole
// syntax from sequence header to blocks.
//
// An encoder reads its pictures by display number from a picture source and appends one coded
// picture, in coding order, to the caller's bit writer at each encodePicture. Its state lives
// in the object: any number of encoders may exist at once, each used by one thread at a time.
// Failures push records on the calling thread's error stack and return -1.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decode/mpeg/video/PictureCodes.h"
#include "decode/pixel/ChromaFormat.h"
#include "decode/pixel/EncoderKernels.h"
#include "edit/encoder/EncoderScratch.h"
#include "edit/sources/YbrImgSrc.h"


namespace qkz_enc {

// Macroblock-type flags of the encoder's records.
enum : int { kMbIntra = 1, kMbPattern = 2, kMbBackward = 4, kMbForward = 8, kMbQuant = 16 };

// Quantisation of one block of 64 raster-order coefficients (in and out may be the same block).
// mquant is the quantiser value (2..62 linear, 1..112 non-linear); matrix in raster order. The
// results are limited to 255 (MPEG-1) or 2047 (MPEG-2). True when any result is non-zero.
bool quantIntra(const int16_t* in, int16_t* out, int intraDcPrecision, const uint8_t* matrix, int mquant,
                bool mpeg1);
bool quantNonIntra(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1);
// The decoder's inverse quantisation, saturated to -2048..2047, with MPEG-2 mismatch control or
// the MPEG-1 reduction of even values toward zero.
void dequantIntra(const int16_t* in, int16_t* out, int intraDcPrecision, const uint8_t* matrix, int mquant,
                  bool mpeg1);
void dequantNonIntra(const int16_t* in, int16_t* out, const uint8_t* matrix, int mquant, bool mpeg1);
// dequantNonIntra of a block whose levels are zero outside mask (bit p for raster position p).
using qkz_pixel::dequantNonIntraMasked;

// The same results through a table of thresholds: thresholds[p] is the smallest magnitude at
// raster position p (1..63) that quantIntra turns into a non-zero level (build it with
// intraThresholds for the matrix and mquant). Returns the positions 1..63 of non-zero levels as
// bits; the DC is always out[0].
void intraThresholds(const uint8_t* matrix, int mquant, int16_t* thresholds);
using qkz_pixel::quantIntraMasked;
// The same for non-intra blocks: thresholds[p] is the smallest magnitude at raster position p
// (0..63) that quantNonIntra turns into a non-zero level (build it with nonIntraThresholds).
// Returns the positions of non-zero levels as bits.
void nonIntraThresholds(const uint8_t* matrix, int mquant, bool mpeg1, int16_t* thresholds);
using qkz_pixel::quantNonIntraMasked;
// dequantIntra of a block whose AC levels are zero outside mask.
using qkz_pixel::dequantIntraMasked;

// The smallest f_code c >= 1 with 4 * 2^c >= range.
int fCodeOf(int range);
// The block searches of motion estimation. Both look for the 16 x h block (h 1..16) at current (rows
// stride bytes apart) around the sample position (i0, j0), within +-sx, +-sy of it and inside
// the plane of width x height samples (rows stride bytes apart; a field is searched as a plane
// of height / 2 with twice the stride). The full-sample stage measures sourceRef, the
// half-sample refinement reconRef (planes of the same geometry, given by their first sample).
// Returns the distance of the half-sample stage and the best position (x2, y2) in absolute half
// samples. The current block is copied to the stack; nothing is allocated.
//
// fullSearch visits rings around (i0, j0) (ring l starts at (i0 - l, j0 - l) and goes right,
// down, left, up, 2l steps each) and stops the full-sample stage at a distance of 0.
// logarithmicSearch evaluates nine points of a shrinking window (half steps ceil(v / 2)) and
// stops its full-sample stage at a distance of 0. The half-sample stage always runs. The encoder
// does not use it: on a texture that correlates over fewer samples than its first step it
// misses the motion.
struct SearchTrace {
    int firstHalfStepX = -1, firstHalfStepY = -1;  // logarithmic search: its first half steps
    int positions = 0;                             // full-sample positions measured
};
uint32_t fullSearch(const uint8_t* sourceRef, const uint8_t* reconRef, const uint8_t* current, int stride, int i0,
                    int j0, int sx, int sy, int h, int width, int height, int& x2, int& y2,
                    SearchTrace* trace = nullptr);
uint32_t logarithmicSearch(const uint8_t* sourceRef, const uint8_t* reconRef, const uint8_t* current, int stride,
                           int i0, int j0, int sx, int sy, int h, int width, int height, int& x2, int& y2,
                           SearchTrace* trace = nullptr);
// seededSearch, the fast search: measures the zero vector and then each of seedCount seed
// vectors (seeds holds horizontal, vertical pairs in samples relative to (i0, j0); at most
// kMaxSearchSeeds are used), each moved into the window, a repeated position measured once; a
// strictly smaller distance wins, so ties stay with the earlier candidate. Around the best of
// them it measures the nine-point pattern with steps 4, 2 and 1 (positions outside the window
// left out), then refines to half samples as the others do. A distance of 0 ends the
// full-sample stage.
constexpr int kMaxSearchSeeds = 4;
uint32_t seededSearch(const uint8_t* sourceRef, const uint8_t* reconRef, const uint8_t* current, int stride, int i0,
                      int j0, int sx, int sy, int h, int width, int height, const int* seeds, int seedCount, int& x2,
                      int& y2, SearchTrace* trace = nullptr);

// One motion vector component: the delta against its predictor wrapped into the range of its
// f_code (1..9), then the motion code of table B.10 with its sign and the residual. Returns the
// bits written, or -1 with nothing written when the delta lies outside the f_code's range even
// after the wrap (a fault of the caller: the searches keep vectors inside it).
int writeMotionVector(QKZ_BSBufferWriter& out, int delta, int fCode);
// The motion code and residual of a wrapped delta (what writeMotionVector writes); false when
// the delta is out of range.
bool motionCodeOf(int delta, int fCode, int& code, int& residual, int& wrapped);

// quantiser_scale_code of a non-linear quantiser value 0..112 (values between the table's steps
// go to the next larger code), and the non-linear scale of a code.
int mapNonLinear(int value);
int nonLinearScale(int code);
// The packed 25-bit GOP time code of a display number counted from 00:00:00:00.
uint32_t frameToTimeCode(int64_t frame, double frameRate);

}  // namespace qkz_enc

// One macroblock of the picture being coded.
struct QKZ_EncMacroblock {
    int macroblockType = 0;  // qkz_enc::kMb* flags
    int motionType = 2;      // 1 field, 2 frame, 3 dual prime
    int dctType = 0;         // 0 frame DCT, 1 field DCT
    int mquant = 0;
    int cbp = 0;             // one bit per block, the first block in the highest bit
    int skipped = 0;
    int MV[2][2][2] = {};    // [first/second][forward/backward][horizontal/vertical], half samples
    int mvFieldSel[2][2] = {};
    int dmvector[2] = {};   // dual-prime differential vector (horizontal, vertical), each -1..1
    double activity = 0;
    int var = 0;
};

// Search ranges and f_codes of one picture kind: entry 0 for P pictures, entry k for the k-th B
// picture after a reference picture.
struct QKZ_EncMotionData {
    int forwHorFCode = 0, forwVertFCode = 0, sxf = 0, syf = 0;
    int backHorFCode = 0, backVertFCode = 0, sxb = 0, syb = 0;
};

// A frame store: three planes of the 16-aligned frame (luminance width x height, chroma planes
// chromaWidth x chromaHeight), rows their own width apart.
struct QKZ_EncFrame {
    uint8_t* plane[3] = {nullptr, nullptr, nullptr};
};

// Everything an encoder knows. Public for the encoder's own steps and for tests.
struct QKZ_EncoderState {
    // Sequence parameters.
    int horizontalSize = 0, verticalSize = 0;
    int displayHorizontalSize = 0, displayVerticalSize = 0;
    bool mpeg1 = false;
    int chromaFormat = QKZ_CHROMA_420;
    int profile = 4, level = 8;
    int aspectRatio = 1;
    int frameRateCode = 3;
    double frameRate = 25.0;
    double bitRate = 4000000.0;
    int vbvBufferSize = 112;  // units of 16,384 bits
    int N = 12, M = 3;
    int searchP = 31, searchB = 15;
    bool fastMotionSearch = false;
    bool variableFill = false;  // the channel waits while the buffer is full: no stuffing
    bool repeatSequenceHeader = true;
    int startDelay = -1;  // ticks before the first picture is decoded; -1: 7/8 of the buffer
    int endDelay = -1;    // vbv_delay the picture after the last one is to carry; -1: none
    bool endAtLeast = false;  // endDelay is a floor: the budget is only ever cut to it
    bool endAimHeld = false;  // the aim set this picture's budget (a floor only where it binds)
    int64_t spentPB = 0;      // bits of the P and B pictures coded so far, and how many
    int codedPB = 0;
    int progressiveSequence = 0, progressiveFrame = 0, topFieldFirst = 1, repeatFirstField = 0;
    int framePredFrameDctTab[3] = {0, 0, 0};  // I, P, B
    int qscaleTab[3] = {1, 1, 1};
    int intravlcTab[3] = {1, 0, 0};
    int altscanTab[3] = {0, 0, 0};
    int intraDcPrecision = 0;
    int constrainedParametersFlag = 0;
    int lowDelay = 0;
    int videoFormat = 5;
    int colorPrimaries = 2, transferCharacteristics = 2, matrixCoefficients = 2;
    uint8_t intraMatrix[64] = {};     // raster order
    uint8_t nonIntraMatrix[64] = {};  // raster order
    QKZ_EncMotionData* motionData = nullptr;  // M entries, aligned store
    int motionDataCount = 0;

    // Derived by init.
    int mbWidth = 0, mbHeight = 0, width = 0, height = 0, chromaWidth = 0, chromaHeight = 0;
    int blockCount = 6;
    uint8_t* clipStore = nullptr;     // 1,024 bytes
    const uint8_t* clip = nullptr;    // clipStore + 384: index -384..639 -> 0..255
    QKZ_EncFrame newRef, oldRef, auxRef, newSrc, oldSrc, auxSrc, predict;
    QKZ_EncMacroblock* mbinfo = nullptr;
    int16_t* blocks = nullptr;        // 64 per block, blockCount per macroblock
    int16_t* intraThresholds = nullptr;  // 64 per quantiser value 0..112, built on first use
    uint8_t intraThresholdsBuilt[113] = {};
    int16_t* nonIntraThresholds = nullptr;  // the same for non-intra blocks
    uint8_t nonIntraThresholdsBuilt[113] = {};
    // The fast search's seeds: the full-sample vector (relative to the block, horizontal and
    // vertical, field rows for field searches) that each kind of search of each macroblock found
    // last, kept across pictures so that a macroblock's own entry is the previous picture's
    // co-located vector. Kinds: direction (0 forward, 1 backward) x 5 + 0 frame or
    // 1 + 2 x field of the macroblock + reference field.
    static constexpr int kSearchKinds = 10;
    std::vector<int> searchVectors;   // 2 per kind per macroblock
    std::vector<uint8_t> searchKept;  // 1 per kind per macroblock once a search stored it
    uint8_t dcOnly[4096] = {};        // sample of a block whose only coefficient is DC - 2048
    uint8_t dcOnlyUniform[4096] = {}; // 1 when the inverse transform of that block is uniform
    bool dcOnlyBuilt = false;

    // The picture being coded.
    int pictType = 1;
    int temporalReference = 0;
    int frameNumber = 0;          // display number of the current picture
    int gopFirst = 0;             // display number of the group's first picture
    int fCode[2][2] = {{15, 15}, {15, 15}};
    int sxf = 0, syf = 0, sxb = 0, syb = 0;
    int framePredFrameDct = 0, qScaleType = 1, intraVlcFormat = 1, alternateScan = 0;
    QKZ_EncFrame* curSrc = nullptr;   // the picture's source store
    QKZ_EncFrame* curRef = nullptr;   // its reconstruction store
    int coded = 0;                    // pictures coded so far
    int nframes = 0;
    bool sequenceHeaderWritten = false;
    bool pictureFailed = false;       // a range error was pushed while coding the picture

    // Rate control (64-bit where the products outgrow 32 bits at high rates).
    int64_t r = 0;
    double avgAct = 0;
    bool avgActSeeded = false;
    int64_t Xi = 0, Xp = 0, Xb = 0;
    int64_t d0i = 0, d0p = 0, d0b = 0;
    bool predictedFullnessSet[2] = {false, false};  // d0p, d0b carried from a coded P, B picture
    int64_t R = 0;
    int Np = 0, Nb = 0;
    int64_t T = 0;
    int64_t d = 0;
    int64_t S = 0;
    int64_t stuffingBits = 0;         // stuffing against an overflow in the current picture
    int64_t forgottenBits = 0;        // bits the channel held back (variableFill), counted as arrived
    int64_t shortfallBits = 0;        // what a short picture leaves of half its target, counted as spent
    int Q = 0;
    double actsum = 0;
    int64_t TminI = 0, TminP = 0, TminB = 0;
    int mbCount = 0;
    int prevQuant = 0;                // last linear quantiser (hysteresis)
    int prevMquant = 0;               // quantiser last written in the picture layer
    double decodingTime = 0;          // seconds
    double nextRefDelay = 0;
    double tEOP = 0;

    // VBV bounds: rate and size as the sequence header states them.
    double vbvRate = 0;               // bit_rate_value x 400
    int64_t vbvBits = 0;              // vbv_buffer_size x 16,384
    double vbvEffective = 0;          // the largest fullness kept: min(B, R x 65534 / 90000) - 32
    double vbvTimeLag = 0;            // how much of the first vbv_delay its truncation lost, seconds
    int64_t underflowLimit = 0;       // L: bits arrived by the picture's decoding time
    int vbvDelay = 0;
    // Macroblocks from this one on take their smallest form (writePictureGuarded); past the
    // last macroblock except while a late picture is coded again.
    int guardFrom = INT32_MAX;
    // How often each VBV bound acted (for tuning and tests).
    int64_t countDelayCapped = 0, countMaxQuant = 0, countPadStopped = 0, countOverflowPads = 0, countUnderflows = 0;
    int64_t countGuardedPictures = 0;  // pictures coded again to end by their decoding time

    // Bit output.
    QKZ_WtBS* out = nullptr;
    int64_t bitsDone = 0;             // bit count at the end of the last encodePicture
    int64_t bitBase = 0;              // bit count when the current writer was taken
    int64_t writerStart = 0;          // the writer's own bit position then
    int dcPred[3] = {0, 0, 0};
    int PMV[2][2][2] = {};
};

// Results of one direction's frame and field searches for one macroblock (half samples,
// absolute: field positions in the half samples of a field).
struct QKZ_EncFieldSearch {
    uint32_t frameDistance = 0;
    int frameX2 = 0, frameY2 = 0;
    uint32_t fieldDistance = 0;
    int fieldX2[2] = {}, fieldY2[2] = {};  // per field of the macroblock: the chosen reference field's
    int fieldSel[2] = {};
    // All four field searches: [field of the macroblock][reference field].
    uint32_t allDistance[2][2] = {};
    int allX2[2][2] = {}, allY2[2][2] = {};
};

// The dual-prime estimate of one macroblock.
struct QKZ_EncDualPrime {
    bool found = false;
    int mvx = 0, mvy = 0;            // base vector, relative half samples, vertical in field units
    int dmv[2] = {};
    uint32_t squaredError = 0;
    uint32_t distance = 0;           // Ddp
};

class QKZ_VideoEncoder {
public:
    // Takes a share of the picture source and reads its frame count, size and chroma format
    // (0, 0 and 4:2:0 from an empty handle).
    explicit QKZ_VideoEncoder(QKZ_YbrImgSrcHndle source);
    ~QKZ_VideoEncoder();
    QKZ_VideoEncoder(const QKZ_VideoEncoder&) = delete;
    QKZ_VideoEncoder& operator=(const QKZ_VideoEncoder&) = delete;

    // bit/s; sets the automatic VBV size unless one was set.
    void setBitRate(double bitRate);
    // 1 MPEG-1, anything else MPEG-2; then the automatic VBV size unless one was set.
    void setVideoFormat(int format);
    // Hz: the nearest of the eight MPEG rates within 0.02 (the last match wins); others ignored.
    void setFrameRate(double rate);
    void setAspectRatio(int code);
    // Bytes: vbv_buffer_size = ceil(bytes / 2048).
    void setVBVBufferSize(int bytes);
    // Search ranges of P and B pictures in samples; a negative b means p / 2.
    void setSearchRanges(int p, int b);
    void setIPDistance(int M);
    void setGOPSize(int N);
    void setRepeatSequenceHeader(bool repeat);
    // Ticks from the arrival of the stream's first byte to the decoding of the first picture,
    // in place of the time 7/8 of the buffer takes to fill: a segment coded into a longer output
    // starts on the output's timeline. Negative: the 7/8 rule.
    void setStartDelay(int ticks);
    // The vbv_delay, in ticks, that the picture following the last one is to carry: the rate
    // control aims the pictures' bits so that the buffer ends as full as the stream that follows
    // was made for. Negative: no aim (the budget per group alone). With `atLeast` the aim is a
    // floor: the pictures spend as the group's budget says wherever that leaves the buffer at
    // least that full, and are held to the aim only where it would not.
    void setEndDelay(int ticks, bool atLeast = false);
    // true: the seeded search (qkz_enc::seededSearch); false: the full spiral search.
    void setFastMotionSearch(bool fast);
    // The pictures say 0xFFFF and the channel waits while the buffer is full: what would
    // overflow it is not stuffed with zeros but arrives later, which the buffer's timeline
    // counts as arrived (bit counts, delays and guards as at a constant rate). Default false.
    void setVariableFill(bool variable);
    // What the pictures are: a progressive sequence (progressive_sequence 1, frame-only coding),
    // or an interlaced sequence whose pictures are all progressive (progressive_sequence 0,
    // progressive_frame 1 and frame-only coding), or interlaced (field and dual-prime modes
    // allowed; the default). The output's sequences must all carry the same
    // progressive_sequence, so a segment of a longer output passes the output's.
    void setProgressiveSource(bool progressiveSequence, bool progressiveFrames);
    // The field an interlaced picture shows first (top_field_first): the top one by default; a
    // progressive sequence says 0 whatever is set here.
    void setTopFieldFirst(bool top);
    // The level of a profile_and_level_indication: the one the sequence extensions name and
    // whose limits init checks (warnings), Main Level by default. The profile stays Main (the
    // tools the pictures use); an indication with the escape bit set (the 4:2:2 profile that
    // setChromaFormat selects), a negative one or an undefined level is ignored.
    void setLevel(int indication);
    // 1..3; other values are ignored, and MPEG-1 takes only 1. 2 selects the 4:2:2 profile.
    void setChromaFormat(int format);

    // Corrections, checks and stores. 0, or -1 with an error record (the corrections' warnings
    // are dropped; warnings pushed before the call stay).
    int init();
    // Appends the next picture in coding order; the number of bytes added, or -1 at the end of
    // the source, when the source yields no picture, or with an error record.
    int encodePicture(QKZ_WtBS& out);

    // The steps, public for tests.
    void adjustParameters();
    int checkRanges();
    int checkProfileAndLevel();
    int allocateFrames();
    // Copies the shared top-left rectangle (rows of min(heights), min(widths) bytes) and
    // repeats the last copied row and column into the rest of the destination.
    static void copyPlane(const uint8_t* source, int sourceWidth, int sourceHeight, int sourceStride,
                          uint8_t* destination, int destinationWidth, int destinationHeight);

    // Rate control.
    void rcInitSequence();
    void rcInitGOP(int np, int nb);
    // Codes the first I picture once to a scratch buffer and sets the I virtual buffer's start
    // from what it cost; the state is left as it was but for d0i.
    void rcTrialFirstPicture();
    void rcInitPicture();
    // Caps the picture's target at a share of what the buffer holds at its decoding time.
    void rcCapTargetToBuffer();
    // The budget R of the rest of the group when an end delay is set: the bits that leave the
    // buffer at that delay after the last picture, shared over the pictures left.
    void rcAimAtEnd();
    // With an end delay set: the picture's virtual fullness at least what its type's complexity
    // gives for its target.
    void rcHoldToAim();
    int computeVBVDelay();
    int rcInitialQuant();
    int rcMacroblockQuant(int k, int sliceHeadersLeft);
    void rcPadPicture();
    void rcUpdatePicture();
    // The P and B virtual buffers' start from the first I picture's quantiser, until a picture
    // of their own type carries theirs.
    void seedPredictedFullness();
    void rcMarkEndOfPicture();
    // The zero words that keep the buffer from overflowing before the next picture's decoding
    // time (never past the underflow limit); the warning for a picture that ends too late.
    void vbvFinishPicture(bool lastPicture);

    // Motion estimation of the current picture: fills every macroblock's mode, motion and var.
    void motionEstimation();
    // One macroblock at sample position (i, j).
    void frameMotionEstimation(int i, int j, QKZ_EncMacroblock& mb);
    // The P-picture and B-picture choices of frameMotionEstimation for a macroblock of variance
    // `var`: the prediction with the least error, or intra when it errs more than the variance.
    void forwardMotionEstimation(int i, int j, int var, QKZ_EncMacroblock& mb);
    void bidirMotionEstimation(int i, int j, int var, QKZ_EncMacroblock& mb);
    // Frame and field searches of the macroblock at (i, j) against one reference (source and
    // reconstruction), ranges in samples.
    void frameFieldSearch(const QKZ_EncFrame& sourceRef, const QKZ_EncFrame& reconRef, int i, int j, int sx, int sy,
                          QKZ_EncFieldSearch& out);
    // The block search of macroblock k (search kind as in QKZ_EncoderState::searchVectors) for
    // the 16 x h block at cur, arguments as qkz_enc::fullSearch's with the encoder's frame
    // width: the full search, or the seeded search from the left and top neighbours' and the
    // previous picture's vectors of the same kind. Stores the vector it found as that kind's.
    uint32_t blockSearch(int kind, int k, const uint8_t* sourceRef, const uint8_t* reconRef, const uint8_t* cur,
                         int stride, int i0, int j0, int sx, int sy, int h, int height, int& x2, int& y2);
    // The dual-prime candidate of the macroblock at (i, j) from the forward field searches.
    void dualPrimeFrameEstimate(int i, int j, const QKZ_EncFieldSearch& forward, QKZ_EncDualPrime& out);

    // Prediction, transform, quantisation.
    void predictPicture();
    // The prediction of macroblock k into the prediction store (nothing for intra ones). False
    // with an error record for a predicted macroblock without a valid motion type.
    bool predictMacroblock(int k);
    // Whole pictures, or macroblock k alone (the picture layer transforms each macroblock just
    // before it quantises it, while its samples are still in the cache).
    void chooseDCTType();
    void chooseDCTType(int k);
    void forwardTransform();
    // Returns the blocks whose difference from their prediction is not zero (bit b for block b);
    // the others' coefficients are zero, without a transform.
    uint32_t forwardTransform(int k);
    void inverseTransformMacroblock(int k);
    // The same for a macroblock whose blocks' non-zero levels lie in masks (one per block); the
    // coefficients are left as they were.
    void inverseTransformMacroblock(int k, const uint64_t* masks);
    // Dequantisation and inverse transform of an intra macroblock whose blocks' non-zero AC
    // levels lie in masks (one per block).
    void reconstructIntraMacroblock(int k, const uint64_t* masks);
    const int16_t* intraThresholdsOf(int mquant);
    const int16_t* nonIntraThresholdsOf(int mquant);

    // Syntax.
    void writeSequenceHeader();
    void writeSequenceExtension();
    void writeSequenceDisplayExtension();
    void writeGOPHeader(int f0, bool closed);
    void writePictureHeader();
    void writePictureCodingExtension();
    void writePicture();
    // The picture's parts: the quantiser_scale_code of mquant; the slice header of macroblock
    // row j (the predictions reset); whether macroblock k (the i-th of its slice, its blocks
    // quantised, of type `type`) is skipped; and a macroblock that is not: its codes, its blocks
    // and its reconstruction. writeMacroblock returns the type written, -1 when a vector fails.
    int quantiserCode(int mquant) const;
    void startSlice(int j);
    bool skipsMacroblock(const QKZ_EncMacroblock& mb, int type, int i, int previousDirections) const;
    int writeMacroblock(int k, int type, int increment, const uint64_t* masks);
    // writePicture held to the buffer: the picture is coded into a scratch writer and, when it
    // ends after its decoding time (past the underflow limit), coded again from the same state,
    // the same up to the last macroblock from which the rest fits in time in its smallest form
    // and in that form from there on; then its bits go to the output. A picture that ends in
    // time is written exactly as writePicture writes it.
    void writePictureGuarded();
    // The most bits macroblocks k.. can take in their smallest form, slice headers included.
    int64_t guardBits(int k) const;
    // Macroblock k in its smallest form, before its transform: in P and B pictures a zero-vector
    // prediction (P: no motion compensation, B: forward) with its prediction made again; in I
    // pictures the quantiser stays the last one written (`mquant`).
    void guardMacroblockMode(int k, int& mquant);
    // Quantises macroblock k (mquant from its record) into masks (one per block), sets its cbp
    // and returns its type flags; `guarded`: no coefficient of a predicted block is kept and an
    // intra block keeps its DC alone. `live`: forwardTransform's answer (a predicted block
    // outside it has no level to find).
    int quantiseMacroblock(int k, bool guarded, uint64_t* masks, uint32_t live);
    // One quantised intra block (raster order; DC in block[0]) of colour component 0, 1 or 2;
    // mask: the positions 1..63 that may hold non-zero levels.
    void writeIntraBlock(const int16_t* block, int component, uint64_t mask);
    void writeIntraBlock(const int16_t* block, int component);
    // One quantised non-intra block (raster order); mask: the positions that may hold non-zero
    // levels.
    void writeNonIntraBlock(const int16_t* block, uint64_t mask = ~uint64_t(0));
    // The vectors of macroblock mb in direction s (0 forward, 1 backward) against the
    // predictors, which then take the vectors. False after an out-of-range record.
    bool writeMotionVectors(const QKZ_EncMacroblock& mb, int s);

    // Bits written by this encoder so far.
    int64_t bitCount() const;
    void putBits(int n, uint32_t value);
    void alignBits();

    QKZ_EncoderState& state() { return s; }
    const QKZ_EncoderState& state() const { return s; }
    // The reconstruction of the picture coded last, and its display number.
    const QKZ_EncFrame& lastReconstruction() const { return *s.curRef; }

private:
    void autoVBVSize();
    void freeAll();
    void freeStores();  // all but the motion table
    bool codeNextPicture();

    QKZ_EncoderState s;
    // The picture's bits before they go to the output, and the state it started from: storage
    // made once, so that no picture allocates.
    std::unique_ptr<QKZ_EncScratchWriter> scratch;
    QKZ_EncoderState keptState;
    // The bit count at the start of each macroblock of the picture being coded.
    std::vector<int64_t> macroblockStartBits;
    // The macroblock records as motion estimation left them, for a picture coded again.
    std::vector<QKZ_EncMacroblock> keptMacroblocks;
    QKZ_YbrImgSrcHndle source;
    int sourceWidth = 0, sourceHeight = 0, paddedWidth = 0, paddedHeight = 0;
    bool vbvSizeSet = false;
    bool sequenceStarted = false;
    int framesAllocated = 0;
};
