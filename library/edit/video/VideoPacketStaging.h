// The video source's side of the hand-over to a multiplexer: its current picture as a plain
// packet (edit/segment/VideoPacket.h) with the sequence and GOP headers due in front of it staged
// and the GOP header restamped to the output, and the facts of the first segment a multiplexer
// plans its warm-up with. Main thread only.
#pragma once

#include <cstdint>

#include "edit/segment/VideoPacket.h"

class QKZ_VideoSegmentSrc;

namespace qkz_video {

// Fills `packet` from the source's current unit (the bytes stay the source's until it is asked
// for its next unit). A `shift` other than 0 is added to the picture's temporal reference first.
// In front of an I picture with bytes, when `withHeaders` is set (the multiplexer writes this
// picture), a due sequence header and a due GOP header are staged with their user data and their
// due flags cleared; the GOP header's time code becomes the output's at `place` and the places of
// pictures lost whole since the last one are taken into lostPlaceTicks. False after pushing a
// record (a header larger than any staging area).
bool stageVideoPacket(QKZ_VideoSegmentSrc& video, const QKZ_OutputPicturePlace& place, int32_t shift, bool withHeaders,
                      QKZ_VideoPacket& packet);

// The warm-up facts of a segment; `audioRate` the multiplexer's planned audio rate.
QKZ_VideoWarmUp videoWarmUp(const QKZ_VideoSegmentSrc& video, int32_t audioRate);

}  // namespace qkz_video
