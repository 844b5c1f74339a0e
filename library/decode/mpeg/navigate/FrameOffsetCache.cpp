/*
 * Brackets a frame between stored byte positions by walking outwards from its bucket; resize drops
 * the samples, so a changed frame count goes through rebuild to keep them.
 */
#include "decode/mpeg/navigate/FrameOffsetCache.h"

#include <algorithm>

QKZ_FrameOffsetCache::~QKZ_FrameOffsetCache() = default;

void QKZ_FrameOffsetCache::resize(int n, int count) {
    totalFrames = std::max(0, n);
    bucketCount = std::max(1, count);
    // Rounds down: 100 frames in 16 buckets give 6 each, so frame 99 would land in bucket 16 and
    // bucketOf clamps it to 15.
    framesPerBucket = std::max(1, totalFrames / bucketCount);
    buckets.assign(static_cast<size_t>(bucketCount), Bucket());
}

int QKZ_FrameOffsetCache::bucketOf(int frame) const {
    if (frame <= 0) return 0;
    return std::min(frame / framesPerBucket, bucketCount - 1);
}

void QKZ_FrameOffsetCache::insert(int frame, uint64_t position) {
    if (frame < 0) return;
    Bucket& b = buckets[static_cast<size_t>(bucketOf(frame))];
    if (!b.empty) return;
    b.empty = 0;
    b.frame = frame;
    b.position = position;
}

QKZ_FrameOffsetCache::Around QKZ_FrameOffsetCache::lookup(int frame) const {
    Around a;
    const int start = bucketOf(frame);
    for (int i = start; i >= 0; --i) {
        const Bucket& b = buckets[static_cast<size_t>(i)];
        // The starting bucket's sample may lie on either side of the frame, so both walks test it.
        if (!b.empty && b.frame <= frame) {
            a.beforeFound = true;
            a.beforeFrame = b.frame;
            a.beforePosition = b.position;
            break;
        }
    }
    for (int i = start; i < bucketCount; ++i) {
        const Bucket& b = buckets[static_cast<size_t>(i)];
        if (!b.empty && b.frame >= frame) {
            a.afterFound = true;
            a.afterFrame = b.frame;
            a.afterPosition = b.position;
            break;
        }
    }
    return a;
}

void QKZ_FrameOffsetCache::rebuild(int n) {
    // Copied because resize empties the buckets. If they widen from 10 to 20 frames, samples 5 and
    // 15 share bucket 0 and 5 stays.
    const std::vector<Bucket> kept = buckets;
    resize(n, bucketCount);
    for (const Bucket& b : kept)
        if (!b.empty) insert(b.frame, b.position);
}
