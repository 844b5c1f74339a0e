// Audio frame headers and audio parameters: lengths, rates, modes, the bit-rate choice,
// header reads at the edges and write-after-read over every frame of the fixtures.
#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/audio/AudioParams.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using vantro::test::readFixture;
using vantro::test::readFixtureLines;

namespace {

// An MPEG audio frame made from the header bytes 0xFF, b1, b2, b3 (no CRC unless b1 says so).
QKZ_MpaFrame mpa(uint8_t b1, uint8_t b2, uint8_t b3 = 0x00, uint16_t crc = 0) {
    // The buffer has room for a CRC in every case. With the low bit of b1 set (0xFD) read takes 4
    // bytes and leaves the last two alone; with it clear (0xFC) it takes all 6.
    const uint8_t bytes[6] = {0xFF, b1, b2, b3, uint8_t(crc >> 8), uint8_t(crc)};
    QKZ_MemRdBS bs(bytes, 6);
    QKZ_MpaFrame f;
    EXPECT_GT(f.read(bs), 0);
    return f;
}

// Builds the seven bytes a read needs: sync word 0B 77, a fixed CRC, the rate byte, then bsid 8
// with bsmod 0 in 0x40, and acmod in the top three bits. For example fscod 1 with frmsizecod 20
// gives 0x54. Keep frmsizecod below 64, or it runs into the fscod bits.
QKZ_AC3Frame ac3(int fscod, int frmsizecod, int acmod = 2) {
    const uint8_t bytes[7] = {0x0B, 0x77, 0x12, 0x34, uint8_t(fscod << 6 | frmsizecod), 0x40, uint8_t(acmod << 5)};
    QKZ_MemRdBS bs(bytes, 7);
    QKZ_AC3Frame f;
    EXPECT_EQ(f.read(bs), 5);
    return f;
}

// The member initializers take the depths at construction, so an object has to be made before the
// calls whose records are to be counted.
struct ErrorDepths {
    int errors = qkzErrors().size();
    int warnings = qkzWarnings().size();
};

}  // namespace

TEST(AudioParams, NamesAndDescribe) {
    QKZ_AudioParams p{QKZ_AUDIO_LAYER_II, 192000, 48000, QKZ_MODE_STEREO};
    // The string starts non-empty to show that describe appends and keeps what the caller already
    // had.
    std::string text = "x: ";
    p.describe(text);
    EXPECT_EQ(text, "x: LAYER_II, 192000 bps, 48000 Hz, STEREO");
    EXPECT_STREQ(qkzAudioFormatName(4), "AC-3");
    EXPECT_STREQ(qkzAudioFormatName(0), "UNKNOWN");
    EXPECT_STREQ(qkzAudioFormatName(6), "UNKNOWN");
    EXPECT_STREQ(qkzAudioModeName(8), "SINGLE_CHANNEL (MPEG2 LSF)");
    EXPECT_STREQ(qkzAudioModeName(9), "AC-3 Ch1,Ch2");
    // AC-3 modes are acmod + 9, so 16 is acmod 7, the last one, and 17 falls just outside the
    // names.
    EXPECT_STREQ(qkzAudioModeName(16), "AC-3 L,C,R,SL,SR");
    EXPECT_STREQ(qkzAudioModeName(17), "UNKNOWN");
    QKZ_AudioParams q = p;
    EXPECT_TRUE(q == p);
    q.mode = 2;
    EXPECT_FALSE(q == p);
}

