// Hostile input: mutated streams are parsed, and every parsed picture is re-quantised to half
// its size and rewritten as P against a grey reference. Nothing may crash or hang, and every
// failure must be an error record. The 1,000 mutated streams are shared out among four tests,
// each taking every fourth round, so no single test runs long on a busy machine; every round's
// mutations are still drawn in turn, so the streams are the same whichever tests run.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "rewrite_support.h"

using namespace vantro::test::rewrite;

namespace {

class RewriteFuzz : public ::testing::TestWithParam<int> {};

constexpr int kShares = 4;

TEST_P(RewriteFuzz, MutatedStreamsAreWrittenOrRefused) {
    const int share = GetParam();
    const Bytes full = vantro::test::readFixture("v_ntsc_df.m2v");
    const std::vector<EsPicture> layout = layoutOf(full);
    ASSERT_GT(layout.size(), 2u);
    const Bytes base(full.begin(), full.begin() + long(layout[2].start));  // I, P
    std::mt19937 rng(20261214);
    int written = 0, refused = 0;
    for (int round = 0; round < 1000; ++round) {
        Bytes es = base;
        const int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            const size_t at = 12 + rng() % (es.size() - 12);
            switch (rng() % 3) {
                case 0: es[at] = uint8_t(rng()); break;
                case 1: es[at] ^= uint8_t(1u << (rng() % 8)); break;
                default: es.resize(std::max<size_t>(at, 16)); break;
            }
        }
        if (round % kShares != share) continue;
        Walker walker;
        walker.run(
            es,
            [&](QKZ_Picture& p, int, const QKZ_YbrImage*, const QKZ_YbrImage*) {
                for (int pass = 0; pass < 2; ++pass) {
                    Out out;
                    double state = 0, q = 0;
                    const int depth = qkzErrors().size();
                    int n;
                    if (pass == 0) {
                        n = p.write(out.bs, p.temporal_reference, 20000, state, q, nullptr, -1, 1);
                    } else {
                        QKZ_YbrImage grey(p.codedWidth, p.codedHeight, p.codedWidth, p.codedHeight,
                                          p.pictureData.coding.chromaFormat);
                        if (grey.allocFailed) return;
                        std::memset(grey.yPlane, 128, size_t(grey.lumaBytes()));
                        std::memset(grey.cbPlane, 128, size_t(grey.chromaBytes()));
                        std::memset(grey.crPlane, 128, size_t(grey.chromaBytes()));
                        if (!p.decoded) p.decodeI();
                        n = p.writePictureWithNewRef(out.bs, 2, p.temporal_reference, 20000, state, q, &grey, true,
                                                     nullptr, false, -1, 1);
                    }
                    if (n < 0) {
                        EXPECT_FALSE(qkzErrors().sizeAtMost(depth)) << "failure without a record, round " << round;
                        ++refused;
                    } else {
                        ++written;
                    }
                    qkzErrors().truncate(depth);
                }
            },
            true);
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
    EXPECT_GT(written, 0);
    RecordProperty("refused", refused);
}

INSTANTIATE_TEST_SUITE_P(Rounds, RewriteFuzz, ::testing::Range(0, kShares));

}  // namespace
