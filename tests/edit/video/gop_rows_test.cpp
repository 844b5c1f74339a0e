// GOP-accurate cuts, one table: mpeg2enc's closed GOPs of irregular runs, IN and OUT stamps 50
// and 51 ticks after a picture's own (a picture up to 50 ticks early counts as at the point),
// a 4:2:2 source cut to 4:2:0, and the refusals of soft-telecined film before and after its
// switch to video and of a file without video. The expected range comes from ffprobe's
// display-order picture types; the output is judged by the strict decode, mpeg2dec and the
// barcodes read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/Fixtures.h"
#include "../../support/TempDir.h"
#include "../support/EditHarness.h"
#include "../support/VideoRun.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"

namespace {

using namespace vantro::test;
using Bytes = std::vector<uint8_t>;
using vantro::test::edit::quote;
using vantro::test::edit::run;

// A GOP-accurate cut whose IN and OUT stamps lie some ticks after those of their frames: the
// stamps are moved once the warm-up has set them from the time codes.
class LateCut : public QKZ_GOPAccVidSegSrc {
public:
    LateCut(const std::string& name, const TimeCode& in, const TimeCode& out, int64_t inLate, int64_t outLate)
        : QKZ_GOPAccVidSegSrc(name, in, out, 0), in(in), out(out), inLate(inLate), outLate(outLate) {}
    // The runner warms the first source up twice (the second time with the shared models):
    // each warm-up starts from the points as given.
    bool warmUp() override {
        if (warmedUp) return true;
        setSrcIn(in);
        setSrcOut(out);
        moved = false;
        return QKZ_GOPAccVidSegSrc::warmUp();
    }
    bool fillByMode() override {
        if (!moved) {
            moved = true;
            setStartPTS(startPTS + inLate);
            setEndPTS(endPTS + outLate);
        }
        return QKZ_GOPAccVidSegSrc::fillByMode();
    }

private:
    TimeCode in, out;
    int64_t inLate, outLate;
    bool moved = false;
};

std::vector<int> barcodesOf(const std::string& path, size_t width, size_t height) {
    const std::string raw =
        run("ffmpeg -nostdin -v error -i " + quote(path) + " -f rawvideo -pix_fmt gray - 2>/dev/null");
    std::vector<int> out;
    const size_t frameSize = width * height;
    for (size_t f = 0; f + frameSize <= raw.size(); f += frameSize) {
        int n = 0;
        for (size_t k = 0; k < width / 32; ++k)
            if (uint8_t(raw[f + 8 * width + 32 * k + 16]) >= 128) n |= 1 << k;
        out.push_back(n);
    }
    return out;
}

// ffprobe's display-order picture types.
std::vector<char> typesOf(const std::string& path) {
    const std::string out = run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 " +
                                quote(path) + " 2>/dev/null");
    std::vector<char> types;
    for (char c : out)
        if (c == 'I' || c == 'P' || c == 'B') types.push_back(c);
    return types;
}

// [start, end) of a GOP-accurate cut of [in, out) from the display-order types: the first I at
// or after IN, up to the first GOP that begins at or after OUT (a GOP begins after the last
// non-B frame before its I).
std::pair<int, int> rangeOf(const std::vector<char>& types, int in, int out) {
    const int n = int(types.size());
    int start = in;
    while (start < n && types[size_t(start)] != 'I') ++start;
    for (int i = 0; i < n; ++i) {
        if (types[size_t(i)] != 'I') continue;
        int g = i - 1;
        while (g >= 0 && types[size_t(g)] == 'B') --g;
        ++g;
        if (g >= out && g > start) return {start, g};
    }
    return {start, n};
}

struct Row {
    const char* note;
    const char* file;
    float rate;
    int in, out;
    int64_t inLate = 0, outLate = 0;  // ticks after the frames' own stamps
    bool to420 = false;               // the chroma format becomes 4:2:0 (re-quantised)
    size_t width = 720, height = 576;
    // Refusal: the first record's message, with the path for "%s"; empty for a cut.
    const char* refusal = "";
};

const Row kRows[] = {
    {"closed: IN and OUT on I pictures", "cut_closed.m2v", 25, 12, 36},
    {"closed: IN inside a GOP, OUT on a GOP's last frame", "cut_closed.m2v", 25, 13, 47},
    {"closed: the first GOP, OUT past the end", "cut_closed.m2v", 25, 0, 400},
    {"IN 50 ticks after the I picture's stamp", "cut_bar25.m2v", 25, 12, 36, 50, 0},
    {"IN 51 ticks after it", "cut_bar25.m2v", 25, 12, 36, 51, 0},
    {"OUT 50 ticks after a GOP's first stamp", "cut_bar25.mpg", 25, 12, 34, 0, 50},
    {"OUT 51 ticks after it", "cut_bar25.mpg", 25, 12, 34, 0, 51},
    {"4:2:2 to 4:2:0", "cut_sif_422.m2v", 25, 13, 60, 0, 0, true, 352, 288},
    {"film before the switch repeats fields", "cut_pdmix.mpg", 29.97f, 40, 80, 0, 0, false, 720, 480,
     "%s repeats fields (3:2 pulldown); its pictures do not last one frame period each, so "
     "neither a frame number nor a time names the picture shown there: it cannot be cut."},
    {"video after the switch is stamped after the film's repeated fields", "cut_pdmix.mpg", 29.97f, 130, 180, 0, 0,
     false, 720, 480,
     "%s has time stamps that do not follow its pictures (repeated fields or a time-stamp jump), so it cannot be "
     "cut by time code."},
    {"no video", "a48.mp2", 25, 0, 50, 0, 0, false, 720, 576, "Cannot open file %s as an MPEG video bitstream."},
};

