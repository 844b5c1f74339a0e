// One 16x16 macroblock of a coded picture, as parsed and as rebuilt into pixels.
//
// The picture owns an array of records (one per macroblock, raster order) and one 64-byte
// aligned coefficient store shared by all of them. Parsing already inverse-quantises: after
// `parse` every coded block holds reconstructed coefficients in raster order and the motion
// vectors are reconstructed, so decoding is one inverse transform per coded block plus motion
// compensation (MBReconstruct.cpp).
#pragma once

#include <cstdint>

#include "decode/mpeg/video/PictureCodes.h"
#include "decode/pixel/ChromaFormat.h"

class QKZ_BSBufferReader;
class QKZ_BSBufferWriter;
class QKZ_Picture;
class QKZ_YbrImage;

// Everything about a picture that parsing and reconstruction read, gathered once per picture.
struct QKZ_PictureCoding {
    int32_t codingType = 0;       // a QKZ_PictureCodingType
    bool mpeg2 = false;
    int32_t pictureStructure = QKZ_STRUCTURE_FRAME;  // a QKZ_PictureStructure
    int32_t intraDcPrecision = 0;
    bool topFieldFirst = false;
    bool framePredFrameDct = false;
    bool concealmentMotionVectors = false;
    bool qScaleType = false;
    bool intraVlcFormat = false;
    bool alternateScan = false;
    bool fullPelForward = false;
    bool fullPelBackward = false;
    int32_t fCode[2][2] = {{15, 15}, {15, 15}};  // [forward/backward][horizontal/vertical]
    int32_t rSize[2][2] = {{14, 14}, {14, 14}};
    int32_t chromaFormat = QKZ_CHROMA_420;  // a QKZ_ChromaFormat
    int32_t blockCount = 6;
    int32_t verticalSize = 0;  // the sequence's vertical_size (slice position extension)
    int32_t codedWidth = 0;
    int32_t codedHeight = 0;
    int32_t mbWidth = 0;
    int32_t mbHeight = 0;  // rows of the picture (a field picture has half of the frame's)
    int32_t mbCount = 0;
    uint8_t intraMatrix[64];     // raster order
    uint8_t nonIntraMatrix[64];  // raster order
    const int32_t* scan = nullptr;         // scan position -> raster position
    const int32_t* qscaleTable = nullptr;  // quantiser_scale_code -> quantiser scale
    int32_t dcReset = 128;
    int32_t dcShift = 3;
    // Blocks read for their DC values alone (DcBlocks.h); set by the reader, not by derive().
    bool dcOnly = false;

    // Sets the derived fields (r sizes, block count, tables) from the others. The matrices
    // are loaded separately with setMatrices.
    void derive();
    // Loads the matrices: each given matrix in bit-stream (zigzag) order, null for the default.
    void setMatrices(const uint8_t* intraZigzag, const uint8_t* nonIntraZigzag);
};

// The standard scans and tables (scan position -> raster position).
extern const int32_t kQkzZigzagScan[64];
extern const int32_t kQkzAlternateScan[64];
extern const uint8_t kQkzDefaultIntraMatrix[64];  // raster order
extern const int32_t kQkzLinearQuantiserScale[32];
extern const int32_t kQkzNonLinearQuantiserScale[32];

struct QKZ_MBBlock {
    int16_t* coefficients = nullptr;  // 64 values
    int32_t last = 63;                // scan position of the last coded coefficient
};

class QKZ_Macroblock;

// What a record needs to become an unread macroblock of a picture (QKZ_Macroblock::prime):
// the picture (not owned), its coding parameters (not owned), its width in macroblocks and
// the number of the reading the records are primed for (unique in the process).
struct QKZ_MacroblockLayout {
    QKZ_Picture* owner = nullptr;
    const QKZ_PictureCoding* coding = nullptr;
    int32_t across = 1;
    uint64_t generation = 0;
    // 2^40 / across rounded up, set with across: the row of a macroblock without a division,
    // exact for every address below 2^21 with across at most 2^11 (a picture's addresses and
    // row length stay far below).
    uint64_t acrossReciprocal = (uint64_t(1) << 40) + 1;

