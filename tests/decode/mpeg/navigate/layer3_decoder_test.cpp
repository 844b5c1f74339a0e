// The audio frame decoder on Layer III streams (lame's elementary streams, and muxed into a
// program and a transport stream): every frame's main data read through the bit reservoir
// ends exactly where its side information says, random access refills the reservoir to the
// same spectral values as a sequential pass, and PCM is refused.

#include "decode/mpeg/audio/AudioLayerIII.h"
#include "decode/mpeg/audio/LayerIIITables.h"
#include "decode/mpeg/navigate/AudBSDecoder.h"
#include "decode/mpeg/navigate/AudNavigator.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

namespace {

using vantro::test::fixturePath;
using vantro::test::readFixtureLines;

// Navigator and decoder each get a stream of their own over the same fixture, so that positioning
// one does not move the other. The members are destroyed in reverse order: the decoder goes before
// the handle and the streams it was built on, so keep the streams declared first.
struct Rig {
    std::unique_ptr<QKZ_AudRdBS> navStream;
    std::unique_ptr<QKZ_AudRdBS> stream;
    QKZ_NavigatorHndle handle;
    std::unique_ptr<QKZ_AudBSDecoder> decoder;

    explicit Rig(const std::string& name) {
        navStream.reset(QKZ_AudRdBS::createAudRdBS(fixturePath(name), QKZ_STREAM_AUDIO));
        // Assigning through the audio base fills only the audio side of the combined handle. The
        // rig therefore has no video navigator.
        static_cast<QKZ_AudNavHndle&>(handle) = QKZ_AudNavHndle::create(navStream.get());
        stream.reset(QKZ_AudRdBS::createAudRdBS(fixturePath(name), QKZ_STREAM_AUDIO));
        decoder = std::make_unique<QKZ_AudBSDecoder>(stream.get(), handle);
    }
};

const char* const kStreams[] = {
    "l3_44s.mp3", "l3_44j.mp3",    "l3_48m.mp3",      "l3_32.mp3",  "l3_48lo.mp3",  "l3_22.mp3",
    "l3_24m.mp3", "l3_16.mp3",     "l3_clicks.mp3",   "l3_clicks22.mp3", "l3_crc.mp3", "l3_crc22.mp3",
    "l3_nores.mp3", "l3_nores_crc.mp3", "l3_ts10.ts", "l3_ps.mpg",
};

// The expected number of frames: a line of the packet list counts when it holds at least two
// commas, and lines with fewer are passed over.
size_t packetCount(const std::string& name) {
    size_t n = 0;
    for (const std::string& line : readFixtureLines(name + ".packets.txt"))
        if (std::count(line.begin(), line.end(), ',') >= 2) ++n;
    return n;
}

// What a sequential pass keeps of one frame. The values are copied out of the layer, so they can
// still be compared after the decoder has moved on.
struct Delivered {
    int64_t pos = 0;
    int64_t pts = 0;
    bool mainData = false;
    std::vector<int32_t> values;
};

// Gives null when the frame's layer is of another type, so callers test the result before using
// it.
AudioLayerIII* layerOf(CachedAudioFrame* f) { return dynamic_cast<AudioLayerIII*>(f->audioLayer.get()); }

// The checks every decoded frame passes: each granule and channel used exactly its
// part2_3_length bits, and the values of the one decoded last stay within their tables.
void checkFrame(const CachedAudioFrame& f, AudioLayerIII& l) {
    // MPEG-1 frames carry two granules, those at the lower sampling rates of MPEG-2 one.
    const int granules = f.id == 1 ? 2 : 1;
    const int channels = f.numChannels();
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) {
            ASSERT_EQ(l.huffmanRest[gr][ch], 0) << "granule " << gr << " channel " << ch;
            ASSERT_LE(l.zeroStart[gr][ch], 576);
        }
    // spectralValues has room for one granule of one channel, so only the last pair of the loops
    // above can still be checked against its tables.
    const int gr = granules - 1, ch = channels - 1;
    const AudioLayerIII::GranuleInfo& g = l.granule[gr][ch];
    int r1 = 0, r2 = 0;
    ASSERT_TRUE(l.regionBoundaries(gr, ch, r1, r2));
    // bigValues counts pairs of values, hence the doubling: 100 pairs reach up to index 200. The
    // cap keeps the bound inside the 576 values.
    const int bigEnd = std::min(2 * g.bigValues, 576);
    for (int i = 0; i < 576; ++i) {
        const int v = std::abs(l.spectralValues[i]);
        if (i < bigEnd) {
            // The two boundaries split the big values into three regions, each with its own table:
            // below r1 the first, from r1 up to r2 the second, and the third after that.
            const qkz_layer3::BigValueTable& t = qkz_layer3::bigValueTable(g.tableSelect[i < r1 ? 0 : i < r2 ? 1 : 2]);
            // The largest magnitude a table can express is its last index plus the largest escape.
            // A table of dimension 16 with 4 linbits gives 15 + 15 = 30; without linbits it stays
            // at 15.
            const int most = t.table->dimension() - 1 + (t.linbits ? (1 << t.linbits) - 1 : 0);
            ASSERT_LE(v, most) << i;
        } else if (i < l.zeroStart[gr][ch]) {
            // Between the big values and the zeros, values are coded in quadruples whose
            // magnitudes are 0 or 1.
            ASSERT_LE(v, 1) << i;
        } else {
            ASSERT_EQ(v, 0) << i;
        }
    }
}

