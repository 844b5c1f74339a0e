// The detectors' rules on made-up inputs: the variance valleys, block similarity over steady
// changes, the vector histogram and the camera code on hand-made macroblock records, and the
// sensitivity mappings.
#include "FakeSources.h"
#include "app/scd/DsvSplitter.h"
#include "app/scd/MotionEventSplitter.h"
#include "app/scd/NthSplitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace vantro::test::scd;

namespace {

std::vector<QKZ_Transition> valleys(const std::vector<float>& variances, int durationThreshold, float threshold) {
    QKZ_DsvSplitter d;
    d.durationThreshold = durationThreshold;
    d.threshold = threshold;
    QKZ_Clip clip(0, 100);
    d.clip = &clip;
    std::vector<int32_t> frames;
    for (size_t i = 0; i < variances.size(); ++i) frames.push_back(static_cast<int32_t>(i));
    d.findValleys(frames, variances);
    return clip.transitions;
}

// DC images by frame: block i of frame f is base[i] + slope x f for the first `changing`
// blocks, within frames [from, to]; constant elsewhere.
class RampProbe : public QKZ_Probe {
public:
    RampProbe(int from, int to, int changing, int slope)
        : QKZ_Probe(nullptr, 80, 80, true), from(from), to(to), changing(changing), slope(slope) {}
    const int32_t* getFrame(int32_t f) override {
        int32_t* e = getCache()->find(f);
        if (!e) e = getCache()->allocate(f);
        if (!e) return nullptr;
        const int t = std::clamp(f, from, to) - from;
        for (int i = 0; i < blockCount; ++i) e[i] = 60 + (i * 7) % 100 + (i < changing ? slope * t : 0);
        return e;
    }
    int from, to, changing, slope;
};

std::vector<QKZ_Transition> blockSimilarity(int from, int to, double share, int slope) {
    QKZ_DsvSplitter d;
    QKZ_Clip clip(0, 299);
    RampProbe probe(from, to, 0, slope);
    probe.changing = static_cast<int>(share * probe.blockCount);
    d.start(&clip, nullptr, &probe);
    QKZ_Picture p;
    p.picture_coding_type = QKZ_PICTURE_P;
    for (int f = 0; f < 299; ++f) d.test(p, f);
    d.finish();
    return clip.transitions;
}

}  // namespace

TEST(DissolveRules, VarianceValleys) {
    EXPECT_TRUE(valleys({50, 40, 30, 35, 45, 44}, 10, 0.25f).empty());  // 4 frames: too short
    auto t = valleys({50, 40, 30, 35, 45, 44}, 4, 0.25f);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].start, 0);
    EXPECT_EQ(t[0].end, 4);
    EXPECT_FLOAT_EQ(t[0].weight, 1.0f);
    EXPECT_TRUE(valleys({50, 40, 30, 35, 45, 44}, 4, 0.7f).empty());  // score 0.67
    t = valleys({1, 1, 3, 10, 30, 60, 58}, 4, 0.25f);                 // a fade from black
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].start, 1);
    EXPECT_EQ(t[0].end, 5);
    EXPECT_TRUE(valleys({50, 40, 30, 35, 45}, 1, 0.25f).empty());  // the rise never ends
}

TEST(DissolveRules, BlockSimilarityFollowsSteadyChanges) {
    // 40% of the blocks change by 6 levels per three frames for 15 frames: one dissolve. The
    // first comparison across the change only records its direction.
    auto t = blockSimilarity(30, 45, 0.4, 2);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].start, 33);
    EXPECT_EQ(t[0].end, 45);
    EXPECT_NEAR(t[0].weight, 0.4, 0.01);
    EXPECT_TRUE(blockSimilarity(30, 150, 0.4, 2).empty());  // 120 frames: beyond max duration
    EXPECT_TRUE(blockSimilarity(30, 39, 0.4, 2).empty());   // 9 frames: below the duration threshold
    EXPECT_TRUE(blockSimilarity(30, 45, 0.2, 2).empty());   // too few blocks
    EXPECT_TRUE(blockSimilarity(30, 45, 0.4, 20).empty());  // 60 levels per step: a cut, not a dissolve
    // The algorithm key is read without regard to case; other values leave the default.
    QKZ_DsvSplitter d;
    d.setParameters({"ALGORITHM", "variance"});
    EXPECT_EQ(d.algorithm, QKZ_DsvSplitter::VARIANCE);
    d.setParameters({"algorithm", "fast"});
    EXPECT_EQ(d.algorithm, QKZ_DsvSplitter::VARIANCE);
    QKZ_DsvSplitter variance;
    variance.setParameters({"algorithm", "variance"});
    QKZ_Clip shortClip(0, 20);
    RampProbe probe(0, 20, 100, 1);
    variance.start(&shortClip, nullptr, &probe);
    QKZ_Picture p;
    p.picture_coding_type = QKZ_PICTURE_I;
    for (int f = 0; f < 20; ++f) variance.test(p, f);
    variance.finish();
    EXPECT_TRUE(variance.sampleFrames.empty());
}

