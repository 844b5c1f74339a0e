// Layer III side information, its writer and CRC word, and the main data decoding: round trips
// over lame's streams, a re-packer and silent frames judged by ffmpeg and mpg123, and the
// hand-made granules of the edge cases and guards.

#include "decode/mpeg/audio/layer3_support.h"

#include "decode/mpeg/audio/AudioLayerIII.h"
#include "decode/mpeg/audio/LayerIIITables.h"
#include "kernel/ErrorStack.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <type_traits>

namespace {

using namespace vantro::test;
using namespace vantro::test::layer3;

// The newest record of the calling thread.
QKZ_ErrorRecord topRecord() {
    // An empty stack gives a default record, so a missing error shows up as a failed comparison
    // instead of a call of back() on an empty vector.
    const std::vector<QKZ_ErrorRecord> stack = qkzErrors().threadStack();
    return stack.empty() ? QKZ_ErrorRecord() : stack.back();
}

// A frame of a stream, parsed: header, layer and side information.
struct Parsed {
    // The layer keeps the address of this member, so a Parsed must stay where it was built. A
    // copied or moved one would have a layer that still points at the old frame.
    QKZ_MpaFrame frame;
    AudioLayerIII layer{&frame};
    int sideBytes = 0;
};

// The reader covers just the span's bytes, so parsing cannot run on into the next frame. A failed
// ASSERT here leaves only this helper: the caller carries on with whatever was filled in.
void parse(Parsed& p, const std::vector<uint8_t>& data, const FrameSpan& span) {
    QKZ_MemRdBS rd(data.data() + span.pos, uint32_t(span.size));
    ASSERT_GT(p.frame.read(rd), 0);
    p.sideBytes = p.layer.readSideInfo(rd);
}

// Reads the side information of each listed frame, writes it back and compares the bytes with the
// source, so a field that is dropped, reordered or given a wrong width shows up as a difference.
TEST(Layer3SideInfo, EveryFrameOfEveryStreamWritesBackAsRead) {
    for (const std::string& name : elementaryFixtures()) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> data = readFixture(name);
        const std::vector<FrameSpan> spans = frameSpans(name);
        // Without this floor an empty or unreadable packet list would let the loop pass with
        // nothing checked.
        ASSERT_GT(spans.size(), 100u);
        bool sawCrc = false;
        for (size_t k = 0; k < spans.size(); ++k) {
            Parsed p;
            parse(p, data, spans[k]);
            const int side = p.layer.sideInfoLength();
            ASSERT_EQ(p.sideBytes, side) << "frame " << k;
            ASSERT_EQ(side, p.frame.sideInfoLength());
            // 32 bytes is the longest side information, that of MPEG-1 with two channels. The
            // writer is limited to this frame's own length, so one byte too many sets its overflow
            // flag.
            uint8_t out[32] = {};
            QKZ_MemWtBS wt(out, uint32_t(side));
            ASSERT_EQ(p.layer.writeSideInfo(wt, false), side);
            EXPECT_FALSE(wt.overflowed());
            // Side information follows the header, and headerLength() has to count the CRC word
            // when there is one, or the comparison would start two bytes early.
            const size_t at = spans[k].pos + size_t(p.frame.headerLength());
            ASSERT_EQ(std::memcmp(out, data.data() + at, size_t(side)), 0) << "frame " << k;
            if (p.frame.protectionBit == 0) {
                // The word computed over what was written is the one lame wrote.
                sawCrc = true;
                // Four header bytes and the 16-bit CRC. The frame is written after writeSideInfo
                // because that call renews the CRC word; the comparison therefore tests the
                // computed word as well as the header.
                uint8_t header[6] = {};
                QKZ_MemWtBS hw(header, 6);
                p.frame.write(hw);
                ASSERT_EQ(std::memcmp(header, data.data() + spans[k].pos, 6), 0) << "frame " << k;
            }
            // These streams keep each frame's main data in its own frame. The repacking test below
            // depends on that when it looks for the data right after the side information.
            if (name.find("nores") != std::string::npos) {
                EXPECT_EQ(p.layer.mainDataBegin(), 0);
            }
            // A frame slot holds main data in a buffer of fixed size, so no real stream may state
            // more than that.
            EXPECT_LE(p.layer.mainDataLength(), QKZ_MP3FrameSlot::kMainDataSize);
        }
        // Checks both directions: a stream named for its CRC must have a protected frame, and the
        // others must have none.
        EXPECT_EQ(sawCrc, name.find("crc") != std::string::npos);
    }
}

// Writes frame k of p with its side information, main_data_begin as set, and the area's bytes;
// the header is written again after the side information so that the CRC word is the new one.
std::vector<uint8_t> writeFrame(Parsed& p, const uint8_t* area, int areaBytes, bool silent) {
    std::vector<uint8_t> out(size_t(p.frame.dataLength()));
    QKZ_MemWtBS wt(out.data(), uint32_t(out.size()));
    p.frame.write(wt);
    // EXPECT is used because ASSERT cannot return from a function that has a return value.
    EXPECT_EQ(p.layer.writeSideInfo(wt, silent), p.layer.sideInfoLength());
    EXPECT_EQ(p.layer.writeMainData(wt, silent), 1);
    // writeMainData puts no bytes itself, so the caller's area is copied in here. Header, side
    // information and area together must fill dataLength() exactly, which the next check confirms.
    if (areaBytes > 0) wt.putBytes(area, areaBytes);
    EXPECT_EQ(wt.bytesWritten(), out.size());
    // This second writer lies over the start of the same buffer and ends at headerLength(), so
    // rewriting the header cannot touch the side information behind it.
    QKZ_MemWtBS again(out.data(), uint32_t(p.frame.headerLength()));
    p.frame.write(again);
    return out;
}

