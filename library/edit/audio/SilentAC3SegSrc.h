// The silent AC-3 source: coded AC-3 frames of silence (qkz_audio::silentAC3Frame) in the form
// of a template file's first AC-3 frame, for spans of a list with AC-3 sound that have no sound
// of their own (black with sound, a gap between sound lines). Nothing is read while frames are
// delivered.
//
// The frames lie on a grid of whole frames (1536 samples) counted from time 0, from the slot
// in which IN falls to the last slot that ends no later than OUT - 50 ticks (or the widened
// limits), as the silent MPEG audio source's do. IN and OUT convert at the rate record's rate
// when its kind is 1, else at 29.97, counted from 00:00:00:00 and not below 0.
//
// Records (class "SilentAC3SegSrc"): "Bad audio template file X supplied to SilentAC3SegSrc"
// (getHndle: no AC-3 frame whose form a silent frame can take), "Failed to perform first fill
// for the silent AC-3 source" (warm-up: a span shorter than a frame).
#pragma once

#include <cstdint>

#include "edit/audio/AudioSegmentSrc.h"

class QKZ_SilentAC3SegSrc;
using QKZ_SilentAC3SegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_SilentAC3SegSrc, QKZ_AudSegSrcHndle>;

class QKZ_SilentAC3SegSrc : public QKZ_AudioSegmentSrc {
public:
    // A silent source shaped after the first AC-3 frame of the template file; the empty handle
    // with the record when there is none.
    static QKZ_SilentAC3SegSrcHndle getHndle(const std::string& templateName, const TimeCode& in, const TimeCode& out,
                                             const QKZ_TCFrameRate* rate);
    ~QKZ_SilentAC3SegSrc() override;

    // Delivers the first frame; false for a span shorter than one frame.
    bool warmUp() override;
    bool fill() override;
    bool isSilence() const override { return true; }

protected:
    bool frameStartsHere() override { return false; }

private:
    // Header bytes a silent frame is shaped after (up to the LFE flag and dialogue level).
    static constexpr int kFormBytes = 16;
    QKZ_SilentAC3SegSrc(const uint8_t* form, const QKZ_AudioParams& params, const TimeCode& in, const TimeCode& out,
                        const QKZ_TCFrameRate* rate);

    uint8_t form[kFormBytes] = {};
    int32_t frameBytes = 0;
    int64_t slot = 0;  // grid slot of the next frame
};

// Silence in the form of a list's sound template: coded AC-3 silence when the list's sound
// (`soundFormat`, a QKZ_AudioFormat code; 0 when unknown, then the template decides) is AC-3 and
// the template carries AC-3, else the silent MPEG audio source at `targetBitRate`
// (QKZ_BlankMpaSegSrc::getHndle, with its records). A template holding both kinds of sound gives
// silence of the kind the list carries. The empty handle when neither can be made.
QKZ_AudSegSrcHndle makeSilentSegSrc(const std::string& templateName, const TimeCode& in, const TimeCode& out,
                                    const QKZ_TCFrameRate& rate, int32_t targetBitRate, int32_t soundFormat);
