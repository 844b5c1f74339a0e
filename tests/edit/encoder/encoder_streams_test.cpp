// Whole streams from the encoder, judged by decoders nobody here wrote: ffmpeg decodes them
// silently, mpeg2dec decodes every picture, our own decoder makes exactly the encoder's
// reconstruction, both others come close to it, the bit rate holds and the VBV walk passes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "decode/mpeg/video/DecodeDriver.h"
#include "decode/pixel/CpuCaps.h"
#include "edit/support/VbvWalk.h"
#include "encoder_support.h"

using namespace vantro::test;
using namespace vantro::test::enc;

namespace {

// Raw video has no header, so the size, chroma format and length given here must match the
// fixture. The chroma number is 1 for 4:2:0, 2 for 4:2:2 and 3 for 4:4:4.
struct Clip {
    const char* file;
    int w, h, chroma, frames;
};

const Clip kSif{"enc_sif.yuv", 352, 288, 1, 250};
const Clip kSd{"enc_sd.yuv", 720, 576, 1, 50};
const Clip kSdI{"enc_sd_i.yuv", 720, 576, 1, 50};
const Clip k422{"enc_422.yuv", 720, 576, 2, 25};
const Clip k444{"enc_444.yuv", 352, 288, 3, 10};
// Neither side is a multiple of 16: 344 is 21.5 macroblocks and 280 is 17.5. The coded picture is
// therefore larger than the visible one, and comparisons must cut the padding away.
const Clip kOdd{"enc_odd.yuv", 344, 280, 1, 25};
const Clip kStill{"enc_still.yuv", 720, 576, 1, 50};
const Clip kNoise{"enc_noise.yuv", 352, 288, 1, 25};
const Clip kPan{"enc_pan.yuv", 720, 576, 1, 30};
const Clip kCuts{"enc_cuts.yuv", 352, 288, 1, 50};
const Clip kFast{"enc_fast.yuv", 352, 288, 1, 50};

// One run of the stream test. The fields with defaults come last, so an entry of the table names
// them only when it departs from the usual run, but it must then spell out those before: setting
// the kernel level means writing both flags too.
struct Case {
    const char* name;
    Clip clip;
    Config config;
    int frames;        // pictures to code (at most the clip's)
    bool flat = false; // flat grey from the test source instead of the clip
    bool underflowExpected = false;
    int kernelLevel = -1;  // -1: the processor's
};

// The two integers after the format are N and then M, in that order; swapped, they would still
// compile.
Config cfg(double rate, int format, int N, int M, int chroma = 1) {
    Config c;
    c.bitRate = rate;
    c.format = format;
    c.N = N;
    c.M = M;
    c.chroma = chroma;
    return c;
}

// The widest search ranges of the tests: f_codes 4 (P) and 3 (B); fast or full.
Config wide(Config c, bool fast = true) {
    // The configuration came in by value, so the caller's own is left alone and the call can wrap
    // cfg directly inside the table.
    c.searchP = 64;
    c.searchB = 32;
    c.fastSearch = fast;
    return c;
}

// EncoderRate picks entries 1 and 2 by position, so a new case goes after those. Mpeg2FlatGrey
// takes only its size and chroma format from the still clip, because the flat flag replaces the
// file as the source.
const Case kCases[] = {
    {"Mpeg1SifIntra", kSif, cfg(1150000, 1, 1, 1), 250},
    {"Mpeg1SifGop12", kSif, cfg(1150000, 1, 12, 3), 250},
    {"Mpeg2Sif", kSif, cfg(3000000, 2, 12, 3), 250},
    {"Mpeg2SdInterlaced", kSdI, cfg(6000000, 2, 12, 3), 50},
    {"Mpeg2SdMandelbrot", kSd, cfg(6000000, 2, 12, 3), 50},
    {"Mpeg2Chroma422At15", k422, cfg(15000000, 2, 1, 1, 2), 25},
    {"Mpeg2Chroma422At50", k422, cfg(50000000, 2, 1, 1, 2), 25},
    {"Mpeg2Chroma444", k444, cfg(8000000, 2, 12, 3, 3), 10},
    {"Mpeg2Odd344x280", kOdd, cfg(4000000, 2, 12, 3), 25},
    {"Mpeg2Still", kStill, cfg(4000000, 2, 12, 3), 50},
    {"Mpeg2FlatGrey", kStill, cfg(4000000, 2, 12, 3), 50, true},
    {"Mpeg2NoiseAt8M", kNoise, cfg(8000000, 2, 12, 3), 25},
    {"Mpeg1NoiseAt300k", kNoise, cfg(300000, 1, 12, 3), 25, false, true},
    // Predicted pictures at their widest ranges, on both kernel levels.
    {"Mpeg2PanWide", kPan, wide(cfg(6000000, 2, 12, 3)), 30},
    {"Mpeg2PanWideFullSearchPortable", kPan, wide(cfg(6000000, 2, 12, 3), false), 4, false, false, 0},
    {"Mpeg2CutsWide", kCuts, wide(cfg(3000000, 2, 12, 3)), 50},
    {"Mpeg2CutsWidePortable", kCuts, wide(cfg(3000000, 2, 12, 3)), 50, false, false, 0},
    {"Mpeg2FastWide", kFast, wide(cfg(4000000, 2, 12, 3)), 50},
    {"Mpeg2FastWidePortable", kFast, wide(cfg(4000000, 2, 12, 3)), 50, false, false, 0},
    {"Mpeg1FastWide", kFast, wide(cfg(1150000, 1, 12, 3)), 50},
    {"Mpeg1SifGop12Portable", kSif, cfg(1150000, 1, 12, 3), 100, false, false, 0},
    {"Mpeg2SdInterlacedPortable", kSdI, cfg(6000000, 2, 12, 3), 25, false, false, 0},
    // I and P pictures only: dual prime.
    {"Mpeg2SdInterlacedDualPrime", kSdI, cfg(6000000, 2, 12, 1), 25},
    {"Mpeg2SdInterlacedDualPrimePortable", kSdI, cfg(6000000, 2, 12, 1), 12, false, false, 0},
    {"Mpeg2StillFullSearch", kStill, wide(cfg(4000000, 2, 12, 3), false), 50},
};

// The frames mpeg2dec writes as PGM (luma on top, the two chroma planes side by side below),
// cut to the visible area as planar frames.
Bytes mpeg2decFrames(const std::string& pgm, int w, int h, int chroma, int* count) {
    Bytes out;
    *count = 0;
    size_t at = 0;
    const int cw = visibleChromaWidth(w, chroma), ch = visibleChromaHeight(h, chroma);
    while (at < pgm.size()) {
        int W = 0, H = 0, maxval = 0, used = 0;
        // sscanf does not count %n in its result, so 3 means that width, height and maximum were
        // all read. Anything else at this position ends the loop with the frames gathered so far.
        if (std::sscanf(pgm.c_str() + at, "P5 %d %d %d%n", &W, &H, &maxval, &used) != 3) break;
        // A single whitespace byte separates the maximum from the samples, hence the 1. Skipping
        // whitespace in general would eat samples that happen to have the value of a space or
        // newline.
        at += size_t(used) + 1;
        // A frame cut short is neither copied nor counted, so it shows up as a wrong frame count
        // in the caller.
        if (at + size_t(W) * H > pgm.size()) break;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(pgm.data() + at);
        // H covers luma and chroma rows together. In 4:2:0 the chroma adds half the luma height:
        // 576 luma rows give H = 864, and 864 * 2 / 3 = 576. In 4:2:2 it adds the full height: H =
        // 1152, and half of that is 576.
        const int lumaRows = chroma == 1 ? H * 2 / 3 : H / 2;
        // Rows are W apart but only w samples are kept, which drops the padding of a coded size
        // larger than the visible one.
        for (int y = 0; y < h; ++y) out.insert(out.end(), p + size_t(y) * W, p + size_t(y) * W + w);
        for (int c = 0; c < 2; ++c)
            for (int y = 0; y < ch; ++y) {
                // The second chroma plane starts halfway along the same row: with W = 720 the
                // first takes columns 0 to 359 and the second 360 to 719. Copying one plane
                // completely before the other turns this into planar order.
                const uint8_t* row = p + size_t(lumaRows + y) * W + c * (W / 2);
                out.insert(out.end(), row, row + cw);
            }
        at += size_t(W) * H;
        ++*count;
    }
    return out;
}

// mpeg2dec's standard error less its banner, its closing count and the progress lines it
// rewrites with a carriage return when a decode runs longer than half a second.
std::string mpeg2decComplaints(const Bytes& text) {
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string line, rest;
    while (std::getline(in, line)) {
        // Only what follows the last carriage return would still be visible on a terminal. A
        // complaint written after a progress line on the same line is kept, while the progress
        // text before it goes.
        const size_t cr = line.rfind('\r');
        if (cr != std::string::npos) line.erase(0, cr + 1);
        // A search from the end limited to position 0 is a test for a prefix, so the banner is
        // dropped only at the start of a line; the closing count is matched anywhere in it.
        if (line.empty() || line.rfind("libmpeg2-", 0) == 0 || line.find("frames decoded in") != std::string::npos)
            continue;
        rest += line + "\n";
    }
    return rest;
}

// Carries no state of its own; it only ties the table of cases to the test below.
class EncoderStreams : public ::testing::TestWithParam<Case> {};

// The reconstruction saved while encoding is the yardstick: our decoder must match it exactly, the
// others closely. The buffer checks use the stream and the encoder's counters, so a fault in rate
// control and one in prediction show up in different expectations.
TEST_P(EncoderStreams, DecodersAgreeAndTheBufferHolds) {
    const Case& c = GetParam();
    // Held by a pointer because the override is optional, and declared at the top of the test so
    // that it outlives the block of the if. Both the encoding and our own decoding below then run
    // under it.
    std::unique_ptr<QKZ_KernelLevelOverride> level;
    if (c.kernelLevel >= 0) level = std::make_unique<QKZ_KernelLevelOverride>(c.kernelLevel);
    QKZ_YbrImgSrcHndle source =
        c.flat ? flatSource(c.clip.w, c.clip.h, c.clip.chroma, c.frames, 128)
               : rawSource(fixturePath(c.clip.file), c.clip.w, c.clip.h, c.clip.chroma, c.frames);
    // The message lists may already hold entries, so the test compares against the sizes it found
    // and not against zero.
    const int warningsBefore = qkzWarnings().size();
    const int errorsBefore = qkzErrors().size();
    const EncodedRun run = encodeAll(source, c.config);
    ASSERT_EQ(run.initResult, 0);
    ASSERT_EQ(int(run.pictureBytes.size()), c.frames);
    EXPECT_TRUE(qkzErrors().sizeAtMost(errorsBefore));
    const bool warned = !qkzWarnings().sizeAtMost(warningsBefore);
    // A case that expects underflow must both warn and count it, so neither can go missing
    // unnoticed. In the other cases a warning alone does not fail here; the VBV walk decides.
    if (c.underflowExpected) {
        EXPECT_TRUE(warned) << "no underflow warning";
        EXPECT_GT(run.state.countUnderflows, 0);
    }
    // Removes the warnings this run added, leaving the list as the next test would have found it
    // without this one.
    qkzWarnings().truncate(warningsBefore);

    // The VBV walk, from the bytes alone.
    const VbvWalk walk = walkVbv(run.stream);
    EXPECT_EQ(walk.pictures, c.frames);
    if (!c.underflowExpected) {
        EXPECT_TRUE(walk.passes()) << walk.firstProblem;
    }
    EXPECT_EQ(walk.variableDelays, 0);
    // For the reader of the log; nothing here is checked. The rate is the stream's bits divided by
    // its playing time, which is pictures over frame rate. The casts make the counters fit %lld.
    std::printf("[ %s ] %zu bytes, %.0f bit/s; VBV bounds: first delay capped %lld, coarsest quantiser %lld "
                "macroblocks, stuffing stopped %lld, overflow stuffing %lld pictures, late pictures %lld\n",
                c.name, run.stream.size(), double(run.stream.size()) * 8 * c.config.frameRate / c.frames,
                (long long)run.state.countDelayCapped, (long long)run.state.countMaxQuant,
                (long long)run.state.countPadStopped, (long long)run.state.countOverflowPads,
                (long long)run.state.countUnderflows);

    // Our decoder makes exactly the reconstruction.
    const Bytes ended = withEndCode(run.stream);
    EsDecoder decoder;
    int shown = 0;
    // Pictures arrive in display order, the order of run.recon, so a running count is enough to
    // pair them. ASSERT_LT leaves only this callback, not the test, but it stands before the
    // indexing, so a surplus picture fails instead of reading past the end.
    decoder.run(ended.data(), ended.size(), [&](const QKZ_YbrImage& img, const QKZ_Picture&) {
        Bytes got;
        appendVisible(img, got);
        ASSERT_LT(shown, c.frames);
        EXPECT_TRUE(got == run.recon[size_t(shown)]) << "display frame " << shown << " differs from the reconstruction";
        ++shown;
    });
    // Catches missing pictures, which the comparisons in the callback cannot see.
    EXPECT_EQ(shown, c.frames);

    TempDir dir;
    const std::string es = dir.file("s.m2v");
    writeBytes(es, ended);
    int status = 0;
    // Standard error is merged into the captured output, so the empty string means that ffmpeg had
    // nothing to report. The exit status is checked separately in case it fails without a word.
    const std::string complaints =
        capture("ffmpeg -nostdin -v error -err_detect explode -i " + es + " -f null - 2>&1", &status);
    EXPECT_EQ(complaints, "");
    EXPECT_EQ(status, 0);

    // ffmpeg's decode against the reconstruction.
    const std::string raw = dir.file("ff.yuv");
    // Passthrough stops ffmpeg from repeating or dropping frames to suit the timing, which would
    // shift every later frame against the reconstruction. The pixel format is that of the clip, so
    // no chroma conversion adds to the difference.
    capture("ffmpeg -nostdin -v error -i " + es + " -fps_mode passthrough -pix_fmt " + pixFmt(c.clip.chroma) +
                " -f rawvideo -y " + raw + " 2>&1",
            &status);
    const Bytes decoded = readFile(raw);
    // Not an equality, since decoders may round the inverse DCT differently. For 8-bit samples 50
    // dB is a mean squared error of about 0.65, and the 45 dB asked of mpeg2dec below is about 2.
    EXPECT_GE(lowestPsnr(run.recon, decoded, c.clip.w, c.clip.h, c.clip.chroma), 50.0);

    // The PGM layout read by mpeg2decFrames has two half-width chroma planes side by side, which
    // cannot hold 4:4:4.
    if (c.clip.chroma != 3) {
        // The frames come through standard output, so the messages go to a file; mixed in, they
        // would corrupt the binary samples.
        const std::string pgm = capture("mpeg2dec -o pgmpipe " + es + " 2>" + dir.file("err.txt"), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(mpeg2decComplaints(readFile(dir.file("err.txt"))), "");
        int frames = 0;
        const Bytes m2d = mpeg2decFrames(pgm, c.clip.w, c.clip.h, c.clip.chroma, &frames);
        EXPECT_EQ(frames, c.frames);
        EXPECT_GE(lowestPsnr(run.recon, m2d, c.clip.w, c.clip.h, c.clip.chroma), 45.0);
    }
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Configurations, EncoderStreams, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(EncoderRate, SifStreamsHoldTheirRate) {
    for (const Case& c : {kCases[1], kCases[2]}) {
        const EncodedRun run = encodeAll(rawSource(fixturePath(c.clip.file), c.clip.w, c.clip.h, 1, 250), c.config, false);
        // 250 pictures at 25 a second last 10 seconds, so a 1150000 bit/s stream should be near
        // 1437500 bytes; the check allows 5 percent either way.
        const double rate = double(run.stream.size()) * 8 * 25 / 250;
        EXPECT_NEAR(rate / c.config.bitRate, 1.0, 0.05) << c.name << " " << rate;
    }
}

// The two encoders differ in format, rate and picture pattern. State leaking from one object to
// the other would therefore change the bytes of at least one stream.
TEST(EncoderObject, TwoEncodersInterleavedGiveTheBytesOfLoneRuns) {
    // A new source for each call, so that none of the four encoders shares one with another.
    auto source = [] { return rawSource(fixturePath(kOdd.file), kOdd.w, kOdd.h, 1, 12); };
    const Config a = cfg(4000000, 2, 12, 3), b = cfg(1150000, 1, 6, 2);
    const EncodedRun loneA = encodeAll(source(), a, false), loneB = encodeAll(source(), b, false);
    QKZ_VideoEncoder ea(source()), eb(source());
    configure(ea, a);
    configure(eb, b);
    ASSERT_EQ(ea.init(), 0);
    ASSERT_EQ(eb.init(), 0);
    Bytes sa, sb;
    std::vector<uint8_t> buffer(1 << 22);
    for (int i = 0; i < 12; ++i) {
        // One picture from each encoder in turn. Both write into the same buffer, so the bytes
        // must be appended to their own stream before the other encoder runs.
        for (auto [e, out] : {std::pair{&ea, &sa}, std::pair{&eb, &sb}}) {
            QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
            const int n = e->encodePicture(w);
            ASSERT_GT(n, 0);
            out->insert(out->end(), buffer.begin(), buffer.begin() + n);
        }
    }
    EXPECT_TRUE(sa == loneA.stream);
    EXPECT_TRUE(sb == loneB.stream);
}

// Random small configurations: each is refused by init with a listed message, or its stream
// decodes silently and passes the walk (or carries the underflow warning).
TEST(EncoderHostile, RandomConfigurations) {
    // The fixed seed repeats the same 40 rounds on every run. Each value depends on the draws
    // before it, so adding, removing or reordering a draw changes all the configurations that
    // follow.
    std::mt19937 rng(20261214);
    const int choices[] = {1, 2, 3, 6, 12, 15};
    // Matched as prefixes, since a message may go on with values of its own.
    const char* refusals[] = {"horizontal_size must be a even (4:2:0 / 4:2:2)", "vertical_size must be a even (4:2:0)",
                              "GOP size must be a positive multiple of the I/P distance",
                              "Can't encode mpeg1 at a chroma format ("};
    TempDir dir;
    for (int round = 0; round < 40; ++round) {
        // Sizes run from 16 to 96 and are odd about half the time, which is what provokes the two
        // size refusals.
        const int w = 16 + int(rng() % 81), h = 16 + int(rng() % 81);
        const int chroma = 1 + int(rng() % 3);
        const int format = 1 + int(rng() % 2);
        int M = choices[rng() % 6];
        int N = choices[rng() % 6];
        // Three times in four N is redrawn as one to three times M. Otherwise the independent draw
        // stays, such as M = 6 with N = 2, and can lead to the refusal about the GOP size.
        if (rng() % 4 != 0) N = M * (1 + int(rng() % 3));
        // An even spread over the logarithm, so low rates come up as often as high ones: exponent
        // 0 gives 200 kbit/s, 0.5 about 3.2 Mbit/s and 0.999 about 49.7 Mbit/s.
        const double rate = 200000.0 * std::pow(250.0, double(rng() % 1000) / 1000.0);
        const int kind = int(rng() % 3);
        const int frames = 6 + int(rng() % 10);
        uint32_t seed = rng();
        auto fill = [kind, seed](int f, QKZ_YbrImage& img) {
            // Seeding from the frame number makes a frame's noise the same whenever and however
            // often it is filled, while different frames still differ.
            std::mt19937 r(seed + uint32_t(f));
            for (uint8_t* p : {img.yPlane, img.cbPlane, img.crPlane}) {
                const int64_t n = p == img.yPlane ? img.lumaBytes() : img.chromaBytes();
                for (int64_t i = 0; i < n; ++i)
                    p[i] = kind == 0 ? uint8_t(r()) : kind == 1 ? uint8_t(90) : uint8_t((i * 7 + f * 3) & 255);
            }
        };
        QKZ_YbrImgSrcHndle source(new FnYbrImgSrc(w, h, chroma, frames, fill));
        Config c = cfg(rate, format, N, M, chroma);
        const int errors = qkzErrors().size(), warnings = qkzWarnings().size();
        EncodedRun run = encodeAll(source, c, false);
        SCOPED_TRACE(testing::Message() << "round " << round << ": " << w << "x" << h << " chroma " << chroma
                                        << " mpeg" << format << " N " << N << " M " << M << " rate " << rate);
        // A refusal must have left a new error on this thread's stack with one of the listed
        // messages on top. Both lists are then cut back, so the next round does not mistake this
        // error for its own.
        if (run.initResult != 0) {
            const auto stack = qkzErrors().threadStack();
            ASSERT_GT(int(stack.size()), errors);
            bool listed = false;
            for (const char* r : refusals) listed = listed || stack.back().message.rfind(r, 0) == 0;
            EXPECT_TRUE(listed) << stack.back().message;
            qkzErrors().truncate(errors);
            qkzWarnings().truncate(warnings);
            continue;
        }
        EXPECT_TRUE(qkzErrors().sizeAtMost(errors));
        ASSERT_EQ(int(run.pictureBytes.size()), frames);
        // Read from the encoder's counter before the warnings are dropped; it excuses the stream
        // from the VBV walk but not from decoding without complaint.
        const bool underflow = run.state.countUnderflows > 0;
        qkzWarnings().truncate(warnings);
        const VbvWalk walk = walkVbv(run.stream);
        if (!underflow) {
            EXPECT_TRUE(walk.passes()) << walk.firstProblem;
        }
        const std::string es = dir.file("h.m2v");
        writeBytes(es, withEndCode(run.stream));
        int status = 0;
        EXPECT_EQ(capture("ffmpeg -nostdin -v error -err_detect explode -i " + es + " -f null - 2>&1", &status), "");
    }
}

// Random small configurations with predicted pictures: M 1..3 with N a multiple of it, search
// ranges 1..64, either search, both kernel levels, and content that moves, flashes or is noise
// that moves. Each is refused by init with a listed message, or decodes silently in ffmpeg and
// in our decoder to the encoder's reconstruction, and passes the walk (or carries the underflow
// warning).
TEST(EncoderHostile, RandomPredictedConfigurations) {
    std::mt19937 rng(20261215);
    const char* refusals[] = {"horizontal_size must be a even (4:2:0 / 4:2:2)", "vertical_size must be a even (4:2:0)",
                              "Can't encode mpeg1 at a chroma format ("};
    TempDir dir;
    for (int round = 0; round < 40; ++round) {
        const int w = 16 + int(rng() % 97), h = 16 + int(rng() % 97);
        const int chroma = 1 + int(rng() % 3);
        const int format = 1 + int(rng() % 2);
        const int M = 1 + int(rng() % 3);
        // N is a multiple of M by construction, which is why the GOP size message is absent from
        // the refusals above.
        const int N = M * (1 + int(rng() % 4));
        const double rate = 150000.0 * std::pow(300.0, double(rng() % 1000) / 1000.0);
        const int kind = int(rng() % 4);
        const int frames = 6 + int(rng() % 12);
        // The two ranges are drawn independently, so the B range may be wider than the P range.
        const int p = 1 + int(rng() % 64);
        const int b = 1 + int(rng() % 64);
        const bool fast = rng() % 2 != 0;
        const int level = (rng() % 2) ? 2 : 0;
        // Motion is -20 to 20 samples across and -10 to 10 down per frame. With M = 3 a P picture
        // can be 60 samples from its reference, so some rounds move further than their search
        // range reaches.
        const int dx = int(rng() % 41) - 20, dy = int(rng() % 21) - 10;
        const uint32_t seed = rng();
        auto fill = [kind, seed, dx, dy](int f, QKZ_YbrImage& img) {
            std::mt19937 r(seed);
            const int W = img.width, H = img.height;
            for (int c = 0; c < 3; ++c) {
                uint8_t* plane = c == 0 ? img.yPlane : c == 1 ? img.cbPlane : img.crPlane;
                const int cw = c == 0 ? W : visibleChromaWidth(W, img.chromaFormat);
                const int ch = c == 0 ? H : visibleChromaHeight(H, img.chromaFormat);
                // Only the visible samples are written, but rows are a coded width apart, which is
                // larger whenever the size is not a whole number of macroblocks.
                const int stride = c == 0 ? img.codedWidth : img.chromaWidth();
                for (int y = 0; y < ch; ++y)
                    for (int x = 0; x < cw; ++x) {
                        // A pattern moving by (dx, dy) a frame.
                        const int X = x + dx * f, Y = y + dy * f;
                        int v;
                        switch (kind) {
                            case 0:  // noise that moves
                                // Negative motion makes X and Y negative; converted to unsigned
                                // they wrap in a defined way. The value depends on the moved
                                // position alone, so the noise is an exact shifted copy from frame
                                // to frame.
                                v = int(((uint32_t(X) * 73856093u) ^ (uint32_t(Y) * 19349663u) ^ seed) % 256u);
                                break;
                            case 1:  // flashes over a moving gradient
                                // Frames 1, 4, 7 and so on are flat 250 in all planes, so
                                // prediction from a neighbour is useless there. The mask keeps the
                                // gradient in 0 to 255 even for negative positions: -3 becomes
                                // 253.
                                v = (f % 3 == 1) ? 250 : (X * 3 + Y * 5) & 255;
                                break;
                            case 2:  // fresh noise every frame
                                v = int(r() & 255);
                                break;
                            default:  // smooth moving waves
                                v = 128 + int(100 * std::sin(X * 0.15) * std::cos(Y * 0.11));
                                break;
                        }
                        plane[int64_t(y) * stride + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
                    }
            }
        };
        QKZ_YbrImgSrcHndle source(new FnYbrImgSrc(w, h, chroma, frames, fill));
        Config c = cfg(rate, format, N, M, chroma);
        c.searchP = p;
        c.searchB = b;
        c.fastSearch = fast;
        // Lives for one round, so it covers the encoder and our decoder alike before the next
        // round pins its own level.
        QKZ_KernelLevelOverride pin(level);
        const int errors = qkzErrors().size(), warnings = qkzWarnings().size();
        EncodedRun run = encodeAll(source, c);
        // Attached to each failure below it in the round, this gives the drawn values needed to
        // recognise the configuration.
        SCOPED_TRACE(testing::Message() << "round " << round << ": " << w << "x" << h << " chroma " << chroma << " mpeg"
                                        << format << " N " << N << " M " << M << " rate " << rate << " kind " << kind
                                        << " ranges " << p << "/" << b << (fast ? " fast" : " full") << " level "
                                        << level);
        if (run.initResult != 0) {
            const auto stack = qkzErrors().threadStack();
            ASSERT_GT(int(stack.size()), errors);
            bool listed = false;
            for (const char* r : refusals) listed = listed || stack.back().message.rfind(r, 0) == 0;
            EXPECT_TRUE(listed) << stack.back().message;
            qkzErrors().truncate(errors);
            qkzWarnings().truncate(warnings);
            continue;
        }
        EXPECT_TRUE(qkzErrors().sizeAtMost(errors));
        ASSERT_EQ(int(run.pictureBytes.size()), frames);
        const bool underflow = run.state.countUnderflows > 0;
        qkzWarnings().truncate(warnings);
        const VbvWalk walk = walkVbv(run.stream);
        if (!underflow) {
            EXPECT_TRUE(walk.passes()) << walk.firstProblem;
        }
        const Bytes ended = withEndCode(run.stream);
        EsDecoder decoder;
        int shown = 0, differ = 0;
        // Differing pictures are counted, not reported one by one, so a bad round gives a single
        // figure. The bound guards the index into run.recon, and surplus pictures still raise the
        // count checked afterwards.
        decoder.run(ended.data(), ended.size(), [&](const QKZ_YbrImage& img, const QKZ_Picture&) {
            Bytes got;
            appendVisible(img, got);
            if (shown < frames && got != run.recon[size_t(shown)]) ++differ;
            ++shown;
        });
        EXPECT_EQ(shown, frames);
        EXPECT_EQ(differ, 0);
        const std::string es = dir.file("h.m2v");
        writeBytes(es, ended);
        int status = 0;
        EXPECT_EQ(capture("ffmpeg -nostdin -v error -err_detect explode -i " + es + " -f null - 2>&1", &status), "");
    }
}

}  // namespace
