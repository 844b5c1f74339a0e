// The frame decoder reading DC records only (the scene detectors' reading): every picture's
// records are those of the full reading (modes, vectors, quantiser, pattern, DC predictors,
// last positions and each coded block's first coefficient, dequantised), the stream
// left at the same place and the same records pushed, over MPEG-1 and MPEG-2 syntax of every
// kind the fixtures hold and over damaged data, where the full reading takes over.
#include "decode/mpeg/navigate/frame_decoder_support.h"
#include "decode/mpeg/video/Macroblock.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class FrameDecoderDc : public nav_test::NavTest {};

void expectSameRecord(const QKZ_Macroblock& full, const QKZ_Macroblock& dc, int m) {
    SCOPED_TRACE(m);
    ASSERT_EQ(full.parsed, dc.parsed);
    ASSERT_EQ(full.skipped, dc.skipped);
    ASSERT_EQ(full.type, dc.type);
    ASSERT_EQ(full.motionType, dc.motionType);
    ASSERT_EQ(full.quantiser_scale_code, dc.quantiser_scale_code);
    ASSERT_EQ(full.codedBlockPattern, dc.codedBlockPattern);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(full.vectors[i], dc.vectors[i]) << "vector " << i;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(full.dcPredictor[i], dc.dcPredictor[i]) << "predictor " << i;
    for (int b = 0; b < full.blockCount; ++b) {
        ASSERT_EQ(full.blockCoded[b], dc.blockCoded[b]) << "block " << b;
        if (!full.parsed || full.skipped || !full.blockCoded[b]) continue;
        ASSERT_EQ(full.blocks[b].last, dc.blocks[b].last) << "block " << b;
        ASSERT_EQ(full.blocks[b].coefficients[0], dc.blocks[b].coefficients[0]) << "block " << b;
    }
}

// The first frames (at most `frames`) of the file through a full and a DC-only decoder, by
// number; the number of frames compared.
int compareDecoders(const std::string& path, int frames = 24) {
    fd_test::Opened full = fd_test::openDecoder(path, 1, 5);
    fd_test::Opened dc = fd_test::openDecoder(path, 1, 5);
    EXPECT_TRUE(full.dec->isValid() && dc.dec->isValid());
    if (!full.dec->isValid() || !dc.dec->isValid()) return 0;
    dc.dec->setDcRecordsOnly(true);
    int compared = 0;
    for (int f = 0; f <= full.lastFrame() && f < frames; ++f) {
        SCOPED_TRACE(f);
        const int errors = qkzErrors().size(), warnings = qkzWarnings().size();
        CachedPicture* a = full.dec->getPicture(f, false);
        const int fullErrors = qkzErrors().size() - errors, fullWarnings = qkzWarnings().size() - warnings;
        CachedPicture* b = dc.dec->getPicture(f, false);
        EXPECT_EQ(qkzErrors().size() - errors - fullErrors, fullErrors);
        EXPECT_EQ(qkzWarnings().size() - warnings - fullWarnings, fullWarnings);
        qkzErrors().truncate(errors);
        qkzWarnings().truncate(warnings);
        EXPECT_EQ(a == nullptr, b == nullptr);
        if (!a || !b) continue;
        EXPECT_EQ(a->picture_coding_type, b->picture_coding_type);
        EXPECT_EQ(a->dataEnd, b->dataEnd);
        EXPECT_EQ(a->macroblockCount, b->macroblockCount);
        if (a->macroblockCount != b->macroblockCount) continue;
        for (int m = 0; m < a->macroblockCount; ++m) {
            const QKZ_Macroblock* x = a->getMacroblock(m);
            const QKZ_Macroblock* y = b->getMacroblock(m);
            EXPECT_EQ(x == nullptr, y == nullptr);
            if (!x || !y) break;
            expectSameRecord(*x, *y, m);
            if (::testing::Test::HasFatalFailure()) return compared;
        }
        ++compared;
    }
    // A decoder reading DC records serves no image.
    EXPECT_EQ(dc.dec->getYbrImage(0).image, nullptr);
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
    return compared;
}

TEST_F(FrameDecoderDc, RecordsAreTheFullReadingsButForTheCoefficientsPastTheFirst) {
    // MPEG-1 (its escapes, a loaded matrix), MPEG-2 4:2:0 and 4:2:2, 10-bit DC precision, dual
    // prime, field pictures, progressive frames, a pan, the scene fixtures' cuts, a transport
    // stream.
    for (const char* name : {"dec_m1.m1v", "dec_m1_matrix.m1v", "dec_m2.m2v", "dec_m2_422.m2v", "dec_m2_dc10.m2v",
                             "dec_dualprime.m2v", "dec_enc.m2v", "cut_sif_fields.m2v", "dec_prog.m2v", "dec_pan.m2v",
                             "scd_cuts_b2.m2v", "scd_cuts_b2.ts"}) {
        SCOPED_TRACE(name);
        EXPECT_GT(compareDecoders(vantro::test::fixturePath(name)), 0);
    }
}

TEST_F(FrameDecoderDc, DamagedDataGiveTheFullReadingsRecordsAndMessages) {
    // Bytes of the picture data flipped every 1,001 bytes past the first GOP: codes out of the
    // tables, blocks running past 64 coefficients, slices ending early.
    fd_test::Bytes data = vantro::test::readFixture("dec_m2.m2v");
    ASSERT_GT(data.size(), 40000u);
    for (size_t i = 20000; i < data.size(); i += 1001) data[i] ^= 0x5A;
    EXPECT_GT(compareDecoders(writeSource("damaged.m2v", data)), 0);
}

}  // namespace
