// The silent MPEG audio source: silent frames in the form of a template file's first frame
// (layer, ID, sampling frequency, mode, bit rate or a target bit rate), for spans without sound
// of their own. Nothing is read while frames are delivered.
//
// The frames lie on a grid of whole frame durations counted from time 0 (frame k at
// floor(k x samples x 90000 / frequency) ticks), from the slot in which IN falls to the last
// slot that ends no later than OUT - 50 ticks. IN and OUT convert at the rate record's rate
// when its kind is 1, else at 29.97, counted from 00:00:00:00 and not below 0. Padding bits
// alternate so that the frames average the bit rate; the first frame is unpadded.
//
// Records (class "BlankMpaSegSrc"): "Bad audio template file X supplied to BlankMpaSegSrc"
// (getHndle), "Failed to perform first fill for blankaudiosrc" (warm-up: a span shorter than a
// frame), "AudioFrame used by BlankMpaSegSrc has not been initialized properly" (fill).
#pragma once

#include "edit/audio/MpaSegmentSrc.h"

class QKZ_BlankMpaSegSrc : public QKZ_MpaSegmentSrc {
public:
    // A silent source shaped after the first frame of the template file; the empty handle
    // when the file is not MPEG audio (with the record) or holds no frame (no record).
    static QKZ_BlankMpaSegSrcHndle getHndle(const std::string& templateName, const TimeCode& in, const TimeCode& out,
                                            const QKZ_TCFrameRate* rate, int32_t targetBitRate);

    QKZ_BlankMpaSegSrc(const QKZ_MpaFrame& templateFrame, const TimeCode& in, const TimeCode& out,
                       const QKZ_TCFrameRate* rate, int32_t targetBitRate);
    ~QKZ_BlankMpaSegSrc() override;

    // Delivers the first frame; false for a span shorter than one frame.
    bool warmUp() override;
    bool fill() override;
    bool hasSilenceTemplate() const override { return false; }
    bool isSilence() const override { return true; }
};
