// The video rate controller: construction, modes, targets, the take-back, and a simulated
// encoder that misses every target by up to 30 %.
#include "edit/video/VideoRateController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace {

using Mode = QKZ_VideoRateController::Mode;

TEST(RateControllerTest, ConstructionSeedsComplexityFullnessAndBound) {
    struct Row {
        int32_t rate;
        int32_t minTarget;
    };
    for (const Row& row : {Row{4000000, 20000}, Row{15000000, 75000}, Row{50000000, 250000}}) {
        SCOPED_TRACE(row.rate);
        QKZ_VideoRateController rc(row.rate, 25.0f);
        const auto& s = rc.state();
        // 160 x 15 Mbit/s passes 2^31: the products in 64 bits, as the test computes them.
        const int64_t rate = row.rate;
        EXPECT_DOUBLE_EQ(s.complexityI, double(160 * rate) / 115.0);
        EXPECT_DOUBLE_EQ(s.complexityP, double(60 * rate) / 115.0);
        EXPECT_DOUBLE_EQ(s.complexityB, double(42 * rate) / 115.0);
        EXPECT_GT(s.complexityI, 0.0);
        EXPECT_GT(s.complexityP, 0.0);
        EXPECT_GT(s.complexityB, 0.0);
        EXPECT_EQ(s.minTarget, row.minTarget);
        const double reaction = rate / 25.0 * 0.25;
        EXPECT_DOUBLE_EQ(s.reaction, reaction);
        EXPECT_DOUBLE_EQ(s.fullnessI, reaction * 10.0 / 31.0);
        EXPECT_DOUBLE_EQ(s.fullnessP, s.fullnessI);
        EXPECT_DOUBLE_EQ(s.fullnessB, s.fullnessI * 1.4);
        EXPECT_EQ(s.mode, Mode::kRatio);
        EXPECT_EQ(s.ratio, 1.0f);
        EXPECT_EQ(s.remaining, 0);
        // startSegment seeds the fullness with 0.3125, not 10/31.
        rc.startSegment(row.rate, false);
        EXPECT_DOUBLE_EQ(rc.state().fullnessI, reaction * 0.3125);
        EXPECT_DOUBLE_EQ(rc.state().fullnessB, reaction * 0.3125 * 1.4);
    }
}

