// Cuts after a splice: a recording joined from pieces whose time stamps restart. Frames are
// counted by pictures, so a cut after the splice takes the right pictures; the span is then
// placed on the source's own stamps, and the audio tied to it is cut at the same instant of the
// same piece. Judged by ffprobe's stamps, the strict decode and the tone (440 Hz before the
// splice, 880 Hz after it).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/Fixtures.h"
#include "../../support/TempDir.h"
#include "../support/EditHarness.h"
#include "../support/VideoRun.h"
#include "edit/video/FrmAccVidSegSrc.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "kernel/ErrorStack.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

// Frame numbers read back from the barcode of every decoded frame of a 352x288 stream.
std::vector<int> spliceBarcodes(const std::string& path) {
    const std::string raw = run("ffmpeg -nostdin -v error -i " + quote(path) +
                                " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt gray - 2>/dev/null");
    const size_t width = 352, frameSize = 352 * 288;
    std::vector<int> out;
    for (size_t f = 0; f + frameSize <= raw.size(); f += frameSize) {
        int n = 0;
        for (size_t k = 0; k < width / 32; ++k)
            if (uint8_t(raw[f + 8 * width + 32 * k + 16]) >= 128) n |= 1 << k;
        out.push_back(n);
    }
    return out;
}

// Power of the tones of 440 and 880 Hz in the decoded audio (mono 48 kHz).
std::pair<double, double> tonePowers(const std::string& path) {
    const std::string pcm =
        run("ffmpeg -nostdin -v error -i " + quote(path) + " -map 0:a:0 -ac 1 -ar 48000 -f s16le - 2>/dev/null");
    const size_t n = pcm.size() / 2;
    auto power = [&](double hz) {
        const double c = 2.0 * std::cos(2.0 * M_PI * hz / 48000.0);
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < n; ++i) {
            const auto lo = uint8_t(pcm[2 * i]), hi = uint8_t(pcm[2 * i + 1]);
            const double s0 = double(int16_t(uint16_t(lo | (hi << 8)))) + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - c * s1 * s2;
    };
    return {power(440.0), power(880.0)};
}

// The decoded audio frames' stamps (seconds) in stream order (a packet holds several frames).
std::vector<double> audioFrameTimes(const std::string& path) {
    const std::string out = run("ffprobe -v error -select_streams a:0 -show_entries frame=pts_time -of csv=p=0 " +
                                quote(path) + " 2>/dev/null");
    std::vector<double> list;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line != "N/A") list.push_back(std::stod(line));
    return list;
}

struct SpliceCase {
    const char* name;
    const char* file;
    int editMode;
    int in, out;
};

class SplicePlacement : public ::testing::TestWithParam<SpliceCase> {};

