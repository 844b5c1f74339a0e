// Seams between copied and coded video, judged as a hardware decoder's buffer would judge them:
// every coded access unit (zero runs included) within vbv_buffer_size, little zero stuffing,
// one vbv_delay convention for the whole output, ffmpeg's strict decode silent and mpeg2dec
// decoding every picture. Sources are the small program streams of the seams recipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "edit/mux/arrival_support.h"
#include "edit/support/EditHarness.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

// Each picture of the output's video as it arrives in the decoder's buffer: from its picture
// start code to the next sequence, GOP, picture or end code.
struct AccessUnit {
    size_t start = 0;  // offset of its start code in the elementary stream
    size_t bytes = 0;
    size_t zeros = 0;  // the zero run at its end (stuffing)
    int vbvDelay = 0;
};

struct VideoFacts {
    int64_t bufferBytes = 0;
    double bitRate = 0.0;  // the first sequence header's, bit/s
    size_t videoBytes = 0;
    std::vector<AccessUnit> units;
};

VideoFacts videoFacts(const std::string& file) {
    const std::string es = run("ffmpeg -nostdin -v error -i " + quote(file) +
                               " -map 0:v:0 -c copy -f mpeg2video - 2>/dev/null");
    VideoFacts f;
    f.videoBytes = es.size();
    auto at = [&](size_t i) { return uint8_t(es[i]); };
    std::vector<size_t> bounds, pictures;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (at(i) || at(i + 1) || at(i + 2) != 1) continue;
        const int code = at(i + 3);
        if (code == 0xB3 && f.bufferBytes == 0 && i + 12 < es.size()) {
            int64_t size = ((int64_t(at(i + 10)) & 0x1F) << 5) | (at(i + 11) >> 3);
            f.bufferBytes = size * 2048;
            f.bitRate = double((int64_t(at(i + 8)) << 10) | (at(i + 9) << 2) | (at(i + 10) >> 6)) * 400.0;
        }
        if (code == 0xB3 || code == 0xB8 || code == 0x00 || code == 0xB7) bounds.push_back(i);
        if (code == 0x00) pictures.push_back(i);
        i += 2;
    }
    for (size_t p : pictures) {
        size_t end = es.size();
        for (size_t b : bounds)
            if (b > p) {
                end = b;
                break;
            }
        AccessUnit u;
        u.start = p;
        u.bytes = end - p;
        while (u.zeros < u.bytes && es[end - 1 - u.zeros] == 0) ++u.zeros;
        if (p + 7 < es.size()) u.vbvDelay = ((at(p + 5) & 7) << 13) | (at(p + 6) << 5) | (at(p + 7) >> 3);
        f.units.push_back(u);
    }
    return f;
}

// The buffer of a constant-rate output as a decoder runs it: bytes arrive at the stated rate,
// the first picture is decoded its vbv_delay after its start code has arrived and the others a
// `period` (seconds) apart. Counts the pictures whose last byte (the headers in front of the
// next one included) arrives after their decoding time, and the decoding times at which the
// bytes arrived since the picture before outgrow vbv_buffer_size. Zero for 0xFFFF outputs.
struct BufferWalk {
    int underflows = 0, overflows = 0;
};

BufferWalk walkBuffer(const VideoFacts& f, double period) {
    BufferWalk w;
    if (f.units.empty() || !(f.bitRate > 0.0) || f.units[0].vbvDelay == 0xFFFF) return w;
    const double rate = f.bitRate, total = double(f.videoBytes) * 8.0;
    const double first = double(f.units[0].start + 4) * 8.0 / rate + f.units[0].vbvDelay / 90000.0;
    double spanStart = 0.0;
    for (size_t k = 0; k < f.units.size(); ++k) {
        const double decode = first + double(k) * period, end = double(f.units[k].start + f.units[k].bytes) * 8.0;
        if (end / rate > decode + 1e-9) ++w.underflows;
        if (std::min(rate * decode, total) - spanStart > double(f.bufferBytes) * 8.0 + 1e-6) ++w.overflows;
        spanStart = end;
    }
    return w;
}

// The luma planes of a file's 4:2:0 pictures in display order (w x h bytes each, as coded:
// a conversion to grey would stretch them to full range).
std::vector<std::string> lumaPlanes(const std::string& file, size_t w, size_t h) {
    const std::string raw = run("ffmpeg -nostdin -v error -i " + quote(file) +
                                " -map 0:v:0 -fps_mode passthrough -pix_fmt yuv420p -f rawvideo - 2>/dev/null");
    const size_t frame = w * h * 3 / 2;
    std::vector<std::string> planes;
    for (size_t at = 0; at + frame <= raw.size(); at += frame) planes.push_back(raw.substr(at, w * h));
    return planes;
}

