// The AC-3 segment source: the sync frames of one file's first AC-3 stream between IN and OUT,
// copied byte for byte, one frame per fill. The first frame delivered is the first whose stamp
// is not earlier than IN - 50 ticks; the last is the first that ends after OUT - 50 ticks
// (unless the input ends first). AC-3 segments are never continued with silence.
//
// Records (class "AC3SegmentSrc"): "Cannot open file X as an AC-3 bitstream." and the two
// "Failed to find audio Src IN position in file X ..." (warm-up); "Illegal data length in
// audio stream." (fill); the warning "Failed to parse AC-3 stream X." (warm-up fails).
#pragma once

#include <cstdint>
#include <vector>

#include "decode/mpeg/audio/AudioFrame.h"
#include "edit/audio/AudioSegmentSrc.h"

class QKZ_AC3SegmentSrc : public QKZ_AudioSegmentSrc {
public:
    // The largest legal AC-3 frame (640 kbit/s at 32 kHz).
    static constexpr int32_t kMaxFrameBytes = 3840;

    // A rate of 0 or more converts time codes at that rate (drop frame); a negative one at the
    // video's rate.
    QKZ_AC3SegmentSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out, float frameRate);
    ~QKZ_AC3SegmentSrc() override;

    bool warmUp() override;
    bool fill() override;
    // The warm-up at the video's IN (the base's warmUpInsteadAt).
    bool warmUpAtVideoIn(const TimeCode& in, const QKZ_SplicePlacement& placement) override {
        return warmUpInsteadAt(in, placement);
    }

    QKZ_AC3Frame frame;

protected:
    bool frameStartsHere() override;

private:
    // The frame in the unit buffer fails its CRC (a recording that lost packets): the last
    // frame that passed takes its place when it has the same length, so the sound keeps its
    // time; warns with the frame's byte and time code.
    void concealDamagedFrame(int64_t position);
    // Reads the next frame into the unit (unitSize, unitPTS); false at the end of the input or
    // on a frame that cannot be read (an error record for an impossible length).
    bool readFrame();
    std::vector<uint8_t> lastGoodFrame;
};
