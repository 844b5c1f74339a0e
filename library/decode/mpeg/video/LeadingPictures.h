// Pictures at the start of a video stream that cannot be decoded: a stream cut out of a longer
// one at a byte (a capture started mid-broadcast) may begin with an open GOP, whose B pictures
// displayed before its I picture predict from the GOP before, which the file does not hold.
// Such pictures keep their frame numbers (frame 0 is the first frame of the first GOP), but no
// decoder can show them.
#pragma once

#include <string>

class QKZ_VidRdBS;

namespace qkz_video {

// The number of frames at the start of the stream that do not decode: the temporal reference of
// the first GOP's I picture when that GOP is open (closed_gop 0) or its link broken, it starts
// with an I picture and B pictures displayed before that I follow it; frames 0 up to that number
// less one are those B pictures. 0 when every picture of the first GOP decodes. Reads the first
// GOP only, from the start of the stream; the stream's position is restored.
int undecodableLeadingFrames(QKZ_VidRdBS& bs);

// "N B pictures (frames 0 to N-1)", or "1 B picture (frame 0)", naming `count` (at least 1) such
// frames in the records that tell of them.
std::string leadingFramesText(int count);

// The warning of a cut of file `name` moved past `count` such frames to the first picture that
// decodes.
std::string cutStartText(const std::string& name, int count);

}  // namespace qkz_video