TEST(RateControllerTest, ModesAndRatios) {
    struct Row {
        std::string name;
        int32_t target;
        float frameRate;
        int32_t source;
        Mode mode;
        float ratio, ratioMin, ratioMax;
    };
    const Row rows[] = {
        {"2M over 6M: (6 - 2) / 6 > 0.5, TM5", 2000000, 25.0f, 6000000, Mode::kTM5, 1.0f / 3, 1.0f / 3 - 0.3f,
         1.0f / 3 + 0.3f},
        {"2M over 3M: ratio", 2000000, 25.0f, 3000000, Mode::kRatio, 0.6667f, 0.3667f, 0.9667f},
        {"2M over 4M: exactly half, ratio", 2000000, 25.0f, 4000000, Mode::kRatio, 0.5f, 0.2f, 0.8f},
        {"source rate 0: TM5, ratio 0", 2000000, 25.0f, 0, Mode::kTM5, 0.0f, 1.0f, 1.0f},
        {"6M over 4M: ratio above 1", 6000000, 25.0f, 4000000, Mode::kRatio, 1.5f, 1.2f, 1.8f},
        {"rate 0: no control", 0, 25.0f, 3000000, Mode::kNoControl, 1.0f, 0.7f, 1.3f},
        {"frame rate 0: no control", 2000000, 0.0f, 3000000, Mode::kNoControl, 1.0f, 0.7f, 1.3f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QKZ_VideoRateController rc(row.target, row.frameRate);
        rc.startSegment(row.source, false);
        const auto& s = rc.state();
        EXPECT_EQ(s.mode, row.mode);
        EXPECT_NEAR(s.ratio, row.ratio, 1e-4);
        if (row.mode != Mode::kNoControl && row.source != 0) {
            EXPECT_NEAR(s.ratioMin, row.ratioMin, 1e-4);
            EXPECT_NEAR(s.ratioMax, row.ratioMax, 1e-4);
        }
        // Every target of a GOP is 0 without control.
        rc.startGOP(12, 3, 8, 100000);
        if (row.mode == Mode::kNoControl) {
            for (int type : {1, 2, 3}) EXPECT_EQ(rc.targetBytes(type, 20000), 0);
        }
    }
}

// Targets by mode and GOP. TM5 at 2 Mbit/s, 25 Hz: R = 2M x 12 / 25 = 960,000 bits for a GOP of
// 12 with Np = 3, Nb = 8; X = 160, 60, 42 x k. Test Model 5 gives
//   Ti = R / (1 + Np Xp / (Xi Kp) + Nb Xb / (Xi Kb)) = 960000 / 3.625,
//   Tp = R / (Np + Nb Kp Xb / (Kb Xp)) = 960000 / 7,  Tb = R / (Nb + Np Kb Xp / (Kp Xb)) = 960000 / 14.
TEST(RateControllerTest, Targets) {
    const double kp = 1.0, kb = 1.4;
    {
        SCOPED_TRACE("TM5 formulas");
        QKZ_VideoRateController rc(2000000, 25.0f);
        rc.startSegment(6000000, false);
        rc.startGOP(12, 3, 8, 0);
        const double r = 960000, xi = 160, xp = 60, xb = 42, np = 3, nb = 8;
        EXPECT_EQ(rc.state().remaining, 960000);
        EXPECT_EQ(rc.targetBytes(1, 0), int32_t(r / (1 + np * xp / (xi * kp) + nb * xb / (xi * kb))) / 8);
        EXPECT_EQ(rc.targetBytes(2, 0), int32_t(r / (np + nb * kp * xb / (kb * xp))) / 8);
        EXPECT_EQ(rc.targetBytes(3, 0), int32_t(r / (nb + np * kb * xp / (kp * xb))) / 8);
        EXPECT_EQ(rc.state().targetI, 264827);
        EXPECT_EQ(rc.state().targetP, 137142);
        EXPECT_EQ(rc.state().targetB, 68571);
    }
    {
        SCOPED_TRACE("ratio above 1: targets above the source sizes");
        QKZ_VideoRateController rc(6000000, 25.0f);
        rc.startSegment(4000000, false);
        rc.startGOP(12, 3, 8, 4000000 * 12 / 25 / 8);  // the source's GOP: ratio R / bytes = 1.5
        EXPECT_NEAR(rc.state().ratio, 1.5f, 1e-4);
        for (int type : {1, 2, 3}) EXPECT_EQ(rc.targetBytes(type, 40000), 60000);
    }
    {
        SCOPED_TRACE("3 pictures: the rates; 4: the GOP's bytes");
        QKZ_VideoRateController rc(2000000, 25.0f);
        rc.startSegment(3000000, false);
        rc.startGOP(3, 0, 2, 30000);  // the bytes formula would give 240000 / 240000 = 1.0
        EXPECT_NEAR(rc.state().ratio, 2.0 / 3.0, 1e-5);
        for (int i = 0; i < 3; ++i) rc.pictureDone(i == 0 ? 1 : 3, 10000, 0.0);
        rc.startGOP(4, 1, 2, 50000);  // R = 240000 - 240000 + 320000 over 400000 bits
        EXPECT_NEAR(rc.state().ratio, 0.8, 1e-5);
    }
    {
        SCOPED_TRACE("end of the GOP, no P left, negative fullness");
        QKZ_VideoRateController rc(2000000, 25.0f);
        rc.startSegment(6000000, false);
        rc.startGOP(2, 0, 1, 0);
        EXPECT_EQ(rc.targetBytes(2, 0), rc.state().minTarget / 8);  // no P in the GOP: the bound
        EXPECT_EQ(rc.state().targetP, -1);
        rc.fullness(1) = -5.0;
        rc.fullness(3) = -0.5;
        rc.pictureDone(1, 20000, 8.0);
        EXPECT_EQ(rc.state().fullnessI, 0.0);
        EXPECT_EQ(rc.state().fullnessB, 0.0);
        EXPECT_DOUBLE_EQ(rc.state().complexityI, 20000.0 * 8 * 8);
        EXPECT_GT(rc.targetBytes(3, 0), 0);
        rc.pictureDone(3, 5000, 8.0);
        EXPECT_EQ(rc.targetBytes(1, 0), -1);
        EXPECT_EQ(rc.targetBytes(3, 0), -1);
    }
}

// N = 0 would make the ratio NaN (0 / 0), which escapes the clamp; Np = -1 (the still segments'
// one- and two-picture last GOPs) makes a TM5 denominator 0 or negative. Both give finite targets.
TEST(RateControllerTest, EmptyGopsAndNegativeCountsGiveFiniteTargets) {
    QKZ_VideoRateController ratio(2000000, 25.0f);
    ratio.startSegment(3000000, false);
    ratio.startGOP(0, 0, 0, 0);
    EXPECT_TRUE(std::isfinite(ratio.state().ratio));
    EXPECT_GE(ratio.state().ratio, ratio.state().ratioMin);
    EXPECT_EQ(ratio.targetBytes(1, 1000), -1);  // no picture left
    ratio.startGOP(2, -1, 1, 0);
    for (int type : {1, 2, 3}) {
        const int32_t t = ratio.targetBytes(type, 1000);
        EXPECT_GE(t, ratio.state().minTarget / 8) << type;
    }

    QKZ_VideoRateController tm5(2000000, 25.0f);
    tm5.startSegment(6000000, false);
    for (int n : {1, 2}) {
        tm5.startGOP(n, -1, n == 1 ? 0 : 1, 0);
        for (int type : {1, 2, 3}) {
            const int32_t t = tm5.targetBytes(type, 1000);
            EXPECT_GE(t, tm5.state().minTarget / 8) << n << " " << type;
            EXPECT_LT(t, 1000000) << n << " " << type;
        }
        for (int i = 0; i < n; ++i) tm5.pictureDone(i == 0 ? 1 : 3, 4000, 6.0);
    }
    // Np = -1, Nb = 1 with Xb = 1.4 Xp: the B denominator Nb + Np x 1.4 Xp / Xb is exactly 0.
    QKZ_VideoRateController zero(2000000, 25.0f);
    zero.startSegment(6000000, false);
    zero.startGOP(2, 1, 1, 0);
    zero.pictureDone(2, 1000, 1.0);  // Xp = 8000 bits x 1
    zero.pictureDone(3, 700, 2.0);   // Xb = 5600 bits x 2 = 11200
    zero.startGOP(2, -1, 1, 0);
    EXPECT_EQ(zero.targetBytes(3, 0), zero.state().minTarget / 8);
}

// The frame-accurate cut takes back the first picture of a GOP (undoPicture) and returns to the
// GOP's start (restoreGOPState): the rate state carried into the next GOP is what it was before
// the GOP began, for a rate-controlled GOP whose picture moved the writer's fullness and for a
// copied GOP.
TEST(RateControllerTest, UndoAndRestoreReturnToTheGopStart) {
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "copied GOP" : "TM5 GOP");
        QKZ_VideoRateController rc(2000000, 25.0f);
        rc.startSegment(6000000, false);
        // A first GOP of each kind, so that the one taken back has a history.
        if (copy) {
            rc.startCopyGOP();
        } else {
            rc.startGOP(3, 0, 2, 0);
        }
        for (int type : {1, 3, 3}) {
            rc.fullness(type) += 1000.0;
            rc.avgQuant() = 7.0;
            rc.pictureDone(type, 9000, 7.0);
        }
        const QKZ_VideoRateController::State before = rc.state();

        if (copy) {
            rc.startCopyGOP();
        } else {
            rc.startGOP(12, 3, 8, 0);
            rc.targetBytes(1, 0);
        }
        rc.fullness(1) += 5000.0;  // what the picture writer does to the state
        rc.avgQuant() = 11.0;
        rc.pictureDone(1, 30000, 11.0);
        rc.undoPicture();
        rc.restoreGOPState();

        const QKZ_VideoRateController::State& after = rc.state();
        EXPECT_EQ(after.remaining, before.remaining);
        EXPECT_EQ(after.complexityI, before.complexityI);
        EXPECT_EQ(after.complexityP, before.complexityP);
        EXPECT_EQ(after.complexityB, before.complexityB);
        EXPECT_EQ(after.fullnessI, before.fullnessI);
        EXPECT_EQ(after.fullnessP, before.fullnessP);
        EXPECT_EQ(after.fullnessB, before.fullnessB);
        EXPECT_EQ(after.avgQuant, before.avgQuant);
        EXPECT_EQ(after.countedGOPs, before.countedGOPs);
        EXPECT_EQ(after.countedPictures, before.countedPictures);
        EXPECT_EQ(after.countedBytes, before.countedBytes);
        EXPECT_EQ(after.lastBytes, 0);
    }
}

