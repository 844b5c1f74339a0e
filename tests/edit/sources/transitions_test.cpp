// Dissolves, wipes, rolls and fades: the sources over MPEG program, transport and elementary
// streams, checked against the formulas applied to our own decoded pictures, against the same
// formulas on ffmpeg's decoded frames, and against ffmpeg's own xfade filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decode/image/YbrImage.h"
#include "decode/pixel/Dissolve.h"
#include "edit/sources/FadeImgSrc.h"
#include "edit/sources/TransYbrImgSrc.h"
#include "edit/sources/UnaryYbrImgSrc.h"
#include "edit/sources/WipeTransition.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"
#include "edit/support/TestYbrImgSrc.h"

namespace {

using vantro::test::fixturePath;
using Bytes = std::vector<uint8_t>;

// A whole file through one read (the large raw frame files).
Bytes readAll(const std::string& path) {
    // An unopenable file or a short read both give an empty vector. Callers need no error path of
    // their own, because rawFrame() turns that into an empty frame and compare() scores an empty
    // frame as a failure.
    Bytes out;
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        std::fseek(in, 0, SEEK_END);
        out.resize(size_t(std::ftell(in)));
        std::fseek(in, 0, SEEK_SET);
        // A partial read is dropped whole, so a truncated buffer is never compared as if it were
        // the fixture.
        if (std::fread(out.data(), 1, out.size(), in) != out.size()) out.clear();
        std::fclose(in);
    }
    return out;
}

// The newest error record is the last on the thread's stack. With no records this gives an empty
// string, so a missing error fails a comparison and back() is not called on an empty vector.
std::string topMessage() {
    std::vector<QKZ_ErrorRecord> records = qkzErrors().threadStack();
    return records.empty() ? std::string() : records.back().message;
}

// The frame number a marker picture carries (flat luma and Cb).
int markerOf(const QKZ_YbrImage& p) {
    // Rows are codedWidth apart, not width apart. The centre sample is taken, well away from the
    // picture's edges.
    const int y = p.yPlane[(p.height / 2) * p.codedWidth + p.width / 2];
    const int cb = p.cbPlane[(p.chromaHeight() / 2) * p.chromaWidth() + p.chromaWidth() / 2];
    // The number is stored in steps of 7 from 16: luma holds n % 32 and Cb holds n / 32. Adding 3
    // before dividing rounds to the nearest step, so a decoding error of up to 3 either way is
    // harmless. Frame 50 is luma 142 and Cb 23: (142 - 13) / 7 = 18 and (23 - 13) / 7 = 1, giving
    // 32 + 18.
    return (cb - 16 + 3) / 7 * 32 + (y - 16 + 3) / 7;
}

// The visible planes (4:2:0 shape for 4:2:0 pictures), as ffmpeg's rawvideo lays them out.
Bytes visible(const QKZ_YbrImage& p) {
    // The padding is cropped away row by row, so pictures with different coded sizes can be
    // compared byte for byte. The result is a copy and stays valid whatever the source does with
    // its picture afterwards.
    Bytes out;
    for (int r = 0; r < p.height; ++r)
        out.insert(out.end(), p.yPlane + r * p.codedWidth, p.yPlane + r * p.codedWidth + p.width);
    const int cw = vantro::test::visibleChromaWidth(p.width, p.chromaFormat);
    const int ch = vantro::test::visibleChromaHeight(p.height, p.chromaFormat);
    // Cb goes before Cr. splitOf() and fadeOf() find the planes by offset and depend on this
    // order.
    for (const uint8_t* plane : {p.cbPlane, p.crPlane})
        for (int r = 0; r < ch; ++r) out.insert(out.end(), plane + r * p.chromaWidth(), plane + r * p.chromaWidth() + cw);
    return out;
}

// Two measures are kept because they catch different faults: psnr reacts to a small error spread
// over the whole frame, maxDiff to a single bad sample.
struct Compare {
    double psnr = 0;
    int maxDiff = 0;
};
Compare compare(const Bytes& a, const Bytes& b) {
    Compare c;
    // Frames of unequal size, or empty ones, score -1 and 999. That misses both limits the tests
    // set, so a missing reference file cannot pass as a match.
    if (a.size() != b.size() || a.empty()) return {-1, 999};
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        c.maxDiff = std::max(c.maxDiff, d);
        se += double(d) * d;
    }
    // Identical frames would divide by zero, so they get a fixed 99. The 45 dB the tests ask for
    // corresponds to a mean squared error of about 2.
    c.psnr = se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / se);
    return c;
}

Bytes rawFrame(const Bytes& raw, int w, int h, int n) {
    // A 4:2:0 frame has a quarter-size plane each for Cb and Cr, so it takes 1.5 bytes a pixel:
    // 720 x 576 gives 622080.
    const size_t size = size_t(w) * h * 3 / 2;
    // A frame past the end of the data comes back empty, which compare() then reports as a
    // failure.
    if ((n + 1) * size > raw.size()) return {};
    return Bytes(raw.begin() + long(n * size), raw.begin() + long((n + 1) * size));
}

// The formulas, with the types the sources use.
uint8_t dissolveOf(uint8_t a, uint8_t b, float p) {
    // The weights stay in float and the sum is truncated, not rounded; the exact comparisons below
    // depend on both. Mixing 81 with 41 at p = 0.48 gives 42.12 + 19.68 = 61.8, hence 61.
    const float q = 1.0f - p;
    const float v = float(a) * q + float(b) * p;
    return uint8_t(std::clamp(int(v), 0, 255));
}
// Luma and chroma go through the same formula. The weights add up to one, so chroma's neutral 128
// needs no separate handling. b must be at least as long as a.
Bytes dissolveOf(const Bytes& a, const Bytes& b, float p) {
    Bytes out(a.size());
    for (size_t k = 0; k < a.size(); ++k) out[k] = dissolveOf(a[k], b[k], p);
    return out;
}
// g is the share of black and the result is the gain left for the picture. With n = 25 and i = 6 a
// fade in has g = 0.75 and returns 0.25; a fade out has g = 0.25 and returns 0.75. The division is
// by n - 1, so the last picture reaches the end of the ramp. A single picture is handled apart, as
// n - 1 would be 0. The narrowing to float before the final subtraction in double affects the last
// bits, and the results are compared exactly.
double fadeFactor(int i, int n, bool fadeIn) {
    float g = n <= 1 ? (fadeIn ? 1.0f : 0.0f)
                     : (fadeIn ? float(1.0 - i / (n - 1.0)) : float(i / (n - 1.0)));
    // For i from 0 to n - 1 the ramp already lies within 0 to 1, so these limits only act on an
    // index outside the range.
    if (g > 1.0f) g = 1.0f;
    if (fadeIn && g < 0.0f) g = 0.0001f;
    return 1.0 - g;
}
// Luma samples come first (count lumaCount), then chroma.
Bytes fadeOf(const Bytes& src, size_t lumaCount, double f) {
    // Luma is scaled towards 0 and chroma towards its neutral 128; scaling chroma towards 0 would
    // tint the picture instead of blackening it. At f = 0.5, luma 81 becomes 40 (40.5 truncated)
    // and chroma 240 becomes 112 x 0.5 + 128 = 184.
    Bytes out(src.size());
    for (size_t k = 0; k < src.size(); ++k)
        out[k] = uint8_t(k < lumaCount ? int(src[k] * f) : int((src[k] - 128) * f + 128));
    return out;
}

