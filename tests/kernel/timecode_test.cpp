/*
 * Pins down how time codes convert between frame numbers, seconds, text and one packed value, and
 * how frame-rate texts are read. Tables give worked cases, a walk over a whole day checks that
 * toFrames undoes fromFrames, an encoded stream supplies real GOP headers, and seeded random texts
 * probe the parsers. Bad text is reported through a record on the shared error stack, so tests
 * that count records compare its height before and after and cut it back. Whatever the input, a
 * packed value must keep its marker bit and stay inside its field mask.
 */
#include "kernel/TimeCode.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

namespace {

// About 29.97003, a different float from the literal 29.97f; the tests use both and expect the
// same drop-frame counting.
constexpr float kNtsc = static_cast<float>(30000.0 / 1001.0);

// Bits that a packed time code may hold, and the one it must hold.
void expectWellFormed(const TimeCode& tc) {
    EXPECT_EQ(tc.getValue() & ~TimeCode::kFieldMask, 0u) << std::hex << tc.getValue();
    EXPECT_NE(tc.getValue() & TimeCode::kMarker, 0u) << std::hex << tc.getValue();
}

TimeCode framesToTimeCode(int frame, float rate, bool drop) {
    TimeCode tc;
    tc.fromFrames(frame, rate, drop);
    return tc;
}

// Records the test's pushes and leaves the program-wide stack as it found it.
class ErrorsSince {
public:
    ErrorsSince() : depth_(qkzErrors().size()) {}
    ~ErrorsSince() { qkzErrors().truncate(depth_); }
    // Leaves out the records that were there before. The stack must not have been truncated below
    // depth_, or the start of the range would lie past its end.
    std::vector<QKZ_ErrorRecord> records() const {
        auto all = qkzErrors().threadStack();
        return std::vector<QKZ_ErrorRecord>(all.begin() + depth_, all.end());
    }

private:
    int depth_;
};

TEST(TimeCodeTest, FromFramesPrintsTheExpectedTimeCode) {
    struct Case {
        int frame;
        float rate;
        bool drop;
        const char* text;
    };
    // In drop-frame counting the first minute of ten has 1800 frames and each of the other nine
    // 1798, so ten minutes take 1800 + 9 x 1798 = 17982 frames and an hour 107892.
    const Case cases[] = {
        {1800, 29.97f, true, "00:01:00;02"},   // first number of a dropped minute is ;02
        {17982, 29.97f, true, "00:10:00;00"},  // tenth minutes keep ;00 and ;01
        {1799, 29.97f, true, "00:00:59;29"},
        {17982 * 6, kNtsc, true, "01:00:00;00"},
        {1800, 59.94f, true, "00:01:00;02"},  // same counting constants at 59.94
        {90000, 25.0f, false, "01:00:00:00"},
        {30, 29.97f, false, "00:00:01:00"},     // without drop frame 29.97 counts 30 per second
        {25, 25.0f, true, "00:00:01:00"},       // drop frame asked at a non-drop rate is ignored
        {1800, 23.976f, true, "00:01:15:00"},   // round(23.976 x 100) is 2398: not a drop rate
        {25 * 3600 * 26, 25.0f, false, "26:00:00:00"},  // no folding to a day here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame << " @ " << c.rate << (c.drop ? " drop" : ""));
        TimeCode tc = framesToTimeCode(c.frame, c.rate, c.drop);
        EXPECT_STREQ(tc.toString(), c.text);
        expectWellFormed(tc);
    }
}

TEST(TimeCodeTest, ToFramesCountsDroppedNumbersAsTheNextOne) {
    struct Case {
        TimeCode tc;
        float rate;
        int frames;
    };
    // Numbers ;00 and ;01 of a dropped minute give the frame of ;02, so three time codes share
    // 1800. Minute 10 drops nothing, and its ;01 is 17982 + 1.
    const Case cases[] = {
        {TimeCode(true, 0, 1, 0, 2), 29.97f, 1800},
        {TimeCode(true, 0, 1, 0, 0), 29.97f, 1800},  // ;00 of a dropped minute does not exist
        {TimeCode(true, 0, 1, 0, 1), 29.97f, 1800},
        {TimeCode(true, 0, 10, 0, 0), 29.97f, 17982},
        {TimeCode(true, 0, 10, 0, 1), 29.97f, 17983},
        {TimeCode(false, 1, 0, 0, 0), 25.0f, 90000},
        {TimeCode(false, 0, 0, 1, 0), 29.97f, 30},
        {TimeCode(true, 0, 1, 0, 0), 25.0f, 1500},  // the drop flag means nothing at 25
        {TimeCode(), 29.97f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tc.toString() << " @ " << c.rate);
        EXPECT_EQ(c.tc.toFrames(c.rate), c.frames);
    }
}

TEST(TimeCodeTest, FramesRoundTripOverADay) {
    struct Rate {
        float rate;
        bool drop;
    };
    for (Rate r : {Rate{29.97f, true}, Rate{kNtsc, true}, Rate{59.94f, true}, Rate{25.0f, false},
                   Rate{29.97f, false}, Rate{24.0f, false}}) {
        SCOPED_TRACE(testing::Message() << r.rate << (r.drop ? " drop" : ""));
        // A drop-frame day has 2589408 frames. Otherwise the rate is rounded, so 29.97 counts 30 x
        // 86400 = 2592000.
        const int day = r.drop ? 17982 * 6 * 24 : 24 * 3600 * static_cast<int>(r.rate + 0.5f);
        // Zero lies below even frame 0, whose packed value is 4096, so the first comparison holds.
        uint32_t previousValue = 0;
        // 7 has no common factor with 24, 25 or 30, so the walk meets each picture number while
        // testing a seventh of the frames.
        for (int f = 0; f < day; f += 7) {
            TimeCode tc = framesToTimeCode(f, r.rate, r.drop);
            ASSERT_EQ(tc.toFrames(r.rate), f) << tc.toString();
            ASSERT_EQ(tc.isDropFrame(), r.drop);
            ASSERT_LT(tc.getHours(), 24);
            ASSERT_TRUE(TimeCode::isValidTimeCode(tc.toString(), r.rate)) << tc.toString();
            // Packed values grow with the frame number.
            ASSERT_GT(tc.getValue(), previousValue);
            previousValue = tc.getValue();
        }
    }
}

TEST(TimeCodeTest, SecondsConversions) {
    TimeCode tc;
    tc.fromSeconds(1.0, 25.0f, false);
    EXPECT_STREQ(tc.toString(), "00:00:01:00");
    tc.fromSeconds(59.999, 25.0f, false);  // 1499.975 + 0.005 truncates to 1499
    EXPECT_EQ(tc.toFrames(25.0f), 1499);

    // These two results need a division by 29.97 in double precision. The float 29.97f widened to
    // double is about 29.9699993 and would give 100.0000023 here.
    EXPECT_EQ(framesToTimeCode(2997, 29.97f, false).toSeconds(29.97f), 100.0);
    EXPECT_DOUBLE_EQ(framesToTimeCode(1800, 29.97f, true).toSeconds(29.97f), 1800 / 29.97);
    EXPECT_EQ(TimeCode(false, 0, 0, 2, 0).toSeconds(25.0f), 2.0);
}

TEST(TimeCodeTest, ZeroRateLeavesTheTimeCodeAlone) {
    TimeCode tc(false, 1, 2, 3, 4);
    const uint32_t before = tc.getValue();
    tc.fromFrames(1234, 0.0f, false);
    // 0.004 x 100 is 0.4, which rounds to 0, so this rate counts as zero too.
    tc.fromFrames(1234, 0.004f, true);
    tc.fromSeconds(10.0, 0.0f, false);
    EXPECT_EQ(tc.getValue(), before);
    // The result is defined as 0 instead of coming from a division by zero.
    EXPECT_EQ(tc.toSeconds(0.0f), 0.0);
}

TEST(TimeCodeTest, Wrap24FoldsHoursAndKeepsTheDropFlag) {
    TimeCode late(true, 25, 0, 0, 0);
    TimeCode folded = late.wrap24();
    EXPECT_STREQ(folded.toString(), "01:00:00;00");
    EXPECT_TRUE(folded.isDropFrame());
    expectWellFormed(folded);

    TimeCode early(false, 23, 59, 59, 24);
    // Hours already below 24 come back unchanged.
    EXPECT_EQ(early.wrap24(), early);
    // 31 is the largest hour the five-bit field holds, and 31 - 24 = 7.
    EXPECT_EQ(TimeCode(false, 31, 1, 2, 3).wrap24(), TimeCode(false, 7, 1, 2, 3));
}

TEST(TimeCodeTest, PackedLayout) {
    TimeCode zero;
    // Only the marker, bit 12, is set.
    EXPECT_EQ(zero.getValue(), 4096u);
    EXPECT_STREQ(zero.toString(), "00:00:00:00");

    TimeCode tc(true, 1, 2, 3, 4);
    // From the bottom: six bits of pictures, six of seconds, the marker, six of minutes, five of
    // hours, and the drop flag at bit 24.
    EXPECT_EQ(tc.getValue(), (1u << 24) | (1u << 19) | (2u << 13) | 0x1000u | (3u << 6) | 4u);
    EXPECT_STREQ(tc.toString(), "01:02:03;04");
    tc.setDropFrame(false);
    EXPECT_STREQ(tc.toString(), "01:02:03:04");

    // Fields beyond their widths are masked; nothing spills above bit 24.
    TimeCode big(true, 99, 99, 99, 99);
    expectWellFormed(big);
    // 99 & 31 is 3 and 99 & 63 is 35: the low bits stay, and nothing is clamped to 23 or 59.
    EXPECT_EQ(big.getHours(), 99 & 31);
    EXPECT_EQ(big.getMinutes(), 99 & 63);
    EXPECT_EQ(big.getPictures(), 99 & 63);
    // For negative and overflowing input only the shape of the packed value is checked, not which
    // time code comes out.
    expectWellFormed(TimeCode(false, -1, -1, -1, -1));
    expectWellFormed(framesToTimeCode(-1, 25.0f, false));
    expectWellFormed(framesToTimeCode(INT_MAX, 29.97f, true));
    expectWellFormed(framesToTimeCode(INT_MIN, -2.0f, false));

    // The GOP header's 25 bits: marker forced, higher bits dropped.
    TimeCode gop = TimeCode::fromPacked(0xFE000000u | (1u << 24) | (5u << 6));
    // The input lacks the marker and sets bits 25 to 31. Of its bits, the drop flag at 24 and the
    // 5 in the seconds field survive.
    EXPECT_STREQ(gop.toString(), "00:00:05;00");
    expectWellFormed(gop);
}

// Across flags a packed comparison would let bit 24 outrank the whole time, making a drop-frame
// code later than any other; comparing seconds avoids that.
TEST(TimeCodeTest, OrderingComparesPackedValuesOrSecondsAt25) {
    // Same drop flag: packed values.
    EXPECT_LT(TimeCode(false, 0, 0, 59, 24), TimeCode(false, 0, 1, 0, 0));
    // The order is strict: a code is not less than its equal, as sorting needs.
    EXPECT_FALSE(TimeCode(false, 0, 1, 0, 0) < TimeCode(false, 0, 1, 0, 0));
    EXPECT_LT(TimeCode(true, 0, 0, 0, 29), TimeCode(true, 0, 0, 1, 0));
    // Different flags: seconds at 25 frames per second (24 pictures is 0.96 s).
    EXPECT_LT(TimeCode(false, 0, 0, 9, 24), TimeCode(true, 0, 0, 10, 0));
    // The reverse has to be false, or each of the two would come before the other.
    EXPECT_FALSE(TimeCode(true, 0, 0, 10, 0) < TimeCode(false, 0, 0, 9, 24));
    // 0:28 is 1.12 s at 25 fps: later than 00:00:01:00 although its packed value is lower.
    EXPECT_LT(TimeCode(true, 0, 0, 1, 0), TimeCode(false, 0, 0, 0, 28));
}

TEST(TimeCodeTest, TextForms) {
    struct Case {
        const char* text;
        const char* printed;
        const char* error;  // message pushed, or null
    };
    // Digits before a lone : or ; fill the fields from the right, so 1000: is 10 seconds and 0
    // pictures. One to eight digits are accepted. The long form reads its digits by place and
    // needs at least 11 characters. In both, a ; before the pictures or at the end sets the drop
    // flag, which survives even when a bad digit zeroes the time. A wrong number of digits in the
    // short form gives the bare message; the other errors quote the text.
    const Case cases[] = {
        {"01:02:03:04", "01:02:03:04", nullptr},
        {"01:02:03;04", "01:02:03;04", nullptr},
        {"01.02.03.04 and more", "01:02:03:04", nullptr},  // separators and tail are not read
        {"12;", "00:00:00;12", nullptr},
        {"1000:", "00:00:10:00", nullptr},
        {"12345678:", "12:34:56:14", nullptr},  // 78 pictures do not fit 6 bits: no range check
        {"", "00:00:00:00", "Invalid TimeCode: "},
        {"01:02:03", "00:00:00:00", "Invalid TimeCode: 01:02:03"},
        {"01:0x:03;04", "00:00:00;00", "Invalid TimeCode: 01:0x:03;04"},
        {":", "00:00:00:00", "Invalid TimeCode"},
        {";", "00:00:00;00", "Invalid TimeCode"},
        {"123456789;", "00:00:00;00", "Invalid TimeCode"},
        {"12a4:", "00:00:00:00", "Invalid TimeCode: 12a4:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Lives for one case, so its destructor removes the record before the next case counts.
        ErrorsSince errors;
        TimeCode tc(c.text);
        expectWellFormed(tc);
        EXPECT_STREQ(tc.toString(), c.printed);
        auto records = errors.records();
        if (c.error == nullptr) {
            EXPECT_TRUE(records.empty());
        } else {
            // Stops the test before records[0] is touched on an empty vector.
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].message, c.error);
            EXPECT_EQ(records[0].className, "TimeCode");
            EXPECT_EQ(records[0].operation, "TimeCode");
        }
    }
    ErrorsSince errors;
    EXPECT_EQ(TimeCode(std::string("00:00:01:00")), TimeCode(false, 0, 0, 1, 0));
    // The cast picks the constructor for C strings. Null gives the zero time code and accounts for
    // the one record counted below.
    EXPECT_EQ(TimeCode(static_cast<const char*>(nullptr)), TimeCode());
    EXPECT_EQ(errors.records().size(), 1u);
}

