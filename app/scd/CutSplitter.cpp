#include "app/scd/CutSplitter.h"

#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/PictureCodes.h"

#include <algorithm>
#include <cmath>

namespace {

using Moments = QKZ_CutSplitter::Moments;

// The squares are summed in 64 bits because one product can already overflow 32. Rounding can push
// the variance of a flat image just below zero, so that case gives deviation 0. The caller must
// ensure n is above zero.
Moments moments(const int32_t* image, int32_t n) {
    Moments m;
    int64_t squares = 0;
    for (int32_t i = 0; i < n; ++i) {
        m.sum += image[i];
        squares += int64_t(image[i]) * image[i];
    }
    m.mean = double(m.sum) / n;
    const double variance = double(squares) / n - m.mean * m.mean;
    m.deviation = variance > 0.0 ? std::sqrt(variance) : 0.0;
    return m;
}

// Mean absolute difference of the normalised images; both deviations above zero.
double normalisedDifference(const int32_t* a, const Moments& ma, const int32_t* b, const Moments& mb, int32_t n) {
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        // Normalising cancels brightness and contrast: 10, 20 and 30, 50 both become -1, 1, so
        // their difference is 0.
        total += std::fabs((a[i] - ma.mean) / ma.deviation - (b[i] - mb.mean) / mb.deviation);
    }
    return total / n;
}

}  // namespace

QKZ_CutSplitter::QKZ_CutSplitter() { threshold = 0.8f; }

// Sensitivity 0 gives threshold 1.0, which no vote ratio can exceed; 1 gives 0.5. The
// constructor's 0.8 matches 0.4.
void QKZ_CutSplitter::setSensitivity(float s) { threshold = 1.0f - 0.5f * s; }

void QKZ_CutSplitter::start(QKZ_Clip* c, QKZ_VidBSDecoder* d, QKZ_Probe* p) {
    QKZ_Splitter::start(c, d, p);
    // Frame numbers mean nothing across clips, so old entries must go; -1 never matches a frame
    // looked up.
    for (KeptMoments& k : kept) k.frame = -1;
    blockCount = p ? p->blockCount : 0;
    reset();
    lastReference = c && c->start > 0 ? c->start - 1 : 0;
}

void QKZ_CutSplitter::reset() {
    backwardScore = forwardScore = 0.0f;
    groupDone = false;
    firstB = true;
    forwardRun = backwardRun = 0;
    direction = 0;
}

void QKZ_CutSplitter::finish() {
    groupDone = false;
    firstB = true;
    forwardRun = backwardRun = 0;
    direction = 0;
}

// Gives 0 for a tie or no votes and 1 when one-sided: 30 against 3 gives 0.9.
float QKZ_CutSplitter::voteRatio(int32_t larger, int32_t smaller) {
    return larger > 0 ? static_cast<float>(larger - smaller) / static_cast<float>(larger) : 0.0f;
}

void QKZ_CutSplitter::addCut(int32_t to, float score) {
    if (isFalseCut(to, score)) return;
    if (confirmed) confirmed->emplace_back(to - 1, to, QKZ_SEGMENT_CUT, score);
    if (clip) clip->addTransition(to - 1, to, QKZ_SEGMENT_CUT, score);
}