// Opens one range by itself, to supply the unmixed pictures that a transition or fade is checked
// against. The out point is exclusive: 10:00:02:00 to 10:00:03:00 at 25 pictures a second is 25
// pictures.
QKZ_UnaryYbrImgSrcHndle unary(const std::string& name, const char* in, const char* out) {
    return createUnaryYbrImgSrc(fixturePath(name), TimeCode(in), TimeCode(out), nullptr);
}

// ---- dissolve ------------------------------------------------------------------------------

TEST(Transitions, DissolveOfFlatPicturesFollowsTheFloatFormula) {
    // The first source is given only an in point. The length comes from the second source's range,
    // here one second or 25 pictures.
    QKZ_TransYbrImgSrcHndle h = createDissolveImgSrc(fixturePath("tr_red.m2v"), TimeCode("00:00:00:00"),
                                                     fixturePath("tr_blue.m2v"), TimeCode("00:00:00:00"),
                                                     TimeCode("00:00:01:00"), nullptr);
    ASSERT_TRUE(h.isValid());
    ASSERT_EQ(h->getNumFrames(), 25);
    EXPECT_EQ(h->getWidth(), 720);
    EXPECT_EQ(h->getChromaWidth(), 360);
    EXPECT_EQ(h->getChromaHeight(), 288);
    // Red decodes to (81, 90, 240), blue to (41, 240, 110).
    for (int i : {0, 5, 12, 24}) {
        SCOPED_TRACE(i);
        const QKZ_YbrImage* p = h->getImage(i);
        ASSERT_NE(p, nullptr);
        // Progress is i / N, not i / (N - 1). The last picture stands at 24 / 25 = 0.96, so the
        // second source never appears entirely alone.
        const float f = float(i) / 25.0f;
        const Bytes v = visible(*p);
        const size_t n = 720 * 576, c = n / 4;
        // One expected value for each plane is enough, because both sources are flat.
        const uint8_t expect[3] = {dissolveOf(81, 41, f), dissolveOf(90, 240, f), dissolveOf(240, 110, f)};
        // Checks the test's own formula: at progress 0 the first source must come through
        // unchanged.
        if (i == 0) { EXPECT_EQ(expect[0], 81); }
        int bad = 0;
        // Mismatches are counted and checked once, since an expectation for each of the 622080
        // bytes would flood the log on a failure.
        for (size_t k = 0; k < v.size(); ++k) bad += v[k] != expect[k < n ? 0 : k < n + c ? 1 : 2];
        EXPECT_EQ(bad, 0);
    }
    // An index just past the end or below zero gives no picture; it is not clamped to the nearest
    // one.
    EXPECT_EQ(h->getImage(25), nullptr);
    EXPECT_EQ(h->getImage(-1), nullptr);
}

// A mix of the marker pair against the formula on our own sources' pictures (exact) and on
// ffmpeg's decoded frames (A's 50-74, B's 125-149).
void checkMarkerMix(QKZ_TransYbrImgSrcHndle& h, const std::string& fileA, const std::string& fileB,
                    const std::function<Bytes(const Bytes&, const Bytes&, float)>& formula, int every = 1) {
    // The ranges opened below are fixed, so the caller must have built h from the same ones: A
    // from 10:00:02:00, and B from 10:00:05:00 to 10:00:06:00.
    ASSERT_TRUE(h.isValid());
    ASSERT_EQ(h->getNumFrames(), 25);
    QKZ_UnaryYbrImgSrcHndle a = unary(fileA, "10:00:02:00", "10:00:03:00");
    QKZ_UnaryYbrImgSrcHndle b = unary(fileB, "10:00:05:00", "10:00:06:00");
    // The raw frames are loaded once and shared by later calls. They belong to these two fixtures
    // whatever fileA and fileB say, so a caller with other pictures would need other reference
    // data.
    static const Bytes rawA = readAll(fixturePath("pic_mark25.mpg.yuv"));
    static const Bytes rawB = readAll(fixturePath("tr_mark25i.yuv"));
    for (int i = 0; i < 25; i += every) {
        SCOPED_TRACE(i);
        const float p = float(i) / 25.0f;
        const QKZ_YbrImage* pa = a->getImage(i);
        ASSERT_NE(pa, nullptr);
        // The marker proves that the range starts on the right frame. Without it, an error shared
        // by h and the plain source would go unnoticed in the exact comparison, as both would be
        // off by the same amount.
        EXPECT_EQ(markerOf(*pa), 50 + i);
        const Bytes va = visible(*pa);
        const QKZ_YbrImage* pb = b->getImage(i);
        ASSERT_NE(pb, nullptr);
        EXPECT_EQ(markerOf(*pb), 125 + i);
        const Bytes ours = formula(va, visible(*pb), p);
        const QKZ_YbrImage* m = h->getImage(i);
        ASSERT_NE(m, nullptr);
        const Bytes got = visible(*m);
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole frames.
        EXPECT_TRUE(got == ours);
        // A's raw file is indexed by absolute frame number (50 + i), but B's begins at its frame
        // 125, so it is indexed by i alone. A small tolerance is needed because MPEG decoders may
        // round the inverse transform differently.
        const Compare c = compare(got, formula(rawFrame(rawA, 720, 576, 50 + i), rawFrame(rawB, 720, 576, i), p));
        EXPECT_GE(c.psnr, 45.0);
        EXPECT_LE(c.maxDiff, 2);
    }
}

