/*
 * Turns the probe's motion measures into clip events with three detectors that share one pattern.
 * A finished run is first held as pending; it is settled when a later run begins, or in finish.
 * The camera and pan detectors can also join the pending run to the new one when the gap between
 * them is short. Sensitivity and parameters belong before start, which derives the bin widths from
 * them and clears the run state, and finish is needed to add the last run.
 */
#include "app/scd/MotionEventSplitter.h"

#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/PictureCodes.h"

#include <cmath>

namespace {

bool isPredicted(int type) { return type == QKZ_PICTURE_P || type == QKZ_PICTURE_B; }

// The angle between two directions, 0 to pi.
double angleBetween(double a, double b) { return std::acos(std::cos(a - b)); }

}  // namespace

// The values form a ring in which the newest input replaces the oldest. With size 3, the inputs 6,
// 0, 0 return 6, 4 and 2. The sum is taken afresh on each call, so rounding errors do not build
// up.
double QKZ_MovingAverage::add(double x) {
    if (values.empty()) {
        values.assign(static_cast<size_t>(size), x);
        position = 0;
    }
    position = (position + 1) % size;
    values[static_cast<size_t>(position)] = x;
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / size;
}

// --- motion ------------------------------------------------------------------------------------

QKZ_MotionEventSplitter::QKZ_MotionEventSplitter() { threshold = 0.8f; }

// A higher sensitivity lowers the demands on an event: 0.5 gives a minimum length of 10 and a
// minimum difference of 0.06.
void QKZ_MotionEventSplitter::setSensitivity(float s) {
    angleResolution = 0.4f * s + 0.15f;
    minStatDiff = 0.1f - 0.08f * s;
    minLength = static_cast<int32_t>(30.0f - 40.0f * s);
}

void QKZ_MotionEventSplitter::setParameters(const QKZ_SplitterParameters& texts) {
    using namespace qkz_scd;
    QKZ_Splitter::setParameters(texts);
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
        if (sameKey(texts[i], "min_length")) readInt(texts[i + 1], minLength);
        else if (sameKey(texts[i], "min_stat_diff")) readFloat(texts[i + 1], minStatDiff);
    }
}

void QKZ_MotionEventSplitter::start(QKZ_Clip* c, QKZ_VidBSDecoder* d, QKZ_Probe* p) {
    QKZ_Splitter::start(c, d, p);
    inEvent = false;
    eventStart = -1;
    startStat = 0.0f;
    pendingStart = pendingEnd = -1;
    pendingStartStat = pendingEndStat = -1.0f;
    // Without this the first pictures of a clip would be averaged with the values of the clip
    // before.
    statAverage.drop();
    trendAverage.drop();
    lastBStillShare = previousStillShare = 0.0f;
    // This is half the angle resolution in degrees: 0.35 radians gives about 10.
    binWidth = static_cast<float>(angleResolution * 90.0 / M_PI);
}

void QKZ_MotionEventSplitter::test(const QKZ_Picture& picture, int32_t f) {
    const int type = picture.picture_coding_type;
    if (!isPredicted(type) || !probe || !clip) return;
    float q = probe->motionStatistics(f, binWidth).stillShare;
    // A P picture takes over the share of the last B picture, so its delta is 0 and the trend
    // moves on B pictures. Before the first B picture the share is 0.
    if (type == QKZ_PICTURE_P) q = lastBStillShare;
    else lastBStillShare = q;
    const float stat = static_cast<float>(statAverage.add(q));
    const float delta = q - previousStillShare;
    previousStillShare = q;
    // Once the initial fill has been replaced, the mean of 15 changes is the share now minus the
    // share 15 pictures ago, over 15: a fall from 0.6 to 0.3 gives -0.02.
    const double trend = trendAverage.add(delta);
    if (trend < 0) {
        if (!inEvent) {
            inEvent = true;
            eventStart = f;
            startStat = stat;
            // The start of a new run settles the one before it. A pending run that is too short
            // stays here until the end of the new run overwrites it.
            if (pendingEnd - pendingStart > minLength) {
                if (std::fabs(pendingEndStat - pendingStartStat) >= minStatDiff) {
                    // A mean over 15 inputs is centred 7 inputs back, which matches this shift.
                    clip->addEvent(pendingStart - 7, pendingEnd - 7, QKZ_SEGMENT_MOTION, 1.0f);
                }
                pendingStart = pendingEnd = -1;
            }
        }
    } else if (inEvent) {
        pendingStart = eventStart;
        pendingEnd = f - 1;
        pendingStartStat = startStat;
        pendingEndStat = stat;
        inEvent = false;
    }
}

