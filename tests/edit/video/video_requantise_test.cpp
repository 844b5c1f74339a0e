// The requantising fill of the video copy: a lower target re-encodes pictures, header repetition
// keeps them and pads them; the outputs are judged by ffmpeg and mpeg2dec.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../../support/Fixtures.h"
#include "../../support/TempDir.h"
#include "../support/VideoRun.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "kernel/ErrorStack.h"

namespace {

using namespace vantro::test;

// Collects what the command writes to stdout until end of file; stderr is included only where the
// command itself redirects it with 2>&1. The status is the exit code, or -1 when the process did
// not exit normally, such as when a signal ended it.
std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TimeCode frameCode(int frame) {
    TimeCode tc;
    tc.fromFrames(frame, 25.0f, false);
    return tc;
}

// Tests every byte position for 00 00 01 followed by the code. Writing the bound as i + 3 < size
// keeps the unsigned arithmetic from wrapping, so streams under four bytes count as 0.
int countStartCodes(const std::vector<uint8_t>& es, uint8_t code) {
    int n = 0;
    for (size_t i = 0; i + 3 < es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == code) ++n;
    return n;
}

// One run of the test: repeatHeaders is an input set on the source, while headerEveryGOP only
// switches on a check of the result.
struct Case {
    const char* label;
    int32_t target;       // bit/s; 0 keeps the source's
    bool repeatHeaders;
    bool headerEveryGOP;  // one sequence header in front of every GOP
};

TEST(VideoRequantise, OutputsDecodeCleanlyAtTheirRate) {
    const Case cases[] = {
        {"half rate", 3000000, false, false},
        {"headers every GOP at the source rate", 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir("requant");
        QKZ_ErrorMark mark;
        // The out point lies far beyond the 300 frames expected below, so the span takes in the
        // whole fixture.
        auto src = createGOPAccVidSegSrc(fixturePath("cut_bar25.m2v"), frameCode(0), frameCode(100000), c.target);
        src->repeatSequenceHeader = c.repeatHeaders;
        const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())}, c.target);
        ASSERT_TRUE(result.ok);
        EXPECT_FALSE(mark.failed());
        EXPECT_TRUE(src->requantise);
        const std::string out = dir / "out.m2v";
        {
            // The inner scope closes the file, and so flushes it, before the external tools open
            // it.
            std::ofstream f(out, std::ios::binary);
            f.write(reinterpret_cast<const char*>(result.stream.data()), std::streamsize(result.stream.size()));
        }
        int status = 0;
        // With errors as the only log level and stderr merged into the output, an empty string
        // means ffmpeg had nothing to complain about.
        EXPECT_EQ(run("ffmpeg -nostdin -v error -err_detect explode -i '" + out + "' -f null - 2>&1", &status), "");
        run("mpeg2dec -o null '" + out + "' >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        const int frames = std::atoi(run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                         "stream=nb_read_frames -of csv=p=0 '" + out + "'")
                                         .c_str());
        EXPECT_EQ(frames, 300);
        // 300 frames at 25 per second last 12 seconds, so the 3,000,000 bit/s case should come to
        // about 4,500,000 bytes, within 10 %.
        const double rate = double(result.stream.size()) * 8.0 / 12.0;
        const double want = c.target > 0 ? c.target : 6000000.0;
        EXPECT_NEAR(rate, want, want * 0.10);
        if (c.headerEveryGOP) {
            // 0xB3 starts a sequence header and 0xB8 a GOP header, so equal counts fit one header
            // per GOP.
            EXPECT_EQ(countStartCodes(result.stream, 0xB3), countStartCodes(result.stream, 0xB8));
        }
        // Luma quality against the source, frame by frame (PSNR average).
        const std::string psnr = run("ffmpeg -nostdin -v info -i '" + out + "' -i '" + fixturePath("cut_bar25.m2v") +
                                     "' -lavfi psnr -f null - 2>&1 | grep -o 'y:[0-9.inf]*' | tail -1");
        EXPECT_FALSE(psnr.empty());
        // ffmpeg prints inf when the luma is identical; otherwise the number after "y:" must reach
        // 30 dB.
        if (psnr.rfind("y:inf", 0) != 0) {
            EXPECT_GE(std::atof(psnr.c_str() + 2), 30.0) << psnr;
        }
    }
}

}  // namespace