TEST(Transitions, DissolveOfMarkersMatchesOursAndFfmpegs) {
    QKZ_TransYbrImgSrcHndle h = createDissolveImgSrc(fixturePath("pic_mark25.mpg"), TimeCode("10:00:02:00"),
                                                     fixturePath("pic_mark25i.mpg"), TimeCode("10:00:05:00"),
                                                     TimeCode("10:00:06:00"), nullptr);
    // The lambda selects the whole-frame overload; the bare name dissolveOf is overloaded and
    // could not be converted to a std::function.
    checkMarkerMix(h, "pic_mark25.mpg", "pic_mark25i.mpg", [](const Bytes& a, const Bytes& b, float p) {
        return dissolveOf(a, b, p);
    });
}

// Returns what the command prints, one entry for each line, with lines over 4095 characters split.
// A failed popen() also gives an empty list, so an empty result does not prove that the command
// ran; the caller has to check what it produced.
std::vector<std::string> run(const std::string& command) {
    std::vector<std::string> lines;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return lines;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) lines.emplace_back(buf);
    pclose(p);
    return lines;
}

TEST(Transitions, DissolveFromATransportStreamAgreesWithFfmpegsXfade) {
    // xfade's fade at offset 0 over one second mixes frame i as a x (1 - i/25) + b x i/25, the
    // dissolve's progress; its own rounding differs, hence a tolerance.
    vantro::test::TempDir dir("xfade");
    const std::string out = dir / "xfade.yuv";
    // trim keeps frames 50 to 74 of A and 125 to 149 of B (end_frame is exclusive), the same
    // pictures the time codes below select. setpts restarts both at time zero, which xfade needs
    // for its offset of 0. Errors are the only thing logged and stderr is merged into the output,
    // so whatever is printed counts as a failure.
    const std::string cmd = "ffmpeg -nostdin -v error -y -i " + fixturePath("pic_mark25.ts") + " -i " +
                            fixturePath("pic_mark25i.mpg") +
                            " -filter_complex \"[0:v]trim=start_frame=50:end_frame=75,setpts=PTS-STARTPTS[a];"
                            "[1:v]trim=start_frame=125:end_frame=150,setpts=PTS-STARTPTS[b];"
                            "[a][b]xfade=transition=fade:duration=1:offset=0,format=yuv420p\" -frames:v 25 -f rawvideo " +
                            out + " 2>&1";
    EXPECT_TRUE(run(cmd).empty());
    const Bytes raw = readAll(out);
    // All 25 frames must be there before the loop; this also catches a command that never started
    // and so printed nothing.
    ASSERT_GE(raw.size(), size_t(25 * 622080));
    QKZ_TransYbrImgSrcHndle h = createDissolveImgSrc(fixturePath("pic_mark25.ts"), TimeCode("10:00:02:00"),
                                                     fixturePath("pic_mark25i.mpg"), TimeCode("10:00:05:00"),
                                                     TimeCode("10:00:06:00"), nullptr);
    ASSERT_EQ(h->getNumFrames(), 25);
    for (int i = 0; i < 25; ++i) {
        SCOPED_TRACE(i);
        const QKZ_YbrImage* m = h->getImage(i);
        ASSERT_NE(m, nullptr);
        const Compare c = compare(visible(*m), rawFrame(raw, 720, 576, i));
        EXPECT_GE(c.psnr, 45.0);
        // One step more than the limit for the formula on decoded frames, to leave room for
        // xfade's own rounding.
        EXPECT_LE(c.maxDiff, 3);
    }
}

// ---- wipe and roll -------------------------------------------------------------------------

// The split formulas on visible planes of width w (chroma width w / 2).
Bytes splitOf(const Bytes& a, const Bytes& b, float p, int w, int h, bool roll) {
    // s columns of B have entered from the right and k columns are left to A. For w = 720 and p =
    // 0.2 that is s = 144 and k = 576, with a chroma shift of 72 and a chroma edge at 288.
    Bytes out(a.size());
    const int s = int(float(w) * std::min(p, 1.0f));
    const int k = w - s;
    const int cw = w / 2, ch = h / 2;
    // Both chroma values are rounded down separately, so they can add up to one less than cw. At p
    // = 0.16, s = 115 and k = 605 give sc = 57 and kc = 302, together 359 of 360 columns. The last
    // column is still filled, from B's column 359 - 302 = 57. Deriving one value from the other
    // would move the edge by a column.
    const int sc = cw * s / w, kc = cw * k / w;
    auto plane = [&](size_t base, int pw, int ph, int edge, int shift) {
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x) {
                const size_t row = base + size_t(y) * pw;
                // In both effects B slides in with its column 0 at the edge. They differ only in
                // A: a wipe leaves it in place and covers it, a roll pushes it out to the left by
                // the same shift.
                out[row + x] = x < edge ? a[row + x + (roll ? shift : 0)] : b[row + x - edge];
            }
    };
    // The three offsets follow the layout visible() produces: luma, then Cb, then Cr.
    plane(0, w, h, k, s);
    plane(size_t(w) * h, cw, ch, kc, sc);
    plane(size_t(w) * h + size_t(cw) * ch, cw, ch, kc, sc);
    return out;
}

TEST(Transitions, WipeAndRollSplitFlatPicturesAtTheEdge) {
    for (int code : {0, 1}) {
        SCOPED_TRACE(code);
        QKZ_TransYbrImgSrcHndle h =
            createWipeImgSrc(code, fixturePath("tr_red.m2v"), TimeCode("00:00:00:00"), fixturePath("tr_blue.m2v"),
                             TimeCode("00:00:00:00"), TimeCode("00:00:01:00"), nullptr);
        ASSERT_TRUE(h.isValid());
        // Flat pictures look the same wiped or rolled, so only the type shows which of the two the
        // code selected.
        if (code == 0) { EXPECT_NE(dynamic_cast<QKZ_WipeTransitionImgSrc*>(h.transSrc()), nullptr); }
        if (code == 1) { EXPECT_NE(dynamic_cast<QKZ_RollTransitionImgSrc*>(h.transSrc()), nullptr); }
        // At progress 0 no column of the second source has entered, so even the last one is still
        // red.
        const QKZ_YbrImage* p = h->getImage(0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->yPlane[719], 81);
        // Picture 5 of 25 is progress 0.2: 720 x 0.2 = 144 columns are blue, and the edge lies
        // between columns 575 and 576.
        p = h->getImage(5);
        ASSERT_NE(p, nullptr);
        // Top, middle and bottom rows are sampled to show that the edge is vertical over the full
        // height.
        for (int y : {0, 300, 575}) {
            EXPECT_EQ(p->yPlane[y * 720 + 575], 81);
            EXPECT_EQ(p->yPlane[y * 720 + 576], 41);
        }
        // The chroma edge falls at half the luma position, between columns 287 and 288.
        for (int y : {0, 287}) {
            EXPECT_EQ(p->cbPlane[y * 360 + 287], 90);
            EXPECT_EQ(p->cbPlane[y * 360 + 288], 240);
            EXPECT_EQ(p->crPlane[y * 360 + 288], 110);
        }
    }
    // A code that no registered factory accepts gives an invalid handle. The factory another test
    // registers takes only 1 and 7, so the order of the tests does not affect this.
    EXPECT_FALSE(createWipeImgSrc(2, fixturePath("tr_red.m2v"), TimeCode("00:00:00:00"), fixturePath("tr_blue.m2v"),
                                  TimeCode("00:00:00:00"), TimeCode("00:00:01:00"), nullptr)
                     .isValid());
}

