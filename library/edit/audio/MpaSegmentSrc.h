// The MPEG audio segment source: the Layer I and II frames of one file between IN and OUT, one
// frame per fill. A frame is copied byte for byte unless the output needs another bit rate or
// the source was made for a transition; then it is decoded to subband samples and written
// again (FADE_IN and FADE_OUT also scale it). With `padWithSilence` the source continues with
// silent frames up to OUT when the input ends before it.
//
// Delivered frames: those whose stamp is not earlier than `startLimit` and whose end (stamp +
// `unitTicksInt`) is not later than `endLimit`. Silent frames continue the grid of the frames
// before them. Every frame written again whose header has protection_bit 0 carries the CRC of
// what was written.
//
// Records (class "MpaSegmentSrc"): "Cannot open file X as an MPEG audio bitstream." and the two
// "Failed to find audio Src IN position in file X ..." (warm-up); "Illegal data length in
// audio stream." (fill); the warning "Failed to parse audio stream X." (warm-up fails).
#pragma once

#include <array>
#include <memory>

#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/audio/AudioLayer.h"
#include "edit/audio/AudioSegmentSrc.h"

class QKZ_MpaSegmentSrc : public QKZ_AudioSegmentSrc {
public:
    // The largest legal MPEG audio frame (Layer II, 384 kbit/s at 32 kHz, padded).
    static constexpr int32_t kMaxFrameBytes = 1729;

    QKZ_MpaSegmentSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                      const QKZ_TCFrameRate* rate, int32_t targetBitRate);
    QKZ_MpaSegmentSrc(const std::string& fileName, int transitionType, const TimeCode& in, const TimeCode& out,
                      const QKZ_TCFrameRate* rate, int32_t targetBitRate);
    ~QKZ_MpaSegmentSrc() override;

    bool warmUp() override;
    bool fill() override;
    // The audio base's release, then the frame coder goes.
    void release() override;
    // True once warmed up with a Layer I or II reference frame.
    bool hasSilenceTemplate() const override;
    void setPadWithSilence(bool pad) override { padWithSilence = pad; }
    // The warm-up at the video's IN asks for padding first, as padding asks for the silence
    // template itself; without a template after it, or after a failed warm-up, the padding
    // returns to what it was.
    bool warmUpAtVideoIn(const TimeCode& in, const QKZ_SplicePlacement& placement) override;

    // The padding bit of the next silent frame, so that silent frames average the bit rate.
    // The first call answers false.
    bool needsPadding(const QKZ_MpaFrame& f);

    QKZ_MpaFrame frame;     // header of the frame being delivered
    QKZ_MpaFrame refFrame;  // the first frame of the stream: silent template, target rate
    std::unique_ptr<QKZ_AudioLayer> layer;
    std::unique_ptr<QKZ_AudioLayer> refLayer;
    bool padWithSilence = false;
    bool synthesizing = false;
    int silentCount = 0;  // grid index of the next silent frame from `silenceStart`
    float paddingResidue = 0.0f;
    bool paddingFirst = true;

protected:
    bool frameStartsHere() override;
    // Writes the next silent frame of refFrame's form at silenceStart + silentCount frames.
    bool writeSilentFrame(QKZ_MpaFrame& f, std::unique_ptr<QKZ_AudioLayer>& coder, const char* cls);
    // Codes a silent frame of f's header into the unit buffer (the rest of the buffer zero)
    // and sets f's CRC word; false when it does not fit the buffer (record pushed).
    bool codeSilentFrame(QKZ_MpaFrame& f, QKZ_AudioLayer& coder, const char* cls);
    void passSilenceBefore(int64_t limit) override;
    // Resets the per-run state of the silence.
    void resetSilence();
    // Switches to silence: the first silent frame lies `index` frames after `origin`.
    void startSilence(int64_t origin, int index);
    // Ends the fill: counts the unit, clears `unitWanted`, tests the end.
    bool placed();

private:
    // The silent frame last coded for each padding bit, with its header and CRC word (held in
    // place: fills allocate nothing).
    struct SilentForm {
        bool made = false;
        uint32_t key = 0;
        uint16_t crc = 0;
        int32_t size = 0;
        std::array<uint8_t, kMaxFrameBytes> bytes{};
    };
    SilentForm silentForms[2];
    // Reads the frame at loc and places it, copied or written again. 1 placed, 0 the input
    // ended in it, -1 failed (record pushed).
    int takeFrame(const QKZ_Offset& loc);
    void noteHeader(const QKZ_MpaFrame& f);
};
