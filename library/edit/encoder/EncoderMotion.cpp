// Motion estimation and the choice of each macroblock's prediction. The full-sample searches
// run on the source pictures, where noise of the coding does not mislead them; the half-sample
// refinement and every error that decides a mode measure the reconstructed references, from
// which the prediction is really made.
#include <cstddef>
#include <cstring>

#include "decode/mpeg/video/Motion.h"
#include "decode/pixel/BlockError.h"
#include "decode/pixel/CpuCaps.h"
#include "decode/pixel/EncoderKernels.h"
#include "edit/encoder/VideoEncoder.h"

namespace {

// Larger than an exact sum can get: 256 samples differing by at most 255 give 65280. The first
// position with an exact distance therefore beats it, and p.best equal to this value can stand for
// "nothing measured yet".
constexpr uint32_t kStartDistance = 65536;
// A prediction whose squared error stays below this total, 9 per sample, is kept even when the
// block's own variance is lower.
constexpr uint32_t kIntraFloor = 2304;  // 9 x 256

inline int imax(int a, int b) { return a > b ? a : b; }
inline int imin(int a, int b) { return a < b ? a : b; }

// The full-sample distance of the searches: computeBlockError at a whole-sample position. On the
// SIMD level that is the exact sum of absolute differences, computed here in line (the searches
// spend most of their time in it); the portable level keeps computeBlockError's estimate. Either
// is exact below limit; at or above it, it may stop early with a partial sum that is already at
// or above limit (the searches only ask whether a position is below the best so far).
inline uint32_t fullSampleDistance(const uint8_t* ref, int stride, const uint8_t* block, int h, uint32_t limit,
                                   bool simd) {
    // With h 16 the halves are 8 rows, with h 8 they are 4. Returning the upper sum alone is
    // enough once it reaches limit, since the lower half can only add to it and the caller rejects
    // both values alike. The block has its own stride of 16, so its lower half starts at 16 * half
    // whatever the reference's stride is.
    if (simd && (h & 7) == 0) {
        // The upper half, then the lower one.
        const int half = h / 2;
        const uint32_t upper = qkz_pixel::wholeSampleSad(ref, stride, block, half);
        if (upper >= limit) return upper;
        return upper + qkz_pixel::wholeSampleSad(ref + static_cast<ptrdiff_t>(half) * stride, stride, block + 16 * half,
                                                 half);
    }
    if (simd && (h & 3) == 0) return qkz_pixel::wholeSampleSad(ref, stride, block, h);
    return computeBlockError(ref, stride, block, 16, 0, 0, h, limit);
}

// The 16 x h block at current copied to a 16-byte stride.
inline void copyBlock(uint8_t* block, const uint8_t* current, int stride, int h) {
    // A field block comes in with twice the picture's stride, so the copy gathers every other line
    // into consecutive rows; after it, frame and field blocks are measured by the same code.
    for (int r = 0; r < h; ++r) std::memcpy(block + 16 * r, current + static_cast<ptrdiff_t>(r) * stride, 16);
}

// The half-sample stage around the full-sample position (bi, bj), on the reconstruction.
uint32_t refineHalfSample(const uint8_t* reconRef, const uint8_t* block, int stride, int bi, int bj, int h, int width,
                          int height, int& x2, int& y2) {
    const int cx = 2 * bi, cy = 2 * bj;
    // Bounds are in half samples. An odd position also reads the next column or row, so the last
    // one allowed is the even 2 * (width - 16). With width 352 that is 672; 673 would need column
    // 352, one past the row's end.
    const int xFrom = imax(0, cx - 1), xTo = imin(2 * (width - 16), cx + 1);
    const int yFrom = imax(0, cy - 1), yTo = imin(2 * (height - h), cy + 1);
    uint32_t best = kStartDistance;
    // The full-sample position is the answer if no candidate gets below the start distance.
    x2 = cx;
    y2 = cy;
    if (xFrom == cx - 1 && xTo == cx + 1 && yFrom == cy - 1 && yTo == cy + 1 && qkz_pixel::useSimd()) {
        // All nine positions inside the picture: their exact sums in one pass over the rows, then
        // the same choice in the same order.
        uint32_t sums[9];
        qkz_pixel::halfSampleSads(reconRef + static_cast<ptrdiff_t>(bj) * stride + bi, stride, block, h, sums);
        for (int n = 0; n < 9; ++n) {
            if (sums[n] < best) {
                best = sums[n];
                // The sums are ordered row by row, as the loops below run: n = 5 gives cx + 1 and
                // cy. Both paths replace the best only on a strictly smaller error, so a tie goes
                // to the earlier candidate, which may be the upper left one rather than the
                // centre.
                x2 = cx - 1 + n % 3;
                y2 = cy - 1 + n / 3;
                if (best == 0) return 0;
            }
        }
        return best;
    }
    for (int hy = yFrom; hy <= yTo; ++hy) {
        for (int hx = xFrom; hx <= xTo; ++hx) {
            // The whole-sample part of the position goes into the pointer and the low bits select
            // the interpolation. Passing best as the limit lets a losing candidate stop early.
            const uint32_t e = computeBlockError(reconRef + static_cast<ptrdiff_t>(hy >> 1) * stride + (hx >> 1), stride,
                                                 block, 16, hx & 1, hy & 1, h, best);
            if (e < best) {
                best = e;
                x2 = hx;
                y2 = hy;
                if (e == 0) return 0;
            }
        }
    }
    return best;
}

// Field half-sample position of a field block and the plane pointer of reference field f.
inline const uint8_t* fieldAt(const uint8_t* plane, int width, int field, int x2, int y2) {
    return plane + static_cast<ptrdiff_t>(field) * width + static_cast<ptrdiff_t>(y2 >> 1) * 2 * width + (x2 >> 1);
}

inline const uint8_t* frameAt(const uint8_t* plane, int width, int x2, int y2) {
    return plane + static_cast<ptrdiff_t>(y2 >> 1) * width + (x2 >> 1);
}

// ((m v + (v > 0)) >> 1): the standard's scaling of a dual-prime vector component.
inline int dualScale(int v, int m) { return (m * v + (v > 0 ? 1 : 0)) >> 1; }

// (2x + 1) / 3 rounded toward zero on the magnitude: the base vector behind an opposite-parity one.
inline int twoThirds(int x) { return x >= 0 ? (2 * x + 1) / 3 : -((-2 * x + 1) / 3); }

}  // namespace

