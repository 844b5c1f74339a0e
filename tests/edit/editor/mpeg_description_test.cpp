// The output description: its defaults (what a program-stream edit leaves), the end time code,
// the component list, the file status and the averaged bit rates.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include "edit/editor/MpegDescription.h"
#include "support/TempDir.h"

namespace {

using vantro::test::TempDir;

// Fills MpegDescrImpl objects by writing their public fields and then checks what the getters
// answer, mostly through the const MpegDescription interface. The end time code and the average
// bit rate are worked out from picture counts and frame rates, so their tests are tables of inputs
// and results. Components enter through addComponent and are read back by index. The file size and
// time come from readFileStatus, which goes by fileName, so the name has to be set before the
// call.
TEST(MpegDescription, DefaultsAreThoseOfAnOutputWithoutTransportStream) {
    MpegDescrImpl d;
    const MpegDescription& m = d;
    EXPECT_EQ(m.getNumComponents(), 0);
    EXPECT_EQ(m.getComponent(0), nullptr);
    EXPECT_FALSE(m.getRSFlag());
    EXPECT_EQ(m.getTransportStreamId(), -1);
    EXPECT_EQ(m.getPCRPID(), -1);
    EXPECT_EQ(m.getMuxRate(), 0);
    EXPECT_EQ(m.getStreamRate(), 0);
    EXPECT_EQ(m.getNumPictures(), 0);
    EXPECT_TRUE(m.isClosedGOP());
    EXPECT_EQ(std::string(m.getStartTimeCode().toString()), "00:00:00:00");
    EXPECT_FALSE(m.isDropFrame());
    EXPECT_EQ(m.getEndTimeCode(), m.getStartTimeCode());
    EXPECT_TRUE(m.getFileName().empty());
    ASSERT_NE(m.getFileTime(), nullptr);
    EXPECT_EQ(*m.getFileTime(), 0);
    EXPECT_EQ(m.getFileSize(), 0);
    // The program number is kept but never answered.
    d.programNumber = 5;
    EXPECT_EQ(m.getProgramNumber(), 0);
}

TEST(MpegDescription, EndTimeCodeIsStartPlusThePictures) {
    struct Case {
        const char* start;
        float rate;
        int32_t pictures;
        const char* end;
    };
    // Drop-frame counting skips numbers, not pictures. From 01:00:00;00 the first minute uses 1800
    // numbers, and ;00 and ;01 of the next minute are left out, so 1800 pictures end at
    // 01:01:00;02 and 1813 at 01:01:00;15. At 23.976 the count runs in whole 24s, so 24 pictures
    // make one second.
    const Case cases[] = {
        {"01:00:00:00", 25.0f, 250, "01:00:10:00"},
        {"01:00:00:00", 25.0f, 0, "01:00:00:00"},
        {"00:59:59:24", 25.0f, 1, "01:00:00:00"},
        {"23:59:59:24", 25.0f, 1, "24:00:00:00"},            // hours are not folded
        {"01:00:00;00", 29.97f, 1813, "01:01:00;15"},        // past a dropped minute
        {"01:00:00;00", 29.97f, 1800, "01:01:00;02"},
        {"10:00:00:00", 23.976f, 24, "10:00:01:00"},
        {"01:00:00:00", 0.0f, 250, "01:00:00:00"},           // no rate: the start
    };
    for (const Case& c : cases) {
        MpegDescrImpl d;
        d.vidInfo.gop0TimeCode = TimeCode(c.start);
        d.vidInfo.frameRate = c.rate;
        d.numPictures = c.pictures;
        const TimeCode end = d.getEndTimeCode();
        EXPECT_EQ(std::string(end.toString()), c.end) << c.start << " + " << c.pictures << " at " << c.rate;
        EXPECT_EQ(end.isDropFrame(), d.isDropFrame()) << c.start;
    }
}

TEST(MpegDescription, ComponentsInOrderAndVideoFromVidInfo) {
    MpegDescrImpl d;
    d.vidInfo.width = 720;
    d.vidInfo.height = 576;
    d.vidInfo.frameRate = 25.0f;
    d.addComponent(2, Component::kRolePMT, 0x10, 30080);
    d.addComponent(2, Component::kRolePCR, 0x11, 5500000);
    d.addComponent(3, Component::kRoleOther, 0x12, 200000);
    const MpegDescription& m = d;
    EXPECT_EQ(m.getHorizontalSize(), 720);
    EXPECT_EQ(m.getVerticalSize(), 576);
    EXPECT_FLOAT_EQ(m.getFrameRate(), 25.0f);
    ASSERT_EQ(m.getNumComponents(), 3);
    // Columns are stream type, role, PID and bit rate. The roles are written as numbers, so a
    // changed value of kRolePMT, kRolePCR or kRoleOther fails here.
    const int32_t want[3][4] = {{2, -127, 16, 30080}, {2, 0, 17, 5500000}, {3, 127, 18, 200000}};
    for (int i = 0; i < 3; ++i) {
        const Component* c = m.getComponent(i);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->getStreamType(), want[i][0]) << i;
        EXPECT_EQ(c->getRole(), want[i][1]) << i;
        EXPECT_EQ(c->getPID(), want[i][2]) << i;
        EXPECT_EQ(c->getBitRate(), want[i][3]) << i;
    }
    // An index equal to the count and a negative one both give null.
    EXPECT_EQ(m.getComponent(3), nullptr);
    EXPECT_EQ(m.getComponent(-1), nullptr);
    // A copy owns its own components.
    MpegDescrImpl copy = d;
    d.components.clear();
    ASSERT_EQ(copy.getNumComponents(), 3);
    EXPECT_EQ(copy.getComponent(2)->getPID(), 18);
}

