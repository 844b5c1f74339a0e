// The scene-change and Windows Media tasks as the user starts them: the program picks the
// task by the destination's extension and the drivers run on its list and settings.
#include "app/scd/ScdSupport.h"
#include "app/support/CliHarness.h"

#include <fstream>
#include <sstream>

using namespace vantro::test;

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string probe(const std::string& path, const std::string& entries) {
    const std::string command = "ffprobe -v error -show_entries " + entries + " -of csv=p=0 '" + path + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace

TEST(Tasks, SceneChangeListThroughTheProgram) {
    Cli cli;
    CliResult r = cli.run({fixturePath("scd_cuts_b2.m2v"), "out.cut"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<int> want = scd::factsList("scd_cuts_b2.m2v", "cuts");
    want.insert(want.begin(), 0);
    want.push_back(362);
    EXPECT_EQ(scd::cutFrames(readText(cli.path("out.cut"))), want);

    // Thinned by the culling option as given on the command line.
    CliResult thin = cli.run({"/mindist:60", fixturePath("scd_cuts_b2.m2v"), "thin.cut"});
    EXPECT_EQ(thin.exitCode, 0) << thin.err;
    const std::vector<int> kept = scd::cutFrames(readText(cli.path("thin.cut")));
    ASSERT_FALSE(kept.empty());
    for (size_t i = 1; i < kept.size(); ++i) EXPECT_GE(kept[i] - kept[i - 1], 60) << kept[i];

    CliResult bad = cli.run({"/mindist:-3", fixturePath("scd_cuts_b2.m2v"), "bad.cut"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_TRUE(contains(bad.err, "mindist value -3 is out of range. Must be >= 0.")) << bad.err;
}

TEST(Tasks, WindowsMediaFileThroughTheProgram) {
    Cli cli;
    CliResult r = cli.run({"/format:W11", fixturePath("st_lsf.mpg"), "out.wmv"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(probe(cli.path("out.wmv"), "format=format_name"), "asf\n");
    const std::string streams = probe(cli.path("out.wmv"), "stream=codec_name,width,height");
    EXPECT_TRUE(contains(streams, "wmv1,320,240\n") && contains(streams, "wmav2")) << streams;
    const std::string check = "ffmpeg -v error -i '" + cli.path("out.wmv") + "' -f null - 2>&1";
    FILE* p = ::popen(check.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[256];
    const size_t n = std::fread(buffer, 1, sizeof buffer, p);
    ::pclose(p);
    EXPECT_EQ(n, 0u) << std::string(buffer, n);
}
