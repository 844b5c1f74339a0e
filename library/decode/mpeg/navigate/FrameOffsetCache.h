// A fixed set of (frame, file byte position) samples that sharpens the navigator without index
// file's estimates of where a frame's GOP lies: the frames 0 .. totalFrames are split into
// bucketCount buckets of framesPerBucket frames each (the last bucket also takes every frame
// beyond), and each bucket keeps the first sample stored in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class QKZ_FrameOffsetCache {
public:
    struct Bucket {
        uint8_t empty = 1;  // 1: no sample
        int frame = 0;
        uint64_t position = 0;  // file byte position
    };
    // The samples around a frame: the nearest at or before it and the nearest at or after it.
    struct Around {
        bool beforeFound = false;
        int beforeFrame = 0;
        uint64_t beforePosition = 0;
        bool afterFound = false;
        int afterFrame = 0;
        uint64_t afterPosition = 0;
    };

    QKZ_FrameOffsetCache() { resize(0, 16); }
    virtual ~QKZ_FrameOffsetCache();

    // totalFrames := n (negative counts as 0); bucketCount := buckets, at least 1;
    // framesPerBucket := n / bucketCount, at least 1; every bucket empty.
    void resize(int n, int buckets);
    // Stores the sample in the frame's bucket when that bucket is still empty. Negative frames
    // are not stored.
    void insert(int frame, uint64_t position);
    // Walking down from the frame's bucket, the first sample at or before the frame; walking up,
    // the first at or after it.
    Around lookup(int frame) const;
    // Keeps the samples, resizes to n frames with the same bucket count and stores them again
    // in bucket order.
    void rebuild(int n);

    int getFramesPerBucket() const { return framesPerBucket; }
    const Bucket& bucket(int i) const { return buckets[static_cast<size_t>(i)]; }
    // The bucket a frame falls in.
    int bucketOf(int frame) const;

private:
    int totalFrames = 0;
    int bucketCount = 1;
    int framesPerBucket = 1;
    std::vector<Bucket> buckets;
};