TEST(MpaFrame, LengthsRatesAndModes) {
    struct Case {
        uint8_t b1, b2, b3;
        int bitRate, freq, length, mode, channels;
        double duration;
    } cases[] = {
        {0xFD, 0xA4, 0x00, 192000, 48000, 576, 1, 2, 1152.0 / 48000},  // layer II 48 kHz 192k
        {0xFD, 0xA6, 0x00, 192000, 48000, 577, 1, 2, 1152.0 / 48000},  // padding
        {0xFD, 0x80, 0x40, 128000, 44100, 417, 2, 2, 1152.0 / 44100},  // joint stereo
        {0xFD, 0x82, 0x80, 128000, 44100, 418, 3, 2, 1152.0 / 44100},  // dual channel
        {0xFD, 0x84, 0xC0, 128000, 48000, 384, 4, 1, 1152.0 / 48000},  // single channel
        {0xFB, 0x90, 0x00, 128000, 44100, 417, 1, 2, 1152.0 / 44100},  // layer III
        {0xFF, 0x14, 0x00, 32000, 48000, 32, 1, 2, 384.0 / 48000},     // layer I
        {0xFF, 0x16, 0x00, 32000, 48000, 36, 1, 2, 384.0 / 48000},     // layer I padded
        {0xFF, 0xC0, 0x00, 384000, 44100, 416, 1, 2, 384.0 / 44100},   // layer I, 4 x 104
        {0xF3, 0x84, 0x00, 64000, 24000, 192, 5, 2, 576.0 / 24000},    // LSF layer III
        {0xF5, 0x84, 0xC0, 64000, 24000, 384, 8, 1, 1152.0 / 24000},   // LSF layer II mono
        {0xFD, 0x04, 0x00, 0, 48000, 0, 1, 2, 1152.0 / 48000},         // free format
        {0xFD, 0xF4, 0x00, 0, 48000, 0, 1, 2, 1152.0 / 48000},         // index 15
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.b1) << " " << int(c.b2) << " " << int(c.b3));
        QKZ_MpaFrame f = mpa(c.b1, c.b2, c.b3);
        EXPECT_EQ(f.bitRate(), c.bitRate);
        EXPECT_EQ(f.samplingFreq(), c.freq);
        EXPECT_EQ(f.dataLength(), c.length);
        // Where the header gives no rate the length is 0, so payloadLength comes out as -4,
        // whereas newDataLength gives 0.
        EXPECT_EQ(f.payloadLength(), c.length - 4);
        EXPECT_EQ(f.newDataLength(), c.length ? c.length - 4 : 0);
        // The mode is the header's two mode bits plus 1, or plus 5 for LSF: 0xC0 gives 4 after
        // 0xFD and 8 after 0xF5.
        EXPECT_EQ(f.mode(), c.mode);
        EXPECT_EQ(f.numChannels(), c.channels);
        EXPECT_DOUBLE_EQ(f.duration(), c.duration);
        EXPECT_TRUE(f.valid);
    }
}

TEST(MpaFrame, ReservedCodes) {
    ErrorDepths before;
    // Sampling code 3: 1 Hz as the table says, but no frame length or duration from it.
    QKZ_MpaFrame f = mpa(0xFD, 0xAC);
    EXPECT_EQ(f.samplingFreq(), 1);
    EXPECT_EQ(f.dataLength(), 0);
    EXPECT_EQ(f.newDataLength(), 0);
    EXPECT_EQ(f.duration(), 0.0);
    EXPECT_EQ(qkzWarnings().size(), before.warnings);
    // Layer code 0: no rate, and the length operations warn.
    for (uint8_t b1 : {uint8_t(0xF9), uint8_t(0xF1)}) {
        // Both values have layer bits 00; they differ in the ID bit, so the MPEG-1 and the LSF
        // branch are both covered.
        QKZ_MpaFrame g = mpa(b1, 0xA4);
        EXPECT_EQ(g.layer, 0);
        EXPECT_EQ(g.bitRate(), 0);
        EXPECT_EQ(g.duration(), 0.0);
        EXPECT_EQ(g.setBitRate(128000), -1);
        // The depth is taken after setBitRate, so only the three length calls below count towards
        // the w + 3.
        const int w = qkzWarnings().size();
        EXPECT_EQ(g.dataLength(), 0);
        EXPECT_EQ(g.newDataLength(), 0);
        EXPECT_EQ(g.sideInfoLength(), 0);
        ASSERT_EQ(qkzWarnings().size(), w + 3);
        EXPECT_EQ(qkzWarnings().threadStack().back().message, "MpaFrame::dataLength() : illegal layer");
        // Dropping the records here lets the second pass start level, and the frameSize check
        // below relies on exactly one warning above the starting depth.
        qkzWarnings().truncate(w);
    }
    QKZ_AudioParams ac3Params{QKZ_AUDIO_AC3, 192000, 48000, 11};
    EXPECT_EQ(QKZ_MpaFrame::frameSize(ac3Params), 0);
    ASSERT_EQ(qkzWarnings().size(), before.warnings + 1);
    EXPECT_EQ(qkzWarnings().threadStack().back().message, "MpaFrame::frameSize() : illegal audio format");
    qkzWarnings().truncate(before.warnings);
    EXPECT_EQ(qkzErrors().size(), before.errors);  // warnings only, never errors
}

