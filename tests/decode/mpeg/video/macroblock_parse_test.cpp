// Macroblock parsing on hand-made bits: escapes, inverse quantisation, vectors, patterns, and
// the slice walk over address increments.
#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Slice.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Bits written from a text of 0 and 1 plus helper writes; the bytes end with `tail`.
struct Bits {
    uint8_t buf[256] = {};
    // Initialised from buf, which therefore has to be declared above it. done() takes the finished
    // bytes straight from buf, so it bounds a stream at 256 bytes.
    QKZ_MemWtBS w{buf, sizeof buf};

    // Spaces are skipped and serve to group codes, as in "1 0 10". Any other character than '1' is
    // written as a 0 bit.
    Bits& s(const char* bits) {
        for (const char* p = bits; *p; ++p)
            if (*p != ' ') w.putBits(1, *p == '1');
        return *this;
    }
    Bits& n(int count, uint32_t value) {
        w.putBits(count, value);
        return *this;
    }
    // A result that is not positive is recorded as a failure naming the table and the value. The
    // chain still goes on, because EXPECT does not stop a test.
    Bits& code(const QKZ_Huffman& t, int32_t value) {
        EXPECT_GT(t.encode(w, value), 0) << t.getName() << " " << value;
        return *this;
    }
    // Ends the data like a slice followed by a start code.
    std::vector<uint8_t> done() {
        // The start code must begin on a byte boundary. The 32-bit write gives 00 00 00 01, one
        // zero byte more than the 00 00 01 prefix needs, and B7 is the code that tests look for
        // once the macroblock data has ended.
        w.alignByte();
        w.putBits(32, 0x00000001);
        w.putBits(8, 0xB7);
        return std::vector<uint8_t>(buf, buf + w.bytesWritten());
    }
};

// A picture's worth of records over a small aligned store.
struct Records {
    QKZ_PictureCoding coding;
    std::vector<QKZ_Macroblock> mbs;
    // Room for 8 macroblocks of 12 blocks, each 64 coefficients of 2 bytes, so count must not
    // exceed 8. The macroblocks point into this array, so the object has to stay in place while
    // they are used.
    alignas(64) uint8_t store[8 * 12 * 128];

    explicit Records(int type, bool mpeg2, int count = 4, int chroma = 1) {
        coding.codingType = type;
        coding.mpeg2 = mpeg2;
        coding.chromaFormat = chroma;
        // An f_code of 1 means f = 1, where no residual bits follow a motion code. A test that
        // wants residuals raises it and derives again.
        coding.fCode[0][0] = coding.fCode[0][1] = coding.fCode[1][0] = coding.fCode[1][1] = 1;
        coding.framePredFrameDct = true;
        coding.derive();
        // No custom matrices. The first dequantisation example relies on the weight of 16 that
        // this gives for non-intra blocks.
        coding.setMatrices(nullptr, nullptr);
        mbs.resize(size_t(count));
        // Non-zero filler, so a coefficient that nobody clears shows up in the tests, for instance
        // in the count of non-zero values after dequantisation.
        std::memset(store, 0xEE, sizeof store);
        for (int i = 0; i < count; ++i) {
            mbs[size_t(i)].blockCount = coding.blockCount;
            // The stride is twelve blocks whatever the chroma format, so macroblock 1 starts at
            // byte 1536 even when it has 6 blocks.
            mbs[size_t(i)].setBlockPointers(store + i * 12 * 128);
            mbs[size_t(i)].reset();
            mbs[size_t(i)].bind(nullptr, &coding);
            mbs[size_t(i)].address = i;
            mbs[size_t(i)].column = i;
        }
    }
    // Prepares macroblock 0 to be parsed without a slice walk. It becomes its own predecessor, so
    // a prediction is whatever the test stored in it beforehand. The DC predictors start from
    // dcReset, so a test that changes the DC precision derives and binds again before calling
    // this.
    QKZ_Macroblock& first() {
        QKZ_Macroblock& m = mbs[0];
        m.predecessor = &m;
        m.quantiser_scale_code = 1;
        m.dcPredictor[0] = m.dcPredictor[1] = m.dcPredictor[2] = int16_t(m.dcReset);
        return m;
    }
};

