// Damaged streams through the frame-accurate cut: no crash and no hang; a cut either fails with
// records or delivers pictures that ffmpeg decodes without failing. Damage in pictures the cut
// copies travels with them (copies are not parsed below their headers, and a damaged temporal
// reference moves a copied picture in time), so the outputs are held neither to a silent decode
// nor to an exact count: at most one GOP more than the span.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../../support/TempDir.h"
#include "support/FrameCutJudge.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::framecut;

void damageAndCut(const std::string& fixture, size_t prefix, int mutations, int in, int out) {
    Bytes original = readFixture(fixture);
    ASSERT_GT(original.size(), prefix);
    original.resize(prefix);
    TempDir dir("framemut");
    std::mt19937 rng(3434);
    const std::string extension = fixture.substr(fixture.rfind('.'));
    int failed = 0, delivered = 0;
    for (int m = 0; m < mutations; ++m) {
        Bytes data = original;
        const int flips = 1 + int(rng() % 30);
        for (int k = 0; k < flips; ++k) {
            const size_t at = 64 + rng() % (data.size() - 64);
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
        ++delivered;
        const auto gops = gopsOf(r.stream);
        size_t pictures = 0;
        for (const Gop& g : gops) pictures += g.pictures.size();
        EXPECT_LE(int(pictures), out - in + 12) << fixture << " mutation " << m;
        const std::string file = dir / ("m" + std::to_string(m) + "_out.m2v");
        writeBytes(file, r.stream);
        int status = 0;
        run("ffmpeg -nostdin -v quiet -i '" + file + "' -f null - 2>/dev/null", &status);
        EXPECT_EQ(status, 0) << fixture << " mutation " << m;
    }
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
    EXPECT_EQ(failed + delivered, mutations);
}

TEST(FrameCutMutation, DamagedElementaryStream) { damageAndCut("cut_sif.m2v", 900000, 40, 27, 52); }

TEST(FrameCutMutation, DamagedTransportStream) { damageAndCut("cut_bar25.ts", 1500000, 30, 15, 40); }

}  // namespace
