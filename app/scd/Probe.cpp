#include "app/scd/Probe.h"

#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/PictureCodes.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/VideoHuffman.h"

#include <algorithm>
#include <cmath>

namespace {

// A P chain longer than this is not followed (it would only be reached by a stream without
// intra pictures for minutes).
constexpr int kMaxDepth = 2048;

int32_t dcValue(const QKZ_Macroblock& mb, int block) {
    if (!mb.blockCoded[block] || !mb.blocks[block].coefficients) return 0;
    return (int32_t(mb.blocks[block].coefficients[0]) + 4) >> 3;
}

// The motion-compensated 2x2 values of macroblock (mc, mr) added to out; false when the area
// leaves the image (columns x rows values).
inline bool compensate(const int32_t* ref, int32_t blockColumns, int32_t blockRows, int32_t mc, int32_t mr, int32_t vx,
                       int32_t vy, int32_t out[4]) {
    // The shift floors for either sign; the mask is the remainder of that floor.
    const int32_t bx = 2 * mc + (vx >> 4), fx = vx & 15;
    const int32_t by = 2 * mr + (vy >> 4), fy = vy & 15;
    const int32_t lastX = bx + (fx > 0 ? 2 : 1);
    const int32_t lastY = by + (fy > 0 ? 2 : 1);
    if (bx < 0 || by < 0 || lastX >= blockColumns || lastY >= blockRows) return false;
    const int32_t w = blockColumns;
    const int32_t* top = ref + by * w + bx;
    // The four output values' reference blocks; each reads its right and lower neighbours.
    const int32_t* at[4] = {top, top + 1, top + w, top + w + 1};
    if (fx == 0 && fy == 0) {
        for (int k = 0; k < 4; ++k) out[k] += at[k][0];
        return true;
    }
    // Area weights of the four neighbours; a weight of zero reads nothing.
    const int32_t w00 = (16 - fx) * (16 - fy), w10 = fx * (16 - fy), w01 = (16 - fx) * fy, w11 = fx * fy;
    if (fx == 0 || fy == 0) {
        const int32_t step = fy == 0 ? 1 : w;
        const int32_t second = fy == 0 ? w10 : w01;
        for (int k = 0; k < 4; ++k) out[k] += (at[k][0] * w00 + at[k][step] * second + 128) >> 8;
        return true;
    }
    for (int k = 0; k < 4; ++k) {
        const int32_t* r = at[k];
        out[k] += (r[0] * w00 + r[1] * w10 + r[w] * w01 + r[w + 1] * w11 + 128) >> 8;
    }
    return true;
}

}  // namespace

QKZ_ProbeCache::QKZ_ProbeCache(int32_t size, int32_t cap)
    : capacity(cap), entrySize(size), keys(static_cast<size_t>(cap), -1),
      buffers(static_cast<size_t>(cap), std::vector<int32_t>(static_cast<size_t>(size))),
      pinCounts(static_cast<size_t>(cap), 0) {
    pinStack.reserve(static_cast<size_t>(cap));
}

int32_t* QKZ_ProbeCache::find(int32_t frame) {
    int32_t at = cursor;
    for (int32_t i = 0; i < capacity; ++i) {
        if (keys[static_cast<size_t>(at)] == frame) {
            cursor = at;
            return buffers[static_cast<size_t>(at)].data();
        }
        at = (at + 1) % capacity;
    }
    return nullptr;
}

int32_t* QKZ_ProbeCache::allocate(int32_t frame, bool zeroed) {
    // Entries are reused in the order they were filled: a lookup that moves the cursor back to
    // an older image must not make the next fill evict the newest one.
    int32_t at = (fillCursor + 1) % capacity;
    for (int32_t i = 0; i < capacity; ++i) {
        if (pinCounts[static_cast<size_t>(at)] == 0) {
            cursor = fillCursor = at;
            keys[static_cast<size_t>(at)] = frame;
            std::vector<int32_t>& b = buffers[static_cast<size_t>(at)];
            if (zeroed) std::fill(b.begin(), b.end(), 0);
            return b.data();
        }
        at = (at + 1) % capacity;
    }
    return nullptr;
}