// Builds a bit reservoir for streams that have none. Each frame's main data is moved back into the
// unused space of earlier frames, main_data_begin is set to match, and both peers must decode the
// result to the same samples as the source.
TEST(Layer3SideInfo, RepackedReservoirDecodesAsTheOriginal) {
    TempDir dir("layer3_repack");
    for (const std::string name : {"l3_nores.mp3", "l3_nores_crc.mp3"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> data = readFixture(name);
        const std::vector<FrameSpan> spans = frameSpans(name);
        // Held by pointer because each layer points at the frame beside it; objects stored
        // directly in the vector would move when it grows.
        std::vector<std::unique_ptr<Parsed>> frames;
        // The main data stream of the output: every frame's area after its side information.
        std::vector<size_t> areaStart;
        size_t total = 0;
        for (const FrameSpan& s : spans) {
            frames.push_back(std::make_unique<Parsed>());
            parse(*frames.back(), data, s);
            // Offsets count main data areas only, with headers and side information left out,
            // because main_data_begin is measured in that same way.
            areaStart.push_back(total);
            total += size_t(frames.back()->frame.payloadLength() - frames.back()->sideBytes);
        }
        // Bytes that no frame's main data covers stay zero and go out as filling.
        std::vector<uint8_t> stream(total, 0);
        size_t used = 0;
        int moved = 0;
        for (size_t k = 0; k < frames.size(); ++k) {
            Parsed& p = *frames[k];
            // Holds only because the source frames have main_data_begin 0, so their main data
            // starts directly after the side information.
            const size_t own = spans[k].pos + size_t(p.frame.headerLength() + p.sideBytes);
            // Start at the end of the previous frame's data, but at most 511 bytes back, the
            // largest main_data_begin. With the area at 1000 and used at 700, start is 700 and the
            // distance 300; with used at 400, start is 489 and the distance 511.
            const size_t start = std::max(used, areaStart[k] >= 511 ? areaStart[k] - 511 : 0);
            p.layer.setMainDataBegin(uint32_t(areaStart[k] - start));
            if (p.layer.mainDataBegin() > 0) ++moved;
            const size_t len = size_t(p.layer.mainDataLength());
            // The data must end inside the frame's own area. This also keeps used at or below the
            // next areaStart, so the unsigned subtraction above cannot wrap in the next pass.
            ASSERT_LE(start + len, areaStart[k] + size_t(p.frame.payloadLength() - p.sideBytes));
            std::memcpy(stream.data() + start, data.data() + own, len);
            used = start + len;
        }
        // Requires that over half of the frames really moved; otherwise the output would be nearly
        // the input and the comparison would prove little.
        EXPECT_GT(moved, int(frames.size()) / 2);
        std::vector<uint8_t> out;
        // A second pass is needed because a frame's area can carry main data of later frames, so
        // no area is final until each frame has been placed.
        for (size_t k = 0; k < frames.size(); ++k) {
            Parsed& p = *frames[k];
            const int area = p.frame.payloadLength() - p.sideBytes;
            const std::vector<uint8_t> f = writeFrame(p, stream.data() + areaStart[k], area, false);
            out.insert(out.end(), f.begin(), f.end());
        }
        const std::string path = dir / ("repacked_" + name);
        writeBytes(path, out);
        EXPECT_EQ(complaints(path), "");
        // Compares decoded samples, not files: the frames differ in layout, yet each peer must
        // give the same digest for the source and the repacked stream.
        EXPECT_EQ(ffmpegMd5(path), ffmpegMd5(fixturePath(name)));
        EXPECT_EQ(mpg123Md5(path), mpg123Md5(fixturePath(name)));
    }
}

// True for an empty string too, so callers must check the size as well.
bool allZero(const std::string& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Replaces each frame by its silent form under the same header, then has both peers decode the
// stream. They must raise no complaint and give nothing but zero samples.
TEST(Layer3SideInfo, SilentFramesDecodeToZeros) {
    TempDir dir("layer3_silent");
    for (const std::string name : {"l3_44j.mp3", "l3_48m.mp3", "l3_22.mp3", "l3_24m.mp3", "l3_crc.mp3", "l3_crc22.mp3"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> data = readFixture(name);
        std::vector<uint8_t> out;
        for (const FrameSpan& s : frameSpans(name)) {
            Parsed p;
            parse(p, data, s);
            // A silent frame needs no data from earlier frames, so its distance into the reservoir
            // is cleared before the CRC is computed over it.
            p.layer.setMainDataBegin(0);
            // The word is worked out before anything is written and compared below with the one
            // the writer leaves in the frame. The second call shows that computing it does not
            // change the result.
            const uint16_t word = p.layer.computeCRC(true);
            EXPECT_EQ(p.layer.computeCRC(true), word);
            const std::vector<uint8_t> zeros(size_t(p.frame.payloadLength()), 0);
            const std::vector<uint8_t> f =
                writeFrame(p, zeros.data(), p.frame.payloadLength() - p.layer.sideInfoLength(), true);
            if (p.frame.protectionBit == 0) {
                EXPECT_EQ(p.frame.crc, word);
            }
            // Only main_data_begin and (mono MPEG-1) private_bits may be set.
            EXPECT_EQ(std::memcmp(f.data(), data.data() + s.pos, 4), 0);
            out.insert(out.end(), f.begin(), f.end());
        }
        const std::string path = dir / ("silent_" + name);
        writeBytes(path, out);
        EXPECT_EQ(complaints(path), "");
        const std::string ff = capture("ffmpeg -nostdin -v error -i " + shellQuote(path) + " -f s16le - 2>/dev/null");
        // Rules out a decoder that failed and printed nothing, which allZero would accept.
        EXPECT_GT(ff.size(), 100000u);
        EXPECT_TRUE(allZero(ff));
        const std::string mp = capture("mpg123 -q -s " + shellQuote(path) + " 2>/dev/null");
        EXPECT_GT(mp.size(), 100000u);
        EXPECT_TRUE(allZero(mp));
    }
}

// A Layer III header: MPEG-1 at 44.1 kHz and 128 kbit/s, or LSF at 22.05 kHz and 64 kbit/s.
void makeHeader(QKZ_MpaFrame& f, bool mpeg1, bool mono, int modeExtension = 0, bool crc = false) {
    f.id = mpeg1 ? 1 : 0;
    f.layer = QKZ_AUDIO_LAYER_III;
    f.protectionBit = crc ? 0 : 1;
    f.protectionChanged = false;
    // Mode 3 is a single channel, 1 joint stereo and 0 plain stereo. The mode extension has a
    // meaning only in joint stereo, so a nonzero one selects that mode.
    const int mode = mono ? 3 : modeExtension ? 1 : 0;
    // The last 16 header bits: bit rate index from bit 12, sampling code from bit 10, mode from
    // bit 6, extension from bit 4. Plain MPEG-1 stereo gives 0x9000; LSF with extension 1 gives
    // 0x8050.
    f.headerBits = uint16_t((mpeg1 ? 9 : 8) << 12 | mode << 6 | modeExtension << 4);
    f.channels = mono ? 1 : 2;
    f.valid = true;
}

struct SizeCase {
    bool mpeg1, mono;
    int bytes;
};

// The lengths follow from the field widths. MPEG-1 stereo has 9 + 3 + 8 + 4 * 59 = 256 bits, or 32
// bytes; mono has 9 + 5 + 4 + 2 * 59 = 136, or 17. LSF has 8 + 2 + 2 * 63 = 136 bits, or 17 bytes,
// and mono 8 + 1 + 63 = 72, or 9.
TEST(Layer3SideInfo, LengthsFollowIdAndChannels) {
    const SizeCase cases[] = {{true, false, 32}, {true, true, 17}, {false, false, 17}, {false, true, 9}};
    for (const SizeCase& c : cases) {
        QKZ_MpaFrame f;
        makeHeader(f, c.mpeg1, c.mono);
        AudioLayerIII l(&f);
        EXPECT_EQ(l.sideInfoLength(), c.bytes);
        EXPECT_EQ(f.sideInfoLength(), c.bytes);
        std::vector<uint8_t> ones(64, 0x5A);
        QKZ_MemRdBS rd(ones.data(), uint32_t(ones.size()));
        EXPECT_EQ(l.readSideInfo(rd), c.bytes);
        EXPECT_EQ(rd.tell(), c.bytes);
        // A bitPos of -1 means the reader stands on a byte boundary, so the main data can be read
        // straight on.
        EXPECT_EQ(rd.bitPos, -1);
        uint8_t out[40];
        QKZ_MemWtBS wt(out, sizeof out);
        EXPECT_EQ(l.writeSideInfo(wt, true), c.bytes);
        EXPECT_EQ(wt.bytesWritten(), uint32_t(c.bytes));
    }
}

// With no input each field comes out as all ones. Nine bits give main_data_begin 511; four
// part2_3_length values of 4095 make 16380 bits, which round up to 2048 bytes. The returned length
// is still the full 32.
TEST(Layer3SideInfo, PastTheEndFieldsReadAsOnes) {
    QKZ_MpaFrame f;
    makeHeader(f, true, false);
    AudioLayerIII l(&f);
    QKZ_MemRdBS rd(nullptr, 0);
    EXPECT_EQ(l.readSideInfo(rd), 32);
    EXPECT_EQ(l.mainDataBegin(), 511);
    EXPECT_EQ(l.mainDataLength(), 2048);
}

struct MainDataBeginCase {
    bool mpeg1;
    uint32_t value;
    int stored;
    bool reported;
};

// The field has nine bits in MPEG-1 and eight in LSF. A larger value is stored as the maximum and
// reported with the value that was asked for. The case of 0xFFFFFFFF would slip through as -1 if
// the limit were checked on a signed number.
TEST(Layer3SideInfo, MainDataBeginLimits) {
    const MainDataBeginCase cases[] = {{true, 511, 511, false},  {true, 512, 511, true},
                                       {false, 255, 255, false}, {false, 256, 255, true},
                                       {true, 0xFFFFFFFFu, 511, true}};
    for (const MainDataBeginCase& c : cases) {
        QKZ_MpaFrame f;
        makeHeader(f, c.mpeg1, false);
        AudioLayerIII l(&f);
        QKZ_ErrorMark mark;
        l.setMainDataBegin(c.value);
        EXPECT_EQ(l.mainDataBegin(), c.stored);
        EXPECT_EQ(mark.failed(), c.reported);
        if (c.reported) {
            const QKZ_ErrorRecord r = topRecord();
            EXPECT_EQ(r.message, "main data value out of range:" + std::to_string(c.value));
            EXPECT_EQ(r.className, "AudioLayerIII");
            EXPECT_EQ(r.operation, "setMainDataBegin");
        }
        // Drops this case's records so that the next one starts without them.
        mark.discard();
    }
}

struct RegionCase {
    int blockType, mixed;
    int region0, region1;
    bool corrupt;
};

// With window switching on, the stream carries no region counts, so the reader has to supply them:
// 8 for pure short blocks and 7 otherwise, with region 1 taking the rest up to 20. Block type 0
// contradicts window switching; it is reported, but the counts are still set and the full length
// returned.
TEST(Layer3SideInfo, WindowSwitchingSetsRegionCounts) {
    const RegionCase cases[] = {
        {2, 0, 8, 12, false}, {2, 1, 7, 13, false}, {1, 0, 7, 13, false}, {3, 0, 7, 13, false}, {0, 0, 7, 13, true}};
    for (const RegionCase& c : cases) {
        QKZ_MpaFrame f;
        makeHeader(f, true, true);
        AudioLayerIII w(&f);
        for (int gr = 0; gr < 2; ++gr) {
            w.granule[gr][0].windowSwitching = 1;
            w.granule[gr][0].blockType = c.blockType;
            w.granule[gr][0].mixedBlock = c.mixed;
            w.granule[gr][0].region0Count = 3;  // implicit: never written
        }
        uint8_t bytes[17];
        QKZ_MemWtBS wt(bytes, sizeof bytes);
        ASSERT_EQ(w.writeSideInfo(wt, false), 17);
        AudioLayerIII r(&f);
        QKZ_MemRdBS rd(bytes, sizeof bytes);
        QKZ_ErrorMark mark;
        EXPECT_EQ(r.readSideInfo(rd), 17);
        // Checking granule 1 also shows that granule 0 was read with the right number of bits.
        EXPECT_EQ(r.granule[1][0].region0Count, c.region0);
        EXPECT_EQ(r.granule[1][0].region1Count, c.region1);
        EXPECT_EQ(mark.failed(), c.corrupt);
        if (c.corrupt) {
            const QKZ_ErrorRecord rec = topRecord();
            EXPECT_EQ(rec.message, "Audio is corrupted.");
            EXPECT_EQ(rec.detail, "block_type == 0 in split block.");
            EXPECT_EQ(rec.operation, "readSideInfo");
        }
        mark.discard();
    }
}

// 1000 + 1 = 1001 bits are 125 whole bytes and one bit, hence 126.
TEST(Layer3SideInfo, MainDataLengthRoundsUpToBytes) {
    QKZ_MpaFrame f;
    makeHeader(f, true, true);
    AudioLayerIII w(&f);
    w.granule[0][0].part23Length = 1000;
    w.granule[1][0].part23Length = 1;
    uint8_t bytes[17];
    QKZ_MemWtBS wt(bytes, sizeof bytes);
    ASSERT_EQ(w.writeSideInfo(wt, false), 17);
    AudioLayerIII r(&f);
    QKZ_MemRdBS rd(bytes, sizeof bytes);
    r.readSideInfo(rd);
    EXPECT_EQ(r.mainDataLength(), 126);
    // Reading zeros into the same layer must replace the earlier lengths, not add to them.
    std::memset(bytes, 0, sizeof bytes);
    QKZ_MemRdBS zero(bytes, sizeof bytes);
    r.readSideInfo(zero);
    EXPECT_EQ(r.mainDataLength(), 0);
}

TEST(Layer3SideInfo, SilentFormsOfTheExamples) {
    QKZ_MpaFrame stereo;
    makeHeader(stereo, true, false);
    AudioLayerIII a(&stereo);
    uint8_t out[32];
    // Filled with a nonzero pattern first, so the zeros found afterwards must have been written.
    std::memset(out, 0xAA, sizeof out);
    QKZ_MemWtBS wt(out, sizeof out);
    ASSERT_EQ(a.writeSideInfo(wt, true), 32);
    EXPECT_TRUE(std::all_of(out, out + 32, [](uint8_t b) { return b == 0; }));

    QKZ_MpaFrame mono;
    makeHeader(mono, true, true);
    AudioLayerIII b(&mono);
    b.privateBits = 5;
    // A length left over from a read frame must not reach the silent form.
    b.granule[0][0].part23Length = 77;
    QKZ_MemWtBS wm(out, 17);
    ASSERT_EQ(b.writeSideInfo(wm, true), 17);
    // Nine zero bits of main_data_begin, then private_bits 00101, then zeros.
    EXPECT_EQ(out[0], 0x00);
    // The top bit is the ninth bit of main_data_begin, then come 00101 and two zero bits: 0 00101
    // 00 is 0x14.
    EXPECT_EQ(out[1], 0x14);
    EXPECT_TRUE(std::all_of(out + 2, out + 17, [](uint8_t v) { return v == 0; }));
}

// Layer III frames can be passed on but not re-encoded. A new bit rate, an added CRC or a gain
// makes writeSideInfo return 0 and write nothing, in the silent form too; removing the CRC is
// accepted.
TEST(Layer3SideInfo, ModifiedFramesAreRefused) {
    struct Case {
        const char* what;
        bool newRate, addCrc, removeCrc, recode;
        bool refused;
    };
    const Case cases[] = {{"new bit rate", true, false, false, false, true},
                          {"CRC added", false, true, false, false, true},
                          {"CRC removed", false, false, true, false, false},
                          {"gain applied", false, false, false, true, true},
                          {"nothing changed", false, false, false, false, false}};
    for (const Case& c : cases) {
        for (bool silent : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (silent ? " silent" : ""));
            QKZ_MpaFrame f;
            // The frame starts with a CRC only in the removal case, so that setProtectionBit(true)
            // is a real change there. Protection bit 0 means that a CRC word is present.
            makeHeader(f, true, false, 0, c.removeCrc);
            AudioLayerIII l(&f);
            if (c.newRate) {
                EXPECT_EQ(f.setBitRate(192000), 192000);
            }
            if (c.addCrc) f.setProtectionBit(false);
            if (c.removeCrc) f.setProtectionBit(true);
            if (c.recode) l.scaleSamples(0.5);
            uint8_t out[32];
            // The pattern shows that a refused call leaves the buffer untouched.
            std::memset(out, 0xAA, sizeof out);
            QKZ_MemWtBS wt(out, sizeof out);
            QKZ_ErrorMark mark;
            const int n = l.writeSideInfo(wt, silent);
            if (c.refused) {
                EXPECT_EQ(n, 0);
                EXPECT_EQ(wt.bytesWritten(), 0u);
                EXPECT_EQ(out[0], 0xAA);
                ASSERT_TRUE(mark.failed());
                EXPECT_EQ(topRecord().message, "Library does support the modification of MP3 Audio");
                EXPECT_EQ(topRecord().className, "AudioLayerIII");
                EXPECT_EQ(topRecord().operation, "writeSideInfo");
                // Refused again until the next read.
                EXPECT_EQ(l.writeSideInfo(wt, silent), 0);
            } else {
                EXPECT_EQ(n, 32);
                EXPECT_FALSE(mark.failed());
            }
            mark.discard();
        }
    }
}

// Covers the calls that Layer III answers with an error or a constant. One mark serves all the
// checks, so it is discarded after each refusal; otherwise an old error would satisfy the next
// check.
TEST(Layer3SideInfo, RefusalsAndFixedAnswers) {
    QKZ_MpaFrame f;
    makeHeader(f, true, false);
    std::unique_ptr<QKZ_AudioLayer> made = QKZ_AudioLayer::create(&f);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->format(), QKZ_AUDIO_LAYER_III);
    EXPECT_EQ(made->blockCount, 3);
    auto* l = dynamic_cast<AudioLayerIII*>(made.get());
    ASSERT_NE(l, nullptr);

    QKZ_ErrorMark mark;
    // Only the silent form has a CRC that can be computed on request; for other frames the call
    // reports an error and returns 0.
    EXPECT_EQ(l->computeCRC(false), 0);
    ASSERT_TRUE(mark.failed());
    EXPECT_EQ(topRecord().message, "can't compute CRC for non silent frames");
    EXPECT_EQ(topRecord().operation, "computeCRC");
    EXPECT_EQ(topRecord().line, 0);
    mark.discard();

    QKZ_SynthesisFilter filter;
    EXPECT_EQ(l->reconPCMBite(filter, nullptr), nullptr);
    ASSERT_TRUE(mark.failed());
    EXPECT_EQ(topRecord().message, "Layer III audio not fully supported yet.");
    // This refusal carries the class name AudioLayer, unlike those of computeCRC and
    // writeSideInfo.
    EXPECT_EQ(topRecord().className, "AudioLayer");
    EXPECT_EQ(topRecord().operation, "reconPCMBite");
    mark.discard();
    std::ostringstream text;
    l->outputSubbands(text, 0, 0);
    EXPECT_TRUE(text.str().empty());
    ASSERT_TRUE(mark.failed());
    EXPECT_EQ(topRecord().className, "AudioLayer");
    EXPECT_EQ(topRecord().operation, "outputSubbands");
    mark.discard();

    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    QKZ_MemWtBS wt(out, sizeof out);
    // Returns 1 without writing a byte, in both forms. A caller has to put the main data in
    // itself, as writeFrame does.
    EXPECT_EQ(l->writeMainData(wt, false), 1);
    EXPECT_EQ(l->writeMainData(wt, true), 1);
    EXPECT_EQ(wt.bytesWritten(), 0u);
    EXPECT_EQ(wt.bitPos, 7);
}

// ---- main data ----

// Bits for hand-made granules.
struct Bits {
    // Must be declared before the writer, whose initializer takes this buffer's address. The zero
    // filling gives the reader defined bits behind the last code.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(512, 0);
    QKZ_MemWtBS wt{bytes.data(), uint32_t(bytes.size())};
    // Counts the bits put so far without the padding of done(), so it can serve as a granule's
    // exact bit budget.
    int count = 0;
    // Takes the value first and the width second, the reverse of putBits.
    void put(uint32_t v, int n) {
        wt.putBits(n, v);
        count += n;
    }
    // Looks up the code of a decoded value in the table. A code of length zero, as in table 0,
    // puts nothing.
    void code(const QKZ_Huffman& t, int32_t value) {
        uint32_t c = 0, len = 0;
        ASSERT_EQ(t.findCode(value, c, len), 0);
        if (len) put(c, int(len));
    }
    void done() { wt.alignByte(); }
};

// Position in bits. tell() already counts the byte being read, and bitPos + 1 of its bits are
// still unread: after three bits tell() is 1 and bitPos 4, so 8 - 5 = 3.
int64_t bitTell(const QKZ_RdBS& rd) { return 8 * rd.tell() - (rd.bitPos + 1); }

TEST(Layer3MainData, TablesServeTheirSelects) {
    using qkz_layer3::bigValueTable;
    // Selects 4 and 14 have no table of their own in the standard; here they are served by the
    // tables of 3 and 13.
    EXPECT_EQ(bigValueTable(4).table, &LayerIII_3::instance());
    EXPECT_EQ(bigValueTable(14).table, &LayerIII_13::instance());
    // Selects 16 to 23 share one code table and 24 to 31 another. Within a group only linbits
    // differs, the number of extra bits that extend a value of 15; with 13 of them the largest
    // value is 15 + 8191 = 8206.
    for (int t = 16; t < 24; ++t) EXPECT_EQ(bigValueTable(t).table, &LayerIII_16::instance());
    for (int t = 24; t < 32; ++t) EXPECT_EQ(bigValueTable(t).table, &LayerIII_24::instance());
    EXPECT_EQ(bigValueTable(15).linbits, 0);
    EXPECT_EQ(bigValueTable(16).linbits, 1);
    EXPECT_EQ(bigValueTable(23).linbits, 13);
    EXPECT_EQ(bigValueTable(24).linbits, 4);
    EXPECT_EQ(bigValueTable(31).linbits, 13);
    // Table B is the 4-bit code 15 - value; table 0 one code of no bits.
    for (int v = 0; v < 16; ++v) {
        uint32_t c = 0, len = 0;
        ASSERT_EQ(LayerIII_B::instance().findCode(v, c, len), 0);
        EXPECT_EQ(len, 4u);
        EXPECT_EQ(c, uint32_t(15 - v));
    }
    // Both start at 1, so a length of 0 must have been set by findCode.
    uint32_t c = 1, len = 1;
    ASSERT_EQ(LayerIII_0::instance().findCode(0, c, len), 0);
    EXPECT_EQ(len, 0u);
}

TEST(Layer3MainData, SilentGranuleAndTableZeroReadNoBits) {
    QKZ_MpaFrame f;
    makeHeader(f, true, true);
    AudioLayerIII l(&f);
    // Old values that the decoder has to clear even when the granule holds no data.
    std::fill(std::begin(l.spectralValues), std::end(l.spectralValues), 7);
    std::vector<uint8_t> data(64, 0xA5);
    QKZ_MemRdBS rd(data.data(), uint32_t(data.size()));
    // part2_3_length 0, scalefac_compress 0, big_values 0.
    l.readMainData(rd);
    EXPECT_EQ(bitTell(rd), 0);
    EXPECT_TRUE(std::all_of(std::begin(l.spectralValues), std::end(l.spectralValues), [](int v) { return v == 0; }));
    // table_select 0 over 20 big values: pairs of zeros, no bits.
    l.granule[0][0].bigValues = 10;
    // These counts place the 20 values in the first regions without window switching; each select
    // is still 0, so no bits are read.
    l.granule[0][0].region0Count = 15;
    l.granule[0][0].region1Count = 7;
    EXPECT_EQ(l.readHuffmanData(rd, 0, 0, 0), 0);
    EXPECT_EQ(bitTell(rd), 0);
}

// A value of 15 in a table with linbits is extended by the bits after its code: 15 + 5 = 20. The
// order is pair code, linbits of x, sign of x, sign of y; y is 3 and so has no linbits.
TEST(Layer3MainData, Table24LinbitsExtendFifteen) {
    QKZ_MpaFrame f;
    makeHeader(f, true, true);
    AudioLayerIII l(&f);
    l.granule[0][0].bigValues = 1;
    l.granule[0][0].tableSelect[0] = 24;
    l.granule[0][0].region0Count = 15;
    l.granule[0][0].region1Count = 7;
    Bits b;
    // Tables with 16 values a side number a pair as x * 16 + y, so (15, 3) is 243.
    b.code(LayerIII_24::instance(), 15 * 16 + 3);
    b.put(0x5, 4);  // linbits 0101
    b.put(0, 1);    // x positive
    b.put(1, 1);    // y negative
    const int budget = b.count;
    b.done();
    QKZ_MemRdBS rd(b.bytes.data(), uint32_t(b.bytes.size()));
    EXPECT_EQ(l.readHuffmanData(rd, budget, 0, 0), 0);
    EXPECT_EQ(l.spectralValues[0], 20);
    EXPECT_EQ(l.spectralValues[1], -3);
    EXPECT_EQ(l.spectralValues[2], 0);
    EXPECT_EQ(bitTell(rd), budget);
}

// When scfsi is set for all four band groups, granule 1 reads no scale factors and its array stays
// as it was, here the preset 9. The reader stops after granule 0's 24 + 20 + 15 + 15 = 74 bits.
TEST(Layer3MainData, Granule1WithAllScfsiReadsNoScaleFactors) {
    QKZ_MpaFrame f;
    makeHeader(f, true, true);
    AudioLayerIII l(&f);
    for (int gr = 0; gr < 2; ++gr) l.granule[gr][0].scalefacCompress = 15;  // slen 4 and 3
    for (int band = 0; band < 4; ++band) l.scfsi[0][band] = 1;
    l.granule[0][0].part23Length = 6 * 4 + 5 * 4 + 5 * 3 + 5 * 3;
    l.granule[1][0].part23Length = 0;
    std::fill(std::begin(l.scalefacLong[1][0]), std::end(l.scalefacLong[1][0]), 9);
    std::vector<uint8_t> data(64, 0xFF);
    QKZ_MemRdBS rd(data.data(), uint32_t(data.size()));
    EXPECT_EQ(l.readMainData(rd), 1);
    EXPECT_EQ(bitTell(rd), 74);
    // The input is all ones, so a factor shows its width: 15 for four bits in bands 0 to 10, and 7
    // for three bits in bands 11 to 20.
    EXPECT_EQ(l.scalefacLong[0][0][0], 15);
    EXPECT_EQ(l.scalefacLong[0][0][20], 7);
    EXPECT_EQ(l.scalefacLong[1][0][0], 9);
    // The scale factors use up part2_3_length exactly, so no bits remain for Huffman data.
    EXPECT_EQ(l.huffmanRest[0][0], 0);
    EXPECT_EQ(l.huffmanRest[1][0], 0);
}

// A mixed block has long bands 0 to 7 and short bands from 3 on, three windows each. The first 8 +
// 3 * 3 = 17 factors take four bits and the 6 * 3 = 18 of bands 6 to 11 take three: 122 bits in
// all.
TEST(Layer3MainData, MixedBlockScaleFactors) {
    QKZ_MpaFrame f;
    makeHeader(f, true, true);
    AudioLayerIII l(&f);
    AudioLayerIII::GranuleInfo& g = l.granule[0][0];
    g.windowSwitching = 1;
    g.blockType = 2;
    g.mixedBlock = 1;
    g.scalefacCompress = 15;
    g.part23Length = 17 * 4 + 18 * 3;
    // Preset so that the check below can tell whether short band 0 was left alone.
    for (int w = 0; w < 3; ++w) l.scalefacShort[0][0][0][w] = 5;
    std::vector<uint8_t> data(64, 0xFF);
    QKZ_MemRdBS rd(data.data(), uint32_t(data.size()));
    l.readMainData(rd);
    EXPECT_EQ(l.huffmanRest[0][0], 0);
    for (int sfb = 0; sfb < 8; ++sfb) EXPECT_EQ(l.scalefacLong[0][0][sfb], 15);
    EXPECT_EQ(l.scalefacShort[0][0][0][2], 5);  // not part of a mixed block's short bands
    EXPECT_EQ(l.scalefacShort[0][0][3][0], 15);
    EXPECT_EQ(l.scalefacShort[0][0][11][2], 7);
    EXPECT_EQ(l.scalefacShort[0][0][12][1], 0);
}

struct LsfCase {
    int sfc;
    bool intensity;
    int slen[4];
    int preflag;
    int table;
};

TEST(Layer3MainData, LsfScaleFactorLengths) {
    // 399 splits as 399 / 16 = 24, giving 4 and 4, and remainder 15, giving 3 and 3. 499 is 99
    // into the second range: 99 / 4 = 24 gives 4 and 4, the remainder 3. 511 is 11 into the third:
    // 11 / 3 = 3, remainder 2, with preflag set. For an intensity right channel the code is halved
    // first, so 360 becomes 180.
    const LsfCase cases[] = {
        {500, false, {0, 0, 0, 0}, 1, 2}, {399, false, {4, 4, 3, 3}, 0, 0}, {360, true, {0, 0, 0, 0}, 0, 1},
        {0, false, {0, 0, 0, 0}, 0, 0},   {511, false, {3, 2, 0, 0}, 1, 2}, {499, false, {4, 4, 3, 0}, 0, 1},
    };
    for (const LsfCase& c : cases) {
        SCOPED_TRACE(c.sfc);
        // Starting at -1 shows that each of the four lengths is written, including those that are
        // 0.
        int32_t slen[4] = {-1, -1, -1, -1};
        int preflag = -1;
        EXPECT_EQ(AudioLayerIII::lsfScaleLengths(c.sfc, c.intensity, slen, preflag), c.table);
        for (int p = 0; p < 4; ++p) EXPECT_EQ(slen[p], c.slen[p]);
        EXPECT_EQ(preflag, c.preflag);
    }
    // 510 on an intensity right channel fits no range: the lengths stay.
    int32_t slen[4] = {1, 2, 3, 4};
    int preflag = 0;
    EXPECT_EQ(AudioLayerIII::lsfScaleLengths(510, true, slen, preflag), -1);
    EXPECT_EQ(slen[3], 4);
    // Through a frame: table 4 (intensity, first range) has 6+6+6+3 long bands of 0 bits.
    QKZ_MpaFrame f;
    // Mode extension 1 turns intensity stereo on, which changes how the second channel's code is
    // split but not the first's. So 360 on channel 1 gives no preflag, while 500 on channel 0
    // does.
    makeHeader(f, false, false, 1);
    AudioLayerIII l(&f);
    l.granule[0][1].scalefacCompress = 360;
    l.granule[0][0].scalefacCompress = 500;
    std::vector<uint8_t> data(16, 0);
    QKZ_MemRdBS rd(data.data(), uint32_t(data.size()));
    l.readMainData(rd);
    EXPECT_EQ(l.granule[0][0].preflag, 1);
    EXPECT_EQ(l.granule[0][1].preflag, 0);
    EXPECT_EQ(bitTell(rd), 0);
}

// Expected ends of regions 0 and 1, counted in spectral values. At 44.1 kHz, counts 3 and 2 end at
// long bands 4 and 7, which are values 16 and 30. Without window switching the ends are held to
// twice big_values, so 10 gives 20 and 20. With it, region 0 ends at 36 (54 in the LSF case) and
// region 1 at 576, whatever the counts.
TEST(Layer3MainData, RegionBoundaries) {
    struct Case {
        int ws, blockType, r0, r1, bigValues;
        bool mpeg1;
        int e1, e2;
    };
    const Case cases[] = {
        {1, 2, 0, 0, 288, true, 36, 576},  {1, 2, 8, 12, 10, true, 36, 576}, {1, 1, 7, 13, 288, true, 36, 576},
        {1, 3, 7, 13, 288, false, 54, 576}, {0, 0, 7, 13, 288, true, 36, 576}, {0, 0, 3, 2, 100, true, 16, 30},
        {0, 0, 7, 7, 10, true, 20, 20},
    };
    for (const Case& c : cases) {
        QKZ_MpaFrame f;
        makeHeader(f, c.mpeg1, true);
        AudioLayerIII l(&f);
        AudioLayerIII::GranuleInfo& g = l.granule[0][0];
        g.windowSwitching = c.ws;
        g.blockType = c.blockType;
        g.region0Count = c.r0;
        g.region1Count = c.r1;
        g.bigValues = c.bigValues;
        // These are the boundaries returned by the call, not the region counts that the case calls
        // r0 and r1.
        int r1 = -1, r2 = -1;
        ASSERT_TRUE(l.regionBoundaries(0, 0, r1, r2));
        EXPECT_EQ(r1, c.e1) << c.blockType << " " << c.r0;
        EXPECT_EQ(r2, c.e2) << c.blockType << " " << c.r0;
    }
}

// Guards: every hand-made granule ends at its budget and stores nothing past 576 values.
TEST(Layer3MainData, DamagedGranulesEndAtTheirBudget) {
    QKZ_MpaFrame f;
    makeHeader(f, true, true);
    AudioLayerIII l(&f);
    // A reference, so the settings made for one block below stay in force for the next unless they
    // are set again.
    AudioLayerIII::GranuleInfo& g = l.granule[0][0];
    std::vector<uint8_t> noise(600);
    // A fixed pattern, so the test meets the same codes in each run.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 37 + 11);

    // big_values 400 with table 1 over noise.
    g.bigValues = 400;
    // 400 pairs would be 800 values, more than the 576 of a granule. Decoding has to stop storing
    // at 576, and the reader must still land on bit 3000.
    g.tableSelect[0] = g.tableSelect[1] = g.tableSelect[2] = 1;
    g.region0Count = 15;
    g.region1Count = 7;
    {
        QKZ_MemRdBS rd(noise.data(), uint32_t(noise.size()));
        l.readHuffmanData(rd, 3000, 0, 0);
        EXPECT_EQ(bitTell(rd), 3000);
        EXPECT_LE(l.zeroStart[0][0], 576);
    }
    // A big-value region that ends at 574, then count1 codes that would run past 576.
    g.bigValues = 287;
    {
        Bits b;
        // Table 1 has two values a side, so a pair is numbered x * 2 + y and (1, 1) is 3.
        for (int i = 0; i < 287; ++i) b.code(LayerIII_1::instance(), 3);  // (1, 1)
        // The decoder expects two sign bits after each pair, yet they are all put at the end here.
        // That works because the code of (1, 1) is 000: either order gives 287 * 5 = 1435 zero
        // bits. Another pair would need its signs next to its code.
        for (int i = 0; i < 287 * 2; ++i) b.put(0, 1);
        const int bigBits = b.count;
        for (int i = 0; i < 8; ++i) b.code(LayerIII_A::instance(), 15);
        b.put(0, 32);
        b.done();
        const int budget = bigBits + 40;
        QKZ_MemRdBS rd(b.bytes.data(), uint32_t(b.bytes.size()));
        // A group of four from 574 would reach 578, so none is kept. The 40 bits left over are
        // returned as the rest, and the reader is still moved to the end of the budget.
        EXPECT_EQ(l.readHuffmanData(rd, budget, 0, 0), 40);
        EXPECT_EQ(bitTell(rd), budget);
        EXPECT_EQ(l.spectralValues[573], 1);
        EXPECT_EQ(l.spectralValues[574], 0);
        EXPECT_EQ(l.spectralValues[575], 0);
    }
    // A budget of -20 bits: the granule ends before its start, all values 0.
    {
        QKZ_MemRdBS rd(noise.data(), uint32_t(noise.size()));
        // Moves 30 bits in, so that a budget of -20 has room to step back to bit 10. A negative
        // budget means that the scale factors took more bits than part2_3_length allows.
        rd.getBits(30);
        l.spectralValues[0] = 3;
        EXPECT_EQ(l.readHuffmanData(rd, -20, 0, 0), -20);
        EXPECT_EQ(bitTell(rd), 10);
        EXPECT_EQ(l.spectralValues[0], 0);
    }
    // Sampling code 3 has no boundary row.
    {
        QKZ_MpaFrame bad;
        makeHeader(bad, true, true);
        // Sets both sampling bits, the reserved code. With no band boundaries nothing is decoded:
        // the values are zeroed and the reader skips the 100 bits.
        bad.headerBits |= 3 << 10;
        AudioLayerIII lb(&bad);
        lb.granule[0][0] = g;
        QKZ_MemRdBS rd(noise.data(), uint32_t(noise.size()));
        lb.readHuffmanData(rd, 100, 0, 0);
        EXPECT_EQ(bitTell(rd), 100);
        EXPECT_TRUE(std::all_of(std::begin(lb.spectralValues), std::end(lb.spectralValues), [](int v) { return v == 0; }));
    }
    // A decode that meets the end of the data ends the granule.
    {
        g.bigValues = 200;
        g.tableSelect[0] = g.tableSelect[1] = g.tableSelect[2] = 15;
        // Three bytes against a budget of 1000 bits. Decoding must stop at the end of the input,
        // and the values from zeroStart on must be 0.
        QKZ_MemRdBS rd(noise.data(), 3);
        l.readHuffmanData(rd, 1000, 0, 0);
        EXPECT_TRUE(rd.eof);
        EXPECT_LE(l.zeroStart[0][0], 24);
        EXPECT_TRUE(std::all_of(l.spectralValues + l.zeroStart[0][0], std::end(l.spectralValues),
                                [](int v) { return v == 0; }));
    }
}

}  // namespace

