// The option parser and table in-process: lookup, both parser styles, the Linux rules for '/'
// and '-', every value conversion and check with its exact message, and the format options.
#include "app/GetOpt.h"
#include "app/Options.h"
#include "app/streaming/FormatOptions.h"
#include "kernel/ErrorStack.h"

#include <gtest/gtest.h>

#include <clocale>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What one run of the option handler leaves behind. Complaints arrive by two routes, and the tests
// tell them apart: `err` holds the text written when the run is to end, `pushed` holds messages
// for refused values after which parsing goes on.
struct Parsed {
    // Equals kGoOn when the program may continue. The tests below also expect 0 after help, 1
    // after a syntax error and 2 when XML output is refused.
    int decision = 0;
    CommandLineSettings settings;
    std::vector<std::string> pushed;  // oldest first
    std::string out;
    std::string err;
};

// Runs a command line through a '/' style parser and the real option table, with fresh settings
// for each call, so a setting that a refused option left alone still shows its initial value.
Parsed parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"vantro"};
    // The parser is given pointers into the strings of `args`, so those strings must outlive it;
    // they do, as the caller holds them until this function returns.
    for (const std::string& a : args) argv.push_back(a.c_str());
    // The error stack outlives a single call. Emptying it first keeps messages from earlier code
    // out of `pushed`; emptying it again after the copy leaves nothing for the next test.
    qkzErrors().truncate(0);
    MyGetOpt parser(static_cast<int>(argv.size()), argv.data(), qkz_cli::optionTable(), qkz_cli::kOptionCount, true);
    std::ostringstream out, err;
    Parsed p;
    p.decision = qkz_cli::handleOptions(parser, p.settings, "vantro", out, err);
    // The messages are copied out here because the truncate that follows discards the records.
    for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) p.pushed.push_back(r.message);
    qkzErrors().truncate(0);
    p.out = out.str();
    p.err = err.str();
    return p;
}

// Collects the operands without calling nextOption first, so the operand walk itself has to step
// over options and, in dash style, over the separate argument that holds an option's value.
std::vector<std::string> operands(const std::vector<std::string>& args, bool windowsStyle = true) {
    std::vector<const char*> argv{"vantro"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    MyGetOpt parser(static_cast<int>(argv.size()), argv.data(), qkz_cli::optionTable(), qkz_cli::kOptionCount,
                    windowsStyle);
    std::vector<std::string> found;
    while (const char* operand = parser.nextOperand()) found.push_back(operand);
    return found;
}

const int kGoOn = qkz_cli::kGoOn;

// lookup answers a table index, -1 for an ambiguous prefix or -2 for no match. An exact name wins
// over longer ones: "xml" is found although "xmlindent" begins with it too. A word longer than the
// name, such as "formats", does not match.
TEST(OptionParser, LookupMatchesPrefixesWithoutRegardToCase) {
    const char* argv[] = {"vantro"};
    MyGetOpt parser(1, argv, qkz_cli::optionTable(), qkz_cli::kOptionCount, true);
    struct Case {
        const char* name;
        const char* expected;  // null: ambiguous
        // Needed beside `expected` because both failures have a null name there: true asks for -2,
        // false with a null name asks for -1.
        bool none;
    } cases[] = {
        {"IN", "in", false},       {"i", nullptr, false},        {"a", nullptr, false},
        {"xml", "xml", false},     {"xmli", "xmlindent", false}, {"he", nullptr, false},
        {"hel", "help", false},    {"fo", "format", false},      {"zz", nullptr, true},
        {"formats", nullptr, true}, {"VERBOSE", "verbose", false},
    };
    for (const Case& c : cases) {
        int index = parser.lookup(c.name);
        if (c.none) {
            EXPECT_EQ(index, -2) << c.name;
        } else if (c.expected == nullptr) {
            EXPECT_EQ(index, -1) << c.name;
        } else {
            // An index alone does not say which option was found, so the same word is then parsed
            // as a real argument and the name read from the record or from the message.
            ASSERT_GE(index, 0) << c.name;
            std::vector<const char*> one{"vantro", nullptr};
            std::string arg = std::string("/") + c.name;
            one[1] = arg.c_str();
            MyGetOpt single(2, one.data(), qkz_cli::optionTable(), qkz_cli::kOptionCount, true);
            const MyGetOptRecord* record = single.nextOption();
            // A null record is accepted here only with the message for a missing value. That
            // message carries the full table name, not the typed prefix: "/IN" is reported as
            // option in.
            if (record == nullptr) {
                // Options with a required value answer with the value message instead.
                EXPECT_EQ(single.errorMessage(), std::string("Syntax error: option ") + c.expected + " requires a value.");
            } else {
                EXPECT_STREQ(record->name, c.expected);
            }
        }
    }
    // Pins the size of the option table, so adding or removing an option means changing this
    // number as well.
    EXPECT_EQ(parser.getCount(), 38);
}

TEST(OptionParser, SyntaxErrorsStopWithTheirMessage) {
    struct Case {
        // Ambiguous and illegal options are quoted as typed, value included. In the "/in" case the
        // time that follows is a separate argument, which '/' style does not take as the value, so
        // the option counts as having none.
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"/i:10s"}, "Syntax error: ambiguous option /i:10s"},
        {{"/a:1"}, "Syntax error: ambiguous option /a:1"},
        {{"/he"}, "Syntax error: ambiguous option /he"},
        {{"/in", "00:00:12:00"}, "Syntax error: option in requires a value."},
        {{"-zz"}, "Syntax error: illegal option -zz"},
        {{"/formatx:T"}, nullptr},  // '/' word naming no option: an operand
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        if (c.message == nullptr) {
            // Going on with nothing written is what separates '/' from '-' here: an unknown word
            // after '-' is an error, while after '/' it may be a path.
            EXPECT_EQ(p.decision, kGoOn);
            EXPECT_EQ(p.err, "");
        } else {
            EXPECT_EQ(p.decision, 1) << c.message;
            EXPECT_EQ(p.err, std::string(c.message) + "\n");
        }
    }
}

