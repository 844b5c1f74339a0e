// The audio frame decoder on elementary, program and transport streams: PCM in sequence
// against the peers' float decodes, time stamps against ffprobe's audio packet lists, random
// access against the sequential bites, a stream with a destroyed frame header, a stream that
// changes its channel count, and a stream that is not MPEG audio.

#include "decode/mpeg/audio/layer_decode.h"
#include "decode/mpeg/navigate/AudBSDecoder.h"
#include "decode/mpeg/navigate/AudNavigator.h"
#include "kernel/ErrorStack.h"
#include "support/AllocationCount.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

namespace {

using vantro::test::comparePeer;
using vantro::test::fixturePath;
using vantro::test::PeerComparison;
using vantro::test::readFixture;
using vantro::test::readFloats;

// A decoder over its own bit stream, with a lone audio navigator over another.
struct Rig {
    // Members are destroyed in reverse order: the decoder first, then the handle, then the two
    // streams whose raw pointers those were built with. Keep the streams declared first, or they
    // would be gone while the decoder and navigator are being torn down.
    std::unique_ptr<QKZ_AudRdBS> navStream;
    std::unique_ptr<QKZ_AudRdBS> stream;
    QKZ_NavigatorHndle handle;
    std::unique_ptr<QKZ_AudBSDecoder> decoder;

    explicit Rig(const std::string& name) {
        navStream.reset(QKZ_AudRdBS::createAudRdBS(fixturePath(name), QKZ_STREAM_AUDIO));
        // The cast picks out the audio handle within the navigator handle, so the assignment sets
        // that part and leaves the rest as constructed.
        static_cast<QKZ_AudNavHndle&>(handle) = QKZ_AudNavHndle::create(navStream.get());
        stream.reset(QKZ_AudRdBS::createAudRdBS(fixturePath(name), QKZ_STREAM_AUDIO));
        // The decoder object exists even when the stream is refused. Tests must ask isValid() to
        // tell the two apart.
        decoder = std::make_unique<QKZ_AudBSDecoder>(stream.get(), handle);
    }
};

struct Packet {
    int64_t pts = 0;  // 90 kHz ticks, folded into 0 .. 2^33 - 1
    // Byte position in the file, matched against a frame's offset. It stays -1 where the list says
    // N/A.
    int64_t pos = -1;
};

// ffprobe's "pts,size,pos" lines; ticks scales the stream's time base to 90 kHz.
std::vector<Packet> packets(const std::string& name, double ticks = 1.0) {
    std::vector<Packet> out;
    for (const std::string& line : vantro::test::readFixtureLines(name + ".apackets.txt")) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
        // Lines with fewer than three fields carry no complete packet and are dropped, so an index
        // into the result counts usable packets, not lines.
        if (f.size() < 3) continue;
        Packet p;
        // Rounds to the nearest tick. With ticks = 90000 / 14112000, a 1152-sample frame at 48 kHz
        // lasts 338688 units and becomes 2160 ticks.
        p.pts = std::llround(double(std::stoll(f[0])) * ticks);
        p.pts = ((p.pts % kQkzTimeStampPeriod) + kQkzTimeStampPeriod) % kQkzTimeStampPeriod;
        if (f[2] != "N/A") p.pos = std::stoll(f[2]);
        out.push_back(p);
    }
    return out;
}

// Brings any time into 0 .. period - 1. In C++ the remainder takes the sign of the dividend, so -1
// % period is -1; adding the period gives period - 1, and the second remainder brings values that
// were already non-negative back down.
int64_t fold(int64_t t) { return ((t % kQkzTimeStampPeriod) + kQkzTimeStampPeriod) % kQkzTimeStampPeriod; }

// bites, pts and channels grow together in readAll, so one index names the same frame in all
// three.
struct Sequence {
    std::vector<std::vector<int16_t>> bites;  // interleaved, one a frame
    std::vector<int64_t> pts;
    std::vector<int64_t> pos;
    std::vector<int> channels;
    std::vector<int16_t> pcm;  // all bites interleaved
};