namespace qkz_enc {

namespace {

// The best full-sample position of a search so far: each position measured against the current
// block, the distance cut short once it passes the best, a tie keeping the earlier position.
struct BestPosition {
    const uint8_t* sourceRef;
    int stride;
    const uint8_t* block;
    int h;
    SearchTrace* trace;
    // Whole-sample position, not a vector. It must start at a position inside the picture, because
    // it is what gets refined if no measurement improves on the start distance.
    int bi, bj;
    uint32_t best = kStartDistance;
    bool simd = qkz_pixel::useSimd();

    // Does no bounds check: the caller passes only positions whose whole block lies inside the
    // reference. The strict comparison makes the order of calls part of the result, so reordering
    // a search's positions can change the vectors chosen.
    void measure(int x, int y) {
        if (trace) ++trace->positions;
        const uint32_t e =
            fullSampleDistance(sourceRef + static_cast<ptrdiff_t>(y) * stride + x, stride, block, h, best, simd);
        if (e < best) {
            best = e;
            bi = x;
            bj = y;
        }
    }
};

}  // namespace

// Searches the whole window in square rings growing outward from (i0, j0), then refines the winner
// on the reconstruction. Since a tie keeps the earlier position, an equal match in a nearer ring
// wins. The results x2 and y2 are positions in the reference in half samples, from which callers
// subtract the block's own position to get a vector; the returned error is that of the refinement,
// not of the search on the source.
uint32_t fullSearch(const uint8_t* sourceRef, const uint8_t* reconRef, const uint8_t* current, int stride, int i0,
                    int j0, int sx, int sy, int h, int width, int height, int& x2, int& y2,
                    SearchTrace* trace) {
    // The window is cut at the picture's edges: i0 = 0 with sx = 15 leaves 0 to 15, not -15 to 15.
    const int xlo = imax(0, i0 - sx), xhi = imin(width - 16, i0 + sx);
    const int ylo = imax(0, j0 - sy), yhi = imin(height - h, j0 + sy);
    alignas(16) uint8_t block[16 * 16];
    copyBlock(block, current, stride, h);
    BestPosition p{sourceRef, stride, block, h, trace, imin(imax(i0, xlo), xhi), imin(imax(j0, ylo), yhi)};
    auto measure = [&](int x, int y) {
        // Rings are square while the window need not be, either because sx and sy differ or
        // because an edge cut it. Positions of a ring that stick out are dropped here, before they
        // could read outside the picture.
        if (x >= xlo && x <= xhi && y >= ylo && y <= yhi) p.measure(x, y);
    };
    const int rings = imax(sx, sy);
    measure(i0, j0);
    for (int l = 1; l <= rings && p.best != 0; ++l) {
        // A ring wholly outside the window: so are all larger ones.
        if (i0 - l < xlo && i0 + l > xhi && j0 - l < ylo && j0 + l > yhi) break;
        // Each ring starts at its upper left corner and walks right, down, left and up, 2 * l
        // positions per side, which visits every position once: 8 for l = 1, 16 for l = 2. The
        // last step ends on the corner it started from, which is not measured again.
        int x = i0 - l, y = j0 - l;
        static const int kDx[4] = {1, 0, -1, 0}, kDy[4] = {0, 1, 0, -1};
        for (int d = 0; d < 4 && p.best != 0; ++d) {
            for (int n = 0; n < 2 * l && p.best != 0; ++n) {
                measure(x, y);
                x += kDx[d];
                y += kDy[d];
            }
        }
    }
    return refineHalfSample(reconRef, block, stride, p.bi, p.bj, h, width, height, x2, y2);
}

// Measures nine points spread over the window, shrinks the window around the best one and repeats
// until both steps are zero or a perfect match turns up. It visits far fewer positions than the
// full search but can settle on a local minimum. The outputs have the same meaning as those of
// fullSearch.
uint32_t logarithmicSearch(const uint8_t* sourceRef, const uint8_t* reconRef, const uint8_t* current, int stride,
                           int i0, int j0, int sx, int sy, int h, int width, int height, int& x2, int& y2,
                           SearchTrace* trace) {
    const int xlo = imax(0, i0 - sx), xhi = imin(width - 16, i0 + sx);
    const int ylo = imax(0, j0 - sy), yhi = imin(height - h, j0 + sy);
    alignas(16) uint8_t block[16 * 16];
    copyBlock(block, current, stride, h);
    int l = xlo, r = xhi, t = ylo, b = yhi;
    int stepX = halveMotionVector(r - l), stepY = halveMotionVector(b - t);
    if (trace) {
        trace->firstHalfStepX = stepX;
        trace->firstHalfStepY = stepY;
    }
    // The start is the middle of the cut window, which differs from (i0, j0) near an edge: i0 = 0
    // with sx = 16 gives a window of 0 to 16 and a first centre of 8.
    BestPosition p{sourceRef, stride, block, h, trace, (l + r) / 2, (t + b) / 2};
    for (;;) {
        const int mx = (l + r) / 2, my = (t + b) / 2;
        // Middle, left, right, top, bottom, then the four corners. The order settles ties, so the
        // middle is preferred to the sides and the sides to the corners.
        const int px[9] = {mx, l, r, mx, mx, l, r, l, r};
        const int py[9] = {my, my, my, t, b, t, t, b, b};
        for (int n = 0; n < 9 && p.best != 0; ++n) {
            // The best position so far cannot improve on itself: measuring it again (the middle
            // of every window after the first) changes nothing.
            if (p.best != kStartDistance && px[n] == p.bi && py[n] == p.bj) continue;
            p.measure(px[n], py[n]);
        }
        if (p.best == 0) break;
        const int nx = halveMotionVector(stepX), ny = halveMotionVector(stepY);
        int nl, nr, nt, nb;
        // A best point on an edge keeps the new window against that edge, so that it does not
        // reach outside the old one; otherwise the window is centred on the point. For l = 0, r =
        // 32, stepX = 16 and nx = 8, a best of 32 gives 16 to 32 and a best of 16 gives 8 to 24.
        if (p.bi == l) nl = l, nr = l + stepX;
        else if (p.bi == r) nl = r - stepX, nr = r;
        else nl = p.bi - nx, nr = p.bi + nx;
        if (p.bj == t) nt = t, nb = t + stepY;
        else if (p.bj == b) nt = b - stepY, nb = b;
        else nt = p.bj - ny, nb = p.bj + ny;
        // The new window lies inside the old one; the clamp only guards the picture.
        l = imin(imax(nl, xlo), xhi);
        r = imin(imax(nr, xlo), xhi);
        t = imin(imax(nt, ylo), yhi);
        b = imin(imax(nb, ylo), yhi);
        stepX = nx;
        stepY = ny;
        if (stepX == 0 && stepY == 0) break;
    }
    return refineHalfSample(reconRef, block, stride, p.bi, p.bj, h, width, height, x2, y2);
}

// Measures a few likely displacements and then only the neighbourhood of the best of them. The
// seeds are pairs of x and y in whole samples relative to (i0, j0), and those past kMaxSearchSeeds
// are ignored. The outputs have the same meaning as those of fullSearch.
uint32_t seededSearch(const uint8_t* sourceRef, const uint8_t* reconRef, const uint8_t* current, int stride, int i0,
                      int j0, int sx, int sy, int h, int width, int height, const int* seeds, int seedCount, int& x2,
                      int& y2, SearchTrace* trace) {
    const int xlo = imax(0, i0 - sx), xhi = imin(width - 16, i0 + sx);
    const int ylo = imax(0, j0 - sy), yhi = imin(height - h, j0 + sy);
    alignas(16) uint8_t block[16 * 16];
    copyBlock(block, current, stride, h);
    BestPosition p{sourceRef, stride, block, h, trace, imin(imax(i0, xlo), xhi), imin(imax(j0, ylo), yhi)};
    // The zero vector, then the seeds moved into the window; a seed that lands where an earlier
    // one did is not measured again, and a tie keeps the earlier one.
    int tried[2 * (kMaxSearchSeeds + 1)];
    int triedCount = 0;
    // Round -1 stands for the zero vector, which is why tried has room for one pair more than the
    // seeds.
    for (int n = -1; n < seedCount && n < kMaxSearchSeeds && p.best != 0; ++n) {
        const int x = imin(imax(i0 + (n < 0 ? 0 : seeds[2 * n]), xlo), xhi);
        const int y = imin(imax(j0 + (n < 0 ? 0 : seeds[2 * n + 1]), ylo), yhi);
        bool seen = false;
        for (int t = 0; t < triedCount && !seen; ++t) seen = tried[2 * t] == x && tried[2 * t + 1] == y;
        if (seen) continue;
        tried[2 * triedCount] = x;
        tried[2 * triedCount + 1] = y;
        ++triedCount;
        p.measure(x, y);
    }
    // The nine-point pattern around the best seed with steps 4, 2 and 1: the eight outer points
    // of each step, those inside the window, in the order of the logarithmic search.
    for (int step = 4; step >= 1 && p.best != 0; step /= 2) {
        // The centre is fixed for the whole step although measure moves p.bi and p.bj on the way;
        // a better point becomes the centre of the next, smaller step. The pattern can thus move
        // at most 4 + 2 + 1 = 7 samples from the best seed in each direction.
        const int cx = p.bi, cy = p.bj;
        const int px[8] = {cx - step, cx + step, cx, cx, cx - step, cx + step, cx - step, cx + step};
        const int py[8] = {cy, cy, cy - step, cy + step, cy - step, cy - step, cy + step, cy + step};
        for (int n = 0; n < 8 && p.best != 0; ++n) {
            if (px[n] < xlo || px[n] > xhi || py[n] < ylo || py[n] > yhi) continue;
            p.measure(px[n], py[n]);
        }
    }
    return refineHalfSample(reconRef, block, stride, p.bi, p.bj, h, width, height, x2, y2);
}

}  // namespace qkz_enc