TEST(Transitions, WipeAndRollOfMarkersMatchOursAndFfmpegs) {
    for (int code : {0, 1}) {
        SCOPED_TRACE(code);
        QKZ_TransYbrImgSrcHndle h =
            createWipeImgSrc(code, fixturePath("pic_mark25.mpg"), TimeCode("10:00:02:00"),
                             fixturePath("pic_mark25i.mpg"), TimeCode("10:00:05:00"), TimeCode("10:00:06:00"), nullptr);
        // Each fourth picture is checked: 0, 4 and so on up to 24. Most of these give a fractional
        // split position, so the rounding of the edge is tested too.
        checkMarkerMix(h, "pic_mark25.mpg", "pic_mark25i.mpg", [code](const Bytes& a, const Bytes& b, float p) {
            return splitOf(a, b, p, 720, 576, code == 1);
        }, 4);
    }
}

// Claims code 1, which the roll already holds, as well as the unused 7. It builds a dissolve, so
// the type of the result tells whether this factory or a built-in one answered.
struct LaterFactory : QKZ_WipeFactory {
    bool matches(int code) const override { return code == 1 || code == 7; }
    QKZ_TransYbrImgSrcHndle create(const std::string& a, const TimeCode& inA, const std::string& b, const TimeCode& inB,
                                   const TimeCode& outB, const QKZ_TCFrameRate* rate) const override {
        return QKZ_TransYbrImgSrcHndle(new QKZ_DissolveImgSrc(a, inA, b, inB, outB, rate));
    }
};

TEST(Transitions, RegistryLooksUpInOrderAndTakesAppendedFactories) {
    // The registry holds plain pointers and outlives this test, so the factory has to be static; a
    // local one would leave a dangling entry for later lookups.
    static const LaterFactory later;
    registerWipeFactory(&later);
    const std::vector<const QKZ_WipeFactory*>& r = wipeFactoryRegistry();
    ASSERT_GE(r.size(), 3u);
    // The built-in wipe and roll hold the first two places, and an appended factory comes after
    // them.
    EXPECT_TRUE(r[0]->matches(0));
    EXPECT_TRUE(r[1]->matches(1));
    auto make = [](int code) {
        return createWipeImgSrc(code, fixturePath("tr_red.m2v"), TimeCode("00:00:00:00"), fixturePath("tr_blue.m2v"),
                                TimeCode("00:00:00:00"), TimeCode("00:00:01:00"), nullptr);
    };
    // Code 1 still finds the roll first; 7 reaches the appended factory.
    EXPECT_NE(dynamic_cast<QKZ_RollTransitionImgSrc*>(make(1).transSrc()), nullptr);
    EXPECT_NE(dynamic_cast<QKZ_DissolveImgSrc*>(make(7).transSrc()), nullptr);
}

// ---- mixed padding and geometry ------------------------------------------------------------

TEST(Transitions, ProgressiveAndInterlacedOfOneSizeMixOverTheCommonRows) {
    // 1280x720 codes 720 rows progressive and 736 interlaced: the taller output keeps black
    // below the rows both sources have.
    const struct {
        // A hand-picked set instead of all eight combinations. It covers both source orders, both
        // effects, and an explicitly set output size.
        bool interlacedFirst, wipe, setSize;
    } configs[] = {{false, false, false}, {true, false, false}, {true, true, false}, {false, true, true},
                   {true, false, true}};
    for (const auto& config : configs) {
        {
            {
                const bool interlacedFirst = config.interlacedFirst, wipe = config.wipe, setSize = config.setSize;
                SCOPED_TRACE(std::to_string(interlacedFirst) + std::to_string(wipe) + std::to_string(setSize));
                const std::string fa = interlacedFirst ? "tr_i720.m2v" : "tr_p720.m2v";
                const std::string fb = interlacedFirst ? "tr_p720.m2v" : "tr_i720.m2v";
                QKZ_TransYbrImgSrcHndle h =
                    wipe ? createWipeImgSrc(0, fixturePath(fa), TimeCode("00:00:00:00"), fixturePath(fb),
                                            TimeCode("00:00:00:10"), TimeCode("00:00:01:10"), nullptr)
                         : createDissolveImgSrc(fixturePath(fa), TimeCode("00:00:00:00"), fixturePath(fb),
                                                TimeCode("00:00:00:10"), TimeCode("00:00:01:10"), nullptr);
                // The size asked for equals the sources' own visible size, and the padded height
                // expected below is the same as without the call.
                if (setSize) h.setOutputSize(1280, 720);
                ASSERT_EQ(h->getNumFrames(), 25);
                // The padded height follows the first source, not the taller of the two.
                EXPECT_EQ(h->getPaddedHeight(), interlacedFirst ? 736 : 720);
                QKZ_UnaryYbrImgSrcHndle a = unary(fa, "00:00:00:00", "00:00:01:00");
                QKZ_UnaryYbrImgSrcHndle b = unary(fb, "00:00:00:10", "00:00:01:10");
                // Progress 0, and 13 / 25 = 0.52, where a wipe of 1280 columns splits at 665.6 and
                // so has to be truncated to 665.
                for (int i : {0, 13}) {
                    const float p = float(i) / 25.0f;
                    const Bytes va = visible(*a->getImage(i));
                    const Bytes vb = visible(*b->getImage(i));
                    const QKZ_YbrImage* m = h->getImage(i);
                    ASSERT_NE(m, nullptr);
                    EXPECT_TRUE(visible(*m) == (wipe ? splitOf(va, vb, p, 1280, 720, false) : dissolveOf(va, vb, p)));
                    // Applies only when the interlaced source comes first. Luma rows 720 to 735
                    // and chroma rows 360 to 367 have no counterpart in the 720-row source, so
                    // they must hold black: 0 in luma and 128 in chroma.
                    if (m->codedHeight > 720) {
                        int bad = 0;
                        for (int y = 720; y < m->codedHeight; ++y)
                            for (int x = 0; x < m->codedWidth; ++x) bad += m->yPlane[y * m->codedWidth + x] != 0;
                        for (int y = 360; y < m->chromaHeight(); ++y)
                            for (int x = 0; x < m->chromaWidth(); ++x)
                                bad += m->cbPlane[y * m->chromaWidth() + x] != 128;
                        EXPECT_EQ(bad, 0);
                    }
                }
            }
        }
    }
}

