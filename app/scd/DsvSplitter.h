// The dissolve detector ("dissolve"): gradual transitions as DISSOLVE transitions.
// BLOCK_SIMILARITY (the default) compares the DC images of frames 3 apart and follows how
// many blocks keep changing by a moderate amount in the same direction; VARIANCE records every
// frame's DC-image variance and looks afterwards for the valley a dissolve or a fade through a
// flat picture leaves in it. The detector ignores the sensitivity.
#pragma once

#include "app/scd/Splitter.h"

#include <cstdint>
#include <vector>

class QKZ_DsvSplitter : public QKZ_Splitter {
public:
    enum Algorithm : int32_t { BLOCK_SIMILARITY = 0, VARIANCE = 1 };

    QKZ_DsvSplitter();

    // Also "algorithm" (BLOCK_SIMILARITY or VARIANCE, any case), "duration_threshold",
    // "max_duration", "block_similarity_min", "block_similarity_max".
    void setParameters(const QKZ_SplitterParameters& texts) override;
    void start(QKZ_Clip* clip, QKZ_VidBSDecoder* decoder, QKZ_Probe* probe) override;
    void test(const QKZ_Picture& picture, int32_t frame) override;
    void finish() override;

    // The VARIANCE search over recorded samples (frame numbers and variances).
    void findValleys(const std::vector<int32_t>& frames, const std::vector<float>& variances);
    // Variance of a DC image: mean of squares minus squared mean, in floating point.
    static double imageVariance(const int32_t* image, int32_t count);

    int32_t blockCount = -1;
    std::vector<int32_t> sampleFrames;
    std::vector<float> sampleVariances;
    std::vector<int16_t> signs;
    int32_t dissolveStart = 0;
    bool idle = true;
    int32_t duration = 0;
    float score = 0.0f;
    bool firstComparison = true;
    int32_t durationThreshold = 10;
    int32_t maxDuration = 100;
    int32_t minimumClip = 30;
    int32_t similarityMin = 3;
    int32_t similarityMax = 30;
    int32_t step = 3;
    int32_t algorithm = BLOCK_SIMILARITY;

private:
    bool clipLongEnough() const { return clip && clip->end - clip->start >= minimumClip; }
    void ensureBlockCount();
};