// Steps one frame at a time until the decoder returns null. Null alone does not tell the end of
// the stream from an early stop, so callers compare the number of frames with a reference.
Sequence readAll(QKZ_AudBSDecoder& d) {
    Sequence s;
    while (QKZ_PCMBite* b = d.getNextPCMBite(1)) {
        std::vector<int16_t> v;
        for (int i = 0; i < b->samplesPerChannel; ++i)
            for (int ch = 0; ch < b->numChannels; ++ch) v.push_back(b->channelSamples[ch][i]);
        // Must come before the move on the next line, which leaves v without its samples.
        s.pcm.insert(s.pcm.end(), v.begin(), v.end());
        s.bites.push_back(std::move(v));
        // currentPTS belongs to the bite just returned, so it has to be read before the next step.
        s.pts.push_back(d.currentPTS);
        s.channels.push_back(b->numChannels);
    }
    return s;
}

// Uses the same order as readAll, sample by sample with the channels side by side (L0 R0 L1 R1 for
// stereo), so the result can be compared directly with an entry of Sequence::bites.
std::vector<int16_t> interleaved(const QKZ_PCMBite* b) {
    std::vector<int16_t> v;
    for (int i = 0; i < b->samplesPerChannel; ++i)
        for (int ch = 0; ch < b->numChannels; ++ch) v.push_back(b->channelSamples[ch][i]);
    return v;
}

void expectPeer(const std::vector<int16_t>& ours, const std::string& reference) {
    SCOPED_TRACE(reference);
    const std::vector<float> peer = readFloats(readFixture(reference));
    // comparePeer gets two bare pointers and one length, so the sizes must agree first. A failure
    // here returns from this helper only; the calling test goes on.
    ASSERT_EQ(ours.size(), peer.size());
    const PeerComparison c = comparePeer(ours.data(), peer.data(), peer.size());
    EXPECT_EQ(c.beyondBound, 0u) << "worst " << c.worst;
    // At most one sample in a hundred may differ at all: of 230400 compared, 2304 pass and 2305
    // fail. Multiplying instead of dividing keeps the check exact in integers.
    EXPECT_LE(c.differing * 100, c.compared) << c.differing << " of " << c.compared;
    EXPECT_EQ(c.badClips, 0u);
}

struct StreamCase {
    const char* name;
    double ticks;  // ffprobe's time base in 90 kHz ticks
    bool mpg123;   // an mpg123 reference exists
    // A 384-sample frame at 44.1 kHz lasts 783.67 ticks, which truncates to 783 and rounds to 784,
    // hence a slack of 1. The default of 0 demands exact times.
    int slack = 0; // ticks: frame times counted on at 44.1 kHz truncate, ffprobe's round
};

const StreamCase kStreams[] = {
    {"a48.mp2", 90000.0 / 14112000.0, true},
    {"ps2.mpg", 1.0, false},
    {"ts.ts", 1.0, false},
    {"ts_wrap.ts", 1.0, false},
    {"ps_rates2.mpg", 1.0, false},
    {"a48_wrap.mpg", 1.0, false},
    {"gl1_48_384_s.mp1", 90000.0 / 14112000.0, true},
    {"gl1_44_448_m.mp1", 90000.0 / 14112000.0, true, 1},
};

}  // namespace