TEST(Transitions, WarmUpRefusesSourcesOfDifferentGeometry) {
    // One case differs in width only, the other in chroma format only, so each property is shown
    // to be enough for a refusal.
    const struct {
        const char* b;
        const char* message;
    } cases[] = {
        {"pic_mark704.mpg",
         "Can't perform transition between sources of different dimensions. Src (720, 576, 4:2:0), Dest (704, 576, "
         "4:2:0)"},
        {"pic_mark422.m2v",
         "Can't perform transition between sources of different dimensions. Src (720, 576, 4:2:0), Dest (720, 576, "
         "4:2:2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.b);
        QKZ_ErrorMark mark;
        QKZ_TransYbrImgSrcHndle h = createDissolveImgSrc(fixturePath("pic_mark25.mpg"), TimeCode("10:00:00:00"),
                                                         fixturePath(c.b), TimeCode("10:00:00:00"),
                                                         TimeCode("10:00:01:00"), nullptr);
        // The mismatch appears as a missing picture from a handle that can still be used, not as
        // an invalid handle.
        EXPECT_EQ(h->getImage(0), nullptr);
        // Asked again, the failed set-up is reported once.
        EXPECT_EQ(h->getImage(1), nullptr);
        // After the failure the size can still be asked for, and it is the first source's.
        EXPECT_EQ(h->getWidth(), 720);
        std::vector<QKZ_ErrorRecord> records = qkzErrors().threadStack();
        int reported = 0;
        // Only records of this operation are counted; two failed requests must leave exactly one.
        for (const QKZ_ErrorRecord& r : records) reported += r.operation == "warmUp";
        EXPECT_EQ(reported, 1);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().message, c.message);
        EXPECT_EQ(records.back().className, "TransYbrImgSrc");
        EXPECT_EQ(records.back().operation, "warmUp");
        mark.discard();
    }
}

// A source whose padded size cannot be allocated.
struct UnallocatableSrc : QKZ_YbrImgSrc {
    // Both sources used below report the same ordinary visible size, so the dimension check has
    // nothing to object to and the negative padded width is what makes the set-up fail. With 5
    // frames, the indices 0 and 1 the test asks for are within range.
    UnallocatableSrc() {
        numFrames = 5;
        width = 720;
        height = 576;
        paddedWidth = -16;
        paddedHeight = 576;
    }
    QKZ_YbrImage* getImage(int) override { return nullptr; }
};

TEST(Transitions, FailedOutputAllocationFailsWarmUpWithItsRecord) {
    QKZ_ErrorMark mark;
    QKZ_TransYbrImgSrcHndle t(new QKZ_DissolveImgSrc(QKZ_YbrImgSrcHndle(new UnallocatableSrc),
                                                     QKZ_YbrImgSrcHndle(new UnallocatableSrc)));
    EXPECT_EQ(t->getImage(0), nullptr);
    // The record must name the allocation, which shows that the set-up got as far as creating the
    // output picture.
    EXPECT_EQ(topMessage(), "Out of memory.");
    EXPECT_EQ(t->getImage(1), nullptr);
    mark.discard();
}

TEST(Transitions, HandleSettersReachBothSourcesAndSetUpAgain) {
    // Empty handles take the setters and do nothing.
    QKZ_TransYbrImgSrcHndle empty;
    // These calls must be harmless without a transition behind the handle.
    empty.setOutputSize(352, 288);
    empty.setOutputChromaFormat(2);
    empty.setOverlay1(fixturePath("pic_logo.bmp"), QKZ_OverlayInfo());
    empty.setOverlay2(fixturePath("pic_logo.bmp"), QKZ_OverlayInfo());
    EXPECT_FALSE(empty.isValid());

    QKZ_TransYbrImgSrcHndle h = createDissolveImgSrc(fixturePath("tr_red.m2v"), TimeCode("00:00:00:00"),
                                                     fixturePath("tr_blue.m2v"), TimeCode("00:00:00:00"),
                                                     TimeCode("00:00:01:00"), nullptr);
    // A picture is fetched first so that the set-up is complete; the setters that follow then have
    // to replace a working configuration.
    ASSERT_NE(h->getImage(0), nullptr);
    // A new size and chroma format after the first pictures.
    h.setOutputSize(352, 288);
    // Format 2 is 4:2:2, where chroma keeps the full height. That is why the chroma height
    // expected below is 288 and not 144.
    h.setOutputChromaFormat(2);
    const QKZ_YbrImage* p = h->getImage(3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->width, 352);
    EXPECT_EQ(p->height, 288);
    EXPECT_EQ(p->chromaFormat, 2);
    EXPECT_EQ(h->getChromaHeight(), 288);
    // (Scaling moves flat values by at most 1.)
    EXPECT_NEAR(p->cbPlane[100 * p->chromaWidth() + 50], dissolveOf(90, 240, 3.0f / 25.0f), 1);
    // The first source's overlay (S: x 126, y 238 at 352x288) appears in picture 0, where the
    // mix is A alone; the transition's own overlay is drawn on the mix.
    h.setOverlay1(fixturePath("pic_logo.bmp"), QKZ_OverlayInfo());
    // Picture 0 is fetched again after picture 3, so the sources must also cope with going back.
    p = h->getImage(0);
    ASSERT_NE(p, nullptr);
    // Measured from the logo's corner, (140, 250) is 14 columns in, on its white half, and (200,
    // 250) is 74 columns in, on its black half. The next check, at row 100, lies outside the logo
    // and must still show red's luma.
    EXPECT_GE(p->yPlane[250 * 352 + 140], 230);
    EXPECT_LE(p->yPlane[250 * 352 + 200], 20);
    EXPECT_NEAR(p->yPlane[100 * 352 + 140], 81, 1);
    QKZ_OverlayInfo top;
    top.position = QKZ_OVERLAY_N;
    h.transSrc()->setOverlay(fixturePath("pic_logo.bmp"), top);
    p = h->getImage(12);
    ASSERT_NE(p, nullptr);
    // At picture 12 even a 255 mixed into blue's 41 would only reach 255 x 0.52 + 41 x 0.48 = 152.
    // A value of 230 or more therefore means the logo was drawn after the mix.
    EXPECT_GE(p->yPlane[10 * 352 + 140], 230);
}

