// Damaged streams through the frame-accurate cut: no crash and no hang; a cut either fails with
// records or delivers a stream. Pictures the cut copies are not parsed below their headers, so
// damage in them travels with them, as in any stream copy; pictures of edited GOPs are parsed
// and written again. So an output whose copied pictures are all intact pictures of the
// undamaged source must decode silently (strict ffmpeg, mpeg2dec); one that carries a damaged
// copy must still decode without failing. A damaged temporal reference moves a copied picture
// in time, so the count is held to at most one GOP more than the span.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "../../support/TempDir.h"
#include "support/FrameCutJudge.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::framecut;

// The picture bytes after the fields a copy rewrites (temporal reference, vbv_delay).
Bytes pictureBody(const Bytes& p) { return p.size() > 8 ? Bytes(p.begin() + 8, p.end()) : Bytes(); }

std::string extensionOf(const std::string& name) { return name.substr(name.rfind('.')); }

// Byte ranges of an elementary stream's GOPs that hold display frames a and b: the GOPs the cut
// edits. Empty for other containers.
std::vector<std::pair<size_t, size_t>> editedGopBytes(const Bytes& es, int a, int b) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB8) starts.push_back(i);
    const std::vector<Gop> gops = gopsOf(es);
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t g = 0; g < gops.size() && g < starts.size(); ++g) {
        const int first = gops[g].firstFrame, end = first + int(gops[g].pictures.size());
        const size_t to = g + 1 < starts.size() ? starts[g + 1] : es.size();
        if ((a >= first && a < end) || (b >= first && b < end)) ranges.emplace_back(starts[g], to);
    }
    return ranges;
}

// Every other mutation of an elementary stream damages only the GOPs the cut edits (parsed,
// decoded and written again); the others damage anything.
void damageAndCut(const std::string& fixture, size_t prefix, int mutations, int in, int out, uint32_t seed) {
    Bytes original = readFixture(fixture);
    ASSERT_GT(original.size(), prefix);
    original.resize(prefix);
    TempDir dir("framemut");
    // The undamaged source's pictures, as the elementary stream ffmpeg finds in it.
    std::set<Bytes> intact;
    {
        const std::string src = dir / "source.bin";
        const std::string es = dir / "source.m2v";
        writeBytes(src, original);
        run("ffmpeg -nostdin -v quiet -y -i '" + src + "' -map 0:v -c copy -f mpeg2video '" + es + "'");
        for (const Gop& g : gopsOf(readFile(es)))
            for (const Bytes& p : g.pictures) intact.insert(pictureBody(p));
        ASSERT_GT(intact.size(), 20u);
    }
    const auto edited = extensionOf(fixture) == ".m2v" ? editedGopBytes(original, in, out - 1)
                                                       : std::vector<std::pair<size_t, size_t>>();
    std::mt19937 rng(seed);
    const std::string extension = extensionOf(fixture);
    int failed = 0, clean = 0, damagedCopies = 0;
    for (int m = 0; m < mutations; ++m) {
        Bytes data = original;
        const int flips = 1 + int(rng() % 30);
        const bool inEdited = !edited.empty() && m % 2 == 1;
        for (int k = 0; k < flips; ++k) {
            size_t at = 64 + rng() % (data.size() - 64);
            if (inEdited) {
                const auto& range = edited[rng() % edited.size()];
                at = range.first + 8 + rng() % (range.second - range.first - 8);
            }
            data[at] = uint8_t(rng() % 3 == 0 ? 0 : rng());
        }
        const std::string path = dir / ("m" + std::to_string(m) + extension);
        writeBytes(path, data);
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
        const CutResult r = cut(path, in, out);
        if (!r.ok) {
            EXPECT_NE(r.errors, "") << fixture << " mutation " << m << " failed without a record";
            ++failed;
            continue;
        }
        const auto gops = gopsOf(r.stream);
        std::vector<const Bytes*> pictures;
        for (const Gop& g : gops)
            for (const Bytes& p : g.pictures) pictures.push_back(&p);
        EXPECT_LE(int(pictures.size()), out - in + 12) << fixture << " mutation " << m;
        ASSERT_EQ(r.kinds.size(), pictures.size()) << fixture << " mutation " << m;
        bool damaged = false;
        for (size_t i = 0; i < pictures.size(); ++i)
            if (r.kinds[i] == 'c' && !intact.count(pictureBody(*pictures[i]))) damaged = true;
        const std::string file = dir / ("m" + std::to_string(m) + "_out.m2v");
        writeBytes(file, r.stream);
        if (damaged) {
            ++damagedCopies;
            int status = 0;
            run("ffmpeg -nostdin -v quiet -i '" + file + "' -f null - 2>/dev/null", &status);
            EXPECT_EQ(status, 0) << fixture << " mutation " << m;
        } else {
            ++clean;
            int mpeg2dec = 0;
            EXPECT_EQ(silentDecode(file, &mpeg2dec), "") << fixture << " mutation " << m;
            EXPECT_EQ(mpeg2dec, 0) << fixture << " mutation " << m;
        }
    }
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
    EXPECT_EQ(failed + clean + damagedCopies, mutations);
    // Each case's seed gives outputs of every kind on its stream; a change that made them all fail
    // would test nothing.
    EXPECT_GT(clean, 0);
    std::printf("%s: %d failed with records, %d silent, %d with damaged copies\n", fixture.c_str(), failed, clean,
                damagedCopies);
}

TEST(FrameCutMutation, DamagedElementaryStream) { damageAndCut("cut_sif.m2v", 900000, 40, 27, 52, 3434); }

TEST(FrameCutMutation, DamagedTransportStream) { damageAndCut("cut_bar25.ts", 1500000, 30, 15, 40, 4); }

}  // namespace