namespace {

static_assert(!std::is_copy_constructible_v<QKZ_MP3FrameSlot>, "a slot's layer points at its own header");

// A new slot marks its number and time stamps as unset with -1, since 0 could be a real value, and
// its layer must point at the header inside the same slot.
TEST(Layer3FrameSlot, NewSlotIsEmptyAndItsLayerReadsItsOwnHeader) {
    auto slot = std::make_unique<QKZ_MP3FrameSlot>();
    EXPECT_EQ(slot->frameNumber, -1);
    EXPECT_FALSE(slot->silent);
    EXPECT_FALSE(slot->placed);
    EXPECT_EQ(slot->packetPTS, -1);
    EXPECT_EQ(slot->inputPTS, -1);
    EXPECT_EQ(slot->outputPTS, -1);
    EXPECT_EQ(slot->layer.frame, &slot->header);
    // The largest main-data length side information can state fits the slot.
    makeHeader(slot->header, true, false);
    std::vector<uint8_t> ones(32, 0xFF);
    QKZ_MemRdBS rd(ones.data(), uint32_t(ones.size()));
    slot->layer.readSideInfo(rd);
    // Tests for equality: all-ones side information states 4 * 4095 = 16380 bits, or 2048 bytes,
    // and the buffer is exactly that large. A smaller one could be overrun by a damaged frame.
    EXPECT_EQ(slot->layer.mainDataLength(), QKZ_MP3FrameSlot::kMainDataSize);
}

}  // namespace
