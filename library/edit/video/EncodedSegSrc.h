// The encoded video segment source: codes the pictures of a picture source (a dissolve, wipe,
// fade or any rendered span) with the video encoder, one picture a fill, and hands them out as
// the copying sources do: the unit is the picture alone (header restamped with the editor's
// vbv_delay), the sequence and GOP headers the encoder wrote in front of it become pending
// headers for the packetizer, and the picture is counted in the shared rate controller and VBV
// model.
//
// Sizes are bytes, times 90 kHz ticks, rates bit/s. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "edit/encoder/VideoEncoder.h"
#include "edit/sources/YbrImgSrc.h"
#include "edit/video/VideoSegmentSrc.h"

class QKZ_EncodedSegSrc : public QKZ_VideoSegmentSrc {
public:
    // The all-ones rate of an MPEG-2 header without a stated rate (0x3FFFF x 400): never a
    // coding rate.
    static constexpr int32_t kUnstatedRate = 104857200;

    // A segment over every picture of `source`, coded for the output `info` (size, frame rate,
    // MPEG version, aspect ratio, bit rate). IN is the information's GOP0 time code, OUT that
    // plus the source's frame count. No encoder until warm-up.
    QKZ_EncodedSegSrc(QKZ_YbrImgSrcHndle source, const QKZ_VidInfo& info);
    ~QKZ_EncodedSegSrc() override;

    // Makes and configures the encoder and codes the first picture into the unit buffer. True
    // at once when warmed up; false with records pushed (a rate of 0 or the all-ones rate, an
    // encoder that refuses its parameters, a first picture that fails).
    bool warmUp() override;
    // Drops the encoder, the owned models and the picture source.
    void release() override;
    // encodeFill while a unit is wanted, else true at once.
    bool fill() override;
    void setChromaFormat(int format) override;
    // The VBV buffer size in bytes for the encoder; an editor's shared model overrides it.
    void setEncodeParameter(int bytes) override;

    // Codes the next picture into the unit. False at the end of the source (no record) or on a
    // failure (records pushed). The encoder is deleted as soon as the last picture is out.
    bool encodeFill();

    // IN at `in` and OUT the source's frame count after it.
    void setRange(const TimeCode& in);
    // The first presentation stamp the units count from (ticks); the decoding stamps run one
    // frame period behind it (the first I picture is decoded a period before it is shown).
    void setFirstPTS(int64_t stamp);

    bool hasEncoder() const { return encoder != nullptr; }
    // Pictures handed out since warm-up.
    int picturesCoded() const { return codedCount; }
    // Units padded to keep the output's buffer from overflowing.
    int overflowPads = 0;
    // vbv_delay as the encoder wrote it and as restamped from the shared model: the last picture's
    // and the first picture's.
    int encoderDelay = -1, restampedDelay = -1;
    int firstEncoderDelay = -1, firstRestampedDelay = -1;
    // The model's delay at the seam exceeded what the buffer holds at the coding rate.
    bool startDelayClamped = false;
    // The vbv_delay (ticks) of the copied picture that follows the segment, which the coded
    // pictures are to leave the buffer ready for; -1 when none follows or it is not known. Set
    // before warm-up.
    int32_t handOverEnd = -1;
    // The pictures after the segment are re-coded: the buffer may end fuller than handOverEnd.
    bool handOverFloor = false;
    // Nothing is copied from a file here.
    int32_t firstCopiedDelay() override { return -1; }
    bool codesPictures() const override { return true; }
    void aimHandOver(int32_t delay, bool atLeast) override {
        handOverEnd = delay;
        handOverFloor = atLeast;
    }

    bool fastMotionSearch = true;
    int searchRangeP = -1, searchRangeB = -1;  // samples; -1 the encoder's own
    int ipDistance = -1;                        // M; -1 the encoder's own
    int vbvBufferBytes = 0;                     // 0 the encoder's own
    int gopSize = -1;                           // N; -1 the encoder's own
    int skipCount = 0;                          // frames from startTimeCode to IN
    // Every picture of the source is progressive (progressive_frame 1): coded frame-only even in
    // an interlaced output. A progressive output is coded frame-only in any case.
    bool progressiveFrames = false;
    // The output's sequences are progressive (its sequence header's progressive_sequence, or
    // the information's scan without one): the coded pictures carry the same value.
    bool progressiveOutput() const;
    // The output's profile_and_level_indication (its sequence's), -1 without an MPEG-2 one.
    int outputLevel() const;

private:
    // Reads the sequence and GOP headers in front of the picture and the picture header; the
    // offset of the picture start code, or -1 with a record.
    int scanUnit();
    // The encoder guards its buffer on a timeline of its own; the output's is the shared
    // model's. Pads the unit with zero bytes so that the bytes arriving before the next
    // picture's decoding time do not overflow the output's buffer.
    void padAgainstOverflow();
    static constexpr double kOverflowMargin = 32.0;  // bytes
    // The encoder's start delay (ticks) for the model's delay at the seam (`delay` as the model
    // states it, `modelDelay` before its clamp): the model's own, at most what the buffer
    // (bytes) holds at the coding rate. Sets startDelayClamped.
    int32_t seamStartDelay(int32_t delay, double modelDelay, int bufferBytes);
    // The encoder's end delay for the following copy's `delay`, within the same bound.
    int32_t seamEndDelay(int32_t delay, int bufferBytes) const;

    std::unique_ptr<QKZ_VideoEncoder> encoder;
    QKZ_YbrImgSrcHndle imageSource;
    int frameCount = 0;   // pictures the source holds
    int codedCount = 0;   // pictures coded since warm-up
    int32_t codingRate = 0;
};

using QKZ_EncodedSegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_EncodedSegSrc, QKZ_VidSegSrcHndle>;

// A new segment in a handle with a count of 1.
QKZ_EncodedSegSrcHndle makeEncodedSegSrc(QKZ_YbrImgSrcHndle source, const QKZ_VidInfo& info);
