// Layer I and II decoding to PCM, judged against ffmpeg's float decoders and mpg123 on
// generated frames (every table, mode and CRC state), encoder streams and streams read
// straight from program and transport streams; CRC records, refusals, the table choice and
// the PCM bite rules.
#include "decode/mpeg/audio/AudioLayerI.h"
#include "decode/mpeg/audio/AudioLayerII.h"
#include "decode/mpeg/audio/layer_decode.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace vantro::test;

namespace {

struct Depth {
    int errors = qkzErrors().size();
    int warnings = qkzWarnings().size();
};

// Elementary streams are opened as such (the probe leaves Layer I to the caller); containers
// are probed.
DecodedStream decodeFixture(const std::string& name) {
    const std::string ext = name.substr(name.find_last_of('.'));
    const bool elementary = ext == ".mp1" || ext == ".mp2";
    QKZ_MpaRdBS bs(fixturePath(name), elementary ? QKZ_SF_AUDIO_ES : QKZ_SF_NONE, QKZ_STREAM_AUDIO);
    return decodeStream(bs);
}

// Every sample within the bound of a peer, at most 1% differing from its converted value.
void expectMatchesPeer(const DecodedStream& ours, const std::string& reference, size_t skip = 0, size_t count = SIZE_MAX) {
    SCOPED_TRACE(reference);
    const std::vector<float> peer = readFloats(readFixture(reference));
    if (count == SIZE_MAX) {
        ASSERT_EQ(ours.pcm.size(), peer.size());
        count = peer.size() - skip;
    }
    ASSERT_LE(skip + count, ours.pcm.size());
    ASSERT_LE(skip + count, peer.size());
    const PeerComparison c = comparePeer(ours.pcm.data() + skip, peer.data() + skip, count);
    EXPECT_EQ(c.beyondBound, 0u) << "worst " << c.worst;
    EXPECT_LE(c.differing * 100, c.compared) << c.differing << " of " << c.compared;
    EXPECT_EQ(c.badClips, 0u);
    EXPECT_GT(c.compared, 0u);
}

std::vector<std::string> generatedFiles() {
    std::vector<std::string> out;
    for (const char* c : {"gl1_48_384", "gl1_44_448", "gl1_32_256", "gl1_24_256"})
        for (const char* k : {"_s.mp1", "_d.mp1", "_m.mp1"}) out.push_back(std::string(c) + k);
    for (const char* c : {"gl2a_48_192", "gl2b_44_320", "gl2c_44_64", "gl2c_48_48", "gl2d_32_64", "gl2l_24_160",
                          "gl2l_22_96", "gl2l_16_64"})
        for (const char* k : {"_s.mp2", "_d.mp2", "_m.mp2"}) out.push_back(std::string(c) + k);
    return out;
}

// The header FF b1 b2 b3 as a read frame.
QKZ_MpaFrame header(uint8_t b1, uint8_t b2, uint8_t b3) {
    const uint8_t bytes[6] = {0xFF, b1, b2, b3, 0, 0};
    QKZ_MemRdBS bs(bytes, 6);
    QKZ_MpaFrame f;
    EXPECT_GT(f.read(bs), 0);
    return f;
}

// The CRC a Layer II frame should carry, from the fields a coder read.
uint16_t layerIICrc(const QKZ_AudioLayerII& l, const QKZ_MpaFrame& f) {
    QKZ_CRC16 crc;
    crc.update(f.headerBits, 16);
    const int channels = f.numChannels();
    for (int sb = 0; sb < l.sblimit; ++sb)
        for (int ch = 0; ch < (sb < l.bound ? channels : 1); ++ch)
            crc.update(l.allocation[ch][sb], QKZ_AudioLayerII::nbal(l.tableNo, sb));
    for (int sb = 0; sb < l.sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (l.allocation[ch][sb]) crc.update(l.scfsi[ch][sb], 2);
    return crc.reg;
}

}  // namespace

TEST(AudioLayers, GeneratedFramesMatchBothPeers) {
    Depth before;
    for (const std::string& name : generatedFiles()) {
        SCOPED_TRACE(name);
        const DecodedStream d = decodeFixture(name);
        ASSERT_EQ(d.frames.size(), 60u);
        for (const DecodedFrame& f : d.frames) {
            EXPECT_EQ(f.sideResult, 1);
            EXPECT_EQ(f.mainResult, 1);
        }
        expectMatchesPeer(d, name + ".ff.f32");
        expectMatchesPeer(d, name + ".mp.f32");
    }
    // Half of the frames carry a CRC word: none mismatched.
    EXPECT_EQ(qkzErrors().size(), before.errors);
}

TEST(AudioLayers, EncoderStreamsMatchBothPeers) {
    Depth before;
    for (const char* name : {"an48.mp2", "an48_s32.mp2", "an48_s56.mp2", "an48_m256.mp2", "a24_160.mp2", "tl_js.mp2",
                             "tl_d32.mp2", "tl_b44m.mp2", "tl_mono192.mp2", "a48.mp2", "a44_128.mp2", "a24_64.mp2",
                             "a22_64.mp2", "a16_32.mp2", "tl_crc.mp2", "tl_dual.mp2", "tl_mono.mp2", "tl_pad.mp2"}) {
        SCOPED_TRACE(name);
        const DecodedStream d = decodeFixture(name);
        expectMatchesPeer(d, std::string(name) + ".ff.f32");
        expectMatchesPeer(d, std::string(name) + ".mp.f32");
    }
    EXPECT_EQ(qkzErrors().size(), before.errors);
}

TEST(AudioLayers, StreamsInsideContainersMatchFfmpeg) {
    Depth before;
    for (const char* name : {"ps2.mpg", "ts.ts", "ts_wrap.ts"}) {
        SCOPED_TRACE(name);
        const DecodedStream d = decodeFixture(name);
        EXPECT_GT(d.frames.size(), 50u);
        expectMatchesPeer(d, std::string(name) + ".ff.f32");
    }
    EXPECT_EQ(qkzErrors().size(), before.errors);
}

TEST(AudioLayers, DualThenSingleChannelRemakesTheBite) {
    Depth before;
    const DecodedStream d = decodeFixture("dualmono.mp2");
    const size_t dual = readFloats(readFixture("tl_dual.mp2.ff.f32")).size();
    const size_t mono = readFloats(readFixture("tl_mono192.mp2.ff.f32")).size();
    ASSERT_EQ(d.pcm.size(), dual + mono);
    size_t dualFrames = 0;
    for (const DecodedFrame& f : d.frames) dualFrames += f.channels == 2;
    EXPECT_EQ(dualFrames * 1152 * 2, dual);
    for (size_t k = 0; k < d.frames.size(); ++k) EXPECT_EQ(d.frames[k].channels, k < dualFrames ? 2 : 1);
    // Away from the join the filter history is the same as in each half alone.
    for (const char* peer : {".ff.f32", ".mp.f32"}) {
        expectMatchesPeer(d, std::string("tl_dual.mp2") + peer, 0, dual);
        const std::vector<float> ref = readFloats(readFixture(std::string("tl_mono192.mp2") + peer));
        const size_t settle = 2 * 1152;
        const PeerComparison c = comparePeer(d.pcm.data() + dual + settle, ref.data() + settle, mono - settle);
        EXPECT_EQ(c.beyondBound, 0u) << peer << " worst " << c.worst;
    }
    EXPECT_EQ(qkzErrors().size(), before.errors);
}

TEST(AudioLayers, CrcMismatchSilencesOneFrame) {
    Depth before;
    const DecodedStream good = decodeFixture("tl_crc.mp2");
    QKZ_MpaRdBS bs(fixturePath("tl_crc_bad.mp2"), QKZ_SF_NONE, QKZ_STREAM_AUDIO);
    QKZ_MpaFrame frame;
    QKZ_AudioLayerII layer(&frame);
    QKZ_MpaFrame goodFrame;
    QKZ_AudioLayerII goodLayer(&goodFrame);
    QKZ_MpaRdBS goodBs(fixturePath("tl_crc.mp2"), QKZ_SF_NONE, QKZ_STREAM_AUDIO);
    auto filter = std::make_unique<QKZ_SynthesisFilter>();
    int64_t from = 0;
    std::vector<int16_t> pcm;
    for (int k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        ASSERT_FALSE(bs.findNextFrame(from, QKZ_AudRdBS::kNotGiven).isNull());
        ASSERT_FALSE(goodBs.findNextFrame(from, QKZ_AudRdBS::kNotGiven).isNull());
        from = QKZ_AudRdBS::kNotGiven;
        ASSERT_EQ(frame.read(bs), 6);
        ASSERT_EQ(goodFrame.read(goodBs), 6);
        EXPECT_EQ(layer.readSideInfo(bs), 1);
        EXPECT_EQ(goodLayer.readSideInfo(goodBs), 1);
        const uint16_t computed = layerIICrc(layer, frame);
        const int main = layer.readMainData(bs);
        EXPECT_EQ(goodLayer.readMainData(goodBs), 1);
        if (k == 10) {
            EXPECT_EQ(main, -1);
            EXPECT_NE(computed, frame.crc);
            ASSERT_EQ(qkzErrors().size(), before.errors + 1);
            const QKZ_ErrorRecord r = qkzErrors().threadStack().back();
            EXPECT_EQ(r.message, "ERROR - invalid checksum for block. Got " + std::to_string(frame.crc) +
                                     " correct is " + std::to_string(computed));
            EXPECT_EQ(r.className, "AudioLayerII");
            EXPECT_EQ(r.operation, "readSideInfo");
            for (int ch = 0; ch < 2; ++ch)
                for (int row = 0; row < 36; ++row)
                    for (int sb = 0; sb < 32; ++sb) ASSERT_EQ(layer.subbandSample[ch][row][sb], 0.0);
            QKZ_PCMBite* bite = layer.reconPCMBite(*filter, nullptr);
            ASSERT_NE(bite, nullptr);
        } else {
            EXPECT_EQ(main, 1);
            EXPECT_EQ(computed, frame.crc);
            EXPECT_EQ(std::memcmp(layer.subbandSample, goodLayer.subbandSample, sizeof layer.subbandSample), 0);
        }
        EXPECT_EQ(bs.getOffset(), goodBs.getOffset());  // both at the frame's end
    }
    EXPECT_EQ(qkzErrors().size(), before.errors + 1);
    qkzErrors().truncate(before.errors);
    // ffmpeg finds the same single mismatch.
    EXPECT_EQ(readFixtureLines("tl_crc_bad.crc.txt"), std::vector<std::string>{"1"});
    (void)good;
}

TEST(AudioLayers, FramesWithoutLengthOrTableAreRefused) {
    Depth before;
    struct Case {
        const char* name;
        int64_t at;
        const char* cls;
    } cases[] = {
        {"tl_free.mp2", 0, "AudioLayerII"},
        {"tl_fs3.mp2", 3 * 576, "AudioLayerII"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = readFixture(c.name);
        QKZ_MemRdBS bs(bytes.data(), uint32_t(bytes.size()));
        bs.seek(c.at);
        QKZ_MpaFrame frame;
        ASSERT_GT(frame.read(bs), 0);
        const int64_t afterHeader = bs.tell();
        auto layer = QKZ_AudioLayer::create(&frame);
        ASSERT_TRUE(layer);
        // Samples of an earlier frame must not survive.
        layer->subbandSample[0][5][3] = 0.5;
        EXPECT_EQ(layer->readSideInfo(bs), -1);
        EXPECT_EQ(layer->readMainData(bs), -1);
        EXPECT_EQ(bs.tell(), afterHeader);
        ASSERT_EQ(qkzErrors().size(), before.errors + 1);
        const QKZ_ErrorRecord r = qkzErrors().threadStack().back();
        char detail[100];
        std::snprintf(detail, sizeof detail, "Audio frame without a known length or allocation table: header bits 0x%04X",
                      unsigned(frame.headerBits));
        EXPECT_EQ(r.message, "Broken MPEG.");
        EXPECT_EQ(r.detail, detail);
        EXPECT_EQ(r.className, c.cls);
        EXPECT_EQ(r.operation, "readSideInfo");
        qkzErrors().truncate(before.errors);
        auto filter = std::make_unique<QKZ_SynthesisFilter>();
        QKZ_PCMBite* bite = layer->reconPCMBite(*filter, nullptr);
        ASSERT_NE(bite, nullptr);
        for (int ch = 0; ch < bite->numChannels; ++ch)
            for (int i = 0; i < bite->samplesPerChannel; ++i) ASSERT_EQ(bite->channelSamples[ch][i], 0);
    }
    // Free format frame by frame, and the Layer I coder's class.
    const std::vector<uint8_t> bytes = readFixture("tl_free.mp2");
    QKZ_MemRdBS bs(bytes.data(), uint32_t(bytes.size()));
    QKZ_MpaFrame frame;
    for (int k = 0; k < 5; ++k) {
        ASSERT_GT(frame.read(bs), 0);
        EXPECT_EQ(frame.bitRateIndex(), 0);
        frame.layer = k % 2 ? 3 : 2;
        auto layer = QKZ_AudioLayer::create(&frame);
        EXPECT_EQ(layer->readSideInfo(bs), -1);
        EXPECT_EQ(layer->readMainData(bs), -1);
        ASSERT_EQ(qkzErrors().size(), before.errors + 1);
        EXPECT_EQ(qkzErrors().threadStack().back().className, k % 2 ? "AudioLayerI" : "AudioLayerII");
        qkzErrors().truncate(before.errors);
        // On to the next frame's sync word.
        while (bs.tell() + 1 < int64_t(bytes.size()) &&
               !(bytes[size_t(bs.tell())] == 0xFF && bytes[size_t(bs.tell()) + 1] == 0xFD))
            bs.seek(bs.tell() + 1);
    }
}

TEST(AudioLayerII, TableChoiceFollowsTheBitRatePerChannel) {
    // The Layer II allocation table (a to d, as the MPEG audio standard letters them) by
    // sampling code and rateIndex 0-15 ('-' none).
    const char* allocationTable[3] = {"-ccaaabbbbb-----", "-ccaaaaaaaa-----", "-ddaaabbbbb-----"};
    static const int kFreqCode[3] = {0, 1, 2};
    int agreed = 0;
    for (int fc : kFreqCode)
        for (int index = 1; index <= 14; ++index)
            for (int mono = 0; mono < 2; ++mono) {
                SCOPED_TRACE(testing::Message() << fc << " " << index << " " << mono);
                QKZ_MpaFrame f = header(0xFD, uint8_t(index << 4 | fc << 2), mono ? 0xC0 : 0x00);
                QKZ_AudioLayerII l(&f);
                ASSERT_TRUE(l.setUp(index));
                const int rateIndex = mono ? index : index == 4 ? 1 : index - 4;
                EXPECT_EQ(l.rateIndex, rateIndex);
                EXPECT_EQ(l.sblimit, QKZ_AudioLayerII::sblimitOf(l.tableNo));
                if (rateIndex < 0 || rateIndex > 15 || allocationTable[fc][rateIndex] == '-') continue;
                ++agreed;
                EXPECT_EQ(l.tableNo, allocationTable[fc][rateIndex] - 'a');
                // The width of each subband's allocation field (nbal) in those tables.
                for (int sb = 0; sb < l.sblimit; ++sb) {
                    const int width = rateIndex == 1 || rateIndex == 2 ? (sb < 2 ? 4 : 3) : sb < 11 ? 4 : sb < 23 ? 3 : 2;
                    EXPECT_EQ(QKZ_AudioLayerII::nbal(l.tableNo, sb), width) << sb;
                }
            }
    EXPECT_EQ(agreed, 3 * (11 + 10));  // stereo: bitrate_index 4-14; one channel: 1-10
    // Per channel: stereo at 32, 48, 56 kbit/s and mono above 192 kbit/s have tables too.
    struct Case {
        uint8_t b2, b3;
        int table, sblimit, bound;
    } cases[] = {
        {0x44, 0x00, 2, 8, 8},    // 48 kHz stereo 64k: c
        {0xA4, 0x00, 0, 27, 27},  // 48 kHz stereo 192k: a
        {0x60, 0xC0, 1, 30, 30},  // 44.1 kHz mono 96k: b
        {0x40, 0x70, 2, 8, 8},    // joint stereo, mode_extension 3 on c: bound 8, not 16
        {0xA4, 0x50, 0, 27, 8},   // joint stereo, mode_extension 1 on a
        {0x14, 0x00, 2, 8, 8},    // 48 kHz stereo 32k (16 per channel): c
        {0x38, 0x00, 3, 12, 12},  // 32 kHz stereo 56k: d
        {0xC0, 0xC0, 1, 30, 30},  // 44.1 kHz mono 224k: b
        {0xE4, 0xC0, 0, 27, 27},  // 48 kHz mono 384k: a
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.b2) << " " << int(c.b3));
        QKZ_MpaFrame f = header(0xFD, c.b2, c.b3);
        QKZ_AudioLayerII l(&f);
        ASSERT_TRUE(l.setUp(f.bitRateIndex()));
        EXPECT_EQ(l.tableNo, c.table);
        EXPECT_EQ(l.sblimit, c.sblimit);
        EXPECT_EQ(l.bound, c.bound);
    }
    // The lower sampling frequencies: table 4 for every rate and channel count.
    for (uint8_t fc : {0, 1, 2})
        for (int index = 1; index <= 14; ++index)
            for (uint8_t b3 : {0x00, 0xC0}) {
                QKZ_MpaFrame f = header(0xF5, uint8_t(index << 4 | fc << 2), b3);
                QKZ_AudioLayerII l(&f);
                ASSERT_TRUE(l.setUp(index));
                EXPECT_EQ(l.tableNo, 4);
                EXPECT_EQ(l.sblimit, 30);
            }
    const int lsfWidths[30] = {4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    for (int sb = 0; sb < 30; ++sb) EXPECT_EQ(QKZ_AudioLayerII::nbal(4, sb), lsfWidths[sb]);
    // No table: free format, index 15, the reserved frequency.
    for (uint8_t b2 : {0x04, 0xF4, 0xAC}) {
        QKZ_MpaFrame f = header(0xFD, b2, 0);
        QKZ_AudioLayerII l(&f);
        EXPECT_FALSE(l.setUp(f.bitRateIndex()));
    }
    // Code 1 is the 3-level class in every row of every table.
    for (int t = 0; t < QKZ_AudioLayerII::kTableCount; ++t)
        for (int sb = 0; sb < QKZ_AudioLayerII::sblimitOf(t); ++sb) EXPECT_EQ(QKZ_AudioLayerII::classOf(t, sb, 1), 0);
}

TEST(AudioLayers, Dequantization) {
    // Layer I allocation 1 (2-bit codes).
    EXPECT_NEAR(QKZ_AudioLayerI::dequantize(1, 0), -2.0 / 3, 1e-15);
    EXPECT_NEAR(QKZ_AudioLayerI::dequantize(1, 1), 0.0, 1e-15);
    EXPECT_NEAR(QKZ_AudioLayerI::dequantize(1, 2), 2.0 / 3, 1e-15);
    EXPECT_NEAR(QKZ_AudioLayerI::dequantize(1, 3), 4.0 / 3, 1e-15);
    // Layer II 3-level codes.
    EXPECT_NEAR(QKZ_AudioLayerII::dequantize(0, 0), -2.0 / 3, 1e-15);
    EXPECT_NEAR(QKZ_AudioLayerII::dequantize(0, 1), 0.0, 1e-15);
    EXPECT_NEAR(QKZ_AudioLayerII::dequantize(0, 2), 2.0 / 3, 1e-15);
    // The rule of the standard, C x (s'' + D), for every code of every class.
    for (int k = 0; k < 17; ++k) {
        const auto& q = QKZ_AudioLayerII::kClasses[k];
        int b = 0;
        while ((1 << b) < q.levels) ++b;
        const int m = 1 << (b - 1);
        for (int code = 0; code < (q.grouped ? q.levels : 1 << b); ++code) {
            const double s = double(code % m) / m - ((code & m) ? 0.0 : 1.0);
            ASSERT_NEAR(QKZ_AudioLayerII::dequantize(k, uint32_t(code)), q.c * (s + q.d), 1e-14) << k << " " << code;
        }
    }
    for (int a = 1; a < 16; ++a) {
        const double levels = double(1 << (a + 1));
        for (uint32_t code = 0; code < (1u << (a + 1)); code += 1 + code / 64) {
            const double s = double(code & ((1u << a) - 1)) / (1 << a) - ((code >> a) ? 0.0 : 1.0);
            ASSERT_NEAR(QKZ_AudioLayerI::dequantize(a, code), levels / (levels - 1) * (s + 2.0 / levels), 1e-14);
        }
    }
}

TEST(AudioLayerII, FiveLevelCodewordCarriesThreeCodes) {
    // A one-channel 48 kHz 192 kbit/s frame (table a) with only subband 3 allocated: code 2 is
    // the 5-level class; scfsi 2 sends one scale factor, index 3 (1.0).
    uint8_t bytes[576] = {};
    QKZ_MemWtBS w(bytes, sizeof bytes);
    w.putBits(32, 0xFFFDA4C0);
    for (int sb = 0; sb < 27; ++sb) w.putBits(QKZ_AudioLayerII::nbal(0, sb), sb == 3 ? 2 : 0);
    w.putBits(2, 2);
    w.putBits(6, 3);
    for (int gr = 0; gr < 12; ++gr) w.putBits(7, (4 * 5 + 2) * 5 + 0);  // c0 0, c1 2, c2 4
    w.alignByte();
    QKZ_MemRdBS bs(bytes, sizeof bytes);
    QKZ_MpaFrame frame;
    ASSERT_EQ(frame.read(bs), 4);
    QKZ_AudioLayerII layer(&frame);
    ASSERT_EQ(layer.readSideInfo(bs), 1);
    ASSERT_EQ(layer.readMainData(bs), 1);
    EXPECT_EQ(layer.bitsRead, (11 * 4 + 12 * 3 + 4 * 2) + 2 + 6 + 12 * 7);  // allocation, scfsi, factor, codes
    EXPECT_EQ(bs.tell(), 576);  // at the frame's end
    for (int gr = 0; gr < 12; ++gr) {
        EXPECT_NEAR(layer.subbandSample[0][3 * gr][3], -0.8, 1e-15);
        EXPECT_NEAR(layer.subbandSample[0][3 * gr + 1][3], 0.0, 1e-15);
        EXPECT_NEAR(layer.subbandSample[0][3 * gr + 2][3], 0.8, 1e-15);
        for (int r = 0; r < 3; ++r) {
            for (int sb = 0; sb < 32; ++sb) {
                if (sb == 3) continue;
                EXPECT_EQ(layer.subbandSample[0][3 * gr + r][sb], 0.0);
            }
        }
    }
    EXPECT_EQ(layer.ancillaryBits, 8 * 572 - layer.bitsRead);
    std::ostringstream text;
    layer.outputSubbands(text, 3, 0);
    const std::string lines = text.str();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 36);
    EXPECT_EQ(lines.substr(0, 5), "-0.8\n");
}