// The whole edit: pictures after the splice, the audio of the same piece, at the offset the
// source has between the two at the cut.
TEST_P(SplicePlacement, CutAfterTheSpliceKeepsItsAudio) {
    const SpliceCase c = GetParam();
    const std::string source = fixturePath(c.file);
    TempDir dir(std::string("splice_") + c.name);
    const std::string out = dir / "out.mpg";
    const Result r = runEdit(dir, listText({{source, std::to_string(c.in), std::to_string(c.out)}}), out,
                             settings(4, c.editMode));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    EXPECT_GT(mpeg2decFrames(out, 4), 0);

    const std::vector<int> codes = spliceBarcodes(out);
    ASSERT_FALSE(codes.empty());
    // Frame-accurate cuts start at IN; GOP-accurate ones at the first I picture at or after it.
    if (c.editMode == QKZ_EDL::kFrameAccurate) {
        EXPECT_EQ(codes.front(), c.in);
        EXPECT_EQ(codes.back(), c.out - 1);
    } else {
        EXPECT_GE(codes.front(), c.in);
        EXPECT_LT(codes.front(), c.in + 12);
    }
    for (size_t i = 1; i < codes.size(); ++i) EXPECT_EQ(codes[i], codes[i - 1] + 1) << i;

    // The audio is the second piece's.
    const auto [low, high] = tonePowers(out);
    EXPECT_GT(high, 100.0 * low) << "440 Hz " << low << ", 880 Hz " << high;

    // The source's offset at the cut: the first picture's stamp (the second piece's clock) and
    // the first audio frame of that piece at or after it.
    const std::vector<double> srcAudio = audioFrameTimes(source);
    size_t splice = 0;  // first audio frame of the second piece: the clock steps back
    for (size_t i = 1; i < srcAudio.size() && splice == 0; ++i)
        if (srcAudio[i] + 1.0 < srcAudio[i - 1]) splice = i;
    ASSERT_GT(splice, 0u);
    const std::vector<double> srcVideo = videoTimes(source);
    ASSERT_GT(srcVideo.size(), size_t(codes.front()));
    const double pictureAt = srcVideo[size_t(codes.front())];
    // The piece's audio frame whose start lies nearest the picture: a cut of either mode starts
    // its sound there (up to half a frame before or after the picture).
    ASSERT_GT(srcAudio.size(), splice + 1);
    const double frame = srcAudio[splice + 1] - srcAudio[splice];
    double audioAt = -1;
    for (size_t i = splice; i < srcAudio.size(); ++i) {
        const bool take = std::fabs(srcAudio[i] - pictureAt) <= frame / 2.0 + 50 / 90000.0;
        if (take && (audioAt < 0 || srcAudio[i] < audioAt)) audioAt = srcAudio[i];
    }
    ASSERT_GE(audioAt, 0);
    // The second piece's clock restarted: its picture is stamped before the first piece's last.
    EXPECT_LT(pictureAt, srcVideo[49]);

    const std::vector<double> outVideo = videoTimes(out);
    const std::vector<double> outAudio = audioFrameTimes(out);
    ASSERT_FALSE(outVideo.empty());
    ASSERT_FALSE(outAudio.empty());
    const double v0 = *std::min_element(outVideo.begin(), outVideo.end());
    const double a0 = *std::min_element(outAudio.begin(), outAudio.end());
    // The sound is stamped on one line from the first picture on: the residual offset (within
    // half a frame) is not kept at the start.
    const double slack = frame / 2.0;
    EXPECT_NEAR(a0 - v0, audioAt - pictureAt, slack)
        << "output video " << v0 << " audio " << a0 << "; source video " << pictureAt << " audio " << audioAt;
    // The audio lasts as long as the pictures (within a frame of each).
    const double videoEnd = v0 + double(codes.size()) / 25.0;
    const double audioEnd = *std::max_element(outAudio.begin(), outAudio.end()) + 1152.0 / 48000.0;
    EXPECT_NEAR(audioEnd, videoEnd, 0.05);
}

