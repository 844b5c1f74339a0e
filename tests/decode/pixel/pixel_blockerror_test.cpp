// Block error measures against mjpegtools' motion-search kernels and against models of the
// portable estimate.
#include "decode/pixel/BlockError.h"
#include "decode/pixel/CpuCaps.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <motionsearch.h>

namespace {

// mjpegtools binds its kernels in init_motion_search, so the suite runs it once before a test here
// reaches psad, pbsumsq or pvariance. Tests that compare only against models use plain TEST and
// skip this.
class PeerKernels : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_motion_search(); }
};

// The distribution is over int because the standard does not allow uint8_t as its type. The
// generator comes by reference, so successive calls continue one sequence, and the fixed seeds in
// the tests make a failure repeatable.
std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
    std::uniform_int_distribution<int> d(0, 255);
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = static_cast<uint8_t>(d(rng));
    return v;
}

// Rounds halves up: avg(0, 1) is 1.
int avg(int p, int q) { return (p + q + 1) >> 1; }

TEST_F(PeerKernels, SimdSadEqualsTheExactSums) {
    QKZ_KernelLevelOverride level(2);
    std::mt19937 rng(16);
    for (int trial = 0; trial < 200; ++trial) {
        // With both half flags the sum reads one row below the block and one sample past its right
        // edge, up to index 16 × 16 + 16 = 272, so the reference has 18 rows of 16. At stride 16
        // the right neighbour of column 15 is the first sample of the next row.
        std::vector<uint8_t> ref = randomBytes(rng, 16 * 18), blk = randomBytes(rng, 16 * 16);
        for (int h : {8, 16}) {
            const uint32_t limit = 1;  // ignored on this path
            // psad_00 takes a distance limit of its own; INT_MAX keeps it from stopping early, so
            // both sides give the full sum.
            EXPECT_EQ(computeBlockError(ref.data(), 16, blk.data(), 16, 0, 0, h, limit),
                      static_cast<uint32_t>(psad_00(ref.data(), blk.data(), 16, h, INT_MAX)));
            EXPECT_EQ(computeBlockError(ref.data(), 16, blk.data(), 16, 1, 0, h, limit),
                      static_cast<uint32_t>(psad_01(ref.data(), blk.data(), 16, h)));
            EXPECT_EQ(computeBlockError(ref.data(), 16, blk.data(), 16, 0, 1, h, limit),
                      static_cast<uint32_t>(psad_10(ref.data(), blk.data(), 16, h)));
            // With both half flags the expected sum is built here by averaging twice: the two
            // horizontal pairs first, then their results, rounding up each time. Samples 0, 0 over
            // 0, 1 give 1 this way, while one rounded mean of four, (1 + 2) >> 2, gives 0.
            uint32_t model = 0;
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < 16; ++c) {
                    const uint8_t* a = ref.data() + r * 16 + c;
                    const int p = avg(avg(a[0], a[1]), avg(a[16], a[17]));
                    model += static_cast<uint32_t>(std::abs(p - blk[r * 16 + c]));
                }
            EXPECT_EQ(computeBlockError(ref.data(), 16, blk.data(), 16, 1, 1, h, limit), model);
        }
    }
}

TEST(BlockError, SimdSumsExactlyTheRowsAskedFor) {
    QKZ_KernelLevelOverride level(2);
    for (int h : {0, 1, 3, 5, 16}) {
        // Tight heap blocks: any row beyond the height would be an over-read.
        std::vector<uint8_t> blk(16 * static_cast<size_t>(h), 3);
        // The last sample needed is one row down and one column right of the block's end, index 16
        // × h + 16, which is exactly the last byte of this buffer.
        std::vector<uint8_t> ref(16 * static_cast<size_t>(h + 1) + 1, 1);
        // Flat references average to 1 whatever the rounding, so a sample differs by 2 and 3 rows
        // give 96. Height 0 passes a null block and must return 0 without reading it.
        EXPECT_EQ(computeBlockError(ref.data(), 16, blk.empty() ? nullptr : blk.data(), 16, 1, 1, h, 0),
                  static_cast<uint32_t>(2 * 16 * h));
    }
}

// The portable estimate: every second row and column, 4 × the running sum, early stop.
uint32_t estimateModel(const uint8_t* ref, int rs, const uint8_t* blk, int bs, int xh, int yh, int h, uint32_t limit) {
    uint32_t sum = 0;
    // h / 2 drops the last row of an odd height, so a height of 1 compares nothing.
    for (int i = 0; i < h / 2; ++i) {
        const int r = 2 * i;
        for (int c = 0; c < 16; c += 2) {
            const int A = ref[r * rs + c], B = ref[r * rs + c + 1];
            const int C = ref[(r + 1) * rs + c], D = ref[(r + 1) * rs + c + 1];
            // The cases in order are no half flag, horizontal only, vertical only and both. The
            // last rounds once over four samples, unlike the nested averages of the SIMD sum.
            const int p = !xh && !yh ? A : xh && !yh ? (A + B + 1) >> 1 : !xh ? (A + C + 1) >> 1 : (A + B + C + D + 2) >> 2;
            sum += static_cast<uint32_t>(std::abs(p - blk[r * bs + c]));
        }
        // The limit is tested after a whole row and against the sum before it is multiplied by 4,
        // so the result can be well above the limit. Rows summing to 24 with a limit of 24 stop
        // after one row and return 96.
        if (sum >= limit) break;
    }
    return 4 * sum;
}

