// Silence, the fades' stepped gains against ffmpeg's decode, the dissolve's two halves and the
// trace lines.

#include "edit/sources/SilentFadePCMBiteSrc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "decode/mpeg/audio/PCMBite.h"
#include "kernel/ErrorStack.h"
#include "sound_support.h"

namespace {

using snd_test::Reference;

// One second at 48000 Hz is 48000 samples, and at 4800 samples a bite that gives exactly 10 bites.
// The rounded-up count and the exact count therefore agree here, and the valid requests are 0 to
// 9.
TEST(SilentSound, OneSecondAt25) {
    QKZ_ErrorMark mark;
    QKZ_MPEGPCMBiteSrcHndle h = createSilentPCMBiteSrc(4800, 48000.0f, 2, TimeCode("00:00:01:00"),
                                                       TimeCode("00:00:02:00"), QKZ_TCFrameRate(25.0f, false));
    ASSERT_TRUE(h.isValid());
    EXPECT_FALSE(mark.failed());
    EXPECT_EQ(h.mpegSrc()->getNumBites(), 10);
    EXPECT_DOUBLE_EQ(h.mpegSrc()->getNumBitesExact(), 10.0);
    for (int i = 0; i < 10; ++i) {
        QKZ_PCMBite* b = h.mpegSrc()->getPCMBite(i);
        ASSERT_NE(b, nullptr);
        // Completeness describes the bite delivered by the latest request, so it has to be asked
        // before the next getPCMBite.
        EXPECT_TRUE(h.mpegSrc()->isBiteComplete());
        for (int k = 0; k < 4800; ++k) ASSERT_TRUE(b->channelSamples[0][k] == 0 && b->channelSamples[1][k] == 0);
    }
    EXPECT_EQ(h.mpegSrc()->getPCMBite(10), nullptr);
    EXPECT_EQ(h.mpegSrc()->getPCMBite(-1), nullptr);
}

// The bite count rounds up, so a partial last bite still counts. Zero samples per bite, a zero
// rate and an out point before the in point each give a source with no bites instead of a division
// by zero or a negative count.
TEST(SilentSound, LengthsAndDegenerateArguments) {
    struct Case {
        int spb;
        float rate;
        const char* in;
        const char* out;
        float frameRate;
        int64_t bites;
    } cases[] = {
        {4800, 48000.0f, "00:00:00:00", "00:00:00:13", 25.0f, 6},   // 24960 samples: 5.2 bites
        {4410, 44100.0f, "00:00:00:00", "00:00:03:00", 25.0f, 30},
        {4800, 48000.0f, "00:00:00;00", "00:01:00;02", 29.97f, 601},  // 1800 frames of 30000/1001: 600.6 bites
        {0, 48000.0f, "00:00:00:00", "00:00:01:00", 25.0f, 0},
        {4800, 0.0f, "00:00:00:00", "00:00:01:00", 25.0f, 0},
        {4800, 48000.0f, "00:00:02:00", "00:00:01:00", 25.0f, 0},
    };
    for (const Case& c : cases) {
        // The drop-frame flag comes from a narrow window around 29.97, because a float rate should
        // not be compared for equality. Only the third case sets it.
        QKZ_MPEGPCMBiteSrcHndle h = createSilentPCMBiteSrc(c.spb, c.rate, 2, TimeCode(c.in), TimeCode(c.out),
                                                           QKZ_TCFrameRate(c.frameRate, c.frameRate < 29.98f && c.frameRate > 29.96f));
        EXPECT_EQ(h.mpegSrc()->getNumBites(), c.bites) << c.in << " " << c.out;
        if (c.bites > 0) {
            ASSERT_NE(h.mpegSrc()->getPCMBite(int(c.bites) - 1), nullptr);
            EXPECT_TRUE(h.mpegSrc()->isBiteComplete());  // the last, partial one too
        }
    }
}

// Ten one-frame bites: 11520 samples, six frames at 25.
class FadeGains : public ::testing::TestWithParam<bool> {};

// The gain is constant within a bite and steps at bite borders. The parameter picks the direction:
// true is the fade-in, false the fade-out.
TEST_P(FadeGains, OneGainPerBiteAgainstTheReference) {
    const bool fadeIn = GetParam();
    const Reference ref = snd_test::reference("pic_mark25.mpg");
    const std::string name = vantro::test::fixturePath("pic_mark25.mpg");
    QKZ_MPEGPCMBiteSrcHndle h = fadeIn ? createFadeInPCMBiteSrc(name, TimeCode("10:00:01:00"), TimeCode("10:00:01:06"), 25.0f)
                                       : createFadeOutPCMBiteSrc(name, TimeCode("10:00:01:00"), TimeCode("10:00:01:06"), 25.0f);
    ASSERT_TRUE(h.isValid());
    QKZ_MPEGPCMBiteSrc* s = h.mpegSrc();
    ASSERT_EQ(s->getSamplesPerBite(), 1152);
    ASSERT_EQ(s->getNumBites(), 10);
    // Times are in 90 kHz ticks, where one frame at 25 per second is 3600 ticks, so the in point
    // lies 25 frames after the start of the video. Subtracting the audio start and scaling by
    // 48000/90000 gives a sample index into the reference. The multiplication comes first so that
    // the integer division loses less than one sample.
    const int64_t start = (ref.videoStart + 25 * 3600 - ref.audioStart) * 48000 / 90000;
    for (int i = 0; i < 10; ++i) {
        QKZ_PCMBite* b = s->getPCMBite(i);
        ASSERT_NE(b, nullptr);
        // The fade-in runs 0.0, 0.1 up to 0.9 and the fade-out 1.0, 0.9 down to 0.1, so neither
        // reaches its far end within the ten bites.
        const float f = fadeIn ? float(i) / 10.0f : float(10 - i) / 10.0f;
        EXPECT_FLOAT_EQ(static_cast<FadeInOutPCMBiteSrc*>(s)->computeFraction(i), f);
        int worst = 0;
        for (int k = 0; k < 1152; ++k)
            for (int c = 0; c < 2; ++c) {
                // The product is cut toward zero, and the limit of 2 below leaves room for that
                // and for small differences between the two decoders.
                const int want = int(float(ref.at(start + i * 1152 + k, c)) * f);
                worst = std::max(worst, std::abs(int(b->channelSamples[c][k]) - want));
            }
        EXPECT_LE(worst, 2) << "bite " << i;
    }
    EXPECT_EQ(s->getPCMBite(10), nullptr);
}

INSTANTIATE_TEST_SUITE_P(InAndOut, FadeGains, ::testing::Bool());

// Bites of the two halves are numbered in one run: requests 0 to 6 go to the first half, and 7 to
// 16 go to the second with 7 subtracted.
TEST(TransSound, SecondHalfFollowsTheFirst) {
    const std::string name = vantro::test::fixturePath("pic_mark25.mpg");
    const std::string other = vantro::test::fixturePath("pic_mark25i.mpg");
    // First half: four frames, 7680 samples, 6.67 one-frame bites counted as 7.
    testing::internal::CaptureStderr();
    QKZ_TransPCMBiteSrcHndle t =
        createTransPCMBiteSrc(name, TimeCode("10:00:01:00"), TimeCode("10:00:01:04"), other, TimeCode("10:00:02:00"),
                              TimeCode("10:00:02:06"), QKZ_TCFrameRate(25.0f, false), true);
    ASSERT_TRUE(t.isValid());
    EXPECT_EQ(t.mpegSrc()->getNumBites(), 17);
    QKZ_PCMBite* b = t.mpegSrc()->getPCMBite(8);
    ASSERT_NE(b, nullptr);
    // The samples are copied out because another request follows before they are compared, and the
    // comparison must not depend on the source's buffer staying unchanged.
    const std::vector<int16_t> got(b->channelSamples[0], b->channelSamples[0] + 1152);
    ASSERT_NE(t.mpegSrc()->getPCMBite(7), nullptr);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(trace,
              "TransPCMBiteSrc.nBites=17 (7 + 10)\n"
              "TransPCMBiteSrc.getPCMBite(8): comprised of 7, 10\n"
              "                          : using biteSrc2(1)\n"
              "TransPCMBiteSrc.getPCMBite(7): comprised of 7, 10\n"
              "                          : using biteSrc2(0)\n");
    // Request 8 is the fade-in's bite 1.
    QKZ_MPEGPCMBiteSrcHndle in = createFadeInPCMBiteSrc(other, TimeCode("10:00:02:00"), TimeCode("10:00:02:06"), 25.0f);
    // Here bite 1 is reached in order, while the dissolve was asked for it directly. Equal samples
    // show that the jump changes nothing.
    in.mpegSrc()->getPCMBite(0);
    QKZ_PCMBite* want = in.mpegSrc()->getPCMBite(1);
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(got, std::vector<int16_t>(want->channelSamples[0], want->channelSamples[0] + 1152));
    // The half that delivered the last bite answers.
    EXPECT_TRUE(t.mpegSrc()->isBiteComplete());
    // Request 6 also writes trace lines. They are captured and dropped to keep them out of the
    // test's output.
    testing::internal::CaptureStderr();
    t.mpegSrc()->getPCMBite(6);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(t.mpegSrc()->isBiteComplete());
    // The first half has 7680 samples and its bites 0 to 5 use 6912 of them, so bite 6 holds 768
    // of its 1152 samples and is incomplete.
    EXPECT_EQ(t.mpegSrc()->getFillPosition(), 7680 - 6 * 1152);
}

TEST(FadeSound, TraceLines) {
    // The variable is set before the sources are built, since the constructor lines are part of
    // the expected text, and is removed afterwards so that later tests in this process run without
    // the trace.
    setenv("DEBUG_FADEINOUTPCMBITESRC", "", 1);
    const std::string name = vantro::test::fixturePath("pic_mark25.mpg");
    testing::internal::CaptureStderr();
    {
        QKZ_MPEGPCMBiteSrcHndle in = createFadeInPCMBiteSrc(name, TimeCode("10:00:01:00"), TimeCode("10:00:01:06"), 25.0f);
        in.mpegSrc()->getPCMBite(3);
        QKZ_MPEGPCMBiteSrcHndle out =
            createFadeOutPCMBiteSrc(name, TimeCode("10:00:01:00"), TimeCode("10:00:01:06"), 25.0f);
        out.mpegSrc()->getPCMBite(0);
    }
    const std::string trace = testing::internal::GetCapturedStderr();
    unsetenv("DEBUG_FADEINOUTPCMBITESRC");
    // Bite 3 of the fade-in has gain 3/10 and is followed by two adjust lines of 1152 samples.
    // Bite 0 of the fade-out has gain 10/10 and is followed by none, as full gain leaves the
    // samples as they are.
    EXPECT_EQ(trace,
              "FadeInPCMBiteSrc(file=" + name + " in=10:00:01:00 out=10:00:01:06 frameRate=25\n"
              "                 samplesPerBite=1152 nBites=10\n"
              "FadeInOutPCMBiteSrc.getPCMBite(3)\n"
              "FadeInPCMBiteSrc.computeFraction:  nb=10 bitenum=3 result=0.3\n\n"
              "FadeInOutPCMBiteSrc.adjustBufffer: nsamples=1152 fraction=0.3\n"
              "FadeInOutPCMBiteSrc.adjustBufffer: nsamples=1152 fraction=0.3\n"
              "FadeOutPCMBiteSrc(file=" + name + " in=10:00:01:00 out=10:00:01:06 frameRate=25\n"
              "                  samplesPerBite=1152 nBites=10\n"
              "FadeInOutPCMBiteSrc.getPCMBite(0)\n"
              "FadeOutPCMBiteSrc: computeFraction : nb=10 bitenum=0 result=1\n\n");
}

// A file that cannot be opened still yields a handle with a usable source, but with a count of 0.
// The fraction would then divide by zero, so full gain is expected instead.
TEST(FadeSound, NoBitesMeansFullGain) {
    QKZ_ErrorMark mark;
    QKZ_MPEGPCMBiteSrcHndle h =
        createFadeInPCMBiteSrc("/nonexistent/x.mpg", TimeCode("00:00:00:00"), TimeCode("00:00:01:00"), 25.0f);
    // The failed open leaves error records, which are dropped here so they do not carry over into
    // other tests.
    mark.discard();
    EXPECT_EQ(h.mpegSrc()->getNumBites(), 0);
    EXPECT_FLOAT_EQ(static_cast<FadeInOutPCMBiteSrc*>(h.mpegSrc())->computeFraction(0), 1.0f);
}

}  // namespace
