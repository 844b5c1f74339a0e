// MP3 sound cut frame accurately out of a transport stream whose noise keeps the bit reservoir
// busy, with a loud burst every second (m3_onset.ts): whatever the output, every frame after
// the first decodes (ffmpeg) to exactly the samples of its source frame. The first frame lacks
// the overlap of the one before it, which is not in the output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "decode/mpeg/systems/SystemsFormat.h"
#include "edit/support/EditHarness.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

// ffmpeg's decode of the first audio stream, as interleaved stereo floats.
std::vector<float> decodeSound(const std::string& file) {
    const std::string raw = run("ffmpeg -nostdin -v error -i " + quote(file) + " -map 0:a:0 -f f32le - 2>/dev/null");
    std::vector<float> pcm(raw.size() / sizeof(float));
    if (!pcm.empty()) std::memcpy(pcm.data(), raw.data(), pcm.size() * sizeof(float));
    return pcm;
}

constexpr size_t kFrame = 1152 * 2;  // samples of a stereo frame

bool sameFrame(const std::vector<float>& a, size_t i, const std::vector<float>& b, size_t k) {
    if ((i + 1) * kFrame > a.size() || (k + 1) * kFrame > b.size()) return false;
    for (size_t n = 0; n < kFrame; ++n)
        if (std::fabs(a[i * kFrame + n] - b[k * kFrame + n]) > 1e-6f) return false;
    return true;
}

struct OnsetCut {
    int in;      // picture number; 25 is a burst's onset
    QKZ_SystemsFormat format;
};

class MP3Cuts : public ::testing::TestWithParam<OnsetCut> {};

TEST_P(MP3Cuts, CopiedFramesDecodeAsTheirSources) {
    const OnsetCut c = GetParam();
    const std::string source = fixturePath("m3_onset.ts");
    static const std::vector<float> original = decodeSound(source);
    ASSERT_GT(original.size(), 150 * kFrame);
    TempDir dir("mp3cuts_" + std::to_string(c.in) + "_" + std::to_string(c.format));
    const std::string out = dir / (c.format == QKZ_SF_AUDIO_ES ? "out.mp3" : "out.mpg");
    const Result r = runEdit(dir, listText({{source, std::to_string(c.in), std::to_string(c.in + 50)}}), out,
                             settings(c.format, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText();
    EXPECT_EQ(strictDecode(out), "");
    const std::vector<float> pcm = decodeSound(out);
    const size_t frames = pcm.size() / kFrame;
    ASSERT_GT(frames, 70u);
    // The source frame of the output's second, found by its samples.
    size_t first = 0;
    while ((first + 2) * kFrame <= original.size() && !sameFrame(pcm, 1, original, first + 1)) ++first;
    ASSERT_LT((first + 2) * kFrame, original.size()) << "no source frame decodes as the output's second";
    std::vector<size_t> differ;
    for (size_t j = 1; j < frames; ++j)
        if (!sameFrame(pcm, j, original, first + j)) differ.push_back(j);
    EXPECT_TRUE(differ.empty()) << differ.size() << " frames differ, the first at output frame " << differ.front();
}

// Before the reservoir was rebuilt to hold what the source's held: at 14 and 22 the frame the
// editor left out before the sound's start took the reservoir of the next ones with it; at 26
// the burst 1.6 s on came out silent; at 25, the cut at an onset, the first frames lost theirs.
INSTANTIATE_TEST_SUITE_P(Onsets, MP3Cuts,
                         ::testing::Values(OnsetCut{14, QKZ_SF_TS188}, OnsetCut{22, QKZ_SF_MPEG2},
                                           OnsetCut{25, QKZ_SF_MPEG2}, OnsetCut{26, QKZ_SF_TS188},
                                           OnsetCut{26, QKZ_SF_AUDIO_ES}),
                         [](const ::testing::TestParamInfo<OnsetCut>& info) {
                             return "in" + std::to_string(info.param.in) + "_format" +
                                    std::to_string(info.param.format);
                         });

}  // namespace
