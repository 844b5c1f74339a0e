// The encoder's numbers, one table per area: set-up, rate control, quantisation, syntax; and the
// checks of init with their messages.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg/video/Macroblock.h"
#include "decode/pixel/Dct.h"
#include "decode/pixel/Memory.h"
#include "encoder_support.h"

using namespace vantro::test;
using namespace vantro::test::enc;

namespace {

// Drives an encoder over flat grey sources and compares its stored state, rate-control seeds,
// quantised blocks, header bits and messages with values worked out by hand. Most tests construct
// an encoder, apply setters, then call init; rate-control tests follow with rcInitSequence and,
// where needed, rcInitGOP or an output writer, because those steps read what the earlier ones
// stored. Two quantiser tests instead compare a masked routine with a plain one. The error and
// warning stacks outlive a single encoder, so tests that provoke records note the stack size first
// and truncate back to it afterwards.
QKZ_YbrImgSrcHndle flat(int w, int h, int chroma = 1, int frames = 2) { return flatSource(w, h, chroma, frames, 128); }

// --- Set-up -----------------------------------------------------------------------------------

TEST(EncoderSetup, FrameRatesVbvSizesAndFCodes) {
    struct Rate {
        double rate;
        int code;
    };
    // A rate near a standard one takes the code of the nearest. 23.99 lies 0.010 from 24 and about
    // 0.014 from 23.976, so it gets code 2 and not 1.
    for (const Rate& r : {Rate{23.99, 2}, Rate{25.015, 3}, Rate{29.97, 4}, Rate{59.94, 7}}) {
        QKZ_VideoEncoder e(flat(16, 16));
        e.setFrameRate(r.rate);
        EXPECT_EQ(e.state().frameRateCode, r.code) << r.rate;
    }
    QKZ_VideoEncoder keeps(flat(16, 16));
    keeps.setFrameRate(50);
    // No standard rate is close enough to 26, so the call leaves both the code and the rate of the
    // earlier 50 in place.
    keeps.setFrameRate(26);
    EXPECT_EQ(keeps.state().frameRateCode, 6);
    EXPECT_EQ(keeps.state().frameRate, 50.0);
    QKZ_VideoEncoder fresh(flat(16, 16));
    EXPECT_EQ(fresh.state().frameRate, 25.0);  // the rate of code 3, never 0

    struct Vbv {
        int bytes;
        double bitRate;
        int units;
    };
    // Sizes are held in units of 2,048 bytes, rounded up: 229376 / 2048 is exactly 112, and one
    // byte more gives 113. With no explicit size the bit rate decides: 15,000,000 / 65,536 is
    // 228.9, stored as 228. The last two rows pin the step at 1,500,000 bit/s, where the size goes
    // from 20 units to 112.
    for (const Vbv& v : {Vbv{229376, 0, 112}, Vbv{229377, 0, 113}, Vbv{0, 15000000, 228}, Vbv{0, 1500000, 20},
                         Vbv{0, 1500001, 112}}) {
        QKZ_VideoEncoder e(flat(16, 16));
        // A zero in the table means the setter is not called, so that row shows only what the
        // other setter derives.
        if (v.bytes) e.setVBVBufferSize(v.bytes);
        if (v.bitRate > 0) e.setBitRate(v.bitRate);
        EXPECT_EQ(e.state().vbvBufferSize, v.units) << v.bytes << " " << v.bitRate;
    }
    // Code c covers ranges up to 8 << (c - 1), the bound included: 32 still fits code 3 and 64
    // code 4, while 65 needs code 5.
    for (auto [range, code] : {std::pair{31, 3}, {15, 2}, {8, 1}, {64, 4}, {32, 3}, {65, 5}})
        EXPECT_EQ(qkz_enc::fCodeOf(range), code) << range;
    QKZ_VideoEncoder e(flat(16, 16));
    // A second range of -1 is replaced by a derived one: entry 1 ends up with 15 and code 2, while
    // entry 0 keeps the 31 it was given, code 3.
    e.setSearchRanges(31, -1);
    EXPECT_EQ(e.state().motionData[1].sxb, 15);
    EXPECT_EQ(e.state().motionData[1].backHorFCode, 2);
    EXPECT_EQ(e.state().motionData[0].forwHorFCode, 3);
}

TEST(EncoderSetup, ChromaFormatSetterTakesOneToThree) {
    struct Row {
        int mpeg, value, format, profile, level;
    };
    // Values 0 and 4 are ignored and leave format 1, as does 4:2:2 once MPEG-1 has been chosen, so
    // the video format has to be set first here. Only 4:2:2 changes profile and level: 8 and 5
    // together form the byte 0x85.
    for (const Row& r : {Row{2, 0, 1, 4, 8}, Row{2, 2, 2, 8, 5}, Row{2, 3, 3, 4, 8}, Row{2, 4, 1, 4, 8},
                         Row{1, 2, 1, 4, 8}}) {
        QKZ_VideoEncoder e(flat(16, 16));
        e.setVideoFormat(r.mpeg);
        e.setChromaFormat(r.value);
        EXPECT_EQ(e.state().chromaFormat, r.format) << r.value;
        EXPECT_EQ(e.state().profile, r.profile);
        EXPECT_EQ(e.state().level, r.level);
    }
}

// --- Rate control ---------------------------------------------------------------------------

TEST(EncoderRateControl, SequenceSeedsAndFirstGroup) {
    QKZ_VideoEncoder e(flat(352, 288));
    e.setBitRate(4000000);
    ASSERT_EQ(e.init(), 0);
    e.rcInitSequence();
    const QKZ_EncoderState& s = e.state();
    // Twice the bits of one picture: 2 * 4,000,000 / 25.
    EXPECT_EQ(s.r, 320000);
    // The three complexity seeds are 160, 60 and 42 parts in 115 of the bit rate, rounded to
    // nearest: 4,000,000 * 160 / 115 = 5,565,217.4, and the P seed 2,086,956.5 rounds up.
    EXPECT_EQ(s.Xi, 5565217);
    EXPECT_EQ(s.Xp, 2086957);
    EXPECT_EQ(s.Xb, 1460870);
    // The starting fullness is 10 * r / 31 = 103,225.8, rounded; the B value is 1.4 times that,
    // 144,516.
    EXPECT_EQ(s.d0i, 103226);
    EXPECT_EQ(s.d0p, 103226);
    EXPECT_EQ(s.d0b, 144516);
    // The smallest targets are a picture's even share of the rate, 4,000,000 / 25, then a quarter
    // of it for P and an eighth for B.
    EXPECT_EQ(s.TminI, 160000);
    EXPECT_EQ(s.TminP, 40000);
    EXPECT_EQ(s.TminB, 20000);
    e.rcInitGOP(3, 6);
    EXPECT_EQ(s.R, 1600000);
    // 429 Gbit/s, which the range check admits, stays exact in 64 bits.
    QKZ_VideoEncoder fast(flat(352, 288));
    fast.setBitRate(400000000000.0);
    // The buffer size that follows from this rate, 400e9 / 65,536 or about 6.1 million units, is
    // beyond the 2^18 - 1 that init accepts, so the largest accepted size is set by hand.
    fast.setVBVBufferSize(262143 * 2048);
    ASSERT_EQ(fast.init(), 0);
    fast.rcInitSequence();
    EXPECT_EQ(fast.state().Xi, int64_t(400000000000.0 * 160.0 / 115.0 + 0.5));
    fast.rcInitGOP(3, 6);
    EXPECT_EQ(fast.state().R, 160000000000LL);
}

TEST(EncoderRateControl, LinearQuantiserHysteresis) {
    QKZ_VideoEncoder e(flat(16, 16));
    e.setVideoFormat(1);
    ASSERT_EQ(e.init(), 0);
    e.rcInitSequence();
    QKZ_EncoderState& s = e.state();
    s.qScaleType = 0;
    s.r = 31;  // dj * 31 / r = dj: the quantiser is 2 * trunc(d + 0.5)
    // With target and start count at zero the buffer fullness stays at d, so each row's computed
    // quantiser follows from d alone.
    s.T = 0;
    s.S = 0;
    s.avgAct = 400;
    s.mbinfo[0].activity = 400;  // modulation 1
    s.underflowLimit = int64_t(1) << 60;
    struct Row {
        int previous, computed, result;
    };
    // The computed value is first limited to 2..62, then compared with the previous one: a change
    // of 2 or 4 is dropped and a change of 6 is taken. So 70 after 60 becomes 62, only 2 away, and
    // 60 stays, whereas 70 after 40 gives 62.
    for (const Row& r : {Row{10, 12, 10}, Row{10, 14, 10}, Row{10, 16, 16}, Row{6, 8, 6}, Row{10, 4, 4},
                         Row{60, 70, 60}, Row{40, 70, 62}, Row{10, 0, 2}}) {
        // Has to be set again for each row, since rcMacroblockQuant stores its result there.
        s.prevQuant = r.previous;
        s.d = r.computed / 2;
        EXPECT_EQ(e.rcMacroblockQuant(0, 0), r.result) << r.previous << " -> " << r.computed;
        EXPECT_EQ(s.prevQuant, r.result);
    }
    // The mapping rounds up to the next step of the non-linear scale: 91 lies between 88 (code 28)
    // and 96 (code 29) and takes 96, although 88 is nearer. The loop below holds this for the
    // whole range, so the mapped quantiser is never finer than the one asked for.
    EXPECT_EQ(qkz_enc::mapNonLinear(91), 29);
    EXPECT_EQ(qkz_enc::nonLinearScale(29), 96);
    for (int v = 1; v <= 112; ++v) EXPECT_GE(qkz_enc::nonLinearScale(qkz_enc::mapNonLinear(v)), v);
}

TEST(EncoderRateControl, FirstDecodingTimeAndStuffing) {
    QKZ_VideoEncoder e(flat(352, 288));
    e.setBitRate(4000000);
    ASSERT_EQ(e.init(), 0);
    e.rcInitSequence();
    std::vector<uint8_t> buffer(1 << 16);
    QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
    QKZ_EncoderState& s = e.state();
    s.out = &w;
    s.pictType = QKZ_PICTURE_I;
    e.computeVBVDelay();
    // Seven eighths of the buffer at the bit rate: 112 * 16,384 * 7 / 8 = 1,605,632 bits, divided
    // by 4,000,000. In 90 kHz ticks that is 36,126.7, cut to 36,126.
    EXPECT_DOUBLE_EQ(s.decodingTime, 0.401408);
    EXPECT_EQ(s.vbvDelay, 36126);

    // A picture of 1,000 bits against a target of 100,000 is charged 3,062 words more, none of
    // them written.
    s.S = e.bitCount();
    // These bits count towards the picture because S was read just before them; 1,000 bits are the
    // 125 bytes checked below.
    for (int i = 0; i < 1000; ++i) e.putBits(1, 1);
    s.T = 100000;
    s.underflowLimit = int64_t(1) << 40;
    e.rcPadPicture();
    EXPECT_EQ(w.bytesWritten(), 125u);
    // The charge is kept in whole 32-bit words: 97,984 bits, which with the 1,000 coded ones stays
    // under the target. The byte count above shows the writer did not move.
    EXPECT_EQ(s.shortfallBits, 3062 * 32);
}

TEST(EncoderRateControl, FirstDelayStaysBelowTheVariableRateMark) {
    // 7/8 of a 2,000-unit buffer at 4 Mbit/s would be 7 seconds.
    QKZ_VideoEncoder e(flat(352, 288));
    e.setBitRate(4000000);
    e.setVBVBufferSize(2000 * 2048);
    ASSERT_EQ(e.init(), 0);
    e.rcInitSequence();
    std::vector<uint8_t> buffer(1024);
    QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
    e.state().out = &w;
    e.state().pictType = QKZ_PICTURE_I;
    // The uncapped delay would be 7.168 s * 90,000 = 645,120 ticks, too large for the 16-bit
    // field. The cap is 65534 because 0xFFFF in that field marks variable rate; the counter
    // records that the cap was used.
    EXPECT_EQ(e.computeVBVDelay(), 65534);
    EXPECT_EQ(e.state().countDelayCapped, 1);
}

// --- Quantisation ----------------------------------------------------------------------------

TEST(EncoderQuantisation, IntraDcAcAndTheInverses) {
    alignas(64) int16_t in[64], out[64];
    struct Dc {
        int x, q;
    };
    // With DC precision 0 the divisor is 8 and halves round away from zero: 4 / 8 gives 1 and 12 /
    // 8 gives 2, with the sign mirrored, while 3 / 8 falls to 0. The matrix and the quantiser of 2
    // play no part in it.
    for (const Dc& d : {Dc{4, 1}, Dc{-4, -1}, Dc{3, 0}, Dc{-3, 0}, Dc{12, 2}, Dc{-12, -2}}) {
        std::memset(in, 0, sizeof in);
        in[0] = int16_t(d.x);
        qkz_enc::quantIntra(in, out, 0, kQkzDefaultIntraMatrix, 2, false);
        EXPECT_EQ(out[0], d.q) << d.x;
    }
    uint8_t w16[64];
    std::memset(w16, 16, 64);
    std::memset(in, 0, sizeof in);
    in[5] = 20;
    in[6] = -20;
    // Weight 16 and quantiser 2 make a step of 2, so 20 becomes 10, the same for both signs.
    qkz_enc::quantIntra(in, out, 0, w16, 2, false);
    EXPECT_EQ(out[5], 10);
    EXPECT_EQ(out[6], -10);
    // At that step 30,000 would give a level of 15,000, so both calls hit their limit: 255 for
    // MPEG-1 (last argument true) and 2,047 for MPEG-2.
    in[7] = 30000;
    qkz_enc::quantIntra(in, out, 0, w16, 2, true);
    EXPECT_EQ(out[7], 255);
    qkz_enc::quantIntra(in, out, 0, w16, 2, false);
    EXPECT_EQ(out[7], 2047);

    // MPEG-2: an even sum toggles coefficient 63; MPEG-1: even values move one toward zero.
    std::memset(in, 0, sizeof in);
    in[1] = 1;  // (1 * 16 * 2) >> 4 = 2
    qkz_enc::dequantIntra(in, out, 0, w16, 2, false);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[63], 1);
    // The value becomes -2 and, being even, moves to -1. Coefficient 63 stays 0 because the toggle
    // belongs to MPEG-2 only.
    in[1] = -1;
    qkz_enc::dequantIntra(in, out, 0, w16, 2, true);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(out[63], 0);
    in[1] = 3;  // 6, plus the DC 8: even
    // The input is not cleared between these checks: in[1] = 3 and in[0] = 1 also carry over into
    // the coefficient 63 case, whose sum depends on them.
    in[0] = 1;
    qkz_enc::dequantIntra(in, out, 0, w16, 2, false);
    EXPECT_EQ(out[0], 8);
    EXPECT_EQ(out[63], 1);
    in[63] = 1;  // 8 + 6 + 2 = 16: coefficient 63 goes to 3
    qkz_enc::dequantIntra(in, out, 0, w16, 2, false);
    EXPECT_EQ(out[63], 3);

