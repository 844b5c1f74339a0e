// The detectors that read motion vectors (events of the clip):
// - QKZ_MotionEventSplitter ("motion"): stretches where the smoothed share of motionless
//   macroblocks falls (MOTION);
// - QKZ_CameraEventSplitter ("camera"): stable runs of a zoom or pan pattern in four regions
//   around the picture's centre (ZOOM, PAN);
// - QKZ_PanSplitter ("pan"): stretches whose dominant vector direction stays steady (PAN).
// They test P and B pictures only.
#pragma once

#include "app/scd/Splitter.h"

#include <cstdint>
#include <vector>

// The mean of the last n inputs; made on first use with all n equal to the first input.
class QKZ_MovingAverage {
public:
    explicit QKZ_MovingAverage(int32_t n) : size(n) {}
    double add(double x);
    void drop() { values.clear(); }

private:
    int32_t size;
    int32_t position = 0;
    std::vector<double> values;
};

class QKZ_MotionEventSplitter : public QKZ_Splitter {
public:
    QKZ_MotionEventSplitter();
    // Angle resolution 0.4 s + 0.15, min stat diff 0.1 - 0.08 s, min length 30 - 40 s.
    void setSensitivity(float sensitivity) override;
    // Also "min_length" and "min_stat_diff".
    void setParameters(const QKZ_SplitterParameters& texts) override;
    void start(QKZ_Clip* clip, QKZ_VidBSDecoder* decoder, QKZ_Probe* probe) override;
    void test(const QKZ_Picture& picture, int32_t frame) override;
    void finish() override;

    int32_t minLength = 20;
    float minStatDiff = 0.06f;
    float angleResolution = 0.35f;
    bool inEvent = false;
    int32_t eventStart = -1;
    float startStat = 0.0f;
    int32_t pendingStart = -1;
    int32_t pendingEnd = -1;
    float pendingStartStat = -1.0f;
    float pendingEndStat = -1.0f;
    QKZ_MovingAverage statAverage{30};
    QKZ_MovingAverage trendAverage{15};
    float lastBStillShare = 0.0f;
    float previousStillShare = 0.0f;
    float binWidth = 0.0f;
};

class QKZ_CameraEventSplitter : public QKZ_Splitter {
public:
    QKZ_CameraEventSplitter();
    // Min votes (1 - s) x 4 + 0.5, min length 16 - 10 s (truncated).
    void setSensitivity(float sensitivity) override;
    // Also "min_length", "detect_pans", "detect_zooms".
    void setParameters(const QKZ_SplitterParameters& texts) override;
    void start(QKZ_Clip* clip, QKZ_VidBSDecoder* decoder, QKZ_Probe* probe) override;
    void test(const QKZ_Picture& picture, int32_t frame) override;
    void finish() override;
    // Codes 1 and 2 add a ZOOM (with detect zooms), 3 to 6 a PAN (with detect pans).
    void report(int32_t code, int32_t start, int32_t end);

    bool detectPans = true;
    bool detectZooms = true;
    int32_t minLength = 11;
    int32_t minVotes = 3;
    bool inEvent = false;
    int32_t eventStart = -1;
    int32_t gap = 0;
    int32_t pendingStart = 0;
    int32_t pendingEnd = 0;
    int32_t pendingCode = 0;
    int32_t previousCode = 0;
    int32_t maxGap = 3;
};

class QKZ_PanSplitter : public QKZ_Splitter {
public:
    QKZ_PanSplitter();
    // Angle variation 0.4 s + 0.15, min length 15 - 10 s.
    void setSensitivity(float sensitivity) override;
    // Also "angle_variation", "min_length", "max_stationary", "min_stationary", "max_pan_gap".
    void setParameters(const QKZ_SplitterParameters& texts) override;
    void start(QKZ_Clip* clip, QKZ_VidBSDecoder* decoder, QKZ_Probe* probe) override;
    void test(const QKZ_Picture& picture, int32_t frame) override;
    void finish() override;

    int32_t minLength = 10;
    float angleVariation = 0.35f;
    int32_t maxPanGap = 3;
    float minStationary = 0.0f;
    float maxStationary = 0.1f;
    float binWidth = 0.0f;
    float previousDirection = 0.0f;
    bool inPan = false;
    int32_t panStart = -1;
    int32_t gap = 0;
    int32_t pendingStart = 0;
    int32_t pendingEnd = 0;
    float pendingDirection = 0.0f;
    float currentDirection = 0.0f;
    float lastBStillShare = 0.0f;
};