TEST(OptionParser, ValuesAndFlags) {
    // Mixes both prefixes, upper and lower case, an empty value, a repeated option and flags with
    // and without a value, to show that they do not disturb each other in one command line.
    Parsed p = parse({"/IN:10s", "-out:20s", "/verbose:yes", "/log:", "/frame:10", "/frame:20", "/goptime:auto",
                      "/repeatseqhdr", "/ignoreaspratio:t", "/mode:Gop", "/clockoff:VIDEO"});
    EXPECT_EQ(p.decision, kGoOn);
    EXPECT_TRUE(p.pushed.empty());
    EXPECT_TRUE(p.settings.inGiven);
    EXPECT_EQ(p.settings.inText, "10s");
    EXPECT_EQ(p.settings.outText, "20s");
    EXPECT_TRUE(p.settings.verbose);
    EXPECT_TRUE(p.settings.logGiven);
    // "/log:" has a colon but nothing after it. That counts as given with an empty name, so
    // logGiven must be tested rather than whether logFile is empty.
    EXPECT_EQ(p.settings.logFile, "");
    // A repeated /frame adds to the list in command line order, unlike /mode, where the later
    // value replaces the earlier one.
    EXPECT_EQ(p.settings.frames, (std::vector<std::string>{"10", "20"}));
    EXPECT_TRUE(p.settings.gopTimeGiven);
    EXPECT_TRUE(p.settings.repeatSeqHdrGiven);
    EXPECT_TRUE(p.settings.repeatSeqHdr);
    EXPECT_TRUE(p.settings.ignoreAspectRatio);
    EXPECT_TRUE(p.settings.gopAccurate);
    EXPECT_EQ(p.settings.clockSource, 0);

    // Without a value the flag means true, as checked above; a value starting with f turns it off.
    EXPECT_FALSE(parse({"/repeatseqhdr:f"}).settings.repeatSeqHdr);
    EXPECT_TRUE(parse({"/mode:fa"}).settings.gopAccurate);
    // The second /mode wins, and its odd capitals show that case is ignored.
    EXPECT_FALSE(parse({"/mode:fast", "/mode:FRame"}).settings.gopAccurate);
    // One letter f could begin either "fast" or "frameaccurate", so it is refused instead of
    // picking one.
    EXPECT_EQ(parse({"/mode:f"}).pushed, std::vector<std::string>{"Syntax error: illegal mode f"});
}

