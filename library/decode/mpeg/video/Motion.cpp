/*
 * Chooses afresh how a macroblock is predicted from the luminance of its references.
 * estimateMotion turns the f codes into search ranges, estimate reduces them to one per direction,
 * and frame_ME passes the macroblock to the P or the B decision. These gather candidates, by
 * searching or by measuring the vectors already present, and test the winner against the block's
 * own variance. Positions stay absolute, in half samples of the plane, until storeVectors makes
 * them relative to the macroblock. The result lands in the macroblock; true means predicted, false
 * intra.
 */
#include "decode/mpeg/video/Motion.h"
#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "kernel/ErrorStack.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "decode/pixel/BlockError.h"
#include "decode/pixel/EncoderKernels.h"

// logSearch ends because 1 becomes 0 here: a step of 15 shrinks to 8, 4, 2, 1 and then 0. Rounding
// 1 up instead would keep its loop running for good.
int halveMotionVector(int v) { return v >= 2 ? (v + 1) / 2 : v / 2; }

namespace {

// One formula serves the four half-sample cases, because a clear flag makes its offset zero and
// the samples repeat. With no flag it is (4A + 2) >> 2 = A; with one flag it is (2A + 2B + 2) >>
// 2, the same as (A + B + 1) >> 1. The column to the right or the row below is read only when its
// flag is set.
inline int fourPoint(const uint8_t* a, int xHalf, int yHalf, int stride, int c) {
    const int b = xHalf ? 1 : 0;
    const int d = yHalf ? stride : 0;
    return (a[c] + a[c + b] + a[c + d] + a[c + b + d] + 2) >> 2;
}

}  // namespace

uint32_t halfPelSquaredError(int rows, const uint8_t* current, int xHalf, const uint8_t* reference, int stride,
                             int yHalf) {
    return qkz_pixel::halfSampleSquaredError(rows, current, xHalf, reference, stride, yHalf);
}

uint32_t bidirSAD(int secondXHalf, int firstXHalf, int stride, const uint8_t* first, const uint8_t* second,
                  const uint8_t* current, int firstYHalf, int secondYHalf, int rows) {
    uint32_t sum = 0;
    for (int r = 0; r < rows; ++r) {
        const ptrdiff_t o = static_cast<ptrdiff_t>(r) * stride;
        for (int c = 0; c < 16; ++c) {
            const int p1 = fourPoint(first + o, firstXHalf, firstYHalf, stride, c);
            const int p2 = fourPoint(second + o, secondXHalf, secondYHalf, stride, c);
            // Each prediction is rounded first and their mean is rounded up again: p1 = 10 and p2
            // = 11 give 11. Merging the two roundings into one would change the errors.
            sum += static_cast<uint32_t>(std::abs(((p1 + p2 + 1) >> 1) - current[o + c]));
        }
    }
    return sum;
}

