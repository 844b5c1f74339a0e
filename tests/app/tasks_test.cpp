// The scene-change and Windows Media tasks as the user starts them: the program picks the
// task by the destination's extension and the drivers run on its list and settings.
#include "app/scd/ScdSupport.h"
#include "app/support/CliHarness.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace vantro::test;

namespace {

// Reads the whole file as bytes. One that cannot be opened reads as empty text, so a list the
// program never wrote shows up as a mismatch in its cuts.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The shell runs ffprobe, so the path stands in single quotes and must not hold one itself. Error
// output is folded into the result: a complaint spoils the comparison and appears in its failure
// text.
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
    // The expected list is the recorded cuts framed by two entries that are not among them: frame
    // 0 in front and 362 at the end.
    std::vector<int> want = scd::factsList("scd_cuts_b2.m2v", "cuts");
    want.insert(want.begin(), 0);
    want.push_back(362);
    EXPECT_EQ(scd::cutFrames(readText(cli.path("out.cut"))), want);

    // Between IN and OUT, counted from the first GOP's time code.
    CliResult span = cli.run({"/in:10:00:02:00", "/out:10:00:10:00", fixturePath("scd_cuts_b2.m2v"), "span.cut"});
    EXPECT_EQ(span.exitCode, 0) << span.err;
    // Eight seconds between IN and OUT span 200 frames at 25 a second, from 50 up to 250. OUT
    // itself is left out, so the list closes at 249.
    EXPECT_EQ(scd::cutFrames(readText(cli.path("span.cut"))), (std::vector<int>{50, 73, 129, 168, 230, 249}));

    // Thinned by the culling option as given on the command line.
    CliResult thin = cli.run({"/mindist:60", fixturePath("scd_cuts_b2.m2v"), "thin.cut"});
    EXPECT_EQ(thin.exitCode, 0) << thin.err;
    const std::vector<int> kept = scd::cutFrames(readText(cli.path("thin.cut")));
    // Without this an empty list would pass, as the loop below would compare nothing.
    ASSERT_FALSE(kept.empty());
    // A gap of exactly 60 is allowed. Frames 73 and 129 of the span above lie 56 apart and could
    // not both stay.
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
    // The two streams are looked for separately, so their order does not matter. The line end
    // after 240 keeps a longer number from matching.
    EXPECT_TRUE(contains(streams, "wmv1,320,240\n") && contains(streams, "wmav2")) << streams;
    // Decodes everything and throws the pictures and sound away, leaving only ffmpeg's complaints
    // to read; silence means the file decoded cleanly.
    const std::string check = "ffmpeg -v error -i '" + cli.path("out.wmv") + "' -f null - 2>&1";
    FILE* p = ::popen(check.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[256];
    const size_t n = std::fread(buffer, 1, sizeof buffer, p);
    ::pclose(p);
    EXPECT_EQ(n, 0u) << std::string(buffer, n);
}

// The scene-change task's command-line rows: refused culling values, empty lists, sources
// without video, a single frame, destinations that cannot be written or are the source.
TEST(Tasks, SceneChangeCommandLineRows) {
    Cli cli;
    const std::string src = fixturePath("scd_cuts_b2.m2v");
    struct Refusal {
        const char* option;
        const char* text;
    } refusals[] = {
        {"/mindist:-1", "mindist value -1 is out of range. Must be >= 0."},
        {"/maxdist:0", "maxdist value 0 is out of range. Must be >= 1."},
        {"/removeblack:1.5", "Black threshold value 1.500000 is out of range [0..1]."},
        {"/removeblack:nan", "Black threshold value nan is out of range [0..1]."},
    };
    // All rows share one destination name, which works because no refused run may create it. The
    // nan row matters since nan compares false with both bounds.
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.option);
        CliResult r = cli.run({c.option, src, "refused.cut"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(contains(r.err, c.text)) << r.err;
        EXPECT_FALSE(fileExists(cli.path("refused.cut")));
    }
    // The upper bound belongs to the range: 1 is accepted where 1.5 was refused.
    CliResult one = cli.run({"/removeblack:1", src, "one.cut"});
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_TRUE(fileExists(cli.path("one.cut")));

    // An empty list is an error with its message, and makes no list.
    CliResult empty = cli.run({fixturePath("fe_empty.edl"), "empty.cut"});
    EXPECT_EQ(empty.exitCode, 2);
    // Joining both streams holds the program to this one message and nothing else on either.
    EXPECT_EQ(empty.out + empty.err, "EDL file " + fixturePath("fe_empty.edl") + " holds no entries: nothing to do.\n");
    EXPECT_FALSE(fileExists(cli.path("empty.cut")));

    CliResult audio = cli.run({fixturePath("a48.mp2"), "audio.cut"});
    EXPECT_EQ(audio.exitCode, 1);
    EXPECT_FALSE(audio.err.empty());

    CliResult frame = cli.run({"/frame:0", src, "frame.cut"});
    EXPECT_EQ(frame.exitCode, 0) << frame.err;
    EXPECT_EQ(scd::cutFrames(readText(cli.path("frame.cut"))), std::vector<int>{0});

    CliResult nodir = cli.run({src, "nodir/out.cut"});
    EXPECT_EQ(nodir.exitCode, 1);
    EXPECT_TRUE(contains(nodir.err, "Cannot open destination file nodir/out.cut.  Please check pathname.")) << nodir.err;

    // The link's name differs from the source's, so comparing names alone would miss that writing
    // to it would overwrite the fixture.
    ASSERT_EQ(::symlink(src.c_str(), cli.path("link.cut").c_str()), 0);
    CliResult same = cli.run({src, "link.cut"});
    EXPECT_EQ(same.exitCode, 2);
    EXPECT_TRUE(contains(same.err, "Syntax error: source and destination files cannot be the same.")) << same.err;

    CliResult holes = cli.run({fixturePath("scd_holes10.m2v"), "holes.cut"});
    EXPECT_EQ(holes.exitCode, 1);
    EXPECT_TRUE(contains(holes.err, "MPEG contains bad frames 181 182 184 185 187 188 190 191 193 194")) << holes.err;
    // The run fails over the bad frames yet still leaves a list, which must hold each recorded
    // cut.
    const std::string list = readText(cli.path("holes.cut"));
    for (int cut : scd::factsList("scd_holes10.m2v", "cuts")) {
        char line[32];
        // Numbers are right-aligned in six columns, so 73 is sought with four spaces before it and
        // cannot match inside 173.
        std::snprintf(line, sizeof line, "%6d CUT\n", cut);
        EXPECT_TRUE(contains(list, line)) << cut;
    }
}
