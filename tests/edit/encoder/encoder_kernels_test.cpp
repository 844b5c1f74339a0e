// The encoder's own kernels give exactly the values of the measures they stand in for, on both
// kernel levels and with or without the 256-bit code, on random and extreme blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "decode/mpeg/video/Requant.h"
#include "decode/pixel/BlockError.h"
#include "decode/pixel/CpuCaps.h"
#include "decode/pixel/Dct.h"
#include "decode/pixel/EncoderKernels.h"
#include "edit/encoder/VideoEncoder.h"

namespace {

// A 16 x 16 area inside a wider plane, filled by kind: 0 random, 1 all 255, 2 all 0, 3 stripes
// of 0 and 255 by row (the field blocks flat, the frame blocks at their widest spread).
std::vector<uint8_t> area(int kind, std::mt19937& rng, int stride) {
    std::vector<uint8_t> plane(size_t(stride) * 16);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < stride; ++c)
            plane[size_t(r) * stride + c] =
                uint8_t(kind == 0 ? byte(rng) : kind == 1 ? 255 : kind == 2 ? 0 : (r & 1) * 255);
    return plane;
}

TEST(EncoderKernels, VariancesEqualThePlainMeasures) {
    std::mt19937 rng(7);
    const int stride = 40;
    for (int level : {2, 0}) {
        QKZ_KernelLevelOverride override(level);
        for (int kind = 0; kind < 4; ++kind) {
            for (int trial = 0; trial < (kind == 0 ? 200 : 1); ++trial) {
                const std::vector<uint8_t> plane = area(kind, rng, stride);
                const uint8_t* p = plane.data() + 3;
                EXPECT_EQ(qkz_pixel::variance16x16(p, stride), blockVariance(p, stride)) << level << " " << kind;
                double frame = blockVariance8x8(p, stride);
                frame = std::fmin(frame, blockVariance8x8(p + 8, stride));
                frame = std::fmin(frame, blockVariance8x8(p + 8 * stride, stride));
                frame = std::fmin(frame, blockVariance8x8(p + 8 * stride + 8, stride));
                double both = frame;
                both = std::fmin(both, blockVariance8x8(p, 2 * stride));
                both = std::fmin(both, blockVariance8x8(p + 8, 2 * stride));
                both = std::fmin(both, blockVariance8x8(p + stride, 2 * stride));
                both = std::fmin(both, blockVariance8x8(p + stride + 8, 2 * stride));
                // Bit for bit: the quantiser of rate control is computed from these doubles.
                EXPECT_EQ(qkz_pixel::minimumSubblockVariance(p, stride, false), frame) << level << " " << kind;
                EXPECT_EQ(qkz_pixel::minimumSubblockVariance(p, stride, true), both) << level << " " << kind;
            }
        }
    }
}

TEST(EncoderKernels, HalfSampleDistancesEqualTheBlockError) {
    QKZ_KernelLevelOverride level(2);
    if (!qkz_pixel::useSimd()) GTEST_SKIP() << "no SIMD kernels in this build";
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    const int stride = 64;
    std::vector<uint8_t> plane(size_t(stride) * 20);
    alignas(16) uint8_t block[256];
    for (int trial = 0; trial < 50; ++trial) {
        // Random, and near-flat areas where the rounding of the averages decides the sums.
        const int spread = trial % 2 ? 256 : 3;
        for (auto& v : plane) v = uint8_t(trial % 2 ? byte(rng) : 120 + byte(rng) % spread);
        for (auto& v : block) v = uint8_t(trial % 2 ? byte(rng) : 120 + byte(rng) % spread);
        for (int h : {16, 8, 5}) {
            const uint8_t* at = plane.data() + stride + 1 + trial % 7;
            uint32_t sums[9];
            qkz_pixel::halfSampleSads(at, stride, block, h, sums);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const uint8_t* ref = at + (dy < 0 ? -stride : 0) + (dx < 0 ? -1 : 0);
                    EXPECT_EQ(sums[3 * (dy + 1) + dx + 1], computeBlockError(ref, stride, block, 16, dx != 0, dy != 0, h, 0))
                        << "trial " << trial << " h " << h << " offset " << dx << "," << dy;
                }
        }
    }
}

TEST(EncoderKernels, MaskedNonIntraInverseQuantiserEqualsThePlainOne) {
    std::mt19937 rng(3);
    uint8_t matrix[64];
    for (int p = 0; p < 64; ++p) matrix[p] = uint8_t(16 + (p * 7) % 40);
    for (int trial = 0; trial < 400; ++trial) {
        const bool mpeg1 = trial % 2 != 0;
        const int q = 1 + int(rng() % 62);
        int16_t levels[64] = {};
        uint64_t mask = 0;
        const int count = int(rng() % 12);  // sparse blocks, an empty one now and then
        for (int n = 0; n < count; ++n) {
            const int p = int(rng() % 64);
            const int magnitude = 1 + int(rng() % (trial % 5 == 0 ? 2047 : 8));
            levels[p] = int16_t(rng() % 2 ? magnitude : -magnitude);
            mask |= uint64_t(1) << p;
        }
        int16_t plain[64], masked[64];
        qkz_enc::dequantNonIntra(levels, plain, matrix, q, mpeg1);
        qkz_enc::dequantNonIntraMasked(levels, masked, matrix, q, mpeg1, mask);
        ASSERT_EQ(0, std::memcmp(plain, masked, sizeof plain)) << "trial " << trial;
    }
}

TEST(EncoderKernels, PairedForwardTransformEqualsTheReference) {
    std::mt19937 rng(11);
    // Residual ranges: pixel differences, the widest 16-bit-safe input, and inputs beyond the
    // SIMD code's range (which the pair must hand to the portable arithmetic), one block of a
    // pair at a time.
    const int ranges[] = {255, 8191, 20000};
    for (bool avx2 : {true, false}) {
        QKZ_KernelLevelOverride level(2);
        QKZ_Avx2Override wide(avx2);
        for (int range : ranges) {
            std::uniform_int_distribution<int> value(-range, range);
            for (int trial = 0; trial < 100; ++trial) {
                alignas(32) int16_t pair[128];
                for (int n = 0; n < 128; ++n) pair[n] = int16_t(value(rng));
                if (range > 8191 && trial % 2 == 0)
                    for (int n = 0; n < 64; ++n) pair[n] = int16_t(pair[n] / 4);  // only the second block overflows
                int16_t expected[128];
                qkz_pixel::fdctReference(expected, pair);
                qkz_pixel::fdctReference(expected + 64, pair + 64);
                qkz_pixel::fdctBlockPairInPlace(pair);
                ASSERT_EQ(0, std::memcmp(pair, expected, sizeof expected)) << "range " << range << " avx2 " << avx2;
            }
        }
    }
}

}  // namespace
