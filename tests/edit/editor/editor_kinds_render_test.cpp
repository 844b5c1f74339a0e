// The editor's coded spans (stills, numbered series, overlays) judged frame by frame against the
// whole-list renderer of the same list, and MP3-only edits judged sample by sample against the
// source's own decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "edit/support/EditHarness.h"
#include "kernel/TimeCode.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

std::string header(const std::string& rate = "25") {
    return "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = " + rate + "\n";
}

std::string tc(int frames, float rate = 25.0f) {
    TimeCode t("10:00:00:00");
    t.fromFrames(t.toFrames(rate) + frames, rate, false);
    return t.toString();
}

struct Size {
    int w = 0, h = 0;
};

Size videoSize(const std::string& file) {
    const std::string out = run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                                quote(file) + " 2>/dev/null");
    Size s;
    if (std::sscanf(out.c_str(), "%d,%d", &s.w, &s.h) != 2) s = Size{};
    return s;
}

// Every picture of a file (or a YUV4MPEG2 stream) as 4:2:0 planes of w x h.
std::vector<std::string> pictures(const std::string& file, Size s) {
    const std::string raw = run("ffmpeg -nostdin -v error -i " + quote(file) +
                                " -map 0:v:0 -fps_mode passthrough -pix_fmt yuv420p -f rawvideo - 2>/dev/null");
    const size_t frame = size_t(s.w) * size_t(s.h) * 3 / 2;
    std::vector<std::string> f;
    for (size_t at = 0; frame > 0 && at + frame <= raw.size(); at += frame) f.push_back(raw.substr(at, frame));
    return f;
}

