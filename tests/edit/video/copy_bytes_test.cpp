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
        {"mx_cbr.mpg", "85e4c68fb1da07d2182f929c590aaf06", 4, 0, 100000, "83e344922bda3f7ba3f32dc1afdf0efd"},
        {"mx_cbr.mpg", "85e4c68fb1da07d2182f929c590aaf06", 2, 0, 100000, "5f633de350c9eb6f53ef0e2c12242034"},
        {"cut_bar25.ts", "31535b4446a823fd31853047eaaf93de", 4, 30, 140, "fc1de66272ad5009df951bb894e69c86"},
        {"cut_bar25.m2v", "f567aa6e09bab891a4f09e2536b7d2e4", 2, 12, 200, "25e0624acca1893953ee2ebd5b2be076"},
        {"cut_bar25.mpg", "7ff16d374ad8314dcbf2945ba9c8a58c", 2, 0, 100000, "95ed2d0187e455af2dc9984e03757927"},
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