TEST(MpaFrame, FrameSizeAndSideInfo) {
    // The result is samples per frame, not bytes, and it follows from format and mode alone, which
    // is why both rates can be 0. Layer III with an LSF mode (5 to 8) halves 1152 to 576.
    EXPECT_EQ(QKZ_MpaFrame::frameSize({3, 0, 0, 1}), 384);
    EXPECT_EQ(QKZ_MpaFrame::frameSize({2, 0, 0, 5}), 1152);
    EXPECT_EQ(QKZ_MpaFrame::frameSize({1, 0, 0, 2}), 1152);
    EXPECT_EQ(QKZ_MpaFrame::frameSize({1, 0, 0, 7}), 576);
    // Only layer III has side information. Its size depends on ID and on mono or not: 32 and 17
    // bytes for MPEG-1, 17 and 9 for LSF.
    EXPECT_EQ(mpa(0xFB, 0x90, 0x00).sideInfoLength(), 32);
    EXPECT_EQ(mpa(0xFB, 0x90, 0xC0).sideInfoLength(), 17);
    EXPECT_EQ(mpa(0xF3, 0x84, 0x00).sideInfoLength(), 17);
    EXPECT_EQ(mpa(0xF3, 0x84, 0xC0).sideInfoLength(), 9);
    EXPECT_EQ(mpa(0xFD, 0xA4).sideInfoLength(), 0);
}

TEST(MpaFrame, SetBitRate) {
    QKZ_MpaFrame f = mpa(0xFD, 0x84);  // layer II, 128000, 48 kHz
    // No layer II rate reaches 400000, so the call fails and must leave the frame without an
    // override.
    EXPECT_EQ(f.setBitRate(400000), -1);
    EXPECT_FALSE(f.bitRateOverridden);
    EXPECT_EQ(f.setBitRate(128000), 128000);  // its own rate: unchanged
    EXPECT_FALSE(f.bitRateOverridden);
    // The choice is the lowest table rate that is not below the request: 100000 lies between 96000
    // and 112000, so index 7 is taken. By the same rule -5 ends at the first entry, 32000.
    EXPECT_EQ(f.setBitRate(100000), 112000);
    EXPECT_TRUE(f.bitRateOverridden);
    EXPECT_EQ(f.newBitRate, 112000);
    EXPECT_EQ(f.newBitRateIndex, 7);
    EXPECT_EQ(f.headerLowBits() >> 12, 7);
    EXPECT_EQ(f.bitRate(), 128000);  // the header's own rate stays
    // 144 * 112000 / 48000 = 336 bytes, less the 4 header bytes.
    EXPECT_EQ(f.newDataLength(), 336 - 4);
    EXPECT_EQ(f.setBitRate(128000), 128000);  // the earlier choice stays in force
    EXPECT_EQ(f.newBitRate, 112000);
    EXPECT_EQ(f.setBitRate(-5), 32000);
    // The choice survives reads and copyHeader; write uses it.
    const uint8_t other[4] = {0xFF, 0xFD, 0xA4, 0x00};
    QKZ_MemRdBS bs(other, 4);
    EXPECT_EQ(f.read(bs), 4);
    EXPECT_EQ(f.newBitRate, 32000);
    uint8_t out[8] = {};
    QKZ_MemWtBS wt(out, sizeof out);
    EXPECT_EQ(f.write(wt), 4);
    // The high nibble is the overriding index 1 (32000) in place of the 0xA just read, while the
    // low nibble 4 comes from the new header.
    EXPECT_EQ(out[2], 0x14);
    QKZ_MpaFrame g;
    // copyHeader carries over the header bits and validity but not the override, so g still
    // follows its own header.
    g.copyHeader(f);
    EXPECT_TRUE(g.valid);
    EXPECT_FALSE(g.bitRateOverridden);
    EXPECT_EQ(g.headerBits, f.headerBits);
}