// ---- rates ---------------------------------------------------------------------------------

TEST(Transitions, RangesAndRates) {
    // B's 50 frames fix the length; A runs from its own in point for as many.
    QKZ_TransYbrImgSrcHndle h = createDissolveImgSrc(fixturePath("pic_mark25.mpg"), TimeCode("10:00:10:00"),
                                                     fixturePath("pic_mark25i.mpg"), TimeCode("10:00:00:00"),
                                                     TimeCode("10:00:02:00"), nullptr);
    ASSERT_EQ(h->getNumFrames(), 50);
    QKZ_UnaryYbrImgSrc* a = h.transSrc()->unaryA();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->getNumFrames(), 50);
    // A's in point lies 10 seconds in, which is frame 250 at 25 a second, so the markers run from
    // 250 to 299.
    for (int i : {0, 25, 49}) EXPECT_EQ(markerOf(*a->getImage(i)), 250 + i);
    // An explicit rate is used as given: 2 seconds at 30 are 60 frames.
    QKZ_TCFrameRate thirty(30.0f, false);
    QKZ_TransYbrImgSrcHndle t = createDissolveImgSrc(fixturePath("pic_mark25.mpg"), TimeCode("10:00:00:00"),
                                                     fixturePath("pic_mark25i.mpg"), TimeCode("10:00:00:00"),
                                                     TimeCode("10:00:02:00"), &thirty);
    EXPECT_EQ(t->getNumFrames(), 60);
    // Without a rate and with an unreadable A there is nothing to count at.
    QKZ_ErrorMark mark;
    // A default-constructed rate holds no rate of its own, unlike the explicit one above, so the
    // first source would have to supply it.
    QKZ_TCFrameRate video;
    QKZ_TransYbrImgSrcHndle bad = createDissolveImgSrc(fixturePath("pic_text.jpg"), TimeCode("10:00:00:00"),
                                                       fixturePath("pic_mark25i.mpg"), TimeCode("10:00:00:00"),
                                                       TimeCode("10:00:02:00"), &video);
    EXPECT_EQ(topMessage(), "Can't convert timecode without a TimeCode conversion frame rate");
    EXPECT_EQ(qkzErrors().threadStack().back().className, "TransYbrImgSrc");
    // The handle can still be used after the failure: it reports no frames and gives no pictures.
    EXPECT_EQ(bad->getNumFrames(), 0);
    EXPECT_EQ(bad->getImage(0), nullptr);
    mark.discard();
}

// ---- fades ---------------------------------------------------------------------------------

TEST(Transitions, FadesMatchOursAndFfmpegs) {
    // The range starts at the file's first picture, so raw frame i matches picture i directly.
    const Bytes raw = readAll(fixturePath("pic_mark25.mpg.yuv"));
    for (bool fadeIn : {true, false}) {
        SCOPED_TRACE(fadeIn);
        // The two create functions return different handle types. Each is converted to the common
        // one, which the conditional expression needs and which lets one loop test both
        // directions.
        QKZ_UnaryYbrImgSrcHndle h =
            fadeIn ? QKZ_UnaryYbrImgSrcHndle(createFadeInImgSrc(fixturePath("pic_mark25.mpg"), TimeCode("10:00:00:00"),
                                                                TimeCode("10:00:01:00"), nullptr))
                   : QKZ_UnaryYbrImgSrcHndle(createFadeOutImgSrc(fixturePath("pic_mark25.mpg"),
                                                                 TimeCode("10:00:00:00"), TimeCode("10:00:01:00"),
                                                                 nullptr));
        QKZ_UnaryYbrImgSrcHndle plain = unary("pic_mark25.mpg", "10:00:00:00", "10:00:01:00");
        ASSERT_EQ(h->getNumFrames(), 25);
        for (int i = 0; i < 25; ++i) {
            SCOPED_TRACE(i);
            // The gain runs over n - 1 = 24 steps, so unlike a dissolve a fade reaches both ends:
            // one end picture is fully black, the other untouched.
            const double f = fadeFactor(i, 25, fadeIn);
            const QKZ_YbrImage* src = plain->getImage(i);
            ASSERT_NE(src, nullptr);
            const Bytes ours = fadeOf(visible(*src), 720 * 576, f);
            const QKZ_YbrImage* p = h->getImage(i);
            ASSERT_NE(p, nullptr);
            const Bytes got = visible(*p);
            EXPECT_TRUE(got == ours);
            const Compare c = compare(got, fadeOf(rawFrame(raw, 720, 576, i), 720 * 576, f));
            EXPECT_GE(c.psnr, 45.0);
            EXPECT_LE(c.maxDiff, 2);
            if ((fadeIn && i == 0) || (!fadeIn && i == 24)) {
                // Black over the whole coded area.
                EXPECT_EQ(*std::max_element(p->yPlane, p->yPlane + p->lumaBytes()), 0);
                EXPECT_EQ(*std::min_element(p->cbPlane, p->cbPlane + p->chromaBytes()), 128);
                EXPECT_EQ(*std::max_element(p->crPlane, p->crPlane + p->chromaBytes()), 128);
            }
            // 12 / 24 is exactly one half in float and double, so the test's own factor can be
            // compared without a tolerance.
            if (i == 12) { EXPECT_EQ(f, 0.5); }
            // At gain 1 the fade must reproduce the source exactly, with no loss from the
            // conversion to double and back.
            if ((fadeIn && i == 24) || (!fadeIn && i == 0)) { EXPECT_TRUE(got == visible(*src)); }
        }
    }
}