    // A flat grey block has no prediction error: all levels 0.
    std::memset(in, 0, sizeof in);
    fdctBlockInPlace(in);
    // The return value tells whether the block has a non-zero level, so false means there is
    // nothing to code.
    EXPECT_FALSE(qkz_enc::quantIntra(in, out, 0, kQkzDefaultIntraMatrix, 8, false));
}

// The picture layer's quantiser (thresholds, then divisions of the survivors only) against the
// plain one, over every quantiser value and random blocks of both kinds of content.
TEST(EncoderQuantisation, MaskedQuantiserEqualsThePlainOne) {
    // A fixed seed keeps the blocks the same on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    alignas(64) int16_t in[64], plain[64], masked[64], dePlain[64], deMasked[64], thresholds[64];
    for (int q = 1; q <= 112; ++q) {
        // The thresholds depend on matrix and quantiser only, so one set serves all rounds and
        // both standards.
        qkz_enc::intraThresholds(kQkzDefaultIntraMatrix, q, thresholds);
        for (int round = 0; round < 200; ++round) {
            // Even rounds stay within 60 of zero, where many levels vanish and the mask is sparse;
            // odd rounds spread up to 2047 and leave most bits set.
            const int spread = round % 2 ? 2047 : 60;
            // The remainder is converted to int before the subtraction; in unsigned arithmetic
            // values below the spread would wrap instead of going negative.
            for (int i = 0; i < 64; ++i) in[i] = int16_t(int(rng() % (2 * spread + 1)) - spread);
            for (bool mpeg1 : {false, true}) {
                qkz_enc::quantIntra(in, plain, 0, kQkzDefaultIntraMatrix, q, mpeg1);
                const uint64_t mask =
                    qkz_enc::quantIntraMasked(in, masked, 0, kQkzDefaultIntraMatrix, q, mpeg1, thresholds);
                ASSERT_EQ(std::memcmp(plain, masked, sizeof plain), 0) << "q " << q;
                // Bit i stands for a non-zero level i. The loop starts at 1 because the DC level
                // is quantised by its own rule and its bit is left unchecked.
                for (int i = 1; i < 64; ++i) ASSERT_EQ((mask >> i) & 1, uint64_t(plain[i] != 0)) << i;
                qkz_enc::dequantIntra(plain, dePlain, 0, kQkzDefaultIntraMatrix, q, mpeg1);
                // The masked inverse takes the mask of the same call that produced its levels; a
                // mask from another block or mode would skip coefficients that are not zero.
                qkz_enc::dequantIntraMasked(masked, deMasked, 0, kQkzDefaultIntraMatrix, q, mpeg1, mask);
                ASSERT_EQ(std::memcmp(dePlain, deMasked, sizeof dePlain), 0) << "q " << q;
            }
        }
    }
}

