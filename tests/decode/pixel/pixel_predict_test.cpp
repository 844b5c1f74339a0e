// Motion-compensated prediction against libmpeg2's motion-compensation kernels, on both paths.
#include "decode/pixel/CpuCaps.h"
#include "decode/pixel/Predict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

// libmpeg2 exports its kernel table and initialiser without declaring them in mpeg2.h.
extern "C" {
// The kernels take destination first, then reference, stride and height, whereas predictBlock and
// averageBlock take the reference first.
typedef void mpeg2_mc_fct(uint8_t*, const uint8_t*, int, int);
// This hand-written declaration must match the library's layout, eight put pointers followed by
// eight avg pointers, or the calls go through the wrong entries.
typedef struct {
    mpeg2_mc_fct* put[8];
    mpeg2_mc_fct* avg[8];
} mpeg2_mc_t;
extern mpeg2_mc_t mpeg2_mc;
void mpeg2_mc_init(uint32_t accel);
uint32_t mpeg2_accel(uint32_t accel);
}

namespace {

constexpr uint32_t kAccelDetect = 0x80000000;  // MPEG2_ACCEL_DETECT
// Both tables are indexed by block kind: 16x16, 16x8, 8x16, 8x8 and 8x4.
constexpr int kWidth[5] = {16, 16, 8, 8, 8};
constexpr int kHeight[5] = {16, 8, 16, 8, 4};

class Predict : public ::testing::TestWithParam<int> {
protected:
    // The library's table has to be filled before any test calls through it, so this runs once
    // ahead of the suite's tests.
    static void SetUpTestSuite() { mpeg2_mc_init(mpeg2_accel(kAccelDetect)); }
};

TEST_P(Predict, MatchesLibmpeg2ForEveryKindFlagPairAndOperation) {
    QKZ_KernelLevelOverride level(GetParam());
    std::mt19937 rng(2000 + GetParam());
    std::uniform_int_distribution<int> byte(0, 255);
    // Blocks are read from row 3 and written from row 20. The tallest read ends at row 19 and the
    // tallest write at row 35, so everything stays inside the 40 rows.
    const int stride = 48, rows = 40;
    std::vector<uint8_t> plane(stride * rows);
    for (int trial = 0; trial < 40; ++trial) {
        for (auto& v : plane) v = static_cast<uint8_t>(byte(rng));
        std::vector<uint8_t> start(stride * rows);
        for (auto& v : start) v = static_cast<uint8_t>(byte(rng));
        for (int kind = 0; kind < 5; ++kind)
            for (int flags = 0; flags < 4; ++flags)
                for (bool average : {false, true}) {
                    const int xh = flags & 1, yh = flags >> 1;
                    // Positions are in half samples: column 5 becomes 10, or 11 with the
                    // horizontal half flag, and row 3 becomes 6 or 7.
                    const int x2 = 2 * 5 + xh, y2 = 2 * 3 + yh;
                    // Both outputs start from the same noise because averaging mixes in what the
                    // destination already holds.
                    std::vector<uint8_t> ours = start, theirs = start;
                    uint8_t* destination = ours.data() + 20 * stride + 8;
                    if (average)
                        averageBlock(plane.data(), destination, x2, y2, stride, kind);
                    else
                        predictBlock(plane.data(), destination, x2, y2, stride, kind);
                    // Entries 0 to 3 are 16 wide and 4 to 7 are 8 wide; within each group a
                    // horizontal half adds 1 and a vertical half adds 2. An 8-wide block with both
                    // is entry 7.
                    const int index = (kWidth[kind] == 8 ? 4 : 0) + xh + 2 * yh;
                    mpeg2_mc_fct* peer = average ? mpeg2_mc.avg[index] : mpeg2_mc.put[index];
                    // The library wants a pointer already moved to the whole sample; the half step
                    // is in the chosen entry. Height is an argument, so the same 8-wide kernels
                    // serve heights 16, 8 and 4.
                    peer(theirs.data() + 20 * stride + 8, plane.data() + 3 * stride + 5, stride, kHeight[kind]);
                    // Comparing the whole buffers also catches writes outside the block.
                    ASSERT_EQ(ours, theirs) << "kind " << kind << " flags " << flags << " average " << average;
                }
    }
}

TEST_P(Predict, RoundsExactlyOnTheTwoChangedEdgeCases) {
    QKZ_KernelLevelOverride level(GetParam());
    const int stride = 32;
    // A = 0, B = 1, C = 0, D = 0 at every sample: columns alternate 0, 1.
    std::vector<uint8_t> ref(stride * 20, 0);
    // Ones appear only in the odd columns of row 0, so the checks below look at the even columns
    // of the block's first row.
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < stride; ++c) ref[r * stride + c] = static_cast<uint8_t>(r == 0 && c % 2 == 1);
    std::vector<uint8_t> dst(stride * 16, 9);
    // The four samples must be summed before rounding once. Averaging in pairs would give
    // (0+1+1)>>1 = 1 and (0+0+1)>>1 = 0, then (1+0+1)>>1 = 1 instead of 0.
    predictBlock(ref.data(), dst.data(), 1, 1, stride, kQkzBlock8x4);
    for (int c = 0; c < 8; c += 2) EXPECT_EQ(dst[c], 0) << c;  // (0+1+0+0+2)>>2
    std::vector<uint8_t> p(stride * 16, 0);
    // Here the rounding does happen twice, first for the half sample and then against the
    // destination. One combined rounding, (0+1+0+0+2)>>2, would give 0.
    averageBlock(ref.data(), p.data(), 1, 0, stride, kQkzBlock8x4);
    for (int c = 0; c < 8; c += 2) EXPECT_EQ(p[c], 1) << c;  // ((0+1+1)>>1 + 0 + 1)>>1
}