TEST(AudBSDecoder, SequentialPcmAndTimesMatchThePeers) {
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        // Depths are taken before the rig is built, so the checks at the end also cover records
        // left by opening the stream and by the constructor.
        const int errors = qkzErrors().size();
        const int warnings = qkzWarnings().size();
        Rig rig(c.name);
        ASSERT_TRUE(rig.decoder->isValid());
        const Sequence s = readAll(*rig.decoder);
        const std::vector<Packet> facts = packets(c.name, c.ticks);
        // One time per listed packet. This also catches a decode that stopped early, and it makes
        // the shared index in the loop valid.
        ASSERT_EQ(s.pts.size(), facts.size());
        for (size_t k = 0; k < facts.size(); ++k) {
            ASSERT_LE(std::llabs(fold(s.pts[k]) - facts[k].pts), c.slack) << "frame " << k;
            // Times counted on from a stamp near the wrap stay on the 33-bit clock.
            ASSERT_EQ(s.pts[k], fold(s.pts[k])) << "frame " << k;
        }
        expectPeer(s.pcm, std::string(c.name) + ".ff.f32");
        if (c.mpg123) expectPeer(s.pcm, std::string(c.name) + ".mp.f32");
        // The end: null again, no record, the time kept.
        const int64_t last = rig.decoder->currentPTS;
        EXPECT_EQ(rig.decoder->getNextPCMBite(1), nullptr);
        EXPECT_EQ(rig.decoder->currentPTS, last);
        EXPECT_EQ(qkzErrors().size(), errors);
        EXPECT_EQ(qkzWarnings().size(), warnings);
    }
}

TEST(AudBSDecoder, ElementaryStreamTimesCountFramesFromTheFirstPts) {
    Rig rig("a48.mp2");
    CachedAudioFrame* f = rig.decoder->getNextAudioFrame(1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->offset.position(), 0);  // the first call reads frame 0
    const int64_t first = rig.decoder->currentPTS;
    for (int k = 1; k < 20; ++k) {
        ASSERT_NE(rig.decoder->getNextAudioFrame(1), nullptr);
        // 1152 samples at 48 kHz are 24 ms, which is 2160 ticks of the 90 kHz clock.
        EXPECT_EQ(rig.decoder->currentPTS, first + 2160 * k);
    }
    // A step below 1 changes nothing; a longer step lands where single steps do.
    EXPECT_EQ(rig.decoder->getNextAudioFrame(0), nullptr);
    EXPECT_EQ(rig.decoder->currentPTS, first + 2160 * 19);
    f = rig.decoder->getNextAudioFrame(5);
    ASSERT_NE(f, nullptr);
    // The loop ended on frame 19, the refused step did not move, and five more frames lead to
    // frame 24. Each frame is 576 bytes, so it starts at byte 13824.
    EXPECT_EQ(f->offset.position(), 24 * 576);
    EXPECT_EQ(rig.decoder->currentPTS, first + 2160 * 24);
}

TEST(AudBSDecoder, RandomAccessSettlesToTheSequentialBites) {
    std::mt19937 rng(16);
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        Rig seq(c.name);
        const Sequence s = readAll(*seq.decoder);
        ASSERT_GT(s.bites.size(), 10u);
        Rig rig(c.name);
        // Starts at 3 so that k - 3 is a real frame. The size check above keeps the range from
        // being empty.
        std::uniform_int_distribution<size_t> pick(3, s.bites.size() - 1);
        for (int n = 0; n < 200; ++n) {
            const size_t k = pick(rng);
            SCOPED_TRACE(k);
            // Frame k - 3 is decoded on top of whatever the synthesis filter held from the
            // previous round, so its samples are not compared, only its time.
            ASSERT_NE(rig.decoder->getPCMBite(QKZ_TimeStamp(fold(s.pts[k - 3]))), nullptr);
            EXPECT_EQ(fold(rig.decoder->currentPTS), fold(s.pts[k - 3]));
            QKZ_PCMBite* b = nullptr;
            // These steps flush the old sound out of the filter. Its history spans 16 rows of 32
            // samples: a 384-sample frame supplies 12 rows, too few alone, while two such frames
            // supply 24. By frame k the history comes from this stream position only.
            for (int i = 0; i < 3; ++i) b = rig.decoder->getNextPCMBite(1);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(fold(rig.decoder->currentPTS), fold(s.pts[k]));
            // Compared as one bool, so a failure points to the traced stream name and frame number
            // without listing samples.
            EXPECT_TRUE(interleaved(b) == s.bites[k]);
        }
    }
}

