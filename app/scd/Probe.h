// DC images and prediction counts for the scene-change detectors.
//
// A DC image holds one value per 8x8 luma block, the block's mean sample, in raster order of
// the blocks (block row r, column c at r x blockColumns + c). It is built from the coded data
// the frame decoder parses, without inverse transforms: I pictures give the DC coefficients
// directly; P and B pictures shift their references' DC images by each macroblock's vector
// (area-weighted between neighbouring blocks) and add the DC of the residual. The probe keeps
// the last 8 DC images in a ring (QKZ_ProbeCache) and counts a picture's forward and backward
// predicted macroblocks; its vector statistics serve the motion, camera and pan detectors.
//
// A picture the probe cannot map gives no image: a field picture, a picture whose macroblock
// grid differs from the first sequence header's (a size change), a picture of another type,
// or one whose references cannot be built. The decoder's own records stay on the caller's
// error stack.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class QKZ_Macroblock;
class QKZ_Picture;
class QKZ_VidBSDecoder;

// A ring of DC images of one size. Entries are refilled round-robin in the order they were
// filled, skipping pinned ones; lookups move only the cursor that pinCurrent pins.
class QKZ_ProbeCache {
public:
    QKZ_ProbeCache(int32_t entrySize, int32_t capacity = 8);

    // The image of the frame, leaving the cursor on it; null when none (cursor unchanged).
    int32_t* find(int32_t frame);
    // A zeroed entry for the frame: the one after the last filled, skipping pinned entries; the
    // cursor stays on it. Null when every entry is pinned. Without zeroed, the entry keeps what
    // it held (for a caller that writes every value).
    int32_t* allocate(int32_t frame, bool zeroed = true);
    // Pins the entry at the cursor and remembers it on the pin stack (at most capacity deep).
    void pinCurrent();
    // Unpins the entry on top of the pin stack.
    void popPin();
    // Pins / unpins the first entry holding the frame; nothing when none holds it.
    void pin(int32_t frame);
    void unpin(int32_t frame);

    int32_t getCapacity() const { return capacity; }
    int32_t getEntrySize() const { return entrySize; }
    int32_t getCursor() const { return cursor; }
    int32_t keyAt(int32_t index) const { return keys[static_cast<size_t>(index)]; }
    int32_t pinCountAt(int32_t index) const { return pinCounts[static_cast<size_t>(index)]; }

private:
    int32_t capacity;
    int32_t entrySize;
    int32_t cursor = 0;
    int32_t fillCursor = 0;  // the entry filled last
    std::vector<int32_t> keys;
    std::vector<std::vector<int32_t>> buffers;
    std::vector<int32_t> pinCounts;
    std::vector<int32_t> pinStack;
};

// Direction statistics of one picture's vectors (motion and pan detectors).
struct QKZ_MotionStatistics {
    float direction = 0.0f;      // radians, of the dominant histogram bin
    float dominantShare = 0.0f;  // dominant count / counted vectors
    int32_t dominantCount = 0;
    int32_t magnitude = 0;       // mean magnitude of the dominant bin, half samples, truncated
    float stillShare = 0.0f;     // macroblocks whose every vector is zero
    float intraShare = 0.0f;
    float skippedShare = 0.0f;
};

class QKZ_Probe {
public:
    // Sizes come from the navigator's first sequence header; without one the probe has no
    // cache and answers no image. The decoder is not owned and must outlive the probe.
    explicit QKZ_Probe(QKZ_VidBSDecoder* decoder);
    // A probe of a given frame size without a decoder (for derived probes).
    QKZ_Probe(QKZ_VidBSDecoder* decoder, int32_t width, int32_t height, bool progressive);
    virtual ~QKZ_Probe();
    QKZ_Probe(const QKZ_Probe&) = delete;
    QKZ_Probe& operator=(const QKZ_Probe&) = delete;

    // The luma DC image of a display frame (blockCount values), owned by the cache and valid
    // until its entry is reused (never while pinned). Null when it cannot be built.
    virtual const int32_t* getFrame(int32_t frame);
    // Forward and backward predicted macroblocks of a P or B picture (a bidirectional one in
    // both); 0 and 0 for other pictures or when the picture cannot be read.
    virtual void countPredictions(int32_t frame, int32_t& forward, int32_t& backward);
    // Histogram of vector directions in bins of binWidth degrees (> 0): the dominant bin's
    // direction, count, share and mean magnitude, and the still, intra and skipped shares.
    // Intra macroblocks stay out of the histogram and are never still.
    virtual QKZ_MotionStatistics motionStatistics(int32_t frame, float binWidth);
    // The same histogram over every macroblock (no intra or skipped shares); a macroblock
    // without vectors counts as still.
    virtual QKZ_MotionStatistics panStatistics(int32_t frame, float binWidth);
    // The camera move code of a picture: 0 none, 1 outward (zoom in), 2 inward, 3 rightward,
    // 4 leftward, 5 downward, 6 upward.
    virtual int32_t cameraCode(int32_t frame, int32_t minVotes);
    // Adds a macroblock's vectors to the four direction counters.
    static void voteDirections(const QKZ_Macroblock& mb, int32_t& right, int32_t& left, int32_t& down, int32_t& up);

    QKZ_ProbeCache* getCache() { return cache.get(); }
    bool hasSizes() const { return cache != nullptr; }

    int32_t macroblockColumns = 0;
    int32_t macroblockRows = 0;
    int32_t blockColumns = 0;
    int32_t blockRows = 0;
    int32_t blockCount = 0;

    // The motion-compensated 2x2 values of macroblock (mc, mr) from a reference image, vector
    // in half samples; false (nothing added) when the area leaves the image.
    bool addCompensated(const int32_t* reference, int32_t mc, int32_t mr, int32_t vx, int32_t vy, int32_t out[4]) const;

protected:
    void setSizes(int32_t width, int32_t height, bool progressive);
    // Fills an entry from a parsed picture whose references are given (null when unused).
    void fill(int32_t* image, QKZ_Picture& picture, const int32_t* forward, const int32_t* backward) const;
    // Whether the picture's macroblock grid is the probe's (a frame picture of that size).
    bool mappable(const QKZ_Picture& picture) const;
    const int32_t* build(int32_t frame, int depth);
    QKZ_MotionStatistics statistics(int32_t frame, float binWidth, bool motion);

    QKZ_VidBSDecoder* decoder = nullptr;
    std::unique_ptr<QKZ_ProbeCache> cache;
};
