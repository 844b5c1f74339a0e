// The base of the private segment sources: the sources that deliver private data (KLV metadata
// items) beside the video and audio of an edit, one item a unit, each stamped with its time
// (`unitPTS`, source ticks) in the span between IN and OUT. The transport-stream packetizer
// writes their units into the output's private stream.
#pragma once

#include <cstdint>

#include "edit/segment/SegmentSrc.h"

class QKZ_PrivateSegmentSrc : public QKZ_SegmentSrc {
public:
    // IN, OUT and the conversion frame rate record (null: the kind's own); no target bit rate.
    QKZ_PrivateSegmentSrc(const TimeCode& in, const TimeCode& out, const QKZ_TCFrameRate* rate)
        : QKZ_SegmentSrc(in, out, rate, 0) {}
    ~QKZ_PrivateSegmentSrc() override = default;
};
