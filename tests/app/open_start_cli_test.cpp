// A recording that begins with an open GOP whose two leading B pictures predict from a GOP the
// file lacks (os_cut.ts, a transport stream cut at a byte). Those pictures keep their frame
// numbers 0 and 1, but no output carries them: cuts and copies that would start on them start
// at frame 2, the I picture, saying so, and DUMP refuses them. Judged by ffmpeg and mpeg2dec,
// which drop the same two pictures from the source: their first picture is frame 2.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/streaming/StreamingTestUtil.h"
#include "app/support/CliHarness.h"
#include "app/support/Pictures.h"

namespace vantro::test {
namespace {

const char kNamed[] =
    " begins with 2 B pictures (frames 0 to 1) whose references lie before the file's start: they do not decode, "
    "and the cut starts at frame 2, the first picture that decodes.";

// The pictures mpeg2dec decodes (one sum a picture) of a program, transport or elementary stream.
int mpeg2decPictures(const std::string& path, bool transport) {
    std::vector<std::string> args{"mpeg2dec"};
    const bool elementary = path.size() > 4 && path.compare(path.size() - 4, 4, ".m2v") == 0;
    if (transport)
        args.insert(args.end(), {"-t", "0x11"});
    else if (!elementary)
        args.push_back("-s");
    args.insert(args.end(), {"-o", "md5", path});
    std::istringstream lines(runTool(args).out);
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.size() >= 32) ++n;
    return n;
}

const size_t kPictureBytes = 352 * 288 * 3;

// ffmpeg's strict decode of the whole file: its messages (none for a sound stream), and the
// file's first picture as RGB.
std::string strictDecode(const std::string& path, std::string& firstPicture) {
    // One pass: the first picture to the pipe, every stream to the null output.
    CliResult r = runTool({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-err_detect", "explode", "-i", path,
                           "-map", "0:v:0", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1", "-map",
                           "0", "-f", "null", "-"});
    firstPicture = r.out;
    return r.exitCode == 0 ? r.err : r.err + "exit " + std::to_string(r.exitCode);
}

// Pictures of a file (ffmpeg's indices) as RGB, one after the other.
std::string picturesOf(const std::string& path, const std::vector<int>& indices) {
    std::string select;
    for (int i : indices) select += (select.empty() ? "eq(n\\," : "+eq(n\\,") + std::to_string(i) + ")";
    return runTool({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", path, "-vf", "select=" + select,
                    "-vsync", "0", "-frames:v", std::to_string(indices.size()), "-f", "rawvideo", "-pix_fmt", "rgb24",
                    "pipe:1"})
        .out;
}

// closed_gop and broken_link of the first GOP header in the file's bytes ("cb", "-" for none).
std::string firstGOPFlags(const std::string& path) {
    const std::string bytes = fileText(path);
    const size_t at = bytes.find(std::string("\x00\x00\x01\xb8", 4));
    if (at == std::string::npos || at + 8 > bytes.size()) return "-";
    const auto last = static_cast<unsigned char>(bytes[at + 7]);
    return std::string(1, char('0' + ((last >> 6) & 1))) + char('0' + ((last >> 5) & 1));
}

// Runs the program on `src` with `args` into `out` (its result in `r`): its exit code, the output
// written, and the shortfall line when `shortBy` names one (none else).
void runCase(Cli& cli, std::vector<std::string> args, const std::string& src, const char* out, int exitCode,
             const char* shortBy, CliResult& r) {
    args.push_back(src);
    args.push_back(out);
    r = cli.run(args);
    ASSERT_EQ(r.exitCode, exitCode) << r.err;
    ASSERT_TRUE(fileExists(cli.path(out))) << r.err;
    if (shortBy != nullptr)
        EXPECT_TRUE(contains(r.err, std::string("shorter than asked: ") + shortBy)) << r.err;
    else
        EXPECT_FALSE(contains(r.err, "shorter than asked")) << r.err;
}

TEST(OpenStart, OutputsStartAtTheFirstPictureThatDecodes) {
    Cli cli("open_start");
    const std::string src = fixturePath("os_cut.ts");
    struct Case {
        std::vector<std::string> args;
        const char* out;
        int exitCode;
        const char* shortBy;  // the shortfall line, or null when none is printed
        bool named;           // the warning naming the two pictures
        int sourceIndex;      // the output's first picture is ffmpeg's picture of the source at this index
        int pictures;
        const char* gopFlags;  // closed_gop and broken_link of the output's first GOP header
    } cases[] = {
        {{"/in:0", "/out:2s"}, "fa.mpg", 1, "50 pictures asked, 48 written.", true, 0, 48, "10"},
        {{"/in:1", "/out:2s"}, "fa1.mpg", 1, "49 pictures asked, 48 written.", true, 0, 48, "10"},
        {{"/mode:fast", "/in:0", "/out:2s"}, "gop.mpg", 0, nullptr, true, 0, 58, "10"},
        // Later frames keep their numbers: frame 5 is ffmpeg's fourth picture.
        {{"/in:5", "/out:2s"}, "fa5.mpg", 0, nullptr, false, 3, 45, "10"},
        {{"/mode:fast", "/in:5", "/out:2s"}, "gop5.mpg", 0, nullptr, false, 12, 46, "00"},
        // The whole file into a program and a transport stream: no OUT, so the shortfall is
        // told and the run succeeds.
        {{}, "all.mpg", 0, "65 pictures asked, 63 written.", true, 0, 63, "10"},
        {{"/format:T"}, "all.ts", 0, "65 pictures asked, 63 written.", true, 0, 63, "10"},
    };
    const std::string sourcePictures = picturesOf(src, {0, 3, 12});
    ASSERT_EQ(sourcePictures.size(), 3 * kPictureBytes);
    auto sourcePicture = [&](int index) {
        return sourcePictures.substr(size_t(index == 0 ? 0 : index == 3 ? 1 : 2) * kPictureBytes, kPictureBytes);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        CliResult r;
        ASSERT_NO_FATAL_FAILURE(runCase(cli, c.args, src, c.out, c.exitCode, c.shortBy, r));
        const std::string out = cli.path(c.out);
        EXPECT_EQ(contains(r.err, src + kNamed), c.named) << r.err;
        const bool transport = std::string(c.out).find(".ts") != std::string::npos;
        std::string first;
        EXPECT_EQ(strictDecode(out, first), "");
        EXPECT_EQ(mpeg2decPictures(out, transport), c.pictures);
        EXPECT_GE(psnr(first, sourcePicture(c.sourceIndex)), 40.0);
        EXPECT_EQ(firstGOPFlags(out), c.gopFlags);
    }
    // An IN on the undecodable pictures cuts exactly as an IN on the first picture that decodes.
    ASSERT_EQ(cli.run({"/in:2", "/out:2s", src, "fa2.mpg"}).exitCode, 0);
    EXPECT_EQ(fileText(cli.path("fa.mpg")), fileText(cli.path("fa2.mpg")));
    // A span of nothing but those pictures is refused, and nothing is written.
    CliResult none = cli.run({"/in:0", "/out:2", src, "none.mpg"});
    EXPECT_NE(none.exitCode, 0);
    EXPECT_TRUE(contains(none.err, "The span from frame 0 up to frame 2 of " + src + " holds no picture that decodes"))
        << none.err;
    EXPECT_FALSE(fileExists(cli.path("none.mpg")));
}

// The streaming writers decode their pictures themselves: a cut or copy of the recording starts
// at the first picture that decodes as an edit's does, and the two pictures count as asked (a
// run to the file's end still succeeds). The output's first picture is the I picture, frame 2:
// ffmpeg's first picture of the source.
TEST(OpenStart, StreamingOutputsStartAtTheFirstPictureThatDecodes) {
    Cli cli("open_stream");
    const std::string src = fixturePath("os_cut.ts");
    struct Case {
        std::vector<std::string> args;
        const char* out;
        int exitCode;
        const char* shortBy;
        int pictures;
    } cases[] = {
        {{"/in:0", "/out:2s"}, "fa.wmv", 1, "50 pictures asked, 48 written.", 48},
        {{}, "all.wmv", 0, "65 pictures asked, 63 written.", 63},
        {{"/in:1", "/out:2s"}, "fa1.rm", 1, "49 pictures asked, 48 written.", 48},
        // Later frames keep their numbers and their outputs.
        {{"/in:5", "/out:2s"}, "fa5.wmv", 0, nullptr, 45},
    };
    const std::string iPicture = picturesOf(src, {0});
    ASSERT_EQ(iPicture.size(), kPictureBytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        CliResult r;
        ASSERT_NO_FATAL_FAILURE(runCase(cli, c.args, src, c.out, c.exitCode, c.shortBy, r));
        const std::string out = cli.path(c.out);
        EXPECT_EQ(contains(r.err, src + kNamed), c.shortBy != nullptr) << r.err;
        EXPECT_EQ(std::atoi(streaming_test::probe(out, "v:0", "stream=nb_read_frames", true).c_str()), c.pictures);
        if (c.shortBy != nullptr) {
            // The writers' profiles scale the picture: back to the source's size for the match.
            const std::string first = runTool({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", out,
                                               "-vf", "scale=352:288", "-frames:v", "1", "-f", "rawvideo",
                                               "-pix_fmt", "rgb24", "pipe:1"})
                                          .out;
            ASSERT_EQ(first.size(), kPictureBytes);
            EXPECT_GE(psnr(first, iPicture), 20.0);
        }
    }
    // A span of nothing but those pictures is refused, and nothing is written.
    CliResult none = cli.run({"/in:0", "/out:2", src, "none.wmv"});
    EXPECT_NE(none.exitCode, 0);
    EXPECT_TRUE(contains(none.err, "holds no picture that decodes")) << none.err;
    EXPECT_FALSE(fileExists(cli.path("none.wmv")));
}

TEST(OpenStart, DumpRefusesTheUndecodableFrames) {
    Cli cli("open_dump");
    const std::string src = fixturePath("os_cut.ts");
    struct Case {
        std::vector<std::string> args;
        int refused;  // the frame the refusal names, or -1 when the dump is made
    } cases[] = {
        {{"/frame:0"}, 0},
        // Refused before any image is written, whichever frame comes first.
        {{"/frame:5", "/frame:1"}, 1},
        {{"/in:0", "/out:10", "/fincr:3"}, 0},
        {{"/frame:2", "/frame:5"}, -1},
    };
    int run = 0;
    for (const Case& c : cases) {
        const std::string pattern = "d" + std::to_string(run++) + "_%d.bmp";
        std::vector<std::string> args = c.args;
        args.push_back(src);
        args.push_back(pattern);
        SCOPED_TRACE(pattern);
        CliResult r = cli.run(args);
        const std::string first = cli.path(pattern.substr(0, pattern.size() - 6) + "0.bmp");
        if (c.refused >= 0) {
            EXPECT_NE(r.exitCode, 0);
            EXPECT_TRUE(contains(r.err, "Cannot dump frame " + std::to_string(c.refused) + " of " + src +
                                            ": the file begins with 2 B pictures (frames 0 to 1) whose references lie "
                                            "before the file's start, so they do not decode; the first picture that "
                                            "decodes is frame 2. Nothing was written."))
                << r.err;
            EXPECT_FALSE(fileExists(first));
            continue;
        }
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Frames 2 and 5 are ffmpeg's first and fourth pictures of the source.
        const std::string shown = picturesOf(src, {0, 3});
        ASSERT_EQ(shown.size(), 2 * kPictureBytes);
        EXPECT_GE(psnr(rgbOf(first, 352, 288), shown.substr(0, kPictureBytes)), 35.0);
        const std::string second = cli.path(pattern.substr(0, pattern.size() - 6) + "1.bmp");
        EXPECT_GE(psnr(rgbOf(second, 352, 288), shown.substr(kPictureBytes)), 35.0);
    }
}

// The same source from byte `from` on, made in the test's folder: a capture cut at a byte.
std::string cutAtByte(Cli& cli, const std::string& fixture, size_t from, const std::string& name) {
    const std::string whole = fileText(fixturePath(fixture));
    putText(cli.path(name), whole.substr(from));
    return cli.path(name);
}

// Program streams cut at a byte, amid a packet: an MPEG-1 system stream whose only system header
// was cut away (it was refused) and an MPEG-2 one whose first GOP is then open. Each output is
// whole by ffmpeg and mpeg2dec, and the bytes passed over are named once.
TEST(OpenStart, ProgramStreamsCutAtAByteStartAtTheirFirstWholePack) {
    Cli cli("open_bytes");
    const std::string m1 = cutAtByte(cli, "cut_sif_m1.mpg", 5001, "m1.mpg");
    const std::string ps = cutAtByte(cli, "as_ps.mpg", 40000, "ps.mpg");
    struct Case {
        std::vector<std::string> args;
        std::string src;
        const char* out;
        int exitCode;
        const char* shortBy;
        int pictures;  // mpeg2dec's count; -1 for ffprobe's count of the output
    } cases[] = {
        {{"/in:0", "/out:1s"}, m1, "m1_fa.mpg", 0, nullptr, 25},
        {{"/mode:fast", "/in:0", "/out:1s"}, m1, "m1_gop.mpg", 0, nullptr, -1},
        {{}, m1, "m1_all.mpg", 0, nullptr, -1},
        // The two B pictures before the first I picture do not decode.
        {{"/in:0", "/out:1s"}, ps, "ps_fa.mpg", 1, "25 pictures asked, 23 written.", 23},
        {{"/mode:fast", "/in:0", "/out:1s"}, ps, "ps_gop.mpg", 0, nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        CliResult r;
        ASSERT_NO_FATAL_FAILURE(runCase(cli, c.args, c.src, c.out, c.exitCode, c.shortBy, r));
        EXPECT_EQ(countOf(r.err, " begins part-way into a pack or packet: its first "), 1) << r.err;
        const std::string out = cli.path(c.out);
        std::string first;
        EXPECT_EQ(strictDecode(out, first), "");
        const int probed =
            std::atoi(streaming_test::probe(out, "v:0", "stream=nb_read_frames", true).c_str());
        EXPECT_EQ(mpeg2decPictures(out, false), c.pictures < 0 ? probed : c.pictures);
        EXPECT_GT(probed, 0);
    }
    CliResult dump = cli.run({"/frame:3", m1, "m1_%d.bmp"});
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    EXPECT_TRUE(fileExists(cli.path("m1_0.bmp")));
}

// Two streams joined by bytes, the second from its second GOP on with broken_link set on it (a
// splice made by another tool): frames 50 and 51 are its B pictures shown before its I picture,
// predicted from pictures the splice took away. A cut that would start on them starts at frame
// 52; a copy through them keeps the GOP's bytes; DUMP refuses them.
TEST(OpenStart, BrokenLinkMidFileStartsAtTheFirstPictureThatDecodes) {
    Cli cli("open_splice");
    const std::string a = cli.path("a.m2v"), b = cli.path("b.m2v");
    for (const auto& [path, source] : {std::pair{a, "testsrc=size=176x144:rate=25"},
                                       std::pair{b, "mandelbrot=size=176x144:rate=25"}}) {
        ASSERT_EQ(runTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-t", "2", "-c:v",
                           "mpeg2video", "-g", "12", "-bf", "2", "-flags", "-cgop", "-b:v", "600k", "-f", "mpeg2video",
                           path})
                      .exitCode,
                  0);
    }
    std::string second = fileText(b);
    const std::string sequence("\x00\x00\x01\xb3", 4);
    second = second.substr(second.find(sequence, second.find(sequence) + 4));
    const size_t gop = second.find(std::string("\x00\x00\x01\xb8", 4));
    ASSERT_NE(gop, std::string::npos);
    second[gop + 7] = char(second[gop + 7] | 0x20);  // broken_link
    const std::string src = cli.path("splice.m2v");
    putText(src, fileText(a) + second);
    const std::string named = src + " has 2 B pictures (frames 50 to 51) after a broken link, whose references are "
                                    "not in the file: they do not decode, and the cut starts at frame 52, the first "
                                    "picture that decodes.";
    struct Case {
        std::vector<std::string> args;
        const char* out;
        int exitCode;
        const char* shortBy;
        bool named;
        int pictures;
    } cases[] = {
        {{"/in:50", "/out:70"}, "at50.m2v", 1, "20 pictures asked, 18 written.", true, 18},
        {{"/in:51", "/out:70"}, "at51.m2v", 1, "19 pictures asked, 18 written.", true, 18},
        {{"/in:52", "/out:70"}, "at52.m2v", 0, nullptr, false, 18},
        // GOP mode starts at the GOP's I picture anyway, and ends with its GOP.
        {{"/mode:fast", "/in:50", "/out:70"}, "gop50.m2v", 0, nullptr, false, 22},
        // Through the splice: the GOP keeps its bytes, its broken_link among them.
        {{"/in:45", "/out:70"}, "at45.m2v", 0, nullptr, false, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        CliResult r;
        ASSERT_NO_FATAL_FAILURE(runCase(cli, c.args, src, c.out, c.exitCode, c.shortBy, r));
        EXPECT_EQ(contains(r.err, named), c.named) << r.err;
        std::string first;
        EXPECT_EQ(strictDecode(cli.path(c.out), first), "");
        EXPECT_EQ(mpeg2decPictures(cli.path(c.out), false), c.pictures);
    }
    EXPECT_EQ(fileText(cli.path("at50.m2v")), fileText(cli.path("at52.m2v")));
    // The copy through the splice keeps broken_link on the one GOP header that has it.
    const std::string through = fileText(cli.path("at45.m2v"));
    int broken = 0;
    for (size_t at = through.find(std::string("\x00\x00\x01\xb8", 4)); at != std::string::npos && at + 8 <= through.size();
         at = through.find(std::string("\x00\x00\x01\xb8", 4), at + 4))
        broken += (through[at + 7] & 0x20) != 0;
    EXPECT_EQ(broken, 1);
    CliResult none = cli.run({"/in:50", "/out:52", src, "none.m2v"});
    EXPECT_NE(none.exitCode, 0);
    EXPECT_TRUE(contains(none.err, "The span from frame 50 up to frame 52 of " + src +
                                       " holds no picture that decodes: 2 B pictures (frames 50 to 51) after a broken "
                                       "link have no references in the file; the first picture that decodes is frame 52."))
        << none.err;
    EXPECT_FALSE(fileExists(cli.path("none.m2v")));
    CliResult dump = cli.run({"/frame:51", src, "d_%d.bmp"});
    EXPECT_NE(dump.exitCode, 0);
    EXPECT_TRUE(contains(dump.err, "Cannot dump frame 51 of " + src + ": 2 B pictures (frames 50 to 51) after a broken "
                                   "link have no references in the file, so they do not decode; the next picture that "
                                   "decodes is frame 52. Nothing was written."))
        << dump.err;
    EXPECT_FALSE(fileExists(cli.path("d_0.bmp")));
    EXPECT_EQ(cli.run({"/frame:52", src, "e_%d.bmp"}).exitCode, 0);
}

}  // namespace
}  // namespace vantro::test
