// DUMP as a user runs it: frames of an SD program stream and of a list written as BMP, TIFF and
// JPEG, judged against ffmpeg's decode of the same frames; sizes, ranges and refusals.
#include "app/support/CliHarness.h"
#include "app/support/Pictures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

// Counts the entries directly in the folder and does not descend into subfolders. The extension is
// compared with its dot and exact case, so the files that j%03d.JPG produces are not counted under
// ".jpg".
int filesIn(const std::string& folder, const std::string& extension) {
    int count = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == extension) ++count;
    return count;
}

// The dumped image is frame `frame` of the source: close to ffmpeg's decode and closer to it
// than to the frames beside it.
void expectFrame(const std::string& image, const std::string& source, int frame, double floor) {
    // Both sides are read at 768 x 576, the display size of the source, so that psnr compares
    // pictures of equal size.
    std::string dumped = rgbOf(image, 768, 576);
    // An ASSERT in a void helper leaves the helper alone: the calling test records the failure and
    // carries on with its next statement.
    ASSERT_FALSE(dumped.empty()) << image;
    double here = psnr(dumped, rgbOf(source, 768, 576, frame));
    // The floor shows that the picture is right at all. The two comparisons after it show that it
    // is the right frame: a dump one frame off can still clear the floor in slow material, but it
    // would not beat both neighbours by 3 dB. Because frame - 1 is read too, callers must pass a
    // frame of at least 1.
    EXPECT_GE(here, floor) << image << " against frame " << frame;
    EXPECT_GT(here, psnr(dumped, rgbOf(source, 768, 576, frame - 1)) + 3.0) << image;
    EXPECT_GT(here, psnr(dumped, rgbOf(source, 768, 576, frame + 1)) + 3.0) << image;
}

TEST(Dump, FramesMatchFfmpegInEveryImageFormat) {
    Cli cli;
    const std::string src = fixturePath("fe_src.mpg");
    struct Case {
        const char* pattern;
        const char* first;
        const char* second;
        const char* codec;
        double floor;
    } cases[] = {
        {"out%02d.bmp", "out00.bmp", "out01.bmp", "bmp", 30.0},
        {"t%d.tif", "t0.tif", "t1.tif", "tiff", 30.0},
        {"j%03d.JPG", "j000.JPG", "j001.JPG", "mjpeg", 28.0},
    };
    // The pattern's number counts images from 0 and is not the source frame: /frame:10 goes to
    // number 0 and /frame:20 to number 1, padded as the conversion asks, so j%03d.JPG gives
    // j000.JPG and j001.JPG.
    for (const Case& c : cases) {
        CliResult r = cli.run({"/frame:10", "/frame:20", src, c.pattern});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        // The codec is read from the written image, so an image in another format under the
        // expected name fails here. The upper-case .JPG has to select JPEG as well.
        EXPECT_EQ(probe(cli.path(c.first), "stream=codec_name"), c.codec);
        EXPECT_EQ(probe(cli.path(c.first), "stream=width"), "768");
        EXPECT_EQ(probe(cli.path(c.first), "stream=height"), "576");
        expectFrame(cli.path(c.first), src, 10, c.floor);
        expectFrame(cli.path(c.second), src, 20, c.floor);
    }
    // All three cases write to the same folder, but just the first one writes .bmp files, so two
    // is its full output with no stray image.
    EXPECT_EQ(filesIn(cli.folder(), ".bmp"), 2);
}

// The source is shown at 768 x 576 unless /ignoreaspratio:t keeps its 720 columns. The other sizes
// follow from 768 x 576: half of it is 384 x 288, /width:360 gives a height of 360 * 576 / 768 =
// 270, and /height:288 gives a width of 288 * 768 / 576 = 384.
TEST(Dump, DisplaySizes) {
    Cli cli;
    const std::string src = fixturePath("fe_src.mpg");
    struct Case {
        std::vector<std::string> options;
        std::string source;
        const char* width;
        const char* height;
    } cases[] = {
        {{}, fixturePath("pic_wide.m2v"), "1024", "576"},
        {{"/ignoreaspratio:t"}, src, "720", "576"},
        {{"/zoom:0.5"}, src, "384", "288"},
        {{"/width:360"}, src, "360", "270"},
        {{"/height:288"}, src, "384", "288"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A name without a number conversion is accepted here because each run asks for a single
        // frame.
        std::string name = "size" + std::to_string(n++) + ".jpg";
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"/frame:3", c.source, name});
        CliResult r = cli.run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(probe(cli.path(name), "stream=width"), c.width) << name;
        EXPECT_EQ(probe(cli.path(name), "stream=height"), c.height) << name;
    }
}