// The same over matrices of extreme weights (1, 2, 255 and random ones), the largest
// quantisers and magnitudes up to 32767, where the quotients are largest: the vector division
// of the survivors must floor exactly as the integer one does.
TEST(EncoderQuantisation, MaskedQuantiserEqualsThePlainOneAtTheExtremes) {
    std::mt19937 rng(11);
    alignas(64) int16_t in[64], plain[64], masked[64], thresholds[64];
    uint8_t matrices[4][64];
    for (int p = 0; p < 64; ++p) {
        matrices[0][p] = 1;
        matrices[1][p] = uint8_t(p % 2 ? 255 : 2);
        // Adding 1 keeps the weight in 1..255; a zero weight would be a zero divisor.
        matrices[2][p] = uint8_t(1 + rng() % 255);
        matrices[3][p] = uint8_t(p % 3 == 0 ? 1 : p % 3 == 1 ? 254 : 255);
    }
    const int quantisers[] = {1, 2, 3, 31, 62, 63, 88, 111, 112};
    const int magnitudes[] = {1, 2, 15, 16, 17, 255, 256, 2047, 2048, 16383, 32766, 32767};
    for (const uint8_t* matrix : matrices) {
        for (int q : quantisers) {
            qkz_enc::intraThresholds(matrix, q, thresholds);
            for (int round = 0; round < 40; ++round) {
                for (int i = 0; i < 64; ++i) {
                    // Every fourth round walks the listed edge magnitudes, shifted by the round so
                    // that a position meets different ones; the other rounds draw from 0..32767.
                    const int m = round % 4 == 0 ? magnitudes[(i + round) % 12] : int(rng() % 32768);
                    // About a third of the values are negative and a fifth of the rest zero. The
                    // range ends at -32767, so each magnitude still fits in 16 bits.
                    in[i] = int16_t(rng() % 3 == 0 ? -m : rng() % 5 == 0 ? 0 : m);
                }
                for (bool mpeg1 : {false, true}) {
                    qkz_enc::quantIntra(in, plain, 0, matrix, q, mpeg1);
                    const uint64_t mask = qkz_enc::quantIntraMasked(in, masked, 0, matrix, q, mpeg1, thresholds);
                    ASSERT_EQ(std::memcmp(plain, masked, sizeof plain), 0) << "q " << q << " round " << round;
                    for (int i = 1; i < 64; ++i) ASSERT_EQ((mask >> i) & 1, uint64_t(plain[i] != 0)) << i;
                }
            }
        }
    }
}