// Reads on until the decoder returns null. A fatal assertion in checkFrame leaves only that
// function, so the frame is recorded all the same and the count stays comparable with the packet
// list.
std::vector<Delivered> readAll(QKZ_AudBSDecoder& d) {
    std::vector<Delivered> out;
    while (CachedAudioFrame* f = d.getNextAudioFrame(1)) {
        AudioLayerIII* l = layerOf(f);
        EXPECT_NE(l, nullptr);
        if (!l) break;
        Delivered x;
        x.pos = f->offset.position();
        x.pts = d.currentPTS;
        x.mainData = l->mainDataRead;
        // A frame without main data is recorded and not checked here; whether that is a failure is
        // for the caller to decide.
        if (x.mainData) checkFrame(*f, *l);
        x.values.assign(std::begin(l->spectralValues), std::end(l->spectralValues));
        out.push_back(std::move(x));
    }
    return out;
}

TEST(Layer3Decoder, LookBackCountsSideInformation) {
    struct Case {
        const char* name;
        int frames;
    } cases[] = {{"l3_44j.mp3", 2}, {"l3_48lo.mp3", 9}, {"l3_22.mp3", 2}, {"l3_24m.mp3", 4}};
    // For l3_48lo.mp3, a 96-byte frame less 4 bytes of header and 32 of stereo side information
    // leaves 60 for main data. The reservoir reaches back at most 511 bytes, and 511 / 60 + 1 = 9
    // frames.
    for (const Case& c : cases) {
        Rig rig(c.name);
        ASSERT_TRUE(rig.decoder->isValid());
        EXPECT_EQ(rig.decoder->lookBackFrames, c.frames) << c.name;
    }
}

TEST(Layer3Decoder, EveryFrameReadsItsMainDataThroughTheReservoir) {
    for (const char* name : kStreams) {
        SCOPED_TRACE(name);
        // The error count is compared with its value before the rig is built, so records left by
        // earlier tests do not matter, while errors from opening the streams do.
        const int errors = qkzErrors().size();
        Rig rig(name);
        ASSERT_TRUE(rig.decoder->isValid());
        const std::vector<Delivered> all = readAll(*rig.decoder);
        EXPECT_EQ(all.size(), packetCount(name));
        for (size_t k = 0; k < all.size(); ++k) ASSERT_TRUE(all[k].mainData) << "frame " << k;
        EXPECT_EQ(qkzErrors().size(), errors);
    }
}

TEST(Layer3Decoder, RandomAccessRefillsTheReservoir) {
    // The fixed seed makes the same requests come up in each run, so a failure can be repeated.
    std::mt19937 rng(18);
    for (const char* name : {"l3_48lo.mp3", "l3_44j.mp3", "l3_22.mp3", "l3_clicks.mp3", "l3_ps.mpg", "l3_ts10.ts"}) {
        SCOPED_TRACE(name);
        Rig seq(name);
        const std::vector<Delivered> all = readAll(*seq.decoder);
        ASSERT_GT(all.size(), 20u);
        // A frame found by time is matched to the sequential pass by its stream position, which
        // gives the index to compare values with.
        std::map<int64_t, size_t> byPos;
        for (size_t k = 0; k < all.size(); ++k) byPos[all[k].pos] = k;
        Rig rig(name);
        // The audio navigator of a program stream places no time after the last stamped packet,
        // which here holds the last twenty frames.
        const int64_t first = all.front().pts;
        std::uniform_int_distribution<int64_t> pick(first, all[all.size() * 8 / 10].pts);
        // One decoder serves all the requests, which jump forwards and backwards. Each must refill
        // the reservoir whatever the request before it left there.
        for (int n = 0; n < 100; ++n) {
            const int64_t t = pick(rng);
            CachedAudioFrame* f = rig.decoder->getAudioFrame(QKZ_TimeStamp(t));
            ASSERT_NE(f, nullptr) << t;
            const auto at = byPos.find(f->offset.position());
            ASSERT_NE(at, byPos.end()) << t;
            AudioLayerIII* l = layerOf(f);
            ASSERT_NE(l, nullptr);
            EXPECT_TRUE(l->mainDataRead) << "frame " << at->second;
            EXPECT_TRUE(std::equal(all[at->second].values.begin(), all[at->second].values.end(), l->spectralValues))
                << "frame " << at->second;
            // Sequential reading goes on from there with the reservoir in hand.
            CachedAudioFrame* next = rig.decoder->getNextAudioFrame(1);
            if (at->second + 1 < all.size()) {
                ASSERT_NE(next, nullptr);
                EXPECT_TRUE(std::equal(all[at->second + 1].values.begin(), all[at->second + 1].values.end(),
                                       layerOf(next)->spectralValues));
            }
        }
    }
}

