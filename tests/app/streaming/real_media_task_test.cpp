// The ".rm" task through the program: the marker streams into RealMedia files that ffprobe and
// ffmpeg judge (codecs, sizes, counts, tags, synchronisation), the audio clock's dropped frames,
// and the messages of the failure paths with the destination kept as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "StreamingTestUtil.h"
#include "app/support/CliHarness.h"

using namespace vantro::streaming_test;
using vantro::test::Cli;
using vantro::test::CliResult;
using vantro::test::fixturePath;
namespace fs = std::filesystem;

namespace {

// Mean luma of each picture (gray at the stream's size).
std::vector<double> meanLuma(const std::string& file, int w, int h) {
    const std::vector<uint8_t> gray = decodePictures(file, "gray");
    std::vector<double> out;
    const size_t frame = size_t(w) * size_t(h);
    for (size_t off = 0; off + frame <= gray.size(); off += frame) {
        double sum = 0.0;
        for (size_t i = 0; i < frame; ++i) sum += gray[off + i];
        out.push_back(sum / double(frame));
    }
    return out;
}

// The marker number (0 to 31) whose tone is strongest in n samples; -1 in near silence.
int markerTone(const int16_t* x, size_t n, double rate) {
    int best = 0;
    double bestPower = -1.0;
    for (int k = 0; k < 32; ++k) {
        const double p = goertzel(x, n, 1, 300.0 + 25.0 * k, rate);
        if (p > bestPower) bestPower = p, best = k;
    }
    return bestPower > 1e5 ? best : -1;
}

// Output picture i shows source frame i, or i + dropped from output frame gapAt on. Its marker
// tone, in the 40-ms window of sound that plays with it, must be that frame's within one frame.
// The sound's first decoded sample plays with the first picture. The pictures' order is checked
// by their luma rising through each cycle of 32 (the encoders' loss blurs the markers' colours).
void expectInSync(const std::string& file, int w, int h, int gapAt = 1 << 30, int dropped = 0) {
    const std::vector<double> luma = meanLuma(file, w, h);
    const double vStart = std::stod(probe(file, "v:0", "stream=start_time"));
    const int rate = 44100;
    const std::vector<int16_t> sound = decodeSound(file, 1, rate);
    const std::string times = probe(file, "v:0", "frame=pts_time");
    std::istringstream ts(times);
    std::vector<double> pts;
    for (std::string l; std::getline(ts, l);) pts.push_back(std::stod(l));
    ASSERT_EQ(pts.size(), luma.size());
    const auto source = [&](size_t i) { return int(i) + (int(i) >= gapAt ? dropped : 0); };
    // Offsets of tone against picture, in frames (-16 to 15).
    std::vector<int> offsets(luma.size(), 99);
    for (size_t i = 0; i < luma.size(); ++i) {
        const int64_t first = std::llround((pts[i] - vStart) * rate);
        const size_t n = size_t(rate / 25);
        if (first < 0 || size_t(first) + n > sound.size()) continue;
        const int tone = markerTone(sound.data() + first, n, rate);
        if (tone >= 0) offsets[i] = ((tone - source(i) % 32) + 48) % 32 - 16;
    }
    // The measure's own offset (the two decoders' delays), taken before any gap: within one frame.
    std::vector<int> before;
    for (size_t i = 0; i < offsets.size() && int(i) < gapAt - 2; ++i)
        if (offsets[i] != 99) before.push_back(offsets[i]);
    ASSERT_FALSE(before.empty());
    std::nth_element(before.begin(), before.begin() + long(before.size() / 2), before.end());
    const int bias = before[before.size() / 2];
    EXPECT_LE(std::abs(bias), 1) << file;
    int checked = 0, bad = 0;
    for (size_t i = 0; i < luma.size(); ++i) {
        const int s = source(i);
        if (i > 0 && s % 32 != 0 && source(i - 1) == s - 1) {
            EXPECT_GE(luma[i], luma[i - 1] - 1.0) << "frame " << i << " out of order";
        }
        if (offsets[i] == 99) continue;
        // The frame written just before the gap's pictures are dropped plays with sound from
        // after the gap.
        if (int(i) == gapAt - 1) continue;
        ++checked;
        if (std::abs(offsets[i] - bias) > 1 && ++bad <= 5)
            ADD_FAILURE() << file << " frame " << i << ": picture of frame " << s << ", tone offset " << offsets[i]
                          << ", usual " << bias;
    }
    EXPECT_GT(checked, int(luma.size()) - 6);
}

std::string fileText(const std::string& path) {
    const std::vector<uint8_t> bytes = vantro::test::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

void writeText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Names in the scratch folder other than the install folder.
std::vector<std::string> leftovers(const Cli& cli) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cli.folder()))
        if (e.path().filename() != "home") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(RealMediaTask, SeventhAudienceWithTagsKeepsPicturesAndSoundTogether) {
    Cli cli("rm_task");
    const CliResult r = cli.run({"/format:R7", "/title:T", "/author:A", "/copyright:C", fixturePath("pic_mark25.mpg"), "out.rm"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string out = cli.path("out.rm");
    EXPECT_EQ(leftovers(cli), std::vector<std::string>{"out.rm"});
    EXPECT_EQ(probe(out, "v:0", "stream=codec_name,width,height"), "rv20\n320\n240");
    EXPECT_EQ(probe(out, "a:0", "stream=codec_name,channels"), "ac3\n2");
    EXPECT_EQ(probe(out, "v:0", "stream=nb_read_frames", true), "300");
    const double duration = std::stod(probe(out, "", "format=duration"));
    EXPECT_NEAR(duration, 12.0, 0.04);
    EXPECT_EQ(probe(out, "", "format_tags=title"), "T");
    EXPECT_EQ(probe(out, "", "format_tags=author"), "A");
    EXPECT_EQ(probe(out, "", "format_tags=copyright"), "C");
    EXPECT_EQ(strictDecode(out), "");
    expectInSync(out, 320, 240);
}

TEST(RealMediaTask, AudiencesAudioTypesAndQualities) {
    Cli cli("rm_task");
    struct Case {
        std::vector<std::string> options;
        const char* video;  // codec, width, height
        const char* audio;  // codec, sample rate, channels
    };
    const std::vector<Case> cases = {
        {{"/format:R1,voice"}, "rv20\n160\n120", "ra_144\n8000\n1"},
        {{"/format:R8,music,slides"}, "rv20\n320\n240", nullptr},
        {{"/verbose"}, "rv20\n320\n240", "ac3\n48000\n2"},  // a ".rm" destination alone is R7
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "case" + std::to_string(n++) + ".rm";
        std::vector<std::string> args = c.options;
        args.push_back("/in:10:00:00:00");
        args.push_back("/out:10:00:02:00");
        args.push_back(fixturePath("pic_mark25.mpg"));
        args.push_back(name);
        const CliResult r = cli.run(args);
        ASSERT_EQ(r.exitCode, 0) << name << r.err;
        if (c.options.empty() || c.options[0] == "/verbose") {
            EXPECT_TRUE(vantro::test::contains(r.out, "No RealMedia Format characteristics have been chosen via the format option; "))
                << r.out;
            EXPECT_TRUE(vantro::test::contains(r.out, "384K DSL/cable modem target audience will be used, with default audio content "))
                << r.out;
        }
        const std::string out = cli.path(name);
        EXPECT_EQ(probe(out, "v:0", "stream=codec_name,width,height"), c.video) << name;
        if (c.audio) {
            EXPECT_EQ(probe(out, "a:0", "stream=codec_name,sample_rate,channels"), c.audio) << name;
        }
        EXPECT_EQ(probe(out, "", "format_tags=author"), "") << name;  // no /author, no tag
        EXPECT_EQ(strictDecode(out), "") << name;
    }
    // Low-rate MPEG-2 sound in one channel: ac3 mono at twice its rate.
    const CliResult r = cli.run({fixturePath("st_lsf.mpg"), "lsf.rm"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(probe(cli.path("lsf.rm"), "a:0", "stream=codec_name,sample_rate,channels"), "ac3\n44100\n1");
    EXPECT_EQ(strictDecode(cli.path("lsf.rm")), "");
}

TEST(RealMediaTask, AudioGapsDropFramesOnlyWithTheAudioClock) {
    Cli cli("rm_task");
    for (const bool videoClock : {false, true}) {
        std::vector<std::string> args = {"/verbose"};  // warnings are printed with /verbose
        if (videoClock) args.push_back("/clockoff:video");
        args.push_back(fixturePath("snd_gap.mpg"));
        args.push_back("gap.rm");
        const CliResult r = cli.run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string out = cli.path("gap.rm");
        const std::string dropped = "Source had audio gaps; 12 video frames dropped to deliver continuous audio.";
        EXPECT_EQ(vantro::test::contains(r.err, dropped), !videoClock) << r.err;
        EXPECT_EQ(probe(out, "v:0", "stream=nb_read_frames", true), videoClock ? "200" : "188");
        EXPECT_EQ(strictDecode(out), "");
        if (!videoClock) expectInSync(out, 320, 240, 75, 12);
    }
}

TEST(RealMediaTask, FailuresKeepAnExistingDestination) {
    Cli cli("rm_task");
    writeText(cli.path("out.rm"), "precious");
    {
        // No pictures to convert.
        const CliResult r = cli.run({fixturePath("snd_audio.mp2"), "out.rm"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(vantro::test::contains(r.err, "Cannot make a RealMedia file: the source has no video.\n"))
            << r.err;
    }
    {
        // A runtime folder without the runtime.
        fs::create_directories(cli.path("sdk"));
        vantro::test::CliOptions options;
        options.env.emplace_back("RTASDK_DIR", cli.path("sdk"));
        const CliResult r = cli.run({fixturePath("pic_mark25.mpg"), "out.rm"}, options);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(vantro::test::contains(r.err, "Problem initialising ReaMedia Format writer object for streaming output.\n"
                                                  "MPEG->REAL:  check initialisation\n"
                                                  "RealSdk.initSessionDll: library load failure '" +
                                                      cli.path("sdk") + "/bin/tools/rmse3290.so'"))
            << r.err;
    }
    EXPECT_EQ(fileText(cli.path("out.rm")), "precious");
    EXPECT_EQ(leftovers(cli), (std::vector<std::string>{"out.rm", "sdk"}));
}