void QKZ_MotionEventSplitter::finish() {
    if (clip) {
        // A run still open ends with the clip. A long pending run was already settled when this
        // one began, so there is no second run to add.
        if (inEvent && clip->end - eventStart > minLength) {
            clip->addEvent(eventStart - 7, clip->end, QKZ_SEGMENT_MOTION, 1.0f);
        } else if (pendingEnd - pendingStart > minLength) {
            clip->addEvent(pendingStart - 7, pendingEnd - 7, QKZ_SEGMENT_MOTION, 1.0f);
        }
    }
    statAverage.drop();
    trendAverage.drop();
}

// --- camera ------------------------------------------------------------------------------------

QKZ_CameraEventSplitter::QKZ_CameraEventSplitter() { threshold = 0.8f; }

// Adding 0.5 before truncating rounds the votes: a sensitivity of 0.3 gives 3.3 and so 3 votes,
// with a minimum length of 13.
void QKZ_CameraEventSplitter::setSensitivity(float s) {
    minVotes = static_cast<int32_t>((1.0f - s) * 4.0f + 0.5f);
    minLength = static_cast<int32_t>(16.0f - 10.0f * s);
}

void QKZ_CameraEventSplitter::setParameters(const QKZ_SplitterParameters& texts) {
    using namespace qkz_scd;
    QKZ_Splitter::setParameters(texts);
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
        // The two switches change only if readInt returns true; any nonzero number turns them on.
        int32_t v = 0;
        if (sameKey(texts[i], "min_length")) readInt(texts[i + 1], minLength);
        else if (sameKey(texts[i], "detect_pans") && readInt(texts[i + 1], v)) detectPans = v != 0;
        else if (sameKey(texts[i], "detect_zooms") && readInt(texts[i + 1], v)) detectZooms = v != 0;
    }
}

void QKZ_CameraEventSplitter::start(QKZ_Clip* c, QKZ_VidBSDecoder* d, QKZ_Probe* p) {
    QKZ_Splitter::start(c, d, p);
    inEvent = false;
    eventStart = -1;
    gap = pendingStart = pendingEnd = pendingCode = previousCode = 0;
}

void QKZ_CameraEventSplitter::report(int32_t code, int32_t s, int32_t e) {
    if (!clip) return;
    // Other codes, such as 0, add nothing, yet test follows their runs too, so such a run can
    // settle a pending zoom or pan.
    if ((code == 1 || code == 2) && detectZooms) clip->addEvent(s, e, QKZ_SEGMENT_ZOOM, 1.0f);
    else if (code >= 3 && code <= 6 && detectPans) clip->addEvent(s, e, QKZ_SEGMENT_PAN, 1.0f);
}

void QKZ_CameraEventSplitter::test(const QKZ_Picture& picture, int32_t f) {
    if (!isPredicted(picture.picture_coding_type) || !probe) return;
    const int32_t code = probe->cameraCode(f, minVotes);
    // The old code is kept because it names the run that ends here, after previousCode has already
    // been overwritten.
    const int32_t before = previousCode;
    const bool same = code == before;
    previousCode = code;
    if (same && !inEvent) {
        inEvent = true;
        // Two equal codes in succession open a run, so it began one frame earlier. Codes 3, 3, 3,
        // 5 at frames 10 to 13 give a run from 10 to 12.
        eventStart = f - 1;
        // The gap counts from the picture that ended the run to the first one of the new run. In
        // 3, 3, 5, 3, 3 it reaches 2 and the runs join; with two odd pictures between them it
        // reaches 3 and they do not.
        if (0 < gap && gap < maxGap && code == pendingCode) {
            eventStart = pendingStart;
        } else if (pendingEnd - pendingStart > minLength) {
            report(pendingCode, pendingStart, pendingEnd);
            pendingStart = pendingEnd = -1;
            pendingCode = 0;
        }
        gap = -1;
    } else if (!same && inEvent) {
        pendingStart = eventStart;
        pendingEnd = f - 1;
        pendingCode = before;
        inEvent = false;
        gap = 1;
    } else if (!same) {
        ++gap;
    }
}

