// A seeded run of random configurations through both coded segment kinds: small pictures,
// MPEG-1 and MPEG-2, every valid chroma format, the encoder's N and M, rates from 200 kbit/s to
// 50 Mbit/s and spans of 1 to 40 frames. Each run is refused with a record, or gives a stream
// that decodes silently and passes the buffer walk (or, at the lowest rates, carries the
// encoder's underflow warning).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "../../support/TempDir.h"
#include "../support/TestYbrImgSrc.h"
#include "../support/VbvWalk.h"
#include "../support/VideoRun.h"
#include "decode/image/YbrImage.h"
#include "edit/video/EncodedSegSrc.h"
#include "edit/video/StillVidSegSrc.h"
#include "kernel/ErrorStack.h"
#include "support/FrameCutJudge.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::framecut;

// Luma is a diagonal ramp that shifts by ten levels a picture, with noise in its low four bits;
// both chroma planes are flat and drift one level a picture, in opposite directions, wrapping
// every 32 pictures.
QKZ_YbrImgSrcHndle movingSource(int w, int h, int format, int frames, uint32_t seed) {
    auto fill = [seed](int f, QKZ_YbrImage& img) {
        // The state restarts for every picture, so the noise stays put while the ramp moves under
        // it. The added 1 matters for seed 0: a xorshift that starts at zero yields only zeros.
        uint32_t x = seed * 2654435761u + 1u;
        for (int y = 0; y < img.codedHeight; ++y)
            for (int i = 0; i < img.codedWidth; ++i) {
                x ^= x << 13; x ^= x >> 17; x ^= x << 5;
                img.yPlane[int64_t(y) * img.codedWidth + i] = uint8_t(((i + 2 * f) * 5 + y * 3) & 0xFF) ^ uint8_t(x & 15);
            }
        std::memset(img.cbPlane, 100 + (f & 31), size_t(img.chromaBytes()));
        std::memset(img.crPlane, 150 - (f & 31), size_t(img.chromaBytes()));
    };
    return QKZ_YbrImgSrcHndle(new FnYbrImgSrc(w, h, format, frames, fill));
}

TEST(CodedSegmentsProperty, RandomConfigurationsAreRefusedOrDecode) {
    // The fixed seed makes the runs repeatable. All draws share this generator, so adding,
    // removing or reordering one changes every configuration after it.
    std::mt19937 rng(20261214u);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const float rates[] = {23.976f, 24.0f, 25.0f, 29.97f, 30.0f, 50.0f, 59.94f, 60.0f};
    TempDir dir("codedprop");
    int decoded = 0, refused = 0;
    for (int run = 0; run < 40; ++run) {
        const int version = pick(1, 2);
        const int chroma = version == 1 ? 1 : pick(1, 3);
        const int w = pick(16, 96), h = pick(16, 96);
        const float frameRate = rates[pick(0, 7)];
        // The rate is spread evenly by ratio, not by difference: a draw of 0.5 gives 200000 *
        // sqrt(250), about 3162277, which the integer division cuts to 3162000. Sequence headers
        // count the rate in units of 400 bit/s.
        const int bitRate = int(200000.0 * std::pow(250.0, std::uniform_real_distribution<double>(0, 1)(rng))) / 400 * 400;
        const int frames = pick(1, 40);
        const bool still = run % 2 == 1;
        // M never exceeds N but need not divide it: N 7 with M 3 can be drawn, and leads to the
        // GOP size refusal listed below. Still runs draw both values too, though only the encoded
        // branch applies them.
        const int N = pick(1, 15), M = pick(1, std::min(N, 4));
        SCOPED_TRACE(std::to_string(run) + (still ? " still" : " encoded") + " v" + std::to_string(version) + " c" +
                     std::to_string(chroma) + " " + std::to_string(w) + "x" + std::to_string(h) + " @" +
                     std::to_string(frameRate) + " " + std::to_string(bitRate) + " bit/s, " + std::to_string(frames) +
                     " frames, N " + std::to_string(N) + " M " + std::to_string(M));
        QKZ_VidInfo info;
        info.version = version;
        info.width = w;
        info.height = h;
        info.frameRate = frameRate;
        info.aspectCode = 1;
        info.bitRate = bitRate;
        info.chromaFormat = chroma;
        info.progressive = true;
        QKZ_ErrorMark mark;
        QKZ_ErrorMark warned(qkzWarnings());
        info.applyToSequence();
        QKZ_YbrImgSrcHndle source = movingSource(w, h, chroma, frames, uint32_t(run));
        VideoRunResult out;
        if (still) {
            TimeCode in, end;
            end.fromFrames(frames, frameRate, false);
            auto seg = makeStillVidSegSrc(info, source, in, end);
            out = runVideoSources({seg.get()});
        } else {
            auto seg = makeEncodedSegSrc(source, info);
            seg->gopSize = N;
            seg->ipDistance = M;
            seg->setChromaFormat(chroma);
            out = runVideoSources({seg.get()}, bitRate);
        }
        if (!out.ok) {
            // A refusal names its reason.
            // A refusal names one of the listed reasons.
            EXPECT_TRUE(mark.failed());
            const std::string text = stackText(qkzErrors());
            bool listed = false;
            // These are matched as substrings of the message text, spelling included, so rewording
            // a message means changing it here as well.
            for (const char* reason : {"must be a even", "GOP size must be a positive multiple of the I/P distance",
                                       "Cannot code video without a known output bit rate"})
                listed = listed || text.find(reason) != std::string::npos;
            EXPECT_TRUE(listed) << text;
            ++refused;
        } else {
            EXPECT_FALSE(mark.failed()) << stackText(qkzErrors());
            const std::string path = dir / ("run" + std::to_string(run) + ".mpv");
            writeBytes(path, out.stream);
            // Starts at -1 so that a decode which never sets the result fails the check for 0.
            int mpeg2dec = -1;
            EXPECT_EQ(silentDecode(path, &mpeg2dec), "");
            EXPECT_EQ(mpeg2dec, 0);
            EXPECT_EQ(out.unitsPerSource.at(0), frames);
            const VbvWalk walk = walkVbv(out.stream);
            // Leaving off the first letter matches the word with or without a capital.
            const bool underflowWarned = stackText(qkzWarnings()).find("nderflow") != std::string::npos;
            // An overflow fails the run at any rate; an underflow is accepted only together with
            // its warning.
            EXPECT_TRUE(walk.passes() || (walk.underflows > 0 && walk.overflows == 0 && underflowWarned))
                << walk.firstProblem;
            ++decoded;
        }
        mark.discard();
        warned.discard();
    }
    // Without this floor, a change that refused every configuration for a listed reason would
    // still pass.
    EXPECT_GE(decoded, 20);
    EXPECT_EQ(decoded + refused, 40);
}

}  // namespace