    void setAcross(int32_t n) {
        across = n;
        acrossReciprocal = (uint64_t(1) << 40) / uint64_t(n) + 1;
    }
    int32_t rowOf(int32_t index) const { return int32_t((uint64_t(index) * acrossReciprocal) >> 40); }
};

using QKZ_RunLevelReader = int (*)(QKZ_BSBufferReader& reader, int32_t value, int32_t& run, int32_t& level);
using QKZ_RunLevelWriter = int (*)(QKZ_BSBufferWriter& writer, int32_t run, int32_t level);

// Motion-type values: frame pictures 1 field, 2 frame, 3 dual prime; field pictures
// 4 + field_motion_type (5 field, 6 16x8, 7 dual prime).
enum : int32_t {
    kMotionField = 1,
    kMotionFrame = 2,
    kMotionDualPrime = 3,
    kMotionFieldInField = 5,
    kMotion16x8 = 6,
    kMotionDualPrimeInField = 7,
};

class QKZ_Macroblock {
public:
    QKZ_Macroblock();

    // Back to unparsed: flags, links, type and vectors cleared, every block's last index 63
    // and its coefficients zeroed.
    void reset();
    // The same without zeroing the coefficients, for owners that clear the whole store at once.
    void resetFields();
    // Attaches the record to its picture and the picture's coding parameters.
    void bind(QKZ_Picture* owner, const QKZ_PictureCoding* coding);
    // Points the blocks at store (blockCount blocks 128 bytes apart). The blocks count as
    // possibly holding values (dirtyBlocks) until the owner says otherwise.
    void setBlockPointers(uint8_t* store);
    // resetFields, bind to the layout's picture, the place of macroblock `index`, and the
    // blocks that may hold values (dirtyBlocks) zeroed: afterwards every block is zero.
    // Records the layout's generation.
    void prime(const QKZ_MacroblockLayout& layout, int index);
    // prime for a record that prime already bound to this layout's generation (a ring's record
    // taking its next macroblock): the same record afterwards, with the binding kept.
    void primeAgain(const QKZ_MacroblockLayout& layout, int index);
    // Zeroes the blocks that dirtyBlocks names and clears it.
    void clearDirtyBlocks();

    // Reads one coded macroblock: 0, or -1 on failure or when already parsed.
    int parse(QKZ_BSBufferReader& reader);
    int readModes(QKZ_BSBufferReader& reader);
    int readMotionVectors(QKZ_BSBufferReader& reader);
    int readForwardMotionVector(QKZ_BSBufferReader& reader, int r);
    int readBackwardMotionVector(QKZ_BSBufferReader& reader, int r);
    int readIntraLumaBlock(QKZ_BSBufferReader& reader, int block);
    int readIntraChromaBlock(QKZ_BSBufferReader& reader, int block);
    int readNonIntraBlock(QKZ_BSBufferReader& reader, int block);
    // Reads run/level codes into the block at their scan positions, from position first on
    // (the position of a coefficient already read); sets the last index.
    int readBlockCoefficients(QKZ_BSBufferReader& reader, int block, int first);
    // The block's coefficients from scan order into dequantised raster order.
    void dequantiseIntraBlock(int block);
    void dequantiseNonIntraBlock(int block);
    void reconstructVectorsP();
    void reconstructVectorsB();
    // A skipped macroblock of a B picture continues its predecessor's motion.
    void copyPredecessorMotion();

