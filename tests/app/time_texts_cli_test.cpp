// IN, OUT and /frame texts as a user types them: every form a list line takes is read, and a
// text that does not read, or names a frame the source's rate does not have, is refused naming
// the text before anything is written; an IN past the end of its file and a source whose
// pictures repeat fields are refused saying so.
#include "app/support/CliHarness.h"
#include "app/support/Pulldown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

// fe_src.mpg: 250 frames at 25 Hz from 01:00:00:00. Each text as the IN (or /frame) of a
// one-frame DUMP, which names the frame it wrote.
TEST(TimeTexts, EveryFormIsReadAndAFrameTheRateLacksIsRefused) {
    Cli cli("time_texts");
    const std::string src = fixturePath("fe_src.mpg");
    struct Case {
        const char* text;
        int frame;            // -1: refused
        const char* refusal;  // the record
    } cases[] = {
        {"50", 50, nullptr},
        {"62.9", 62, nullptr},
        {"2.5s", 62, nullptr},
        {"01:00:02;12", 62, nullptr},  // the drop flag follows the rate
        {"1000224:", 74, nullptr},     // digits right-aligned as hhmmssff
        {"01:00:02:24", 74, nullptr},
        {"1:00", -1, "Invalid TimeCode: 1:00"},
        {"01:00:05:27", -1, "Invalid TimeCode: 01:00:05:27 (at 25 frames a second the frames run 00 to 24)"},
        {"1000229:", -1, "Invalid TimeCode: 1000229: (at 25 frames a second the frames run 00 to 24)"},
        {"01:00:60:00", -1, "Invalid TimeCode: 01:00:60:00 (minutes and seconds run 00 to 59)"},
        {"xx", -1, "Invalid framenumber spec" "ification xx"},
        {"1,5s", -1, "Invalid time spec" "ification 1,5s"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string name = "f" + std::to_string(n) + ".bmp";
        // IN and /frame take turns: both read the same way.
        {
            const char* option = n++ % 2 == 0 ? "/in:" : "/frame:";
            CliResult r = cli.run({"/verbose", std::string(option) + c.text, src, name});
            if (c.frame < 0) {
                EXPECT_EQ(r.exitCode, 1) << option;
                EXPECT_EQ(r.err, std::string("[*** ERRORS ***]\n") + c.refusal + "\n") << option;
                EXPECT_EQ(r.out, "") << option;
                EXPECT_FALSE(fileExists(cli.path(name))) << option;
            } else {
                EXPECT_EQ(r.exitCode, 0) << option << r.err;
                EXPECT_EQ(r.out, "Dumping frame " + std::to_string(c.frame) + " of " + src + " to " + name + "\n")
                    << option;
                EXPECT_TRUE(fileExists(cli.path(name))) << option;
            }
        }
    }
}

// An edit refuses its ranges before any output: a text that does not read (an OUT of "1:00" was
// taken for 00:00:00:00 and the range check quoted that), a frame the rate lacks (01:00:05:27
// was frame 152), an IN past the end of the file whether or not OUT lies past it too (the cut
// failed "may be corrupted"), and frame numbers in a stream whose pictures repeat fields.
TEST(TimeTexts, EditRangesAreRefusedSayingWhatIsWrong) {
    Cli cli("time_ranges");
    const std::string src = fixturePath("fe_src.mpg");
    fs::copy_file(fixturePath("hot_pd.mpg"), cli.path("hot_pd.mpg"));
    const std::string past = "EDL is not consistent.\nIN time 01:00:12:00 lies past the end of " + src +
                             ", which holds 250 frames.\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // exact, or a part when partOnly
        bool partOnly;
    } cases[] = {
        {{"/out:1:00", src}, 1, "[*** ERRORS ***]\nInvalid TimeCode: 1:00\n", false},
        {{"/in:1:00", "/out:01:00:01:00", src}, 1, "[*** ERRORS ***]\nInvalid TimeCode: 1:00\n", false},
        {{"/in:01:00:05:27", "/out:01:00:06:00", src},
         1,
         "[*** ERRORS ***]\nInvalid TimeCode: 01:00:05:27 (at 25 frames a second the frames run 00 to 24)\n",
         false},
        {{"/in:01:00:12:00", "/out:01:00:15:00", src}, 2, past, false},
        {{"/in:300", "/out:400", src}, 2, past, false},
        {{"/in:01:00:12:00", src}, 2, past, true},
        {{"/in:10", "/out:20", "hot_pd.mpg"}, 1, pulldownMessage("hot_pd.mpg"), true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("out.mpg");
        SCOPED_TRACE(args[0] + " " + args[1]);
        CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        if (c.partOnly) {
            EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_FALSE(fileExists(cli.path("out.mpg")));
    }
}

}  // namespace
}  // namespace vantro::test
