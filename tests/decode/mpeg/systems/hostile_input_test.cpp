// Hostile and damaged inputs at the systems layer (made by the wrecked.sh recipe): the probe on
// long zero runs, a transport stream whose first PAT is cut off or damaged, and a VCD image
// with short and missing sectors. Each gives a correct result or a record, in time linear in
// its size (the bounds are loose: speed is the benchmark's business).
#include "decode/mpeg/systems/PktRdFactory.h"
#include "decode/mpeg/systems/TSDirectory.h"
#include "decode/mpeg/systems/TSRdBS.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "pkt_support.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using vantro::test::fixturePath;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool stackHas(QKZ_ErrorStack& stack, const std::string& message) {
    for (const auto& r : stack.threadStack())
        if (r.message == message) return true;
    return false;
}

class HostileInput : public ::testing::Test {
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

TEST_F(HostileInput, ProbeReadsZeroRunsOnce) {
    for (const char* name : {"wr_zeros.bin", "wr_text_zeros.txt"}) {
        SCOPED_TRACE(name);
        qkzErrors().truncate(0);
        QKZ_FileFiller filler(fixturePath(name), 65536);
        int64_t start = -1;
        const auto t0 = Clock::now();
        EXPECT_EQ(QKZ_PktRdFactory::determineSystemsFormat(filler, start), QKZ_SF_NONE);
        EXPECT_LT(secondsSince(t0), 10.0);
        EXPECT_TRUE(stackHas(qkzErrors(), std::string(filler.name()) + " does not look like an MPEG file."));
    }
}

TEST_F(HostileInput, FirstPATCutOrDamagedGivesWayToTheNext) {
    // A capture that begins inside a PAT section, a pointer_field past the payload, a bad CRC
    // (of the first PAT, and of the first PMT).
    for (const char* name : {"wr_pat_tail.ts", "wr_pat_pointer.ts", "wr_pat_crc.ts", "wr_pmt_crc.ts"}) {
        SCOPED_TRACE(name);
        qkzErrors().truncate(0);
        QKZ_FileFiller filler(fixturePath(name), 65536);
        QKZ_TSRdBS source(&filler, -1, -1, QKZ_SF_TS188);
        const auto t0 = Clock::now();
        QKZ_TSDirectory dir(source, 0);
        EXPECT_LT(secondsSince(t0), 10.0);
        EXPECT_EQ(qkzErrors().size(), 0);
        ASSERT_EQ(dir.programCount(), 1);
        EXPECT_TRUE(dir.hasPMT(1));
        EXPECT_EQ(dir.videoPid(1), 0x100);
        EXPECT_EQ(dir.videoStreamId(1), 0xE0);

        // The path a user takes: the video of the stream by the probe.
        QKZ_VidRdBS bs(fixturePath(name), QKZ_STREAM_VIDEO);
        ASSERT_NE(bs.getRd(), nullptr);
        EXPECT_EQ(bs.countPictures(), 50);
        EXPECT_EQ(qkzErrors().size(), 0);
    }
}

TEST_F(HostileInput, CutVCDSectorsArePassedWithAWarning) {
    // Every 11th sector 100 bytes short and one 1000 bytes short: the sectors after each are
    // found by their sync pattern, so only the bytes cut off are lost.
    std::unique_ptr<vantro::test::Reader> clean(
        vantro::test::openFile(fixturePath("vcd_track.bin"), vantro::test::Kind::VCD, 0xE0));
    const std::vector<uint8_t> want = vantro::test::readAll(*clean->bs);
    const auto t0 = Clock::now();
    std::unique_ptr<vantro::test::Reader> cut(
        vantro::test::openFile(fixturePath("wr_vcd_cut.bin"), vantro::test::Kind::VCD, 0xE0));
    const std::vector<uint8_t> got = vantro::test::readAll(*cut->bs);
    EXPECT_LT(secondsSince(t0), 10.0);
    ASSERT_GT(want.size(), 100000u);
    EXPECT_GT(got.size(), want.size() * 97 / 100);
    EXPECT_LE(got.size(), want.size());
    EXPECT_TRUE(stackHas(qkzWarnings(), "Broken VCD."));

    QKZ_VidRdBS bs(fixturePath("wr_vcd_cut.bin"), QKZ_STREAM_VIDEO);
    ASSERT_NE(bs.getRd(), nullptr);
    EXPECT_GE(bs.countPictures(), 95);
}

}  // namespace
