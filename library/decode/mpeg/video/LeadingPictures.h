// Pictures at the start of a video stream that cannot be decoded: a stream cut out of a longer
// one at a byte (a capture started mid-broadcast) may begin with an open GOP, whose B pictures
// displayed before its I picture predict from the GOP before, which the file does not hold.
// Such pictures keep their frame numbers (frame 0 is the first frame of the first GOP), but no
// decoder can show them.
#pragma once

#include <cstdint>
#include <string>

struct QKZ_Offset;
class QKZ_VidRdBS;

namespace qkz_video {

// The number of frames at the start of the stream that do not decode: the temporal reference of
// the first GOP's I picture when that GOP is open (closed_gop 0) or its link broken, it starts
// with an I picture and B pictures displayed before that I follow it; frames 0 up to that number
// less one are those B pictures. 0 when every picture of the first GOP decodes. Reads the first
// GOP only, from the start of the stream; the stream's position is restored.
int undecodableLeadingFrames(QKZ_VidRdBS& bs);

// Pictures after a splice made by another tool: a GOP with broken_link set whose B pictures
// displayed before its I picture predicted from pictures the splice took away. They keep their
// frame numbers (the GOP's first frames) but do not decode. The number of them in the GOP whose
// header's start-code value byte lies at `gopHeader` (its I picture's temporal reference), 0 when its link is not
// broken or no such B picture follows its I picture. The stream's position is restored.
int brokenLinkLeadingFrames(QKZ_VidRdBS& bs, const QKZ_Offset& gopHeader);

// "N B pictures (frames F to F+N-1)", or "1 B picture (frame F)", naming `count` (at least 1) such
// frames from frame `first` in the records that tell of them.
std::string leadingFramesText(int count, int64_t first = 0);

// The warning of a cut of file `name` moved past `count` such frames to the first picture that
// decodes.
std::string cutStartText(const std::string& name, int count);

// The warning of a cut of file `name` moved past `count` such frames after a broken link, the
// first of them frame `first`.
std::string brokenLinkCutText(const std::string& name, int64_t first, int count);

// The refusal of a span of file `name` from frame `from` up to frame `to` that holds nothing but
// `count` such frames.
std::string noPictureInSpanText(const std::string& name, int64_t from, int64_t to, int count);
// The same for `count` frames after a broken link, the first of them frame `first`.
std::string brokenLinkSpanText(const std::string& name, int64_t from, int64_t to, int64_t first, int count);

}  // namespace qkz_video