// Each round tests the centre, edges and corners of a window, then places a window of about half
// the size at the best point so far. When both steps have reached zero, the half-sample neighbours
// of the winner are tried. It is a descent, not a full search, so a better position between the
// tested points can be missed.
uint32_t QKZ_Motion::logSearch(const uint8_t* current, int stride, const uint8_t* reference, int x, int y, int rangeX,
                   int rangeY, int height, int planeWidth, int planeHeight, int& x2, int& y2) {
    // The window is cut so that the whole block stays in the plane: x = 0 with range 15 gives 0 to
    // 15, not -15 to 15. The outer max keeps the upper limit from falling below the lower one,
    // which std::clamp requires further down.
    const int limitX0 = std::max(0, x - rangeX), limitX1 = std::max(limitX0, std::min(x + rangeX, planeWidth - 16));
    const int limitY0 = std::max(0, y - rangeY), limitY1 = std::max(limitY0, std::min(y + rangeY, planeHeight - height));
    int xmin = limitX0, xmax = limitX1, ymin = limitY0, ymax = limitY1;

    alignas(16) uint8_t block[16 * 16];
    // The copy has room for 16 rows, so a larger height is cut to that.
    const int rows = std::min(height, 16);
    for (int r = 0; r < rows; ++r) std::memcpy(block + 16 * r, current + static_cast<ptrdiff_t>(r) * stride, 16);

    // The middle of the window is the result if no candidate gets below this starting error.
    uint32_t best = kNoCandidateError;
    int bx = (xmin + xmax) / 2, by = (ymin + ymax) / 2;
    // The steps are half the window's extent. For a window of 0 to 30 the step is 15 and the next
    // one 8: a winner at the left edge leads to 0 to 15, a winner in the middle at 15 leads to 7
    // to 23.
    int sx = halveMotionVector(xmax - xmin), sy = halveMotionVector(ymax - ymin);
    auto at = [&](int px, int py, int xh, int yh, uint32_t limit) {
        return computeBlockError(reference + static_cast<ptrdiff_t>(py) * stride + px, stride, block, 16, xh, yh,
                                 rows, limit);
    };
    for (;;) {
        const int mx = (xmin + xmax) / 2, my = (ymin + ymax) / 2;
        // The centre comes first, then the edge middles, then the corners. As a candidate must be
        // strictly better to replace the best, the earlier one wins a tie, and flat areas stay at
        // the centre.
        const int px[9] = {mx, xmin, xmax, mx, mx, xmin, xmax, xmin, xmax};
        const int py[9] = {my, my, my, ymin, ymax, ymin, ymin, ymax, ymax};
        for (int i = 0; i < 9; ++i) {
            const uint32_t e = at(px[i], py[i], 0, 0, best);
            if (e < best) {
                best = e;
                bx = px[i];
                by = py[i];
                // Nothing can beat an error of zero, so the half-sample step is skipped; doubling
                // turns the whole-sample position into half samples.
                if (e == 0) {
                    x2 = 2 * bx;
                    y2 = 2 * by;
                    return 0;
                }
            }
        }
        const int sx2 = halveMotionVector(sx), sy2 = halveMotionVector(sy);
        int nx0, nx1, ny0, ny1;
        // A winner on an edge keeps that edge and takes the adjoining half of the window; one
        // inside is surrounded by the smaller step on both sides. The two axes are treated apart,
        // so a corner shrinks towards itself.
        if (bx == xmin) nx0 = xmin, nx1 = xmin + sx;
        else if (bx == xmax) nx0 = xmax - sx, nx1 = xmax;
        else nx0 = bx - sx2, nx1 = bx + sx2;
        if (by == ymin) ny0 = ymin, ny1 = ymin + sy;
        else if (by == ymax) ny0 = ymax - sy, ny1 = ymax;
        else ny0 = by - sy2, ny1 = by + sy2;
        // The new window always lies in the first one; the clamp only guards the plane.
        xmin = std::clamp(nx0, limitX0, limitX1);
        xmax = std::clamp(nx1, limitX0, limitX1);
        ymin = std::clamp(ny0, limitY0, limitY1);
        ymax = std::clamp(ny1, limitY0, limitY1);
        sx = sx2;
        sy = sy2;
        // One axis may reach step zero earlier than the other; the rounds go on until both have.
        if (sx2 == 0 && sy2 == 0) break;
    }

    int bestX2 = 2 * bx, bestY2 = 2 * by;
    const int cx = 2 * bx, cy = 2 * by;
    // A half position needs one more row or column than a whole one, so none is tried past the
    // last whole position. With a plane 240 rows high and a block of 16, cy = 448 is the last,
    // since 449 would read row 240. The search range is not applied here, so a result may lie half
    // a sample outside it.
    const int yFrom = cy > 0 ? cy - 1 : cy, yTo = cy < 2 * (planeHeight - height) ? cy + 1 : cy;
    const int xFrom = cx > 0 ? cx - 1 : cx, xTo = cx < 2 * (planeWidth - 16) ? cx + 1 : cx;
    for (int hy = yFrom; hy <= yTo; ++hy) {
        for (int hx = xFrom; hx <= xTo; ++hx) {
            // The shift gives the whole-sample position and the low bit the half flag: hx = 37 is
            // sample 18 plus a half.
            const uint32_t e = at(hx >> 1, hy >> 1, hx & 1, hy & 1, best);
            if (e < best) {
                best = e;
                bestX2 = hx;
                bestY2 = hy;
                if (e == 0) {
                    x2 = bestX2;
                    y2 = bestY2;
                    return 0;
                }
            }
        }
    }
    x2 = bestX2;
    y2 = bestY2;
    return best;
}

