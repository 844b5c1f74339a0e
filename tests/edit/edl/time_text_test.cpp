// Time texts against a rate, a start frame and a player offset: the forms, the range guards,
// and the same answers whatever the process locale is.
#include "edit/edl/EDLEntry.h"

#include "edit/edl/facts_support.h"
#include "kernel/TextFormat.h"

#include <clocale>
#include <random>

using namespace vantro::test;

// The refusals' texts.
#define BAD_TIME "Invalid time spec" "ification "
// Adjacent literals join at compile time, so BAD_FRAME "-3" is the one text "Invalid framenumber
// specification -3".
#define BAD_FRAME "Invalid framenumber spec" "ification "

namespace {

// A refusal and an unset text both yield TimeCode::kZero and differ only in the error record, so
// expected must tell null from "".
struct Case {
    const char* text;
    float rate;
    bool drop;
    // Added to frame counts and mps times, not to written time codes: "0" with 90000 at 25 is
    // 90000 / 25 = 3600 s, hence 01:00:00:00.
    int start;
    // Seconds taken off an mps time: (12.5 - 0.5) * 25 = 300. "0.1mps" less 0.2 would fall below
    // zero and is refused.
    float offset;
    const char* expected;  // time code text, "" for unset, or null when refused
    const char* message;   // the record of a refusal
};

// "1030:" is read as 10 seconds and 30 frames, so it fails at 25. "3000000" at 25 would be
// 33:20:00:00, past the last frame 31:59:59:24. With drop, frame 1800 opens the second minute,
// whose labels 00 and 01 are skipped, hence ;02.
const Case kCases[] = {
    {"50", 25, false, 0, 0, "00:00:02:00", nullptr},
    {"2s", 25, false, 0, 0, "00:00:02:00", nullptr},
    {"2.5s", 25, false, 0, 0, "00:00:02:12", nullptr},  // trunc(62.5 + 0.005) = 62
    {"750.9", 25, false, 0, 0, "00:00:30:00", nullptr},
    {"", 25, false, 0, 0, "", nullptr},
    {"0", 25, false, 90000, 0, "01:00:00:00", nullptr},
    {"00:00:10:00", 25, false, 90000, 0, "00:00:10:00", nullptr},  // a time code stays as written
    {"12.5mps", 25, false, 0, 0.5f, "00:00:12:00", nullptr},         // frame 300
    {"12.5mps", 25, false, 900000, 0.5f, "10:00:12:00", nullptr},
    {"1000:", 25, false, 0, 0, "00:00:10:00", nullptr},  // the digit form
    {"00:00:10:24", 25, false, 0, 0, "00:00:10:24", nullptr},
    {"00:00:10:29", 29.97f, false, 0, 0, "00:00:10:29", nullptr},
    {"00:00:10:30", 25, false, 0, 0, nullptr,
     "Invalid TimeCode: 00:00:10:30 (at 25 frames a second the frames run 00 to 24)"},
    {"00:00:10:24", 23.976f, false, 0, 0, nullptr,
     "Invalid TimeCode: 00:00:10:24 (at 23.98 frames a second the frames run 00 to 23)"},
    {"1030:", 25, false, 0, 0, nullptr, "Invalid TimeCode: 1030: (at 25 frames a second the frames run 00 to 24)"},
    {"00:60:00:00", 25, false, 0, 0, nullptr, "Invalid TimeCode: 00:60:00:00 (minutes and seconds run 00 to 59)"},
    {"00:00:60:00", 25, false, 0, 0, nullptr, "Invalid TimeCode: 00:00:60:00 (minutes and seconds run 00 to 59)"},
    {"00:00:10;00", 25, false, 0, 0, "00:00:10:00", nullptr},       // drop flag follows the rate
    {"00:01:00:02", 29.97f, true, 0, 0, "00:01:00;02", nullptr},
    {"1800", 29.97f, true, 0, 0, "00:01:00;02", nullptr},
    {"1,5s", 25, false, 0, 0, nullptr, BAD_TIME "1,5s"},
    {"-3", 25, false, 0, 0, nullptr, BAD_FRAME "-3"},
    {"+3", 25, false, 0, 0, nullptr, BAD_FRAME "+3"},
    {"1.2.3s", 25, false, 0, 0, nullptr, BAD_TIME "1.2.3s"},
    {"12x", 25, false, 0, 0, nullptr, BAD_FRAME "12x"},
    {"00:75:00:00", 25, false, 0, 0, nullptr, "Invalid TimeCode: 00:75:00:00"},
    {"99:00:00:00", 25, false, 0, 0, nullptr, "Invalid TimeCode: 99:00:00:00"},
    {"3000000", 25, false, 0, 0, nullptr, BAD_FRAME "3000000"},
    {"0.1mps", 25, false, 0, 0.2f, nullptr, BAD_TIME "0.1mps"},
    {"99999999999999999999s", 25, false, 0, 0, nullptr, BAD_TIME "99999999999999999999s"},
    {"ab:cd:ef:gh", 25, false, 0, 0, nullptr, "Invalid TimeCode: ab:cd:ef:gh"},
};

// Checks each row against the table and also returns the values and records as one flat list, so
// that runs under two locales can be compared whole.
std::vector<std::string> runTable() {
    std::vector<std::string> seen;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        Records records;
        const TimeCode tc = QKZ_EDLEntry::parseTimeCode(c.text, c.rate, c.drop, c.start, c.offset);
        const std::vector<QKZ_ErrorRecord> r = records.take();
        if (!c.expected) {
            EXPECT_EQ(tc.getValue(), TimeCode::kZero);
            EXPECT_EQ(r.size(), 1u);
            // Keeps r[0] from being read on an empty vector. An ASSERT cannot do this here, since
            // it returns void and this function returns a list.
            if (r.size() != 1u) continue;
            EXPECT_EQ(r[0].message, c.message);
        } else {
            EXPECT_TRUE(r.empty());
            if (*c.expected) {
                EXPECT_EQ(std::string(tc.toString()), c.expected);
            } else {
                EXPECT_EQ(tc.getValue(), TimeCode::kZero);
            }
        }
        seen.push_back(std::to_string(tc.getValue()));
        // The class and operation names have no column in the table; they are only compared
        // between the two runs.
        for (const auto& rec : r) seen.push_back(rec.message + "|" + rec.className + "|" + rec.operation);
    }
    return seen;
}