TEST(EncoderQuantisation, DctTypeChoices) {
    QKZ_VideoEncoder e(flat(16, 32));
    ASSERT_EQ(e.init(), 0);
    QKZ_EncoderState& s = e.state();
    // The choice between frame and field DCT exists only for interlaced sequences with
    // framePredFrameDct off, so both conditions are set up before the call.
    ASSERT_EQ(s.progressiveSequence, 0);
    // curSrc points at newSrc's planes, so the samples written for each row below are what
    // chooseDCTType reads, against a prediction of constant 128.
    s.curSrc = &s.newSrc;
    s.framePredFrameDct = 0;
    std::memset(s.predict.plane[0], 128, size_t(s.width) * s.height);
    struct Row {
        const char* name;
        int (*sample)(int x, int y);
        int dct;
    };
    // Type 0 is the frame DCT, 1 the field DCT. In the first row y / 2 gives both lines of a pair
    // the same samples, so the fields agree and 0 is chosen. In the last one field falls where the
    // other rises. The flat row has no variation to correlate and ends at 1 as well.
    const Row rows[] = {
        {"fields alike", [](int x, int y) { return 60 + 3 * x + 4 * (y / 2); }, 0},
        {"flat", [](int, int) { return 128; }, 1},
        {"fields opposed", [](int x, int y) { return (y & 1) ? 128 - 4 * x : 128 + 4 * x; }, 1},
    };
    for (const Row& r : rows) {
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) s.newSrc.plane[0][y * s.width + x] = uint8_t(r.sample(x, y));
        e.chooseDCTType();
        EXPECT_EQ(s.mbinfo[0].dctType, r.dct) << r.name;
    }
}