TEST(MacroblockParse, EscapeReaders) {
    struct Case {
        bool mpeg2;
        uint32_t levelBits;
        int levelWidth;
        int32_t level;
    };
    // MPEG-1 levels take 8 bits, or 16 when the first byte is 0 or 128; in the latter case the
    // value is the second byte minus 256, here 56 - 256 = -200. MPEG-2 levels are 12-bit two's
    // complement: 0x801 is 2049 - 4096 = -2047.
    const Case cases[] = {
        {false, 0x00C8, 16, 200},   // level byte 0, then 200
        {false, 0x8038, 16, -200},  // level byte 128, then 56
        {false, 0xFF, 8, -1},
        {false, 0x7F, 8, 127},
        {true, 0x801, 12, -2047},
        {true, 0x7FF, 12, 2047},
    };
    for (const Case& c : cases) {
        Bits b;
        // Just the 6-bit run and the level are written. The escape code itself counts as already
        // read, since the reader receives it as the symbol kDctEscape.
        b.n(6, 5).n(c.levelWidth, c.levelBits);
        std::vector<uint8_t> bytes = b.done();
        QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
        int32_t run = -1, level = 0;
        int rc = c.mpeg2 ? readRunLevelMPEG2(r, kDctEscape, run, level) : readRunLevelMPEG1(r, kDctEscape, run, level);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(run, 5);
        EXPECT_EQ(level, c.level) << c.levelBits;
    }
    uint8_t sign = 0x80;
    QKZ_MemRdBS r(&sign, 1);
    int32_t run = 0, level = 0;
    // An ordinary symbol packs run x 256 + level, so 2 x 256 + 3 is run 2, level 3. The stream
    // supplies nothing but the sign bit, here 1 for negative.
    EXPECT_EQ(readRunLevelMPEG2(r, 2 * 256 + 3, run, level), 0);
    EXPECT_EQ(run, 2);
    EXPECT_EQ(level, -3);
    EXPECT_EQ(readRunLevelMPEG1(r, kHuffmanError, run, level), -1);
}

TEST(MacroblockParse, WorkedDequantisationExamples) {
    // MPEG-2 non-intra: one coefficient 1 at scan position 0, W 16, quantiser_scale_code 2
    // (scale 4): (3 x 16 x 4) / 32 = 6 at raster 0; the sum is even, so raster 63 becomes 1.
    {
        Records rec(2, true);
        QKZ_Macroblock& m = rec.first();
        Bits b;
        // The quant flag makes the type be followed by a 5-bit scale code, which replaces the code
        // 1 set by first().
        b.code(MBTypePHuffman::instance(), int32_t(kMBQuant | kMBPattern)).n(5, 2);
        b.code(CBPHuffman::instance(), 32);  // block 0 only
        // The first coefficient of a non-intra block has the short form "1" plus sign for run 0,
        // level 1, because an end of block cannot stand there. Later coefficients need "11" plus
        // sign.
        b.s("1 0").s("10");                  // run 0 level +1, end of block
        b.code(MBaddrHuffman::instance(), 1);
        std::vector<uint8_t> bytes = b.done();
        QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
        ASSERT_EQ(m.parse(r), 0);
        const int16_t* c = m.blocks[0].coefficients;
        EXPECT_EQ(c[0], 6);
        EXPECT_EQ(c[63], 1);
        int nonZero = 0;
        for (int i = 0; i < 64; ++i) nonZero += c[i] != 0;
        // Two values: the coefficient and the mismatch correction. Any 0xEE filler left in the
        // block would raise the count.
        EXPECT_EQ(nonZero, 2);
        EXPECT_EQ(m.quantiserScale, 4);
        for (int v : m.vectors) EXPECT_EQ(v, 0);  // pattern only: no motion
        EXPECT_EQ(m.parse(r), -1) << "a parsed record refuses a second read";
    }
    // MPEG-1 intra: AC coefficient 1 with W 16 and code 1 (scale 2): (1 x 16 x 2) / 16 = 2,
    // made odd: 1. The DC of size 0 equals the predictor (128 << 3 = 1024 at raster 0).
    {
        Records rec(1, false);
        // A flat matrix makes the weight 16 at every position, so the arithmetic does not depend
        // on where the coefficient lands.
        std::memset(rec.coding.intraMatrix, 16, 64);
        QKZ_Macroblock& m = rec.first();
        Bits b;
        b.code(MBTypeIHuffman::instance(), int32_t(kMBIntra));
        for (int blk = 0; blk < 6; ++blk) {
            // Blocks 0 to 3 are luminance, 4 and 5 chrominance, each kind with its own DC table.
            // Size 0 has no differential bits after it. The cast gives both branches of the
            // conditional a common base type.
            b.code(blk < 4 ? static_cast<const QKZ_Huffman&>(DCTLumHuffman::instance()) : DCTChromHuffman::instance(), 0);
            // The DC has already been coded, so this is not a first coefficient and takes the "11"
            // form.
            if (blk == 0) b.s("11 0");  // run 0 level +1 at scan position 1
            b.s("10");
        }
        std::vector<uint8_t> bytes = b.done();
        QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
        ASSERT_EQ(m.parse(r), 0);
        EXPECT_EQ(m.blocks[0].coefficients[0], 1024);
        EXPECT_EQ(m.blocks[0].coefficients[1], 1);
        EXPECT_EQ(m.blocks[0].last, 1);
        EXPECT_EQ(m.blocks[5].coefficients[0], 1024);
        // The predictor holds the DC before scaling: 128 here, against 1024 in the block.
        EXPECT_EQ(m.dcPredictor[0], 128);
    }
}