void QKZ_ProbeCache::pinCurrent() {
    if (static_cast<int32_t>(pinStack.size()) >= capacity) return;
    ++pinCounts[static_cast<size_t>(cursor)];
    pinStack.push_back(cursor);
}

void QKZ_ProbeCache::popPin() {
    if (pinStack.empty()) return;
    const int32_t at = pinStack.back();
    pinStack.pop_back();
    if (pinCounts[static_cast<size_t>(at)] > 0) --pinCounts[static_cast<size_t>(at)];
}

void QKZ_ProbeCache::pin(int32_t frame) {
    for (int32_t i = 0; i < capacity; ++i) {
        if (keys[static_cast<size_t>(i)] == frame) {
            ++pinCounts[static_cast<size_t>(i)];
            return;
        }
    }
}

void QKZ_ProbeCache::unpin(int32_t frame) {
    for (int32_t i = 0; i < capacity; ++i) {
        if (keys[static_cast<size_t>(i)] == frame) {
            if (pinCounts[static_cast<size_t>(i)] > 0) --pinCounts[static_cast<size_t>(i)];
            return;
        }
    }
}

QKZ_Probe::QKZ_Probe(QKZ_VidBSDecoder* d) : decoder(d) {
    if (!decoder) return;
    QKZ_VidNavHndle nav = decoder->getNavigator();
    QKZ_VidNavigator* navigator = nav.getVidNavigator();
    const QKZ_Sequence* seq = navigator ? navigator->getSequence(0) : nullptr;
    if (!seq || seq->horizontal_size <= 0 || seq->vertical_size <= 0) return;
    if (!videoSizeReadable(seq->horizontal_size, seq->vertical_size)) return;
    setSizes(seq->horizontal_size, seq->vertical_size, seq->isProgressive());
}

QKZ_Probe::QKZ_Probe(QKZ_VidBSDecoder* d, int32_t width, int32_t height, bool progressive) : decoder(d) {
    if (width > 0 && height > 0) setSizes(width, height, progressive);
}

QKZ_Probe::~QKZ_Probe() = default;

void QKZ_Probe::setSizes(int32_t width, int32_t height, bool progressive) {
    macroblockColumns = (width + 15) / 16;
    macroblockRows = progressive ? (height + 15) / 16 : (height + 31) / 32 * 2;
    blockColumns = 2 * macroblockColumns;
    blockRows = 2 * macroblockRows;
    blockCount = blockColumns * blockRows;
    cache = std::make_unique<QKZ_ProbeCache>(blockCount);
}

bool QKZ_Probe::mappable(const QKZ_Picture& p) const {
    if (p.mpeg2 && p.pictureStructure() != QKZ_STRUCTURE_FRAME) return false;
    return p.macroblocksAcross == macroblockColumns && p.macroblocksDown == macroblockRows &&
           p.macroblockCount == macroblockColumns * macroblockRows;
}

const int32_t* QKZ_Probe::getFrame(int32_t frame) { return build(frame, 0); }

const int32_t* QKZ_Probe::build(int32_t frame, int depth) {
    if (!cache || !decoder || depth > kMaxDepth) return nullptr;
    if (const int32_t* hit = cache->find(frame)) return hit;
    // The decoder's pictures are valid until its next call, and building the references
    // calls it: everything needed from the header is read first, the slice data last.
    QKZ_Picture* head = decoder->getPicture(frame, true);
    if (!head) return nullptr;
    const int type = head->picture_coding_type;
    const int forwardRef = head->forwardRefNumber;
    const int backwardRef = head->backwardRefNumber;
    if (head->mpeg2 && head->pictureStructure() != QKZ_STRUCTURE_FRAME) return nullptr;
    if (type != QKZ_PICTURE_I && type != QKZ_PICTURE_P && type != QKZ_PICTURE_B) return nullptr;

    int pins = 0;
    const int32_t* forward = nullptr;
    const int32_t* backward = nullptr;
    const int32_t* result = nullptr;
    if (type != QKZ_PICTURE_I) {
        forward = build(forwardRef, depth + 1);
        if (!forward) return nullptr;
        cache->pinCurrent();
        ++pins;
    }
    if (type == QKZ_PICTURE_B) {
        backward = build(backwardRef, depth + 1);
        if (backward) {
            cache->pinCurrent();
            ++pins;
        }
    }
    if (type != QKZ_PICTURE_B || backward) {
        QKZ_Picture* picture = decoder->getPicture(frame, false);
        if (picture && picture->picture_coding_type == type && mappable(*picture)) {
            // fill writes every value of the image.
            if (int32_t* image = cache->allocate(frame, false)) {
                fill(image, *picture, forward, backward);
                result = image;
            }
        }
    }
    while (pins-- > 0) cache->popPin();
    if (result) cache->find(frame);  // the caller pins the cursor's entry
    return result;
}