// A mode is chosen by its leading characters alone: two of "fast" or "frameaccurate", or the
// first of "gopaccurate"; whatever follows is not read. A value no mode begins like is refused,
// and a refused value leaves the mode as it was.
TEST(OptionParser, ModeIsChosenByItsLeadingCharacters) {
    struct Case {
        const char* value;
        int gop;  // 1 GOP accurate, 0 frame accurate, -1 refused
    } cases[] = {
        {"fast", 1},           {"fa", 1},           {"FA", 1},          {"fastest", 1},     {"fantasy", 1},
        {"g", 1},              {"G", 1},            {"gop", 1},         {"GOP-accurate", 1}, {"gopaccurate", 1},
        {"g2", 1},             {"frameaccurate", 0}, {"fr", 0},         {"FR", 0},          {"frame-accurate", 0},
        {"Frame", 0},          {"fri", 0},          {"f", -1},          {"F", -1},          {"fx", -1},
        {"ff", -1},            {"", -1},            {"accurate", -1},   {"x", -1},          {"-fast", -1},
        {" fast", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("/mode:") + c.value);
        // Starting from the other mode shows that an accepted value sets it and a refused one does not.
        for (const char* before : {"/mode:fast", "/mode:frameaccurate"}) {
            Parsed p = parse({before, std::string("/mode:") + c.value});
            EXPECT_EQ(p.decision, kGoOn);
            if (c.gop < 0) {
                // The value is repeated unchanged, so for the empty value the message ends with
                // the blank after "mode".
                EXPECT_EQ(p.pushed, std::vector<std::string>{std::string("Syntax error: illegal mode ") + c.value});
                EXPECT_EQ(p.settings.gopAccurate, std::string(before) == "/mode:fast");
            } else {
                EXPECT_TRUE(p.pushed.empty());
                EXPECT_EQ(p.settings.gopAccurate, c.gop == 1);
            }
        }
    }
}

// The format letter is read without regard to case. After T only the next character matters: a 2
// selects code 7, so "T2", "T204" and "T299" give the same result, while plain "T" gives 5.
TEST(OptionParser, OutputFormats) {
    struct Case {
        const char* value;
        int code;
    } cases[] = {{"T", 5}, {"t", 5}, {"T2", 7}, {"T299", 7}, {"T204", 7}, {"P", 4}, {"s", 3},
                 {"V", 6}, {"O", 2}, {"A", 1}};
    for (const Case& c : cases) {
        Parsed p = parse({std::string("/format:") + c.value});
        EXPECT_EQ(p.settings.outputFormat, c.code) << c.value;
        EXPECT_TRUE(p.pushed.empty());
    }
    Parsed x = parse({"/format:X"});
    // An unknown letter does not end the run at this point: it sets illegalFormat and pushes a
    // message. A malformed R or W value, tested further down, ends the run with 1 instead.
    EXPECT_EQ(x.decision, kGoOn);
    EXPECT_TRUE(x.settings.illegalFormat);
    EXPECT_EQ(x.pushed, std::vector<std::string>{"Syntax error: illegal output format X"});
}

TEST(OptionParser, XmlNeedsATransportStreamFormat) {
    const std::string message = "XML output is only available for transport streams\n";
    // The order of options matters: /xml is judged against the format known when it is reached, so
    // a /format:T that comes later does not rescue it.
    Parsed before = parse({"/xml", "/format:T"});
    EXPECT_EQ(before.decision, 2);
    EXPECT_EQ(before.err, message);
    Parsed after = parse({"/format:T", "/xml", "/xmlindent"});
    EXPECT_EQ(after.decision, kGoOn);
    EXPECT_TRUE(after.settings.xmlGiven);
    EXPECT_FALSE(after.settings.xmlToFile);
    EXPECT_TRUE(after.settings.xmlIndent);
    // Here the change to P comes after /xml. The run must still be refused, so XML output cannot
    // be combined with a final format that is no transport stream.
    Parsed later = parse({"/format:T204", "/xml:d.xml", "/format:P"});
    EXPECT_EQ(later.decision, 2);
    EXPECT_EQ(later.err, message);
    // With a value, /xml goes to a file even if the value looks like a stream name: STDOUT is kept
    // as the file name. Only /xml without a value leaves xmlToFile false.
    Parsed file = parse({"/format:T", "/xml:STDOUT"});
    EXPECT_TRUE(file.settings.xmlToFile);
    EXPECT_EQ(file.settings.xmlFile, "STDOUT");
}