TEST(MacroblockParse, DcDifferentialsChainThroughThePredictors) {
    Records rec(1, true);
    rec.coding.intraDcPrecision = 2;  // 10 bits: reset 512, shift 1
    rec.coding.derive();
    // Binding again after derive() lets the records take up the new precision before first() reads
    // dcReset.
    for (auto& m : rec.mbs) m.bind(nullptr, &rec.coding);
    QKZ_Macroblock& m = rec.first();
    Bits b;
    b.code(MBTypeIHuffman::instance(), int32_t(kMBIntra));
    // Luminance sizes 2 ("01") with differentials +3 ("11") and -2 ("01"), then zeros.
    b.s("01").s("11").s("10");
    // In a differential of size 2 a leading 0 bit means negative: the value is the bits minus 3,
    // so "01" is 1 - 3 = -2. The luminance DC thus runs 512, 515, 513.
    b.s("01").s("01").s("10");
    for (int blk = 2; blk < 6; ++blk) {
        b.code(blk < 4 ? static_cast<const QKZ_Huffman&>(DCTLumHuffman::instance()) : DCTChromHuffman::instance(), 0);
        b.s("10");
    }
    std::vector<uint8_t> bytes = b.done();
    QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
    ASSERT_EQ(m.parse(r), 0);
    EXPECT_EQ(m.blocks[0].coefficients[0], (512 + 3) << 1);
    EXPECT_EQ(m.blocks[1].coefficients[0], (512 + 1) << 1);
    EXPECT_EQ(m.blocks[2].coefficients[0], (512 + 1) << 1);
    EXPECT_EQ(m.dcPredictor[0], 513);
    // Chrominance has predictors of its own, so the luminance differentials leave this one at its
    // reset value.
    EXPECT_EQ(m.dcPredictor[1], 512);
}

TEST(MacroblockParse, RunPastTheBlockEndFailsAndLeavesTheRecordUnparsed) {
    Records rec(2, true);
    QKZ_Macroblock& m = rec.first();
    Bits b;
    b.code(MBTypePHuffman::instance(), int32_t(kMBPattern));
    b.code(CBPHuffman::instance(), 32);
    // Position 63 is the last valid one, so this coefficient is accepted and the failure has to
    // come from the next.
    b.s("0000 01").n(6, 63).n(12, 1);  // escape: run 63 level 1 -> position 63
    b.s("11 0");                       // run 0 -> position 64
    std::vector<uint8_t> bytes = b.done();
    QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(m.parse(r), -1);
    // The flag stays 0 on failure, so a record that broke off midway is not taken for a finished
    // one.
    EXPECT_EQ(m.parsed, 0);
}