// An encoder that misses every target by up to +-30 %, and one that always overshoots (or
// undershoots) by up to 30 %: R is carried from GOP to GOP, so after 100 GOPs of 12 the bits
// spent are within one GOP's budget of effRate x duration. (Dropping R at each GOP start would put
// the biased encoders about 15 GOP budgets off.) The loop runs under UBSan at 15 and 50 Mbit/s too.
TEST(RateControllerTest, SimulatedEncoderKeepsTheRate) {
    struct Row {
        const char* name;
        int32_t target;
        int32_t source;
        Mode mode;
    };
    const Row rows[] = {
        {"TM5 2M over 6M", 2000000, 6000000, Mode::kTM5},
        {"ratio 2M over 3M", 2000000, 3000000, Mode::kRatio},
        {"TM5 15M over 40M", 15000000, 40000000, Mode::kTM5},
        {"ratio 15M over 20M", 15000000, 20000000, Mode::kRatio},
        {"TM5 50M over 120M", 50000000, 120000000, Mode::kTM5},
        {"ratio 50M over 60M", 50000000, 60000000, Mode::kRatio},
    };
    struct Miss {
        double low, high;
    };
    const int types[12] = {1, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3};
    for (const Row& row : rows) {
        for (Miss m : {Miss{0.7, 1.3}, Miss{1.0, 1.3}, Miss{0.7, 1.0}}) {
            SCOPED_TRACE(testing::Message() << row.name << ", sizes x " << m.low << " to " << m.high);
            std::mt19937 random(31);
            std::uniform_real_distribution<double> miss(m.low, m.high);
            QKZ_VideoRateController rc(row.target, 25.0f);
            rc.startSegment(row.source, false);
            ASSERT_EQ(rc.mode(), row.mode);
            // Source pictures at the source rate, I : P : B = 6 : 3 : 1.
            const double unit = double(row.source) * 12 / 25 / 8 / (6 + 3 * 3 + 8 * 1);
            const int32_t sourceSize[4] = {0, int32_t(6 * unit), int32_t(3 * unit), int32_t(unit)};
            int64_t spentBits = 0;
            const int gops = 100;
            for (int g = 0; g < gops; ++g) {
                rc.startGOP(12, 3, 8, sourceSize[1] + 3 * sourceSize[2] + 8 * sourceSize[3]);
                for (int type : types) {
                    const int32_t target = rc.targetBytes(type, sourceSize[type]);
                    ASSERT_GT(target, 0);
                    const int32_t bytes = int32_t(target * miss(random));
                    rc.avgQuant() = 4.0 + 8.0 * miss(random);
                    spentBits += int64_t(bytes) * 8;
                    rc.pictureDone(type, bytes, rc.avgQuant());
                }
            }
            const double budget = double(row.target) * 12 * gops / 25;
            const double oneGop = double(row.target) * 12 / 25;
            EXPECT_LT(std::fabs(double(spentBits) - budget), oneGop) << spentBits << " of " << budget;
            // What is not spent is still in R.
            EXPECT_NEAR(double(rc.state().remaining), budget - double(spentBits), gops * 2.0 + 4);
        }
    }
}

}  // namespace