// Decides the prediction of each macroblock in raster order. The order matters to the seeded
// search: blockSearch takes vectors from the left and upper neighbours, which must already have
// been searched in this picture.
void QKZ_VideoEncoder::motionEstimation() {
    for (int j = 0, k = 0; j < s.mbHeight; ++j)
        for (int i = 0; i < s.mbWidth; ++i, ++k) frameMotionEstimation(16 * i, 16 * j, s.mbinfo[k]);
}

// Runs one search and, in the fast mode, remembers its vector for later ones. A kind names one
// pairing of reference and field, numbered by frameFieldSearch, and vectors are shared only within
// a kind, since field and frame displacements have different vertical units. For field kinds
// stride is doubled and height is that of one field.
uint32_t QKZ_VideoEncoder::blockSearch(int kind, int k, const uint8_t* sourceRef, const uint8_t* reconRef,
                                       const uint8_t* cur, int stride, int i0, int j0, int sx, int sy, int h,
                                       int height, int& x2, int& y2) {
    const int w = s.width;
    // The full search neither reads nor updates the remembered vectors.
    if (!s.fastMotionSearch)
        return qkz_enc::fullSearch(sourceRef, reconRef, cur, stride, i0, j0, sx, sy, h, w, height, x2, y2, nullptr);
    constexpr int kinds = QKZ_EncoderState::kSearchKinds;
    // On first use, or when the number of macroblocks has changed, the old entries no longer
    // belong to the same places, so everything is forgotten and the first macroblock starts from
    // the zero vector alone.
    if (s.searchKept.size() != size_t(s.mbCount) * kinds) {
        s.searchVectors.assign(size_t(s.mbCount) * kinds * 2, 0);
        s.searchKept.assign(size_t(s.mbCount) * kinds, 0);
    }
    int seeds[2 * qkz_enc::kMaxSearchSeeds];
    int count = 0;
    // Appends the remembered vector of macroblock m, if it has one. At most three are added below;
    // a further source needs kMaxSearchSeeds to be large enough, because seeds is not checked
    // here.
    auto seedFrom = [&](int m) {
        const size_t at = size_t(m) * kinds + size_t(kind);
        if (!s.searchKept[at]) return;
        seeds[2 * count] = s.searchVectors[2 * at];
        seeds[2 * count + 1] = s.searchVectors[2 * at + 1];
        ++count;
    };
    // In the first column k - 1 would be the end of the row above, and in the first row there is
    // no upper neighbour.
    if (k % s.mbWidth > 0) seedFrom(k - 1);
    if (k >= s.mbWidth) seedFrom(k - s.mbWidth);
    seedFrom(k);  // still the previous picture's
    const uint32_t d = qkz_enc::seededSearch(sourceRef, reconRef, cur, stride, i0, j0, sx, sy, h, w, height, seeds,
                                             count, x2, y2, nullptr);
    const size_t at = size_t(k) * kinds + size_t(kind);
    // Kept relative to the block, so that it can be applied at another macroblock, and in whole
    // samples, rounded down: i0 = 32 and x2 = 61 store 30 - 32 = -2. This has to follow the
    // seeding, which still needs the old entry of k.
    s.searchVectors[2 * at] = (x2 >> 1) - i0;
    s.searchVectors[2 * at + 1] = (y2 >> 1) - j0;
    s.searchKept[at] = 1;
    return d;
}

