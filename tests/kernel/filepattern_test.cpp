/*
 * Tests how a file specification becomes a list of names. A number pattern with a range, such as
 * "f%d.jpg,1,2", is formatted for each number; pseudo names are taken as they are; anything else
 * goes to a wildcard search in the file system. The lower-level checks of patterns, formatting and
 * matching are tested on their own as well, and a random test then uses them to judge what the
 * factory returns.
 */
#include "kernel/ErrorStack.h"
#include "kernel/FileUtil.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads by index, which leaves the position used by next() alone.
std::vector<std::string> namesOf(QKZ_FilenameFactory& f) {
    std::vector<std::string> names;
    for (int i = 0; i < f.size(); ++i) names.push_back(f.get(i));
    return names;
}

// A new factory for each call keeps the names of one specification apart from those of another.
std::vector<std::string> expand(const std::string& spec) {
    QKZ_FilenameFactory f;
    f.addFilePattern(spec);
    return namesOf(f);
}

TEST(NumberPattern, OnlyOneIntegerConversionAndPercentSignsAreAccepted) {
    struct Case {
        std::string pattern;
        int conversions;
    };
    // The result is 1 for a single integer conversion, 0 for none and -1 for a refused pattern.
    // "%%" is a literal percent sign and isn't counted. A star, a length modifier, "%s" or "%n"
    // would make the formatter read or write an argument other than the one int it is given. The
    // last pattern has a zero byte in the middle, so the check must cover the string's full length
    // and not stop there.
    for (const Case& c : std::vector<Case>{{"f%03d.jpg", 1},     {"%-+ #0d", 1},  {"%5.3x", 1},
                                           {"%i%%", 1},          {"%X", 1},       {"%o", 1},
                                           {"%u", 1},            {"100%%.jpg", 0}, {"plain", 0},
                                           {"%s", -1},           {"%n%d", -1},    {"a%d%d", -1},
                                           {"%*d", -1},          {"%lld", -1},    {"%hd", -1},
                                           {"%", -1},            {"%5", -1},      {"%.d%s", -1},
                                           {std::string("%d\0%d", 5), -1}}) {
        EXPECT_EQ(qkz::checkNumberPattern(c.pattern), c.conversions) << c.pattern;
    }

    std::string out = "unchanged";
    EXPECT_TRUE(qkz::formatNumberPattern("out%02d.jpg", 7, out));
    EXPECT_EQ(out, "out07.jpg");
    EXPECT_TRUE(qkz::formatNumberPattern("%x%%", -1, out));
    // -1 is formatted as a 32-bit unsigned value, and "%%" shrinks to one sign.
    EXPECT_EQ(out, "ffffffff%");
    EXPECT_TRUE(qkz::formatNumberPattern("same.jpg", 3, out));
    EXPECT_EQ(out, "same.jpg");
    // Reset so that the check after the refusals shows that they leave the output untouched.
    out = "unchanged";
    EXPECT_FALSE(qkz::formatNumberPattern("%s", 1, out));
    EXPECT_FALSE(qkz::formatNumberPattern("%256d", 1, out));
    EXPECT_FALSE(qkz::formatNumberPattern("%.999999999d", 1, out));
    // A name may have at most 255 characters: 250 letters plus 6 digits make 256 and are refused,
    // while 5 digits just fit.
    EXPECT_FALSE(qkz::formatNumberPattern(std::string(250, 'a') + "%06d", 1, out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(qkz::formatNumberPattern(std::string(250, 'a') + "%05d", 1, out));
    EXPECT_EQ(out.size(), 255u);
}

TEST(FilenameFactory, PatternsPseudoNamesAndRefusedConversions) {
    struct Case {
        std::string spec;
        std::vector<std::string> names;
    };
    // The range may run downwards, include negative numbers and have a space before a number. A
    // bound that doesn't fit an int, or a missing second bound, makes the specification an
    // ordinary search name.
    for (const Case& c : std::vector<Case>{
             {"f%03d.jpg,3,1", {"f003.jpg", "f002.jpg", "f001.jpg"}},
             {"f%d.jpg,5,5", {"f5.jpg"}},
             {"f%d.jpg,-1,1", {"f-1.jpg", "f0.jpg", "f1.jpg"}},
             {"f%d.jpg, 1,2", {"f1.jpg", "f2.jpg"}},
             {"_#QKZ#_COLOR_1_2_3", {"_#QKZ#_COLOR_1_2_3"}},
             {"_#qkz#_black", {"_#qkz#_black"}},
             // Refused or incomplete number patterns go on to the search, which finds nothing.
             {"f.jpg,1,2", {}},
             {"%s,1,2", {}},
             {"%n%d,1,2", {}},
             {"a%d%d,1,2", {}},
             {"%*d,1,2", {}},
             {"%lld,1,2", {}},
             {"f%d.jpg,1", {}},
             {"f%d.jpg,1,99999999999", {}},
             {"no-such-file-anywhere.mpg", {}},
             {"no-such-*.mpg", {}},
         }) {
        EXPECT_EQ(expand(c.spec), c.names) << c.spec;
    }
}

TEST(FilenameFactory, TooLargeARangeAddsNothingAndPushesARecord) {
    const int depth = qkzErrors().size();
    // Both ends count, so this asks for 2,000,001 names. The whole range is refused, with no
    // partial list.
    EXPECT_TRUE(expand("x%d,0,2000000").empty());
    auto records = qkzErrors().threadStack();
    ASSERT_EQ(static_cast<int>(records.size()), depth + 1);
    EXPECT_EQ(records.back().message, "Too many file names in x%d,0,2000000");
    EXPECT_EQ(records.back().className, "FilenameFactory");
    EXPECT_EQ(records.back().operation, "addFilePattern");
    qkzErrors().truncate(depth);
    // A million names are still allowed.
    EXPECT_EQ(expand("%d,1,1000000").size(), 1000000u);
    EXPECT_EQ(qkzErrors().size(), depth);
}

TEST(FilenameFactory, NextGetAndClear) {
    QKZ_FilenameFactory f;
    EXPECT_EQ(f.next(), "");
    f.addFilePattern("a%d,1,2");
    f.addFilePattern("_#QKZ#_x");
    EXPECT_EQ(f.size(), 3);
    EXPECT_EQ(f.next(), "a1");
    EXPECT_EQ(f.next(), "a2");
    EXPECT_EQ(f.next(), "_#QKZ#_x");
    EXPECT_EQ(f.next(), "");
    EXPECT_EQ(f.get(-1), "");
    EXPECT_EQ(f.get(3), "");
    EXPECT_EQ(f.get(2), "_#QKZ#_x");
    // Clearing also resets the reading position: next() was at the end, yet it returns the first
    // name added afterwards.
    f.clear();
    EXPECT_EQ(f.size(), 0);
    f.addFilePattern("b%d,1,1");
    EXPECT_EQ(f.next(), "b1");
}

TEST(Glob, MatchesTheLastComponentInByteOrder) {
    const vantro::test::TempDir scratch("glob");
    const std::string dir = scratch.path();
    for (const char* name : {"clip[1].mpg", "b.mpg", "B.mpg", "a.mpg", "a.m2v", "ab.mpg"})
        std::ofstream(dir + "/" + name) << "x";
    // A folder whose name matches is listed like a file.
    fs::create_directory(dir + "/c.mpg");

    // Order is by byte value: "B" (0x42) comes before "a" (0x61), and "a.mpg" before "ab.mpg"
    // because "." (0x2E) is lower than "b".
    EXPECT_EQ(expand(dir + "/*.mpg"), (std::vector<std::string>{dir + "/B.mpg", dir + "/a.mpg", dir + "/ab.mpg",
                                                               dir + "/b.mpg", dir + "/c.mpg",
                                                               dir + "/clip[1].mpg"}));
    EXPECT_EQ(expand(dir + "/?.mpg"),
              (std::vector<std::string>{dir + "/B.mpg", dir + "/a.mpg", dir + "/b.mpg", dir + "/c.mpg"}));
    // Brackets stand for themselves here, unlike in a shell, where [1] would match the single
    // character 1.
    EXPECT_EQ(expand(dir + "/clip[1].mpg"), std::vector<std::string>{dir + "/clip[1].mpg"});
    EXPECT_EQ(expand(dir + "/a*"), (std::vector<std::string>{dir + "/a.m2v", dir + "/a.mpg", dir + "/ab.mpg"}));
    // Matching is case-sensitive.
    EXPECT_TRUE(expand(dir + "/*.MPG").empty());
    EXPECT_TRUE(expand(dir + "/x*").empty());
    // '.' and '..' are listed when they match.
    EXPECT_EQ(expand(dir + "/.*"), (std::vector<std::string>{dir + "/.", dir + "/.."}));
    // A Windows separator ends the folder part as well, and is kept in the paths.
    EXPECT_EQ(expand(dir + "\\a.*"), (std::vector<std::string>{dir + "\\a.m2v", dir + "\\a.mpg"}));

    qkz::GlobResult r;
    // No match is reported as -1 with an empty result; 0 means that at least one path was found.
    EXPECT_EQ(qkz::glob(dir + "/zz*", r), -1);
    EXPECT_EQ(r.count(), 0u);
    EXPECT_EQ(qkz::glob(dir + "/b*", r), 0);
    EXPECT_EQ(r.count(), 1u);
    qkz::globfree(r);
    EXPECT_EQ(r.count(), 0u);
    fs::remove_all(dir);
}

TEST(Glob, WildcardMatch) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // The pattern must cover the whole name, so "a*c" fails on "abcd". A star may match nothing, a
    // question mark needs exactly one character, and "*.*" needs a real dot.
    for (const Case& c : std::vector<Case>{{"*", "", true},          {"*", "abc", true},      {"a*c", "abbbc", true},
                                           {"a*c", "abcd", false},   {"a?c", "abc", true},    {"a?c", "ac", false},
                                           {"*.*", "abc", false},    {"*b*b", "abab", true},  {"[a]", "a", false},
                                           {"[a]", "[a]", true},     {"**x", "yyx", true},    {"", "", true}}) {
        EXPECT_EQ(qkz::wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    }
}

// Random arguments from '%', flags, digits, letters and commas: no crash, and a refused
// number pattern never yields a formatted name (whatever comes back was found by the search:
// the argument itself or a match of its wildcards).
TEST(FilenameFactory, RandomSpecificationsNeverFormatRefusedPatterns) {
    std::mt19937 rng(20240601);
    // Repeated percent signs and commas make number patterns more frequent. With no slash or
    // backslash in the set, a search stays in the current folder.
    const std::string alphabet = "%%%%-+ #0123456789dixXuolsnhzj*.,,abQ";
    const auto start = std::chrono::steady_clock::now();
    int runs = 0;
    // Continues until both two seconds have passed and 2000 specifications have been tried. The
    // seed fixes their sequence, but the number of runs depends on the machine's speed.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2) || runs < 2000) {
        ++runs;
        std::string spec;
        const int len = 1 + static_cast<int>(rng() % 16);
        for (int i = 0; i < len; ++i) spec += alphabet[rng() % alphabet.size()];
        const int depth = qkzErrors().size();
        QKZ_FilenameFactory f;
        f.addFilePattern(spec);
        const std::string pattern = spec.substr(0, spec.find(','));
        // Only a comma together with exactly one accepted conversion can lead to formatted names.
        // Without a comma, pattern is the whole specification.
        const bool numbered = spec.find(',') != std::string::npos && qkz::checkNumberPattern(pattern) == 1;
        if (!numbered) {
            for (const std::string& n : namesOf(f)) EXPECT_TRUE(n == spec || qkz::wildcardMatch(spec, n)) << spec;
        } else {
            for (const std::string& n : namesOf(f)) EXPECT_LE(n.size(), 255u) << spec;
        }
        // Oversized ranges push records; without this they would pile up to the stack's limit.
        qkzErrors().truncate(depth);
    }
}

}  // namespace