double psnr(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
        sum += d * d;
    }
    if (sum == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

// The list rendered by the whole-list sources at the editor's output size.
std::vector<std::string> rendered(const TempDir& dir, const std::string& list, Size s) {
    std::ofstream(dir / "render.edl") << list;
    int status = 0;
    const std::string said = run(std::string(VANTRO_RENDER_LIST) + " " + quote(dir / "render.edl") + " " +
                                     quote(dir / "render.y4m") + " " + quote(dir / "render.wav") + " --no-audio --size " +
                                     std::to_string(s.w) + "x" + std::to_string(s.h) + " 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << said;
    return pictures(dir / "render.y4m", s);
}

// The editor's output and the renderer's pictures of one list: equal in number, each >= 35 dB.
// reference: the list the renderer gets (the edited list unless given). The first `settling`
// frames need only 34 dB (see NumberedSeries).
void expectLikeRenderer(const TempDir& dir, const std::string& list, const std::string& out,
                        const std::string& reference = "", int settling = 0) {
    const Size s = videoSize(out);
    ASSERT_GT(s.w, 0);
    const std::vector<std::string> ours = pictures(out, s),
                                   theirs = rendered(dir, reference.empty() ? list : reference, s);
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_FALSE(ours.empty());
    for (size_t k = 0; k < ours.size(); ++k)
        EXPECT_GE(psnr(ours[k], theirs[k]), int(k) < settling ? 34.0 : 35.0) << "frame " << k;
}

std::vector<char> pictureTypes(const std::string& file) {
    const std::string types = run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 " +
                                  quote(file) + " 2>/dev/null");
    std::vector<char> t;
    for (char c : types)
        if (c == 'I' || c == 'P' || c == 'B') t.push_back(c);
    return t;
}

// ---------------------------------------------------------------------------- stills

// The pictures of a file's video in coded order, one string of types per GOP.
std::vector<std::string> codedGops(const std::string& file) {
    const std::string es =
        run("ffmpeg -nostdin -v error -i " + quote(file) + " -map 0:v:0 -c copy -f mpeg2video - 2>/dev/null");
    std::vector<std::string> gops;
    for (size_t i = 0; i + 5 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        const uint8_t code = uint8_t(es[i + 3]);
        if (code == 0xB8) {
            gops.emplace_back();
        } else if (code == 0x00 && !gops.empty()) {
            const int type = (uint8_t(es[i + 5]) >> 3) & 7;
            gops.back() += type == 1 ? 'I' : type == 2 ? 'P' : type == 3 ? 'B' : '?';
        }
        i += 3;
    }
    return gops;
}

// A still between two cuts, at 25 and at 29.97 Hz: the still's span has its frame count and is
// coded as GOPs of 12 (15 above 25 Hz) pictures, one I picture each and skipped P and B pictures
// between (the first and last GOP may be shorter), and every frame of the output is at least
// 35 dB against the renderer's picture of the same list.
TEST(EditorKindsRender, StillAmongCuts) {
    struct Case {
        const char* source;
        const char* rate;
        float fps;
        int gop;
    } cases[] = {{"pic_mark25.mpg", "25", 25.0f, 12}, {"pic_mark30.mpg", "d29.97", 29.97f, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        TempDir dir("edrender_still");
        const std::string a = fixturePath(c.source), still = fixturePath("ee_still.jpg");
        const int span = 2 * int(std::lround(c.fps));
        const std::string list = header(c.rate) + "\"" + a + "\" VA C " + tc(0, c.fps) + " " + tc(25, c.fps) +
                                 "\n\"" + still + "\" V C 00:00:00:00 00:00:02:00\n\"" + a + "\" VA C " +
                                 tc(25, c.fps) + " " + tc(50, c.fps) + "\n";
        const std::string out = dir / "out.mpg";
        const Result r = runEdit(dir, list, out, settings(4, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_EQ(strictDecode(out), "");
        const std::vector<char> t = pictureTypes(out);
        ASSERT_EQ(int(t.size()), 50 + span);
        // The still's span is whole GOPs of the output, each with one I picture; all but its
        // first and last hold exactly a GOP's length.
        const std::vector<std::string> gops = codedGops(out);
        std::vector<std::string> stillGops;
        std::vector<int> starts;
        int at = 0;
        for (const std::string& g : gops) {
            starts.push_back(at);
            if (at >= 25 && at < 25 + span) stillGops.push_back(g);
            at += int(g.size());
        }
        EXPECT_EQ(at, 50 + span);
        EXPECT_NE(std::find(starts.begin(), starts.end(), 25), starts.end());
        EXPECT_NE(std::find(starts.begin(), starts.end(), 25 + span), starts.end());
        int inStill = 0;
        std::string layout;
        for (const std::string& g : stillGops) inStill += int(g.size()), layout += g + " ";
        ASSERT_EQ(inStill, span) << layout;
        for (size_t k = 0; k < stillGops.size(); ++k) {
            const std::string& g = stillGops[k];
            EXPECT_EQ(std::count(g.begin(), g.end(), 'I'), 1) << layout;
            EXPECT_EQ(g.find_first_not_of("IPB"), std::string::npos) << layout;
            if (k > 0 && k + 1 < stillGops.size()) {
                EXPECT_EQ(int(g.size()), c.gop) << layout;
            }
            EXPECT_LE(int(g.size()), c.gop) << layout;
        }
        expectLikeRenderer(dir, list, out);
    }
}

// A numbered series is coded picture by picture: 70 frames, each like the renderer's picture of
// its file — the renderer of the same list, and of the 70 files listed as one-frame stills.
// The series alone is coded as MPEG-1 at 1.152 Mbit/s, and the rate control's starting
// complexity estimates give the first I picture too few bits for this busy pattern: the first
// two frames come out at about 34.4 and 34.9 dB, every later one above 35.
TEST(EditorKindsRender, NumberedSeries) {
    TempDir dir("edrender_series");
    std::string series = fixturePath("ee_seq001.jpg");
    series.replace(series.size() - 7, 3, "%03d");
    std::string reference = header();
    for (int k = 1; k <= 70; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "ee_seq%03d.jpg", k);
        reference += "\"" + fixturePath(name) + "\" V C 00:00:00:00 00:00:00:01\n";
    }
    series += ",1,70";
    const std::string list = header() + "\"" + series + "\" V C\n";
    const std::string out = dir / "out.mpg";
    const Result r = runEdit(dir, list, out, settings(2, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    EXPECT_EQ(frameCounts(out)["video"], 70);
    expectLikeRenderer(dir, list, out, "", 2);
    expectLikeRenderer(dir, list, out, reference, 2);
}

// ---------------------------------------------------------------------------- overlay

// A cut with its own overlay is coded: the logo's pixels are the logo's, the markers outside it
// are intact, and every frame is like the renderer's.
TEST(EditorKindsRender, OverlayOnACut) {
    TempDir dir("edrender_overlay");
    const std::string a = fixturePath("pic_mark25.mpg"), logo = fixturePath("pic_logo.bmp");
    const std::string list = header() + "\"" + a + "\" VA C " + tc(0) + " " + tc(10) + "\n# EDIT OVERLAY = " + logo +
                             " S 1.0\n\"" + a + "\" VA C " + tc(10) + " " + tc(40) + "\n\"" + a + "\" VA C " + tc(40) +
                             " " + tc(50) + "\n";
    const std::string out = dir / "out.mpg";
    const Result r = runEdit(dir, list, out, settings(4, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    const Size s = videoSize(out);
    ASSERT_EQ(s.w, 720);
    ASSERT_EQ(s.h, 576);
    const std::vector<std::string> ours = pictures(out, s);
    ASSERT_EQ(ours.size(), 50u);
    const std::vector<Marker> m = markers(out);
    ASSERT_EQ(m.size(), 50u);
    for (int k = 0; k < 50; ++k) EXPECT_EQ(m[size_t(k)].n, k) << k;
    // The logo, 100 x 50, bottom centre: white on its left half, black on its right. Its pixels
    // are judged away from its edges and its middle edge, where the coding rings.
    const std::string logoRaw =
        run("ffmpeg -nostdin -v error -i " + quote(logo) + " -pix_fmt yuv420p -f rawvideo - 2>/dev/null");
    ASSERT_EQ(logoRaw.size(), 100u * 50u * 3u / 2u);
    const int x0 = (720 - 100) / 2, y0 = 576 - 50;
    for (size_t k = 10; k < 40; ++k) {
        int worst = 0;
        for (int y = 4; y < 46; ++y)
            for (int x = 4; x < 96; ++x)
                if (std::abs(x - 50) >= 4) worst = std::max(worst, std::abs(int(uint8_t(ours[k][size_t(y0 + y) * 720 + size_t(x0 + x)])) -
                                                 int(uint8_t(logoRaw[size_t(y) * 100 + size_t(x)]))));
        EXPECT_LE(worst, 4) << "frame " << k;
    }
    expectLikeRenderer(dir, list, out);
}

// ---------------------------------------------------------------------------- MP3 only

std::vector<int16_t> pcm(const std::string& file) {
    const std::string raw = run("ffmpeg -nostdin -v error -i " + quote(file) + " -f s16le - 2>/dev/null");
    std::vector<int16_t> s(raw.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(uint16_t(uint8_t(raw[2 * i]) | (uint8_t(raw[2 * i + 1]) << 8)));
    return s;
}

// The largest difference between out[from, from + n) and src[at, at + n).
int maxDiff(const std::vector<int16_t>& out, size_t from, const std::vector<int16_t>& src, size_t at, size_t n) {
    int worst = 0;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(out[from + i]) - int(src[at + i])));
    return worst;
}

// Three cuts of two MP3 files. The output's frames are the source's: each range starts at a
// frame boundary of the output, lasts its range's length within a frame, and from its second
// frame on (the first one's decode overlaps what came before it) decodes to exactly the
// source's samples, found near the range's IN.
TEST(EditorKindsRender, MP3OnlyPcmEqualsTheSource) {
    TempDir dir("edrender_mp3");
    const std::string a = fixturePath("ed_mp3_a.mp3"), b = fixturePath("ed_mp3_b.mp3");
    struct Range {
        const std::string* file;
        double in, out;
    } ranges[] = {{&a, 1.0, 3.0}, {&b, 2.0, 3.0}, {&a, 5.0, 6.48}};
    std::string list = header();
    for (const Range& g : ranges) {
        auto t = [](double s) -> std::string {
            TimeCode c("00:00:00:00");
            c.fromFrames(int64_t(std::llround(s * 25)), 25.0f, false);
            return c.toString();
        };
        list += "\"" + *g.file + "\" A C " + t(g.in) + " " + t(g.out) + "\n";
    }
    const std::string out = dir / "out.mp3";
    const Result r = runEdit(dir, list, out, settings(1, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    const std::vector<int16_t> ours = pcm(out), srcA = pcm(a), srcB = pcm(b);
    const long frame = 1152;
    ASSERT_EQ(ours.size() % size_t(frame), 0u);
    const long total = long(ours.size()) / frame;

    // Where in the source the output frames [first, first + probe) come from: the sample offset
    // whose next probe frames match exactly, searched within three frames of `nominal`; -1 if none.
    auto locate = [&](const std::vector<int16_t>& src, long first, long nominal, long probe) {
        const long from = first * frame, n = probe * frame;
        if (first < 0 || from + n > long(ours.size())) return -1L;
        for (long s = std::max(0L, nominal - 3 * frame); s <= nominal + 3 * frame && s + n <= long(src.size()); ++s) {
            if (ours[size_t(from)] != src[size_t(s)] || ours[size_t(from + 100)] != src[size_t(s + 100)]) continue;
            if (maxDiff(ours, size_t(from), src, size_t(s), size_t(n)) == 0) return s;
        }
        return -1L;
    };

    // Each range's first output frame: the range before it ends there, within a frame of its
    // length; the second frame of the range is the first one compared.
    std::vector<long> start{0}, offset;
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Range& g = ranges[k];
        const std::vector<int16_t>& src = g.file == &a ? srcA : srcB;
        const long nominal = long(std::llround(g.in * 44100.0)) + frame;
        long found = -1;
        for (long first = start[k]; first <= start[k] + 1 && found < 0; ++first) {
            found = locate(src, first + 1, nominal, 10);
            if (found >= 0) start[k] = first;
        }
        ASSERT_GE(found, 0) << "no place in the source decodes like range " << k;
        offset.push_back(found - (start[k] + 1) * frame);
        const double frames = (g.out - g.in) * 44100.0 / double(frame);
        start.push_back(start[k] + long(std::llround(frames)));
        // The next range begins within a frame of where this one's length ends.
        if (k < 2) {
            const Range& h = ranges[k + 1];
            const std::vector<int16_t>& next = h.file == &a ? srcA : srcB;
            const long nextNominal = long(std::llround(h.in * 44100.0)) + frame;
            for (long first = start[k + 1] - 1; first <= start[k + 1] + 1; ++first)
                if (locate(next, first + 1, nextNominal, 10) >= 0) {
                    start[k + 1] = first;
                    break;
                }
        }
        EXPECT_NEAR(double(start[k + 1] - start[k]), frames, 1.0);
    }
    EXPECT_EQ(start[3], total);
    // Whole ranges from their second frame on.
    for (size_t k = 0; k < 3; ++k) {
        const std::vector<int16_t>& src = ranges[k].file == &a ? srcA : srcB;
        const long from = (start[k] + 1) * frame, n = (start[k + 1] - start[k] - 1) * frame;
        ASSERT_GT(n, 0);
        ASSERT_LE(size_t(from + offset[k] + n), src.size());
        EXPECT_EQ(maxDiff(ours, size_t(from), src, size_t(from + offset[k]), size_t(n)), 0) << "range " << k;
    }
}

}  // namespace