TEST(MacroblockParse, PatternExtensionOf422) {
    Records rec(2, true, 2, 2);
    QKZ_Macroblock& m = rec.first();
    ASSERT_EQ(m.blockCount, 8);
    Bits b;
    b.code(MBTypePHuffman::instance(), int32_t(kMBPattern));
    b.code(CBPHuffman::instance(), 32);
    // The pattern code covers blocks 0 to 5. In 4:2:2 two more bits follow for blocks 6 and 7, the
    // high bit first, so "10" gives patternExtension 2.
    b.s("10");                     // extension: block 6 yes, block 7 no
    b.s("1 0 10");                 // block 0
    b.s("1 1 10");                 // block 6: -1
    std::vector<uint8_t> bytes = b.done();
    QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
    ASSERT_EQ(m.parse(r), 0);
    EXPECT_EQ(m.patternExtension, 2);
    const uint8_t expected[8] = {1, 0, 0, 0, 0, 0, 1, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(m.blockCoded[i], expected[i]) << i;
    EXPECT_LT(m.blocks[6].coefficients[0], 0);
}

// The difference has magnitude f x |code| - (f - 1 - residual) and the sign of the code. The sum
// with the prediction is wrapped by 32f into -16f to 16f - 1: with f = 1, -16 - 1 = -17 becomes
// 15.
TEST(MacroblockParse, VectorComponents) {
    struct Case {
        int32_t f, code, residual, prediction, vector;
    };
    const Case cases[] = {
        {1, 1, 0, 15, -16},    // 16f wraps to -16f
        {1, -1, 0, -16, 15},
        {1, 0, 0, 7, 7},        // code 0 keeps the prediction
        {4, 2, 1, 0, 6},        // 4 x 2 - (4 - 1 - 1)
        {4, -2, 1, 0, -6},
        {4, 16, 3, 60, -4},  // 60 + 64 = 124 > 63 wraps: 124 - 128
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeMotionVectorComponent(c.f, c.code, c.residual, c.prediction), c.vector)
            << c.f << " " << c.code << " " << c.residual << " " << c.prediction;
    }
}

TEST(MacroblockParse, DualPrimeVectorsAreFieldVectors) {
    Records rec(2, true);
    // While this flag is set the motion type is implied. Clearing it puts the two-bit motion type
    // into the stream, which dual prime needs.
    rec.coding.framePredFrameDct = false;
    rec.coding.fCode[0][0] = rec.coding.fCode[0][1] = 2;  // f = 2
    rec.coding.derive();
    QKZ_Macroblock& m = rec.first();
    // Written into m itself, which first() has made its own predecessor.
    m.vectors[QKZ_Macroblock::vi(0, 0, 1)] = 6;  // predecessor's frame-unit vertical: field 3
    Bits b;
    b.code(MBTypePHuffman::instance(), int32_t(kMBForward));
    b.n(2, 3);                                         // dual prime
    b.code(MCodeHuffman::instance(), 1).n(1, 1);       // horizontal: 2 x 1 - 0 = 2
    // Each component is a motion code, its residual and then its dmvector, so this one stands
    // between the horizontal and the vertical vector.
    b.code(DMVHuffman::instance(), -1);
    b.code(MCodeHuffman::instance(), -1).n(1, 0);      // vertical, checked below
    b.code(DMVHuffman::instance(), 1);
    std::vector<uint8_t> bytes = b.done();
    QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
    ASSERT_EQ(m.parse(r), 0);
    EXPECT_EQ(m.motionType, kMotionDualPrime);
    EXPECT_EQ(m.vectors[QKZ_Macroblock::vi(0, 0, 0)], 2);
    // Field prediction 6 >> 1 = 3; difference -(2 x 1) + (2 - 1 - 0) = -1; field vector 2, stored 4.
    EXPECT_EQ(m.vectors[QKZ_Macroblock::vi(0, 0, 1)], 4);
    // The second vector of the pair receives the same value, so later predictions from either one
    // agree.
    EXPECT_EQ(m.vectors[QKZ_Macroblock::vi(1, 0, 1)], 4);
    EXPECT_EQ(m.dmvector[0], -1);
    EXPECT_EQ(m.dmvector[1], 1);
}