TEST(GopCutRows, CutsAndRefusals) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.note);
        const std::string path = fixturePath(row.file);
        TimeCode in, out;
        in.fromFrames(row.in, row.rate, false);
        out.fromFrames(row.out, row.rate, false);
        QKZ_ErrorMark mark;
        LateCut src(path, in, out, row.inLate, row.outLate);
        if (row.to420) src.setChromaFormat(QKZ_CHROMA_420);
        const auto result = runVideoSources({&src});
        std::string records;
        for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) records += r.message + " / " + r.detail + "\n";
        if (*row.refusal) {
            EXPECT_FALSE(result.ok);
            char want[1024];
            std::snprintf(want, sizeof want, row.refusal, path.c_str());
            bool seen = false;
            for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) seen = seen || r.message == want;
            EXPECT_TRUE(seen) << want << "\n" << records;
            mark.discard();
            continue;
        }
        ASSERT_TRUE(result.ok) << records;
        EXPECT_FALSE(mark.failed()) << records;
        mark.discard();

        // A stamp up to 50 ticks after the picture's leaves the picture at the point; 51 moves
        // the point past it.
        const auto types = typesOf(path);
        const auto [start, end] =
            rangeOf(types, row.in + (row.inLate > 50 ? 1 : 0), row.out + (row.outLate > 50 ? 1 : 0));
        TempDir dir("goprows");
        const std::string output = dir / "out.m2v";
        {
            FILE* f = std::fopen(output.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(result.stream.data(), 1, result.stream.size(), f);
            std::fclose(f);
        }
        EXPECT_EQ(run("ffmpeg -nostdin -v error -err_detect explode -i " + quote(output) + " -f null - 2>&1"), "");
        int status = 0;
        run("mpeg2dec -o null " + quote(output) + " >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        const auto codes = barcodesOf(output, row.width, row.height);
        ASSERT_EQ(int(codes.size()), end - start);
        for (int i = 0; i < end - start; ++i) ASSERT_EQ(codes[size_t(i)], start + i) << "output frame " << i;
        EXPECT_EQ(src.getStartPTS(), src.firstPTS + qkz_time::framesToTicks(start, row.rate));
        EXPECT_EQ(src.getEndPTS(), src.firstPTS + qkz_time::framesToTicks(end, row.rate));
        TimeCode s, e;
        s.fromFrames(start, row.rate, false);
        e.fromFrames(end, row.rate, false);
        EXPECT_EQ(std::string(src.getSrcIn().toString()), std::string(s.toString()));
        EXPECT_EQ(std::string(src.getSrcOut().toString()), std::string(e.toString()));

        // The log names both points.
        std::vector<std::string> lines;
        for (const auto& r : src.log.stackLog()->records()) lines.push_back(r.message);
        char line[512];
        std::snprintf(line, sizeof line, "%s: set srcIn to %s PTS %f (start of GOP)", path.c_str(), s.toString(),
                      double(src.getStartPTS()) / 90000.0);
        EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(line)), lines.end()) << line;
        if (end < int(types.size())) {
            std::snprintf(line, sizeof line, "%s: extending srcOut to %s PTS %f (end of GOP)", path.c_str(),
                          e.toString(), double(src.getEndPTS()) / 90000.0);
            EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(line)), lines.end()) << line;
        }
        if (row.to420) {
            const std::string format = run("ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt -of "
                                           "csv=p=0 " + quote(output));
            EXPECT_EQ(format.substr(0, 7), "yuv420p");
            // Against the source's frames taken to 4:2:0: every frame's luma at least 40 dB, the
            // chroma at least 35 dB on average.
            const std::string stats = run(
                "ffmpeg -nostdin -v error -i " + quote(output) + " -i " + quote(path) + " -filter_complex "
                "'[1:v]trim=start_frame=" + std::to_string(start) + ":end_frame=" + std::to_string(end) +
                ",setpts=PTS-STARTPTS,format=yuv420p[r];[0:v]setpts=PTS-STARTPTS,format=yuv420p[o];"
                "[o][r]psnr=stats_file=-' -f null - 2>/dev/null");
            int frames = 0;
            double chroma = 0, worstLuma = 1e9;
            std::istringstream lines(stats);
            std::string line;
            auto field = [&](const std::string& key) {
                const size_t at = line.find(key);
                return at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + key.size());
            };
            while (std::getline(lines, line)) {
                if (line.find("psnr_y:") == std::string::npos) continue;
                ++frames;
                worstLuma = std::min(worstLuma, field("psnr_y:"));
                chroma += (field("psnr_u:") + field("psnr_v:")) / 2;
            }
            ASSERT_EQ(frames, end - start);
            EXPECT_GE(worstLuma, 40.0);
            EXPECT_GE(chroma / frames, 35.0);
            std::printf("4:2:2 to 4:2:0: worst luma %.2f dB, chroma mean %.2f dB\n", worstLuma, chroma / frames);
        }
    }
}

}  // namespace
