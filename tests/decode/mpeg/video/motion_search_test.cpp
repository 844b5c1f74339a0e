// The logarithmic search and the block measures of motion estimation, on plain planes, at both
// kernel levels (the error routine differs between them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "decode/mpeg/video/Motion.h"
#include "decode/pixel/CpuCaps.h"

namespace {

// A smooth random texture: white noise blurred three times with a wide box, stretched to 0..255.
std::vector<uint8_t> texture(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<double> a(size_t(w) * h), b(a.size());
    for (double& v : a) v = double(rng() % 256);
    const int r = 9;
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double s = 0;
                int n = 0;
                for (int dx = -r; dx <= r; ++dx) {
                    const int xx = x + dx;
                    if (xx < 0 || xx >= w) continue;
                    s += a[size_t(y) * w + xx];
                    ++n;
                }
                b[size_t(y) * w + x] = s / n;
            }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double s = 0;
                int n = 0;
                for (int dy = -r; dy <= r; ++dy) {
                    const int yy = y + dy;
                    if (yy < 0 || yy >= h) continue;
                    s += b[size_t(yy) * w + x];
                    ++n;
                }
                a[size_t(y) * w + x] = s / n;
            }
    }
    double lo = 1e9, hi = -1e9;
    for (double v : a) lo = std::min(lo, v), hi = std::max(hi, v);
    std::vector<uint8_t> out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = uint8_t((a[i] - lo) / (hi - lo) * 255.0 + 0.5);
    return out;
}

TEST(MotionSearch, HalveMotionVector) {
    const int cases[][2] = {{1, 0}, {3, 2}, {-3, -1}, {0, 0}, {2, 1}, {15, 8}, {8, 4}, {4, 2}, {31, 16}};
    for (const auto& c : cases) EXPECT_EQ(halveMotionVector(c[0]), c[1]) << c[0];
}

TEST(MotionSearch, LogSearchFindsShiftedBlocks) {
    const int W = 160, H = 128;
    // A smooth random texture: the nine-point search follows the error downhill, which a
    // texture with a wide enough correlation offers within these shifts. It is a heuristic:
    // on a narrower texture it can stop in a local minimum, and on a flatter one the portable
    // level's quarter-sample estimate ties neighbouring positions.
    const std::vector<uint8_t> ref = texture(W, H, 7);
    // Shifts in half samples.
    const int shifts[][2] = {{0, 0}, {8, 0}, {0, -8}, {14, 10}, {-20, 6}, {1, 0}, {0, 1}, {-5, 0}, {6, -3}, {13, 13}, {-9, -11}};
    for (int level : {0, 2}) {
        QKZ_KernelLevelOverride pin(level);
        for (const auto& s : shifts) {
            const int bx = 64, by = 48;
            const int x2 = 2 * bx + s[0], y2 = 2 * by + s[1];
            // The current block is the reference's prediction at (x2, y2).
            std::vector<uint8_t> cur(size_t(W) * H, 0);
            const uint8_t* a = ref.data() + (y2 >> 1) * W + (x2 >> 1);
            const int xh = x2 & 1, yh = y2 & 1;
            for (int r = 0; r < 16; ++r)
                for (int c = 0; c < 16; ++c) {
                    const uint8_t* p = a + r * W + c;
                    int v;
                    if (!xh && !yh) v = p[0];
                    else if (xh && !yh) v = (p[0] + p[1] + 1) >> 1;
                    else if (!xh) v = (p[0] + p[W] + 1) >> 1;
                    else v = (p[0] + p[1] + p[W] + p[W + 1] + 2) >> 2;  // MPEG's diagonal half sample
                    cur[size_t(by + r) * W + bx + c] = uint8_t(v);
                }
            int fx = -1, fy = -1;
            QKZ_Motion::logSearch(cur.data() + by * W + bx, W, ref.data(), bx, by, 15, 15, 16, W, H, fx, fy);
            EXPECT_EQ(fx, x2) << "level " << level << " shift " << s[0] << "," << s[1];
            EXPECT_EQ(fy, y2) << "level " << level << " shift " << s[0] << "," << s[1];
        }
    }
}

TEST(MotionSearch, WindowsAtTheEdges) {
    const int W = 64, H = 48;
    const std::vector<uint8_t> ref = texture(W, H, 3);
    // Identical co-located block with an unclipped window: the first point, error 0.
    int x2 = -1, y2 = -1;
    EXPECT_EQ(QKZ_Motion::logSearch(ref.data() + 16 * W + 16, W, ref.data(), 16, 16, 8, 8, 16, W, H, x2, y2), 0u);
    EXPECT_EQ(x2, 32);
    EXPECT_EQ(y2, 32);
    // A block at the right edge with range 0: the window has width 0 and stays in the plane.
    const uint32_t e = QKZ_Motion::logSearch(ref.data() + 16 * W + 48, W, ref.data(), 48, 16, 0, 0, 16, W, H, x2, y2);
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(x2, 96);
    EXPECT_EQ(y2, 32);
}

TEST(MotionSearch, SquaredAndBidirectionalMeasures) {
    const int W = 48;
    std::vector<uint8_t> a(size_t(W) * 20), b(a.size()), c(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = uint8_t(i * 7);
        b[i] = uint8_t(i * 3 + 11);
        c[i] = uint8_t(i * 5);
    }
    // halfPelSquaredError against a hand sum at (1, 1).
    uint32_t expected = 0;
    for (int r = 0; r < 8; ++r)
        for (int x = 0; x < 16; ++x) {
            const uint8_t* p = a.data() + r * W + x;
            const int pred = (p[0] + p[1] + p[W] + p[W + 1] + 2) >> 2;
            const int d = pred - c[size_t(r * W + x)];
            expected += uint32_t(d * d);
        }
    EXPECT_EQ(halfPelSquaredError(8, c.data(), 1, a.data(), W, 1), expected);
    // bidirSAD at whole samples.
    uint32_t sad = 0;
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 16; ++x) {
            const size_t i = size_t(r * W + x);
            sad += uint32_t(std::abs(((a[i] + b[i] + 1) >> 1) - c[i]));
        }
    EXPECT_EQ(bidirSAD(0, 0, W, a.data(), b.data(), c.data(), 0, 0, 4), sad);
    EXPECT_EQ(bidirSAD(1, 1, W, a.data(), b.data(), c.data(), 1, 1, 0), 0u);
}

}  // namespace