// Random access to the first frame starts the synthesis filter silent, as decoding from the
// start does, whatever was read before: every frame of the stream's start, read in a shuffled
// order (each from the frame two before it, or from the first frame), is the sequential bite
// sample for sample.
TEST(AudBSDecoder, ShuffledReadsOfTheStartAreTheSequentialBites) {
    std::mt19937 rng(30);
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        Rig seq(c.name);
        const Sequence s = readAll(*seq.decoder);
        // Frames up to index 30 are addressed below.
        ASSERT_GT(s.bites.size(), 40u);
        Rig rig(c.name);
        // Something far in first, so that the filter holds other sound.
        ASSERT_NE(rig.decoder->getPCMBite(QKZ_TimeStamp(fold(s.pts[30]))), nullptr);
        // Each of the first eight frames comes up three times, with frames 20 and 25 mixed in, so
        // reads of the start also follow reads from further on. That makes 26 reads a stream.
        std::vector<size_t> order;
        for (int round = 0; round < 3; ++round)
            for (size_t k = 0; k < 8; ++k) order.push_back(k);
        order.push_back(20);
        order.push_back(25);
        std::shuffle(order.begin(), order.end(), rng);
        for (const size_t k : order) {
            SCOPED_TRACE(k);
            // The test for k < 2 also keeps the unsigned subtraction from wrapping. Frames 0 and 1
            // start from frame 0 and so depend on the filter being silent there; later ones get
            // two frames to refill its history.
            const size_t from = k < 2 ? 0 : k - 2;
            QKZ_PCMBite* b = rig.decoder->getPCMBite(QKZ_TimeStamp(fold(s.pts[from])));
            ASSERT_NE(b, nullptr);
            ASSERT_EQ(fold(rig.decoder->currentPTS), fold(s.pts[from]));
            // Runs zero times for k = 0, where the bite found by time is itself the one compared.
            for (size_t i = from; i < k; ++i) b = rig.decoder->getNextPCMBite(1);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(fold(rig.decoder->currentPTS), fold(s.pts[k]));
            EXPECT_TRUE(interleaved(b) == s.bites[k]);
        }
    }
}

TEST(AudBSDecoder, ElementaryFrameFoundByTimeKeepsItsOwnTime) {
    struct Case {
        const char* name;
        double ticks;
        // Kept as a fraction, because a frame at 44.1 kHz lasts 2351.02 ticks and a rounded value
        // would drift as frames add up.
        double frameTicks;
    } cases[] = {{"a48.mp2", 90000.0 / 14112000.0, 2160.0}, {"a44_128.mp2", 90000.0 / 14112000.0, 1152.0 * 90000.0 / 44100.0}};
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Packet> facts = packets(c.name, c.ticks);
        Rig rig(c.name);
        // The upper limit is the start of the last frame, so every time drawn has a frame near it.
        std::uniform_int_distribution<int64_t> pick(0, int64_t(double(facts.size() - 1) * c.frameTicks));
        for (int n = 0; n < 100; ++n) {
            const int64_t t = pick(rng);
            CachedAudioFrame* f = rig.decoder->getAudioFrame(QKZ_TimeStamp(t));
            ASSERT_NE(f, nullptr) << t;
            // The frame is identified by its byte position, independently of the time under test.
            // If no packet starts there, k runs to the end and the next assertion fails.
            size_t k = 0;
            while (k < facts.size() && facts[k].pos != f->offset.position()) ++k;
            ASSERT_LT(k, facts.size()) << t;
            // The time is computed from the frame number and then truncated, not summed from
            // truncated steps: frame 3 at 44.1 kHz is at 7053.06, so 7053.
            EXPECT_EQ(rig.decoder->currentPTS, int64_t(double(k) * c.frameTicks)) << t;
            // The frame found must be the nearest one, at most half a frame away plus one tick for
            // truncation: 1081 ticks at 48 kHz, 1176 at 44.1 kHz.
            EXPECT_LE(std::abs(rig.decoder->currentPTS - t), int64_t(c.frameTicks / 2 + 1)) << t;
        }
    }
}

