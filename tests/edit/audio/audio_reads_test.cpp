// What a whole-file audio segment costs in file reads: a copy of every frame of a program or
// transport stream reads the file about once (the bytes its file fillers bring in), whatever
// the other streams interleaved with the audio.
#include "edit/audio/audio_run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/Filler.h"

using namespace vantro::test;
using namespace vantro::test::audio;

namespace {

struct ReadCase {
    std::string file;
    bool ac3;
    double maxPasses;  // bytes read over the file's size
};

}  // namespace

TEST(AudioSegmentReads, AWholeFileCopyReadsTheFileAboutOnce) {
    const std::vector<ReadCase> cases = {
        {"mx_klv.ts", false, 1.3}, {"as_ts.ts", false, 1.3}, {"m3_ts.ts", false, 1.3}, {"mx_cbr.mpg", false, 1.3},
        // AC-3 in a program stream: each frame's header is checked where it starts (its frame
        // size code is the fifth byte), so no search reads ahead into the next packet and back.
        {"as_vob.vob", true, 1.3},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.file);
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
        const std::string path = fixturePath(c.file);
        const double size = double(std::filesystem::file_size(path));
        const TimeCode start = firstGOPTimeCode(path);
        TimeCode out;
        out.fromFrames(start.toFrames(25.0f) + 30000, 25.0f, false);
        const uint64_t before = QKZ_FileFiller::bytesRead();
        QKZ_AudSegSrcHndle h = c.ac3 ? createAC3SegSrc(path, start, out) : createAudioSegSrc(path, 0, start, out, nullptr, 0);
        ASSERT_TRUE(h.isValid());
        h->startTimeCode = start;
        const uint64_t made = QKZ_FileFiller::bytesRead();
        ASSERT_TRUE(h->warmUp());
        const uint64_t warm = QKZ_FileFiller::bytesRead();
        const std::vector<Unit> units = runSource(*h);
        const uint64_t after = QKZ_FileFiller::bytesRead();
        EXPECT_GT(units.size(), 100u);
        const double passes = double(after - before) / size;
        std::printf("%s: make %.2f warm %.2f run %.2f total %.2f passes, %zu units\n", c.file.c_str(),
                    double(made - before) / size, double(warm - made) / size, double(after - warm) / size, passes,
                    units.size());
        EXPECT_LT(passes, c.maxPasses);
    }
}