TEST(SliceWalk, AddressIncrements) {
    Bits b;
    b.code(MBaddrHuffman::instance(), kMBAddrEscape).code(MBaddrHuffman::instance(), kMBAddrEscape);
    b.code(MBaddrHuffman::instance(), 1).code(MBaddrHuffman::instance(), kMBAddrStuffing);
    b.code(MBaddrHuffman::instance(), 33);
    std::vector<uint8_t> bytes = b.done();
    QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
    // Each escape adds 33: 33 + 33 + 1 = 67. The stuffing code after it adds nothing and is
    // skipped by the next call.
    EXPECT_EQ(decodeMBAddrIncrement(r), 67);
    EXPECT_EQ(decodeMBAddrIncrement(r), 33);
    EXPECT_EQ(decodeMBAddrIncrement(r), 0);  // the zeros of the start code
    EXPECT_EQ(r.nextStartCode(), 0xB7);
}

TEST(SliceWalk, WriteIncrementsAndHeaders) {
    // Values on both sides of the escape steps: 33 needs no escape, 34 and 66 need one, 67 needs
    // two and 100 needs three.
    const int increments[] = {1, 33, 34, 66, 67, 100};
    for (int inc : increments) {
        Bits b;
        writeMBAddrIncrement(b.w, inc);
        std::vector<uint8_t> bytes = b.done();
        QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
        EXPECT_EQ(decodeMBAddrIncrement(r), inc);
    }
    // Pictures taller than 2800 lines carry 3 extra bits of slice position, so these two heights
    // fall on either side of the limit.
    for (int size : {2800, 2816}) {
        Bits b;
        QKZ_Slice s;
        s.verticalPosition = 170;
        s.quantiser_scale_code = 9;
        b.n(3, 5);  // unaligned: 5 padding bits
        // 5 padding bits, 32 of start code, 5 of scale code and 1 closing bit make 43; the
        // extension makes 46.
        EXPECT_EQ(s.writeHeader(b.w, size), size > 2800 ? 46 : 43);
        std::vector<uint8_t> bytes = b.done();
        QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
        int code = r.nextStartCode();
        // With the extension, 170 is split into 1 x 128 + 42, and the start code carries the 42.
        EXPECT_EQ(code, size > 2800 ? 170 & 127 : 170);
        // The header reader takes the code byte itself, which is why its counts of 14 and 17
        // include 8 bits for it.
        r.ungetByte(code);
        QKZ_Slice back;
        EXPECT_EQ(qkzReadSliceHeader(r, back, size), size > 2800 ? 17 : 14);
        EXPECT_EQ(back.verticalPosition, 170u);
        EXPECT_EQ(back.quantiser_scale_code, 9);
    }
}

// A slice of a P or B picture four macroblocks wide: a coded macroblock at 0, an increment of
// 3 over two skipped ones, a coded one at 3.
std::vector<uint8_t> skipSlice(int type) {
    Bits b;
    b.code(MBaddrHuffman::instance(), 1);
    if (type == 2) {
        b.code(MBTypePHuffman::instance(), int32_t(kMBQuant | kMBForward | kMBPattern)).n(5, 7);
    } else {
        b.code(MBTypeBHuffman::instance(), int32_t(kMBQuant | kMBForward | kMBPattern)).n(5, 7);
    }
    // With f = 1 there are no residuals, so from a zero prediction the vector is (3, -2).
    b.code(MCodeHuffman::instance(), 3).code(MCodeHuffman::instance(), -2);
    b.code(CBPHuffman::instance(), 32).s("1 0 10");
    b.code(MBaddrHuffman::instance(), 3);
    // An intra type without the quant flag, so the scale code 7 of the first macroblock has to
    // carry over to this one.
    b.code(type == 2 ? static_cast<const QKZ_Huffman&>(MBTypePHuffman::instance()) : MBTypeBHuffman::instance(),
           int32_t(kMBIntra));
    for (int blk = 0; blk < 6; ++blk) {
        b.code(blk < 4 ? static_cast<const QKZ_Huffman&>(DCTLumHuffman::instance()) : DCTChromHuffman::instance(), 0);
        b.s("10");
    }
    return b.done();
}