TEST(AudBSDecoder, SkippedBytesWarnOnceAndLaterFramesKeepTheirTimes) {
    const int warnings = qkzWarnings().size();
    Rig rig("a48_hole.mp2");
    const Sequence s = readAll(*rig.decoder);
    Rig whole("a48.mp2");
    const Sequence w = readAll(*whole.decoder);
    // One frame is lost. Adding on this side avoids unsigned wraparound if nothing was decoded.
    ASSERT_EQ(s.pts.size() + 1, w.pts.size());
    ASSERT_EQ(qkzWarnings().size(), warnings + 1);
    const std::vector<QKZ_ErrorRecord> stack = qkzWarnings().threadStack();
    // Refers into the local vector, so it does not depend on the warning stack that is cut back
    // below.
    const QKZ_ErrorRecord& r = stack.back();
    EXPECT_EQ(r.message, "Broken MPEG.");
    EXPECT_EQ(r.detail, "576 bytes skipped before the audio frame at byte 23616");
    EXPECT_EQ(r.className, "AudBSDecoder");
    EXPECT_EQ(r.operation, "getNextAudioFrame");
    qkzWarnings().truncate(warnings);
    // The frame after the gap is at byte 23616 = 41 x 576, so frame 40 is the missing one. Frames
    // before it keep their index, and from there on k matches k + 1 of the whole stream: the gap
    // still takes up its time.
    for (size_t k = 0; k < s.pts.size(); ++k) EXPECT_EQ(s.pts[k], w.pts[k < 40 ? k : k + 1]) << k;
    // Frames after the hole decode as in the whole stream once the filter has settled.
    for (size_t k = 41; k < s.bites.size(); ++k) EXPECT_TRUE(s.bites[k] == w.bites[k + 1]) << k;
}

TEST(AudBSDecoder, ChannelCountChangeRemakesTheBite) {
    Rig rig("dualmono.mp2");
    const Sequence s = readAll(*rig.decoder);
    ASSERT_FALSE(s.channels.empty());
    EXPECT_EQ(s.channels.front(), 2);
    EXPECT_EQ(s.channels.back(), 1);
    // Counts the switches between neighbouring frames. Exactly one means the count went from 2 to
    // 1 and never back.
    size_t changes = 0;
    for (size_t k = 1; k < s.channels.size(); ++k) changes += s.channels[k] != s.channels[k - 1];
    EXPECT_EQ(changes, 1u);
    // Sizes count interleaved values, so the two-channel part has two for each sample instant.
    // That makes dual the index in s.pcm where the mono part begins.
    const size_t dual = readFloats(readFixture("tl_dual.mp2.ff.f32")).size();
    const size_t mono = readFloats(readFixture("tl_mono192.mp2.ff.f32")).size();
    ASSERT_EQ(s.pcm.size(), dual + mono);
    // Each half against ffmpeg's decode of its own stream; the first frames after the join
    // carry the filter's memory of the two-channel half.
    const PeerComparison first = comparePeer(s.pcm.data(), readFloats(readFixture("tl_dual.mp2.ff.f32")).data(), dual);
    EXPECT_EQ(first.beyondBound, 0u) << first.worst;
    // Two frames of 1152 samples. Mono has one value per sample, so this is an offset in values
    // too.
    const size_t settle = 2 * 1152;
    const std::vector<float> monoRef = readFloats(readFixture("tl_mono192.mp2.ff.f32"));
    // Both pointers skip the same settling stretch, which keeps them on the same sample, and the
    // length shrinks by as much so that neither buffer is overrun.
    const PeerComparison second = comparePeer(s.pcm.data() + dual + settle, monoRef.data() + settle, mono - settle);
    EXPECT_EQ(second.beyondBound, 0u) << second.worst;
    EXPECT_LE(second.differing * 100, second.compared);
}

