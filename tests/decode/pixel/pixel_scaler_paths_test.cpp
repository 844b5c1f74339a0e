// The plane scaler's SIMD passes against its portable passes: every size, ratio, pixel width,
// field mode and region layout below gives the same bytes on the portable, the SSE2 and the AVX2
// kernels (the AVX2 run is skipped on processors without it, where it would repeat SSE2).
#include "decode/pixel/CpuCaps.h"
#include "decode/pixel/Plane.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

enum class Call { Plane, Fields, Interlaced, Contiguous, Resize };

struct Case {
    int sw, sh, dw, dh, bpp, smooth;
    Call call = Call::Plane;
    int fieldMode = 0;
    int pad = 0;  // extra pixels per row on both sides (strided regions)
};

std::string describe(const Case& c) {
    return std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" +
           std::to_string(c.dh) + " bpp " + std::to_string(c.bpp) + " smooth " + std::to_string(c.smooth) + " call " +
           std::to_string(int(c.call)) + " field " + std::to_string(c.fieldMode) + " pad " + std::to_string(c.pad);
}

// Source content: noise, or all 255 (the largest sums and the clamp), or all 0.
Bytes content(size_t n, int kind, uint32_t seed) {
    if (kind == 1) return Bytes(n, 255);
    if (kind == 2) return Bytes(n, 0);
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t& v : b) v = uint8_t(rng());
    return b;
}

Bytes run(const Case& c, const Bytes& src) {
    const int sStride = c.sw + c.pad, dStride = c.dw + c.pad;
    const int sOff = c.pad / 2, dOff = c.pad / 2;
    Bytes dst(size_t(dStride) * c.dh * c.bpp + size_t(dOff) * c.bpp, 0x5a);
    switch (c.call) {
        case Call::Plane:
            copyImagePlane(src.data(), c.sw, c.sh, sOff, sStride, dst.data(), c.dw, c.dh, dOff, dStride, c.bpp,
                           c.smooth);
            break;
        case Call::Fields:
            copyImagePlanes(src.data(), c.sw, c.sh, sOff, sStride, dst.data(), c.dw, c.dh, dOff, dStride, c.bpp,
                            c.smooth, c.fieldMode);
            break;
        case Call::Interlaced:
            copyImagePlaneInterlaced(src.data(), c.sw, c.sh, sOff, sStride, dst.data(), c.dw, c.dh, dOff, dStride,
                                     c.bpp, c.smooth);
            break;
        case Call::Contiguous:
            scalePlane(src.data(), c.sw, c.sh, dst.data(), c.dw, c.dh, c.bpp, c.smooth);
            break;
        case Call::Resize:
            qkzResizePlane(src.data(), c.sw, c.sh, c.sw, dst.data(), c.dw, c.dw, c.dh, c.smooth ? 2 : 1);
            break;
    }
    return dst;
}

TEST(PlaneScalerPaths, SimdKernelsGiveThePortableBytes) {
    const std::vector<Case> cases = {
        // Picture sizes: 4:2:0 luma and chroma down to SIF and half D1, DUMP's 768 display width.
        {720, 576, 352, 288, 1, 1},
        {360, 288, 176, 144, 1, 1},
        {360, 288, 176, 144, 1, 0},
        {720, 576, 352, 576, 1, 1},
        {720, 576, 768, 576, 3, 1},
        {720, 576, 768, 576, 4, 1},
        {720, 480, 640, 480, 4, 1},
        {352, 288, 720, 576, 1, 1},  // integer enlargement
        {352, 288, 704, 480, 1, 1},
        {176, 144, 360, 576, 1, 1},  // 4:2:0 chroma to 4:2:2
        {360, 576, 360, 288, 1, 1},  // 4:2:2 chroma to 4:2:0: integer reduction
        {360, 576, 176, 287, 1, 1},
        // Odd widths and heights, narrow rows (the SIMD tails alone), every pixel width.
        {101, 51, 37, 23, 1, 1},
        {37, 23, 101, 51, 1, 1},
        {101, 51, 200, 17, 1, 1},
        {15, 9, 7, 5, 1, 1},
        {7, 5, 15, 9, 1, 1},
        {31, 17, 33, 19, 3, 1},
        {33, 19, 31, 17, 4, 1},
        {45, 29, 23, 59, 2, 1},
        {45, 29, 23, 59, 2, 0},
        {101, 51, 200, 51, 1, 1},  // same heights: rows straight through
        {31, 17, 45, 17, 3, 1},
        {17, 3, 29, 3, 4, 1},
        {100, 1, 33, 3, 1, 1},
        {1, 100, 3, 33, 1, 1},
        // Large ratios: sums near and beyond the 32-bit kernels' limit take the portable path.
        {1000, 1000, 7, 9, 1, 1},
        {4000, 300, 13, 2, 1, 1},
        {300, 4000, 2, 13, 1, 1},
        {3000, 40, 11, 200, 1, 1},
        {40, 3000, 200, 11, 1, 1},
        // Strided regions.
        {720, 576, 352, 288, 1, 1, Call::Plane, 0, 17},
        {301, 97, 128, 45, 3, 1, Call::Plane, 0, 6},
        // Field modes, the interlaced copy, the contiguous and the resize entry points.
        {720, 576, 352, 288, 1, 1, Call::Fields, kQkzTopField},
        {720, 576, 720, 480, 1, 1, Call::Fields, kQkzBottomField},
        {720, 576, 768, 576, 4, 1, Call::Fields, kQkzTopField},
        {360, 288, 176, 143, 1, 1, Call::Fields, kQkzBottomField, 3},
        {720, 576, 720, 480, 1, 1, Call::Interlaced},
        {360, 576, 177, 481, 1, 1, Call::Interlaced, 0, 5},
        {360, 288, 176, 144, 1, 1, Call::Contiguous},
        {360, 288, 352, 576, 1, 1, Call::Contiguous},
        {720, 576, 352, 288, 1, 1, Call::Resize},
        {719, 575, 353, 289, 1, 0, Call::Resize},
    };
    const bool haveAvx2 = [] {
        QKZ_Avx2Override on(true);
        return qkzCpuCaps().avx2 != 0;
    }();
    for (const Case& c : cases) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(describe(c) + " content " + std::to_string(kind));
            const int sStride = c.sw + c.pad;
            const Bytes src = content(size_t(sStride) * c.sh * c.bpp + size_t(c.pad) * c.bpp, kind, c.sw * 31 + c.dh);
            Bytes portable;
            {
                QKZ_KernelLevelOverride level(0);
                portable = run(c, src);
            }
            QKZ_KernelLevelOverride level(2);
            {
                QKZ_Avx2Override avx2(false);
                EXPECT_TRUE(run(c, src) == portable) << "SSE2";
            }
            if (haveAvx2) {
                QKZ_Avx2Override avx2(true);
                EXPECT_TRUE(run(c, src) == portable) << "AVX2";
            }
        }
    }
}

}  // namespace