// --- Syntax -----------------------------------------------------------------------------------

// The first picture of an encoder over a flat source.
Bytes firstPicture(int w, int h, double bitRate, int vbvBytes, int format = 2) {
    QKZ_VideoEncoder e(flat(w, h, 1, 1));
    e.setBitRate(bitRate);
    e.setVideoFormat(format);
    if (vbvBytes) e.setVBVBufferSize(vbvBytes);
    const int warnings = qkzWarnings().size();
    EXPECT_EQ(e.init(), 0);
    // Drops any level warnings that init pushed for unusual sizes, so later tests count from an
    // unchanged stack.
    qkzWarnings().truncate(warnings);
    // A lone picture is stuffed to half its target: a second of the rate is room enough.
    std::vector<uint8_t> buffer(size_t(w) * h * 4 + size_t(bitRate / 8) + 65536);
    QKZ_MemWtBS out(buffer.data(), uint32_t(buffer.size()));
    const int n = e.encodePicture(out);
    EXPECT_GT(n, 0);
    // A failed encode yields an empty vector and not a range with a negative end.
    return Bytes(buffer.begin(), buffer.begin() + (n > 0 ? n : 0));
}

// Returns the offset of the start code's first zero byte, or b.size() when there is none, so
// callers can test the result against the size.
size_t find(const Bytes& b, int code, size_t from = 0) {
    for (size_t i = from; i + 3 < b.size(); ++i)
        if (!b[i] && !b[i + 1] && b[i + 2] == 1 && b[i + 3] == code) return i;
    return b.size();
}

TEST(EncoderSyntax, BitRateAndVbvSplits) {
    struct Row {
        double bitRate;
        int vbvBytes;
        int rateLow, rateHigh, vbvLow, vbvHigh;
    };
    // The rate is coded in units of 400 bit/s, 18 bits in the sequence header and the rest in the
    // extension: 1,000,000,000 / 400 = 2,500,000 = 9 * 262,144 + 140,704. The buffer size splits
    // at 10 bits: 2,000 = 1 * 1,024 + 976.
    for (const Row& r : {Row{4000000, 0, 10000, 0, 112, 0}, Row{1000000000, 0, 140704, 9, 15258 & 1023, 15258 >> 10},
                         Row{15000000, 0, 37500, 0, 228, 0}, Row{4000000, 2000 * 2048, 10000, 0, 976, 1}}) {
        const Bytes b = firstPicture(32, 32, r.bitRate, r.vbvBytes);
        const size_t sh = find(b, 0xB3), ext = find(b, 0xB5);
        ASSERT_LT(ext, b.size());
        // Skips the four start code bytes. Picture size, aspect ratio and frame rate fill p[0] to
        // p[3], so the bit rate begins at p[4]; the marker bit after it is why p[6] is masked with
        // 0x1F.
        const uint8_t* p = &b[sh + 4];
        EXPECT_EQ((p[4] << 10) | (p[5] << 2) | (p[6] >> 6), r.rateLow) << r.bitRate;
        EXPECT_EQ(((p[6] & 0x1F) << 5) | (p[7] >> 3), r.vbvLow);
        // The first 0xB5 is the sequence extension. Its rate bits start three bits into x[2] and
        // end before the marker bit in x[3]; x[4] is the buffer size extension.
        const uint8_t* x = &b[ext + 4];
        EXPECT_EQ(((x[2] & 0x1F) << 7) | (x[3] >> 1), r.rateHigh);
        EXPECT_EQ(x[4], r.vbvHigh);
    }
}

