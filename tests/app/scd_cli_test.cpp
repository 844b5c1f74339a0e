// The scene-change task through the program on sources that do not show one picture per frame
// period (soft 3:2 pulldown) or whose picture size changes: where a user's IN or OUT can be
// placed, where it is refused, and that whole-file runs stay quiet.
#include "app/scd/ScdSupport.h"
#include "app/support/CliHarness.h"
#include "app/support/Pulldown.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vantro::test;

// Soft-telecined film (every other picture repeats a field): without IN and OUT the whole file
// is listed up to its last picture; an IN or OUT the user places is refused before anything
// is read or written, in every container, as a cut by time code is.
TEST(SceneChangeCli, PulldownSourcesRefuseTimeCodes) {
    Cli cli("scd_pd");
    for (const char* name : {"hot_pd.mpg", "hot_pd.m2v", "hot_pd.ts"}) {
        std::filesystem::copy_file(fixturePath(name), cli.path(name));
    }
    const int pictures = std::stoi(readText(fixturePath("hot_pd.mpg.nb_frames.txt")));

    CliResult whole = cli.run({"hot_pd.mpg", "whole.cut"});
    EXPECT_EQ(whole.exitCode, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
    const std::string list = readText(cli.path("whole.cut"));
    const std::vector<int> frames = scd::cutFrames(list);
    ASSERT_FALSE(frames.empty()) << list;
    EXPECT_EQ(frames.front(), 0);
    EXPECT_EQ(frames.back(), pictures - 1);
    EXPECT_EQ(list.find("BAD"), std::string::npos) << list;

    // Nothing before the first picture moves it: an IN there, and a single frame there, stand.
    CliResult first = cli.run({"/in:00:00:00:00", "hot_pd.mpg", "first.cut"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(scd::cutFrames(readText(cli.path("first.cut"))), scd::cutFrames(list));
    CliResult single = cli.run({"/frame:0", "hot_pd.m2v", "single.cut"});
    EXPECT_EQ(single.exitCode, 0) << single.err;
    EXPECT_EQ(scd::cutFrames(readText(cli.path("single.cut"))), std::vector<int>{0});

    struct Refusal {
        const char* source;
        std::vector<std::string> times;
    } refusals[] = {
        {"hot_pd.mpg", {"/in:00:00:01:00"}},
        {"hot_pd.m2v", {"/out:00:00:02:00"}},
        {"hot_pd.ts", {"/in:00:00:00:10", "/out:00:00:03:00"}},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.source);
        std::vector<std::string> args = c.times;
        args.push_back(c.source);
        args.push_back("refused.cut");
        CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(contains(r.err, pulldownMessage(c.source))) << r.err;
        // The first picture in display order is also the first in the file here, and it
        // repeats a field.
        const std::string detail = "repeat_first_field is set on frame 0 near byte " +
                                   std::to_string(firstPicturePosition(cli.path(c.source))) + ".";
        EXPECT_TRUE(contains(r.err, detail)) << r.err;
        EXPECT_FALSE(fileExists(cli.path("refused.cut")));
    }
}

// A source whose repeated fields start in one middle GOP: time codes up to that GOP's first
// frame (in display order) name their pictures and are placed; one frame later they are
// refused. OUT is exclusive, so OUT at that frame still works, as does IN.
TEST(SceneChangeCli, RepeatedFieldsLimitWhereTimeCodesHold) {
    Cli cli("scd_rffmid");
    std::filesystem::copy_file(fixturePath("hot_rffmid.mpg"), cli.path("hot_rffmid.mpg"));
    long gopStart = 0, gopEnd = 0, gopsBefore = 0;
    std::istringstream(readText(fixturePath("hot_rffmid.mpg.gop.txt"))) >> gopStart >> gopEnd >> gopsBefore;
    ASSERT_GT(gopEnd, gopStart);

    CliResult late = cli.run({"/in:" + timeCode25(400), "hot_rffmid.mpg", "late.cut"});
    EXPECT_EQ(late.exitCode, 1);
    EXPECT_TRUE(contains(late.err, pulldownMessage("hot_rffmid.mpg"))) << late.err;
    const std::string lead = "repeat_first_field is set on frame ";
    const size_t at = late.err.find(lead);
    ASSERT_NE(at, std::string::npos) << late.err;
    int frame = -1;
    long position = -1;
    ASSERT_EQ(std::sscanf(late.err.c_str() + at + lead.size(), "%d near byte %ld.", &frame, &position), 2) << late.err;
    EXPECT_GE(position, gopStart);
    EXPECT_LT(position, gopEnd);
    // Twelve-frame GOPs, the first one possibly shorter.
    EXPECT_LE(frame, gopsBefore * 12);
    EXPECT_GT(frame, (gopsBefore - 1) * 12);
    EXPECT_FALSE(fileExists(cli.path("late.cut")));

    CliResult before = cli.run({"/in:00:00:01:00", "/out:" + timeCode25(frame), "hot_rffmid.mpg", "before.cut"});
    EXPECT_EQ(before.exitCode, 0) << before.err;
    const std::vector<int> frames = scd::cutFrames(readText(cli.path("before.cut")));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), 25);
    EXPECT_EQ(frames.back(), frame - 1);

    for (const std::string option : {"/out:", "/in:"}) {
        SCOPED_TRACE(option);
        CliResult reaches = cli.run({option + timeCode25(frame + 1), "hot_rffmid.mpg", "reaches.cut"});
        EXPECT_EQ(reaches.exitCode, 1);
        EXPECT_TRUE(contains(reaches.err, "repeat_first_field is set on frame " + std::to_string(frame) + " "))
            << reaches.err;
        EXPECT_FALSE(fileExists(cli.path("reaches.cut")));
    }
    // IN on that frame: the pictures from it on are analysed (their repeated fields move no
    // time code the user gave).
    CliResult from = cli.run({"/in:" + timeCode25(frame), "/out:" + timeCode25(frame), "hot_rffmid.mpg", "from.cut"});
    EXPECT_EQ(from.exitCode, 0) << from.err;
    EXPECT_EQ(scd::cutFrames(readText(cli.path("from.cut"))), std::vector<int>{frame});
}

// A picture size that changes mid-stream: the probe cannot map the pictures of the second size,
// which give no image and no record, so the run is silent and lists the whole file.
TEST(SceneChangeCli, SizeChangeStaysQuiet) {
    Cli cli("scd_size2");
    std::filesystem::copy_file(fixturePath("nav_size2.m2v"), cli.path("nav_size2.m2v"));
    CliResult r = cli.run({"nav_size2.m2v", "out.cut"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out + r.err, "");
    const std::string list = readText(cli.path("out.cut"));
    const std::vector<int> frames = scd::cutFrames(list);
    ASSERT_FALSE(frames.empty()) << list;
    // 150 pictures (ffprobe counts 149: it drops the one at the size change).
    EXPECT_EQ(frames.back(), 149);
    EXPECT_EQ(list.find("BAD"), std::string::npos) << list;
}