bool QKZ_Probe::addCompensated(const int32_t* ref, int32_t mc, int32_t mr, int32_t vx, int32_t vy,
                               int32_t out[4]) const {
    return compensate(ref, blockColumns, blockRows, mc, mr, vx, vy, out);
}

void QKZ_Probe::fill(int32_t* image, QKZ_Picture& picture, const int32_t* forward, const int32_t* backward) const {
    const int type = picture.picture_coding_type;
    const int32_t scaleF = picture.full_pel_forward_vector ? 2 : 1;
    const int32_t scaleB = picture.full_pel_backward_vector ? 2 : 1;
    const int32_t count = picture.macroblockCount;
    QKZ_Macroblock* first = picture.getMacroblock(0);
    // The records lie in one array when the picture owns them; otherwise each is looked up.
    const bool contiguous = first && picture.getMacroblock(count - 1) == first + (count - 1);
    int32_t mc = 0, mr = 0;
    for (int32_t m = 0; m < count; ++m) {
        const QKZ_Macroblock* mb = contiguous ? first + m : picture.getMacroblock(m);
        int32_t v[4] = {0, 0, 0, 0};
        if (!mb) {
            // The macroblocks from here on have no record: their values stay zero.
            for (; m < count; ++m) {
                int32_t* out = image + 2 * (m / macroblockColumns) * blockColumns + 2 * (m % macroblockColumns);
                out[0] = out[1] = out[blockColumns] = out[blockColumns + 1] = 0;
            }
            break;
        }
        const bool intra = (mb->type & kMBIntra) != 0;
        bool residual = true;
        if (type == QKZ_PICTURE_P && !intra) {
            if (mb->skipped) {
                compensate(forward, blockColumns, blockRows, mc, mr, 0, 0, v);
                residual = false;
            } else {
                compensate(forward, blockColumns, blockRows, mc, mr, mb->vectors[QKZ_Macroblock::vi(0, 0, 0)] * scaleF,
                               mb->vectors[QKZ_Macroblock::vi(0, 0, 1)] * scaleF, v);
            }
        } else if (type == QKZ_PICTURE_B && !intra) {
            const int32_t fvx = mb->vectors[QKZ_Macroblock::vi(0, 0, 0)] * scaleF;
            const int32_t fvy = mb->vectors[QKZ_Macroblock::vi(0, 0, 1)] * scaleF;
            const int32_t bvx = mb->vectors[QKZ_Macroblock::vi(0, 1, 0)] * scaleB;
            const int32_t bvy = mb->vectors[QKZ_Macroblock::vi(0, 1, 1)] * scaleB;
            const bool f = (mb->type & kMBForward) != 0, b = (mb->type & kMBBackward) != 0;
            if (f && !b) {
                compensate(forward, blockColumns, blockRows, mc, mr, fvx, fvy, v);
            } else if (b && !f) {
                compensate(backward, blockColumns, blockRows, mc, mr, bvx, bvy, v);
            } else {
                compensate(forward, blockColumns, blockRows, mc, mr, fvx, fvy, v);
                compensate(backward, blockColumns, blockRows, mc, mr, bvx, bvy, v);
                for (int32_t& x : v) x = (x + 1) >> 1;
            }
        }
        if (residual && !mb->skipped) {
            for (int b = 0; b < 4; ++b) v[b] += dcValue(*mb, b);
        }
        int32_t* out = image + 2 * mr * blockColumns + 2 * mc;
        out[0] = v[0];
        out[1] = v[1];
        out[blockColumns] = v[2];
        out[blockColumns + 1] = v[3];
        if (++mc == macroblockColumns) {
            mc = 0;
            ++mr;
        }
    }
}

