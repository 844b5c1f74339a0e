// The streaming outputs as the built program makes them: a 16:9 source keeps its display aspect,
// a source without sound or pictures is refused with a text that names what is missing, and
// FFmpeg's own log stays off standard error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "StreamingTestUtil.h"
#include "app/support/CliHarness.h"

using namespace vantro::streaming_test;
using vantro::test::Cli;
using vantro::test::CliResult;
using vantro::test::contains;
using vantro::test::fileExists;
using vantro::test::fixturePath;

namespace {

double ratio(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return 0.0;
    return std::atof(text.substr(0, colon).c_str()) / std::atof(text.substr(colon + 1).c_str());
}

// out_wide.mpg: 352x288 shown at 16:9, two seconds with sound. RealMedia records no sample shape,
// so the frame is narrowed to the aspect; ASF records it.
TEST(StreamingOutputs, WideSourceKeepsItsDisplayAspect) {
    Cli cli("stream_wide");
    struct Case {
        std::vector<std::string> format;
        const char* out;
    } cases[] = {{{"/format:R7"}, "w.rm"}, {{"/format:R1"}, "w1.rm"}, {{}, "w.wmv"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<std::string> args = c.format;
        args.push_back(fixturePath("out_wide.mpg"));
        args.push_back(c.out);
        const CliResult r = cli.run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // FFmpeg's own log lines stay off standard error without /verbose.
        EXPECT_EQ(r.err, "");
        const std::string out = cli.path(c.out);
        const std::string size = probe(out, "v:0", "stream=width,height");
        const int w = std::atoi(size.c_str()), h = std::atoi(size.substr(size.find('\n') + 1).c_str());
        ASSERT_GT(w * h, 0) << size;
        const std::string sar = probe(out, "v:0", "stream=sample_aspect_ratio");
        const double shape = ratio(sar) > 0.0 ? ratio(sar) : 1.0;
        EXPECT_NEAR(double(w) / double(h) * shape, 16.0 / 9.0, 16.0 / 9.0 * 0.03) << size << " " << sar;
        EXPECT_EQ(strictDecode(out), "");
    }
}

// doc_clip.mpg: 8 s at 352x288 with sound; cut_splice_a.mpg: 2 s, where the first key picture
// weighs most on a modem line. The whole file, pictures, sound and the file's own packets, stays
// within a fifth of the named audience's rate, from a modem to DSL.
TEST(StreamingOutputs, RealMediaKeepsToTheAudiencesRate) {
    Cli cli("stream_rates");
    const struct {
        const char* format;
        const char* source;
        double seconds;
        double kbps;
    } cases[] = {{"/format:R1", "doc_clip.mpg", 7.0, 28},
                 {"/format:R4", "doc_clip.mpg", 7.0, 128},
                 {"/format:R7", "doc_clip.mpg", 7.0, 384},
                 {"/format:R1", "cut_splice_a.mpg", 1.5, 28}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.source);
        const CliResult r = cli.run({c.format, fixturePath(c.source), "r.rm"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string out = cli.path("r.rm");
        const double seconds = std::atof(probe(out, "", "format=duration").c_str());
        ASSERT_GT(seconds, c.seconds);
        const double kbps = std::atof(probe(out, "", "format=size").c_str()) * 8.0 / seconds / 1000.0;
        EXPECT_NEAR(kbps, c.kbps, c.kbps * 0.2);
        EXPECT_EQ(strictDecode(out), "");
    }
}

// A source without sound, or without pictures, is refused before anything is written.
TEST(StreamingOutputs, MissingStreamIsNamed) {
    Cli cli("stream_missing");
    struct Case {
        const char* source;
        const char* out;
        const char* message;
    } cases[] = {
        {"sf_vonly.mpg", "v.rm", "Cannot make a RealMedia file: the source has no audio."},
        {"sf_vonly.mpg", "v.wmv", "Cannot make a Windows Media file: the source has no audio."},
        {"a48.mp2", "a.rm", "Cannot make a RealMedia file: the source has no video."},
        {"a48.mp2", "a.wmv", "Cannot make a Windows Media file: the source has no video."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.out);
        const CliResult r = cli.run({fixturePath(c.source), c.out});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(fileExists(cli.path(c.out)));
    }
}

}  // namespace