TEST_P(Predict, PositionsFloorAndHalfFlagsPickTheRightSamples) {
    QKZ_KernelLevelOverride level(GetParam());
    const int stride = 40;
    std::vector<uint8_t> plane(stride * 40);
    for (int r = 0; r < 40; ++r)
        for (int c = 0; c < stride; ++c) plane[r * stride + c] = static_cast<uint8_t>(4 * c + 7 * r);
    // Starting ten rows and columns in leaves room for the negative positions below.
    const uint8_t* origin = plane.data() + 10 * stride + 10;
    std::vector<uint8_t> dst(stride * 40, 0);
    // x2 = 3: column 1, averaged with column 2.
    predictBlock(origin, dst.data(), 3, 0, stride, kQkzBlock8x8);
    EXPECT_EQ(dst[0], (origin[1] + origin[2] + 1) >> 1);
    // y2 = 5: row 2, averaged with row 3.
    predictBlock(origin, dst.data(), 0, 5, stride, kQkzBlock8x8);
    EXPECT_EQ(dst[0], (origin[2 * stride] + origin[3 * stride] + 1) >> 1);
    // Negative positions floor: x2 = -3 starts at column -2 with the half flag set.
    predictBlock(origin, dst.data(), -3, -1, stride, kQkzBlock8x8);
    // Flooring takes -3 to column -2 and -1 to row -1, both with the half flag set; division
    // towards zero would give -1 and 0. The samples are 95, 99, 102 and 106, so the result is (402
    // + 2) >> 2 = 101.
    const uint8_t* a = origin - stride - 2;
    EXPECT_EQ(dst[0], (a[0] + a[1] + a[stride] + a[stride + 1] + 2) >> 2);
}