TEST(AudBSDecoder, CrcMismatchLeavesTheCodersRecordAndASilentFrame) {
    const int errors = qkzErrors().size();
    Rig bad("tl_crc_bad.mp2");
    const Sequence s = readAll(*bad.decoder);
    ASSERT_EQ(qkzErrors().size(), errors + 1);
    const std::vector<QKZ_ErrorRecord> stack = qkzErrors().threadStack();
    EXPECT_EQ(stack.back().operation, "readSideInfo");
    // Removes the expected record before the intact stream is decoded, which leaves the stack at
    // its starting depth.
    qkzErrors().truncate(errors);
    Rig good("tl_crc.mp2");
    const Sequence w = readAll(*good.decoder);
    ASSERT_EQ(s.bites.size(), w.bites.size());
    // The streams agree up to frame 9 and part at frame 10. The equal frame counts and times show
    // that the damaged frame still delivers a bite and takes its place on the clock.
    EXPECT_TRUE(s.bites[9] == w.bites[9]);
    EXPECT_FALSE(s.bites[10] == w.bites[10]);
    EXPECT_EQ(s.pts, w.pts);
}

TEST(AudBSDecoder, RefusesAudioThatIsNotMpeg) {
    const int errors = qkzErrors().size();
    Rig rig("a48.ac3");
    // Opening may leave more than one record, so only growth is required. The decoder's own record
    // is the last.
    ASSERT_GT(qkzErrors().size(), errors);
    const std::vector<QKZ_ErrorRecord> stack = qkzErrors().threadStack();
    EXPECT_EQ(stack.back().message, "Unsupported audio format.");
    EXPECT_EQ(stack.back().className, "AudBSDecoder");
    EXPECT_EQ(stack.back().operation, "AudBSDecoder");
    // Cut back before the calls below, so that the final depth check shows a refused decoder
    // returning null without adding records.
    qkzErrors().truncate(errors);
    EXPECT_FALSE(rig.decoder->isValid());
    EXPECT_EQ(rig.decoder->getNextAudioFrame(1), nullptr);
    EXPECT_EQ(rig.decoder->getNextPCMBite(1), nullptr);
    EXPECT_EQ(rig.decoder->getAudioFrame(QKZ_TimeStamp(0)), nullptr);
    EXPECT_EQ(rig.decoder->getPCMBite(QKZ_TimeStamp(0)), nullptr);
    EXPECT_EQ(qkzErrors().size(), errors);
}

TEST(AudBSDecoder, AfterTheLastTimeNothingIsFound) {
    Rig rig("ps2.mpg");
    const std::vector<Packet> facts = packets("ps2.mpg");
    // One second past the last packet's time, well beyond the length of any frame.
    EXPECT_EQ(rig.decoder->getAudioFrame(QKZ_TimeStamp(facts.back().pts + 90000)), nullptr);
    // The pool still serves: the first sequential read is frame 0.
    ASSERT_NE(rig.decoder->getNextAudioFrame(1), nullptr);
    // The failed search left the sequential position alone, so the step of 1 gives the first
    // frame, not the second.
    EXPECT_EQ(fold(rig.decoder->currentPTS), facts.front().pts);
}

TEST(AudBSDecoder, SequentialDecodingAllocatesNothingOnceThePoolIsWarm) {
    Rig rig("a48_60.mp2");
    // The first bites may allocate while buffers are set up, so they are decoded before counting
    // starts.
    for (int k = 0; k < 30; ++k) ASSERT_NE(rig.decoder->getNextPCMBite(1), nullptr);
    vantro::test::gAllocations = 0;
    vantro::test::gCountAllocations = true;
    // Successes are summed and checked only after counting is switched off, since a failing
    // assertion inside the loop would allocate and spoil the count. The fixture must hold at least
    // 1030 frames.
    int decoded = 0;
    for (int k = 0; k < 1000; ++k) decoded += rig.decoder->getNextPCMBite(1) != nullptr;
    vantro::test::gCountAllocations = false;
    EXPECT_EQ(decoded, 1000);
    EXPECT_EQ(vantro::test::gAllocations.load(), 0);
}
