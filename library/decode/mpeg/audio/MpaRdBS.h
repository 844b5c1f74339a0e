// MPEG audio bit stream: layers I to III, MPEG-1 and the lower sampling frequencies, as
// stream 0xC0..0xDF of a systems stream or alone in an elementary stream.
//
// On construction the stream locks on to the first frame that is followed by another frame
// of the same kind, and keeps that header, masked, as the stream's reference. The mask
// ignores protection, padding, private, copyright and copy bits, the mode extension and the
// low mode bit (stereo / joint stereo, dual / single channel).
//
// A later search accepts a header that equals the reference under the mask in every field but
// the bit rate (any bitrate_index from 1 to 14), and only when the header found exactly one
// frame length on agrees with it in the same way, or the data ends before a whole header
// could follow. So the frames of a stream whose bit rate changes are all found, and a sync
// word inside frame data, whose length does not chain to a header, is passed over.
#pragma once

#include "decode/mpeg/audio/AudRdBS.h"

class QKZ_MpaRdBS : public QKZ_AudRdBS {
public:
    static constexpr uint32_t kHeaderMask = 0xFFFEFC83u;
    // The same without the bitrate_index.
    static constexpr uint32_t kHeaderMaskNoRate = kHeaderMask & ~0x0000F000u;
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
    // Whether the header just read (the cursor behind it) starts a frame: see the search rule
    // above. Moves the cursor; the caller puts it back.
    bool confirmed(uint32_t header);
};
