// The sound of one file range against ffmpeg's decode of the same file: the first sample at
// the video PTS of frame IN, mid-frame starts, leading silence, random access, mono, lead-in,
// gaps with and without continuous sound, program, transport and elementary streams.

#include "edit/sources/UnaryPCMBiteSrc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "decode/mpeg/audio/PCMBite.h"
#include "kernel/ErrorStack.h"
#include "sound_support.h"

namespace {

using snd_test::maxDiff;
using snd_test::Reference;

constexpr int kBite = 4800;

// Reference sample at the video PTS of frame `frames` after the first GOP (25 fps).
int64_t refSample25(const Reference& r, int64_t frames) {
    const int64_t pts = r.videoStart + frames * 3600;
    return (pts - r.audioStart) * 48000 / 90000;  // exact: 3600 ticks are 1920 samples
}

struct Pulled {
    std::vector<int16_t> pcm;  // interleaved
    std::vector<bool> complete;
    std::vector<int> fill;
};

Pulled pullAll(QKZ_UnaryPCMBiteSrc& s, const std::vector<int>& order) {
    Pulled p;
    const int spb = s.getSamplesPerBite();
    p.pcm.assign(size_t(s.getNumBites()) * spb * 2, 0);
    p.complete.assign(size_t(s.getNumBites()), false);
    p.fill.assign(size_t(s.getNumBites()), 0);
    for (int i : order) {
        QKZ_PCMBite* b = s.getPCMBite(i);
        if (!b) continue;
        p.complete[size_t(i)] = s.isBiteComplete();
        p.fill[size_t(i)] = s.isBiteComplete() ? spb : s.getFillPosition();
        for (int k = 0; k < spb; ++k)
            for (int c = 0; c < 2; ++c) p.pcm[(size_t(i) * spb + k) * 2 + c] = b->channelSamples[c][k];
    }
    return p;
}

std::vector<int> inOrder(int64_t n) {
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < int(n); ++i) v[size_t(i)] = i;
    return v;
}

// Largest difference between pulled samples [from, from + n) and the reference from ref.
int compare(const Pulled& p, int64_t from, int64_t n, const Reference& r, int64_t ref) {
    int worst = 0;
    if (from < 0 || n < 0 || size_t((from + n) * 2) > p.pcm.size()) return 1 << 20;
    for (int64_t k = 0; k < n; ++k)
        for (int c = 0; c < 2; ++c)
            worst = std::max(worst, std::abs(int(p.pcm[size_t((from + k) * 2 + c)]) - int(r.at(ref + k, c))));
    return worst;
}

struct RangeCase {
    const char* file;
    const char* in;
    const char* out;
    int64_t inFrames;  // frames after the first GOP's time code
    int64_t outFrames;
};

class UnaryRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(UnaryRange, SequentialAndShuffledMatchTheReference) {
    const RangeCase& c = GetParam();
    const Reference ref = snd_test::reference(c.file);
    QKZ_ErrorMark mark;
    QKZ_UnaryPCMBiteSrcHndle h =
        createUnaryPCMBiteSrc(vantro::test::fixturePath(c.file), TimeCode(c.in), TimeCode(c.out), 25.0f, kBite);
    ASSERT_TRUE(h.isValid());
    EXPECT_FALSE(mark.failed());
    auto* s = static_cast<QKZ_UnaryPCMBiteSrc*>(h.mpegSrc());
    const int64_t samples = (c.outFrames - c.inFrames) * 1920;
    EXPECT_EQ(s->getNumBites(), (samples + kBite - 1) / kBite);
    EXPECT_EQ(s->getSampleRate(), 48000.0f);

