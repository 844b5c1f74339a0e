// Pictures whose aspect changes mid-stream (4:3 for frames 0-24, then 16:9 after a new sequence
// header, asp_change.m2v): every output picture keeps its source's aspect, as ffprobe reads it,
// in copies, frame-accurate and GOP-accurate cuts, into elementary and program streams.
#include "app/support/CliHarness.h"
#include "app/support/Pictures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace vantro::test {
namespace {

// The sample aspect ratio of every decoded picture, in display order.
std::vector<std::string> pictureAspects(const std::string& path) {
    const CliResult r = runTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "frame=sample_aspect_ratio", "-of", "csv=p=0", path});
    std::vector<std::string> aspects;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) aspects.push_back(line);
    }
    return aspects;
}

TEST(AspectChange, EveryPictureKeepsItsSourcesAspect) {
    struct Row {
        std::vector<std::string> options;
        const char* output;
        int in, out;
        bool exactEnds = true;  // a GOP-accurate cut moves its ends to GOP starts
    };
    const std::vector<Row> rows = {
        {{}, "out.m2v", 3, 45},
        {{"/format:P"}, "out.mpg", 3, 45},
        {{"/mode:fast"}, "out.m2v", 3, 45, false},
        {{}, "out.m2v", 30, 45},  // starts after the change
    };
    const std::string narrow = "12:11", wide = "16:11";  // 4:3 and 16:9 of 352x288
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.output) + " from " + std::to_string(row.in) +
                     (row.options.empty() ? "" : " " + row.options[0]));
        Cli cli("aspect_change");
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"/in:" + std::to_string(row.in), "/out:" + std::to_string(row.out),
                                 fixturePath("asp_change.m2v"), row.output});
        const CliResult r = cli.run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string out = cli.path(row.output);
        EXPECT_EQ(runTool({"ffmpeg", "-v", "error", "-err_detect", "explode", "-i", out, "-f", "null", "-"}).err, "");
        const std::vector<std::string> aspects = pictureAspects(out);
        ASSERT_GT(aspects.size(), 10u);
        // Before the change 4:3, then 16:9 to the end; one switch at most.
        size_t switches = 0;
        for (size_t i = 1; i < aspects.size(); ++i)
            if (aspects[i] != aspects[i - 1]) ++switches;
        EXPECT_LE(switches, 1u);
        EXPECT_EQ(aspects.front(), row.in < 25 ? narrow : wide);
        EXPECT_EQ(aspects.back(), wide);
        size_t wideCount = 0;
        for (const std::string& a : aspects) wideCount += a == wide;
        // The pictures from frame 25 on (ffmpeg leaves out one at the change, as it does in the
        // source).
        const int expected = row.out - std::max(row.in, 25);
        if (row.exactEnds) {
            EXPECT_NEAR(double(wideCount), double(expected), 1.0);
        }
    }
}

}  // namespace
}  // namespace vantro::test