    // Reconstruction into a picture (stride = coded width of the luminance plane).
    void decodeIntra(QKZ_YbrImage* image, int stride);
    void decodeForward(QKZ_YbrImage* image, const QKZ_YbrImage* forward, int stride);
    void decodeBackward(QKZ_YbrImage* image, const QKZ_YbrImage* backward, int stride);
    void decodeBidirectional(QKZ_YbrImage* image, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward,
                             int stride);
    void copyFromReference(QKZ_YbrImage* image, const QKZ_YbrImage* reference, int stride);
    // One prediction of the macroblock's area at half-sample vector (x, y) from a reference,
    // replacing (predict) or averaging into (predictAverage) the destination. In field mode
    // the 16x8 half of one field is predicted from one field of the reference.
    void predict(QKZ_YbrImage* destination, const QKZ_YbrImage* reference, int x, int y, int stride,
                 int destinationField, int referenceField, bool fieldMode);
    void predictAverage(QKZ_YbrImage* destination, const QKZ_YbrImage* reference, int x, int y, int stride,
                        int destinationField, int referenceField, bool fieldMode);
    void addResidual(QKZ_YbrImage* image, int stride);
    // The unparsed look: luminance 16, chrominance 128.
    void fill(QKZ_YbrImage* image, int stride);

    // --- Coding (MBCoding.cpp) ---------------------------------------------------------------
    // Every writer returns the bits written, or -1 when a value had no code (a record is pushed
    // and the macroblock is not usable). A type, motion type or dct_type of -1 is the record's.
    int writeModes(QKZ_BSBufferWriter& writer, int type = -1, int motion = -1, int dct = -1);
    int writeMotionVectors(QKZ_BSBufferWriter& writer, int type = -1);
    int writeForwardMotionVector(QKZ_BSBufferWriter& writer, int r);
    int writeBackwardMotionVector(QKZ_BSBufferWriter& writer, int r);
    // Motion codes and residuals from the vectors against the predecessor's.
    void encodeVectorsP(int type = -1);
    void encodeVectorsB(int type = -1);
    // One block from quantised levels (scan order; level 0 of an intra block is the DC
    // differential), or, with none, from the record's coefficients quantised on the fly.
    int writeIntraBlock(QKZ_BSBufferWriter& writer, int block, const QKZ_MBBlock* quantised = nullptr);
    int writeNonIntraBlock(QKZ_BSBufferWriter& writer, int block, const QKZ_MBBlock* quantised = nullptr);
    // The MPEG-2 escape writer (the MPEG-1 one is writeRunLevelMPEG1). It picks the coefficient
    // table as reading does.
    int writeRunLevelMPEG2(QKZ_BSBufferWriter& writer, int32_t run, int32_t level);
    // The macroblock with its own type, quantiser, motion codes and pattern.
    int write(QKZ_BSBufferWriter& writer);
    // The macroblock with the given type, quantiser_scale_code, pattern and blocks (quantised;
    // none quantises the record's own), vectors encoded again for the picture type.
    int writeWith(QKZ_BSBufferWriter& writer, uint32_t type, int qcode, uint8_t pattern, uint8_t extension,
                  int blockCount, const QKZ_MBBlock* quantised, bool luminanceFromOwn);
    // Quantisation of one raster block (the record's, or source's) into scan-order levels.
    void quantiseIntraBlock(int block, int qcode, QKZ_MBBlock& out, const QKZ_MBBlock* source = nullptr);
    int quantiseNonIntraBlock(int block, int qcode, QKZ_MBBlock& out, const QKZ_MBBlock* source = nullptr);
    void requantiseIntra(int qcode, QKZ_MBBlock* out, const QKZ_MBBlock* source, int count, bool luminanceFromOwn);
    void requantiseNonIntra(int qcode, uint32_t& type, uint8_t& pattern, uint8_t& extension, QKZ_MBBlock* out,
                            const QKZ_MBBlock* source, int count, bool luminanceFromOwn);
    // New content: forward transforms of the image samples at the macroblock's place (rows of
    // the coded width, chroma rows of the chroma width for the given block count).
    void encodeIntraFromImage(int count, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr,
                              bool skipLuminance);
    void predictForwardResidual(int16_t* residualBuffer, QKZ_YbrImage* scratch, const QKZ_YbrImage* source,
                                const QKZ_YbrImage* forward, int stride, bool skipLuminance);
    void predictBackwardResidual(int16_t* residualBuffer, QKZ_YbrImage* scratch, const QKZ_YbrImage* source,
                                 const QKZ_YbrImage* backward, int stride, bool skipLuminance);
    void predictBidirectionalResidual(int16_t* residualBuffer, QKZ_YbrImage* scratch, const QKZ_YbrImage* source,
                                      const QKZ_YbrImage* forward, const QKZ_YbrImage* backward, int stride,
                                      bool skipLuminance);
    void computeResidual(int16_t* residualBuffer, const QKZ_YbrImage* source, const QKZ_YbrImage* prediction,
                         int stride, bool skipLuminance);
    void transformResidual(int count, const int16_t* residualBuffer, bool skipLuminance);
    // All blocks coded (pattern bytes included).
    void markAllBlocksCoded();
    // Chroma blocks of another format, in the DCT domain (ChromaConvert.cpp): fills the
    // target slots' chroma blocks and the pattern bytes.
    void computeNewChromaBlocks(int targetFormat, uint8_t& pattern, uint8_t& extension, int targetCount,
                                QKZ_MBBlock* target);
    // A new prediction against the references that remain (Motion.cpp): true when the
    // macroblock stays predicted, false when it is to be coded intra.
    bool estimateMotion(const QKZ_YbrImage* current, const QKZ_YbrImage* forward, bool forwardChanged,
                        const QKZ_YbrImage* backward, bool backwardChanged);

