// MPEG audio bit stream: layers I to III, MPEG-1 and the lower sampling frequencies, as
// stream 0xC0..0xDF of a systems stream or alone in an elementary stream.
//
// On construction the stream locks on to the first frame that is followed by another frame
// of the same kind, and keeps that header, masked, as the stream's reference. Every later
// search accepts only headers equal to the reference under the mask, which keeps false sync
// words inside audio data out. The mask ignores protection, padding, private, copyright and
// copy bits, the mode extension and the low mode bit (stereo / joint stereo, dual / single
// channel); the bit rate is compared, so a variable-rate stream matches only the frames at
// its first frame's rate.
#pragma once

#include "decode/mpeg/audio/AudRdBS.h"

class QKZ_MpaRdBS : public QKZ_AudRdBS {
public:
    static constexpr uint32_t kHeaderMask = 0xFFFEFC83u;
    // How far into the input the first frame is looked for.
    static constexpr int64_t kLockOnSpan = 2000000;

    // The audio stream streamId (0xC0..0xDF, or -0xC0 for any) of the named input.
    QKZ_MpaRdBS(const std::string& name, int streamId);
    // Over a given filler (not owned), probed.
    QKZ_MpaRdBS(QKZ_BufferFiller* filler, int streamId);
    // The same with the systems format given (0 lets the probe decide).
    QKZ_MpaRdBS(const std::string& name, QKZ_SystemsFormat format, int streamId);
    // The stream streamId of the input of another packet bit stream (its filler cloned).
    QKZ_MpaRdBS(QKZ_PktRdBS& other, int streamId);
    ~QKZ_MpaRdBS() override;

    // Frame length in bytes from the two header bytes after 0xFF; 0 for the reserved layer
    // and free format.
    static int frameLengthFromHeader(const uint8_t* header);

    bool isMpa() override { return true; }
    QKZ_Offset findNextFrame(int64_t from, int64_t to) override;
    int getAudioParams(QKZ_AudioParams& params, int64_t from) override;

    uint32_t referenceHeader = 0;

protected:
    void commonInit(int streamId);
};