TEST(Transitions, FadeOfOnePictureAndOverlayAndSizeChange) {
    // One picture: no 0 / 0; a fade in shows black, a fade out the picture.
    QKZ_FadeInImgSrcHndle in1 = createFadeInImgSrc(fixturePath("pic_mark25.m2v"), TimeCode("10:00:00:03"),
                                                   TimeCode("10:00:00:04"), nullptr);
    QKZ_FadeOutImgSrcHndle out1 = createFadeOutImgSrc(fixturePath("pic_mark25.m2v"), TimeCode("10:00:00:03"),
                                                      TimeCode("10:00:00:04"), nullptr);
    ASSERT_EQ(in1->getNumFrames(), 1);
    const QKZ_YbrImage* black = in1->getImage(0);
    ASSERT_NE(black, nullptr);
    EXPECT_EQ(*std::max_element(black->yPlane, black->yPlane + black->lumaBytes()), 0);
    const QKZ_YbrImage* same = out1->getImage(0);
    ASSERT_NE(same, nullptr);
    // Marker 3 shows that the picture came through the fade out with its levels intact.
    EXPECT_EQ(markerOf(*same), 3);

    // The overlay is drawn after the fade: at transparency 1.0 the logo shows in full on black.
    QKZ_FadeInImgSrcHndle logo = createFadeInImgSrc(fixturePath("pic_mark25.mpg"), TimeCode("10:00:00:00"),
                                                    TimeCode("10:00:01:00"), nullptr);
    QKZ_OverlayInfo info;  // position S, transparency 1.0, no key
    // The overlay is set through the underlying source, before the first picture is requested.
    logo.unarySrc()->setOverlay(fixturePath("pic_logo.bmp"), info);
    const QKZ_YbrImage* p = logo->getImage(0);
    ASSERT_NE(p, nullptr);
    // S: x 310, y 526; the logo's left half white, its right half black.
    EXPECT_GE(p->yPlane[540 * 720 + 330], 230);
    EXPECT_LE(p->yPlane[540 * 720 + 390], 20);
    // One sample above the logo and one to the left of it: the overlay must leave the faded black
    // around it alone.
    EXPECT_EQ(p->yPlane[500 * 720 + 330], 0);
    EXPECT_EQ(p->yPlane[540 * 720 + 300], 0);

    // A new output size after picture 5 gives pictures of that size from then on.
    QKZ_FadeOutImgSrcHndle sized = createFadeOutImgSrc(fixturePath("pic_mark25.mpg"), TimeCode("10:00:00:00"),
                                                       TimeCode("10:00:01:00"), nullptr);
    // The first pictures are produced at the original size, so the change below meets buffers that
    // are already in use.
    for (int i = 0; i <= 5; ++i) ASSERT_NE(sized->getImage(i), nullptr);
    sized.unarySrc()->setOutputSize(352, 288);
    for (int i = 6; i < 25; ++i) {
        const QKZ_YbrImage* q = sized->getImage(i);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->width, 352);
        EXPECT_EQ(q->height, 288);
    }
}

TEST(Transitions, FadeOverAHeldStillIsNewEveryPicture) {
    // The still source repeats its picture; the fade does not.
    QKZ_TCFrameRate rate(25.0f, false);
    QKZ_FadeOutImgSrcHndle h = createFadeOutImgSrc(fixturePath("pic_still.jpg"), TimeCode("00:00:00:00"),
                                                   TimeCode("00:00:01:00"), &rate);
    ASSERT_EQ(h->getNumFrames(), 25);
    int previous = -1;
    // Pictures 3, 8, 13, 18 and 23 are fetched, with gains falling from 0.875 to about 0.04. The
    // gaps also show that the fade does not depend on being read picture by picture.
    for (int i = 3; i < 25; i += 5) {
        const QKZ_YbrImage* p = h->getImage(i);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(h->isNewImage()) << i;
        int64_t sum = 0;
        for (int64_t k = 0; k < p->lumaBytes(); ++k) sum += p->yPlane[k];
        // The decoded still is the same each time, so a changed luma sum can only come from the
        // gain. The starting value -1 cannot equal a sum of bytes.
        EXPECT_NE(sum, previous) << i;
        previous = int(sum);
    }
}

// ---- hostile geometry ----------------------------------------------------------------------

// A picture filled with seeded noise over its whole coded area.
void noise(QKZ_YbrImage& img, uint32_t seed) {
    // Setting the lowest bit keeps the state from being zero, a value the shift-and-xor steps
    // below would never leave.
    uint32_t x = seed | 1u;
    for (uint8_t* plane : {img.yPlane, img.cbPlane, img.crPlane}) {
        // Luma and chroma planes differ in size. The generator's state carries on from plane to
        // plane, so they do not repeat the same noise.
        const int64_t n = plane == img.yPlane ? img.lumaBytes() : img.chromaBytes();
        for (int64_t k = 0; k < n; ++k) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            plane[k] = uint8_t(x >> 24);
        }
    }
}