    // Vector component index: r = vector 0/1, s = forward/backward, t = horizontal/vertical.
    static constexpr int vi(int r, int s, int t) { return r * 4 + s * 2 + t; }

    uint8_t parsed = 0;
    uint8_t skipped = 0;
    // Bit b set: block b may hold values other than zero. Every operation of the record that
    // writes coefficients sets it; code writing through the block pointers itself must too,
    // or priming leaves its values in place.
    uint16_t dirtyBlocks = 0;
    uint64_t generation = 0;  // the layout generation of the last prime
    QKZ_Macroblock* predecessor = nullptr;
    QKZ_Picture* picture = nullptr;
    const QKZ_PictureCoding* coding = nullptr;
    const uint8_t* intraMatrix = nullptr;
    const uint8_t* nonIntraMatrix = nullptr;
    const int32_t* scan = nullptr;
    int32_t dcReset = 128;
    const int32_t* qscaleTable = nullptr;
    int32_t dcShift = 3;
    int32_t blockCount = 6;
    int32_t address = 0;
    int32_t row = 0;
    int32_t column = 0;
    int32_t quantiser_scale_code = 1;
    int32_t quantiserScale = 2;
    uint32_t type = 0;
    int32_t motionType = kMotionFrame;
    uint8_t dct_type = 0;
    uint8_t fieldSelect[4] = {};  // [0][0], [0][1], [1][0], [1][1]
    int32_t dmvector[2] = {};
    int32_t motionCode[8] = {};
    int32_t residual[8] = {};
    uint8_t codedBlockPattern = 0;
    uint8_t patternExtension = 0;
    uint8_t blockCoded[12] = {};
    int32_t vectors[8] = {};
    QKZ_MBBlock blocks[12];
    uint8_t* store = nullptr;
    int16_t dcPredictor[3] = {128, 128, 128};
    QKZ_RunLevelReader escapeReader = nullptr;
    QKZ_RunLevelWriter escapeWriter = nullptr;  // set by the picture writer

private:
    void dequantise(int block, bool intra);
    void predictInto(QKZ_YbrImage* destination, const QKZ_YbrImage* reference, int x, int y, int stride,
                     int destinationField, int referenceField, bool fieldMode, bool average);
    void predictDirection(QKZ_YbrImage* image, const QKZ_YbrImage* reference, int s, bool average, int stride);
};

