/*
 * Checks a set of typed key and value entries and its text form: a "# title" line, then one line
 * per entry with the key, an equals sign, a type letter (I, L, S or D) and the value. Two helpers
 * carry a set to text and back, and many tests compare the text or the values that return. The
 * changed flag ties the calls together: a store raises it, a successful write clears it, and an
 * unchanged set writes nothing. A test that wants the text again must therefore store something
 * first, even under a key that is present, which leaves the old value in place.
 */
#include "kernel/Properties.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <locale>
#include <random>
#include <sstream>
#include <string>

namespace {

// Takes the set by plain reference because writing clears its changed flag; a second call without
// a store in between returns an empty string.
std::string writeText(QKZ_Properties& p) {
    std::ostringstream out;
    p.write(out);
    return out.str();
}

// The set starts with the title "before", which stays if the text has no title line of its own.
QKZ_Properties readText(const std::string& text) {
    QKZ_Properties p("before");
    std::istringstream in(text);
    p.read(in);
    return p;
}

TEST(PropertiesTest, WritesTitleThenEntriesInKeyOrderAndOnlyWhenChanged) {
    QKZ_Properties p("name");
    p.setInt("b", 2);
    p.setString("a", "x");
    p.setInt64("c", -1);
    EXPECT_TRUE(p.isChanged());
    // Stored as b, a, c but written in key order.
    EXPECT_EQ(writeText(p), "# name\na=Sx\nb=I2\nc=L-1\n");
    EXPECT_FALSE(p.isChanged());
    EXPECT_EQ(writeText(p), "");

    // Storing over a present key leaves its value but still marks the set changed.
    p.setInt("b", 7);
    EXPECT_EQ(p.getInt("b"), 2);
    EXPECT_EQ(writeText(p), "# name\na=Sx\nb=I2\nc=L-1\n");
}

TEST(PropertiesTest, EverySetterKeepsThePresentValueAndMarksTheSetChanged) {
    QKZ_Properties p("t");
    p.setInt("i", 5);
    p.setInt64("l", INT64_MIN);
    p.setString("s", "first");
    p.makeEntry("d", QKZ_Property::fromDouble(2.5));
    // This first write clears the flag, so the first case below starts from an unchanged set and
    // must raise the flag itself.
    std::ostringstream sink;
    p.write(sink);
    ASSERT_FALSE(p.isChanged());

    struct Case {
        const char* what;
        std::function<void(QKZ_Properties&)> store;
    };
    const Case cases[] = {
        {"setInt", [](QKZ_Properties& q) { q.setInt("i", 6); }},
        {"setInt64", [](QKZ_Properties& q) { q.setInt64("l", 1); }},
        {"setString", [](QKZ_Properties& q) { q.setString("s", "second"); }},
        {"makeEntry", [](QKZ_Properties& q) { q.makeEntry("d", QKZ_Property::fromDouble(9.0)); }},
        {"makeEntry of another type", [](QKZ_Properties& q) { q.makeEntry("i", QKZ_Property::fromString("z")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.store(p);
        EXPECT_TRUE(p.isChanged());
        // Called only to clear the flag for the next case; the text piling up in sink is not
        // looked at.
        p.write(sink);
        EXPECT_FALSE(p.isChanged());
    }
    EXPECT_EQ(p.getInt("i"), 5);
    EXPECT_EQ(p.getInt64("l"), INT64_MIN);
    EXPECT_EQ(p.getString("s"), "first");
    EXPECT_EQ(p.getDouble("d"), 2.5);
    // The last case offered a string under "i"; the entry keeps its type as well as its value.
    EXPECT_EQ(p.getEntries().at("i").type, QKZ_Property::kInt);
}

TEST(PropertiesTest, MissingKeysGiveNeutralValues) {
    QKZ_Properties p("t");
    p.setString("s", "v");
    EXPECT_FALSE(p.has("x"));
    EXPECT_EQ(p.getInt("x"), 0);
    EXPECT_EQ(p.getInt64("x"), 0);
    EXPECT_EQ(p.getDouble("x"), 0.0);
    EXPECT_EQ(p.getString("x"), "");
    EXPECT_EQ(p.getInt("s"), 0);  // only the field of the entry's type is set
}

TEST(PropertiesTest, ReadTakesTitleAndSkipsWhatIsNoEntry) {
    // The line is split at its first equals sign, so the value of "s" keeps its later one and its
    // spaces. Q is no known type and "z=" has no type letter, so both are dropped, while "y=S" is
    // a valid empty string. A line starting with # after the title is skipped even if it looks
    // like an entry.
    QKZ_Properties p = readText(
        "# title\n"
        "x=Q12\n"
        "no equals sign\n"
        "# a comment=I3\n"
        "y=S\n"
        "z=\n"
        "k=I1\n"
        "k=I2\n"
        "=I4\n"
        "s=S a=b # c \n"
        "w=I5");  // no line feed at the end
    EXPECT_EQ(p.getName(), "title");
    EXPECT_FALSE(p.isChanged());
    EXPECT_FALSE(p.has("x"));
    EXPECT_FALSE(p.has("z"));
    EXPECT_FALSE(p.has("# a comment"));
    ASSERT_TRUE(p.has("y"));
    EXPECT_EQ(p.getEntries().at("y").type, QKZ_Property::kString);
    EXPECT_EQ(p.getString("y"), "");
    EXPECT_EQ(p.getInt("k"), 1);  // the first line of a key wins
    EXPECT_EQ(p.getInt(""), 4);
    EXPECT_EQ(p.getString("s"), " a=b # c ");
    EXPECT_EQ(p.getInt("w"), 5);
    // The entries are the empty key, k, s, w and y.
    EXPECT_EQ(p.getEntries().size(), 5u);

    // The title comes back unchanged when the set is written again.
    p.setInt("w", 0);
    EXPECT_EQ(writeText(p).substr(0, 8), "# title\n");
}

TEST(PropertiesTest, ReadReplacesEntriesAndTakesAnUntitledFirstLineAsEntry) {
    QKZ_Properties p("kept");
    p.setInt("old", 1);
    std::istringstream in("a=I1\r\nb=Sx\r\n");
    p.read(in);
    EXPECT_FALSE(p.isChanged());
    // Reading drops what the set held before, but the title changes only if the text brings one.
    EXPECT_FALSE(p.has("old"));
    EXPECT_EQ(p.getName(), "kept");
    EXPECT_EQ(p.getInt("a"), 1);
    EXPECT_EQ(p.getString("b"), "x");  // a CR LF line end is one line end
}

TEST(PropertiesTest, ValueTextsConvertLikeTheCLibraryClamped) {
    // One line of text and what each of the three numeric getters must return for it. Only the
    // getter that matches the type letter may give something other than zero.
    struct Case {
        const char* line;
        int32_t i;
        int64_t l;
        double d;
    };
    // Leading spaces are skipped and junk after the number is ignored; no digits at all give 0.
    // Values out of range stop at the nearest limit: I99999999999 becomes 2147483647. A double
    // that is too large becomes HUGE_VAL.
    const Case cases[] = {
        {"v=I42", 42, 0, 0},
        {"v=I  -17xyz", -17, 0, 0},
        {"v=Iabc", 0, 0, 0},
        {"v=I+8", 8, 0, 0},
        {"v=I99999999999", INT32_MAX, 0, 0},
        {"v=I-99999999999999999999999", INT32_MIN, 0, 0},
        {"v=L1048576", 0, 1048576, 0},
        {"v=L 9223372036854775807", 0, INT64_MAX, 0},
        {"v=L99999999999999999999", 0, INT64_MAX, 0},
        {"v=L-9223372036854775809", 0, INT64_MIN, 0},
        {"v=L", 0, 0, 0},
        {"v=D0.1", 0, 0, 0.1},
        {"v=D -2.5e3junk", 0, 0, -2500.0},
        {"v=Dpoint", 0, 0, 0.0},
        {"v=D1e999", 0, 0, HUGE_VAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        QKZ_Properties p = readText(std::string("# t\n") + c.line + "\n");
        ASSERT_TRUE(p.has("v"));
        EXPECT_EQ(p.getInt("v"), c.i);
        EXPECT_EQ(p.getInt64("v"), c.l);
        EXPECT_EQ(p.getDouble("v"), c.d);
    }
}

// 16 significant digits give back every double that came from a decimal of up to 15 digits.
TEST(PropertiesTest, DoublesWriteSixteenDigitsAndReadBack) {
    QKZ_Properties p("d");
    p.makeEntry("a", QKZ_Property::fromDouble(0.1));
    p.makeEntry("b", QKZ_Property::fromDouble(1.0 / 3.0));
    p.makeEntry("c", QKZ_Property::fromDouble(-1234.56789012345));
    p.makeEntry("d", QKZ_Property::fromDouble(6.02214076e23));
    std::string text = writeText(p);
    // Sixteen digits give a plain 0.1 here; seventeen would give 0.10000000000000001.
    EXPECT_NE(text.find("a=D0.1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("b=D0.3333333333333333\n"), std::string::npos) << text;
    QKZ_Properties q = readText(text);
    for (const char* key : {"a", "b", "c", "d"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(q.getEntries().at(key).type, QKZ_Property::kDouble);
        // Compared exactly, without a tolerance: the text must bring back the very same double.
        EXPECT_EQ(q.getDouble(key), p.getDouble(key));
    }
}

// A stream whose locale groups thousands and uses a decimal comma changes nothing.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character with value 3, not the digit: groups of three, so 1048576 would come out as
    // 1.048.576.
    std::string do_grouping() const override { return "\3"; }
};

TEST(PropertiesTest, TextFormIgnoresTheStreamLocale) {
    QKZ_Properties p("n");
    p.setInt64("filesize", 1048576);
    p.setInt("i", 123456);
    p.makeEntry("r", QKZ_Property::fromDouble(2997.25));
    std::ostringstream out;
    // The locale takes ownership of the facet and deletes it, so there is no delete here.
    out.imbue(std::locale(std::locale::classic(), new CommaPunct));
    out.precision(2);
    // With these settings a plain insertion of 2997.25 would print 2.997,25.
    out << std::fixed;
    p.write(out);
    EXPECT_EQ(out.str(), "# n\nfilesize=L1048576\ni=I123456\nr=D2997.25\n");
}

TEST(PropertiesTest, FailedWriteKeepsTheSetChanged) {
    QKZ_Properties p("n");
    p.setInt("a", 1);
    std::ostringstream out;
    // Set before the write, so every insertion fails. The flag must stay up, so that a later write
    // to a working stream still puts out the data.
    out.setstate(std::ios::badbit);
    p.write(out);
    EXPECT_FALSE(out.good());
    EXPECT_TRUE(p.isChanged());
}

TEST(PropertiesTest, FormatHelpersCutAt127Characters) {
    EXPECT_STREQ(formatNumber("%05d", 42), "00042");
    EXPECT_STREQ(formatNumber("pts=%d", -7).c_str(), "pts=-7");
    EXPECT_EQ(formatDouble("%.2f", 29.97f).str(), "29.97");
    EXPECT_STREQ(formatText("%.3e", 12345.678), "1.235e+04");
    // Uncut this would be 199 zeros and a 1. The cut at 127 loses the 1, leaving only zeros.
    std::string longText = formatNumber("%0200d", 1).str();
    EXPECT_EQ(longText.size(), 127u);
    EXPECT_EQ(longText, std::string(127, '0'));
    std::ostringstream out;
    out << formatNumber("[%d]", 3);
    EXPECT_EQ(out.str(), "[3]");
}

// Random mutations of a valid text: reading never crashes, and the text form of what was read
// settles after one more round trip.
TEST(PropertiesTest, RandomMutationsOfTheTextReadSafely) {
    const std::string seed =
        "# MPEG Properties for clip.mpg\n"
        "audparam_bitrate=I192000\n"
        "filesize=L1048576\n"
        "hotnav_bytes_per_videoframe=D12345.678\n"
        "mpeg_format=I4\n"
        "name=Sclip one\n"
        "vidbs_first_pts=L8589934000\n";
    // There is a zero byte in the middle, so the length has to come from sizeof, less one for the
    // terminator; strlen would stop early.
    const char alphabet[] = "=#\n\r\0 -+.eE0123456789ILDSQxnaif";
    // The fixed seed makes a failing run number repeatable.
    std::mt19937 rng(20240107);
    auto roundTrip = [](const std::string& text) {
        QKZ_Properties p = readText(text);
        // A set just read counts as unchanged and would write nothing.
        p.setInt("__mark", 0);  // make sure the set is written
        return writeText(p);
    };
    for (int run = 0; run < 30000; ++run) {
        std::string text = seed;
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length, which lets an insertion append; the other edits
            // check for it and do nothing there.
            size_t pos = text.empty() ? 0 : rng() % (text.size() + 1);
            char c = (rng() % 4 == 0) ? static_cast<char>(rng() & 0xFF)
                                      : alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 4) {
            case 0:
                text.insert(pos, 1, c);
                break;
            case 1:
                if (pos < text.size()) text.erase(pos, 1 + rng() % 5);
                break;
            case 2:
                if (pos < text.size()) text[pos] = c;
                break;
            default:
                // Repeats up to 23 characters in front of themselves, which can double keys,
                // equals signs and line ends.
                if (pos < text.size()) text.insert(pos, text.substr(pos, rng() % 24));
                break;
            }
        }
        std::string once = roundTrip(text);
        std::string twice = roundTrip(once);
        // The first two texts may differ from each other; from the second on the text must stay
        // the same.
        ASSERT_EQ(roundTrip(twice), twice) << "run " << run << ", mutated text:\n" << text;
    }
}

}  // namespace