void QKZ_Probe::countPredictions(int32_t frame, int32_t& forward, int32_t& backward) {
    forward = backward = 0;
    if (!decoder) return;
    QKZ_Picture* p = decoder->getPicture(frame, false);
    if (!p) return;
    const int type = p->picture_coding_type;
    if (type != QKZ_PICTURE_P && type != QKZ_PICTURE_B) return;
    for (int32_t m = 0; m < p->macroblockCount; ++m) {
        const QKZ_Macroblock* mb = p->getMacroblock(m);
        if (!mb) break;
        // A skipped P macroblock has no macroblock_type; a skipped B one carries its
        // predecessor's directions.
        if (type == QKZ_PICTURE_P && mb->skipped) continue;
        if (mb->type & kMBForward) ++forward;
        if (type == QKZ_PICTURE_B && (mb->type & kMBBackward)) ++backward;
    }
}

QKZ_MotionStatistics QKZ_Probe::motionStatistics(int32_t frame, float binWidth) {
    return statistics(frame, binWidth, true);
}

QKZ_MotionStatistics QKZ_Probe::panStatistics(int32_t frame, float binWidth) {
    return statistics(frame, binWidth, false);
}

QKZ_MotionStatistics QKZ_Probe::statistics(int32_t frame, float binWidth, bool motion) {
    QKZ_MotionStatistics s;
    if (!decoder || !(binWidth > 0.0f)) return s;
    QKZ_Picture* p = decoder->getPicture(frame, false);
    if (!p || p->macroblockCount <= 0) return s;
    const int type = p->picture_coding_type;
    const int bins = 1 + static_cast<int>(std::floor(360.0f / binWidth));
    std::vector<int32_t> counts(static_cast<size_t>(bins), 0);
    std::vector<double> sums(static_cast<size_t>(bins), 0.0);
    int32_t still = 0, intra = 0, skipped = 0, vectors = 0;
    const int32_t scaleF = p->full_pel_forward_vector ? 2 : 1;
    const int32_t scaleB = p->full_pel_backward_vector ? 2 : 1;
    auto count = [&](double x, double y) {
        const double magnitude = std::sqrt(x * x + y * y);
        double angle = magnitude > 0.0 ? std::atan2(y / magnitude, x / magnitude) : 0.0;
        if (angle < 0.0) angle += 2.0 * M_PI;
        const int degrees = static_cast<int>(angle * 180.0 / M_PI);
        int bin = static_cast<int>(static_cast<float>(degrees) / binWidth);
        bin = std::clamp(bin, 0, bins - 1);
        ++counts[static_cast<size_t>(bin)];
        sums[static_cast<size_t>(bin)] += magnitude;
        ++vectors;
    };
    for (int32_t m = 0; m < p->macroblockCount; ++m) {
        const QKZ_Macroblock* mb = p->getMacroblock(m);
        if (!mb) break;
        const bool skippedP = type == QKZ_PICTURE_P && mb->skipped;
        if (motion) {
            if (mb->skipped) ++skipped;
            if (mb->type & kMBIntra) {
                ++intra;
                continue;
            }
        }
        bool isStill = true;
        if (!skippedP && (mb->type & kMBForward)) {
            const int32_t x = mb->vectors[QKZ_Macroblock::vi(0, 0, 0)] * scaleF;
            const int32_t y = mb->vectors[QKZ_Macroblock::vi(0, 0, 1)] * scaleF;
            count(x, y);
            if (x || y) isStill = false;
        }
        if (!skippedP && type == QKZ_PICTURE_B && (mb->type & kMBBackward)) {
            const int32_t x = mb->vectors[QKZ_Macroblock::vi(0, 1, 0)] * scaleB;
            const int32_t y = mb->vectors[QKZ_Macroblock::vi(0, 1, 1)] * scaleB;
            count(-x, -y);
            if (x || y) isStill = false;
        }
        if (isStill) ++still;
    }
    int dominant = 0;
    for (int i = 1; i < bins; ++i) {
        if (counts[static_cast<size_t>(i)] > counts[static_cast<size_t>(dominant)]) dominant = i;
    }
    const double n = p->macroblockCount;
    const int32_t dc = counts[static_cast<size_t>(dominant)];
    s.direction = static_cast<float>(dominant * binWidth * 2.0 * M_PI / 360.0);
    s.dominantCount = dc;
    s.dominantShare = vectors > 0 ? static_cast<float>(double(dc) / vectors) : 0.0f;
    s.magnitude = dc > 0 ? static_cast<int32_t>(sums[static_cast<size_t>(dominant)] / dc) : 0;
    s.stillShare = static_cast<float>(still / n);
    if (motion) {
        s.intraShare = static_cast<float>(intra / n);
        s.skippedShare = static_cast<float>(skipped / n);
    }
    return s;
}