TEST(MpaFrame, ScanAndCrc) {
    // FF 12 is no sync; the header starts at the second FF.
    const uint8_t bytes[] = {0xFF, 0x12, 0xFF, 0xF3, 0x84, 0x00, 0x55};
    QKZ_MemRdBS bs(bytes, sizeof bytes);
    QKZ_MpaFrame f;
    EXPECT_EQ(f.read(bs), 4);
    // Two skipped bytes plus the 4-byte header: the position includes what the scan passed over,
    // the return value does not.
    EXPECT_EQ(bs.tell(), 6);
    EXPECT_EQ(f.id, 0);
    EXPECT_EQ(f.layer, 1);
    // With protection_bit 0 the CRC word follows; write gives back the 6 bytes.
    const uint8_t crc[] = {0x00, 0xFF, 0xFC, 0xA4, 0x00, 0xBE, 0xEF};
    QKZ_MemRdBS bs2(crc, sizeof crc);
    EXPECT_EQ(f.read(bs2), 6);
    EXPECT_EQ(f.headerLength(), 6);
    EXPECT_EQ(f.crc, 0xBEEF);
    uint8_t out[8] = {};
    QKZ_MemWtBS wt(out, sizeof out);
    EXPECT_EQ(f.write(wt), 6);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(crc + 1, crc + 7));
    // The CRC header has protection_bit 0 already, so false changes nothing. Setting true marks a
    // change and takes the two CRC bytes off the header length.
    f.setProtectionBit(false);
    EXPECT_FALSE(f.protectionChanged);
    f.setProtectionBit(true);
    EXPECT_TRUE(f.protectionChanged);
    EXPECT_EQ(f.headerLength(), 4);
    // Cut-off headers and data without a sync word.
    for (size_t n : {size_t(0), size_t(2), size_t(3), size_t(5)}) {
        // Counted from the sync byte: 0, 2 and 3 bytes end inside the header proper, while 5 holds
        // a full header but only half of the CRC word.
        QKZ_MemRdBS cut(crc + 1, uint32_t(n));
        QKZ_MpaFrame g;
        EXPECT_EQ(g.read(cut), -1) << n;
        EXPECT_FALSE(g.valid);
    }
}

TEST(AC3Frame, Tables) {
    // Code 36 is 640000 bps, and 1536 samples at 48 kHz last 0.032 s, which makes 2560 bytes. The
    // payload leaves out the 5 header bytes.
    QKZ_AC3Frame f = ac3(0, 36);
    EXPECT_EQ(f.dataLength(), 2560);
    EXPECT_EQ(f.bitRate(), 640000);
    EXPECT_DOUBLE_EQ(f.duration(), 0.032);
    EXPECT_EQ(f.payloadLength(), 2555);
    // The size table ends at code 37, so 38 is the first to give -1.
    QKZ_AC3Frame g = ac3(0, 38);
    EXPECT_EQ(g.dataLength(), -1);
    EXPECT_EQ(g.bitRate(), -1);
    QKZ_AC3Frame h = ac3(3, 10);
    EXPECT_EQ(h.samplingFreq(), -1);
    EXPECT_EQ(h.dataLength(), -1);
    EXPECT_EQ(h.duration(), 0.0);
    // At 44.1 kHz a frame is not a whole number of 16-bit words. 32000 bps needs 69.66 words, so
    // the even code has 69 (138 bytes) and the odd one 70 (140 bytes).
    EXPECT_EQ(ac3(1, 0).dataLength(), 138);
    EXPECT_EQ(ac3(1, 1).dataLength(), 140);
    EXPECT_DOUBLE_EQ(ac3(1, 21).duration(), 1536.0 / 44100);
    EXPECT_DOUBLE_EQ(ac3(2, 21).duration(), 0.048);
    // Indexed by acmod, which is no channel count: 0 is two separate channels and 1 is mono. The
    // low-frequency channel is not included.
    const int channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    for (int a = 0; a < 8; ++a) {
        QKZ_AC3Frame k = ac3(0, 20, a);
        EXPECT_EQ(k.numChannels(), channels[a]);
        EXPECT_EQ(k.mode(), a + 9);
    }
}