TEST(EncoderSyntax, SliceCodesOfTallPictures) {
    // 1,088 lines: 68 plain slice start codes.
    const Bytes plain = firstPicture(16, 1088, 4000000, 0);
    std::vector<int> codes;
    // Code 0 is the picture start code, so the scan begins behind the sequence headers and then
    // collects the slice codes 1 to 0xAF.
    for (size_t i = find(plain, 0x00); i + 3 < plain.size(); ++i) {
        if (plain[i] || plain[i + 1] || plain[i + 2] != 1) continue;
        if (plain[i + 3] >= 1 && plain[i + 3] <= 0xAF) codes.push_back(plain[i + 3]);
    }
    ASSERT_EQ(codes.size(), 68u);
    for (int j = 0; j < 68; ++j) EXPECT_EQ(codes[size_t(j)], j + 1);

    // 2,816 lines: the row's low seven bits in the code, the rest in the 3-bit extension.
    const Bytes tall = firstPicture(16, 2816, 4000000, 0);
    std::vector<int> rows;
    for (size_t i = find(tall, 0x00); i + 4 < tall.size(); ++i) {
        if (tall[i] || tall[i + 1] || tall[i + 2] != 1) continue;
        // The top three bits after the start code are the extension: row 130 is written as
        // extension 1 and code 3, giving 128 + 3 - 1.
        if (tall[i + 3] >= 1 && tall[i + 3] <= 0xAF) rows.push_back((tall[i + 4] >> 5) * 128 + tall[i + 3] - 1);
    }
    ASSERT_EQ(rows.size(), 176u);
    for (int j = 0; j < 176; ++j) EXPECT_EQ(rows[size_t(j)], j);
    TempDir dir;
    writeBytes(dir.file("tall.m2v"), withEndCode(tall));
    // At this log level ffmpeg prints errors only and they are captured from stderr, so an empty
    // string means the stream decoded without complaint.
    EXPECT_EQ(capture("ffmpeg -nostdin -v error -err_detect explode -i " + dir.file("tall.m2v") + " -f null - 2>&1"), "");
}

TEST(EncoderSyntax, TimeCodes) {
    // Picture 90 at 25 per second is 3 seconds and 15 pictures. The fields are hours from bit 19,
    // minutes from 13, a marker bit at 12, seconds from 6 and pictures from 0.
    const uint32_t tc = qkz_enc::frameToTimeCode(90, 25);
    EXPECT_EQ((tc >> 19) & 31, 0u);
    EXPECT_EQ((tc >> 13) & 63, 0u);
    EXPECT_EQ((tc >> 12) & 1, 1u);
    EXPECT_EQ((tc >> 6) & 63, 3u);
    EXPECT_EQ(tc & 63, 15u);
    // 25 hours and one picture: hours wrap at 24, leaving hour 1 and picture 1.
    const uint32_t day = qkz_enc::frameToTimeCode(int64_t(25) * 3600 * 25 + 1, 25);
    EXPECT_EQ((day >> 19) & 31, 1u);
    EXPECT_EQ(day & 63, 1u);
}

// --- init ---------------------------------------------------------------------------------------

struct Refusal {
    const char* message;
    int w, h, chroma, mpeg;
    // Null where size and format alone cause the refusal; otherwise it runs after the format is
    // set and just before init.
    void (*setUp)(QKZ_VideoEncoder&);
};