TEST(Transitions, SeededGeometriesMixEveryByteByTheFormula) {
    // The seed is fixed and the output of mt19937 is defined by the C++ standard, so a failing
    // case comes back with the same geometry on each run.
    std::mt19937 rng(20231214);
    for (int c = 0; c < 300; ++c) {
        // Widths run from 16 to 1280 and heights from 16 to 736, odd values included, so most
        // cases have padding and split positions that need rounding.
        const int w = 16 + int(rng() % 1265), h = 16 + int(rng() % 721);
        const int format = 1 + int(rng() % 3);
        const int n = 1 + int(rng() % 40);
        // A and B choose their padding independently, so their coded heights can differ although
        // their visible sizes agree.
        const int padA = rng() % 2 ? 32 : 16, padB = rng() % 2 ? 32 : 16;
        const int kind = int(rng() % 3);
        SCOPED_TRACE(std::to_string(c) + ": " + std::to_string(w) + "x" + std::to_string(h) + " f" +
                     std::to_string(format) + " n" + std::to_string(n) + " kind " + std::to_string(kind));
        const uint32_t seed = rng();
        // The noise depends only on the case's seed, the frame number and the coded height.
        // Reading a picture again gives the same bytes, which the comparison relies on because the
        // test and the transition both read from a and b.
        auto fill = [seed](int frame, QKZ_YbrImage& img) {
            noise(img, seed + uint32_t(frame) * 7919u + uint32_t(img.codedHeight));
        };
        QKZ_YbrImgSrcHndle a(new vantro::test::FnYbrImgSrc(w, h, format, n, fill, padA));
        QKZ_YbrImgSrcHndle b(new vantro::test::FnYbrImgSrc(w, h, format, n, fill, padB));
        // The three classes are unrelated pointer types to the conditional operator, so each is
        // cast to their common base.
        QKZ_TransYbrImgSrcHndle t(kind == 0   ? static_cast<QKZ_TransYbrImgSrc*>(new QKZ_DissolveImgSrc(a, b))
                                  : kind == 1 ? static_cast<QKZ_TransYbrImgSrc*>(new QKZ_WipeTransitionImgSrc(a, b))
                                              : static_cast<QKZ_TransYbrImgSrc*>(new QKZ_RollTransitionImgSrc(a, b)));
        ASSERT_EQ(t->getNumFrames(), n);
        // One progress value a case: 0, 1 or n - 1 in turn.
        {
            // With a single picture all three choices come down to index 0.
            const int i = c % 3 == 0 ? 0 : c % 3 == 1 ? std::min(1, n - 1) : n - 1;
            const float p = float(i) / float(n);
            // Copies of A's and B's pictures, as the transition will read them.
            const QKZ_YbrImage* pa = a->getImage(i);
            QKZ_YbrImage ca(*pa, true);
            const QKZ_YbrImage* pb = b->getImage(i);
            QKZ_YbrImage cb(*pb, true);
            const QKZ_YbrImage* m = t->getImage(i);
            ASSERT_NE(m, nullptr);
            const int W = m->codedWidth;
            // The split is computed from the coded width, padding included, not from the visible
            // one. A 100-pixel picture coded as 112 columns is split at 56 for p = 0.5, not at 50.
            const int s = int(float(W) * p);
            int bad = 0, badOutside = 0;
            // Each picture brings its own row stride (sa, sb, sm) and row count (ra, rb, rm),
            // since the three buffers may be padded differently.
            struct Plane {
                const uint8_t *pa, *pb, *pm;
                int sa, sb, sm, ra, rb, rm;
                bool chroma;
            };
            const Plane planes[3] = {
                {ca.yPlane, cb.yPlane, m->yPlane, ca.codedWidth, cb.codedWidth, m->codedWidth, ca.codedHeight,
                 cb.codedHeight, m->codedHeight, false},
                {ca.cbPlane, cb.cbPlane, m->cbPlane, ca.chromaWidth(), cb.chromaWidth(), m->chromaWidth(),
                 ca.chromaHeight(), cb.chromaHeight(), m->chromaHeight(), true},
                {ca.crPlane, cb.crPlane, m->crPlane, ca.chromaWidth(), cb.chromaWidth(), m->chromaWidth(),
                 ca.chromaHeight(), cb.chromaHeight(), m->chromaHeight(), true},
            };
            for (const Plane& pl : planes) {
                // Only the area all three pictures have can be mixed. A height of 40 padded to 48
                // in one source and 64 in the other leaves 48 common luma rows.
                const int rows = std::min({pl.ra, pl.rb, pl.rm});
                const int cols = std::min({pl.sa, pl.sb, pl.sm});
                // The chroma shift and edge are each scaled down from the luma values and
                // truncated separately. With W = 112, s = 37 and 56 chroma columns, the shift is
                // 18 and the edge 37, one short of 56 together.
                const int shift = pl.chroma ? int(int64_t(pl.sm) * s / W) : s;
                const int edge = pl.chroma ? int(int64_t(pl.sm) * (W - s) / W) : W - s;
                for (int y = 0; y < pl.rm; ++y)
                    for (int x = 0; x < pl.sm; ++x) {
                        const uint8_t got = pl.pm[int64_t(y) * pl.sm + x];
                        // Output beyond the common area has to be black, not leftover bytes or a
                        // copy of the taller source.
                        if (y >= rows || x >= cols) {
                            badOutside += got != (pl.chroma ? 128 : 0);
                            continue;
                        }
                        const uint8_t va = pl.pa[int64_t(y) * pl.sa + x], vb = pl.pb[int64_t(y) * pl.sb + x];
                        uint8_t want;
                        if (kind == 0) {
                            want = dissolveOf(va, vb, p);
                        } else if (x < edge) {
                            // The edge test is made on the output column; only a roll then reads A
                            // further to the right.
                            want = pl.pa[int64_t(y) * pl.sa + x + (kind == 2 ? shift : 0)];
                        } else {
                            want = pl.pb[int64_t(y) * pl.sb + x - edge];
                        }
                        bad += got != want;
                    }
            }
            EXPECT_EQ(bad, 0) << "picture " << i;
            EXPECT_EQ(badOutside, 0) << "picture " << i;
        }
        // Fades: the kernel against the formula at the gains of pictures 0, 1 and n - 1.
        Bytes src(1024), dst(1024);
        // Random bytes also cover values outside the nominal video range, such as 0 and 255.
        for (uint8_t& v : src) v = uint8_t(rng());
        for (bool fadeIn : {true, false})
            for (int i : {0, std::min(1, n - 1), n - 1}) {
                const double f = fadeFactor(i, n, fadeIn);
                // The first 512 bytes are faded as luma and the rest as chroma, matching the split
                // that fadeOf() is given below.
                qkz_pixel::fadePlane(src.data(), dst.data(), 512, f, false);
                qkz_pixel::fadePlane(src.data() + 512, dst.data() + 512, 512, f, true);
                EXPECT_TRUE(dst == fadeOf(src, 512, f));
            }
    }
}

TEST(Transitions, DissolveRowVectorAndScalarAgree) {
    // Every pair of byte values at progress values where the rounding of a x q + b x p matters.
    Bytes a(65536 + 7), b(65536 + 7), out(65536 + 7);
    // The high byte goes to a and the low byte to b, so each of the 65536 pairs occurs once. The 7
    // extra elements stay zero and make the full length uneven, which leaves a remainder after the
    // vector steps.
    for (int k = 0; k < 65536; ++k) {
        a[k] = uint8_t(k >> 8);
        b[k] = uint8_t(k);
    }
    for (float p : {0.0f, 0.04f, 0.2f, 1.0f / 3.0f, 0.5f, 0.96f, 24.0f / 25.0f, 1.0f}) {
        // Whole rows take the widest path; short ones the narrower paths and the scalar tail.
        for (int count : {65536 + 7, 47, 31, 15}) {
            // The full length runs once, from 0. The short ones start at multiples of 4001, an odd
            // step, so they meet different byte pairs at differing alignments.
            for (int start = 0; start + count <= 65536 + 7; start += count > 100 ? 65536 : 4001) {
                // Both weights are passed in, and 1.0f - p is formed in float just as dissolveOf()
                // does it. A complement rounded differently could change a truncated result by
                // one.
                qkz_pixel::dissolveRow(a.data() + start, b.data() + start, out.data() + start, count, p, 1.0f - p);
                int bad = 0;
                for (int k = start; k < start + count; ++k) bad += out[k] != dissolveOf(a[k], b[k], p);
                EXPECT_EQ(bad, 0) << p << " " << count << " " << start;
            }
        }
    }
}

}  // namespace