// Searches one reference for the frame macroblock and for each of its two fields in each of the
// two reference fields, five searches in all. The four field results are kept besides the chosen
// ones because the dual-prime estimate starts from them.
void QKZ_VideoEncoder::frameFieldSearch(const QKZ_EncFrame& sourceRef, const QKZ_EncFrame& reconRef, int i, int j,
                                        int sx, int sy, QKZ_EncFieldSearch& out) {
    const int w = s.width, H = s.height;
    const uint8_t* cur = s.curSrc->plane[0] + static_cast<ptrdiff_t>(j) * w + i;
    const int k = (j / 16) * s.mbWidth + i / 16;
    // Kinds 0 to 4 belong to the old reference and 5 to 9 to the new one: the frame search first,
    // then the field pairs. The reference is recognised by its address, so sourceRef has to be
    // s.oldSrc itself; a copy of it would be filed under the new reference.
    const int base = &sourceRef == &s.oldSrc ? 0 : 5;
    out.frameDistance = blockSearch(base, k, sourceRef.plane[0], reconRef.plane[0], cur, w, i, j, sx, sy, 16, H,
                                    out.frameX2, out.frameY2);
    for (int f = 0; f < 2; ++f) {
        for (int r = 0; r < 2; ++r) {
            // A field is searched as a picture of half the height: its plane starts at line r, its
            // stride is 2 * w, and row, vertical range and height are halved. For j = 48 and H =
            // 480 the block is at field row 24 of 240.
            out.allDistance[f][r] =
                blockSearch(base + 1 + 2 * f + r, k, sourceRef.plane[0] + r * w, reconRef.plane[0] + r * w,
                            cur + f * w, 2 * w, i, j / 2, sx, sy / 2, 8, H / 2, out.allX2[f][r], out.allY2[f][r]);
        }
        // The top field takes the bottom reference field only when strictly better, the bottom
        // field takes it on a tie too: ties stay with the same parity.
        const bool bottom = f == 0 ? out.allDistance[f][1] < out.allDistance[f][0]
                                   : out.allDistance[f][1] <= out.allDistance[f][0];
        out.fieldSel[f] = bottom ? 1 : 0;
        out.fieldX2[f] = out.allX2[f][out.fieldSel[f]];
        out.fieldY2[f] = out.allY2[f][out.fieldSel[f]];
    }
    // Two blocks of 16 x 8 cover the same 256 samples as the frame block, so this sum compares
    // directly with frameDistance.
    out.fieldDistance = out.allDistance[0][out.fieldSel[0]] + out.allDistance[1][out.fieldSel[1]];
}

