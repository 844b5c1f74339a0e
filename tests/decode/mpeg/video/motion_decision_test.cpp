// The decisions of motion estimation for one macroblock: acceptance against the activity, the
// search ranges from the f_codes, and the preference of B pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Motion.h"
#include "decode/pixel/CpuCaps.h"

namespace {

constexpr int W = 256, H = 128;

struct Scene {
    QKZ_PictureCoding coding;
    QKZ_Macroblock mb;
    QKZ_YbrImage current{W, H, W, H, 1}, reference{W, H, W, H, 1}, other{W, H, W, H, 1};

    explicit Scene(int type, int fCode) {
        coding.mpeg2 = true;
        coding.codingType = type;
        coding.codedWidth = W;
        coding.codedHeight = H;
        for (auto& s : coding.fCode)
            for (int& f : s) f = fCode;
        coding.derive();
        coding.setMatrices(nullptr, nullptr);
        mb.bind(nullptr, &coding);
        mb.row = 2;
        mb.column = 6;  // luminance (96, 32)
        mb.type = kMBForward;
        mb.motionType = kMotionFrame;
        for (QKZ_YbrImage* img : {&current, &reference, &other}) {
            std::memset(img->cbPlane, 128, size_t(img->chromaBytes()));
            std::memset(img->crPlane, 128, size_t(img->chromaBytes()));
        }
    }
};

// Smooth texture: a sum of slow waves.
uint8_t wave(int x, int y) {
    return uint8_t(128 + 60 * std::sin(x * 0.11) * std::cos(y * 0.07) + 50 * std::sin((x + 2 * y) * 0.05));
}

void fillShifted(QKZ_YbrImage& img, int dx) {
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) img.yPlane[y * W + x] = wave(x + dx, y);
}

TEST(MotionDecision, PoorPPredictionIsCodedIntra) {
    Scene s(2, 2);
    // A flat macroblock (activity 0) against noise: the error is far above 2304.
    std::memset(s.current.yPlane, 100, size_t(W) * H);
    std::mt19937 rng(1);
    for (int i = 0; i < W * H; ++i) s.reference.yPlane[i] = uint8_t(rng());
    EXPECT_FALSE(s.mb.estimateMotion(&s.current, &s.reference, true, nullptr, false));
    EXPECT_TRUE(s.mb.type & kMBIntra);
}

TEST(MotionDecision, RangesFromTheFCodes) {
    for (int level : {0, 2}) {
        QKZ_KernelLevelOverride pin(level);
        // The current picture is the reference moved 20 samples: reachable with one reference
        // (f_code 15: range 31), not with two (range 15).
        {
            Scene s(2, 15);
            fillShifted(s.reference, 0);
            fillShifted(s.current, 20);
            ASSERT_TRUE(s.mb.estimateMotion(&s.current, &s.reference, true, nullptr, false));
            EXPECT_EQ(s.mb.vectors[0], 40) << level;
            EXPECT_EQ(s.mb.vectors[1], 0) << level;
        }
        {
            Scene s(3, 15);
            fillShifted(s.reference, 0);
            fillShifted(s.other, 0);
            fillShifted(s.current, 20);
            s.mb.type = kMBForward | kMBBackward;
            s.mb.estimateMotion(&s.current, &s.reference, true, &s.other, true);
            for (int i = 0; i < 4; i += 2) {
                EXPECT_LE(std::abs(s.mb.vectors[i]), 31) << level;
            }
        }
        // f_code 2 on its own: 15 samples at most, so a vector of at most 31 half samples.
        {
            Scene s(2, 2);
            fillShifted(s.reference, 0);
            fillShifted(s.current, 20);
            if (s.mb.estimateMotion(&s.current, &s.reference, true, nullptr, false)) {
                EXPECT_LE(std::abs(s.mb.vectors[0]), 31) << level;
            }
        }
    }
}

