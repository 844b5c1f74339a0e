// PCM bites: which arrays exist for a channel and sample count, and that they start silent.
#include "decode/mpeg/audio/PCMBite.h"
#include "kernel/ErrorStack.h"

#include <gtest/gtest.h>

#include <memory>

TEST(PCMBite, ArraysByChannelsAndSamples) {
    struct Case {
        int channels, samples;
        float rate;
        bool left, right;
    } cases[] = {
        {2, 1152, 48000.0f, true, true},   // a Layer II stereo frame
        {1, 384, 32000.0f, true, false},   // a Layer I mono frame
        {0, 1152, 48000.0f, false, false},
        {2, 0, 48000.0f, false, false},
        {2, -5, 48000.0f, false, false},
        {6, 1536, 48000.0f, true, true},   // never more than two arrays
    };
    const int depth = qkzErrors().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " x " << c.samples);
        std::unique_ptr<QKZ_SoundBite> owner(new QKZ_PCMBite(c.channels, c.samples, c.rate));
        auto& bite = static_cast<QKZ_PCMBite&>(*owner);
        EXPECT_EQ(bite.numChannels, c.channels);
        EXPECT_EQ(bite.samplesPerChannel, c.samples);
        EXPECT_EQ(bite.samplingRate, c.rate);
        EXPECT_EQ(bite.channelSamples[0] != nullptr, c.left);
        EXPECT_EQ(bite.channelSamples[1] != nullptr, c.right);
        for (int ch = 0; ch < 2; ++ch) {
            if (!bite.channelSamples[ch]) continue;
            for (int i = 0; i < c.samples; ++i) ASSERT_EQ(bite.channelSamples[ch][i], 0) << ch << " " << i;
        }
        // Every sample is writable (ASan watches the ends).
        for (int ch = 0; ch < 2; ++ch)
            if (bite.channelSamples[ch]) bite.channelSamples[ch][c.samples - 1] = 7;
    }
    EXPECT_EQ(qkzErrors().size(), depth);
}