// Takes the field search results as base vectors, tries the nine small differentials on each, and
// keeps the combination with the least squared error over both fields. Each field is predicted by
// averaging a same-parity and an opposite-parity reference block. out.found stays false if no
// combination lies inside the picture.
void QKZ_VideoEncoder::dualPrimeFrameEstimate(int i, int j, const QKZ_EncFieldSearch& fw, QKZ_EncDualPrime& out) {
    out = QKZ_EncDualPrime();
    const int w = s.width, H = s.height;
    const int tff = s.topFieldFirst;
    const uint8_t* ref = s.oldRef.plane[0];
    const uint8_t* cur = s.curSrc->plane[0] + static_cast<ptrdiff_t>(j) * w + i;
    auto inside = [&](int vx, int vy) {
        // The block's field row is j / 2, so in field half samples it is at j, and the last row
        // allowed is 2 * (H / 2 - 8) = H - 16.
        const int x = 2 * i + vx, y = j + vy;
        return x >= 0 && x <= 2 * (w - 16) && y >= 0 && y <= H - 16;
    };
    // The opposite-parity vectors of base (vx, vy) with differential (dx, dy): the top field's
    // from the bottom reference field, the bottom field's from the top one.
    auto derive = [&](int vx, int vy, int dx, int dy, int* top, int* bottom) {
        // The same-parity reference is two field periods away, the opposite one is one or three,
        // depending on which field comes first; hence the scaling by m / 2. With the top field
        // first, vx = 6 gives 3 for the top field and 9 for the bottom one. The 1 taken from or
        // added to the vertical component makes up for the offset between the lines of the two
        // fields.
        const int mTop = tff ? 1 : 3, mBottom = tff ? 3 : 1;
        top[0] = dualScale(vx, mTop) + dx;
        top[1] = dualScale(vy, mTop) + dy - 1;
        bottom[0] = dualScale(vx, mBottom) + dx;
        bottom[1] = dualScale(vy, mBottom) + dy + 1;
    };
    for (int q = 0; q < 2; ++q) {
        for (int p = 0; p < 2; ++p) {
            int vx = fw.allX2[q][p] - 2 * i;
            int vy = fw.allY2[q][p] - j;  // field half samples of the field row j / 2
            if (p != q) {
                // Of the two opposite-parity searches only the one spanning three field periods is
                // used, the one derive scales by 3. Its vector is turned back into a base vector:
                // the vertical offset is undone first, then the scale, so that vx = 9 becomes 6,
                // which derive scales to 9 again.
                if (tff != q) continue;
                vy += q == 0 ? 1 : -1;
                vx = twoThirds(vx);
                vy = twoThirds(vy);
            }
            if (!inside(vx, vy)) continue;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    int top[2], bottom[2];
                    derive(vx, vy, dx, dy, top, bottom);
                    // Both derived blocks must lie inside the picture as well, since the
                    // differential and the scaling can push them out even when the base block
                    // fits.
                    if (!inside(top[0], top[1]) || !inside(bottom[0], bottom[1])) continue;
                    const int bx = 2 * i + vx, by = j + vy;
                    const int tx = 2 * i + top[0], ty = j + top[1];
                    const int ux = 2 * i + bottom[0], uy = j + bottom[1];
                    // Each field: same parity first, opposite parity second.
                    const uint32_t e =
                        qkz_pixel::bidirectionalSquaredError(tx & 1, bx & 1, 2 * w, fieldAt(ref, w, 0, bx, by), fieldAt(ref, w, 1, tx, ty),
                                          cur, by & 1, ty & 1, 8) +
                        qkz_pixel::bidirectionalSquaredError(ux & 1, bx & 1, 2 * w, fieldAt(ref, w, 1, bx, by), fieldAt(ref, w, 0, ux, uy),
                                          cur + w, by & 1, uy & 1, 8);
                    // The first candidate is taken whatever its error, so the initial squaredError
                    // plays no part; after that a tie keeps the earlier one.
                    if (!out.found || e < out.squaredError) {
                        out.found = true;
                        out.squaredError = e;
                        out.mvx = vx;
                        out.mvy = vy;
                        out.dmv[0] = dx;
                        out.dmv[1] = dy;
                    }
                }
            }
        }
    }
    if (!out.found) return;
    int top[2], bottom[2];
    derive(out.mvx, out.mvy, out.dmv[0], out.dmv[1], top, bottom);
    const int bx = 2 * i + out.mvx, by = j + out.mvy;
    const int tx = 2 * i + top[0], ty = j + top[1];
    const int ux = 2 * i + bottom[0], uy = j + bottom[1];
    // The winner was chosen by squared error, but the caller weighs it against the searches'
    // distances, so it is measured once more with bidirSAD. Mind the argument order: the
    // horizontal half-sample flags name the second reference first, while the pointers and the
    // vertical flags name the first one first.
    out.distance = bidirSAD(tx & 1, bx & 1, 2 * w, fieldAt(ref, w, 0, bx, by), fieldAt(ref, w, 1, tx, ty), cur, by & 1,
                            ty & 1, 8) +
                   bidirSAD(ux & 1, bx & 1, 2 * w, fieldAt(ref, w, 1, bx, by), fieldAt(ref, w, 0, ux, uy), cur + w,
                            by & 1, uy & 1, 8);
}