TEST(OptionParser, SizeOptions) {
    // The first size option wins. Width stays 640, and zoom is refused with a message and remains
    // at its initial 1.0, not 0.5.
    Parsed both = parse({"/width:640", "/zoom:0.5"});
    EXPECT_EQ(both.settings.width, 640);
    EXPECT_FLOAT_EQ(both.settings.zoom, 1.0f);
    EXPECT_EQ(both.pushed, std::vector<std::string>{"only one of width, height and zoom must be set."});
    struct Case {
        // The limits themselves are outside the range: 1999 passes and 2000 fails, also when
        // written as 0x7D0, which is 2000 in hexadecimal. NaN compares false with any number, so
        // the zoom check has to be phrased to reject it; a plain `zoom <= 0` test would let it
        // through.
        const char* arg;
        const char* message;  // null: accepted
    } cases[] = {
        {"/width:2000", "width must be < 2000."},  {"/width:1999", nullptr},
        {"/width:0", "width must be > 0."},        {"/height:-3", "height must be > 0."},
        {"/height:0x7D0", "height must be < 2000."}, {"/zoom:0", "zoom factor must be > 0."},
        {"/zoom:5", "zoom factor must be < 5."},   {"/zoom:nan", "zoom factor must be > 0."},
        {"/zoom:0.5", nullptr},
    };
    for (const Case& c : cases) {
        Parsed p = parse({c.arg});
        if (c.message == nullptr) EXPECT_TRUE(p.pushed.empty()) << c.arg;
        else EXPECT_EQ(p.pushed, std::vector<std::string>{c.message}) << c.arg;
    }
    EXPECT_EQ(parse({"/width:1999"}).settings.width, 1999);
    EXPECT_FLOAT_EQ(parse({"/zoom:0.5"}).settings.zoom, 0.5f);
}