// Two entries of one edit, one on each side of the splice: each brings the audio of its own
// piece (440 Hz, then 880 Hz), switching where the pictures do.
TEST(SplicePlacementJoin, EachEntryKeepsItsPiecesAudio) {
    const std::string source = fixturePath("cut_splice.mpg");
    TempDir dir("splice_join");
    const std::string out = dir / "out.mpg";
    const Result r = runEdit(dir, listText({{source, "12", "36"}, {source, "60", "84"}}), out,
                             settings(4, QKZ_EDL::kGOPAccurate));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    const std::vector<int> codes = spliceBarcodes(out);
    size_t first = 0;  // output frames of the first entry
    while (first < codes.size() && codes[first] < 50) ++first;
    ASSERT_GT(first, 0u);
    ASSERT_LT(first, codes.size());
    for (size_t i = first; i < codes.size(); ++i) EXPECT_GE(codes[i], 60) << i;

    // The tone of each part of the audio, a tenth of a second clear of the switch.
    const std::vector<double> outVideo = videoTimes(out);
    const std::vector<double> outAudio = audioFrameTimes(out);
    ASSERT_FALSE(outVideo.empty());
    ASSERT_FALSE(outAudio.empty());
    const double v0 = *std::min_element(outVideo.begin(), outVideo.end());
    const double a0 = *std::min_element(outAudio.begin(), outAudio.end());
    const double switchAt = v0 + double(first) / 25.0 - a0;  // seconds into the decoded audio
    const std::string pcm =
        run("ffmpeg -nostdin -v error -i " + quote(out) + " -map 0:a:0 -ac 1 -ar 48000 -f s16le - 2>/dev/null");
    auto power = [&](double hz, double from, double to) {
        const double c = 2.0 * std::cos(2.0 * M_PI * hz / 48000.0);
        double s1 = 0, s2 = 0;
        const size_t a = size_t(std::max(0.0, from) * 48000), b = std::min(pcm.size() / 2, size_t(to * 48000));
        for (size_t i = a; i < b; ++i) {
            const auto lo = uint8_t(pcm[2 * i]), hi = uint8_t(pcm[2 * i + 1]);
            const double s0 = double(int16_t(uint16_t(lo | (hi << 8)))) + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - c * s1 * s2;
    };
    const double end = double(pcm.size() / 2) / 48000.0;
    EXPECT_GT(power(440, 0, switchAt - 0.1), 100.0 * power(880, 0, switchAt - 0.1));
    EXPECT_GT(power(880, switchAt + 0.1, end), 100.0 * power(440, switchAt + 0.1, end));
}

// KLV beside a splice: cut_splice_klv.ts carries in each piece a KLV stream whose wrapped items
// are stamped on that piece's clock (a PES every 40 ms from its first picture on) and whose
// values name the piece and the PES. A cut on either side of the splice brings exactly its own
// piece's wrapped items stamped inside the span, and only its piece's plain items (timed by where
// they lie, so their run may start and end some PES away, but not a second away).
struct KLVSpliceCase {
    const char* name;
    int editMode;
    int in, out;
};

void PrintTo(const KLVSpliceCase& c, std::ostream* os) { *os << c.name << " " << c.in << "-" << c.out; }

constexpr int kSpliceFrame = 50;  // the first picture of the second piece

void checkSpliceKLV(const KLVSpliceCase& c) {
    const std::string source = fixturePath("cut_splice_klv.ts");
    TempDir dir(std::string("splice_klv_") + c.name);
    const std::string out = dir / "out.ts";
    const Result r = runEdit(dir, listText({{source, std::to_string(c.in), std::to_string(c.out)}}), out,
                             settings(5, c.editMode));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    const std::vector<int> codes = spliceBarcodes(out);
    ASSERT_FALSE(codes.empty());
    for (size_t i = 1; i < codes.size(); ++i) ASSERT_EQ(codes[i], codes[i - 1] + 1) << i;
    if (c.editMode == QKZ_EDL::kFrameAccurate) {
        EXPECT_EQ(codes.front(), c.in);
        EXPECT_EQ(codes.back(), c.out - 1);
    }

    // The span on its piece's clock, from ffprobe's picture stamps of the source; the piece's
    // KLV PES k is stamped at the piece's first picture + k periods.
    const int piece = c.in >= kSpliceFrame ? 2 : 1;
    const int pieceFrame = piece == 2 ? kSpliceFrame : 0;
    const std::vector<double> srcVideo = videoTimes(source);
    ASSERT_GT(srcVideo.size(), size_t(codes.back()));
    const auto ticks = [](double seconds) { return int64_t(std::llround(seconds * 90000.0)); };
    const int64_t pieceStart = ticks(srcVideo[size_t(pieceFrame)]);
    const int64_t in = ticks(srcVideo[size_t(codes.front())]);
    // OUT as the list gives it (a GOP-accurate cut widens only its pictures' end).
    const int64_t end = pieceStart + int64_t(c.out - pieceFrame) * 3600;
    std::vector<int> wantWrapped;
    for (int k = 0; k < 50; ++k) {
        const int64_t stamp = pieceStart + 3600 * int64_t(k);
        if (stamp >= in - 50 && stamp < end - 50) wantWrapped.push_back(k);
    }
    ASSERT_FALSE(wantWrapped.empty());

    // The KLV as ffmpeg extracts it, item by item: key (16 bytes), one length byte, value.
    const std::string bin = dir / "klv.bin";
    run("ffmpeg -nostdin -v error -y -i " + quote(out) + " -map 0:d -c copy -f data " + quote(bin));
    std::ifstream f(bin, std::ios::binary);
    const std::string klv((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int> wrapped, plain;
    for (size_t i = 0; i + 17 <= klv.size();) {
        const size_t n = uint8_t(klv[i + 16]);
        ASSERT_LE(i + 17 + n, klv.size()) << "item at " << i;
        ASSERT_EQ(n, 2u) << "item at " << i;
        const int tag = uint8_t(klv[i + 15]), from = uint8_t(klv[i + 17]), k = uint8_t(klv[i + 18]);
        EXPECT_EQ(from, piece) << "item " << k << " of the other piece";
        (tag == 0xA0 ? wrapped : plain).push_back(k);
        i += 17 + n;
    }
    EXPECT_EQ(wrapped, wantWrapped) << "piece from " << pieceStart << ", span " << in << " to " << end;
    ASSERT_FALSE(plain.empty());
    for (size_t i = 1; i < plain.size(); ++i) EXPECT_EQ(plain[i], plain[i - 1] + 1) << i;
    // Plain items lie within a second (25 PES) of the span's wrapped items.
    EXPECT_GE(plain.front(), wantWrapped.front() - 25);
    EXPECT_LE(plain.back(), wantWrapped.back() + 25);
}

class SplicePlacementKLV : public ::testing::TestWithParam<KLVSpliceCase> {};

TEST_P(SplicePlacementKLV, CutAfterTheSpliceKeepsItsKLV) { checkSpliceKLV(GetParam()); }

// Cuts of the first piece: not placed, the second piece's items, whose stamps repeat the span's,
// stay out.
class SplicePlacementKLVBefore : public ::testing::TestWithParam<KLVSpliceCase> {};

TEST_P(SplicePlacementKLVBefore, CutBeforeTheSpliceKeepsItsKLV) { checkSpliceKLV(GetParam()); }

const auto klvCaseName = [](const ::testing::TestParamInfo<KLVSpliceCase>& info) {
    return std::string(info.param.name);
};

INSTANTIATE_TEST_SUITE_P(Cases, SplicePlacementKLV,
                         ::testing::Values(KLVSpliceCase{"gop", QKZ_EDL::kGOPAccurate, 60, 90},
                                           KLVSpliceCase{"gop_at_splice", QKZ_EDL::kGOPAccurate, 50, 80},
                                           KLVSpliceCase{"frame", QKZ_EDL::kFrameAccurate, 57, 80},
                                           KLVSpliceCase{"frame_at_splice", QKZ_EDL::kFrameAccurate, 50, 80},
                                           KLVSpliceCase{"frame_to_end", QKZ_EDL::kFrameAccurate, 63, 100}),
                         klvCaseName);

INSTANTIATE_TEST_SUITE_P(Cases, SplicePlacementKLVBefore,
                         ::testing::Values(KLVSpliceCase{"frame", QKZ_EDL::kFrameAccurate, 7, 40},
                                           KLVSpliceCase{"frame_to_splice", QKZ_EDL::kFrameAccurate, 7, 49},
                                           KLVSpliceCase{"gop", QKZ_EDL::kGOPAccurate, 12, 36}),
                         klvCaseName);

INSTANTIATE_TEST_SUITE_P(Cases, SplicePlacement,
                         ::testing::Values(SpliceCase{"gop", "cut_splice.mpg", QKZ_EDL::kGOPAccurate, 60, 90},
                                           SpliceCase{"frame", "cut_splice.mpg", QKZ_EDL::kFrameAccurate, 63, 88},
                                           SpliceCase{"gop_at_splice", "cut_splice.mpg", QKZ_EDL::kGOPAccurate, 50, 80},
                                           SpliceCase{"gop_late", "cut_splice.mpg", QKZ_EDL::kGOPAccurate, 84, 100},
                                           SpliceCase{"low_gop", "cut_splice_low.mpg", QKZ_EDL::kGOPAccurate, 60, 90},
                                           SpliceCase{"low_frame", "cut_splice_low.mpg", QKZ_EDL::kFrameAccurate, 63, 88},
                                           SpliceCase{"ts_gop", "cut_splice_t.ts", QKZ_EDL::kGOPAccurate, 60, 90},
                                           SpliceCase{"ts_frame", "cut_splice_t.ts", QKZ_EDL::kFrameAccurate, 57, 80},
                                           // The second piece's sound sent ahead of its pictures:
                                           // the sound of its first GOP lies before that GOP.
                                           SpliceCase{"lead_gop_at_splice", "cut_splice_lead.mpg",
                                                      QKZ_EDL::kGOPAccurate, 50, 80},
                                           SpliceCase{"lead_frame", "cut_splice_lead.mpg", QKZ_EDL::kFrameAccurate,
                                                      52, 80}),
                         [](const ::testing::TestParamInfo<SpliceCase>& info) { return std::string(info.param.name); });

}  // namespace
