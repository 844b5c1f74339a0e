// Two detectors with a frame loop of their own:
// - QKZ_NthSplitter ("nth") reads no picture and marks every n-th frame of the clip (NTH);
// - QKZ_EventSplitter ("event") runs the cut, dissolve, camera and motion detectors together in
//   one pass, each switched on by its detection key. It hands them no sensitivity: their
//   thresholds stay at their factory defaults unless the parameters set them.
#pragma once

#include "app/scd/CutSplitter.h"
#include "app/scd/DsvSplitter.h"
#include "app/scd/MotionEventSplitter.h"
#include "app/scd/Splitter.h"
#include "decode/mpeg/video/Picture.h"

class QKZ_NthSplitter : public QKZ_Splitter {
public:
    QKZ_NthSplitter() = default;
    // Also "n" (a value above 0 replaces n).
    void setParameters(const QKZ_SplitterParameters& texts) override;
    // Events (i, i, NTH) for i = start, start + n, ... below the clip end (at most max finds;
    // only the start with find first only).
    void split(QKZ_Clip& clip, QKZ_VidBSDecoder* decoder, ProgressCallback callback, void* argument,
               int32_t interval) override;
    void test(const QKZ_Picture& picture, int32_t frame) override;

    int32_t n = 100;
};

class QKZ_EventSplitter : public QKZ_Splitter {
public:
    QKZ_EventSplitter() = default;
    // The base keys, then the whole list to the cut, dissolve, camera and motion detectors,
    // then "detect_cuts", "detect_dissolves", "detect_pans", "detect_zooms",
    // "detect_motion_events" (non-zero is on).
    void setParameters(const QKZ_SplitterParameters& texts) override;
    // One pass over the clip: every picture with its slice data, tested by each enabled
    // detector in the order cut, dissolve, camera, motion.
    void split(QKZ_Clip& clip, QKZ_VidBSDecoder* decoder, ProgressCallback callback, void* argument,
               int32_t interval) override;
    void start(QKZ_Clip* clip, QKZ_VidBSDecoder* decoder, QKZ_Probe* probe) override;
    void test(const QKZ_Picture& picture, int32_t frame) override;
    void finish() override;
    // Resets every enabled detector.
    virtual void resetDetectors();

    bool detectCuts = false;
    bool detectPans = false;
    bool detectZooms = false;
    bool detectDissolves = false;
    bool detectMotionEvents = false;
    QKZ_CutSplitter cutDetector;
    QKZ_DsvSplitter dissolveDetector;
    QKZ_CameraEventSplitter cameraDetector;
    QKZ_MotionEventSplitter motionDetector;
    QKZ_Clip workingClip{0, 0};

private:
    template <typename F>
    void forEnabled(F f);

    QKZ_Picture headerCopy;  // what the detectors read of a picture: its coding type
};