void QKZ_CameraEventSplitter::finish() {
    if (!clip) return;
    if (inEvent && eventStart >= 0 && clip->end - eventStart > minLength) {
        report(previousCode, eventStart, clip->end);
    } else if (pendingEnd - pendingStart > minLength) {
        report(pendingCode, pendingStart, pendingEnd);
    }
}

// --- pan ---------------------------------------------------------------------------------------

QKZ_PanSplitter::QKZ_PanSplitter() { threshold = 0.8f; }

// A sensitivity of 0.5 allows a turn of 0.35 radians and asks for more than 10 frames.
void QKZ_PanSplitter::setSensitivity(float s) {
    angleVariation = 0.4f * s + 0.15f;
    minLength = static_cast<int32_t>(15.0f - 10.0f * s);
}

void QKZ_PanSplitter::setParameters(const QKZ_SplitterParameters& texts) {
    using namespace qkz_scd;
    QKZ_Splitter::setParameters(texts);
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
        const std::string& key = texts[i];
        const std::string& value = texts[i + 1];
        if (sameKey(key, "angle_variation")) readFloat(value, angleVariation);
        else if (sameKey(key, "min_length")) readInt(value, minLength);
        else if (sameKey(key, "max_stationary")) readFloat(value, maxStationary);
        else if (sameKey(key, "min_stationary")) readFloat(value, minStationary);
        else if (sameKey(key, "max_pan_gap")) readInt(value, maxPanGap);
    }
}

void QKZ_PanSplitter::start(QKZ_Clip* c, QKZ_VidBSDecoder* d, QKZ_Probe* p) {
    QKZ_Splitter::start(c, d, p);
    binWidth = static_cast<float>(angleVariation * 90.0 / M_PI);
    previousDirection = 0.0f;
    inPan = false;
    panStart = -1;
    gap = pendingStart = pendingEnd = 0;
    pendingDirection = currentDirection = lastBStillShare = 0.0f;
}

void QKZ_PanSplitter::test(const QKZ_Picture& picture, int32_t f) {
    const int type = picture.picture_coding_type;
    if (!isPredicted(type) || !probe || !clip) return;
    const QKZ_MotionStatistics s = probe->panStatistics(f, binWidth);
    float q = s.stillShare;
    // As in the motion detector, a P picture borrows the last B picture's share, but its own
    // direction still counts.
    if (type == QKZ_PICTURE_P) q = lastBStillShare;
    else lastBStillShare = q;
    // The angle is measured through the cosine, so directions of 3.1 and -3.1 are about 0.08
    // apart, not 6.2.
    const double change = angleBetween(previousDirection, s.direction);
    // The comparison is with the neighbouring picture, not with the start of the pan, so a slow
    // turn keeps a pan open.
    previousDirection = s.direction;
    const bool panLike = change <= angleVariation && minStationary <= q && q <= maxStationary;
    if (panLike) {
        currentDirection = s.direction;
        if (!inPan) {
            inPan = true;
            panStart = f;
            // Here the gap counts the pictures outside a pan, so one or two of them are bridged by
            // default, provided the new heading is close to the last heading of the pending pan.
            if (0 < gap && gap < maxPanGap && angleBetween(s.direction, pendingDirection) < angleVariation) {
                panStart = pendingStart;
            } else if (pendingEnd - pendingStart > minLength) {
                clip->addEvent(pendingStart, pendingEnd, QKZ_SEGMENT_PAN, 1.0f);
                pendingStart = pendingEnd = -1;
            }
            gap = -1;
        }
    } else if (inPan) {
        pendingStart = panStart;
        pendingEnd = f - 1;
        pendingDirection = currentDirection;
        inPan = false;
        gap = 1;
    } else {
        ++gap;
    }
}

void QKZ_PanSplitter::finish() {
    if (!clip) return;
    if (inPan && panStart != clip->end) {
        clip->addEvent(panStart, clip->end, QKZ_SEGMENT_PAN, 1.0f);
    } else if (pendingEnd - pendingStart > minLength) {
        clip->addEvent(pendingStart, pendingEnd, QKZ_SEGMENT_PAN, 1.0f);
    }
}