TEST(OptionParser, NumbersAndGuards) {
    struct Case {
        // Most values sit at or just past a limit. For the PIDs 0xF is 15, one below 0x10, and
        // 0x1FFF is one above the highest accepted 0x1FFE; for prgnum 0x10000 is 65536, one above
        // 65535. Infinity and 1e300 must fail the range checks like ordinary numbers.
        std::vector<std::string> args;
        const char* message;  // null: accepted
    } cases[] = {
        {{"/aspratio:1.33"}, nullptr},
        {{"/aspratio:1.78"}, "aspect ratio must be 1.00, 1.33 (4/3) or 1.77 (16/9)"},
        {{"/aspratio:1e300"}, "aspect ratio must be 1.00, 1.33 (4/3) or 1.77 (16/9)"},
        {{"/fincr:0"}, "frame increment must be > 0."},
        {{"/fincr:-2"}, "frame increment must be > 0."},
        {{"/audiodelay:86401"}, "audio delay must be between -86400 and 86400 seconds."},
        {{"/audiodelay:inf"}, "audio delay must be between -86400 and 86400 seconds."},
        {{"/audiodelay:-86400"}, nullptr},
        {{"/pmtpid:0xF"}, "pmtpid must be between 0x10 and 0x1FFE."},
        {{"/pcrpid:0x1FFF"}, "pcrpid must be between 0x10 and 0x1FFE."},
        {{"/videopid:8192"}, "videopid must be between 0x10 and 0x1FFE."},
        {{"/audiopid:0x1FFE"}, nullptr},
        {{"/prgnum:0"}, "prgnum must be between 1 and 65535."},
        {{"/prgnum:0x10000"}, "prgnum must be between 1 and 65535."},
        {{"/prgnum:65535"}, nullptr},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        // A refused number is reported but does not end the run, so the message is looked for on
        // the error stack and not in `err`.
        EXPECT_EQ(p.decision, kGoOn);
        if (c.message == nullptr) EXPECT_TRUE(p.pushed.empty()) << c.args[0];
        else EXPECT_EQ(p.pushed, std::vector<std::string>{c.message}) << c.args[0];
    }
    // The ratio is stored as a code from 1 to 3, not as the number. "1.333" gives the same code as
    // "1.33", yet 1.78 was refused above, so the match is close but not a rounding to the nearest
    // ratio.
    struct Aspect {
        const char* value;
        int code;
    } aspects[] = {{"1", 1}, {"1.33", 2}, {"1.333", 2}, {"1.77", 3}};
    for (const Aspect& a : aspects)
        EXPECT_EQ(parse({std::string("/aspratio:") + a.value}).settings.aspectRatio, a.code) << a.value;

    // These options read C notation: 0x20 is 32, and the leading zero makes 020 octal, which is
    // 16. The bit rate is the largest 32-bit signed value, to show that the upper end is still
    // accepted.
    Parsed n = parse({"/pmtpid:0x20", "/pcrpid:020", "/videoid:0xE1", "/muxrate:10080000", "/vbitrate:2147483647",
                      "/sector:2048", "/vidfmt:1", "/audiodelay:0.5"});
    EXPECT_TRUE(n.pushed.empty());
    EXPECT_EQ(n.settings.pmtPid, 32);
    EXPECT_EQ(n.settings.pcrPid, 16);
    EXPECT_EQ(n.settings.videoId, 0xE1);
    EXPECT_EQ(n.settings.muxRate, 10080000);
    EXPECT_EQ(n.settings.videoBitRate, 2147483647);
    EXPECT_EQ(n.settings.sectorSize, 2048);
    EXPECT_EQ(n.settings.videoFormat, 1);
    EXPECT_DOUBLE_EQ(n.settings.audioDelay, 0.5);
    // Values that are not wholly a number, or out of range, are refused and leave the setting.
    Parsed refused = parse({"/muxrate:10080000x", "/vbitrate:99999999999", "/sector:-5", "/vidfmt:3"});
    // One message for each of the four options: trailing text, a number beyond 2147483647, a
    // negative size and a format above 2. Refusing one does not stop the others from being
    // examined.
    EXPECT_EQ(refused.pushed.size(), 4u);
    EXPECT_EQ(refused.settings.muxRate, 0);
    EXPECT_EQ(refused.settings.videoBitRate, 0);
    EXPECT_EQ(refused.settings.sectorSize, 0);
    EXPECT_EQ(refused.settings.videoFormat, 0);
    EXPECT_EQ(parse({"/vidfmt:2"}).settings.videoFormat, 2);
}

