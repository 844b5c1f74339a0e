// What a multiplexer takes of the video: one coded picture at a time as a plain packet, and at
// its warm-up the facts of the output's first video segment that size its buffers and plan its
// rate. The video side (edit/video/VideoPacketStaging.h) fills both from a segment source; the
// multiplexer never sees the source. Sizes are bytes, times 90 kHz ticks, rates bit/s.
#pragma once

#include <cstdint>
#include <vector>

namespace qkz_mux {

// ffmpeg's MPEG-2 bit_rate_value of all ones without extension, written when no maximum rate
// was given: 104,857,200 bit/s, which says nothing about the stream.
inline constexpr int32_t kUnstatedHeaderRate = 104857200;

// A picture's vbv_delay from which on it states no delay: 0xFFFF (variable rate) and 0xFFFE, the
// form the buffer model reads as "variable" too.
inline constexpr int32_t kVbrModeDelay = 0xFFFE;

// A video rate that must be measured instead: 0 or the unstated header rate.
inline bool rateUnstated(int32_t rate) { return rate == 0 || rate == kUnstatedHeaderRate; }

}  // namespace qkz_mux

// Where the video's next picture lands in the output: its number among the pictures the
// multiplexer has begun, and what the output's GOP time codes count from.
struct QKZ_OutputPicturePlace {
    int32_t picture = 0;     // pictures begun before it
    int32_t startFrame = 0;  // frame number of the output's first time code at frameRate
    float frameRate = 0.0f;  // the output's frame rate
    bool dropFrame = false;  // the output's time codes drop frames
};

// One picture of the output's opening as a multiplexer's start rule walks it: what its bytes and
// headers weigh and when it is decoded, not its bytes.
struct QKZ_OpeningPicture {
    int32_t size = 0;                  // the picture's bytes; 0 an empty place
    int32_t codingType = 0;            // picture_coding_type
    int32_t temporalReference = 0;
    int32_t vbvDelay = 0;              // the picture header's vbv_delay
    double unitTicks = 0.0;            // one frame period of the source
    int32_t sequenceHeaderBytes = -1;  // staged in front of it; -1 none
    int32_t gopHeaderBytes = -1;
    int64_t lostPlaceTicks = 0;        // with a GOP header: places of pictures lost whole
};

// Facts of the first video segment a multiplexer plans its warm-up with.
struct QKZ_VideoWarmUp {
    bool mpeg2 = true;           // the pictures are MPEG-2 video
    bool rateStated = true;      // the sequence header read states a rate (not 0, not the unstated form)
    int64_t vbvBytes = 0;        // the vbv_buffer_size the output declares (0: none)
    // The buffer the output's own headers declare (at most their level's), where vbvBytes keeps a
    // smaller one that the file read states; else vbvBytes.
    int64_t headerVbvBytes = 0;
    int32_t rateAlone = 0;       // the rate planned for the pictures without sound (0: unknown)
    int32_t rateBesideAudio = 0; // the same beside sound at the multiplexer's audio rate
    // The first segment's pictures in coding order from the one handed over, as far ahead as the
    // multiplexer asked (QKZ_Packetizer::openingSeconds); empty when it asked for none.
    std::vector<QKZ_OpeningPicture> opening;
};

// One coded picture (nothing in front of its picture header) with what a multiplexer needs of it.
// The headers due in front of it are staged in `headers`, the sequence header (with its user
// data) first, then the GOP header (restamped to the output, with its user data).
struct QKZ_VideoPacket {
    const uint8_t* data = nullptr;  // the picture's bytes, lent by the source until it is taken
    int32_t size = 0;               // 0: an empty place, taken at once
    int32_t codingType = 0;         // picture_coding_type (QKZ_PictureCodingType)
    int32_t temporalReference = 0;
    int32_t vbvDelay = 0;           // the picture header's vbv_delay, 90 kHz ticks or 0xFFFF
    double unitTicks = 0.0;         // one frame period of the source
    int64_t stamp = 0;              // the source's PTS plus its time offset (source ticks)
    std::vector<uint8_t> headers;
    int32_t sequenceHeaderBytes = -1;  // bytes at headers[0]; -1 when none is due
    int32_t gopHeaderBytes = -1;       // bytes behind the sequence header; -1 when none is due
    // With a GOP header: ticks the output clock moves on past places of pictures the source lost
    // whole since its last GOP header.
    int64_t lostPlaceTicks = 0;
    QKZ_VideoWarmUp warmUp;         // read at the multiplexer's warm-up only

    const uint8_t* sequenceHeader() const { return headers.data(); }
    const uint8_t* gopHeader() const { return headers.data() + (sequenceHeaderBytes > 0 ? sequenceHeaderBytes : 0); }
};
