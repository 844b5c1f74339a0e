// DUMP through the program on sources whose pictures repeat fields (soft 3:2 pulldown): an IN
// or OUT the user placed is refused where a cut by time code refuses it, and stands where the
// pictures before it last one frame period each.
#include "app/support/CliHarness.h"
#include "app/support/Pulldown.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

int images(const std::string& folder) {
    int count = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".bmp") ++count;
    return count;
}

// Every picture of hot_pd repeats a field, the first one too: only a time code on the first
// picture stands; an IN past it, or a range's OUT past it (the range then holds the first
// picture, which outlasts its period), is refused before any image.
TEST(DumpPulldown, SoftTelecineRefusesPlacedTimeCodes) {
    Cli cli("dump_pd");
    fs::copy_file(fixturePath("hot_pd.mpg"), cli.path("hot_pd.mpg"));
    const std::string detail =
        "repeat_first_field is set on frame 0 near byte " + std::to_string(firstPicturePosition(cli.path("hot_pd.mpg"))) + ".";

    struct Case {
        std::vector<std::string> options;
        int exitCode;
        int written;
    } cases[] = {
        {{}, 0, 1},
        {{"/frame:0"}, 0, 1},
        {{"/in:00:00:00:00", "/out:00:00:00:00", "/fincr:2"}, 0, 0},
        {{"/in:00:00:00:00", "/out:00:00:00:01", "/fincr:2"}, 1, 0},
        {{"/frame:24"}, 1, 0},
        {{"/in:00:00:01:00"}, 1, 0},
        {{"/in:00:00:00:00", "/out:00:00:02:00", "/fincr:10"}, 1, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string folder = "run" + std::to_string(n++);
        fs::create_directory(cli.path(folder));
        std::vector<std::string> args = c.options;
        args.push_back("hot_pd.mpg");
        args.push_back(folder + "/f%02d.bmp");
        SCOPED_TRACE(args[0]);
        CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(images(cli.path(folder)), c.written);
        if (c.exitCode != 0) {
            EXPECT_NE(r.err.find(pulldownMessage("hot_pd.mpg")), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(detail), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// Repeated fields from one middle GOP on: IN on the first frame that repeats a field stands
// (only the pictures before it count), one later is refused; a range's OUT is exclusive, and an
// OUT that bounds no range (no /fincr) is not looked at.
TEST(DumpPulldown, RepeatedFieldsLimitWhereTimeCodesHold) {
    Cli cli("dump_rffmid");
    fs::copy_file(fixturePath("hot_rffmid.mpg"), cli.path("hot_rffmid.mpg"));

    CliResult late = cli.run({"/frame:" + timeCode25(400), "hot_rffmid.mpg", "late%d.bmp"});
    EXPECT_EQ(late.exitCode, 1);
    EXPECT_NE(late.err.find(pulldownMessage("hot_rffmid.mpg")), std::string::npos) << late.err;
    const std::string lead = "repeat_first_field is set on frame ";
    const size_t at = late.err.find(lead);
    ASSERT_NE(at, std::string::npos) << late.err;
    int frame = -1;
    ASSERT_EQ(std::sscanf(late.err.c_str() + at + lead.size(), "%d", &frame), 1) << late.err;
    ASSERT_GT(frame, 25);
    EXPECT_EQ(images(cli.folder()), 0);
    EXPECT_FALSE(fs::exists(cli.path("hot_rffmid.idx")));

    // The first picture decoded from the repeated fields on needs the navigator's index: the
    // navigator writes it and asks for another run, which then finds the picture.
    CliResult indexing = cli.run({"/in:" + timeCode25(frame), "hot_rffmid.mpg", "first%d.bmp"});
    EXPECT_EQ(indexing.exitCode, 1);
    EXPECT_NE(indexing.err.find("an index file was written, run the task again."), std::string::npos)
        << indexing.err;
    EXPECT_TRUE(fs::exists(cli.path("hot_rffmid.idx")));

    struct Case {
        std::vector<std::string> options;
        int exitCode;
        int written;
    } cases[] = {
        {{"/in:" + timeCode25(frame)}, 0, 1},
        {{"/in:" + timeCode25(frame + 1)}, 1, 0},
        {{"/in:00:00:01:00", "/out:" + timeCode25(frame), "/fincr:1000"}, 0, 1},
        {{"/in:00:00:01:00", "/out:" + timeCode25(frame + 1), "/fincr:1000"}, 1, 0},
        {{"/in:00:00:01:00", "/out:" + timeCode25(frame + 30)}, 0, 1},
        // A /frame list walks the headers on from the last entry's frames: the images up to the
        // repeating picture are written, the entry past it is refused.
        {{"/frame:" + timeCode25(frame - 13), "/frame:" + timeCode25(frame - 1), "/frame:" + timeCode25(frame),
          "/frame:" + timeCode25(frame + 1), "/frame:" + timeCode25(frame + 2)},
         1, 3},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string folder = "run" + std::to_string(n++);
        fs::create_directory(cli.path(folder));
        std::vector<std::string> args = c.options;
        args.push_back("hot_rffmid.mpg");
        args.push_back(folder + "/f%02d.bmp");
        SCOPED_TRACE(args.size() > 3 ? args[1] : args[0]);
        CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(images(cli.path(folder)), c.written);
        if (c.exitCode != 0) {
            EXPECT_NE(r.err.find(lead + std::to_string(frame) + " "), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace vantro::test
