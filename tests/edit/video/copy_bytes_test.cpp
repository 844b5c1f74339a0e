// The exact bytes of a few copies: a GOP-accurate cut of a program stream, a transport stream and
// an elementary stream, written as a program stream (with the audio) and as a video elementary
// stream. The copy path is tuned for speed; these pins keep every byte it writes where it was.
// Each pin names the md5 of its source too: when the fixture recipes change a source, the case
// says so instead of failing on an output that was never pinned.
#include <gtest/gtest.h>

#include <string>

#include "../mux/program_mux_support.h"
#include "edit/mux/PacketizerFactory.h"
#include "support/TempDir.h"

namespace {

using namespace vantro::test;

struct Pin {
    const char* source;
    const char* sourceMd5;
    int32_t format;  // 4: MPEG-2 program stream with audio; 2: video elementary stream
    int in, out;     // frames at 25 frames a second; out beyond the end copies to the end
    const char* outputMd5;
};

std::string md5Of(const std::string& path) {
    const std::string line = sh("md5sum '" + path + "'");
    return line.substr(0, line.find(' '));
}

TEST(VideoCopyBytes, OutputsKeepTheirPinnedBytes) {
    const Pin pins[] = {
        {"mx_cbr.mpg", "7f851d85ca79aad180b25b4713077ed3", 4, 0, 100000, "f1591952ad2ee478c8fe0f33b1a16afb"},
        {"mx_cbr.mpg", "7f851d85ca79aad180b25b4713077ed3", 2, 0, 100000, "2c9570c9bd5ac33fd2200a147c818c61"},
        {"cut_bar25.ts", "372551c8fc250fd542081e9c093c4bfb", 4, 30, 140, "88d033c8d3f097d18c883ceead1f0b77"},
        {"cut_bar25.m2v", "656d88e0af5bc3cb381ac0c236f74e1c", 2, 12, 200, "f321d77c19baf1dd420c1f3645312619"},
        {"cut_bar25.mpg", "14125c44908be289efc739d52b51e2e7", 2, 0, 100000, "09674e36e54450b77b8f8d1c45818588"},
    };
    TempDir dir("copy_bytes");
    auto factory = [](int32_t f, QKZ_RawWtBS* o) { return createPacketizer(f, o); };
    int n = 0;
    for (const Pin& p : pins) {
        const std::string source = fixturePath(p.source);
        const std::string what = std::string(p.source) + " format " + std::to_string(p.format);
        ASSERT_EQ(md5Of(source), p.sourceMd5) << what << ": the source changed; pin its copies again";
        const std::string name = "out" + std::to_string(n++) + (p.format == 2 ? ".m2v" : ".mpg");
        MuxOutput m;
        m.path = dir.path() + "/" + name;
        SourceAudio audio;
        if (p.format != 2) audio = loadAudio(source, dir.path());
        Cut cut = makeCut(source, 25.0f, p.in, p.out, p.format != 2 ? &audio : nullptr);
        const MuxRunResult r = muxToFile(m.path, p.format, cut.videoHandle,
                                         p.format == 2 ? QKZ_AudSegSrcHndle() : cut.audioHandle, MuxSettings{}, factory);
        ASSERT_TRUE(r.ok) << what << ": " << lastError();
        EXPECT_EQ(md5Of(m.path), p.outputMd5) << what;
    }
}

}  // namespace