void QKZ_Probe::voteDirections(const QKZ_Macroblock& mb, int32_t& right, int32_t& left, int32_t& down, int32_t& up) {
    const bool skippedP = mb.skipped && mb.picture && mb.picture->picture_coding_type == QKZ_PICTURE_P;
    auto vote = [&](int32_t x, int32_t y) {
        if (std::abs(x) > std::abs(y)) {
            if (x > 1) ++right;
            else if (x < -1) ++left;
        } else if (std::abs(y) > std::abs(x)) {
            if (y > 1) ++down;
            else if (y < -1) ++up;
        }
    };
    if (!skippedP && (mb.type & kMBForward)) {
        vote(mb.vectors[QKZ_Macroblock::vi(0, 0, 0)], mb.vectors[QKZ_Macroblock::vi(0, 0, 1)]);
    }
    if (!skippedP && (mb.type & kMBBackward)) {
        vote(-mb.vectors[QKZ_Macroblock::vi(0, 1, 0)], -mb.vectors[QKZ_Macroblock::vi(0, 1, 1)]);
    }
}

int32_t QKZ_Probe::cameraCode(int32_t frame, int32_t minVotes) {
    if (!decoder) return 0;
    QKZ_Picture* p = decoder->getPicture(frame, false);
    if (!p || p->macroblocksAcross <= 0) return 0;
    const int32_t columns = p->macroblocksAcross, rows = p->macroblocksDown;
    const int32_t c2 = columns / 2, r2 = rows / 2;
    // Regions top, left, right, bottom; counters right, left, down, up.
    int32_t votes[4][4] = {};
    for (int32_t m = 0; m < p->macroblockCount; ++m) {
        const QKZ_Macroblock* mb = p->getMacroblock(m);
        if (!mb) break;
        const int32_t column = m % columns, row = m / columns;
        int region = -1;
        const bool middleColumn = c2 - 2 <= column && column < c2 + 2;
        const bool middleRow = r2 - 2 <= row && row < r2 + 2;
        if (middleColumn && row < r2 - 2) region = 0;
        else if (column < c2 - 2 && middleRow) region = 1;
        else if (column >= c2 + 2 && middleRow) region = 2;
        else if (middleColumn && row >= r2 + 2) region = 3;
        if (region < 0) continue;
        int32_t* v = votes[region];
        voteDirections(*mb, v[0], v[1], v[2], v[3]);
    }
    // Tallies: outward, inward, rightward, leftward, downward, upward.
    int32_t tally[6] = {};
    enum { OUT, IN, RIGHT, LEFT, DOWN, UP };
    for (int region = 0; region < 4; ++region) {
        const int32_t* v = votes[region];
        const int32_t most = std::max({v[0], v[1], v[2], v[3]});
        auto dominates = [&](int d) { return v[d] > 1 && v[d] >= most; };
        if (dominates(0)) {  // right
            ++tally[RIGHT];
            if (region == 1) ++tally[IN];
            if (region == 2) ++tally[OUT];
        }
        if (dominates(1)) {  // left
            ++tally[LEFT];
            if (region == 1) ++tally[OUT];
            if (region == 2) ++tally[IN];
        }
        if (dominates(2)) {  // down
            ++tally[DOWN];
            if (region == 0) ++tally[IN];
            if (region == 3) ++tally[OUT];
        }
        if (dominates(3)) {  // up
            ++tally[UP];
            if (region == 0) ++tally[OUT];
            if (region == 3) ++tally[IN];
        }
    }
    const int32_t m = *std::max_element(tally, tally + 6);
    if (m < minVotes) return 0;
    int32_t code = 0;
    for (int i = 0; i < 6; ++i) {
        if (tally[i] == m) code = code == 0 ? i + 1 : 0;
    }
    return code;
}