TEST(Layer3Decoder, RequestAtTheFirstPtsOfALateStreamGivesTheFirstFrame) {
    Rig seq("l3_ts10.ts");
    CachedAudioFrame* f = seq.decoder->getNextAudioFrame(1);
    ASSERT_NE(f, nullptr);
    const int64_t firstPos = f->offset.position();
    const int64_t firstPts = seq.decoder->currentPTS;
    // PTS count at 90 kHz, so this stream starts more than ten seconds in. A decoder that took
    // zero as the start would miss its first frame.
    EXPECT_GT(firstPts, 10 * 90000);
    Rig rig("l3_ts10.ts");
    f = rig.decoder->getAudioFrame(QKZ_TimeStamp(firstPts));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->offset.position(), firstPos);
    EXPECT_EQ(rig.decoder->currentPTS, firstPts);
    EXPECT_TRUE(layerOf(f)->mainDataRead);
}

TEST(Layer3Decoder, PcmIsRefused) {
    Rig rig("l3_44j.mp3");
    QKZ_ErrorMark mark;
    EXPECT_EQ(rig.decoder->getNextPCMBite(1), nullptr);
    ASSERT_TRUE(mark.failed());
    const std::vector<QKZ_ErrorRecord> stack = qkzErrors().threadStack();
    EXPECT_EQ(stack.back().message, "Layer III audio not fully supported yet.");
    EXPECT_EQ(stack.back().className, "AudioLayer");
    // Without discarding here, the check after getPCMBite would pass on the error of the first
    // call.
    mark.discard();
    EXPECT_EQ(rig.decoder->getPCMBite(QKZ_TimeStamp(0)), nullptr);
    EXPECT_TRUE(mark.failed());
    mark.discard();
}

}  // namespace

namespace {

// The look-back count that leaves out the side information (511 / (frame bytes - 4) + 1: 6 at
// 32 kbit/s, 48 kHz stereo) misses frames whose reservoir reaches further; they come back
// without main data instead of with bytes the reservoir never held.
TEST(Layer3Decoder, ShortLookBackLeavesFramesWithoutMainData) {
    Rig seq("l3_48lo.mp3");
    const std::vector<Delivered> all = readAll(*seq.decoder);
    Rig rig("l3_48lo.mp3");
    // Overrides the decoder's own count of 9 for this stream: 511 / 92 is 5, plus 1 makes 6.
    rig.decoder->lookBackFrames = 511 / (96 - 4) + 1;
    int without = 0;
    // Starting at frame 20 leaves more frames ahead of each request than either look-back count
    // needs, so a miss comes from the short count and not from the start of the stream.
    for (size_t k = 20; k < all.size() - 20; k += 3) {
        CachedAudioFrame* f = rig.decoder->getAudioFrame(QKZ_TimeStamp(all[k].pts));
        ASSERT_NE(f, nullptr);
        AudioLayerIII* l = layerOf(f);
        if (!l->mainDataRead) {
            ++without;
            // A frame that could not be filled must be all zeros, with no values left from a frame
            // decoded earlier.
            EXPECT_TRUE(std::all_of(std::begin(l->spectralValues), std::end(l->spectralValues), [](int v) { return v == 0; }));
        } else {
            EXPECT_TRUE(std::equal(all[k].values.begin(), all[k].values.end(), l->spectralValues)) << k;
        }
    }
    // At least one frame must have missed, or the branch above was never put to the test.
    EXPECT_GT(without, 0);
}

}  // namespace