TEST(OptionParser, RealsIgnoreTheLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The name is copied because the string setlocale returns may be overwritten by the next
    // setlocale call.
    std::string saved = previous ? previous : "C";
    // The second locale is tried only if the first is not installed. If both fail, the locale is
    // unchanged, so skipping here needs no restore.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr && std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma installed";
    // A conversion that follows the locale would expect a comma, stop at the point and give 0
    // instead of 0.5.
    EXPECT_DOUBLE_EQ(qkz_cli::toReal("0.5"), 0.5);
    EXPECT_EQ(parse({"/aspratio:1.33"}).settings.aspectRatio, 2);
    // The locale belongs to the whole process, so it is put back before other tests run. The
    // checks above are EXPECT, which do not return early, so this line is reached even when they
    // fail.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// Called directly, the conversions are lenient: they skip leading blanks, read the longest number
// at the start, ignore the rest and give 0 if there is none. Refusing "10080000x" for /muxrate is
// therefore a separate step from converting it.
TEST(OptionParser, Conversions) {
    EXPECT_EQ(qkz_cli::toDecimal(" -12abc"), -12);
    EXPECT_EQ(qkz_cli::toDecimal("x"), 0);
    // Decimal reading stops at the x, leaving just the 0; toCInteger is the one that understands
    // the 0x prefix.
    EXPECT_EQ(qkz_cli::toDecimal("0x10"), 0);
    // Overflow is clamped to the smallest int. It is written as a subtraction because 2147483648
    // does not fit an int, so negating that literal would not give an int.
    EXPECT_EQ(qkz_cli::toDecimal("-99999999999999999999"), -2147483647 - 1);
    EXPECT_EQ(qkz_cli::toCInteger("0x1fFe"), 0x1FFE);
    EXPECT_EQ(qkz_cli::toCInteger("017"), 15);
    EXPECT_EQ(qkz_cli::toCInteger("0x"), 0);
    // The leading zero selects octal, where 9 is no digit, so reading ends after the 0.
    EXPECT_EQ(qkz_cli::toCInteger("09"), 0);
    EXPECT_DOUBLE_EQ(qkz_cli::toReal("-0.1s"), -0.1);
    EXPECT_DOUBLE_EQ(qkz_cli::toReal("abc"), 0.0);
}

TEST(OptionParser, ClockOffAndHelpEndTheRun) {
    // Unlike a bad /mode, a bad clock source ends the run, and its message names the program as it
    // was passed to handleOptions.
    Parsed bad = parse({"/clockoff:x"});
    EXPECT_EQ(bad.decision, 1);
    EXPECT_EQ(bad.err, "\nInvalid syntax.\n\nType vantro /help for help.\n");
    // Arguments are handled from left to right and help ends the run at once, so the illegal -zz
    // behind it is not reported. With the order reversed, below, the error comes first and the
    // decision is 1.
    Parsed help = parse({"/help:ra", "-zz"});
    EXPECT_EQ(help.decision, 0);
    EXPECT_NE(help.out.find("RANGE OPTIONS - FURTHER INFORMATION"), std::string::npos);
    EXPECT_EQ(parse({"-zz", "/help"}).decision, 1);
    EXPECT_EQ(parse({"--help"}).decision, 0);
    // As a mere prefix h would be ambiguous, just as "/he" is above, but -h must still give help.
    EXPECT_EQ(parse({"-h"}).decision, 0);
}

TEST(OptionParser, CullingMarkerRemembersWhichCameFirst) {
    // -1 means that no culling option was given. 0 records that a distance option came first, 1
    // that /removeblack did; later ones do not change it.
    EXPECT_EQ(parse({}).settings.firstCulling, -1);
    EXPECT_EQ(parse({"/maxdist:9", "/removeblack:0.2"}).settings.firstCulling, 0);
    EXPECT_EQ(parse({"/removeblack:0.2", "/mindist:3"}).settings.firstCulling, 1);
}

TEST(OptionParser, OperandsFollowTheLinuxRules) {
    // "/data/in.mpg" starts like an option but names none, so it is an operand, while "/in:10s" is
    // consumed as an option.
    EXPECT_EQ(operands({"/in:10s", "/data/in.mpg", "-out:20s", "out.mpg"}),
              (std::vector<std::string>{"/data/in.mpg", "out.mpg"}));
    // After "--" even words that would otherwise be options, such as "/in:1", are operands, and
    // the marker itself is not returned.
    EXPECT_EQ(operands({"/fo:T", "--", "-odd.mpg", "/in:1"}), (std::vector<std::string>{"-odd.mpg", "/in:1"}));
    EXPECT_EQ(operands({"a.mpg", "/verbose", "b.mpg", "c.mpg"}), (std::vector<std::string>{"a.mpg", "b.mpg", "c.mpg"}));
    // Options stop at "--".
    std::vector<const char*> argv{"vantro", "--", "/verbose"};
    MyGetOpt parser(3, argv.data(), qkz_cli::optionTable(), qkz_cli::kOptionCount, true);
    EXPECT_EQ(parser.nextOption(), nullptr);
    // nextOption answers null both at the end and on an error; hasError tells the two apart.
    EXPECT_FALSE(parser.hasError());
}

TEST(OptionParser, DashStyleTakesTheValueFromTheNextArgument) {
    // In this style the value is the next argument, so "10" belongs to -in, while -verbose takes
    // none and b.mpg remains an operand. The literal "\\-x.log" is \-x.log at run time: the
    // backslash lets a value begin with a dash and is removed. -out stands last, so it has no
    // value to take.
    std::vector<const char*> argv{"vantro", "-in", "10", "a.mpg", "-verbose", "b.mpg", "-log", "\\-x.log", "-out"};
    MyGetOpt parser(static_cast<int>(argv.size()), argv.data(), qkz_cli::optionTable(), qkz_cli::kOptionCount, false);
    const MyGetOptRecord* in = parser.nextOption();
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->name, "in");
    EXPECT_STREQ(in->value, "10");
    // The operand a.mpg lies between the two options and is passed over, not reported.
    const MyGetOptRecord* verbose = parser.nextOption();
    ASSERT_NE(verbose, nullptr);
    EXPECT_STREQ(verbose->name, "verbose");
    const MyGetOptRecord* log = parser.nextOption();
    ASSERT_NE(log, nullptr);
    EXPECT_STREQ(log->value, "-x.log");
    EXPECT_EQ(parser.nextOption(), nullptr);
    EXPECT_EQ(parser.errorMessage(), "Syntax error: option out requires a value.");
    EXPECT_EQ(operands({"-in", "10", "a.mpg", "-verbose", "b.mpg"}, false), (std::vector<std::string>{"a.mpg", "b.mpg"}));
    std::ostringstream out;
    // Help text is a null-terminated list of lines with % marks that follow the parser's style.
    // Here %N becomes the program name, %/ the dash, %: the blank before a value and %% a percent
    // sign; an unknown mark such as %x keeps only its letter.
    const char* lines[] = {"%N %/in%:5 100%% %x", nullptr};
    parser.printHelp(out, "vantro", lines);
    EXPECT_EQ(out.str(), "vantro -in 5 100% x\n");
}