TEST(TimeCodeTest, IsValidTimeCode) {
    struct Case {
        const char* text;
        float rate;
        bool valid;
        // Kept apart from valid because a false result need not leave a record: a short form with
        // no digits or more than eight pushes one, while values out of range and wrong characters
        // are refused silently.
        bool pushes;
    };
    // Pictures must lie below the rate and hours below 24, in the short form too: 24: means 24
    // pictures and passes at 25, while 24000000: means 24 hours and fails.
    const Case cases[] = {
        {"00:00:00:25", 25.0f, false, false},
        {"00:00:00:24", 25.0f, true, false},
        {"24:00:00:00", 25.0f, false, false},
        {"23:59:59:24", 25.0f, true, false},
        {"00:60:00:00", 25.0f, false, false},
        {"00:00:60:00", 25.0f, false, false},
        {"00:00:00;29", 29.97f, true, false},
        {"00:00:00:29", 25.0f, false, false},
        {"00:00:00:00 ", 25.0f, false, false},  // the full form is exactly 11 characters
        {"00:00:00:0", 25.0f, false, false},
        {"", 25.0f, false, false},
        {"24:", 25.0f, true, false},
        {"25;", 25.0f, false, false},
        {"23595924:", 25.0f, true, false},
        {"24000000:", 25.0f, false, false},
        {"1x:", 25.0f, false, false},
        {":", 25.0f, false, true},
        {"123456789:", 25.0f, false, true},
        {"00:00:00:00", 0.0f, false, false},  // no picture number is below 0 frames per second
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" @ " << c.rate);
        ErrorsSince errors;
        EXPECT_EQ(TimeCode::isValidTimeCode(c.text, c.rate), c.valid);
        auto records = errors.records();
        if (!c.pushes) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].message, "Invalid TimeCode");
            EXPECT_EQ(records[0].className, "TimeCode");
            EXPECT_EQ(records[0].operation, "isValidTimeCode");
        }
    }
}