    const Pulled seq = pullAll(*s, inOrder(s->getNumBites()));
    const int64_t start = refSample25(ref, c.inFrames);
    EXPECT_LE(compare(seq, 0, samples, ref, start), 2);
    // The last bite is partial, its rest silent; every other bite complete.
    for (size_t i = 0; i + 1 < seq.complete.size(); ++i) EXPECT_TRUE(seq.complete[i]) << i;
    if (samples % kBite) {
        EXPECT_FALSE(seq.complete.back());
        EXPECT_EQ(seq.fill.back(), samples % kBite);
    }
    for (size_t k = size_t(samples) * 2; k < seq.pcm.size(); ++k) ASSERT_EQ(seq.pcm[k], 0) << k;

    std::vector<int> order = inOrder(s->getNumBites());
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    const Pulled shuffled = pullAll(*s, order);
    EXPECT_EQ(shuffled.pcm, seq.pcm);
    EXPECT_EQ(s->skippedTicks, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnaryRange,
    ::testing::Values(RangeCase{"pic_mark25.mpg", "10:00:01:00", "10:00:02:00", 25, 50},
                      // 3 frames in: 5760 samples, inside an audio frame
                      RangeCase{"pic_mark25.mpg", "10:00:01:03", "10:00:04:17", 28, 117},
                      RangeCase{"pic_mark25.ts", "10:00:02:07", "10:00:03:11", 57, 86},
                      RangeCase{"snd_gap.mpg", "10:00:00:05", "10:00:02:20", 5, 70}));

TEST(UnarySound, ElementaryStreamCountsFromItsFirstFrame) {
    const Reference ref = snd_test::reference("snd_audio.mp2");
    QKZ_UnaryPCMBiteSrcHndle h = createUnaryPCMBiteSrc(vantro::test::fixturePath("snd_audio.mp2"),
                                                       TimeCode("00:00:10:11"), TimeCode("00:00:12:00"), 25.0f, kBite);
    auto* s = static_cast<QKZ_UnaryPCMBiteSrc*>(h.mpegSrc());
    const Pulled p = pullAll(*s, inOrder(s->getNumBites()));
    const int64_t samples = (300 - 261) * 1920;
    EXPECT_LE(compare(p, 0, samples, ref, 261 * 1920), 2);
    EXPECT_EQ(s->skippedTicks, 0);
}

TEST(UnarySound, SoundAfterInGivesLeadingSilence) {
    // One second and five frames before the first GOP: the audio starts 902 ticks before the
    // video, so about 1.2 s of silence come first (two whole silent bites).
    const Reference ref = snd_test::reference("pic_mark25.mpg");
    QKZ_UnaryPCMBiteSrcHndle h = createUnaryPCMBiteSrc(vantro::test::fixturePath("pic_mark25.mpg"),
                                                       TimeCode("09:59:58:20"), TimeCode("10:00:01:00"), 25.0f, kBite);
    auto* s = static_cast<QKZ_UnaryPCMBiteSrc*>(h.mpegSrc());
    EXPECT_EQ(s->getNumBites(), (55 * 1920 + kBite - 1) / kBite);
    const Pulled p = pullAll(*s, inOrder(s->getNumBites()));
    // The audio's first frame lies this many samples after IN (rounded to the nearest).
    const int64_t silence = ((ref.audioStart - (ref.videoStart - 30 * 3600)) * 48000 + 45000) / 90000;
    ASSERT_GT(silence, 2 * kBite);
    for (int64_t k = 0; k < silence * 2; ++k) ASSERT_EQ(p.pcm[size_t(k)], 0) << k;
    EXPECT_LE(compare(p, silence, 55 * 1920 - silence, ref, 0), 2);
    // Randomly reached, the same.
    std::vector<int> order = inOrder(s->getNumBites());
    std::reverse(order.begin(), order.end());
    EXPECT_EQ(pullAll(*s, order).pcm, p.pcm);
}

TEST(UnarySound, MonoGivesEqualChannels) {
    const Reference ref = snd_test::reference("snd_mono.mpg");
    QKZ_UnaryPCMBiteSrcHndle h = createUnaryPCMBiteSrc(vantro::test::fixturePath("snd_mono.mpg"),
                                                       TimeCode("10:00:00:10"), TimeCode("10:00:02:00"), 25.0f, kBite);
    auto* s = static_cast<QKZ_UnaryPCMBiteSrc*>(h.mpegSrc());
    const Pulled p = pullAll(*s, inOrder(s->getNumBites()));
    bool anySound = false;
    for (size_t k = 0; k < p.pcm.size(); k += 2) {
        ASSERT_EQ(p.pcm[k], p.pcm[k + 1]) << k;
        anySound = anySound || p.pcm[k] != 0;
    }
    EXPECT_TRUE(anySound);
    EXPECT_LE(compare(p, 0, 40 * 1920, ref, refSample25(ref, 10)), 2);
}

TEST(UnarySound, LeadInShiftsTheGrid) {
    const Reference ref = snd_test::reference("pic_mark25.mpg");
    QKZ_UnaryPCMBiteSrcHndle h = createUnaryPCMBiteSrc(vantro::test::fixturePath("pic_mark25.mpg"),
                                                       TimeCode("10:00:01:00"), TimeCode("10:00:03:00"), 25.0f, kBite);
    auto* s = static_cast<QKZ_UnaryPCMBiteSrc*>(h.mpegSrc());
    EXPECT_EQ(s->getNumBites(), 20);
    s->setLeadIn(1000);
    EXPECT_EQ(s->getNumBites(), 21);
    const Pulled p = pullAll(*s, inOrder(21));
    for (int k = 0; k < 2000; ++k) ASSERT_EQ(p.pcm[size_t(k)], 0);
    EXPECT_LE(compare(p, 1000, 50 * 1920, ref, refSample25(ref, 25)), 2);
    EXPECT_EQ(p.fill.back(), 1000);
}

TEST(UnarySound, BitesSmallerThanAFrameAreRefused) {
    QKZ_ErrorMark mark;
    QKZ_UnaryPCMBiteSrcHndle h = createUnaryPCMBiteSrc(vantro::test::fixturePath("pic_mark25.mpg"),
                                                       TimeCode("10:00:01:00"), TimeCode("10:00:03:00"), 25.0f, 1000);
    ASSERT_TRUE(mark.failed());
    const std::vector<QKZ_ErrorRecord> records = qkzErrors().threadStack();
    EXPECT_EQ(records.back().message, "Can't return PCMBites of smaller size than the src MPEG");
    EXPECT_EQ(records.back().className, "UnaryPCMBiteSrc");
    EXPECT_EQ(records.back().operation, "UnaryPCMBiteSrc");
    mark.discard();
    EXPECT_EQ(h.mpegSrc()->getNumBites(), 0);
    EXPECT_EQ(h.mpegSrc()->getPCMBite(0), nullptr);
}

TEST(UnarySound, ReversedRangeAndMissingFile) {
    QKZ_UnaryPCMBiteSrcHndle r = createUnaryPCMBiteSrc(vantro::test::fixturePath("pic_mark25.mpg"),
                                                       TimeCode("10:00:03:00"), TimeCode("10:00:01:00"), 25.0f, kBite);
    EXPECT_EQ(r.mpegSrc()->getNumBites(), 0);
    EXPECT_EQ(r.mpegSrc()->getPCMBite(0), nullptr);
    QKZ_ErrorMark mark;
    QKZ_UnaryPCMBiteSrcHndle m = createUnaryPCMBiteSrc("/nonexistent/no_such_file.mpg",
                                                       TimeCode("00:00:00:00"), TimeCode("00:00:01:00"), 25.0f, kBite);
    EXPECT_TRUE(mark.failed());
    mark.discard();
    EXPECT_EQ(m.mpegSrc()->getNumBites(), 0);
    EXPECT_EQ(m.mpegSrc()->getPCMBite(0), nullptr);
}

// The gap at 3 s of snd_gap.mpg: half a second of sound is missing.
TEST(UnarySound, GapSkippedOrFilled) {
    const Reference ref = snd_test::reference("snd_gap.mpg");
    const std::string name = vantro::test::fixturePath("snd_gap.mpg");
    const int64_t start = refSample25(ref, 50);  // 10:00:02:00
    // Continuous: the samples follow each other as in ffmpeg's decode; the gap is counted.
    int64_t skipped = 0;
    {
        QKZ_UnaryPCMBiteSrcHndle h =
            createUnaryPCMBiteSrc(name, TimeCode("10:00:02:00"), TimeCode("10:00:05:00"), 25.0f, kBite);
        auto* s = static_cast<QKZ_UnaryPCMBiteSrc*>(h.mpegSrc());
        Pulled p = pullAll(*s, inOrder(s->getNumBites()));
        EXPECT_GT(s->skippedTicks, 44000);
        EXPECT_LT(s->skippedTicks, 48000);
        skipped = s->skippedTicks;
        const int64_t skippedSamples = s->skippedTicks * 48000 / 90000;
        // What is delivered is the reference without a break, ending where OUT's stamp lies.
        EXPECT_LE(compare(p, 0, 75 * 1920 - skippedSamples - 1200, ref, start), 2);
    }
    // Not continuous: silence of the gap's length at 3 s.
    {
        QKZ_UnaryPCMBiteSrcHndle h =
            createUnaryPCMBiteSrc(name, TimeCode("10:00:02:00"), TimeCode("10:00:05:00"), 25.0f, kBite);
        auto* s = static_cast<QKZ_UnaryPCMBiteSrc*>(h.mpegSrc());
        s->continuousAudio = false;
        Pulled p = pullAll(*s, inOrder(s->getNumBites()));
        EXPECT_EQ(s->skippedTicks, 0);
        // Find the silent run.
        int64_t runStart = -1, runLen = 0, best = 0, bestStart = 0;
        for (int64_t k = 0; k < 75 * 1920; ++k) {
            const bool zero = p.pcm[size_t(2 * k)] == 0 && p.pcm[size_t(2 * k + 1)] == 0;
            if (zero) {
                if (runStart < 0) runStart = k;
                runLen = k - runStart + 1;
                if (runLen > best) best = runLen, bestStart = runStart;
            } else {
                runStart = -1;
            }
        }
        // The stamps jump at a frame boundary near 3 s (1 s into the range): silence of the
        // skipped time.
        EXPECT_NEAR(double(best), double(skipped) * 48000.0 / 90000.0, 1.0);
        EXPECT_NEAR(double(bestStart), 48000.0, 2500.0);
        EXPECT_LE(compare(p, 0, bestStart, ref, start), 2);           // before it, the sound
        EXPECT_LE(compare(p, bestStart + best, 20000, ref, start + bestStart), 2);  // after it, on
    }
}

// NTSC: the first GOP at 10:00:00;00, a range's first sample at the video PTS of frame IN.
TEST(UnarySound, DropFrameOriginIsTheVideoStamp) {
    const Reference ref = snd_test::reference("pic_mark30.mpg");
    const TimeCode in("10:00:02;15");
    const int64_t frames = 75;
    const int64_t pts = ref.videoStart + frames * 3003;
    const int64_t first = (pts - ref.audioStart) * 48000 / 90000;
    QKZ_UnaryPCMBiteSrcHndle h = createUnaryPCMBiteSrc(vantro::test::fixturePath("pic_mark30.mpg"), in,
                                                       TimeCode("10:00:04;00"), 29.97f, kBite);
    auto* s = static_cast<QKZ_UnaryPCMBiteSrc*>(h.mpegSrc());
    EXPECT_EQ(s->getStartPTS(), pts);
    const Pulled p = pullAll(*s, inOrder(s->getNumBites()));
    int best = 1 << 30;
    for (int shift = -1; shift <= 1; ++shift) best = std::min(best, compare(p, 0, 40000, ref, first + shift));
    EXPECT_LE(best, 2);
}

}  // namespace
