/*
 * Finds gradual transitions in a clip by one of two methods. The block method decides while
 * pictures arrive: test compares frames three apart, and a run of matching comparisons becomes a
 * transition at the first comparison that fails. The variance method merely gathers samples in
 * test and leaves the search to finish. start has to come first, because it clears the run or the
 * samples and marks the block count as unknown.
 */
#include "app/scd/DsvSplitter.h"

#include <algorithm>
#include <cstdlib>

QKZ_DsvSplitter::QKZ_DsvSplitter() { threshold = 0.25f; }

void QKZ_DsvSplitter::setParameters(const QKZ_SplitterParameters& texts) {
    using namespace qkz_scd;
    QKZ_Splitter::setParameters(texts);
    // Keys and values alternate; an odd last key without a value is ignored.
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
        const std::string& key = texts[i];
        const std::string& value = texts[i + 1];
        if (sameKey(key, "algorithm")) {
            if (sameKey(value, "BLOCK_SIMILARITY")) algorithm = BLOCK_SIMILARITY;
            else if (sameKey(value, "VARIANCE")) algorithm = VARIANCE;
        } else if (sameKey(key, "duration_threshold")) {
            readInt(value, durationThreshold);
        } else if (sameKey(key, "max_duration")) {
            readInt(value, maxDuration);
        } else if (sameKey(key, "block_similarity_min")) {
            readInt(value, similarityMin);
        } else if (sameKey(key, "block_similarity_max")) {
            readInt(value, similarityMax);
        }
    }
}

void QKZ_DsvSplitter::ensureBlockCount() {
    // A negative count means the probe has not been asked yet. Without a probe the count becomes
    // 0, which makes test return at once.
    if (blockCount >= 0) return;
    blockCount = probe ? probe->blockCount : 0;
    signs.assign(static_cast<size_t>(blockCount), 0);
}

void QKZ_DsvSplitter::start(QKZ_Clip* c, QKZ_VidBSDecoder* d, QKZ_Probe* p) {
    QKZ_Splitter::start(c, d, p);
    if (algorithm == VARIANCE) {
        blockCount = -1;
        if (clipLongEnough()) {
            sampleFrames.clear();
            sampleVariances.clear();
        }
        return;
    }
    if (clipLongEnough()) {
        blockCount = -1;
        dissolveStart = 0;
        idle = true;
        duration = 0;
        score = 0.0f;
        firstComparison = true;
    }
}

double QKZ_DsvSplitter::imageVariance(const int32_t* image, int32_t count) {
    if (count <= 0) return 0.0;
    double sum = 0.0, squares = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        sum += image[i];
        squares += double(image[i]) * image[i];
    }
    const double mean = sum / count;
    // For an image of 2 and 4: sum 6, squares 20, mean 3, so 10 - 9 = 1.
    return squares / count - mean * mean;
}

void QKZ_DsvSplitter::test(const QKZ_Picture&, int32_t f) {
    ensureBlockCount();
    if (!probe || blockCount <= 0) return;
    if (algorithm == VARIANCE) {
        if (!clipLongEnough()) return;
        // A frame without an image adds to neither list, so frames and variances stay paired as
        // findValleys requires.
        if (const int32_t* image = probe->getFrame(f)) {
            sampleFrames.push_back(f);
            sampleVariances.push_back(static_cast<float>(imageVariance(image, blockCount)));
        }
        return;
    }
    if (!clip || f == clip->start || f % 3 != 0) return;
    const int32_t* a = probe->getFrame(f - 3);
    if (!a) return;
    QKZ_ProbeCache* cache = probe->getCache();
    // Frame f - 3 is held in the cache while frame f is fetched, because the loop below still
    // reads a.
    if (cache) cache->pin(f - 3);
    const int32_t* b = probe->getFrame(f);
    if (cache) cache->unpin(f - 3);
    if (!b) return;
    int32_t count = 0;
    for (int32_t i = 0; i < blockCount; ++i) {
        const int32_t d = a[i] - b[i];
        const int16_t s = static_cast<int16_t>(d > 0 ? 1 : d < 0 ? -1 : 0);
        const int32_t magnitude = std::abs(d);
        // Both limits are inclusive: with the defaults a change of 2 is too small and one of 31
        // too large. The first comparison has no earlier signs to agree with, so the size alone
        // decides.
        if (similarityMin <= magnitude && magnitude <= similarityMax && (firstComparison || s == signs[size_t(i)])) ++count;
        signs[size_t(i)] = s;
    }
    firstComparison = false;
    const float ratio = static_cast<float>(count) / static_cast<float>(blockCount);
    if (ratio > threshold) {
        if (idle) {
            score = ratio;
            dissolveStart = f - 3;
            idle = false;
            // Matches at frames 9, 12, 15 and 18 give start 6 and duration 3 + 3 x 3 = 12, so the
            // transition ends at 18, the last matching frame.
            duration = step;
        } else {
            duration += 3;
        }
    } else {
        if (durationThreshold <= duration && duration < maxDuration) {
            clip->addTransition(dissolveStart, dissolveStart + duration, QKZ_SEGMENT_DISSOLVE, score);
        }
        idle = true;
        duration = 0;
    }
}

void QKZ_DsvSplitter::finish() {
    if (algorithm == VARIANCE) {
        // start leaves old samples in place for a clip that is too short, so such a clip must not
        // be searched.
        if (clipLongEnough()) findValleys(sampleFrames, sampleVariances);
        return;
    }
    signs.clear();
    signs.shrink_to_fit();
}

// D[k] is the change from sample k to k + 1. Variances 50, 20, 10, 30, 60, 55 fall to 10 and climb
// to 60, so the valley spans samples 0 to 4 with depth (60 - 10) / 10 = 5.
void QKZ_DsvSplitter::findValleys(const std::vector<int32_t>& F, const std::vector<float>& V) {
    const size_t n = F.size();
    if (n < 2 || V.size() != n || !clip) return;
    std::vector<float> D(n - 1);
    for (size_t k = 0; k + 1 < n; ++k) D[k] = V[k + 1] - V[k];
    const size_t m = n - 1;
    size_t i = 0;
    while (i < m) {
        if (D[i] < 0) {
            const float vStart = V[i];
            size_t k = i + 1;
            while (k < m && !(D[k] > 0)) ++k;
            if (k >= m) return;
            const float vMin = V[k];
            size_t l = k + 1;
            while (l < m && !(D[l] < 0)) ++l;
            if (l >= m) return;
            const float vEnd = V[l];
            const int32_t length = F[l] - F[i];
            // A floor of 2 or less gets a fixed depth, which avoids dividing by a value near zero.
            const float s = vMin <= 2.0f ? 20.0f : (std::max(vStart, vEnd) - vMin) / vMin;
            if (length >= durationThreshold && s >= threshold) {
                clip->addTransition(F[i], F[i] + length, QKZ_SEGMENT_DISSOLVE, 1.0f);
            }
            // The right shoulder may also be the left shoulder of the next valley, so the search
            // resumes on it.
            i = l;
        } else if (V[i] <= 5.0f && D[i] > 0) {
            // Samples that start almost flat have no fall to find, so the rise alone counts as the
            // transition.
            size_t l = i + 1;
            while (l < m && !(D[l] < 0)) ++l;
            if (l >= m) return;
            const int32_t length = F[l] - F[i];
            if (length >= durationThreshold && 20.0f >= threshold) {
                clip->addTransition(F[i], F[i] + length, QKZ_SEGMENT_DISSOLVE, 1.0f);
            }
            i = l;
        } else {
            ++i;
        }
    }
}