TEST(TCFrameRateTest, ParseAndPrint) {
    // One object is parsed into again and again, so a step can also show what the previous one
    // left; the order of the calls matters.
    QKZ_TCFrameRate r;
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.rate, -1.0f);
    EXPECT_STREQ(r.toString(), "VIDEO");

    // Leading white space is skipped, d asks for drop frame, and 29.97 is replaced by the float
    // nearest to 30000 / 1001.
    r.parse(" d29.97");
    EXPECT_EQ(r.kind, 1);
    EXPECT_TRUE(r.dropFrame);
    EXPECT_EQ(r.rate, kNtsc);
    EXPECT_STREQ(r.toString(), "d29.97");

    r.parse("\tViDeO");
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.rate, -1.0f);
    EXPECT_TRUE(r.dropFrame);  // left as it was
    EXPECT_STREQ(r.toString(), "VIDEO");

    // Without a d the drop flag is cleared, and letters after the number are ignored.
    r.parse("25fps");
    EXPECT_EQ(r.kind, 1);
    EXPECT_FALSE(r.dropFrame);
    EXPECT_EQ(r.rate, 25.0f);
    EXPECT_STREQ(r.toString(), "25.00");

    r.parse("video ");  // not the word alone: a number that reads as 0
    EXPECT_EQ(r.kind, 1);
    // The 0 is moved up to about 23.976 instead of being kept or refused.
    EXPECT_EQ(r.rate, static_cast<float>(24000.0 / 1001.0));

    // At the other end, a number too large for a float comes down to 60.
    r.parse("d1e300");
    EXPECT_EQ(r.rate, 60.0f);
    EXPECT_TRUE(r.dropFrame);

    // 27.48 is 2.48 away from 25 and 2.49 from 29.97, and the constructor settles on 25. The d is
    // printed even though 25 has no drop-frame counting.
    QKZ_TCFrameRate given(27.48f, true);
    EXPECT_EQ(given.kind, 1);
    EXPECT_EQ(given.rate, 25.0f);
    EXPECT_TRUE(given.dropFrame);
    EXPECT_STREQ(given.toString(), "d25.00");
}