TEST(AudioLayerI, JointStereoCrcCoversTheAllocationFields) {
    // Joint stereo, mode_extension 0 (bound 4): 4 x 2 + 28 allocation fields under the CRC.
    // Subband 6 shares allocation 1 with its own scale factor per channel.
    for (bool damage : {false, true}) {
        uint8_t bytes[384] = {};  // 48 kHz, 384 kbit/s: 4 x 12 x 8 = 384 bytes
        QKZ_MemWtBS w(bytes, sizeof bytes);
        const uint16_t hb = 0xC000 | 0x0400 | 0x0040;  // index 12, 48 kHz, joint stereo
        QKZ_CRC16 crc;
        crc.update(hb, 16);
        for (int i = 0; i < 8 + 28; ++i) crc.update(i == 8 + 2 ? 1 : 0, 4);
        w.putBits(16, 0xFFFE);
        w.putBits(16, hb);
        w.putBits(16, damage ? crc.reg ^ 1 : crc.reg);
        for (int i = 0; i < 8 + 28; ++i) w.putBits(4, i == 8 + 2 ? 1 : 0);
        w.putBits(6, 3);  // channel 0: 1.0
        w.putBits(6, 6);  // channel 1: 0.5
        for (int row = 0; row < 12; ++row) w.putBits(2, 2);
        w.alignByte();
        QKZ_MemRdBS bs(bytes, sizeof bytes);
        QKZ_MpaFrame frame;
        ASSERT_EQ(frame.read(bs), 6);
        QKZ_AudioLayerI layer(&frame);
        Depth before;
        EXPECT_EQ(layer.readSideInfo(bs), damage ? -1 : 1);
        EXPECT_EQ(layer.readMainData(bs), damage ? -1 : 1);
        EXPECT_EQ(bs.tell(), 384);
        EXPECT_EQ(layer.bound, 4);
        if (damage) {
            ASSERT_EQ(qkzErrors().size(), before.errors + 1);
            const QKZ_ErrorRecord r = qkzErrors().threadStack().back();
            EXPECT_EQ(r.message, "ERROR - invalid checksum for block. Got " + std::to_string(crc.reg ^ 1) + " correct is " +
                                     std::to_string(crc.reg));
            EXPECT_EQ(r.className, "AudioLayerI");
            qkzErrors().truncate(before.errors);
            for (int row = 0; row < 12; ++row) EXPECT_EQ(layer.subbandSample[0][row][6], 0.0);
        } else {
            EXPECT_EQ(qkzErrors().size(), before.errors);
            for (int row = 0; row < 12; ++row) {
                EXPECT_NEAR(layer.subbandSample[0][row][6], 2.0 / 3, 1e-15);
                EXPECT_NEAR(layer.subbandSample[1][row][6], 1.0 / 3, 1e-15);
            }
        }
    }
}

