// The GOP-accurate cut: copies whole groups of pictures. The first picture is the first I
// picture at or after IN (with the B pictures displayed before it only when they can be shown),
// and the segment stops in front of the first GOP that begins at or after OUT. IN and OUT move
// to the boundaries used, so that the audio segment tied to this one follows.
#pragma once

#include "edit/video/VideoSegmentSrc.h"

class QKZ_GOPAccVidSegSrc : public QKZ_VideoSegmentSrc {
public:
    QKZ_GOPAccVidSegSrc(const std::string& name, const TimeCode& in, const TimeCode& out, int32_t targetBitRate);
    ~QKZ_GOPAccVidSegSrc() override;

    // The copy's warm-up, then the walk to the start picture, which is left in the unit buffer
    // as the first unit. False with records pushed (none when the data ends while skipping to
    // the first I picture after IN).
    bool warmUp() override;
    // The next picture (see the hand-over in SegmentSrc.h); false at the end of the span, which
    // moves OUT to the boundary used.
    bool fill() override;

    QKZ_Offset savedPosition;  // where the stream stood after the last delivered picture

private:
    // The start I picture opens the file's first GOP, which is open, and its leading B pictures
    // (dropped) predict from pictures before the file's start: the GOP header written says it
    // is closed, and a warning names them when IN asked for them.
    void closeFirstGroup();
    // Takes a picture the fill delivered back out of the models (it is not delivered).
    void undoAccounting();
    // Largest display stamp delivered so far.
    int64_t lastDisplayPTS = 0;
    bool anyDelivered = false;
    // Pictures delivered since the warm-up, its first included: where the data end inside the
    // span's last GOP, places of the span no picture took stay empty (leaveMissingPlaces).
    int64_t delivered = 0;
};

using QKZ_GOPAccVidSegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_GOPAccVidSegSrc, QKZ_VidSegSrcHndle>;

// A new source in a handle with a count of 1; the editor sets the options afterwards.
QKZ_GOPAccVidSegSrcHndle createGOPAccVidSegSrc(const std::string& name, const TimeCode& in, const TimeCode& out,
                                               int32_t targetBitRate);
