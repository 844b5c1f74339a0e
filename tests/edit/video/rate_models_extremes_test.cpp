// The rate models at the ends of their ranges: rates 0, 1, 50 Mbit/s and INT_MAX, frame rates
// 0, NaN and 1000, negative and huge sizes. Every double-to-int conversion saturates: no crash,
// no sanitizer report, and the results stay in their documented ranges.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "edit/segment/segment_support.h"
#include "edit/video/VBVCalculator.h"
#include "edit/video/VideoRateController.h"

namespace {

const int32_t kRates[] = {0, 1, 50000000, INT_MAX, -1, INT_MIN};
// 1e-30 is positive and finite, so a plain check for zero lets it through, yet even 1 bit/s
// divided by it gives 1e30 bits a picture, far beyond int64_t.
const float kFrameRates[] = {0.0f, std::numeric_limits<float>::quiet_NaN(), 1000.0f, 25.0f, -25.0f,
                             std::numeric_limits<float>::infinity(), 1e-30f};
const int32_t kSizes[] = {-1, -20000, 0, 1, 20000, INT_MAX, INT_MIN};

// vbv_delay is a 16-bit field of the MPEG-2 picture header, hence the upper end 0xFFFF.
bool delayInRange(int32_t d) { return d >= 0 && d <= 0xFFFF; }

TEST(RateModelsExtremesTest, VBVCalculator) {
    for (int32_t rate : kRates) {
        for (float fps : kFrameRates) {
            SCOPED_TRACE(testing::Message() << rate << " bit/s at " << fps);
            QKZ_VBVCalculator vbv(rate, fps, true);
            // setVBR at the end of a round governs the next one: round 0 runs as constructed,
            // round 1 with VBR off, round 2 with it on.
            for (int round = 0; round < 3; ++round) {
                for (int32_t size : kSizes) {
                    EXPECT_TRUE(delayInRange(vbv.vbvDelay(false)));
                    vbv.addPicture(size, size);
                    vbv.updateRate();
                }
                vbv.undoPicture();
                vbv.setVBR(round == 1);
                EXPECT_TRUE(delayInRange(vbv.vbvDelay(false)));
                EXPECT_TRUE(delayInRange(vbv.vbvDelay(true)));
            }
            vbv.setVBR(false);
            vbv.setBufferSizeCode(INT_MAX);
            QKZ_VBVCalculator fresh(rate, fps, false);
            // Asked for its delay before any picture is added, so the buffer size code alone
            // shapes the state; negative rates get the lowest code.
            fresh.setBufferSizeCode(rate < 0 ? INT_MIN : INT_MAX);
            EXPECT_TRUE(delayInRange(fresh.vbvDelay(false)));
        }
    }
}

TEST(RateModelsExtremesTest, VideoRateController) {
    for (int32_t rate : kRates) {
        for (float fps : kFrameRates) {
            for (int32_t source : {0, 1, 50000000, INT_MAX, -1}) {
                SCOPED_TRACE(testing::Message() << rate << " bit/s at " << fps << " over " << source);
                QKZ_VideoRateController rc(rate, fps);
                // The two continuing segments start from whatever the extreme sizes before them
                // left in the state.
                for (bool continuing : {false, true, true}) {
                    rc.startSegment(source, continuing);
                    // Each GOP gets 35 pictures (7 sizes x 5 types), so even n = 12 runs far past
                    // its end, where targetBytes gives -1.
                    for (int32_t n : {12, 0, 1, -1, INT_MAX}) {
                        rc.startGOP(n, n / 4, n / 2, INT_MAX);
                        for (int32_t size : kSizes) {
                            // 0 and 7 are no picture types, but fullness(type) is assigned through
                            // for them too, so it has to return a writable reference for any int.
                            for (int type : {1, 2, 3, 0, 7}) {
                                const int32_t t = rc.targetBytes(type, size);
                                EXPECT_GE(t, -1);
                                rc.fullness(type) = size * 1e6;
                                rc.avgQuant() = size;
                                rc.pictureDone(type, size, double(size));
                            }
                        }
                        rc.undoPicture();
                        rc.restoreGOPState();
                        rc.startCopyGOP();
                        rc.pictureDone(1, INT_MAX, 0.0);
                        rc.pictureDone(2, INT_MIN, std::numeric_limits<double>::quiet_NaN());
                    }
                }
                // !(fps > 0) also catches NaN, which fails every comparison; infinity passes it
                // and needs its own test.
                if (rate <= 0 || !(fps > 0.0f) || std::isinf(fps)) {
                    EXPECT_EQ(rc.mode(), QKZ_VideoRateController::kNoControl);
                }
            }
        }
    }
}

// Nothing is asserted: the test passes if no call crashes or trips a sanitizer.
TEST(RateModelsExtremesTest, SegmentTimesAtOddRates) {
    for (float fps : kFrameRates) {
        vantro::test::TestSegSrc source;
        source.frameRate = fps;
        // Adding more than 10 ticks to this first stamp overflows int64_t unless the sum
        // saturates.
        source.firstPTS = INT64_MAX - 10;
        source.relativeTimeCodes = true;
        source.setSrcIn(TimeCode(false, 23, 59, 59, 0));
        source.setSrcOut(TimeCode(false, 31, 63, 63, 63));
        source.setStartPTS(INT64_MIN);
        source.setEndPTS(INT64_MAX);
        source.relativeTimeCodes = false;
        source.setStartPTS(INT64_MIN);
        source.setSrcIn(TimeCode(true, 31, 63, 63, 63));
    }
}

}  // namespace
