// The fast motion search finding a pan over a texture that correlates over a few samples only,
// and the coding of progressive and interlaced pictures: the headers each writes (parsed here),
// the modes each uses, and silent decodes by ffmpeg (strict) and mpeg2dec.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decode/mpeg/video/VidInfo.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "edit/encoder/VideoEncoder.h"
#include "edit/sources/FadeImgSrc.h"
#include "edit/support/TestYbrImgSrc.h"
#include "edit/support/VideoRun.h"
#include "edit/video/EncodedSegSrc.h"
#include "encoder_support.h"
#include "kernel/BitStream.h"
#include "support/Fixtures.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::enc;

// Noise blurred to a correlation length of two or three samples and stretched to full
// contrast: a search that samples the window coarsely sees nothing but noise.
struct Texture {
    int w, h;
    std::vector<uint8_t> px;
    Texture(int width, int height) : w(width), h(height), px(size_t(width) * height) {
        uint32_t seed = 12345;
        std::vector<int> a(px.size()), b(px.size());
        for (int& v : a) {
            seed = seed * 1664525u + 1013904223u;
            v = int(seed >> 24);
        }
        // Two box blurs, 5 wide then 3 wide, each way.
        auto blur = [&](const std::vector<int>& in, std::vector<int>& out, int r) {
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    int sum = 0, n = 0;
                    for (int dy = -r; dy <= r; ++dy)
                        for (int dx = -r; dx <= r; ++dx) {
                            const int xx = x + dx, yy = y + dy;
                            if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                            sum += in[size_t(yy) * w + xx];
                            ++n;
                        }
                    out[size_t(y) * w + x] = sum / n;
                }
        };
        blur(a, b, 2);
        blur(b, a, 1);
        for (size_t i = 0; i < px.size(); ++i) {
            const int v = 128 + (a[i] - 128) * 6;
            px[i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
};

// Frame n shows the texture from (dx * n, dy * n): the picture moves left and up, so the block
// at (i, j) of frame n is found at (i + dx, j + dy) of frame n - 1. With `fields` the bottom
// field is taken half a frame later than the top field.
QKZ_YbrImgSrcHndle panSource(const Texture& t, int w, int h, int frames, int dx, int dy, bool fields = false) {
    auto fill = [&t, w, h, dx, dy, fields](int n, QKZ_YbrImage& img) {
        for (int y = 0; y < h; ++y) {
            const int later = fields && (y & 1) ? 1 : 0;
            const int x0 = (2 * dx * n + later * dx) / 2, y0 = (2 * dy * n + later * dy) / 2;
            std::memcpy(img.yPlane + int64_t(y) * img.codedWidth, t.px.data() + size_t(y + y0) * t.w + x0, size_t(w));
        }
        std::memset(img.cbPlane, 128, size_t(img.chromaBytes()));
        std::memset(img.crPlane, 128, size_t(img.chromaBytes()));
    };
    return QKZ_YbrImgSrcHndle(new FnYbrImgSrc(w, h, 1, frames, fill));
}

struct PanCase {
    const char* name;
    bool fast;
};

class PanFound : public ::testing::TestWithParam<PanCase> {};

// 4 and 2 samples a frame, M = 3: every P picture moves 12 and 6 samples from its reference.
// Only the last column and row of macroblocks cannot reach the true position (90% of them
// can); the logarithmic search, whose first step is 31 samples wide, found it in a few percent.
TEST_P(PanFound, SharePMacroblocksWithTheTrueVector) {
    const PanCase& c = GetParam();
    const int w = 352, h = 288, frames = 10;
    static const Texture texture(w + 4 * frames + 16, h + 2 * frames + 16);
    QKZ_VideoEncoder e(panSource(texture, w, h, frames, 4, 2));
    Config config;
    config.fastSearch = c.fast;
    configure(e, config);
    e.setProgressiveSource(true, true);
    ASSERT_EQ(e.init(), 0);
    std::vector<uint8_t> buffer(4 << 20);
    int pMacroblocks = 0, found = 0;
    for (;;) {
        QKZ_MemWtBS out(buffer.data(), uint32_t(buffer.size()));
        if (e.encodePicture(out) < 0) break;
        const QKZ_EncoderState& s = e.state();
        if (s.pictType != QKZ_PICTURE_P) continue;
        for (int k = 0; k < s.mbCount; ++k) {
            const QKZ_EncMacroblock& mb = s.mbinfo[k];
            ++pMacroblocks;
            if ((mb.macroblockType & qkz_enc::kMbForward) && mb.MV[0][0][0] == 24 && mb.MV[0][0][1] == 12) ++found;
        }
    }
    ASSERT_EQ(pMacroblocks, 3 * 396);
    EXPECT_GE(double(found) / pMacroblocks, 0.85) << found << " of " << pMacroblocks;
}

INSTANTIATE_TEST_SUITE_P(Searches, PanFound, ::testing::Values(PanCase{"seeded", true}, PanCase{"full", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The seeded search on its own: seeds outside the window are moved into it, so the vector it
// returns always lies inside the ranges (and with them inside the f_codes).
TEST(SeededSearch, SeedsOutsideTheWindowStayInside) {
    static const Texture texture(96, 96);
    const int w = 96, h = 96;
    const int seeds[8] = {60, -60, -100, 3, 0, 0, 7, 7};
    for (int i0 : {0, 40, 80}) {
        for (int j0 : {0, 40, 80}) {
            int x2 = -1, y2 = -1;
            qkz_enc::seededSearch(texture.px.data(), texture.px.data(), texture.px.data() + 40 * w + 40, w, i0, j0, 7, 5,
                                  16, w, h, seeds, 4, x2, y2);
            EXPECT_LE(std::abs(x2 - 2 * i0), 2 * 7 + 1) << i0 << "," << j0;
            EXPECT_LE(std::abs(y2 - 2 * j0), 2 * 5 + 1) << i0 << "," << j0;
            EXPECT_GE(x2, 0);
            EXPECT_GE(y2, 0);
            EXPECT_LE(x2, 2 * (w - 16));
            EXPECT_LE(y2, 2 * (h - 16));
        }
    }
    // The block itself within reach of a seed: found exactly.
    int x2 = 0, y2 = 0;
    const int near[2] = {-7, 5};
    EXPECT_EQ(qkz_enc::seededSearch(texture.px.data(), texture.px.data(), texture.px.data() + 40 * w + 40, w, 47, 35,
                                    15, 15, 16, w, h, near, 1, x2, y2),
              0u);
    EXPECT_EQ(x2, 80);
    EXPECT_EQ(y2, 80);
}

// --- Progressive and interlaced pictures ---------------------------------------------------

struct Headers {
    std::vector<int> progressiveSequence;                 // per sequence extension
    std::vector<int> framePredFrameDct, progressiveFrame;  // per picture coding extension
};

Headers parseHeaders(const Bytes& es) {
    Headers out;
    for (size_t i = 0; i + 9 < es.size(); ++i) {
        if (es[i] || es[i + 1] || es[i + 2] != 1 || es[i + 3] != 0xB5) continue;
        const uint8_t* p = &es[i + 4];
        const int id = p[0] >> 4;
        if (id == 1) {
            // id (4), profile and level (8), progressive_sequence (1)
            out.progressiveSequence.push_back((p[1] >> 3) & 1);
        } else if (id == 8) {
            // id (4), four f_codes (16), intra_dc_precision (2), picture_structure (2),
            // top_field_first (1), frame_pred_frame_dct (1), ... progressive_frame at bit 35
            const uint64_t bits = (uint64_t(p[0]) << 32) | (uint64_t(p[1]) << 24) | (uint64_t(p[2]) << 16) |
                                  (uint64_t(p[3]) << 8) | p[4];
            auto bit = [&](int n) { return int((bits >> (39 - n)) & 1); };
            out.framePredFrameDct.push_back(bit(25));
            out.progressiveFrame.push_back(bit(32));
        }
    }
    return out;
}

struct ScanCase {
    const char* name;
    bool progressiveSequence, progressiveFrames;
    int wantSequence, wantFrameOnly;
};

class ScanCoding : public ::testing::TestWithParam<ScanCase> {};

// An interlaced source (the fields of each frame half a frame apart) coded each way: the
// headers say what the caller told, frame-only pictures use frame motion and frame DCT only,
// interlaced ones may use field modes and do here; ffmpeg and mpeg2dec decode each silently.
TEST_P(ScanCoding, HeadersModesAndDecodes) {
    const ScanCase& c = GetParam();
    const int w = 176, h = 144, frames = 7;
    static const Texture texture(w + 6 * frames + 16, h + 4 * frames + 16);
    QKZ_VideoEncoder e(panSource(texture, w, h, frames, 6, 4, true));
    Config config;
    config.N = 6;
    config.bitRate = 1500000;
    configure(e, config);
    e.setProgressiveSource(c.progressiveSequence, c.progressiveFrames);
    ASSERT_EQ(e.init(), 0);
    std::vector<uint8_t> buffer(1 << 20);
    Bytes es;
    int fieldModes = 0;
    for (;;) {
        QKZ_MemWtBS out(buffer.data(), uint32_t(buffer.size()));
        const int n = e.encodePicture(out);
        if (n < 0) break;
        es.insert(es.end(), buffer.begin(), buffer.begin() + n);
        const QKZ_EncoderState& s = e.state();
        for (int k = 0; k < s.mbCount; ++k) {
            const QKZ_EncMacroblock& mb = s.mbinfo[k];
            if (mb.macroblockType & qkz_enc::kMbIntra) continue;
            if (mb.motionType != 2 || mb.dctType != 0) ++fieldModes;
        }
    }
    const Headers hd = parseHeaders(es);
    ASSERT_FALSE(hd.progressiveSequence.empty());
    ASSERT_EQ(hd.framePredFrameDct.size(), size_t(frames));
    for (int v : hd.progressiveSequence) EXPECT_EQ(v, c.wantSequence);
    for (int v : hd.framePredFrameDct) EXPECT_EQ(v, c.wantFrameOnly);
    for (int v : hd.progressiveFrame) EXPECT_EQ(v, c.wantFrameOnly);
    if (c.wantFrameOnly) {
        EXPECT_EQ(fieldModes, 0);
    } else {
        EXPECT_GT(fieldModes, 0);
    }

    enc::TempDir dir;
    const std::string file = dir.file("scan.m2v");
    writeBytes(file, withEndCode(es));
    int status = -1;
    EXPECT_EQ(capture("ffmpeg -nostdin -v error -err_detect explode -i " + file + " -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);
    const std::string pictures = capture("mpeg2dec -o null " + file + " 2>/dev/null; echo $?");
    EXPECT_EQ(pictures, "0\n");
    if (c.wantSequence) {
        EXPECT_EQ(capture("ffprobe -v error -select_streams v:0 -show_entries stream=field_order -of default=nw=1:nk=1 " + file), "progressive\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ScanCoding,
    ::testing::Values(ScanCase{"interlaced", false, false, 0, 0}, ScanCase{"progressive_sequence", true, false, 1, 1},
                      ScanCase{"progressive_frames", false, true, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The user's path: a fade coded by the encoded segment source for an output made from an
// ffmpeg-made source. The coded pictures carry the source's progressive_sequence (the copied
// spans of the same output carry it too), progressive material is coded frame-only and
// interlaced material keeps frame_pred_frame_dct 0; both decode silently.
struct SegmentScanCase {
    const char* name;
    const char* file;
    int progressive;
};

class SegmentScan : public ::testing::TestWithParam<SegmentScanCase> {};

TEST_P(SegmentScan, CodedPicturesFollowTheSource) {
    const SegmentScanCase& c = GetParam();
    const std::string file = fixturePath(c.file);
    QKZ_VidInfo info;
    {
        QKZ_VidRdBS bs(file, QKZ_STREAM_VIDEO);
        ASSERT_GE(bs.getInfo(info, 0), 0) << file;
    }
    ASSERT_EQ(int(info.sequence.progressive_sequence), c.progressive);
    info.bitRate = 6000000;
    info.sequence.setBitRate((info.bitRate + 399) / 400);
    QKZ_ErrorMark mark;
    QKZ_YbrImgSrcHndle fade(createFadeInImgSrc(file, TimeCode("10:00:00:00"), TimeCode("10:00:00:13"), nullptr));
    QKZ_EncodedSegSrcHndle seg = makeEncodedSegSrc(fade, info);
    const VideoRunResult out = runVideoSources({seg.get()}, info.bitRate);
    ASSERT_TRUE(out.ok);
    EXPECT_FALSE(mark.failed());
    const Headers hd = parseHeaders(out.stream);
    ASSERT_FALSE(hd.progressiveSequence.empty());
    ASSERT_EQ(hd.framePredFrameDct.size(), size_t(13));
    for (int v : hd.progressiveSequence) EXPECT_EQ(v, c.progressive);
    for (int v : hd.framePredFrameDct) EXPECT_EQ(v, c.progressive);
    for (int v : hd.progressiveFrame) EXPECT_EQ(v, c.progressive);
    enc::TempDir dir;
    const std::string coded = dir.file("fade.m2v");
    writeBytes(coded, withEndCode(out.stream));
    int status = -1;
    EXPECT_EQ(capture("ffmpeg -nostdin -v error -err_detect explode -i " + coded + " -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(capture("mpeg2dec -o null " + coded + " 2>/dev/null; echo $?"), "0\n");
    mark.discard();
}

INSTANTIATE_TEST_SUITE_P(Sources, SegmentScan,
                         ::testing::Values(SegmentScanCase{"progressive", "pic_mark25.mpg", 1},
                                           SegmentScanCase{"interlaced", "pic_mark25i.mpg", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