TEST(Dump, RangesAndIncrements) {
    Cli cli;
    const std::string src = fixturePath("fe_src.mpg");
    // /out is exclusive: from 10 to 16 in steps of 2 the frames are 10, 12 and 14, which makes
    // three images. With /verbose each image adds one line to standard output, in the order of
    // writing.
    CliResult range = cli.run({"/verbose", "/in:10", "/out:16", "/fincr:2", src, "r%d.bmp"});
    ASSERT_EQ(range.exitCode, 0) << range.err;
    EXPECT_EQ(filesIn(cli.folder(), ".bmp"), 3);
    EXPECT_EQ(range.out, "Dumping frame 10 of " + src + " to r0.bmp\nDumping frame 12 of " + src +
                             " to r1.bmp\nDumping frame 14 of " + src + " to r2.bmp\n");
    expectFrame(cli.path("r1.bmp"), src, 12, 30.0);

    // Without /fincr the range is not stepped through: the same /in and /out now give one image.
    // It is written as .tif so that the .bmp files of the run before do not enter the count.
    CliResult in = cli.run({"/in:10", "/out:16", src, "in%d.tif"});
    ASSERT_EQ(in.exitCode, 0) << in.err;
    EXPECT_EQ(filesIn(cli.folder(), ".tif"), 1);

    // /frame with /fincr would write nothing: refused with a word instead of a silent success.
    CliResult none = cli.run({"/frame:10", "/fincr:2", src, "none%d.jpg"});
    EXPECT_EQ(none.exitCode, 1) << none.err;
    EXPECT_EQ(none.err, "Syntax error: /fincr steps through a range given by /in and /out; with /frame nothing "
                        "would be written\n");
    EXPECT_EQ(filesIn(cli.folder(), ".jpg"), 0);
}