TEST(BlockError, PortablePathIsTheQuarterSampleEstimate) {
    std::mt19937 rng(4);
    for (int level : {0, 2}) {
        QKZ_KernelLevelOverride override(level);
        for (int trial = 0; trial < 300; ++trial) {
            const int rs = 40, bs = level == 2 ? 32 : (trial % 2 ? 16 : 32);  // stride 32 takes this path
            std::vector<uint8_t> ref = randomBytes(rng, rs * 18), blk = randomBytes(rng, bs * 16);
            // Flags repeat after 4 trials, heights after 3 and the unlimited case after 5, so 60
            // trials pass through each combination of the three.
            const int xh = trial & 1, yh = (trial >> 1) & 1, h = trial % 3 == 0 ? 8 : 16;
            // Unlimited runs mix with limits from 20 to 5980. A compared row of random samples
            // sums to roughly 8 × 85 = 680 without half flags, so the early stop falls on
            // different rows.
            const uint32_t limit = trial % 5 == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(trial * 20);
            EXPECT_EQ(computeBlockError(ref.data(), rs, blk.data(), bs, xh, yh, h, limit),
                      estimateModel(ref.data(), rs, blk.data(), bs, xh, yh, h, limit));
        }
    }
}

TEST(BlockError, PortableEdgeCases) {
    QKZ_KernelLevelOverride level(0);
    std::vector<uint8_t> ref(32 * 17, 10), blk(32 * 16, 13);
    // A limit of 0 stops after the first compared row: 4 × (8 samples × 3).
    EXPECT_EQ(computeBlockError(ref.data(), 32, blk.data(), 32, 0, 0, 16, 0), 4u * 8 * 3);
    // With no effective limit 16 rows give 8 compared ones, 768 in total.
    EXPECT_EQ(computeBlockError(ref.data(), 32, blk.data(), 32, 0, 0, 16, 0xFFFFFFFFu), 4u * 8 * 3 * 8);
    EXPECT_EQ(computeBlockError(ref.data(), 32, blk.data(), 32, 1, 1, 1, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(computeBlockError(ref.data(), 32, blk.data(), 32, 1, 1, 0, 0xFFFFFFFFu), 0u);
    // Half flags are 0 or non-zero.
    EXPECT_EQ(computeBlockError(ref.data(), 32, blk.data(), 32, 7, -3, 16, 0xFFFFFFFFu),
              computeBlockError(ref.data(), 32, blk.data(), 32, 1, 1, 16, 0xFFFFFFFFu));
}

TEST_F(PeerKernels, BidirSquaredErrorAndVarianceMatchMjpegtools) {
    std::mt19937 rng(5);
    const int s = 48;
    for (int trial = 0; trial < 25; ++trial) {
        std::vector<uint8_t> plane = randomBytes(rng, s * 40);
        uint8_t* pf = plane.data() + 2 * s + 3;
        uint8_t* pb = plane.data() + 20 * s + 17;
        uint8_t* cur = plane.data() + 5 * s + 30;
        for (int flags = 0; flags < 16; ++flags) {
            // Bits 0 to 3 of flags give forward x, forward y, backward x and backward y. The two
            // functions take them in different orders: ours has both x flags first, backward
            // before forward, and the y flags after the pointers.
            const int hxf = flags & 1, hyf = (flags >> 1) & 1, hxb = (flags >> 2) & 1, hyb = (flags >> 3) & 1;
            for (int h : {8, 16})
                ASSERT_EQ(bidirSquaredError(hxb, hxf, s, pf, pb, cur, hyf, hyb, h),
                          static_cast<uint32_t>(pbsumsq(pf, pb, cur, s, hxf, hyf, hxb, hyb, h)))
                    << "flags " << flags << " rows " << h;
        }
        EXPECT_EQ(bidirSquaredError(1, 1, s, pf, pb, cur, 1, 1, 0), 0u);
        uint32_t var = 0, mean = 0;
        pvariance(cur, 16, s, &var, &mean);
        EXPECT_EQ(blockVariance(cur, s), var);
    }
}

TEST(BlockMeasures, FlagsAreNotInterchangeable) {
    // References that differ only to the right and below: swapping two flags changes the result.
    const int s = 32;
    std::vector<uint8_t> plane(s * 40, 0);
    // A step right adds 9 and a step down adds 31, modulo 256, so horizontal and vertical half
    // steps produce different predictions.
    for (int r = 0; r < 40; ++r)
        for (int c = 0; c < s; ++c) plane[r * s + c] = static_cast<uint8_t>((c * 9 + r * 31) & 0xFF);
    const uint8_t* pf = plane.data() + 1;
    const uint8_t* pb = plane.data() + 18 * s + 3;
    std::vector<uint8_t> cur(s * 16, 128);
    // The base has only the forward x flag set. The next two calls move that single flag to
    // backward x and then to forward y, so a mixed-up pair of arguments would show as an equal
    // result.
    const uint32_t base = bidirSquaredError(0, 1, s, pf, pb, cur.data(), 0, 0, 16);
    EXPECT_NE(base, bidirSquaredError(1, 0, s, pf, pb, cur.data(), 0, 0, 16));
    EXPECT_NE(base, bidirSquaredError(0, 0, s, pf, pb, cur.data(), 1, 0, 16));
    // A flat block has no variance; a two-level block has 256 × the variance.
    std::vector<uint8_t> flat(16 * 16, 77), split(16 * 16, 0);
    // Half the samples are 0 and half 2, so the mean is 1 and the 256 squared deviations of 1 add
    // up to 256: 512 − 256² / 256.
    for (int i = 128; i < 256; ++i) split[i] = 2;
    EXPECT_EQ(blockVariance(flat.data(), 16), 0u);
    EXPECT_EQ(blockVariance(split.data(), 16), 256u);
}

}  // namespace