TEST(AudioLayers, CreateAndBites) {
    QKZ_MpaFrame f = header(0xFD, 0xA4, 0xC0);  // Layer II mono
    auto two = QKZ_AudioLayer::create(&f);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->format(), QKZ_AUDIO_LAYER_II);
    EXPECT_EQ(two->blockCount, 3);
    EXPECT_FALSE(two->pcmBite);
    EXPECT_EQ(two->firstSubband, -1);
    EXPECT_EQ(two->lastSubband, -1);
    EXPECT_EQ(two->crcRegister.reg, 0xFFFF);
    QKZ_MpaFrame g = header(0xFF, 0xC4, 0x00);  // Layer I stereo
    auto one = QKZ_AudioLayer::create(&g);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->format(), QKZ_AUDIO_LAYER_I);
    EXPECT_EQ(one->blockCount, 1);
    std::ostringstream text;
    one->outputSubbands(text, 0, 0);
    EXPECT_EQ(text.str(), "AudioLayerI::outputSubbands() not IMPLEMENTED\n");
    {
        QKZ_MpaFrame h = header(0xFB, 0xA4, 0x00);  // Layer III
        auto three = QKZ_AudioLayer::create(&h);
        ASSERT_TRUE(three);
        EXPECT_EQ(three->format(), QKZ_AUDIO_LAYER_III);
        EXPECT_EQ(three->blockCount, 3);
        QKZ_MpaFrame r = header(0xF9, 0xA4, 0x00);  // reserved layer
        EXPECT_FALSE(QKZ_AudioLayer::create(&r));
    }
    EXPECT_FALSE(QKZ_AudioLayer::create(nullptr));

    // Own bites: 1152 x 1 for the mono Layer II frame, 384 x 2 for Layer I, the rate kept.
    auto filter = std::make_unique<QKZ_SynthesisFilter>();
    QKZ_PCMBite* b = two->reconPCMBite(*filter, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->numChannels, 1);
    EXPECT_EQ(b->samplesPerChannel, 1152);
    EXPECT_EQ(b->samplingRate, 48000.0f);
    EXPECT_EQ(b->channelSamples[1], nullptr);
    EXPECT_TRUE(two->pcmReady);
    b = one->reconPCMBite(*filter, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->numChannels, 2);
    EXPECT_EQ(b->samplesPerChannel, 384);
    // The frame becomes two-channel: the own bite is made anew.
    f.headerBits = uint16_t(f.headerBits & ~0xC0);
    f.channels = 2;
    b = two->reconPCMBite(*filter, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->numChannels, 2);
    EXPECT_NE(b->channelSamples[1], nullptr);

    // A caller's bite: too short or one channel short is refused; larger serves.
    Depth before;
    QKZ_PCMBite small(2, 1151, 48000.0f), single(1, 1152, 48000.0f), large(2, 2000, 48000.0f);
    for (QKZ_PCMBite* bad : {&small, &single}) {
        EXPECT_EQ(two->reconPCMBite(*filter, bad), nullptr);
        ASSERT_EQ(qkzErrors().size(), before.errors + 1);
        const QKZ_ErrorRecord r = qkzErrors().threadStack().back();
        EXPECT_EQ(r.message, "Internal error: PCMBite too small for the frame.");
        EXPECT_EQ(r.className, "AudioLayer");
        EXPECT_EQ(r.operation, "reconPCMBite");
        qkzErrors().truncate(before.errors);
    }
    EXPECT_EQ(two->reconPCMBite(*filter, &large), &large);
}