// Each row has to end in exactly one error record. Values the setters might not accept, such as
// frame rate code 9 or chroma format 0, are written straight into the state. A range of 5000
// exceeds 4096 and needs code 11; 1000 needs code 8, which MPEG-2 allows and MPEG-1 does not. A
// group size of 13 is prime, so it is no multiple of a distance such as 3.
const Refusal kRefusals[] = {
    {"horizontal_size must be between 1 and 16383", 0, 16, 1, 2, nullptr},
    {"horizontal_size must be less than 4096 (MPEG-1)", 4100, 16, 1, 1, nullptr},
    {"horizontal_size must not be a multiple of 4096", 8192, 16, 1, 2, nullptr},
    {"horizontal_size must be a even (4:2:0 / 4:2:2)", 17, 16, 2, 2, nullptr},
    {"vertical_size must be between 1 and 16383", 16, 16400, 1, 2, nullptr},
    {"vertical size must be less than 4096 (MPEG-1)", 16, 4100, 1, 1, nullptr},
    {"vertical_size must not be a multiple of 4096", 16, 4096, 1, 2, nullptr},
    {"vertical_size must be a even (4:2:0)", 16, 17, 1, 2, nullptr},
    {"pel_aspect_ratio must be between 1 and 14 (MPEG-1)", 16, 16, 1, 1, [](QKZ_VideoEncoder& e) { e.setAspectRatio(15); }},
    {"aspect_ratio_information must be 1, 2, 3 or 4", 16, 16, 1, 2, [](QKZ_VideoEncoder& e) { e.setAspectRatio(5); }},
    {"frame_rate code must be between 1 and 8", 16, 16, 1, 2, [](QKZ_VideoEncoder& e) { e.state().frameRateCode = 9; }},
    {"bit_rate must be positive", 16, 16, 1, 2, [](QKZ_VideoEncoder& e) { e.setBitRate(0); }},
    {"bit_rate must be less than 429 Gbit/s", 16, 16, 1, 2, [](QKZ_VideoEncoder& e) { e.setBitRate(5e11); }},
    {"bit_rate must be less than 104 Mbit/s (MPEG-1)", 16, 16, 1, 1, [](QKZ_VideoEncoder& e) { e.setBitRate(2e8); }},
    {"vbv_buffer_size must be in range 1..(2^18-1)", 16, 16, 1, 2, [](QKZ_VideoEncoder& e) { e.setVBVBufferSize(0); }},
    {"vbv_buffer_size must be less than 1024 (MPEG-1)", 16, 16, 1, 1,
     [](QKZ_VideoEncoder& e) { e.setVBVBufferSize(1024 * 2048); }},
    {"chroma_format must be in range 1...3", 16, 16, 1, 2, [](QKZ_VideoEncoder& e) { e.state().chromaFormat = 0; }},
    {"motion_data[0].forw_hor_f_code=11; must be between 1 and 9", 16, 16, 1, 2,
     [](QKZ_VideoEncoder& e) { e.setSearchRanges(5000, 15); }},
    {"motion_data[0].forw_hor_f_code=8; must be less than 8", 16, 16, 1, 1,
     [](QKZ_VideoEncoder& e) { e.setSearchRanges(1000, 15); }},
    {"motion_data[0].sxf=0; must be positive", 16, 16, 1, 2, [](QKZ_VideoEncoder& e) { e.setSearchRanges(0, 15); }},
    {"motion_data[1].sxf=0; must be positive", 16, 16, 1, 2, [](QKZ_VideoEncoder& e) { e.setSearchRanges(31, 0); }},
    {"GOP size must be a positive multiple of the I/P distance", 16, 16, 1, 2,
     [](QKZ_VideoEncoder& e) { e.setGOPSize(13); }},
    {"GOP size must be a positive multiple of the I/P distance", 16, 16, 1, 2,
     [](QKZ_VideoEncoder& e) { e.setGOPSize(0); }},
};

TEST(EncoderInit, EachRangeCheckRefusesWithItsMessage) {
    for (const Refusal& r : kRefusals) {
        QKZ_VideoEncoder e(flatSource(r.w, r.h, r.chroma, 1, 128));
        e.setVideoFormat(r.mpeg);
        if (r.setUp) r.setUp(e);
        const int errors = qkzErrors().size(), warnings = qkzWarnings().size();
        EXPECT_EQ(e.init(), -1) << r.message;
        const auto stack = qkzErrors().threadStack();
        // Stops the test when no record was added, because back() on the next line needs one.
        ASSERT_EQ(int(stack.size()), errors + 1) << r.message;
        EXPECT_EQ(stack.back().message, r.message);
        qkzErrors().truncate(errors);
        qkzWarnings().truncate(warnings);
    }
}

TEST(EncoderInit, CorrectionsLeaveNoWarningAndEarlierWarningsStay) {
    QKZ_ErrorRecord unrelated("Failed to warmUp AudSegSrc.", 0, "test");
    qkzWarnings().push(unrelated);
    // Counted after the push, so equality later means that init added nothing and removed nothing;
    // the final truncate to one less takes the unrelated record off again.
    const int warnings = qkzWarnings().size();
    QKZ_VideoEncoder e(flat(720, 576));
    e.setVideoFormat(1);
    EXPECT_EQ(e.init(), 0);
    EXPECT_EQ(qkzWarnings().size(), warnings);
    EXPECT_EQ(qkzWarnings().threadStack().back().message, "Failed to warmUp AudSegSrc.");
    const QKZ_EncoderState& s = e.state();
    // MPEG-1 has no interlaced tools, so init switches them off itself: progressive sequence, no
    // field order, and linear quantiser scale, the plain intra table and frame-only prediction for
    // all three picture types.
    EXPECT_EQ(s.progressiveSequence, 1);
    EXPECT_EQ(s.topFieldFirst, 0);
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(s.qscaleTab[t], 0);
        EXPECT_EQ(s.intravlcTab[t], 0);
        EXPECT_EQ(s.framePredFrameDctTab[t], 1);
    }
    qkzWarnings().truncate(warnings - 1);
}