TEST(AC3Frame, ReadEdges) {
    // The last three bytes split into bit fields: 0x54 is fscod 1 and frmsizecod 0x14, 0x42 is
    // bsid 8 and bsmod 2, and the top bits of 0xE0 are acmod 7.
    const uint8_t bytes[] = {0x0B, 0x77, 0xAB, 0xCD, 0x54, 0x42, 0xE0};
    QKZ_MemRdBS bs(bytes, sizeof bytes);
    QKZ_AC3Frame f;
    EXPECT_EQ(f.read(bs), 5);
    // bsid, bsmod and acmod are read ahead, but the position stops after 5 bytes. For that reason
    // write gives back 5 bytes, and the cut-off data of 5 or 6 bytes below still fails.
    EXPECT_EQ(bs.tell(), 5);
    EXPECT_EQ(f.crc1, 0xABCD);
    EXPECT_EQ(f.fscod, 1);
    EXPECT_EQ(f.frmsizecod, 0x14);
    EXPECT_EQ(f.bsid, 8);
    EXPECT_EQ(f.bsmod, 2);
    EXPECT_EQ(f.acmod, 7);
    uint8_t out[5] = {};
    QKZ_MemWtBS wt(out, sizeof out);
    EXPECT_EQ(f.write(wt), 5);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), std::vector<uint8_t>(bytes, bytes + 5));
    // No sync word: -1, frame unchanged.
    QKZ_MemRdBS other(bytes + 1, 6);
    EXPECT_EQ(f.read(other), -1);
    EXPECT_EQ(f.crc1, 0xABCD);
    // A header cut off by the end of the data.
    for (uint32_t n : {2u, 5u, 6u}) {
        QKZ_MemRdBS cut(bytes, n);
        QKZ_AC3Frame g;
        EXPECT_EQ(g.read(cut), -1) << n;
        EXPECT_FALSE(g.valid);
    }
}

// write after read gives back the header bytes of every frame of the fixtures.
TEST(AudioFrame, WriteAfterReadOverFixtures) {
    const char* mpaFiles[] = {"a48.mp2", "a44_128.mp2", "a24_64.mp2", "a22_64.mp2", "a16_32.mp2", "tl_crc.mp2",
                              "tl_dual.mp2", "tl_mono.mp2", "tl_pad.mp2", "a44.mp3", "vbr.mp3"};
    const char* ac3Files[] = {"a48.ac3", "a44_192.ac3", "a32_96.ac3", "a51.ac3"};
    auto check = [](const char* name, bool isAc3) {
        // A failed ASSERT returns from this lambda only, so one bad file does not stop the others;
        // the trace tells which it was.
        SCOPED_TRACE(name);
        const std::vector<uint8_t> data = readFixture(name);
        const std::vector<std::string> packets = readFixtureLines(std::string(name) + ".packets.txt");
        ASSERT_FALSE(packets.empty());
        for (const std::string& line : packets) {
            // Each line is "size,pos": atoi stops at the comma, and the position is parsed from
            // just after it.
            const int size = std::atoi(line.c_str());
            const size_t pos = size_t(std::atoll(line.c_str() + line.find(',') + 1));
            ASSERT_LE(pos + size, data.size());
            // The reader sees this one packet only, so a header that fails to parse cannot be made
            // up for by a sync word in the next frame.
            QKZ_MemRdBS bs(data.data() + pos, uint32_t(size));
            QKZ_MpaFrame m;
            QKZ_AC3Frame a;
            QKZ_AudioFrame& f = isAc3 ? static_cast<QKZ_AudioFrame&>(a) : m;
            const int n = f.read(bs);
            ASSERT_EQ(n, f.headerLength()) << pos;
            // Equality holds only if no byte was skipped, so it also shows that the header starts
            // at the packet's first byte.
            EXPECT_EQ(bs.tell(), n);
            EXPECT_EQ(f.dataLength(), size) << pos;
            // Eight bytes are enough for the longest header here, 6 bytes with a CRC.
            uint8_t out[8] = {};
            QKZ_MemWtBS wt(out, sizeof out);
            ASSERT_EQ(f.write(wt), n);
            ASSERT_EQ(std::vector<uint8_t>(out, out + n), std::vector<uint8_t>(data.begin() + pos, data.begin() + pos + n))
                << pos;
        }
    };
    for (const char* name : mpaFiles) check(name, false);
    for (const char* name : ac3Files) check(name, true);
}