void QKZ_CutSplitter::test(const QKZ_Picture& picture, int32_t f) {
    const int type = picture.picture_coding_type;  // read before any probe call
    if (type == QKZ_PICTURE_B) {
        if (groupDone || !probe) return;
        int32_t fwd = 0, bwd = 0;
        probe->countPredictions(f, fwd, bwd);
        // The DC image is made while the picture's data are at hand: a confirmation that
        // needs it later finds it in the probe's cache instead of reading the picture again.
        probe->getFrame(f);
        // A tie counts as forward with score 0, so a later picture must raise the score for a cut.
        if (firstB) {
            if (bwd > fwd) {
                backwardScore = voteRatio(bwd, fwd);
                direction = 1;
                ++backwardRun;
            } else {
                forwardScore = voteRatio(fwd, bwd);
                direction = -1;
                ++forwardRun;
            }
            firstB = false;
            return;
        }
        if (direction == 1) {
            if (bwd > fwd) {
                backwardScore = std::max(backwardScore, voteRatio(bwd, fwd));
                ++backwardRun;
            } else {
                direction = 0;
            }
        } else if (direction == -1) {
            if (bwd < fwd) {
                forwardScore = std::max(forwardScore, voteRatio(fwd, bwd));
                ++forwardRun;
            } else if (bwd == fwd) {
                direction = 0;
            } else if (forwardScore > threshold) {
                // The votes turn from forward to backward inside the group.
                const float r = voteRatio(bwd, fwd);
                backwardScore = r;
                if (r > threshold) {
                    addCut(f, r);
                    groupDone = true;
                } else {
                    direction = 0;
                }
            } else {
                direction = 0;
            }
        }
        return;
    }
    if (type != QKZ_PICTURE_I && type != QKZ_PICTURE_P) return;
    if (type == QKZ_PICTURE_I && f == lastReference + 1) {
        addCut(f, 1.0f);
        groupDone = true;
    }
    if (!groupDone) {
        // Every B picture in between must agree. With references 10 and 13, two forward votes put
        // the cut at 13, two backward votes at 11.
        const int32_t between = f - lastReference - 1;
        if (direction == -1 && forwardRun == between && forwardScore > threshold) {
            addCut(f, forwardScore);
        } else if (direction == 1 && backwardRun == between && backwardScore > threshold) {
            addCut(lastReference + 1, backwardScore);
        }
    }
    groupDone = false;
    firstB = true;
    forwardRun = backwardRun = 0;
    lastReference = f;
    direction = 0;
}

QKZ_CutSplitter::Moments QKZ_CutSplitter::momentsOf(int32_t frame, const int32_t* image) {
    for (const KeptMoments& k : kept) {
        if (k.frame == frame) return k.moments;
    }
    KeptMoments& k = kept[nextKept];
    // The four entries are overwritten in turn; results are returned by value, so callers' copies
    // survive that.
    nextKept = (nextKept + 1) % 4;
    k.frame = frame;
    k.moments = moments(image, probe->blockCount);
    return k.moments;
}

bool QKZ_CutSplitter::isFalseCut(int32_t f, float score) {
    if (f <= 0 || score > confirmLimit || !probe) return false;
    QKZ_ProbeCache* cache = probe->getCache();
    const int32_t n = probe->blockCount;
    const int32_t* previous = probe->getFrame(f - 1);
    // Pinned because this pointer is still read after the later getFrame calls.
    if (previous && cache) cache->pin(f - 1);
    const int32_t* current = probe->getFrame(f);
    if (current && cache) cache->pin(f);
    bool result = false;
    if (previous && current && n > 0) {
        const Moments mp = momentsOf(f - 1, previous), mc = momentsOf(f, current);
        if (mp.deviation <= 0.0 || mc.deviation <= 0.0) {
            // Two flat frames of the same level are the same picture; any other comparison with
            // a flat frame (black to a picture, black to white) stays a cut.
            result = mp.deviation <= 0.0 && mc.deviation <= 0.0 && mp.sum == mc.sum;
        } else {
            const double d = normalisedDifference(current, mc, previous, mp, n);
            if (d < minimumDifference) {
                result = true;
            } else if (d < 0.5) {
                if (const int32_t* next = probe->getFrame(f + 1)) {
                    const Moments mn = momentsOf(f + 1, next);
                    if (mn.deviation > 0.0) {
                        const double d2 = normalisedDifference(next, mn, current, mc, n);
                        // If the next step changes nearly as much as this one, the difference is
                        // ongoing motion: 0.27 after 0.3 gives 0.9.
                        result = d2 / d > minimumDifference;
                    }
                }
            }
        }
    }
    if (current && cache) cache->unpin(f);
    if (previous && cache) cache->unpin(f - 1);
    return result;
}