// ffmpeg wrote drop-frame time codes into the GOP headers of a 29.97 fps stream with a group of
// 15 pictures: the n-th GOP starts at frame 15 n.
TEST(TimeCodeTest, GopTimeCodesOfAnNtscStreamCountFramesWithDropFrame) {
    std::vector<uint8_t> data = vantro::test::readFixture("v_ntsc_df.m2v");
    int gops = 0;
    // Four bytes of start code and four of header are read from i, so the loop runs only while
    // eight are left.
    for (size_t i = 0; i + 8 <= data.size(); ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || data[i + 3] != 0xB8) continue;
        const uint8_t* p = &data[i + 4];
        // The 25 bits are three whole bytes and the top bit of the fourth, which lands in bit 0.
        const uint32_t bits = (uint32_t{p[0]} << 17) | (uint32_t{p[1]} << 9) | (uint32_t{p[2]} << 1) | (p[3] >> 7);
        TimeCode tc = TimeCode::fromPacked(bits);
        ASSERT_TRUE(tc.isDropFrame()) << gops;
        ASSERT_EQ(tc.toFrames(29.97f), 15 * gops) << "GOP " << gops << " at " << tc.toString();
        TimeCode again;
        again.fromFrames(15 * gops, 29.97f, true);
        // Encoding the frame number again must give the very bits of the stream, not just an equal
        // frame count.
        ASSERT_EQ(again, tc) << "GOP " << gops;
        ++gops;
    }
    // 70 s at 29.97 fps crosses the first dropped minute (frame 1800, GOP 120).
    EXPECT_GE(gops, 130);
}