namespace {

// The macroblock at (i, j) of the current picture, its errors against single-direction
// predictions from a reconstruction, and its vectors as the searches found them.
struct MacroblockPrediction {
    const uint8_t* cur;
    int w, i, j;
    // A reference, so the const setters below still write into the macroblock.
    QKZ_EncMacroblock& mb;

    uint32_t frameError(const uint8_t* ref, int x2, int y2) const {
        return halfPelSquaredError(16, cur, x2 & 1, frameAt(ref, w, x2, y2), w, y2 & 1);
    }
    uint32_t fieldError(const uint8_t* ref, const QKZ_EncFieldSearch& f) const {
        return halfPelSquaredError(8, cur, f.fieldX2[0] & 1, fieldAt(ref, w, f.fieldSel[0], f.fieldX2[0], f.fieldY2[0]),
                                   2 * w, f.fieldY2[0] & 1) +
               halfPelSquaredError(8, cur + w, f.fieldX2[1] & 1,
                                   fieldAt(ref, w, f.fieldSel[1], f.fieldX2[1], f.fieldY2[1]), 2 * w,
                                   f.fieldY2[1] & 1);
    }
    // Turns a half-sample position into a vector by subtracting the block's own. sDir is 0 for
    // forward and 1 for backward.
    void setFrame(int sDir, int x2, int y2) const {
        mb.MV[0][sDir][0] = x2 - 2 * i;
        mb.MV[0][sDir][1] = y2 - 2 * j;
    }
    void setField(int sDir, const QKZ_EncFieldSearch& f) const {
        for (int r = 0; r < 2; ++r) {
            mb.MV[r][sDir][0] = f.fieldX2[r] - 2 * i;
            // fieldY2 counts half samples of a field, whose block is at j, and the stored vertical
            // component is twice the difference. With j = 16 and fieldY2 = 19 the field vector is
            // 3 and 6 is stored.
            mb.MV[r][sDir][1] = 2 * f.fieldY2[r] - 2 * j;
            mb.mvFieldSel[r][sDir] = f.fieldSel[r];
        }
    }
};

}  // namespace

// Sets the macroblock up as intra with zero vectors and leaves it to the P or B estimation to
// replace that. Those rely on this start: when they decide for intra they return without setting
// the type. Afterwards mb.var holds the variance of an intra macroblock or the squared prediction
// error of any other.
void QKZ_VideoEncoder::frameMotionEstimation(int i, int j, QKZ_EncMacroblock& mb) {
    const int w = s.width;
    const uint8_t* cur = s.curSrc->plane[0] + static_cast<ptrdiff_t>(j) * w + i;
    mb.macroblockType = qkz_enc::kMbIntra;
    mb.motionType = 2;
    mb.skipped = 0;
    std::memset(mb.MV, 0, sizeof mb.MV);
    std::memset(mb.mvFieldSel, 0, sizeof mb.mvFieldSel);
    mb.dmvector[0] = mb.dmvector[1] = 0;
    const int var = int(qkz_pixel::variance16x16(cur, w));
    mb.var = var;
    if (s.pictType == QKZ_PICTURE_I) return;
    if (s.pictType == QKZ_PICTURE_P)
        forwardMotionEstimation(i, j, var, mb);
    else
        bidirMotionEstimation(i, j, var, mb);
}

