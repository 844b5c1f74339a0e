// The plane scaler's temporaries: repeated copies of one geometry take no new buffers, an
// injected allocation failure still reaches a copy that would reuse its buffers, and the
// single-byte rows give the same values as the same plane scaled inside a three-byte one.
#include "decode/pixel/Memory.h"
#include "decode/pixel/Plane.h"
#include "kernel/ErrorStack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
Bytes noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t& v : b) v = uint8_t(rng());
    return b;
}

// One 720x576 4:2:0 picture to 352x288 and back up to 720x576, plane by plane.
void convertPicture(const Bytes& y, const Bytes& c, Bytes& y2, Bytes& c2, Bytes& back) {
    copyImagePlane(y.data(), 720, 576, 0, 720, y2.data(), 352, 288, 0, 352, 1, 1);
    copyImagePlane(c.data(), 360, 288, 0, 360, c2.data(), 176, 144, 0, 176, 1, 1);
    // This and the next copies overwrite earlier output on purpose: the caller checks allocations,
    // not pixels, and wants several paths to take turns with the buffers.
    copyImagePlane(c.data(), 360, 288, 0, 360, c2.data(), 176, 144, 0, 176, 1, 0);
    copyImagePlanes(y.data(), 720, 576, 0, 720, y2.data(), 352, 288, 0, 352, 1, 1, kQkzTopField);
    copyImagePlaneInterlaced(y.data(), 720, 576, 0, 720, y2.data(), 352, 288, 0, 352, 1, 1);
    copyImagePlane(y2.data(), 352, 288, 0, 352, back.data(), 720, 576, 0, 720, 1, 1);
}

TEST(PlaneScratch, RepeatedCopiesTakeNoNewBuffers) {
    const Bytes y = noise(720 * 576, 1), c = noise(360 * 288, 2);
    Bytes y2(352 * 288), c2(176 * 144), back(720 * 576);
    convertPicture(y, c, y2, c2, back);
    // The count is read after one full conversion, which may allocate. The 20 repeats, six copies
    // each, must then manage with the buffers already held, even though the geometry changes from
    // copy to copy.
    const int64_t before = qkzAlignedAllocationCount();
    for (int k = 0; k < 20; ++k) convertPicture(y, c, y2, c2, back);
    EXPECT_EQ(qkzAlignedAllocationCount(), before);
}

TEST(PlaneScratch, InjectedFailureReachesReusedBuffers) {
    const Bytes src = noise(30 * 20 * 3, 3);
    Bytes dst(47 * 13 * 3, 9);
    copyImagePlane(src.data(), 30, 20, 0, 30, dst.data(), 47, 13, 0, 47, 3, 1);  // buffers now kept
    const Bytes first = dst;
    std::fill(dst.begin(), dst.end(), 9);
    const int depth = qkzErrors().size();
    // No new buffer is needed for this second copy, yet the injected failure must still be
    // reported and must leave the 9s in place; otherwise the outcome would depend on which copies
    // ran earlier.
    qkzFailNextAllocations(1);
    copyImagePlane(src.data(), 30, 20, 0, 30, dst.data(), 47, 13, 0, 47, 3, 1);
    qkzFailNextAllocations(0);
    ASSERT_EQ(qkzErrors().size(), depth + 1);
    EXPECT_EQ(qkzErrors().threadStack().back().message, "Out of memory.");
    qkzErrors().truncate(depth);
    EXPECT_EQ(dst, Bytes(dst.size(), 9));
    // A failed copy must not spoil the kept buffers: the next one has to reproduce the first
    // result exactly.
    copyImagePlane(src.data(), 30, 20, 0, 30, dst.data(), 47, 13, 0, 47, 3, 1);
    EXPECT_EQ(dst, first);
}

// One-byte planes are compared with three-byte planes of the same geometry, so a change to the
// rounding or weights of one path must be made in the other as well.
TEST(PlaneScratch, SingleByteRowsMatchTheGeneralPath) {
    struct Case {
        int sw, sh, dw, dh;
    };
    // The list mixes reductions, an unchanged height, a near-unity ratio (300x200 to 301x199) and
    // cases where width grows while height shrinks.
    const Case cases[] = {{720, 576, 352, 288}, {360, 288, 176, 144}, {720, 576, 704, 576}, {101, 51, 37, 19},
                          {640, 480, 720, 405}, {1280, 720, 720, 405}, {97, 3, 5, 2},       {300, 200, 301, 199}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.sw) + "x" + std::to_string(k.sh) + " to " + std::to_string(k.dw) + "x" +
                     std::to_string(k.dh));
        const Bytes plane = noise(size_t(k.sw) * k.sh, uint32_t(k.sw * 7 + k.dw));
        Bytes wide(plane.size() * 3);
        // Each sample is repeated in all three components, so component 0 of every output pixel,
        // at byte 3 * i, must equal byte i of the one-byte result.
        for (size_t i = 0; i < plane.size(); ++i) wide[3 * i] = wide[3 * i + 1] = wide[3 * i + 2] = plane[i];
        for (int smooth : {0, 1}) {
            Bytes one(size_t(k.dw) * k.dh), three(one.size() * 3);
            copyImagePlane(plane.data(), k.sw, k.sh, 0, k.sw, one.data(), k.dw, k.dh, 0, k.dw, 1, smooth);
            copyImagePlane(wide.data(), k.sw, k.sh, 0, k.sw, three.data(), k.dw, k.dh, 0, k.dw, 3, smooth);
            for (size_t i = 0; i < one.size(); ++i)
                ASSERT_EQ(one[i], three[3 * i]) << "smooth " << smooth << " byte " << i;
        }
    }
}

}  // namespace