// Seeded random mutations of good texts: the readers never read outside the text, always give
// a well-formed time code and push at most one record.
TEST(TimeCodeTest, MutatedTextsAreReadSafely) {
    const std::vector<std::string> seeds = {
        "00:00:00:00", "01:02:03;04", "23:59:59:29", "12;",  "1000:", "12345678:", "",
        ":",           " d29.97",     "video",       "d25",  "VIDEO", "\t59.94",   "1e10",
    };
    // Characters of the accepted forms mixed with foreign ones; 0x80 and 0xFF are negative where
    // char is signed.
    const char alphabet[] = "0123456789:;dDvVideoO.-+e \t\x7f\x80\xff";
    // A fixed seed makes each run try the same texts, so a failure can be repeated.
    std::mt19937 rng(0x7C0DE);
    // n must not be 0, so callers test for an empty text first or add one to its size.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const float rates[] = {25.0f, 29.97f, 0.0f, -3.0f, 1e9f};

    for (int iteration = 0; iteration < 600000; ++iteration) {
        std::string text = seeds[pick(seeds.size())];
        const int edits = 1 + static_cast<int>(pick(4));
        for (int e = 0; e < edits; ++e) {
            // sizeof counts the terminator; without the - 1 a zero byte could enter the text and
            // end it early.
            const char c = alphabet[pick(sizeof alphabet - 1)];
            switch (pick(4)) {
                case 0:
                    if (!text.empty()) text[pick(text.size())] = c;
                    break;
                case 1:
                    text.insert(text.begin() + static_cast<long>(pick(text.size() + 1)), c);
                    break;
                case 2:
                    if (!text.empty()) text.erase(pick(text.size()), 1);
                    break;
                default:
                    // The new length lies between 0 and the present one, so this edit never
                    // lengthens the text.
                    text.resize(pick(text.size() + 1));
                    break;
            }
        }
        // A block of exactly the text and its terminator, so any read beyond it is caught.
        std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        std::memcpy(exact.get(), text.c_str(), text.size() + 1);

        const int depth = qkzErrors().size();
        TimeCode tc(exact.get());
        ASSERT_EQ(tc.getValue() & ~TimeCode::kFieldMask, 0u) << text;
        ASSERT_NE(tc.getValue() & TimeCode::kMarker, 0u) << text;
        ASSERT_TRUE(qkzErrors().sizeAtMost(depth + 1)) << text;
        const bool valid = TimeCode::isValidTimeCode(exact.get(), rates[pick(std::size(rates))]);
        ASSERT_TRUE(qkzErrors().sizeAtMost(depth + 2)) << text;
        // depth was taken before the constructor ran, so a text judged valid must have passed
        // through the constructor silently as well.
        if (valid) {
            ASSERT_TRUE(qkzErrors().sizeAtMost(depth)) << "valid text pushed: " << text;
        }
        QKZ_TCFrameRate r;
        r.parse(exact.get());
        ASSERT_TRUE(r.kind == 0 || r.kind == 1) << text;
        // The word VIDEO keeps the rate at -1; a number, however wild, has to end between 23 and
        // 60.
        ASSERT_TRUE(r.kind == 0 ? r.rate == -1.0f : r.rate >= 23.0f && r.rate <= 60.0f) << text;
        ASSERT_NE(r.toString(), nullptr);
        // Keeps the shared stack from growing over 600000 rounds and gives the next one a fresh
        // count.
        qkzErrors().truncate(depth);
    }
}

}  // namespace