// A kind below 0 or above 4 must be rejected before it is used as an index, leaving the output
// unwritten.
TEST_P(Predict, KindOutsideTheTableLeavesTheDestination) {
    QKZ_KernelLevelOverride level(GetParam());
    std::vector<uint8_t> plane(32 * 32, 50), dst(32 * 32, 9);
    for (int kind : {5, -1, 100}) {
        predictBlock(plane.data(), dst.data(), 1, 1, 32, kind);
        averageBlock(plane.data(), dst.data(), 1, 1, 32, kind);
    }
    EXPECT_EQ(dst, std::vector<uint8_t>(32 * 32, 9));
}

// There is no assertion here: a read past the block shows up only when the test runs under a
// memory checker.
TEST_P(Predict, ReadsNothingOutsideTheArea) {
    QKZ_KernelLevelOverride level(GetParam());
    for (int kind = 0; kind < 5; ++kind)
        for (int flags = 0; flags < 4; ++flags) {
            const int xh = flags & 1, yh = flags >> 1;
            const int w = kWidth[kind], h = kHeight[kind], stride = w + xh;
            // A tight heap block: exactly the samples the formula reads (stride = width read).
            const size_t size = static_cast<size_t>(stride) * (h + yh - 1) + w + xh;
            auto ref = std::make_unique<uint8_t[]>(size);
            for (size_t i = 0; i < size; ++i) ref[i] = static_cast<uint8_t>(i * 13);
            std::vector<uint8_t> dst(static_cast<size_t>(stride) * h, 0);
            predictBlock(ref.get(), dst.data(), xh, yh, stride, kind);
            averageBlock(ref.get(), dst.data(), xh, yh, stride, kind);
        }
}

// The parameter is the kernel level, so each test above runs once at level 0 and once at level 2.
INSTANTIATE_TEST_SUITE_P(Levels, Predict, ::testing::Values(0, 2), [](const auto& info) {
    return info.param == 2 ? std::string("Simd") : std::string("Portable");
});

}  // namespace

namespace {

// The kernel tables that reconstruction picks once: every entry of both sets writes what
// predictBlock and averageBlock write for its kind and half-sample case, at every kernel level.
TEST(PredictKernels, EveryEntryOfBothSetsMatchesTheRoutines) {
    constexpr int kStride = 48;
    std::mt19937 rng(2024);
    std::vector<uint8_t> reference(kStride * 40);
    for (uint8_t& b : reference) b = uint8_t(rng());
    for (const QKZ_PredictKernels* set : {&qkz_pixel::portablePredictKernels(), &qkz_pixel::simdPredictKernels()}) {
        for (int average = 0; average < 2; ++average)
            for (int kind = 0; kind < 5; ++kind)
                for (int flags = 0; flags < 4; ++flags) {
                    const int x2 = 2 * 5 + (flags & 1), y2 = 2 * 3 + (flags >> 1);
                    std::vector<uint8_t> viaTable(kStride * 40), viaRoutine(kStride * 40);
                    // Both buffers get the same starting pattern, since the averaging entries read
                    // the destination.
                    for (size_t i = 0; i < viaTable.size(); ++i) viaTable[i] = viaRoutine[i] = uint8_t(i * 7);
                    uint8_t* dt = viaTable.data() + 2 * kStride + 4;
                    uint8_t* dr = viaRoutine.data() + 2 * kStride + 4;
                    const uint8_t* ref = reference.data() + 2 * kStride + 4;
                    // A table entry takes a pointer already moved to whole sample (5, 3); the
                    // half-sample case is chosen by the flags index, not passed as an argument.
                    set->kernel[average][kind][flags](ref + (y2 >> 1) * kStride + (x2 >> 1), dt, kStride);
                    // The routines run at level 0, so both sets are held to the same portable
                    // reference.
                    QKZ_KernelLevelOverride level(0);
                    if (average) averageBlock(ref, dr, x2, y2, kStride, kind);
                    else predictBlock(ref, dr, x2, y2, kStride, kind);
                    ASSERT_EQ(viaTable, viaRoutine) << average << " " << kind << " " << flags;
                }
    }
}

}  // namespace
