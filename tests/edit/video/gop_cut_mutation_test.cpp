// Damaged program and transport streams through the GOP-accurate cut: no crash and no hang; a
// cut either fails with records or delivers a stream that ffmpeg decodes without failing. The
// copied pictures are not parsed below their headers, so damage inside them travels with them
// (as in any stream copy); an output whose pictures are all intact pictures of the undamaged
// source must decode silently.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../support/TempDir.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "support/FrameCutJudge.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::framecut;

// Drops the start code and the four header bytes after it (temporal reference, coding type,
// vbv_delay), since a cut may rewrite vbv_delay. A picture of 8 bytes or fewer gives an empty
// body.
Bytes pictureBody(const Bytes& p) { return p.size() > 8 ? Bytes(p.begin() + 8, p.end()) : Bytes(); }

void damageAndCut(const std::string& fixture, size_t prefix, int mutations, int in, int out) {
    Bytes original = readFixture(fixture);
    ASSERT_GT(original.size(), prefix);
    original.resize(prefix);
    TempDir dir("gopmut");
    std::set<Bytes> intact;
    {
        const std::string src = dir / ("source" + fixture.substr(fixture.rfind('.')));
        const std::string es = dir / "source.m2v";
        writeBytes(src, original);
        run("ffmpeg -nostdin -v quiet -y -i '" + src + "' -map 0:v -c copy -f mpeg2video '" + es + "'");
        for (const Gop& g : gopsOf(readFile(es)))
            for (const Bytes& p : g.pictures) intact.insert(pictureBody(p));
        // Too small a reference set, as after a failed ffmpeg run, would push good outputs into
        // the damaged branch and skip the strict decode.
        ASSERT_GT(intact.size(), 20u);
    }
    // The fixed seed repeats the same damage on each run. One generator serves all mutations, so
    // mutation m depends on the draws of those before it.
    std::mt19937 rng(3333);
    int failed = 0, clean = 0, damaged = 0;
    for (int m = 0; m < mutations; ++m) {
        Bytes data = original;
        const int flips = 1 + int(rng() % 20);
        for (int k = 0; k < flips; ++k) {
            // The first 64 bytes stay untouched. The data must be longer than that, or the modulus
            // is zero or wraps.
            const size_t at = 64 + rng() % (data.size() - 64);
            // About a third of the writes are forced to zero, the byte start code prefixes are
            // built from.
            data[at] = uint8_t(rng() % 3 == 0 ? 0 : rng());
        }
        const std::string path = dir / ("m" + std::to_string(m) + fixture.substr(fixture.rfind('.')));
        writeBytes(path, data);
        // Both stacks are emptied before the mark is set, so a record left by an earlier mutation
        // cannot excuse a silent failure.
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
        QKZ_ErrorMark mark;
        auto src = createGOPAccVidSegSrc(path, frameCode(in), frameCode(out), 0);
        const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
        if (!result.ok) {
            EXPECT_TRUE(mark.failed()) << fixture << " mutation " << m << " failed without a record";
            ++failed;
            continue;
        }
        bool allIntact = true;
        size_t pictures = 0;
        for (const Gop& g : gopsOf(result.stream))
            for (const Bytes& p : g.pictures) {
                ++pictures;
                if (!intact.count(pictureBody(p))) allIntact = false;
            }
        // Cuts widen to whole GOPs, hence the slack: 15 to 40 asks for 25 frames and allows 49
        // pictures.
        EXPECT_LE(int(pictures), out - in + 24) << fixture << " mutation " << m;
        const std::string file = dir / ("m" + std::to_string(m) + "_out.m2v");
        writeBytes(file, result.stream);
        if (allIntact) {
            ++clean;
            int mpeg2dec = 0;
            EXPECT_EQ(silentDecode(file, &mpeg2dec), "") << fixture << " mutation " << m;
            EXPECT_EQ(mpeg2dec, 0) << fixture << " mutation " << m;
        } else {
            ++damaged;
            int status = 0;
            // Only the exit status counts here, as copied damage may make the decoder complain.
            run("ffmpeg -nostdin -v quiet -i '" + file + "' -f null - 2>/dev/null", &status);
            EXPECT_EQ(status, 0) << fixture << " mutation " << m;
        }
    }
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
    EXPECT_EQ(failed + clean + damaged, mutations);
    // Without one clean output the silent decode check would never have run.
    EXPECT_GT(clean, 0);
    std::printf("%s: %d failed with records, %d silent, %d with damaged copies\n", fixture.c_str(), failed, clean,
                damaged);
}

TEST(GopCutMutation, DamagedProgramStream) { damageAndCut("cut_bar25.mpg", 2500000, 30, 15, 40); }

TEST(GopCutMutation, DamagedTransportStream) { damageAndCut("cut_bar25.ts", 2500000, 30, 15, 40); }

}  // namespace
