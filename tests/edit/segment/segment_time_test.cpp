// IN and OUT points of a segment source turned into time stamps and back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "edit/segment/segment_support.h"
#include "kernel/TimeStamp.h"

namespace {

using vantro::test::TestSegSrc;

constexpr float kFilm = float(24000.0 / 1001.0);
constexpr float kNtsc = float(30000.0 / 1001.0);
constexpr float kNtsc60 = float(60000.0 / 1001.0);
constexpr int64_t kWrapFirst = kQkzTimeStampPeriod - 1000;  // a source whose clock wraps early

TimeCode frameTC(int64_t frame, float rate, bool drop) {
    TimeCode tc;
    tc.fromFrames(int(frame), rate, drop);
    return tc;
}

// The stream's own grid, written out independently of the kernel helper: whole frames times
// 90000 x 1001 / n at the 1001-based rates, 90000 / rate otherwise.
int64_t exactTicks(int64_t frames, float rate) {
    if (rate == kFilm) return frames * 90090000 / 24000;
    if (rate == kNtsc) return frames * 90090000 / 30000;
    if (rate == kNtsc60) return frames * 90090000 / 60000;
    return int64_t(std::trunc(double(frames) * 90000.0 / double(rate)));
}

struct Row {
    std::string name;
    float rate;
    bool drop;
    TimeCode startTC;  // the stream's first time code
    bool relative;
    int64_t firstPTS;
    int64_t inFrame;   // IN, in frames from the stream's start
};

TEST(SegmentTimeTest, InAndOutLandOnTheStreamsFrameGrid) {
    const TimeCode zero;
    const TimeCode zeroDrop(true, 0, 0, 0, 0);
    const TimeCode tenHours(false, 10, 0, 0, 0);
    const TimeCode tenHoursDrop(true, 10, 0, 0, 0);
    std::vector<Row> rows;
    struct RateCase {
        const char* name;
        float rate;
        bool drop;
        int64_t hourFrames;  // frames in 01:00:00;00 (or :00) from 00:00:00:00
    };
    const RateCase rates[] = {
        {"25", 25.0f, false, 90000},
        {"29.97df", kNtsc, true, 107892},
        {"29.97ndf", kNtsc, false, 108000},
        {"23.976", kFilm, false, 86400},
        {"59.94", kNtsc60, false, 216000},
    };
    for (const RateCase& r : rates) {
        for (int64_t first : {int64_t(0), kWrapFirst}) {
            for (bool relative : {false, true}) {
                const TimeCode& start = relative ? zero : (r.drop ? tenHoursDrop : tenHours);
                for (int64_t frame : {int64_t(0), int64_t(17000), int64_t(20000), r.hourFrames}) {
                    rows.push_back({std::string(r.name) + (relative ? " relative" : "") +
                                        (first ? " wrapping" : "") + " frame " + std::to_string(frame),
                                    r.rate, r.drop, relative ? (r.drop ? zeroDrop : zero) : start, relative, first,
                                    frame});
                }
            }
        }
    }

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QKZ_TCFrameRate rate(row.rate, row.drop);
        ASSERT_EQ(rate.rate, row.rate);
        TestSegSrc source(TimeCode(), TimeCode(), &rate);
        ASSERT_EQ(source.frameRate, row.rate);
        source.firstPTS = row.firstPTS;
        source.startTimeCode = row.startTC;
        source.relativeTimeCodes = row.relative;

        const int64_t startFrames = row.relative ? 0 : row.startTC.toFrames(row.rate);
        const TimeCode in = frameTC(startFrames + row.inFrame, row.rate, row.drop);
        const TimeCode out = frameTC(startFrames + row.inFrame + 250, row.rate, row.drop);
        const int64_t expectedIn = row.firstPTS + exactTicks(row.inFrame, row.rate);
        const int64_t expectedOut = row.firstPTS + exactTicks(row.inFrame + 250, row.rate);

        source.setSrcIn(in);
        source.setSrcOut(out);
        EXPECT_EQ(source.getSrcIn(), in);
        EXPECT_EQ(source.getStartPTS(), expectedIn);  // not folded past 2^33 - 1
        EXPECT_EQ(source.getStartLimit(), expectedIn - 50);
        EXPECT_EQ(source.getEndPTS(), expectedOut);
        EXPECT_EQ(source.getEndLimit(), expectedOut - 50);

        // The picture's stamp as the stream carries it (folded to 33 bits) gives back its time
        // code and stays the span's stamp.
        const int64_t pictureIn = expectedIn % kQkzTimeStampPeriod;
        const int64_t pictureOut = expectedOut % kQkzTimeStampPeriod;
        source.setStartPTS(pictureIn);
        source.setEndPTS(pictureOut);
        EXPECT_EQ(source.getSrcIn(), in) << source.getSrcIn().toString() << " for " << in.toString();
        EXPECT_EQ(source.getSrcOut(), out);
        EXPECT_EQ(source.getStartPTS(), pictureIn);
        EXPECT_EQ(source.getStartLimit(), pictureIn - 50);
        EXPECT_EQ(source.getEndPTS(), pictureOut);
        // The same picture's stamp truncated one tick lower still finds the frame.
        source.setStartPTS(pictureIn - 1 + (row.inFrame == 0 ? 1 : 0));
        EXPECT_EQ(source.getSrcIn(), in);
    }
}