TEST(MpegDescription, FileStatusIsReadWholeOrNotAtAll) {
    TempDir dir("descr");
    MpegDescrImpl d;
    // No name: size 0.
    d.fileSize = 99;
    // The 99 set before shows that a failed read resets the size and does not leave the old one.
    EXPECT_FALSE(d.readFileStatus());
    EXPECT_EQ(d.getFileSize(), 0);

    // A sparse file past 4 GiB answers its whole size, and its own modification time.
    d.fileName = dir / "big.ts";
    { std::ofstream(d.fileName, std::ios::binary) << "x"; }
    // truncate lengthens the file without writing its data. A size held in 32 bits would come back
    // as 1705032704.
    ASSERT_EQ(::truncate(d.fileName.c_str(), 6000000000LL), 0);
    struct stat st {};
    ASSERT_EQ(::stat(d.fileName.c_str(), &st), 0);
    ASSERT_TRUE(d.readFileStatus());
    EXPECT_EQ(d.getFileSize(), 6000000000LL);
    EXPECT_EQ(*d.getFileTime(), int64_t(st.st_mtime));
    EXPECT_GT(*d.getFileTime(), 0);

    // A file that has gone: size 0, the time left as it was.
    const int64_t time = d.fileTime;
    ASSERT_EQ(::unlink(d.fileName.c_str()), 0);
    EXPECT_FALSE(d.readFileStatus());
    EXPECT_EQ(d.getFileSize(), 0);
    EXPECT_EQ(*d.getFileTime(), time);
}

TEST(MpegDescription, AverageBitRate) {
    struct Case {
        int64_t packets;
        int32_t packetSize;
        int32_t pictures;
        float rate;
        int32_t want;
    };
    // The first row is 200 x 188 x 8 = 300800 bits over 250 / 25 = 10 s, which is 30080 bit/s.
    // Without a positive picture count and a rate there is no duration to divide by, and the
    // answer is 0.
    const Case cases[] = {
        {200, 188, 250, 25.0f, 30080},          // 10 s
        {200, 204, 250, 25.0f, 32640},
        {0, 188, 250, 25.0f, 0},
        {1000, 188, 0, 25.0f, 0},               // no picture: no duration
        {1000, 188, 250, 0.0f, 0},              // no rate
        {1000, 188, -5, 25.0f, 0},
        {int64_t(1) << 40, 188, 1, 25.0f, INT32_MAX},  // saturates
        {1, 188, 30, 30000.0f / 1001.0f, 1502},        // 1504 bits over 1.001 s, truncated
    };
    for (const Case& c : cases) {
        const int32_t got = MpegDescrImpl::averageBitRate(c.packets, c.packetSize, c.pictures, c.rate);
        EXPECT_EQ(got, c.want) << c.packets << " x " << c.packetSize << " over " << c.pictures;
    }
}

}  // namespace