TEST(MotionDecision, BackwardOnlyIsFramePrediction) {
    Scene s(3, 3);
    fillShifted(s.other, 0);
    fillShifted(s.current, 3);
    s.mb.type = kMBBackward;
    s.mb.motionType = kMotionField;  // field prediction is considered
    ASSERT_TRUE(s.mb.estimateMotion(&s.current, nullptr, false, &s.other, true));
    EXPECT_EQ(s.mb.type & (kMBForward | kMBBackward), uint32_t(kMBBackward));
    EXPECT_EQ(s.mb.motionType, kMotionFrame);
}

TEST(MotionDecision, BPrefersTheBetterDirection) {
    for (int level : {0, 2}) {
        QKZ_KernelLevelOverride pin(level);
        Scene s(3, 3);
        fillShifted(s.reference, 40);  // far: no match within range
        fillShifted(s.other, 2);
        fillShifted(s.current, 0);
        s.mb.type = kMBForward | kMBBackward;
        ASSERT_TRUE(s.mb.estimateMotion(&s.current, &s.reference, true, &s.other, true));
        EXPECT_TRUE(s.mb.type & kMBBackward) << level;
        EXPECT_EQ(s.mb.vectors[QKZ_Macroblock::vi(0, 1, 0)], -4) << level;
    }
}

// The order of preference of B pictures, with its ties: a later choice wins every tie.
TEST(MotionDecision, BOrderOfPreference) {
    constexpr uint32_t M = kMissingError;
    struct Case {
        uint32_t ff, fd, bf, bd, biFrame, biField;
        bool both;
        int direction;
        bool field;
    };
    const Case cases[] = {
        {500, 600, 700, 800, 100, 200, true, 2, false},  // both-frame below all five
        {500, 600, 700, 800, 200, 200, true, 2, true},   // tie with both-field: both-field
        {500, 600, 700, 800, 100, 50, true, 2, true},    // both-field below the singles
        {500, 600, 700, 800, 500, 900, true, 0, false},  // both-frame ties forward frame
        {300, 600, 700, 800, 900, 900, true, 0, false},  // forward frame
        {300, 300, 700, 800, 900, 900, true, 0, true},   // forward frame ties its field: field
        {400, 300, 700, 800, 900, 900, true, 0, true},   // forward field
        {300, 600, 300, 800, 900, 900, true, 1, false},  // forward ties backward frame: backward
        {700, 300, 800, 300, 900, 900, true, 1, true},   // forward field ties backward field
        {700, 800, 500, 500, 900, 900, true, 1, true},   // backward field at most its frame
        {700, 800, 500, 501, 900, 900, true, 1, false},  // backward frame
        {M, M, 500, 100, M, M, false, 1, false},         // backward only: always frame
        {200, 100, M, M, M, M, false, 0, true},          // forward only: its field
        {100, 100, M, M, M, M, false, 0, true},          // forward only, tie: field
        {100, 200, M, M, M, M, false, 0, false},         // forward only: its frame
    };
    for (const Case& c : cases) {
        const QKZ_Motion::BChoice got = QKZ_Motion::chooseB(c.ff, c.fd, c.bf, c.bd, c.biFrame, c.biField, c.both);
        EXPECT_EQ(got.direction, c.direction) << c.ff << " " << c.fd << " " << c.bf << " " << c.bd << " " << c.biFrame
                                              << " " << c.biField;
        EXPECT_EQ(got.field, c.field) << c.ff << " " << c.fd << " " << c.bf << " " << c.bd << " " << c.biFrame << " "
                                      << c.biField;
    }
    // Frame prediction only: forward, backward, both.
    struct FrameCase {
        uint32_t forward, backward, both;
        bool bothReferences;
        int direction;
    };
    const FrameCase frameCases[] = {
        {100, 200, 300, true, 0}, {100, 100, 100, true, 0},  // ties keep forward
        {200, 100, 300, true, 1}, {200, 100, 100, true, 1},  // both must be strictly below backward
        {200, 300, 100, true, 2}, {200, 100, 50, true, 2},   {M, 100, M, false, 1},
        {100, M, M, false, 0},
    };
    for (const FrameCase& c : frameCases)
        EXPECT_EQ(QKZ_Motion::chooseBFrameOnly(c.forward, c.backward, c.both, c.bothReferences), c.direction)
            << c.forward << " " << c.backward << " " << c.both;
}

}  // namespace