// 64x64: 4x4 macroblocks; regions around the centre (c2 = r2 = 2) need |c - 2| < 2, so the
// test uses a 160x160 picture (10x10 macroblocks, c2 = r2 = 5).
class VectorRecords : public ::testing::Test {
protected:
    void SetUp() override {
        decoder = FakeDecoder::make();
        probe = std::make_unique<QKZ_Probe>(decoder.get(), 160, 160, true);
    }
    HandPicture& picture(int frame, int type) {
        return decoder->add(frame, std::make_unique<HandPicture>(160, 160, type, 0, 2));
    }
    // Sets every macroblock of a region (0 top, 1 left, 2 right, 3 bottom) to a forward vector.
    void region(HandPicture& p, int which, int x, int y) {
        for (int m = 0; m < 100; ++m) {
            const int c = m % 10, r = m / 10;
            const bool midC = c >= 3 && c < 7, midR = r >= 3 && r < 7;
            const int at = midC && r < 3 ? 0 : c < 3 && midR ? 1 : c >= 7 && midR ? 2 : midC && r >= 7 ? 3 : -1;
            if (at == which) p.predicted(m, kMBForward, x, y);
        }
    }
    std::unique_ptr<FakeDecoder> decoder;
    std::unique_ptr<QKZ_Probe> probe;
};

TEST_F(VectorRecords, HistogramBinsAndShares) {
    HandPicture& intra = picture(1, QKZ_PICTURE_I);
    for (int m = 0; m < 100; ++m) intra.intra(m, 0, 0, 0, 0);
    QKZ_MotionStatistics s = probe->motionStatistics(1, 10.0f);
    EXPECT_FLOAT_EQ(s.stillShare, 0.0f);
    EXPECT_FLOAT_EQ(s.intraShare, 1.0f);
    EXPECT_FLOAT_EQ(s.dominantShare, 0.0f);
    EXPECT_FLOAT_EQ(s.direction, 0.0f);

    struct Case {
        uint32_t type;
        int x, y;
        int bin;
    };
    const Case kCases[] = {{kMBForward, 4, 0, 0}, {kMBForward, 0, 4, 9}, {kMBBackward, 4, 0, 18}, {kMBForward, -4, -4, 22}};
    int frame = 10;
    for (const Case& c : kCases) {
        HandPicture& b = picture(frame, QKZ_PICTURE_B);
        for (int m = 0; m < 60; ++m) {
            if (c.type == kMBForward) b.predicted(m, kMBForward, c.x, c.y);
            else b.predicted(m, kMBBackward, 0, 0, c.x, c.y);
        }
        for (int m = 60; m < 100; ++m) b.predicted(m, 0);  // no vector: still
        s = probe->motionStatistics(frame, 10.0f);
        EXPECT_NEAR(s.direction, c.bin * 10.0 * M_PI / 180.0, 1e-5) << c.x << "," << c.y;
        EXPECT_EQ(s.dominantCount, 60);
        EXPECT_NEAR(s.stillShare, 0.4, 1e-6);
        EXPECT_EQ(s.magnitude, static_cast<int>(std::sqrt(c.x * c.x + c.y * c.y)));
        ++frame;
    }
}

TEST_F(VectorRecords, CameraCodes) {
    struct Case {
        const char* what;
        int vectors[4][2];  // top, left, right, bottom
        int code;
    };
    const Case kCases[] = {
        {"outward: a zoom in", {{0, -4}, {-4, 0}, {4, 0}, {0, 4}}, 1},
        {"inward: a zoom out", {{0, 4}, {4, 0}, {-4, 0}, {0, -4}}, 2},
        {"all left: a pan", {{-4, 0}, {-4, 0}, {-4, 0}, {-4, 0}}, 4},
        {"all down", {{0, 4}, {0, 4}, {0, 4}, {0, 4}}, 5},
        {"two equal tallies cancel", {{4, 0}, {4, 0}, {0, 4}, {0, 4}}, 0},
        {"too few votes", {{4, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
    };
    int frame = 20;
    for (const Case& c : kCases) {
        HandPicture& p = picture(frame, QKZ_PICTURE_P);
        for (int r = 0; r < 4; ++r) region(p, r, c.vectors[r][0], c.vectors[r][1]);
        EXPECT_EQ(probe->cameraCode(frame, 2), c.code) << c.what;
        ++frame;
    }
}

TEST(DetectorRules, SensitivityMappings) {
    QKZ_MotionEventSplitter motion;
    motion.setSensitivity(0.5f);
    EXPECT_FLOAT_EQ(motion.angleResolution, 0.35f);
    EXPECT_NEAR(motion.minStatDiff, 0.06f, 1e-6);
    EXPECT_EQ(motion.minLength, 10);
    QKZ_CameraEventSplitter camera;
    camera.setSensitivity(0.5f);
    EXPECT_EQ(camera.minVotes, 2);
    EXPECT_EQ(camera.minLength, 11);
    QKZ_PanSplitter pan;
    pan.setSensitivity(0.5f);
    EXPECT_FLOAT_EQ(pan.angleVariation, 0.35f);
    EXPECT_EQ(pan.minLength, 10);
    // The event detector passes no sensitivity: its cut detector keeps 0.8.
    QKZ_EventSplitter event;
    event.setSensitivity(0.0f);
    event.setParameters({"detect_cuts", "1", "detect_pans", "1", "detect_zooms", "0"});
    EXPECT_FLOAT_EQ(event.cutDetector.threshold, 0.8f);
    EXPECT_TRUE(event.detectCuts);
    EXPECT_FALSE(event.cameraDetector.detectZooms);
}

// A camera event of exactly min length frames is not reported; one frame more is.
TEST(DetectorRules, CameraEventsMustExceedTheMinimumLength) {
    for (int length : {11, 12}) {
        QKZ_CameraEventSplitter camera;
        QKZ_Clip clip(0, 100);
        camera.clip = &clip;
        camera.minLength = 11;
        camera.report(4, 10, 10 + length);
        camera.pendingStart = 10;
        camera.pendingEnd = 10 + length;
        camera.pendingCode = 4;
        clip.events.clear();
        camera.finish();
        EXPECT_EQ(clip.countEvents(QKZ_SEGMENT_PAN), length > 11 ? 1 : 0) << length;
    }
}
