// The end-of-stream facts of damaged video (inputs made by the wrecked.sh recipe): a tail of
// empty GOP headers, and stamps that wrap twice within the stream.
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/ErrorStack.h"
#include "kernel/TimeStamp.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using vantro::test::fixturePath;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool warned(const std::string& part) {
    for (const auto& r : qkzWarnings().threadStack())
        if (r.message.find(part) != std::string::npos) return true;
    return false;
}

class VidRdBSHostile : public ::testing::Test {
protected:
    void SetUp() override {
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
    void TearDown() override {
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
};

TEST_F(VidRdBSHostile, EmptyGOPsAfterTheLastPictureCostOnePass) {
    // 20,000 GOP headers (160 KB) after the last picture: the facts are those of the clean
    // stream.
    QKZ_VidRdBS clean(fixturePath("v_pal.m2v"), QKZ_STREAM_VIDEO);
    const TimeCode want = clean.getLastTimeCode();
    ASSERT_EQ(qkzErrors().size(), 0);
    QKZ_VidRdBS bs(fixturePath("wr_gop_tail.m2v"), QKZ_STREAM_VIDEO);
    const auto t0 = Clock::now();
    EXPECT_EQ(bs.getLastTimeCode().getValue(), want.getValue());
    EXPECT_GT(bs.getMuxRate(), 0);
    EXPECT_LT(secondsSince(t0), 10.0);
    EXPECT_EQ(qkzErrors().size(), 0);
    EXPECT_TRUE(bs.isLastGopOkay());
}

TEST_F(VidRdBSHostile, StampsThatWrapTwiceGiveWayToThePictureCount) {
    QKZ_VidRdBS clean(fixturePath("ps2.mpg"), QKZ_STREAM_VIDEO);
    const int64_t want = timeStampDiff(clean.getLastPTS(0), clean.getFirstPTS(0));
    EXPECT_FALSE(warned("cannot give its duration"));
    ASSERT_GT(want, 170000);  // 50 frames at 25 frame/s: 49 periods

    QKZ_VidRdBS bs(fixturePath("wr_double_wrap.mpg"), QKZ_STREAM_VIDEO);
    const auto t0 = Clock::now();
    const QKZ_TimeStamp first = bs.getFirstPTS(0);
    const int64_t got = timeStampDiff(bs.getLastPTS(0), first);
    EXPECT_LT(secondsSince(t0), 10.0);
    EXPECT_NEAR(double(got), double(want), 3600.0);
    EXPECT_TRUE(warned("cannot give its duration: taken from 50 pictures"));
    EXPECT_FALSE(bs.isTcPtsConsistent());
    EXPECT_GT(bs.getMuxRate(), 0);
}

}  // namespace