// Chooses the prediction by distance, measures its squared error on the reconstruction, and then
// decides in a fixed order: intra first, then the zero vector, and only then the vector found.
void QKZ_VideoEncoder::forwardMotionEstimation(int i, int j, int var, QKZ_EncMacroblock& mb) {
    const int w = s.width, H = s.height;
    const uint8_t* cur = s.curSrc->plane[0] + static_cast<ptrdiff_t>(j) * w + i;
    const MacroblockPrediction p{cur, w, i, j, mb};
    const int k = (j / 16) * s.mbWidth + i / 16;
    const uint8_t* oldRef = s.oldRef.plane[0];
    uint32_t error;
    if (!s.framePredFrameDct) {
        QKZ_EncFieldSearch f;
        frameFieldSearch(s.oldSrc, s.oldRef, i, j, s.sxf, s.syf, f);
        QKZ_EncDualPrime dp;
        if (s.M == 1) dualPrimeFrameEstimate(i, j, f, dp);
        // Dual prime has to be strictly better than both others and field prediction strictly
        // better than frame prediction, so a tie falls to the frame mode, motion type 2 as already
        // set.
        if (dp.found && dp.distance < f.frameDistance && dp.distance < f.fieldDistance) {
            mb.motionType = 3;
            mb.MV[0][0][0] = dp.mvx;
            // Doubled to the same vertical unit that setField stores.
            mb.MV[0][0][1] = 2 * dp.mvy;
            mb.dmvector[0] = dp.dmv[0];
            mb.dmvector[1] = dp.dmv[1];
            error = dp.squaredError;
        } else if (f.fieldDistance < f.frameDistance) {
            mb.motionType = 1;
            p.setField(0, f);
            error = p.fieldError(oldRef, f);
        } else {
            p.setFrame(0, f.frameX2, f.frameY2);
            error = p.frameError(oldRef, f.frameX2, f.frameY2);
        }
    } else {
        int x2 = 0, y2 = 0;
        // The returned distance is not needed, as no other mode competes here.
        blockSearch(0, k, s.oldSrc.plane[0], oldRef, cur, w, i, j, s.sxf, s.syf, 16, H, x2, y2);
        p.setFrame(0, x2, y2);
        error = p.frameError(oldRef, x2, y2);
    }
    // Intra needs both conditions: an error of 3500 against a variance of 3000 goes intra, while
    // an error of 2000 is kept even against a variance of 500. The vectors written above must be
    // cleared again, and mb.var still holds the variance.
    if (error > uint32_t(var) && error >= kIntraFloor) {
        mb.motionType = 2;
        std::memset(mb.MV, 0, sizeof mb.MV);
        std::memset(mb.mvFieldSel, 0, sizeof mb.mvFieldSel);
        mb.dmvector[0] = mb.dmvector[1] = 0;
        return;
    }
    const uint32_t ez = halfPelSquaredError(16, cur, 0, oldRef + static_cast<ptrdiff_t>(j) * w + i, w, 0);
    // The zero vector is preferred while its error is at most a quarter larger, as it has no
    // vector to code: with an error of 4000 it is taken up to 5000. Below the floor it is taken
    // whatever the other error is.
    if (4 * uint64_t(ez) <= 5 * uint64_t(error) || ez < kIntraFloor) {
        mb.macroblockType = 0;
        mb.motionType = 2;
        std::memset(mb.MV, 0, sizeof mb.MV);
        std::memset(mb.mvFieldSel, 0, sizeof mb.mvFieldSel);
        mb.dmvector[0] = mb.dmvector[1] = 0;
        mb.var = int(ez);
        return;
    }
    mb.macroblockType = qkz_enc::kMbForward;
    mb.var = int(error);
}