// Restores the process locale when a test ends.
class LocaleGuard {
public:
    // A null argument queries the locale without changing it. The name is copied because a later
    // setlocale call may overwrite the returned string.
    LocaleGuard() : saved_(std::setlocale(LC_ALL, nullptr)) {}
    ~LocaleGuard() { std::setlocale(LC_ALL, saved_.c_str()); }

private:
    std::string saved_;
};

}  // namespace

TEST(TimeText, FormsAndRangesTheSameInEveryLocale) {
    LocaleGuard guard;
    std::setlocale(LC_ALL, "C");
    const std::vector<std::string> c = runTable();
    // On failure setlocale leaves the locale as it was, so without this stop the second run would
    // repeat the "C" run and prove nothing.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the de_DE.UTF-8 locale is missing (localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
    EXPECT_EQ(runTable(), c);
    // German writes a decimal comma, so formatting that followed the locale would give "29,97"
    // here and "2,500000s" below.
    EXPECT_EQ(qkz::formatC("%.2f", 29.97), "29.97");
    EXPECT_EQ(QKZ_TCFrameRate(29.97f, true).toString(), std::string("d29.97"));
    QKZ_BlankEntry blank(QKZ_EDIT_VA, 2.5, QKZ_TCFrameRate());
    EXPECT_EQ(blank.srcInText, "0s");
    EXPECT_EQ(blank.srcOutText, "2.500000s");
}

TEST(TimeText, LastFrameAndClamp) {
    // One frame short of 32 hours: 32 * 3600 * 25 - 1 = 2879999.
    EXPECT_EQ(qkz_edl::lastFrame(25, false), ((31 * 60 + 59) * 60 + 59) * 25 + 24);
    EXPECT_EQ(std::string(qkz_edl::timeCodeOfFrame(-5, 25, false).toString()), "00:00:00:00");
    // The low 32 bits of 2^40 are all zero, so a cut to 32 bits before the clamp would give the
    // first frame instead of the last.
    EXPECT_EQ(std::string(qkz_edl::timeCodeOfFrame(int64_t(1) << 40, 25, false).toString()), "31:59:59:24");
    EXPECT_EQ(std::string(qkz_edl::timeCodeOfFrame(int64_t(1) << 40, 29.97f, true).toString()), "31:59:59;29");
}

// Arbitrary texts: either one record and 4096, or none and fields within their widths.
TEST(TimeText, SeededArbitraryTexts) {
    // The fixed seed and the plain remainders below repeat the same texts on every run, so a
    // failure can be reproduced.
    std::mt19937 rng(20261214);
    const char alphabet[] = "0123456789.:;smp -+,x\t";
    const float rates[] = {25.0f, 29.97f, 23.976f, 59.94f};
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int n = int(rng() % 14);
        // The -1 leaves out the literal's terminating zero.
        for (int k = 0; k < n; ++k) text += alphabet[rng() % (sizeof alphabet - 1)];
        const float rate = rates[rng() % 4];
        const bool drop = rate != 25.0f && rate != 23.976f;
        const int start = rng() % 2 ? 0 : 900000;
        const float offset = rng() % 2 ? 0.0f : 0.5f;
        Records records;
        const TimeCode tc = QKZ_EDLEntry::parseTimeCode(text, rate, drop, start, offset);
        const size_t pushed = records.take().size();
        if (pushed > 0) {
            ASSERT_EQ(pushed, 1u) << text;
            ASSERT_EQ(tc.getValue(), TimeCode::kZero) << text;
        } else {
            // These bounds are looser than the range rules: 60 minutes is refused in the table
            // above, yet 63 would pass here.
            ASSERT_LE(tc.getHours(), 31) << text;
            ASSERT_LE(tc.getMinutes(), 63) << text;
            ASSERT_LE(tc.getSeconds(), 63) << text;
            ASSERT_LE(tc.getPictures(), 63) << text;
        }
    }
}