TEST(SliceWalk, SkippedMacroblocksOfPAndBPictures) {
    for (int type : {2, 3}) {
        SCOPED_TRACE(type);
        Records rec(type, true);
        std::vector<uint8_t> bytes = skipSlice(type);
        QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
        QKZ_Slice s;
        s.verticalPosition = 1;
        // Differs from the 7 in the stream, which shows that skipped macroblocks take the scale of
        // the macroblock before them and not that of the slice.
        s.quantiser_scale_code = 3;
        s.macroblocksPerRow = 4;
        s.macroblockRows = 1;
        // The result is the address of the last macroblock parsed.
        ASSERT_EQ(s.parseMacroblocks(r, rec.mbs.data(), 4), 3);
        EXPECT_EQ(rec.mbs[0].vectors[0], 3);
        EXPECT_EQ(rec.mbs[0].vectors[1], -2);
        for (int i : {1, 2}) {
            const QKZ_Macroblock& m = rec.mbs[size_t(i)];
            EXPECT_EQ(m.skipped, 1);
            EXPECT_EQ(m.quantiser_scale_code, 7);
            // A skipped macroblock of a P picture has zero vectors and stays unparsed. In a B
            // picture it repeats the direction and vectors of the macroblock before it and counts
            // as parsed.
            if (type == 2) {
                for (int v : m.vectors) EXPECT_EQ(v, 0);
                EXPECT_EQ(m.parsed, 0);
            } else {
                EXPECT_EQ(m.parsed, 1);
                EXPECT_EQ(m.type & (kMBForward | kMBBackward), kMBForward);
                EXPECT_EQ(m.motionType, kMotionFrame);
                EXPECT_EQ(m.vectors[0], 3);
                EXPECT_EQ(m.vectors[1], -2);
            }
        }
        EXPECT_EQ(rec.mbs[3].skipped, 0);
        EXPECT_EQ(rec.mbs[3].type, uint32_t(kMBIntra));
        EXPECT_EQ(rec.mbs[3].quantiser_scale_code, 7);
        EXPECT_EQ(r.nextStartCode(), 0xB7);
    }
}

TEST(SliceWalk, FailuresAndTheIntraWarning) {
    // A row beyond the picture, and an address beyond the count.
    {
        Records rec(2, true);
        std::vector<uint8_t> bytes = skipSlice(2);
        QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
        QKZ_Slice s;
        s.verticalPosition = 2;
        s.macroblocksPerRow = 4;
        s.macroblockRows = 1;
        EXPECT_EQ(s.parseMacroblocks(r, rec.mbs.data(), 4), -1);
        s.verticalPosition = 1;
        // With a row of two and a count of 2, the increment of 3 leads to address 3, outside the
        // records.
        s.macroblocksPerRow = 2;
        EXPECT_EQ(s.parseMacroblocks(r, rec.mbs.data(), 2), -1);
    }
    // A skip in an I picture is only a warning.
    {
        Records rec(1, true);
        Bits b;
        for (int mb = 0; mb < 2; ++mb) {
            // The increment of 2 leaves out address 1, and the walk still goes on to return
            // address 2.
            b.code(MBaddrHuffman::instance(), mb == 0 ? 1 : 2).code(MBTypeIHuffman::instance(), int32_t(kMBIntra));
            for (int blk = 0; blk < 6; ++blk) {
                b.code(blk < 4 ? static_cast<const QKZ_Huffman&>(DCTLumHuffman::instance()) : DCTChromHuffman::instance(), 0);
                b.s("10");
            }
        }
        std::vector<uint8_t> bytes = b.done();
        QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
        QKZ_Slice s;
        s.verticalPosition = 1;
        s.macroblocksPerRow = 4;
        s.macroblockRows = 1;
        // The warning stack outlives the test, so the check is relative to its present depth, and
        // the truncation below removes the expected entry again.
        int depth = qkzWarnings().size();
        EXPECT_EQ(s.parseMacroblocks(r, rec.mbs.data(), 4), 2);
        ASSERT_EQ(qkzWarnings().size(), depth + 1);
        qkzWarnings().truncate(depth);
    }
}

}  // namespace