TEST(EncoderInit, LevelWarningsAndRefusals) {
    const int warnings = qkzWarnings().size(), errors = qkzErrors().size();
    QKZ_VideoEncoder hd(flat(1920, 1080));
    // Exceeding a level is only a warning, so init still returns 0. The sample rate is 1920 * 1080
    // * 25 = 51,840,000 against 10,368,000 permitted.
    EXPECT_EQ(hd.init(), 0);
    std::vector<std::string> got;
    for (const auto& r : qkzWarnings().threadStack()) got.push_back(r.message);
    got.erase(got.begin(), got.begin() + warnings);
    const std::vector<std::string> expected = {
        "Horizontal size is greater than permitted in specified Level",
        "Vertical size is greater than permitted in specified Level",
        "Sample rate 1920*1080*25.000000 is greater than permitted in specified Level (10368000)"};
    EXPECT_EQ(got, expected);
    qkzWarnings().truncate(warnings);

    // The encoder takes 4:2:2 over from its source, and choosing MPEG-1 afterwards does not change
    // it, so init has to refuse the pair.
    QKZ_VideoEncoder mpeg1Over422(flatSource(352, 288, 2, 1, 128));
    mpeg1Over422.setVideoFormat(1);
    EXPECT_EQ(mpeg1Over422.init(), -1);
    ASSERT_EQ(qkzErrors().size(), errors + 1);
    EXPECT_EQ(qkzErrors().threadStack().back().message, "Can't encode mpeg1 at a chroma format (4:2:2 which isn't 4:2:0");
    qkzErrors().truncate(errors);

    QKZ_VideoEncoder shortOfMemory(flat(352, 288));
    qkzFailNextAllocations(1);
    EXPECT_EQ(shortOfMemory.init(), -1);
    // Clears the forced failure, so the second init on the same object shows that the failed one
    // left it usable.
    qkzFailNextAllocations(0);
    ASSERT_EQ(qkzErrors().size(), errors + 1);
    EXPECT_EQ(qkzErrors().threadStack().back().message, "memalign failed");
    qkzErrors().truncate(errors);
    EXPECT_EQ(shortOfMemory.init(), 0);  // a later attempt with memory succeeds
    qkzWarnings().truncate(warnings);
}

TEST(EncoderInit, SourceFaults) {
    const int errors = qkzErrors().size();
    // A picture of another chroma format than the encoder's is refused.
    QKZ_YbrImgSrcHndle source = flatSource(32, 32, 2, 2, 128);
    QKZ_VideoEncoder e(source);
    e.state().chromaFormat = 1;  // as if set to 4:2:0 after construction
    // Init succeeds despite the mismatch, which only comes to light when encodePicture fetches a
    // picture.
    ASSERT_EQ(e.init(), 0);
    std::vector<uint8_t> buffer(1 << 16);
    QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
    EXPECT_EQ(e.encodePicture(w), -1);
    ASSERT_EQ(qkzErrors().size(), errors + 1);
    EXPECT_EQ(qkzErrors().threadStack().back().message,
              "Internal error: picture source chroma format differs from the encoder's.");
    qkzErrors().truncate(errors);

    // An output buffer too small for the picture.
    QKZ_VideoEncoder small(flatSource(64, 64, 1, 2, 128));
    ASSERT_EQ(small.init(), 0);
    // Limits the writer to the first 40 bytes of the shared buffer, too few for a 64x64 picture
    // and its headers.
    QKZ_MemWtBS tiny(buffer.data(), 40);
    EXPECT_EQ(small.encodePicture(tiny), -1);
    ASSERT_EQ(qkzErrors().size(), errors + 1);
    EXPECT_EQ(qkzErrors().threadStack().back().message, "Internal error: picture does not fit in the output buffer.");
    qkzErrors().truncate(errors);

    // The end of the source, and an empty source.
    QKZ_VideoEncoder two(flatSource(32, 32, 1, 2, 128));
    ASSERT_EQ(two.init(), 0);
    QKZ_MemWtBS out(buffer.data(), uint32_t(buffer.size()));
    EXPECT_GT(two.encodePicture(out), 0);
    EXPECT_GT(two.encodePicture(out), 0);
    // Two frames give two pictures; the third call returns -1 because the source is exhausted.
    EXPECT_EQ(two.encodePicture(out), -1);
    // Braces are needed, since with parentheses the line would declare a function. The empty
    // handle is refused by init already.
    QKZ_VideoEncoder none{QKZ_YbrImgSrcHndle()};
    EXPECT_EQ(none.init(), -1);
    qkzErrors().truncate(errors);
}

}  // namespace