TEST(Dump, ListWithAStillScaledByTheFirstEntrysZoom) {
    Cli cli;
    const std::string src = fixturePath("fe_src.mpg");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // list before the program opens it.
    std::ofstream(cli.path("mixed.edl")) << "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n"
                                         << src << " V C 01:00:00:10 01:00:01:00\n"
                                         << fixturePath("pic_still.bmp") << " V C 0 25\n";
    // The list has two entries and yields one image for each, m0 from the video and m1 from the
    // still.
    CliResult r = cli.run({"/width:360", "mixed.edl", "m%d.bmp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(probe(cli.path("m0.bmp"), "stream=width"), "360");
    // The still is 300 x 200; the first entry's zoom is 360 / 768.
    EXPECT_EQ(probe(cli.path("m1.bmp"), "stream=width"), "141");
    // The zoom is 360 / 768 = 0.46875, so the still's 300 x 200 becomes 140.625 x 93.75. The
    // expected 141 x 94 means that sizes are rounded to the nearest pixel and not cut off.
    EXPECT_EQ(probe(cli.path("m1.bmp"), "stream=height"), "94");
}

TEST(Dump, RefusedPatternsAndNames) {
    Cli cli;
    const std::string src = fixturePath("fe_src.mpg");
    fs::create_directories(cli.path("dir1"));
    // In turn: a conversion that is not an integer, a conversion in the folder part, two
    // conversions in one name, and %n, which is no number conversion either. They share one
    // message, which quotes the pattern as typed.
    for (const std::string pattern : {"%s.jpg", "dir%d/x.jpg", "a%d%d.bmp", "%n.tif"}) {
        CliResult r = cli.run({"/frame:1", src, pattern});
        EXPECT_EQ(r.exitCode, 1) << pattern;
        EXPECT_EQ(r.err, "Syntax error: destination name " + pattern +
                             " is not a valid image name pattern (one integer conversion such as %02d in the file "
                             "name; %% for a percent sign).\n");
    }
    // The doubled percent sign is an escape and not a conversion, so the file name ends up with a
    // single one.
    CliResult percent = cli.run({"/frame:1", src, "100%%.bmp"});
    EXPECT_EQ(percent.exitCode, 0) << percent.err;
    EXPECT_TRUE(fileExists(cli.path("100%.bmp")));

    // An image name that is the source under another name: refused, the source intact.
    fs::copy_file(src, cli.path("in.mpg"));
    // A hard link gives one file two unrelated names, so comparing the path texts would not reveal
    // that source and destination are the same. The link is made to a copy, which keeps the shared
    // fixture out of reach of a failing run.
    fs::create_hard_link(cli.path("in.mpg"), cli.path("same.bmp"));
    auto size = fs::file_size(cli.path("in.mpg"));
    CliResult same = cli.run({"/frame:1", "in.mpg", "same.bmp"});
    EXPECT_EQ(same.exitCode, 1);
    EXPECT_EQ(same.err, "[*** ERRORS ***]\nSyntax error: source and destination files cannot be the same.\n");
    EXPECT_EQ(fs::file_size(cli.path("in.mpg")), size);
    // rfind with position 0 tests for a prefix: no entry of the folder may begin with .vantro-
    // after these runs.
    for (const auto& e : fs::directory_iterator(cli.folder()))
        EXPECT_NE(e.path().filename().string().rfind(".vantro-", 0), 0u) << "left a temporary " << e.path();
}

// A name without a number conversion holds one image: a dump that would write a second to it
// is refused before anything is written, and a file already there keeps its bytes. One image, or
// a name with a conversion, goes through.
TEST(Dump, TwoImagesForOneNameAreRefusedBeforeWriting) {
    Cli cli;
    const std::string src = fixturePath("fe_src.mpg");
    std::ofstream(cli.path("mixed.edl")) << "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n"
                                         << src << " V C 01:00:00:10 01:00:00:11\n"
                                         << fixturePath("pic_still.bmp") << " V C 0 25\n";
    putText(cli.path("kept.bmp"), "not an image");
    struct Case {
        std::vector<std::string> args;  // before the destination
        std::string destination;
        int images;  // written; 0: refused
    } cases[] = {
        {{"/frame:10", "/frame:20", src}, "one.bmp", 0},
        {{"/frame:10", "/frame:10", src}, "twice.jpg", 0},
        {{"/in:10", "/out:16", "/fincr:2", src}, "range.tif", 0},
        {{"mixed.edl"}, "list.bmp", 0},
        {{"/frame:10", "/frame:20", src}, "kept.bmp", 0},
        {{"/frame:10", "/frame:20", src}, "p%%.bmp", 0},
        {{"/frame:10", src}, "single.bmp", 1},
        {{"/in:10", "/out:12", "/fincr:2", src}, "step.jpg", 1},
        {{"/frame:10", "/frame:20", src}, "two%d.bmp", 2},
    };
    // What counts is the number of images and not of distinct frames, so /frame:10 given twice is
    // refused. A range from 10 to 12 in steps of 2 holds frame 10 alone and passes without a
    // conversion.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        std::vector<std::string> args = c.args;
        args.push_back(c.destination);
        // The files are counted before and after each run because the cases share the folder and
        // earlier images stay in it. Directories are left out of both counts.
        const auto before = fs::directory_iterator(cli.folder());
        int filesBefore = 0;
        for (const auto& e : before) filesBefore += e.is_regular_file() ? 1 : 0;
        CliResult r = cli.run(args);
        int filesAfter = 0;
        for (const auto& e : fs::directory_iterator(cli.folder())) filesAfter += e.is_regular_file() ? 1 : 0;
        if (c.images == 0) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "[*** ERRORS ***]\nSyntax error: destination name " + c.destination +
                                 " holds no frame number conversion (such as %02d), but this dump writes more than "
                                 "one image: each would overwrite the one before. Nothing was written.\n");
            EXPECT_EQ(filesAfter, filesBefore);
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(filesAfter, filesBefore + c.images);
        }
    }
    // This is looked at after the whole loop, so no later case may have touched the file either.
    EXPECT_EQ(fileText(cli.path("kept.bmp")), "not an image");
    EXPECT_FALSE(fileExists(cli.path("one.bmp")));
    EXPECT_TRUE(fileExists(cli.path("two1.bmp")));
}

// Just the heading of the error text is compared, so the wording below it is free to change. The
// destination must not exist afterwards, not even as an empty file.
TEST(Dump, AFrameBeyondTheEndIsReported) {
    Cli cli;
    CliResult r = cli.run({"/frame:5000", fixturePath("fe_src.mpg"), "late.bmp"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("[*** ERRORS ***]\n", 0), 0u) << r.err;
    EXPECT_FALSE(fileExists(cli.path("late.bmp")));
}

}  // namespace
}  // namespace vantro::test