// ---------------------------------------------------------------------------------------------
// The decisions for one macroblock.

bool QKZ_Motion::zeroVectorCodedIntra = false;

namespace {

constexpr uint32_t kMissing = kMissingError;

inline int clampInt(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Expects positions that are not negative; the searches and the clamps in frame_calculate see to
// that. The half bits are dropped here and passed on separately by the callers.
inline const uint8_t* at2(const uint8_t* plane, int stride, int x2, int y2) {
    return plane + static_cast<ptrdiff_t>(y2 >> 1) * stride + (x2 >> 1);
}

// Squared error of a 16-wide block of `rows` at half-sample position (x2, y2).
inline uint32_t sse(const uint8_t* cur, const uint8_t* plane, int stride, int x2, int y2, int rows) {
    return halfPelSquaredError(rows, cur, x2 & 1, at2(plane, stride, x2, y2), stride, y2 & 1);
}

// Measures one position with the function the search uses, so that an existing vector and a
// searched one can be compared. The packed copy has rows 16 apart, and rows must not exceed 16.
inline uint32_t sad(const uint8_t* cur, const uint8_t* plane, int stride, int x2, int y2, int rows) {
    alignas(16) uint8_t block[16 * 16];
    for (int r = 0; r < rows; ++r) std::memcpy(block + 16 * r, cur + static_cast<ptrdiff_t>(r) * stride, 16);
    return computeBlockError(at2(plane, stride, x2, y2), stride, block, 16, x2 & 1, y2 & 1, rows, kMissing);
}

inline uint32_t bidirSse(const uint8_t* cur, const uint8_t* p1, int f2x, int f2y, const uint8_t* p2, int b2x, int b2y,
                         int stride, int rows) {
    // The x flags go in with the second reference first, while the pointers and the y flags keep
    // the usual order. Swapping them would interpolate each reference with the other's flag.
    return qkz_pixel::bidirectionalSquaredError(b2x & 1, f2x & 1, stride, at2(p1, stride, f2x, f2y),
                                                at2(p2, stride, b2x, b2y), cur, f2y & 1, b2y & 1, rows);
}

inline uint32_t bidirSad(const uint8_t* cur, const uint8_t* p1, int f2x, int f2y, const uint8_t* p2, int b2x, int b2y,
                         int stride, int rows) {
    return bidirSAD(b2x & 1, f2x & 1, stride, at2(p1, stride, f2x, f2y), at2(p2, stride, b2x, b2y), cur, f2y & 1,
                    b2y & 1, rows);
}

// Returns false so that a decision can end with "return makeIntra(mb)". The vectors keep their old
// values; the new type replaces the former flags altogether.
bool makeIntra(QKZ_Macroblock& mb) {
    mb.type = kMBIntra;
    mb.motionType = kMotionFrame;
    return false;
}

// Stores direction s's prediction of the macroblock at (bx, by) (frame: position; field:
// per-field positions and selects).
void storeVectors(QKZ_Macroblock& mb, int s, bool field, const QKZ_Motion::Candidates& c, int bx, int by) {
    using M = QKZ_Macroblock;
    const bool fullPel = s == 0 ? mb.coding->fullPelForward : mb.coding->fullPelBackward;
    if (!field) {
        // The macroblock's own position is 2 * bx in half samples, so bx = 32 and a winner at 69
        // give a vector of 5, two and a half samples to the right.
        int vx = c.frameX2 - 2 * bx, vy = c.frameY2 - 2 * by;
        // Full-pel vectors count whole samples, which is why frame_calculate doubles them again
        // when reading.
        if (fullPel) vx >>= 1, vy >>= 1;
        // Both vector slots get the frame vector, so a reader of either one sees the same motion.
        mb.vectors[M::vi(0, s, 0)] = mb.vectors[M::vi(1, s, 0)] = vx;
        mb.vectors[M::vi(0, s, 1)] = mb.vectors[M::vi(1, s, 1)] = vy;
    } else {
        for (int f = 0; f < 2; ++f) {
            mb.vectors[M::vi(f, s, 0)] = c.fieldX2[f] - 2 * bx;
            // Vertical field vectors are stored in frame units, twice the field's own. With by =
            // 16 and fieldY2 = 19 the stored value is 38 - 32 = 6; frame_calculate halves it to 3
            // and adds by to get 19 back. The horizontal component needs no such scaling.
            mb.vectors[M::vi(f, s, 1)] = 2 * c.fieldY2[f] - 2 * by;
            mb.fieldSelect[2 * f + s] = uint8_t(c.fieldSelect[f]);
        }
    }
}

// The squared error of the field prediction of candidates c (rows W apart in the frame).
uint32_t fieldSse(const uint8_t* cur, int W, const uint8_t* plane, const QKZ_Motion::Candidates& c) {
    // A field is reached by starting at row 0 or 1 and stepping 2 * W. Two fields of 8 rows cover
    // the same 256 samples as the frame block, so the sum can be weighed against a frame error.
    uint32_t e = 0;
    for (int f = 0; f < 2; ++f)
        e += sse(cur + static_cast<ptrdiff_t>(f) * W, plane + c.fieldSelect[f] * W, 2 * W, c.fieldX2[f], c.fieldY2[f], 8);
    return e;
}

// The bidirectional error of both fields, each from its selected reference fields, by the
// measure given (sum of absolute or of squared differences).
template <typename Measure>
uint32_t bidirFieldError(const uint8_t* cur, int W, const uint8_t* forward, const QKZ_Motion::Candidates& f,
                         const uint8_t* backward, const QKZ_Motion::Candidates& b, Measure measure) {
    uint32_t e = 0;
    for (int r = 0; r < 2; ++r)
        e += measure(cur + static_cast<ptrdiff_t>(r) * W, forward + f.fieldSelect[r] * W, f.fieldX2[r], f.fieldY2[r],
                     backward + b.fieldSelect[r] * W, b.fieldX2[r], b.fieldY2[r], 2 * W, 8);
    return e;
}

}  // namespace

// Runs five searches: the frame block once, and each of its two fields in both fields of the
// reference. The four field results stay in the all arrays, and the better one per field is copied
// to the chosen entries.
void QKZ_Motion::frameFieldSearch(const uint8_t* reference, const uint8_t* current, int x, int y, int range, int W,
                                  int H, Candidates& out) {
    out.frameError = logSearch(current, W, reference, x, y, range, range, 16, W, H, out.frameX2, out.frameY2);
    for (int f = 0; f < 2; ++f) {
        const uint8_t* cur = current + static_cast<ptrdiff_t>(f) * W;
        for (int rf = 0; rf < 2; ++rf) {
            // In a field, rows, position, range and plane height are all halved: y = 48 with range
            // 15 becomes row 24 with range 7, while x keeps its full range.
            out.allError[f][rf] = logSearch(cur, 2 * W, reference + rf * W, x, y / 2, range, range / 2, 8, W, H / 2,
                                            out.allX2[f][rf], out.allY2[f][rf]);
        }
    }
    // Top field: the bottom reference field only when strictly better; bottom field: when
    // better or equal.
    const int top = out.allError[0][1] < out.allError[0][0] ? 1 : 0;
    const int bottom = out.allError[1][1] <= out.allError[1][0] ? 1 : 0;
    const int pick[2] = {top, bottom};
    for (int f = 0; f < 2; ++f) {
        out.fieldSelect[f] = pick[f];
        out.fieldX2[f] = out.allX2[f][pick[f]];
        out.fieldY2[f] = out.allY2[f][pick[f]];
    }
    out.fieldError = out.allError[0][top] + out.allError[1][bottom];
}

// Measures the vectors the macroblock already has instead of searching, for a B direction whose
// reference did not change. It fills the same Candidates, so the choice that follows need not know
// where they came from.
void QKZ_Motion::frame_calculate(const QKZ_YbrImage* reference, const QKZ_YbrImage* current, const QKZ_Macroblock& mb,
                                 int s, Candidates& out) {
    const int W = current->codedWidth, H = current->codedHeight;
    const int bx = mb.column * 16, by = mb.row * 16;
    const int scale = (s == 0 ? mb.coding->fullPelForward : mb.coding->fullPelBackward) ? 2 : 1;
    const uint8_t* cur = current->yPlane + static_cast<ptrdiff_t>(by) * W + bx;
    // With field motion this is the vector of the first field, tried as a frame vector.
    const int vx = mb.vectors[QKZ_Macroblock::vi(0, s, 0)] * scale, vy = mb.vectors[QKZ_Macroblock::vi(0, s, 1)] * scale;
    // Clamping keeps the block inside the plane even if a vector points out of it. The upper bound
    // is even, so no half sample is read past the edge: a width of 352 allows up to 672, which is
    // sample 336.
    out.frameX2 = clampInt(2 * bx + vx, 0, 2 * (W - 16));
    out.frameY2 = clampInt(2 * by + vy, 0, 2 * (H - 16));
    out.frameError = sad(cur, reference->yPlane, W, out.frameX2, out.frameY2, 16);
    if (mb.motionType == kMotionField) {
        out.fieldError = 0;
        for (int r = 0; r < 2; ++r) {
            const int fx = mb.vectors[QKZ_Macroblock::vi(r, s, 0)] * scale;
            const int fy = (mb.vectors[QKZ_Macroblock::vi(r, s, 1)] * scale) >> 1;
            const int sel = mb.fieldSelect[2 * r + s] & 1;
            out.fieldSelect[r] = sel;
            out.fieldX2[r] = clampInt(2 * bx + fx, 0, 2 * (W - 16));
            // The macroblock starts at row by / 2 of a field, which is by in half samples, so by
            // is not doubled here.
            out.fieldY2[r] = clampInt(by + fy, 0, 2 * (H / 2 - 8));
            out.fieldError += sad(cur + static_cast<ptrdiff_t>(r) * W, reference->yPlane + sel * W, 2 * W,
                                  out.fieldX2[r], out.fieldY2[r], 8);
        }
    } else {
        // Frame vectors (and dual prime, evaluated as its frame vector) count as their own
        // field candidates.
        out.fieldError = kMissing;
    }
}

// Ranges are ordered forward x, forward y, backward x, backward y. A code outside 1 to 9 gives -1,
// which estimate replaces by a default.
bool QKZ_Macroblock::estimateMotion(const QKZ_YbrImage* current, const QKZ_YbrImage* forward, bool forwardChanged,
                                    const QKZ_YbrImage* backward, bool backwardChanged) {
    int ranges[4];
    for (int s = 0; s < 2; ++s)
        for (int t = 0; t < 2; ++t) {
            const int f = coding->fCode[s][t];
            // Code 1 gives 7 samples, which the half-sample step can stretch to 15 half samples,
            // still within what that code can express.
            int r = (f >= 1 && f <= 9) ? (4 << f) - 1 : -1;
            // With two references to search, each gets less than half the range: 31 becomes 14.
            if (r >= 0 && forward && backward) r = (r >> 1) - 1;
            ranges[2 * s + t] = r;
        }
    return QKZ_Motion::estimate(forward, forwardChanged, backward, backwardChanged, current, *this, ranges, false);
}

bool QKZ_Motion::estimate(const QKZ_YbrImage* forward, bool forwardChanged, const QKZ_YbrImage* backward,
                          bool backwardChanged, const QKZ_YbrImage* current, QKZ_Macroblock& mb, const int ranges[4],
                          bool) {
    int r[4];
    for (int i = 0; i < 4; ++i) r[i] = ranges[i] >= 0 ? ranges[i] : (forward && backward ? 15 : 31);
    // The search uses one range for both axes, so the smaller one is taken; the larger could
    // produce a vector the other axis cannot code.
    const int forwardRange = r[0] < r[1] ? r[0] : r[1];
    const int backwardRange = r[2] < r[3] ? r[2] : r[3];
    if (mb.coding->pictureStructure != QKZ_STRUCTURE_FRAME) {
        // Field pictures are refused before any rewriting; nothing is estimated for them.
        mb.type = kMBIntra;
        return false;
    }
    return frame_ME(forward, forwardChanged, backward, backwardChanged, current, mb, forwardRange, backwardRange);
}

// A tie goes to forward. With 100 forward, 90 backward and 95 for both, backward wins, because
// both must also be strictly below backward.
int QKZ_Motion::chooseBFrameOnly(uint32_t forward, uint32_t backward, uint32_t both, bool bothReferences) {
    if (backward < forward || both < forward) return (bothReferences && both < backward) ? 2 : 1;
    return 0;
}

// The tests run in order, and the later ones rely on the earlier ones having failed. Errors of 100
// for forward frame and forward field, with the others higher, give forward field, since frame
// must be strictly better there. A missing backward reference cannot be chosen while forward
// exists, nor the reverse, so the caller may use the chosen reference without a check.
QKZ_Motion::BChoice QKZ_Motion::chooseB(uint32_t ff, uint32_t fd, uint32_t bf, uint32_t bd, uint32_t biFrame,
                                        uint32_t biField, bool bothReferences) {
    if (biFrame < ff && biFrame < fd && biFrame < bf && biFrame < bd && biFrame < biField) return {2, false};
    if (biField < ff && biField < fd && biField < bf && biField < bd) return {2, true};
    if (ff < fd && ff < bf && ff < bd) return {0, false};
    if (fd < bf && fd < bd) return {0, true};
    return {1, bothReferences && bd <= bf};
}

// The P decision checks its reference itself. For B at least one reference is certain from here
// on, which frame_ME_B depends on; other picture types become intra.
bool QKZ_Motion::frame_ME(const QKZ_YbrImage* forward, bool forwardChanged, const QKZ_YbrImage* backward,
                          bool backwardChanged, const QKZ_YbrImage* current, QKZ_Macroblock& mb, int forwardRange,
                          int backwardRange) {
    const int codingType = mb.coding->codingType;
    if (codingType == QKZ_PICTURE_P) return frame_ME_P(forward, forwardChanged, current, mb, forwardRange);
    if (codingType != QKZ_PICTURE_B) return makeIntra(mb);
    if (!forward && !backward) return makeIntra(mb);
    return frame_ME_B(forward, forwardChanged, backward, backwardChanged, current, mb, forwardRange, backwardRange);
}

bool QKZ_Motion::frame_ME_P(const QKZ_YbrImage* forward, bool forwardChanged, const QKZ_YbrImage* current,
                            QKZ_Macroblock& mb, int forwardRange) {
    const int W = current->codedWidth, H = current->codedHeight;
    const int bx = mb.column * 16, by = mb.row * 16;
    const uint8_t* cur = current->yPlane + static_cast<ptrdiff_t>(by) * W + bx;
    const uint32_t activity = qkz_pixel::variance16x16(cur, W);
    if (!forward) return makeIntra(mb);
    // The reference is the one the vectors were made for, so they stay as they are and only a
    // backward flag is removed.
    if (!forwardChanged && (mb.type & kMBForward)) {
        mb.type &= ~uint32_t(kMBBackward);
        return true;
    }
    mb.type &= ~uint32_t(kMBBackward);
    Candidates c;
    bool field = false;
    // A macroblock that used frame motion is searched by frame only; one with another motion type
    // may end up with either kind.
    if (mb.motionType == kMotionFrame) {
        c.frameError =
            logSearch(cur, W, forward->yPlane, bx, by, forwardRange, forwardRange, 16, W, H, c.frameX2, c.frameY2);
    } else {
        frameFieldSearch(forward->yPlane, cur, bx, by, forwardRange, W, H, c);
        field = c.fieldError < c.frameError;
    }
    // The search errors served to pick frame or field. The winner is measured again as squared
    // error, the scale on which it is compared with the activity and the thresholds.
    const uint32_t E = field ? fieldSse(cur, W, forward->yPlane, c) : sse(cur, forward->yPlane, W, c.frameX2, c.frameY2, 16);
    // An error of 3000 against an activity of 2500 leads to intra, while 2000 is accepted even if
    // the activity is 500.
    if (E > activity && E >= kGoodEnoughError) return makeIntra(mb);
    const uint32_t Z = sse(cur, forward->yPlane, W, 2 * bx, 2 * by, 16);
    // Zero motion is preferred when it costs at most a quarter more: for E = 4000, Z may be up to
    // 5000. The products are formed in 64 bits so that large errors cannot wrap.
    if (uint64_t(4) * Z <= uint64_t(5) * E || Z < kGoodEnoughError) {
        if (zeroVectorCodedIntra) return makeIntra(mb);
        mb.type = 0;  // no motion compensation: zero-vector prediction
        mb.motionType = kMotionFrame;
        std::memset(mb.vectors, 0, sizeof mb.vectors);
        return true;
    }
    if (mb.motionType == kMotionDualPrime) {
        qkzErrors().push(QKZ_ErrorRecord("FIELD_DUALPRIME isn't handled yet! I'm not calculating it", "", "Motion",
                                         "frame_ME", 0, ""));
        mb.type = (mb.type & ~uint32_t(kMBIntra | kMBBackward)) | kMBForward;
        return true;
    }
    mb.type = (mb.type & ~uint32_t(kMBIntra | kMBBackward)) | kMBForward;
    mb.motionType = field ? kMotionField : kMotionFrame;
    // Also clears the backward slots, which storing direction 0 leaves untouched.
    std::memset(mb.vectors, 0, sizeof mb.vectors);
    storeVectors(mb, 0, field, c, bx, by);
    return true;
}

// Collects candidates for each reference present, picks forward, backward or both, and accepts the
// winner by the same rule as P. Frame-only macroblocks are compared by squared error from the
// start; the others are chosen by the search's measure and then measured again.
bool QKZ_Motion::frame_ME_B(const QKZ_YbrImage* forward, bool forwardChanged, const QKZ_YbrImage* backward,
                            bool backwardChanged, const QKZ_YbrImage* current, QKZ_Macroblock& mb, int forwardRange,
                            int backwardRange) {
    const int W = current->codedWidth, H = current->codedHeight;
    const int bx = mb.column * 16, by = mb.row * 16;
    const uint8_t* cur = current->yPlane + static_cast<ptrdiff_t>(by) * W + bx;
    const uint32_t activity = qkz_pixel::variance16x16(cur, W);
    const bool fwdUnchanged = forward && !forwardChanged && (mb.type & kMBForward);
    const bool bwdUnchanged = backward && !backwardChanged && (mb.type & kMBBackward);
    Candidates c[2];
    // A direction without a reference keeps these values and so loses each comparison.
    uint32_t frameE[2] = {kMissing, kMissing}, fieldE[2] = {kMissing, kMissing};
    const QKZ_YbrImage* ref[2] = {forward, backward};
    const bool unchanged[2] = {fwdUnchanged, bwdUnchanged};
    const int range[2] = {forwardRange, backwardRange};
    uint32_t bestE;
    int direction;  // 0 forward, 1 backward, 2 both
    bool field = false;
    if (mb.motionType == kMotionFrame) {
        for (int s = 0; s < 2; ++s) {
            if (!ref[s]) continue;
            if (unchanged[s]) frame_calculate(ref[s], current, mb, s, c[s]);
            else
                logSearch(cur, W, ref[s]->yPlane, bx, by, range[s], range[s], 16, W, H, c[s].frameX2, c[s].frameY2);
            frameE[s] = sse(cur, ref[s]->yPlane, W, c[s].frameX2, c[s].frameY2, 16);
        }
        uint32_t bidirE = kMissing;
        if (forward && backward)
            bidirE = bidirSse(cur, forward->yPlane, c[0].frameX2, c[0].frameY2, backward->yPlane, c[1].frameX2,
                              c[1].frameY2, W, 16);
        direction = chooseBFrameOnly(frameE[0], frameE[1], bidirE, forward && backward);
        bestE = direction == 2 ? bidirE : frameE[direction];
    } else {
        for (int s = 0; s < 2; ++s) {
            if (!ref[s]) continue;
            if (unchanged[s]) frame_calculate(ref[s], current, mb, s, c[s]);
            else frameFieldSearch(ref[s]->yPlane, cur, bx, by, range[s], W, H, c[s]);
            frameE[s] = c[s].frameError;
            fieldE[s] = c[s].fieldError;
        }
        uint32_t biFrame = kMissing, biField = kMissing;
        if (forward && backward) {
            biFrame = bidirSad(cur, forward->yPlane, c[0].frameX2, c[0].frameY2, backward->yPlane, c[1].frameX2,
                               c[1].frameY2, W, 16);
            // Kept vectors that are not field vectors leave a missing field error, and their field
            // positions are then unset, so no bidirectional field candidate is formed.
            if (fieldE[0] != kMissing && fieldE[1] != kMissing)
                biField = bidirFieldError(cur, W, forward->yPlane, c[0], backward->yPlane, c[1], bidirSad);
        }
        const BChoice choice = chooseB(frameE[0], fieldE[0], frameE[1], fieldE[1], biFrame, biField, forward && backward);
        direction = choice.direction;
        field = choice.field;
        if (direction == 2) {
            bestE = !field ? bidirSse(cur, forward->yPlane, c[0].frameX2, c[0].frameY2, backward->yPlane,
                                      c[1].frameX2, c[1].frameY2, W, 16)
                           : bidirFieldError(cur, W, forward->yPlane, c[0], backward->yPlane, c[1], bidirSse);
        } else {
            const uint8_t* plane = ref[direction]->yPlane;
            bestE = field ? fieldSse(cur, W, plane, c[direction])
                          : sse(cur, plane, W, c[direction].frameX2, c[direction].frameY2, 16);
        }
    }
    if (!(bestE <= activity || bestE < kGoodEnoughError)) return makeIntra(mb);
    uint32_t flags = direction == 2 ? (kMBForward | kMBBackward) : direction == 0 ? kMBForward : kMBBackward;
    // Replaces just the intra and direction bits; other bits of the type survive.
    mb.type = (mb.type & ~uint32_t(kMBIntra | kMBForward | kMBBackward)) | flags;
    if (mb.motionType == kMotionDualPrime) {
        qkzErrors().push(QKZ_ErrorRecord("FIELD_DUALPRIME isn't handled yet! I'm not calculating it", "", "Motion",
                                         "frame_ME", 0, ""));
        return true;
    }
    mb.motionType = field ? kMotionField : kMotionFrame;
    // Only the directions in use are stored; the slots of the other one keep their former values.
    if (direction != 1) storeVectors(mb, 0, field, c[0], bx, by);
    if (direction != 0) storeVectors(mb, 1, field, c[1], bx, by);
    return true;
}