TEST(FormatOptions, RealFormatValues) {
    // The audience code is the digit less one, so R1 gives 0 and R8 gives 7; parts left out count
    // as 0. The words ignore case but the R does not, and an empty part, as in "R7," or
    // "R7,,sharp", makes the whole value invalid.
    struct Case {
        const char* value;
        bool valid;
        int audience, audio, video;
    } cases[] = {
        {"R7", true, 6, 0, 0},          {"R1,voice", true, 0, 1, 0},        {"R8,MUSIC,Slides", true, 7, 0, 2},
        {"r7", false, 0, 0, 0},         {"R07", false, 0, 0, 0},            {"R9", false, 0, 0, 0},
        {"R7,speech", false, 0, 0, 0},  {"R7,music,normal,x", false, 0, 0, 0}, {"R7,", false, 0, 0, 0},
        {"R7,,sharp", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        RealFormat format(c.value);
        EXPECT_EQ(format.isValid(), c.valid) << c.value;
        if (!c.valid) continue;
        EXPECT_EQ(format.getAudience(), c.audience) << c.value;
        EXPECT_EQ(format.getAudioType(), c.audio) << c.value;
        EXPECT_EQ(format.getVideoQuality(), c.video) << c.value;
    }
    std::string name;
    EXPECT_TRUE(RealFormat::videoQualityName(2, name));
    EXPECT_EQ(name, "slideshow");
    int w = 0, h = 0;
    EXPECT_TRUE(RealFormat::audienceSize(1, w, h));
    EXPECT_EQ(w, 176);
    EXPECT_EQ(h, 144);
    // Audience codes run from 0 to 7, so 8 is the first one without a name.
    EXPECT_FALSE(RealFormat::audienceName(8, name));
    Parsed p = parse({"/format:R7,speech"});
    EXPECT_EQ(p.decision, 1);
    // An invalid R value stops the run with this text on the error stream; the two blanks after
    // the colon are part of the expected message.
    EXPECT_EQ(p.err, "Syntax error:  illegal output format R7,speech\n");
    Parsed ok = parse({"/format:R8,MUSIC,Slides"});
    EXPECT_TRUE(ok.settings.realMedia);
    EXPECT_EQ(ok.settings.realAudience, 7);
    EXPECT_EQ(ok.settings.realVideoQuality, 2);
}

TEST(FormatOptions, WMFormatValues) {
    const std::string idMessage = "Syntax error:  invalid Windows Media profile ID [";
    const std::string shortPath = "]:  minimal valid path is '<basename>.prx', where <basename> is at least one (ASCII) character";
    const std::string extension = "]:  expecting .prx filename extension";
    struct Case {
        const char* value;
        bool valid;
        int id;
        const char* path;
        // Empty for an invalid value means that WMFormat gives no explanation of its own, as for
        // "W0,"; the option handler then writes its general message, checked after the loop.
        std::string message;
    } cases[] = {
        {"W", false, 0, "", idMessage + "W] specified"},
        {"W21", false, 0, "", idMessage + "W21] specified"},
        {"W100", false, 0, "", idMessage + "W100] specified"},
        {"W0x0", false, 0, "", idMessage + "W0x0] specified"},
        {"W1x", true, 1, "", ""},
        {"w20", true, 20, "", ""},
        {"W0", true, 0, "", ""},
        {"W0,", false, 0, "", ""},
        {",W0", false, 0, "", ""},
        {"W5,abc.prx", false, 0, "",
         "Syntax error:  please specify W0 in the format option as your Windows Media profile ID if you wish to use a "
         "Windows Media custom profile"},
        {"W0,a.prx", true, 0, "a.prx", ""},
        {"W0,.prx", false, 0, "", "Syntax error:  invalid Windows Media custom profile path [.prx" + shortPath},
        {"W0,abc.txt", false, 0, "", "Syntax error:  invalid Windows Media custom profile path [abc.txt" + extension},
        {"W0,abc", false, 0, "", "Syntax error:  invalid Windows Media custom profile path [abc" + shortPath},
        {"W0,abcde", false, 0, "", "Syntax error:  invalid Windows Media custom profile path [abcde" + extension},
        {"W0,ABC.PRX", true, 0, "ABC.PRX", ""},
        {"W0,dir.prx/abc", false, 0, "", "Syntax error:  invalid Windows Media custom profile path [dir.prx/abc" + extension},
    };
    for (const Case& c : cases) {
        WMFormat format(c.value);
        // process() does the checking, so it is called before the result is read. IDs 0 to 20
        // pass, and a path is accepted only with ID 0. Paths under five characters, such as "abc"
        // or ".prx", get the message about the minimal path; longer ones must end in .prx in
        // either case, so "dir.prx/abc" fails.
        format.process();
        EXPECT_EQ(format.isValid(), c.valid) << c.value;
        EXPECT_EQ(format.getMessage(), c.message) << c.value;
        if (c.valid) {
            EXPECT_EQ(format.getProfileId(), c.id) << c.value;
            EXPECT_EQ(format.getProfilePath(), c.path) << c.value;
        }
    }
    Parsed empty = parse({"/format:W0,"});
    EXPECT_EQ(empty.decision, 1);
    EXPECT_EQ(empty.err, "Syntax error:  illegal output format W0,\n");
    Parsed wrong = parse({"/format:W21"});
    EXPECT_EQ(wrong.err, idMessage + "W21] specified\n");
    Parsed ok = parse({"/format:W0,a.prx"});
    EXPECT_TRUE(ok.settings.windowsMedia);
    EXPECT_EQ(ok.settings.wmProfile, 0);
    EXPECT_EQ(ok.settings.wmProfilePath, "a.prx");

    // Without a specification the complaint goes to the error stack, not into the object's
    // message. The parse calls above left the stack empty, so the single record expected here
    // comes from process().
    WMFormat none(nullptr);
    none.process();
    EXPECT_FALSE(none.isValid());
    std::vector<QKZ_ErrorRecord> records = qkzErrors().threadStack();
    // Cleared before the ASSERT, which would leave the test on failure and pass the records on to
    // the next one.
    qkzErrors().truncate(0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "MPEG->WMF:  could not process WMFormat spec" "ification");
}

}  // namespace