// Escape readers: value is the DCT code's value; sets run and signed level. 0 or -1.
int readRunLevelMPEG1(QKZ_BSBufferReader& reader, int32_t value, int32_t& run, int32_t& level);
int readRunLevelMPEG2(QKZ_BSBufferReader& reader, int32_t value, int32_t& run, int32_t& level);

// One vector component from its motion code and residual (f = 1 << r_size).
// The MPEG-1 escape writer: the run/level code of the first coefficient table, or the escape
// with a 6-bit run and an 8- or 16-bit level.
int writeRunLevelMPEG1(QKZ_BSBufferWriter& writer, int32_t run, int32_t level);

// The block and mode codes that the picture rewriter and the video encoder share. Each returns
// the bits written, or -1 with a record pushed when a value has no code.
//
// One intra block from its levels in scan order: levels[0] is the DC differential (its size
// code from the luminance or chrominance table, then its bits), levels 1..last are run/level
// coded from table one (MPEG-2 with intra_vlc_format) or table zero, escapes in the MPEG-2 or
// MPEG-1 form, then the end of block of the table (four bits with intra_vlc_format, else two).
int qkzWriteIntraBlockCodes(QKZ_BSBufferWriter& writer, const int16_t* levels, int last, bool luminance, bool mpeg2,
                            bool intraVlcFormat);
// One non-intra block from its levels 0..last in scan order (table zero; a first level of +-1
// in its short form), then the end of block.
int qkzWriteNonIntraBlockCodes(QKZ_BSBufferWriter& writer, const int16_t* levels, int last, bool mpeg2);
// The same codes from a block of levels in raster order, read in the zig-zag or the alternate
// scan: the levels at the raster positions in mask (the others are not read; a zero level in
// mask is passed over). A level beyond +-limit is left out: the record "AC value out of range
// (run=R, signed_level=L)" (R its scan position less the block's first, 1 intra, 0 non-intra) is
// pushed under owner and operation and *failed set. The intra form takes its DC differential
// apart and ignores mask's bit 0.
struct QKZ_RasterBlock {
    const int16_t* block = nullptr;  // 64 levels, raster order
    uint64_t mask = 0;               // bit p: raster position p may hold a level
    bool alternateScan = false;
    int limit = 2047;
    const char* owner = "";
    const char* operation = "";
    bool* failed = nullptr;
};
int qkzWriteIntraRasterCodes(QKZ_BSBufferWriter& writer, const QKZ_RasterBlock& block, int dcDifferential,
                             bool luminance, bool mpeg2, bool intraVlcFormat);
int qkzWriteNonIntraRasterCodes(QKZ_BSBufferWriter& writer, const QKZ_RasterBlock& block, bool mpeg2);
// macroblock_type by picture_coding_type (1 I, 2 P, 3 B, 4 D) from the kMB* flags of type, then
// for MPEG-2 the motion type (2 bits, frame pictures' frame_motion_type or field pictures'
// field_motion_type + 4) when a direction is predicted and frame_pred_frame_dct does not rule it
// out, and dct_type (1 bit) for frame pictures without frame_pred_frame_dct that carry blocks.
int qkzWriteMacroblockModes(QKZ_BSBufferWriter& writer, int codingType, uint32_t type, bool mpeg2,
                            int pictureStructure, bool framePredFrameDct, int motionType, int dctType);

int32_t decodeMotionVectorComponent(int32_t f, int32_t code, int32_t residual, int32_t prediction);
// The inverse: motion code and residual that give vector from prediction (r_size = log2 f).
void encodeMotionVectorComponent(int32_t vector, int32_t f, int32_t rSize, int32_t prediction, int32_t& code,
                                 int32_t& residual);
