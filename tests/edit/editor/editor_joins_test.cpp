// Many joins: seeded lists of short cuts of the marker streams. The pictures are the planned
// ones, the video time line is exactly frames x frame period, and the sound does not drift:
// every frame away from a join still hears its own tone, and the audio ends within an audio
// frame of the video.
//
// Counts: 100 GOP-accurate cuts of pic_mark25 into a program stream and into a transport stream,
// 40 GOP-accurate cuts of pic_mark30 (29.97, drop frame), and 30 frame-accurate cuts of 3-9
// frames of pic_mark25 (each re-codes the pictures of one or two GOPs, which under the address
// sanitizer costs about a second per ten cuts).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "edit/support/EditHarness.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

struct JoinCase {
    const char* name;
    const char* source;
    int frames;      // frames in the source
    int format;
    int mode;
    int cuts;
    double period;   // seconds
    unsigned seed;
};

std::ostream& operator<<(std::ostream& o, const JoinCase& c) { return o << c.name; }

class EditorJoins : public ::testing::TestWithParam<JoinCase> {};

TEST_P(EditorJoins, NoDriftOverManyJoins) {
    const JoinCase& c = GetParam();
    TempDir dir(std::string("edjoins_") + c.name);
    const std::string source = fixturePath(c.source);
    std::mt19937 random(c.seed);
    std::vector<Cut> cuts;
    std::vector<std::pair<int, int>> spans;
    for (int k = 0; k < c.cuts; ++k) {
        const int length = c.mode == 1 ? 3 + int(random() % 7) : 16 + int(random() % 20);  // GOP cuts hold an I picture
        const int in = 1 + int(random() % unsigned(c.frames - length - 20));
        spans.push_back({in, in + length});
        cuts.push_back({source, std::to_string(in), std::to_string(in + length)});
    }
    const std::string out = dir / (c.format == 5 ? "out.ts" : "out.mpg");
    const Result r = runEdit(dir, listText(cuts), out, settings(c.format, c.mode));
    ASSERT_TRUE(r.ok) << r.errorText();
    EXPECT_EQ(strictDecode(out), "");

    const std::vector<Marker> m = markers(out);
    const std::vector<double> times = videoTimes(out);
    ASSERT_EQ(m.size(), times.size());
    ASSERT_FALSE(m.empty());
    // The joins: where the marker does not continue.
    std::vector<size_t> joins;
    for (size_t i = 1; i < m.size(); ++i)
        if (m[i].n != m[i - 1].n + 1) joins.push_back(i);
    if (c.mode == 1) {
        // Exactly the planned frames (contiguous cuts were joined into one by the list).
        std::vector<int> want;
        for (const auto& s : spans)
            for (int n = s.first; n < s.second; ++n) want.push_back(n);
        std::vector<int> got;
        for (const Marker& k : m) got.push_back(k.n);
        EXPECT_EQ(got, want);
    }
    // The video time line: one frame period per frame, exactly.
    for (size_t i = 1; i < times.size(); ++i)
        ASSERT_NEAR(times[i] - times[i - 1], c.period, 1.5 / 90000) << "frame " << i;

    // No drift: the tone of every frame an audio frame or more away from a join is its marker's.
    const std::vector<int> t = tones(out, times, c.period);
    // Each cut's sound may start up to half an audio frame (12 ms) before or after its first
    // picture, to keep the sound as long as the pictures across the joins: a frame's tone counts
    // when it is heard at the frame's own time or that far to either side.
    std::vector<double> earlier(times), later(times);
    for (double& x : earlier) x -= 0.012;
    for (double& x : later) x += 0.012;
    const std::vector<int> tEarlier = tones(out, earlier, c.period), tLater = tones(out, later, c.period);
    int judged = 0, wrong = 0;
    for (size_t i = 0; i < m.size(); ++i) {
        bool near = false;
        for (size_t j : joins)
            if (i + 1 >= j && i <= j + 2) near = true;
        if (near || t[i] < 0) continue;
        ++judged;
        const int want = m[i].n % 32;
        if (t[i] != want && tEarlier[i] != want && tLater[i] != want) {
            ++wrong;
            ADD_FAILURE() << "frame " << i << " marker " << m[i].n << " tone " << t[i];
            if (wrong > 5) break;
        }
    }
    EXPECT_GT(judged, int(m.size()) / 4);

    // The audio ends within an audio frame of the video.
    const std::string pcm = run("ffmpeg -nostdin -v error -copyts -i " + quote(out) +
                                " -map 0:a:0 -af aresample=async=1:min_hard_comp=0.001:first_pts=0 -ac 1 -ar 48000 "
                                "-f s16le - 2>/dev/null | wc -c");
    const double audioEnd = std::stod(pcm) / 2.0 / 48000.0;
    const double videoEnd = times.back() + c.period;
    EXPECT_NEAR(audioEnd, videoEnd, 0.024 + 0.002);
}

INSTANTIATE_TEST_SUITE_P(
    Seeded, EditorJoins,
    ::testing::Values(JoinCase{"gop_ps_100", "pic_mark25.mpg", 300, 4, 2, 100, 0.04, 11},
                      JoinCase{"gop_ts_100", "pic_mark25.ts", 300, 5, 2, 100, 0.04, 12},
                      JoinCase{"gop_ps_ntsc_40", "pic_mark30.mpg", 240, 4, 2, 40, 1001.0 / 30000.0, 13},
                      JoinCase{"frame_ps_30", "pic_mark25.mpg", 300, 4, 1, 30, 0.04, 14}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

}  // namespace