// Luma PSNR (dB) of `count` pictures from `a` at `fromA` against `b` at `fromB`, over their
// summed squared error; 0 when a picture is missing.
double lumaPsnr(const std::vector<std::string>& a, size_t fromA, const std::vector<std::string>& b, size_t fromB,
                size_t count) {
    if (fromA + count > a.size() || fromB + count > b.size() || count == 0) return 0.0;
    double sum = 0.0, samples = 0.0;
    for (size_t k = 0; k < count; ++k) {
        const std::string &x = a[fromA + k], &y = b[fromB + k];
        for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
            const double d = double(uint8_t(x[i])) - double(uint8_t(y[i]));
            sum += d * d;
        }
        samples += double(x.size());
    }
    return sum > 0.0 ? 10.0 * std::log10(255.0 * 255.0 * samples / sum) : 99.0;
}

std::string header(const std::string& rate = "25") {
    return "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = " + rate + "\n";
}

struct GapCase {
    const char* name;
    int format;
};

// A gap in a version-3 list (separate V and A lines) over a source whose header states no rate:
// the black is coded at the measured rate, and, as the copies keep their 0xFFFF, every picture
// of the output says "variable" and no zero stuffing fills the buffer.
TEST(EditorSeams, GapOverASourceWithoutAStatedRate) {
    for (const GapCase c : {GapCase{"ps", 4}, GapCase{"ts", 5}}) {
        SCOPED_TRACE(c.name);
        TempDir dir(std::string("seams_gap_") + c.name);
        const std::string src = fixturePath("seam_vbr.mpg");
        std::string list = header();
        for (const char* kind : {"V", "A"}) {
            list += "\"" + src + "\" " + kind + " C 00:00:00:00 00:00:01:00 00:00:00:00 00:00:01:00\n";
            list += "\"" + src + "\" " + kind + " C 00:00:02:00 00:00:03:00 00:00:02:00 00:00:03:00\n";
        }
        const std::string out = dir / (c.format == 5 ? "out.ts" : "out.mpg");
        const Result r = runEdit(dir, list, out, settings(c.format, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_EQ(strictDecode(out), "");
        EXPECT_EQ(frameCounts(out)["video"], 75);
        EXPECT_EQ(mpeg2decFrames(out, c.format), 75);
        const VideoFacts f = videoFacts(out);
        ASSERT_EQ(f.units.size(), 75u);
        size_t zeros = 0;
        for (size_t k = 0; k < f.units.size(); ++k) {
            EXPECT_EQ(f.units[k].vbvDelay, 0xFFFF) << k;
            EXPECT_LE(int64_t(f.units[k].bytes), f.bufferBytes) << k;
            zeros += f.units[k].zeros;
        }
        EXPECT_LT(double(zeros), 0.1 * double(f.videoBytes));
    }
}

// A dissolve and a fade-out over the same variable-rate source: the coded pictures carry 0xFFFF
// like the copies around them.
TEST(EditorSeams, CodedPicturesOfAVariableRateOutputSayVariable) {
    TempDir dir("seams_vbr_dissolve");
    const std::string src = fixturePath("seam_vbr.mpg");
    const std::string list = header() + "\"" + src + "\" VA C 00:00:00:00 00:00:01:00\n\"" + src +
                             "\" VA C 00:00:01:00 00:00:01:00\n\"" + src + "\" VA D 12 00:00:01:00 00:00:02:00\n\"" +
                             src + "\" VA FO 00:00:02:00 00:00:02:12\n";
    const std::string out = dir / "out.mpg";
    const Result r = runEdit(dir, list, out, settings(4, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
    EXPECT_EQ(strictDecode(out), "");
    const VideoFacts f = videoFacts(out);
    ASSERT_EQ(f.units.size(), 62u);
    for (size_t k = 0; k < f.units.size(); ++k) {
        EXPECT_EQ(f.units[k].vbvDelay, 0xFFFF) << k;
        EXPECT_LE(int64_t(f.units[k].bytes), f.bufferBytes) << k;
    }
}

// The video PID's smallest DTS - PCR (ticks) at the start of its units, as `tsreport -b` states
// it; a unit arriving after its decoding time gives a negative value.
long long smallestVideoDtsLead(const std::string& ts) {
    const std::string report = run("tsreport -b " + quote(ts) + " 2>&1");
    const size_t video = report.find("Stream 0: PID");
    const size_t dts = report.find("PCR/DTS:", video == std::string::npos ? 0 : video);
    const size_t at = report.find("Minimum difference was ", dts == std::string::npos ? 0 : dts);
    if (video == std::string::npos || dts == std::string::npos || at == std::string::npos) return -1000000000;
    return std::atoll(report.c_str() + at + 23);
}

// The same for a program stream (MPEG-2 packs and PES headers): each picture's last byte (the
// byte before the next sequence, GOP or picture start code) arrives at its pack's SCR plus the
// bytes since at the pack's mux rate; its decoding time is the DTS (else PTS) of the PES in which
// its start code begins, or the one before plus `period` ticks.
double smallestVideoDtsLeadPS(const std::string& file, double period) {
    const std::string d = run("cat " + quote(file));
    auto at = [&](size_t i) { return uint32_t(uint8_t(d[i])); };
    auto stamp = [&](size_t i) {
        return double(int64_t((at(i) >> 1) & 7) << 30 | int64_t(at(i + 1)) << 22 | int64_t(at(i + 2) >> 1) << 15 |
                      int64_t(at(i + 3)) << 7 | int64_t(at(i + 4) >> 1));
    };
    std::string es;
    std::vector<double> arrival;                     // 90 kHz ticks per elementary byte
    std::vector<std::pair<size_t, double>> stamped;  // payload start in `es`, decoding time
    double scr = 0, ticksPerByte = 0;
    size_t pack = 0, i = 0;
    while (i + 6 <= d.size()) {
        if (at(i) != 0 || at(i + 1) != 0 || at(i + 2) != 1) return -1e9;
        const uint32_t code = at(i + 3);
        if (code == 0xBA) {
            if (i + 14 > d.size() || (at(i + 4) & 0xC0) != 0x40) return -1e9;
            const uint32_t b0 = at(i + 4), b2 = at(i + 6), b4 = at(i + 8);
            scr = double(int64_t((b0 >> 3) & 7) << 30 | int64_t(b0 & 3) << 28 | int64_t(at(i + 5)) << 20 |
                         int64_t(b2 >> 3) << 15 | int64_t(b2 & 3) << 13 | int64_t(at(i + 7)) << 5 | (b4 >> 3)) +
                  double((b4 & 3) << 7 | at(i + 9) >> 1) / 300.0;
            const double rate = double(at(i + 10) << 14 | at(i + 11) << 6 | at(i + 12) >> 2) * 400.0;
            ticksPerByte = rate > 0 ? 90000.0 * 8.0 / rate : 0;
            pack = i;
            i += 14 + (at(i + 13) & 7);
            continue;
        }
        if (code == 0xB9) break;
        const size_t end = i + 6 + (at(i + 4) << 8 | at(i + 5));
        if (end > d.size()) return -1e9;
        if (code == 0xE0) {
            const uint32_t flags = at(i + 7) >> 6;
            const size_t payload = i + 9 + at(i + 8);
            if (flags & 2) stamped.emplace_back(es.size(), stamp(flags == 3 ? i + 14 : i + 9));
            for (size_t o = payload; o < end; ++o) arrival.push_back(scr + double(o - pack) * ticksPerByte);
            es.append(d, payload, end - payload);
        }
        i = end;
    }
    std::vector<size_t> starts, pictures;
    for (size_t k = 0; k + 3 < es.size(); ++k) {
        if (es[k] != 0 || es[k + 1] != 0 || es[k + 2] != 1) continue;
        const uint32_t c = uint8_t(es[k + 3]);
        if (c == 0x00 || c == 0xB3 || c == 0xB8 || c == 0xB7) starts.push_back(k);
        if (c == 0x00) pictures.push_back(k);
    }
    double lead = 1e18, dts = 0;
    size_t s = 0, used = 0;
    for (const size_t p : pictures) {
        while (s < stamped.size() && stamped[s].first <= p) ++s;
        const bool first = s > 0 && s - 1 >= used && stamped[s - 1].first <= p;
        dts = first ? stamped[s - 1].second : dts + period;
        if (first) used = s;
        const auto next = std::upper_bound(starts.begin(), starts.end(), p);
        const size_t last = (next == starts.end() ? es.size() : *next) - 1;
        lead = std::min(lead, dts - arrival[last]);
    }
    return pictures.empty() ? -1e9 : lead;
}

struct SpanCase {
    const char* name;
    int format;            // 4 PS, 5 TS
    int rate;              // bit/s; 0 keeps the list's
    std::string list;      // lines after the header
    int pictures;
    int codedFirst, codedLast;  // the coded span, pictures in stream order (none: first > last)
    const char* handOver;  // the hand-over warning's time code; "" none
    const char* tcc = "25";  // the list's frame rate
    // The whole video under 10 % zeros.
    bool fewZeros = true;
    int bufferBytes = 0;  // /vbvbufsize; 0 the plan's own
    // A program or system stream's pictures each complete by their decoding times by its SCRs.
    bool inTimeBySCR = false;
};

// Coded spans between copies above and below the output's 3 Mbit/s (the 5 Mbit/s source is
// re-quantised down, the 1.5 Mbit/s one kept): every unit fits the buffer, the coded span writes
// zero stuffing only against an overflow, the whole video is under 10 % zeros, the edit records
// no underflow, a constant-rate output's buffer walked at its stated rate neither underflows nor
// overflows, and in the transport stream no video unit starts arriving after its decoding
// time. A copy at half the output's rate filled a constant-rate buffer in about 0.6 s, and from
// then on each of its pictures carried as many zeros as it had bytes (15.9 % and 20 % of the
// video); such an output says 0xFFFF on every picture instead, and the buffer waits while full.
// A copy padded to twice its size made the NTSC transport stream's second picture 0.14 s late.
// One vbv_delay convention holds for the whole output. At 5 Mbit/s the fade-in
// follows a 3 Mbit/s copy padded up, which leaves the buffer low (0.09 s); its black pictures
// refill the buffer rather than write zeros, and the 5 Mbit/s copy after it (kept as it is) finds
// at least its own delay (0.19 s), so no hand-over warning. The same holds at 29.97 Hz.
TEST(EditorSeams, CodedSpansBetweenCopiesAboveAndBelowTheRate) {
    const std::string hi = "\"" + fixturePath("seam_hi.mpg") + "\"", lo = "\"" + fixturePath("seam_lo.mpg") + "\"",
                      mid = "\"" + fixturePath("seam_mid.mpg") + "\"",
                      ntscHi = "\"" + fixturePath("seam_ntsc_hi.mpg") + "\"",
                      ntscLo = "\"" + fixturePath("seam_ntsc_lo.mpg") + "\"",
                      vcd = "\"" + fixturePath("vcd.mpg") + "\"",
                      still = "\"" + fixturePath("ee_still.jpg") + "\" V C 0 25\n";
    // A second of a file, then a roll of 25 frames into its next two seconds.
    auto rollOver = [](const std::string& f) {
        return f + " VA C 00:00:00:00 00:00:01:00\n" + f + " VA C 00:00:01:00 00:00:01:00\n" + f +
               " VA W1 25 00:00:01:00 00:00:03:00\n";
    };
    // A wipe of six pictures into a file's frames 20-25, which lie inside one GOP of P pictures
    // (every picture after the wipe is re-coded, the first as an I picture), from the record
    // time 0 on: the first copy is empty.
    const std::string wipeOverVcd = vcd + " VA C 0 10\n" + vcd + " VA W1 6 14 26\n";
    const std::vector<SpanCase> cases = {
        {"below, dissolve, above (PS)", 4, 3000000,
         lo + " VA C 00:00:00:00 00:00:02:00\n" + lo + " VA C 00:00:02:00 00:00:02:00\n" + hi +
             " VA D 25 00:00:00:00 00:00:02:00\n" + hi + " VA C 00:00:02:00 00:00:03:00\n",
         125, 50, 74, "", "25"},
        // The model the program stream is interleaved by has the buffer the output declares (the
        // 5 Mbit/s copy's 224 KiB), not the first source's 120 KiB: with that one, 75 of the 100
        // pictures arrived up to 0.10 s after their decoding times.
        {"below, dissolve, above kept as it is (PS)", 4, 5000000,
         lo + " VA C 00:00:00:00 00:00:01:00\n" + lo + " VA C 00:00:01:00 00:00:01:00\n" + hi +
             " VA D 12 00:00:00:00 00:00:01:00\n" + hi + " VA C 00:00:01:00 00:00:03:00\n",
         100, 25, 36, "", "25"},
        {"above, fade-out, below (TS)", 5, 3000000,
         hi + " VA C 00:00:00:00 00:00:01:12\n" + hi + " VA FO 00:00:01:12 00:00:02:12\n" + lo +
             " VA C 00:00:01:00 00:00:03:00\n",
         112, 37, 61, "", "25"},
        {"fade-in after a low buffer (PS)", 4, 5000000,
         hi + " VA C 00:00:00:00 00:00:01:00\n" + hi + " VA C 00:00:01:00 00:00:01:00\n" + mid +
             " VA D 12 00:00:00:00 00:00:01:00\n" + hi + " VA FI 00:00:01:00 00:00:01:12\n" + hi +
             " VA C 00:00:02:00 00:00:03:00\n",
         87, 50, 61, ""},
        {"below, dissolve, above (NTSC, PS)", 4, 3000000,
         ntscLo + " VA C 00:00:00:00 00:00:01:00\n" + ntscLo + " VA C 00:00:01:00 00:00:01:00\n" + ntscHi +
             " VA D 15 00:00:00:00 00:00:01:00\n" + ntscHi + " VA C 00:00:01:00 00:00:02:00\n",
         90, 30, 44, "", "29.97"},
        {"below, dissolve, above (NTSC, TS)", 5, 3000000,
         ntscLo + " VA C 00:00:00:00 00:00:01:00\n" + ntscLo + " VA C 00:00:01:00 00:00:01:00\n" + ntscHi +
             " VA D 15 00:00:00:00 00:00:01:00\n" + ntscHi + " VA C 00:00:01:00 00:00:02:00\n",
         90, 30, 44, "", "29.97"},
        // At 1.5 Mbit/s the rate's own buffer is 40 KiB; the copies' delays and sizes were made
        // for the 120 KiB their headers declare, and the output declares that one. With the
        // smaller one the first I picture alone (73 KB) overflowed it, the copy after the
        // dissolve found 174 ms less than its own delay, and units came 0.27 s late.
        {"copies made for a larger buffer than the rate's (TS)", 5, 1500000,
         lo + " VA C 00:00:00:00 00:00:01:00\n" + lo + " VA C 00:00:01:00 00:00:01:00\n" + lo +
             " VA D 12 00:00:01:00 00:00:02:00\n" + lo + " VA C 00:00:02:00 00:00:03:00\n",
         75, 25, 36, ""},
        // No rate given: the output takes the first file's 5 Mbit/s, and the 1.5 Mbit/s copy
        // after it took 36 % of the video as zeros under constant-rate delays.
        {"a slower copy after a faster one, no rate given (TS)", 5, 0,
         hi + " VA C 00:00:00:00 00:00:01:00\n" + lo + " VA C 00:00:00:00 00:00:02:00\n", 75, 1, 0, ""},
        // A plain frame-accurate cut at the file's own rate codes nothing between copies, yet
        // passes the copies as they were made: the output declared the rate's 40 KiB, which the
        // first I picture (73 KB) alone overflowed. The re-coded pictures are the last GOP's.
        {"a cut of copies made for a larger buffer than the rate's (PS)", 4, 1500000,
         lo + " VA C 00:00:00:00 00:00:02:06\n", 56, 46, 55, ""},
        // The slower file comes in through the dissolve itself (its copy is the transition's own):
        // it was not counted among the slower copies and took 12.8 % of the video as zeros.
        {"above, dissolve into below (TS)", 5, 5000000,
         hi + " VA C 00:00:00:00 00:00:01:00\n" + hi + " VA C 00:00:01:00 00:00:01:00\n" + lo +
             " VA D 25 00:00:00:00 00:00:02:00\n",
         75, 1, 0, ""},
        // A still between a slower copy and a faster one: its pictures say 0xFFFF as the copies'
        // do, and its skipped pictures are not stuffed to the rate. Its large I picture once
        // reached the transport stream 56 ms late under 0xFFFF, the multiplexer holding the
        // video to its fill limit; kept at constant-rate delays, the video was 23 % zeros.
        {"below, still, above (TS)", 5, 3000000,
         lo + " VA C 00:00:00:00 00:00:01:00\n\"" + fixturePath("ee_still.jpg") + "\" V C 0 25\n" + hi +
             " VA C 00:00:00:00 00:00:01:00\n",
         75, 25, 49, "", "25"},
        // Black for a gap in the record time line between the same copies: its I picture, reused
        // in the last GOP, was padded to 165 KB of zeros (16 % of the video). The gap is a blank
        // entry only once the list is reshaped; black under 0xFFFF once left the copy after it
        // up to 64 ms late.
        {"below, black, above (TS)", 5, 5000000,
         lo + " V C 00:00:00:00 00:00:01:00 00:00:00:00 00:00:01:00\n" + hi +
             " V C 00:00:01:00 00:00:02:00 00:00:02:00 00:00:03:00\n" + lo +
             " A C 00:00:00:00 00:00:01:00 00:00:00:00 00:00:01:00\n" + hi +
             " A C 00:00:01:00 00:00:02:00 00:00:02:00 00:00:03:00\n",
         75, 25, 49, ""},
        // The same at 5 Mbit/s (and at 4 below), where the copy after the still is kept as it is
        // and runs its buffer to within 60 ticks. Under constant-rate delays the program stream's
        // multiplexer kept the buffer at its own fill limit, under the full buffer the stuffed
        // slower copy asks for, fell behind the delays and delivered eleven pictures of the copy
        // up to 59 ms after their decoding times (the edit's log advised a larger buffer).
        {"below, still, above kept as it is (PS)", 4, 5000000,
         lo + " VA C 00:00:00:00 00:00:01:00\n" + still + hi + " VA C 00:00:00:00 00:00:01:00\n", 75, 1, 0, "", "25"},
        // At 4 Mbit/s the slower copy stuffed against an overflow counted to the end of the
        // next start code: its last picture left the buffer four bytes over.
        {"below, still, above, stuffed to the byte (TS)", 5, 4000000,
         lo + " VA C 00:00:00:00 00:00:01:00\n" + still + hi + " VA C 00:00:00:00 00:00:01:00\n", 75, 1, 0, "", "25"},
        // A still first: the multiplexer took the still's empty source header for MPEG-1 video
        // in a 40 KiB buffer (its first I picture 0.16 s late, stream type 1 in the PMT), and the
        // still's last I picture, shown again, spent 45 KB over its share of the aim, leaving
        // the copy after it 700 ticks short of its own delay (an underflow in the walk).
        {"still first, then a copy kept as it is (TS)", 5, 5000000,
         still + hi + " VA C 00:00:00:00 00:00:01:00\n", 50, 1, 0, "", "25", false},
        // A roll at the file's own 1.5 Mbit/s, then the copy of a frame inside a GOP: the I
        // picture that opens the copy's re-coded head came out 21,533 bytes where 21,004 had
        // arrived by its decoding time (a walk underflow and the edit's warning).
        {"roll, then a re-coded head (PS)", 4, 0,
         lo + " V C 00:00:00:00 00:00:01:00\n" + lo + " V C 00:00:01:00 00:00:01:00\n" + lo +
             " V W1 8 00:00:00:05 00:00:01:05\n",
         50, 25, 32, ""},
        // A roll over an MPEG-1 file at a VCD's 1.15 Mbit/s, with its own 40 KiB buffer: the
        // content that moves across the picture outspends the coarsest quantiser, and the first P
        // picture after the roll's I picture came out 8,204 bytes where 7,908 had arrived by its
        // decoding time (a walk underflow and the encoder's warning, exit 0). Such a picture is
        // coded again in time. The same into the video elementary stream.
        {"roll at a VCD's rate (MPEG-1 system stream)", 3, 0, rollOver(vcd), 75, 25, 49, ""},
        {"roll at a VCD's rate (video elementary stream)", 2, 0, rollOver(vcd), 75, 25, 49, ""},
        // A wipe at a VCD's 1.15 Mbit/s in its 40 KiB buffer before pictures re-coded to the end
        // of the list: the wipe had no aim (no picture is copied as it stands after it) and left
        // the buffer at 6,755 ticks, where the re-coded pictures, kept at their file's sizes,
        // need the fullness the file had at IN with its first picture coded as an I picture
        // (about 12,000 ticks). The P picture behind that I picture came out late (a walk
        // underflow, the copy's warning, and pictures 6-9 up to 650 ticks late by the program
        // stream's own SCR); a transport stream carried the video fast enough.
        {"wipe at a VCD's rate, then pictures re-coded to the end (PS)", 4, 0, wipeOverVcd, 12, 0, 5, "", "25", true,
         0, true},
        {"wipe at a VCD's rate, then pictures re-coded to the end (MPEG-1 system stream)", 3, 0, wipeOverVcd, 12,
         0, 5, "", "25", true, 0, true},
        // A roll inside the 5 Mbit/s file coded at 3 Mbit/s into a 64 KiB buffer, a fifth of
        // what its header declares: the roll's first B picture ended 20 ticks after its decoding
        // time (a walk underflow and the encoder's warning).
        {"roll into a small buffer (video elementary stream)", 2, 3000000, rollOver(hi), 75, 25, 49, "", "25", true,
         65536},
    };
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("seams_span");
        const std::string out = dir / (c.format == 5 ? "out.ts" : c.format == 2 ? "out.m1v" : "out.mpg");
        Settings s = settings(c.format, QKZ_EDL::kFrameAccurate);
        s.configure = [rate = c.rate, buffer = c.bufferBytes](QKZ_Editor& e) {
            if (rate > 0) e.setOutputVideoBitRate(rate);
            if (buffer > 0) e.setVBVBufferSize(buffer);
        };
        const Result r = runEdit(dir, header(c.tcc) + c.list, out, s);
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        for (const char* text : {"VBV buffer underflow", "Video Buffer underflow"}) {
            EXPECT_FALSE(r.logHas(text)) << r.logText();
            EXPECT_FALSE(r.warningsHave(text));
        }
        const std::string log = r.logText();
        const std::string handOver = "The coded video before ";
        const size_t at = log.find(handOver);
        if (*c.handOver) {
            ASSERT_NE(at, std::string::npos) << log;
            EXPECT_NE(log.find(c.handOver, at), std::string::npos) << log;
            EXPECT_NE(log.find("than the copied pictures need; they may underflow.", at), std::string::npos) << log;
            EXPECT_EQ(log.find(handOver, at + 1), std::string::npos) << log;
        } else {
            EXPECT_EQ(at, std::string::npos) << log;
        }
        EXPECT_EQ(strictDecode(out), "");
        const VideoFacts f = videoFacts(out);
        ASSERT_EQ(f.units.size(), size_t(c.pictures));
        size_t codedBytes = 0, codedZeros = 0, zeros = 0, variable = 0;
        for (size_t k = 0; k < f.units.size(); ++k) {
            EXPECT_LE(int64_t(f.units[k].bytes), f.bufferBytes) << k;
            if (f.units[k].vbvDelay == 0xFFFF) ++variable;
            zeros += f.units[k].zeros;
            if (int(k) < c.codedFirst || int(k) > c.codedLast) continue;
            codedBytes += f.units[k].bytes;
            codedZeros += f.units[k].zeros;
        }
        if (c.codedFirst <= c.codedLast) {
            EXPECT_LT(double(codedZeros), 0.1 * double(codedBytes)) << codedZeros << " of " << codedBytes;
        }
        if (c.fewZeros) {
            EXPECT_LT(double(zeros), 0.1 * double(f.videoBytes)) << zeros << " of " << f.videoBytes;
        }
        EXPECT_TRUE(variable == 0 || variable == f.units.size()) << variable << " of " << f.units.size();
        const BufferWalk walk = walkBuffer(f, 1.0 / std::atof(c.tcc));
        EXPECT_EQ(walk.underflows, 0);
        EXPECT_EQ(walk.overflows, 0);
        if (c.format == 4) {
            EXPECT_GE(smallestVideoDtsLeadPS(out, 90000.0 / std::atof(c.tcc)), 0.0);
        }
        if (c.format == 2 || c.format == 3) {
            EXPECT_EQ(mpeg2decFrames(out, c.format), c.pictures);
        }
        if (c.inTimeBySCR) {
            const mux::ArrivalWalk arrivals = mux::walkArrivals(run("cat " + quote(out)), c.format);
            ASSERT_TRUE(arrivals.parsed);
            EXPECT_EQ(arrivals.late(), 0) << "smallest lead " << arrivals.smallest();
        }
        if (c.format == 5) {
            EXPECT_GE(smallestVideoDtsLead(out), 0);
            // No unit is late, so the mux rate the packetizer chose is not too low: the average
            // rate counts the bytes that fill the buffer at the start, which were in time.
            EXPECT_FALSE(r.warningsHave("Mux rate too low"));
        }
    }
}

// A dissolve inside one 5 Mbit/s source of closed GOPs at its own rate: the copy after it starts
// at a GOP and is kept as it stands, so its first picture needs the buffer its own vbv_delay
// states (17,631 ticks), more than the copy before the dissolve left (about 12,900). The coded
// pictures spend less so as to leave that much: the copy's first picture finds at least its own
// delay, less the warning's slack, and no hand-over warning is recorded. Of 12 pictures the last
// two are a group of their own (I and B), which the aim must hold as well. A copy that starts
// inside a GOP re-codes that GOP's last pictures first (four here); the GOP after them is kept,
// and its I picture (own delay 18,053) needs the same: the old program left it 55 ms short.
// A still (its P and B pictures skipped, stuffed to size) hands over the same way, and looks like
// its picture.
TEST(EditorSeams, CodedSpanEndsAsFullAsTheKeptCopyAfterItNeeds) {
    struct Row {
        const char* dissolve;  // the dissolve's line after the source, or the line after a still
        size_t units;          // the output's pictures
        size_t copied;         // the first kept picture, in stream order
        size_t sourceUnit;     // the same picture in the source
        bool still = false;    // 25 frames of a still image instead of a dissolve
        // The re-coded head in display order: its first frame in the output and in the source,
        // and its length (0: none).
        size_t headOut = 0, headSource = 0, headFrames = 0;
    };
    const std::string src = fixturePath("seam_closed.mpg"), q = "\"" + src + "\"";
    const VideoFacts source = videoFacts(src);
    ASSERT_GT(source.units.size(), 60u);
    EXPECT_GT(source.units[50].vbvDelay, 17000);
    const Row rows[] = {{" VA D 24 00:00:01:01 00:00:02:20\n", 69, 49, 50},
                        {" VA D 12 00:00:01:13 00:00:02:20\n", 57, 37, 50},
                        {" VA D 24 00:00:01:07 00:00:02:24\n", 67, 53, 60, false, 49, 56, 4},
                        {" VA C 00:00:02:00 00:00:02:20\n", 70, 50, 50, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dissolve);
        const int own = source.units[row.sourceUnit].vbvDelay;
        TempDir dir("seams_end");
        const std::string middle = row.still ? "\"" + fixturePath("ee_still.jpg") + "\" V C 0 25\n"
                                             : q + " VA C 00:00:01:00 00:00:01:00\n";
        const std::string list = header() + q + " VA C 00:00:00:00 00:00:01:00\n" + middle + q + row.dissolve;
        const std::string out = dir / "out.mpg";
        Settings s = settings(4, QKZ_EDL::kFrameAccurate);
        s.configure = [](QKZ_Editor& e) { e.setOutputVideoBitRate(5000000); };
        const Result r = runEdit(dir, list, out, s);
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        for (const char* text : {"VBV buffer underflow", "Video Buffer underflow", "The coded video before "}) {
            EXPECT_FALSE(r.logHas(text)) << r.logText();
            EXPECT_FALSE(r.warningsHave(text));
        }
        EXPECT_EQ(strictDecode(out), "");
        // 25 copied pictures, the dissolve's, the re-coded head if any, then the kept I picture.
        const VideoFacts f = videoFacts(out);
        ASSERT_EQ(f.units.size(), row.units);
        const AccessUnit& kept = f.units[row.copied];
        EXPECT_GE(kept.vbvDelay, own - 900) << "own " << own;
        // Kept as it stands (zero bytes against an overflow aside).
        const AccessUnit& original = source.units[row.sourceUnit];
        EXPECT_EQ(kept.bytes - kept.zeros, original.bytes - original.zeros);
        size_t codedBytes = 0, codedZeros = 0;
        for (size_t k = 0; k < f.units.size(); ++k) {
            EXPECT_LE(int64_t(f.units[k].bytes), f.bufferBytes) << k;
            if (k < 25 || k >= row.copied) continue;
            codedBytes += f.units[k].bytes;
            codedZeros += f.units[k].zeros;
        }
        // A still's skipped pictures are stuffing to the channel's rate by their nature.
        if (!row.still) {
            EXPECT_LT(double(codedZeros), 0.1 * double(codedBytes));
        }
        // The head must bring the buffer up to the copy's delay and still look like each frame
        // of its source: the span before it leaves the buffer fuller by what the head spends
        // over the channel's share, and the head's pictures split that by the source's own
        // sizes. Aimed only at the copy's delay, the head spent a share too small for its I
        // picture and measured 34.0 dB; split by the rate control's complexities, its B
        // pictures were re-quantised coarser than the source and measured 34.2 (35.6 now).
        // The still is shown by its I picture alone, which may spend most of what its GOP
        // brings: after the copy, the rate controller's share once held it to 38 KB, padding
        // included, and 42.0 dB against the picture (51.4 now, on every frame of the span).
        if (row.still) {
            const std::vector<std::string> ours = lumaPlanes(out, 352, 288);
            const std::string image = run("ffmpeg -nostdin -v error -i " + quote(fixturePath("ee_still.jpg")) +
                                          " -vf scale=out_range=tv,format=yuv420p -f rawvideo - 2>/dev/null");
            ASSERT_GE(image.size(), size_t(352 * 288));
            const std::vector<std::string> picture = {image.substr(0, 352 * 288)};
            for (size_t k = 25; k < 50; ++k) EXPECT_GE(lumaPsnr(ours, k, picture, 0, 1), 48.0) << "frame " << k;
        }
        if (row.headFrames > 0) {
            const std::vector<std::string> ours = lumaPlanes(out, 352, 288), theirs = lumaPlanes(src, 352, 288);
            for (size_t k = 0; k < row.headFrames; ++k)
                EXPECT_GE(lumaPsnr(ours, row.headOut + k, theirs, row.headSource + k, 1), 35.0) << "head frame " << k;
        }
    }
}

// A plain frame-accurate cut at the source's own rate, IN and OUT inside GOPs: the pictures it
// re-codes at both ends are compared frame by frame with the source's. The I picture coded from
// the P picture at IN once took the rate control's share of the GOP (34.5 dB); a GOP whose source
// spent more than its time's share was re-quantised coarser than the source coded it (34.6 dB at
// the tail). The I picture is now coded a step finer than its source picture, and pictures whose
// target holds their source size keep the source's quantisers.
TEST(EditorSeams, FrameAccurateCutEndsLookLikeTheirSource) {
    struct Row {
        const char* fixture;
        const char* tcc;
        const char* in;
        const char* out;
        size_t width, height, first, frames;
    };
    const Row rows[] = {{"seam_hi.mpg", "25", "00:00:00:17", "00:00:02:06", 352, 288, 17, 39},
                        {"seam_ntsc_hi.mpg", "29.97", "00:00:00:17", "00:00:01:26", 352, 240, 17, 39}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fixture);
        const std::string src = fixturePath(row.fixture);
        TempDir dir("seams_cut");
        const std::string out = dir / "out.mpg";
        Settings s = settings(4, QKZ_EDL::kFrameAccurate);
        s.configure = [](QKZ_Editor& e) { e.setOutputVideoBitRate(5000000); };
        const Result r =
            runEdit(dir, header(row.tcc) + "\"" + src + "\" VA C " + row.in + " " + row.out + "\n", out, s);
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        for (const char* text : {"VBV buffer underflow", "Video Buffer underflow"}) {
            EXPECT_FALSE(r.logHas(text)) << r.logText();
            EXPECT_FALSE(r.warningsHave(text));
        }
        EXPECT_EQ(strictDecode(out), "");
        const VideoFacts f = videoFacts(out);
        for (size_t k = 0; k < f.units.size(); ++k) EXPECT_LE(int64_t(f.units[k].bytes), f.bufferBytes) << k;
        const std::vector<std::string> ours = lumaPlanes(out, row.width, row.height),
                                       theirs = lumaPlanes(src, row.width, row.height);
        ASSERT_EQ(ours.size(), row.frames);
        for (size_t k = 0; k < row.frames; ++k)
            EXPECT_GE(lumaPsnr(ours, k, theirs, row.first + k, 1), 35.0) << "frame " << row.first + k;
    }
}

}  // namespace
