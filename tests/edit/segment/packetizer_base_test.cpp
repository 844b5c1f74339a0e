// The packetizer base over a test-only kind: initial state, reset, the start frame, the time
// of a video unit, the staging area and the factory.
#include "edit/segment/Packetizer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "decode/mpeg/video/GOP.h"
#include "edit/mux/PacketizerFactory.h"
#include "decode/mpeg/video/UserData.h"

namespace {

// Minimal kind whose packetizing and end-code calls do nothing and report 0, so the tests below
// see the work of the base class alone. The inherited constructors take a format code and an
// output stream, and the second using-declaration makes unitTime callable from the tests.
class TestPacketizer : public QKZ_Packetizer {
public:
    using QKZ_Packetizer::QKZ_Packetizer;
    using QKZ_Packetizer::unitTime;

    double muxRateFor(int32_t v, int32_t a, int32_t p) override { return double(v) + a + p; }
    double muxRate() override { return muxRateFor(videoBitRate, audioBitRate, privateBitRate); }
    int64_t bytesWritten() override { return 0; }
    int32_t packetize(const QKZ_VideoPacket*, QKZ_AudSegSrcHndle*, PrvSegSrcHndle*, bool*, bool*, bool*) override {
        return 0;
    }
    void emitSequenceHeader(const QKZ_VideoPacket&, int32_t* bytes) override { *bytes = 0; }
    void emitGOPHeader(const QKZ_VideoPacket&, int32_t* bytes) override { *bytes = 0; }
    int32_t writeEndCode(int32_t) override { return 0; }
    // Moves to state 2 before the reset, so a state of 0 afterwards can come from nothing but
    // reset().
    void finish() override {
        state = 2;
        reset();
    }
};

int32_t stopAtOnce(void*, int32_t) { return 1; }

// Stands for the output bit stream: the base only keeps the pointer.
QKZ_RawWtBS* fakeOutput() {
    // Static, so repeated calls return the same address and the reset test can compare p.out with
    // a fresh call. There is no stream object behind the pointer, so it must not be dereferenced.
    static char place;
    return reinterpret_cast<QKZ_RawWtBS*>(&place);
}

TEST(PacketizerBaseTest, ResetRestoresTheListedFieldsAndKeepsTheRest) {
    TestPacketizer p(4, fakeOutput());
    // The initial values.
    EXPECT_EQ(p.videoStreamId, 0xE0);
    EXPECT_EQ(p.audioStreamId, 0xC0);
    EXPECT_EQ(p.frameRate, float(30000.0 / 1001.0));
    // 30000/1001 is about 29.97003, far enough from 29.97 to be a different float, so the rounded
    // rate would not pass as the default.
    EXPECT_NE(p.frameRate, 29.97f);
    EXPECT_EQ(p.progressInterval, 10);
    EXPECT_EQ(p.videoBufferSize(), 229376);
    EXPECT_EQ(p.audioBuffer.getSize(), 2848);
    EXPECT_EQ(p.privateBuffer.getSize(), 1);
    EXPECT_EQ(p.startTimeCode, TimeCode());
    EXPECT_EQ(p.state, 0);

    // Change everything.
    int argument = 0;
    // Every value set here differs from what is expected after the reset, so a field left out of
    // reset() shows up below.
    p.videoStreamId = 0xE1;
    p.audioStreamId = 0xC1;
    p.videoBitRate = 1;
    p.audioBitRate = 2;
    p.privateBitRate = 3;
    p.privateRatePadded = true;
    p.frameRate = 25.0f;
    p.multiplexRate = 10080000.0;
    p.progress = stopAtOnce;
    p.progressArg = &argument;
    p.progressInterval = 5;
    p.progressCount = 6;
    p.trShift = -2;
    p.videoESBytes = 7;
    p.videoBytes = 8;
    p.audioBytes = 9;
    p.privateBytes = 10;
    p.startTimeCode = TimeCode(true, 1, 0, 0, 0);
    p.startDropFrame = true;
    p.startFrame = 11;
    p.videoUnits = 12;
    p.audioUnits = 13;
    p.privateUnits = 14;
    p.videoStart = 15;
    p.audioOffset = 16;
    p.privateOffset = 17;
    p.lastAudioPTS = 18;
    p.gopPictureBase = 19;
    p.state = 1;
    // 1500 added against a size of 1000 gives the overflow of 500. Taking off the 500 that was
    // pushed leaves a fullness of 1000. Both figures must still be there after the reset.
    p.videoBuffer.setSize(1000);
    p.videoBuffer.push(5, 500);
    p.videoBuffer.add(1500);
    p.videoBuffer.removeUntil(5);
    p.videoBuffer.removeUntil(5);

    p.finish();
    EXPECT_EQ(p.videoStreamId, 0xE0);
    EXPECT_EQ(p.audioStreamId, 0xC0);
    EXPECT_EQ(p.videoBitRate, 0);
    EXPECT_EQ(p.audioBitRate, 0);
    EXPECT_EQ(p.privateBitRate, 0);
    EXPECT_FALSE(p.privateRatePadded);
    EXPECT_EQ(p.frameRate, float(30000.0 / 1001.0));
    EXPECT_EQ(p.multiplexRate, 0.0);
    EXPECT_EQ(p.progress, nullptr);
    EXPECT_EQ(p.progressInterval, 10);
    EXPECT_EQ(p.progressCount, 0);
    EXPECT_EQ(p.trShift, 0);
    EXPECT_EQ(p.videoESBytes, 0);
    EXPECT_EQ(p.videoBytes, 0);
    EXPECT_EQ(p.audioBytes, 0);
    EXPECT_EQ(p.privateBytes, 0);
    EXPECT_EQ(p.startTimeCode, TimeCode());
    EXPECT_FALSE(p.startDropFrame);
    EXPECT_EQ(p.startFrame, 0);
    EXPECT_EQ(p.videoUnits, 0);
    EXPECT_EQ(p.audioUnits, 0);
    EXPECT_EQ(p.privateUnits, 0);
    EXPECT_EQ(p.videoStart, 0);
    EXPECT_EQ(p.audioOffset, 0);
    EXPECT_EQ(p.privateOffset, 0);
    EXPECT_EQ(p.gopPictureBase, 0);
    EXPECT_EQ(p.state, 0);
    // Kept.
    EXPECT_EQ(p.out, fakeOutput());
    EXPECT_EQ(p.format, 4);
    // The callback itself is cleared, but its argument stays, so code that installs a new callback
    // has to set the argument too.
    EXPECT_EQ(p.progressArg, &argument);
    EXPECT_EQ(p.lastAudioPTS, 18);
    // The buffer is not rebuilt: it keeps the size set above instead of going back to 229376.
    EXPECT_EQ(p.videoBufferSize(), 1000);
    EXPECT_EQ(p.videoBuffer.fullness, 1000);
    EXPECT_EQ(p.videoBuffer.maxOverflow, 500);
}

TEST(PacketizerBaseTest, StartFrameAndUnitTime) {
    TestPacketizer p(2, nullptr);
    p.startTimeCode = TimeCode(true, 1, 0, 0, 0);
    p.computeStartFrame();
    // An hour at the default rate has 108000 labels. Drop-frame counting skips 2 in 54 of the 60
    // minutes, so 108000 - 108 = 107892.
    EXPECT_EQ(p.startFrame, 107892);
    p.frameRate = 25.0f;
    p.startTimeCode = TimeCode(false, 1, 0, 0, 0);
    p.computeStartFrame();
    EXPECT_EQ(p.startFrame, 90000);

    // Each row expects (base + tr) * unitTicks, cut to whole ticks, plus videoStart.
    struct Row {
        int32_t tr;
        int32_t base;
        double unitTicks;
        int64_t videoStart;
        int64_t expected;
    };
    // The sum of tr and base must be formed in more than 32 bits, as the INT_MAX row shows. The
    // last row gives a result below zero, which is passed on and not clamped.
    const Row rows[] = {
        {0, 0, 3600.0, 0, 0},
        {2, 12, 3600.0, 1000, 14 * 3600 + 1000},
        {1, 0, 3003.0, 0, 3003},
        {1, 1, 3753.75, 0, 7507},          // 7507.5, truncated
        {5, 0, 1501.5, 90000, 90000 + 7507},
        {1023, INT_MAX, 1e10, 0, INT64_MAX},  // saturates instead of overflowing
        {-1, 0, 3600.0, 100, 100 - 3600},
    };
    for (const Row& r : rows) {
        p.gopPictureBase = r.base;
        p.videoStart = r.videoStart;
        EXPECT_EQ(p.unitTime(r.tr, r.unitTicks), r.expected) << r.tr << " + " << r.base;
    }
}

// A GOP header followed by 20,000 bytes of user data does not fit the 8192-byte area: it is
// staged again into a larger one, whole.
TEST(PacketizerBaseTest, LongGopUserDataIsStagedWhole) {
    TestPacketizer p(5, nullptr);
    QKZ_GOP gop;
    gop.timeCode = TimeCode(false, 10, 0, 0, 0);
    gop.closed_gop = true;
    QKZ_UserData userData;
    std::vector<uint8_t> payload(20000);
    // Values run from 0x40 to 0x7C, so no zero byte can imitate a start code. The period of 61
    // does not divide 8192, so a block repeated or lost at the area's edge would not match.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(0x40 + i % 61);
    userData.assign(payload.data(), int(payload.size()));

    // Has to write the same bytes on every run, because it is used for the reference and may be
    // run again by stage() when the first area is too small.
    auto writeHeaders = [&](QKZ_WtBS& bs) {
        gop.write(bs);
        userData.write(bs);
    };
    std::vector<uint8_t> reference(64 * 1024);
    QKZ_MemWtBS referenceWriter(reference.data(), uint32_t(reference.size()));
    writeHeaders(referenceWriter);
    const uint32_t expectedBytes = referenceWriter.bytesWritten();
    // 8 bytes of GOP header, 4 of user-data start code and the payload make 20012, well past 8192.
    ASSERT_EQ(expectedBytes, 8u + 4u + 20000u);

    const int32_t staged = p.stage(writeHeaders);
    ASSERT_EQ(staged, int32_t(expectedBytes));
    EXPECT_GE(p.stagingCapacity(), expectedBytes);
    EXPECT_EQ(std::memcmp(p.stagedBytes(), reference.data(), expectedBytes), 0);

    // A small header afterwards uses the same (larger) area from its start.
    const int32_t small = p.stage([&](QKZ_WtBS& bs) { gop.write(bs); });
    // A GOP header is a 32-bit start code, 25 bits of time code, 2 flags and 5 bits of padding: 64
    // bits in all.
    EXPECT_EQ(small, 8);
    EXPECT_EQ(std::memcmp(p.stagedBytes(), reference.data(), 8), 0);
}

TEST(PacketizerBaseTest, FactoryGivesNullOutsideItsTable) {
    // 0 and 9 sit just outside the valid codes 1 to 8. The extremes would expose an index
    // calculation that overflows before the range check.
    for (int32_t code : {0, 9, -1, INT_MIN, INT_MAX}) EXPECT_EQ(createPacketizer(code, nullptr), nullptr) << code;
}

TEST(PacketizerBaseTest, FactoryMakesTheKindOfEachCode) {
    struct Row {
        int32_t code;
        bool made;
    };
    for (Row row : {Row{1, true}, Row{2, true}, Row{3, true}, Row{4, true}, Row{5, true}, Row{6, true}, Row{7, true},
                    Row{8, true}}) {
        std::unique_ptr<QKZ_Packetizer> p = createPacketizer(row.code, nullptr);
        // An assertion and not an expectation, since the next lines dereference p.
        ASSERT_EQ(p != nullptr, row.made) << row.code;
        EXPECT_EQ(p->format, row.code);
        EXPECT_EQ(p->muxRate(), 0.0) << "nothing planned before warm-up: " << row.code;
    }
}

}  // namespace