// Seconds from TimeCode::toSeconds divide the frame count by the rate rounded to 1/1000: at
// 29.97 a stamp made from them drifts from the stream's 3003-tick grid, 51 ticks at frame 17,000
// (outside the 50-tick tolerance) and 60 at frame 20,000. The grid gives 0.
TEST(SegmentTimeTest, NoDriftAtTheNtscRatesWhereTheLiteralFormulaDrifts) {
    QKZ_TCFrameRate rate(29.97f, true);
    for (auto [frame, literalGap] : {std::pair<int, int64_t>{17000, 51}, {20000, 60}}) {
        const TimeCode in = frameTC(frame, kNtsc, true);
        const int64_t literal = int64_t(in.toSeconds(kNtsc) * 90000.0);  // firstPTS 0
        EXPECT_EQ(literal - int64_t(frame) * 3003, literalGap);
        TestSegSrc source(in, in, &rate);
        EXPECT_EQ(source.getStartPTS(), int64_t(frame) * 3003);
    }
}

TEST(SegmentTimeTest, ClampsAndRatesThatChangeNothing) {
    QKZ_TCFrameRate rate(25.0f, false);
    const TimeCode start(false, 10, 0, 0, 0);
    const TimeCode before(false, 9, 59, 59, 0);
    const TimeCode later(false, 10, 0, 2, 0);

    // IN before the stream's first time code: clamped to it and to firstPTS.
    TestSegSrc clamped(TimeCode(), TimeCode(), &rate);
    clamped.firstPTS = 5000;
    clamped.startTimeCode = start;
    clamped.setSrcIn(before);
    EXPECT_EQ(clamped.getSrcIn(), start);
    EXPECT_EQ(clamped.getStartPTS(), 5000);
    EXPECT_EQ(clamped.getStartLimit(), 4950);
    // The stamp form clamps a stamp before firstPTS, wrap-aware: 2^33 - 10 is before 5000 ...
    clamped.setStartPTS(kQkzTimeStampPeriod - 10);
    EXPECT_EQ(clamped.getSrcIn(), start);
    EXPECT_EQ(clamped.getStartPTS(), 5000);
    // ... and with relative time codes nothing clamps.
    clamped.relativeTimeCodes = true;
    clamped.setSrcIn(TimeCode(false, 0, 0, 4, 0));
    EXPECT_EQ(clamped.getStartPTS(), 5000 + 100 * 3600);

    // Without a frame rate the time codes stay as passed and the stamps 0, until a rate comes.
    TestSegSrc noRate(later, later, nullptr);
    EXPECT_EQ(noRate.frameRate, 0.0f);
    noRate.startTimeCode = start;
    noRate.firstPTS = 900;
    noRate.setSrcIn(later);
    noRate.setStartPTS(123456);
    EXPECT_EQ(noRate.getSrcIn(), later);
    EXPECT_EQ(noRate.getStartPTS(), 0);
    EXPECT_EQ(noRate.getEndPTS(), 0);
    noRate.frameRate = std::numeric_limits<float>::quiet_NaN();
    noRate.setSrcIn(later);
    EXPECT_EQ(noRate.getStartPTS(), 0);
    noRate.frameRate = 25.0f;
    noRate.setSrcIn(later);
    EXPECT_EQ(noRate.getStartPTS(), 900 + 50 * 3600);

    // A record of kind 0 (the video's rate) sets no frame rate either.
    QKZ_TCFrameRate video;
    TestSegSrc kindZero(later, later, &video);
    EXPECT_EQ(kindZero.frameRate, 0.0f);
    EXPECT_EQ(kindZero.frameRateSpec.kind, 0);
    EXPECT_EQ(kindZero.getStartPTS(), 0);
}

}  // namespace