// Forward and backward vectors are searched independently, and the interpolated prediction simply
// averages the two blocks found. With field prediction allowed, six candidates compete by distance
// and the winner's squared error is measured afterwards; otherwise three compete by squared error
// directly.
void QKZ_VideoEncoder::bidirMotionEstimation(int i, int j, int var, QKZ_EncMacroblock& mb) {
    const int w = s.width, H = s.height;
    const uint8_t* cur = s.curSrc->plane[0] + static_cast<ptrdiff_t>(j) * w + i;
    const MacroblockPrediction p{cur, w, i, j, mb};
    const int k = (j / 16) * s.mbWidth + i / 16;
    const uint8_t* oldRef = s.oldRef.plane[0];
    const uint8_t* newRef = s.newRef.plane[0];
    uint32_t error;
    int type;
    if (!s.framePredFrameDct) {
        QKZ_EncFieldSearch f, b;
        frameFieldSearch(s.oldSrc, s.oldRef, i, j, s.sxf, s.syf, f);
        frameFieldSearch(s.newSrc, s.newRef, i, j, s.sxb, s.syb, b);
        const uint8_t* fp = frameAt(oldRef, w, f.frameX2, f.frameY2);
        const uint8_t* bp = frameAt(newRef, w, b.frameX2, b.frameY2);
        const uint32_t dfri =
            bidirSAD(b.frameX2 & 1, f.frameX2 & 1, w, fp, bp, cur, f.frameY2 & 1, b.frameY2 & 1, 16);
        uint32_t dfldi = 0, efldi = 0;
        for (int r = 0; r < 2; ++r) {
            const uint8_t* ff = fieldAt(oldRef, w, f.fieldSel[r], f.fieldX2[r], f.fieldY2[r]);
            const uint8_t* bf = fieldAt(newRef, w, b.fieldSel[r], b.fieldX2[r], b.fieldY2[r]);
            dfldi += bidirSAD(b.fieldX2[r] & 1, f.fieldX2[r] & 1, 2 * w, ff, bf, cur + r * w, f.fieldY2[r] & 1,
                              b.fieldY2[r] & 1, 8);
        }
        const uint32_t dfrf = f.frameDistance, dfldf = f.fieldDistance, dfrb = b.frameDistance,
                       dfldb = b.fieldDistance;
        bool field;
        // Each branch counts on the earlier ones having failed and compares only with the
        // candidates after it. Being strict, the comparisons pass a tie on: if dfri and dfldi are
        // both 900 and the rest larger, the field version is taken.
        if (dfri < dfldi && dfri < dfrf && dfri < dfldf && dfri < dfrb && dfri < dfldb) {
            type = qkz_enc::kMbForward | qkz_enc::kMbBackward;
            field = false;
            error = qkz_pixel::bidirectionalSquaredError(b.frameX2 & 1, f.frameX2 & 1, w, fp, bp, cur, f.frameY2 & 1, b.frameY2 & 1, 16);
        } else if (dfldi < dfrf && dfldi < dfldf && dfldi < dfrb && dfldi < dfldb) {
            type = qkz_enc::kMbForward | qkz_enc::kMbBackward;
            field = true;
            for (int r = 0; r < 2; ++r) {
                const uint8_t* ff = fieldAt(oldRef, w, f.fieldSel[r], f.fieldX2[r], f.fieldY2[r]);
                const uint8_t* bf = fieldAt(newRef, w, b.fieldSel[r], b.fieldX2[r], b.fieldY2[r]);
                efldi += qkz_pixel::bidirectionalSquaredError(b.fieldX2[r] & 1, f.fieldX2[r] & 1, 2 * w, ff, bf, cur + r * w,
                                           f.fieldY2[r] & 1, b.fieldY2[r] & 1, 8);
            }
            error = efldi;
        } else if (dfrf < dfldf && dfrf < dfrb && dfrf < dfldb) {
            type = qkz_enc::kMbForward;
            field = false;
            error = p.frameError(oldRef, f.frameX2, f.frameY2);
        } else if (dfldf < dfrb && dfldf < dfldb) {
            type = qkz_enc::kMbForward;
            field = true;
            error = p.fieldError(oldRef, f);
        } else {
            type = qkz_enc::kMbBackward;
            // On a tie between the two backward candidates the field one is taken.
            field = !(dfrb < dfldb);
            error = field ? p.fieldError(newRef, b) : p.frameError(newRef, b.frameX2, b.frameY2);
        }
        if (field) {
            mb.motionType = 1;
            if (type & qkz_enc::kMbForward) p.setField(0, f);
            if (type & qkz_enc::kMbBackward) p.setField(1, b);
        } else {
            if (type & qkz_enc::kMbForward) p.setFrame(0, f.frameX2, f.frameY2);
            if (type & qkz_enc::kMbBackward) p.setFrame(1, b.frameX2, b.frameY2);
        }
    } else {
        int fx = 0, fy = 0, bx = 0, by = 0;
        blockSearch(0, k, s.oldSrc.plane[0], oldRef, cur, w, i, j, s.sxf, s.syf, 16, H, fx, fy);
        blockSearch(5, k, s.newSrc.plane[0], newRef, cur, w, i, j, s.sxb, s.syb, 16, H, bx, by);
        const uint8_t* fp = frameAt(oldRef, w, fx, fy);
        const uint8_t* bp = frameAt(newRef, w, bx, by);
        const uint32_t ef = p.frameError(oldRef, fx, fy), eb = p.frameError(newRef, bx, by);
        const uint32_t ei = qkz_pixel::bidirectionalSquaredError(bx & 1, fx & 1, w, fp, bp, cur, fy & 1, by & 1, 16);
        // Forward wins its ties, and interpolation must be strictly better than backward: with ef
        // = 5000 and eb = ei = 4000 the macroblock is predicted backward only.
        if (ef <= eb && ef <= ei) {
            type = qkz_enc::kMbForward;
            error = ef;
        } else if (ei < eb) {
            type = qkz_enc::kMbForward | qkz_enc::kMbBackward;
            error = ei;
        } else {
            type = qkz_enc::kMbBackward;
            error = eb;
        }
        // Only the directions in use get a vector; the other one stays at the zeros set by
        // frameMotionEstimation.
        if (type & qkz_enc::kMbForward) p.setFrame(0, fx, fy);
        if (type & qkz_enc::kMbBackward) p.setFrame(1, bx, by);
    }
    // The same test as for P pictures. The type is assigned only after it, so a macroblock
    // returning here is still marked intra.
    if (error > uint32_t(var) && error >= kIntraFloor) {
        mb.motionType = 2;
        std::memset(mb.MV, 0, sizeof mb.MV);
        std::memset(mb.mvFieldSel, 0, sizeof mb.mvFieldSel);
        return;
    }
    mb.macroblockType = type;
    mb.var = int(error);
}
