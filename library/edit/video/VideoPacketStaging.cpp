#include "edit/video/VideoPacketStaging.h"

#include <algorithm>
#include <climits>

#include "decode/mpeg/video/LevelLimits.h"
#include "decode/mpeg/video/PictureCodes.h"
#include "edit/video/VideoSegmentSrc.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "kernel/Saturate.h"

namespace {

// The first room a header is staged in, and the most: a GOP header with a gigabyte of user
// data is no header.
constexpr size_t kFirstStagingBytes = 8192;
constexpr size_t kMaxStagingBytes = size_t(1) << 30;

// Appends what `write` serialises to `area`; where it does not fit, the room doubles and it runs
// again, so no byte is ever dropped. The bytes appended, or -1 after a record.
template <class Writer>
int32_t stageInto(std::vector<uint8_t>& area, Writer&& write) {
    const size_t at = area.size();
    for (size_t room = kFirstStagingBytes;; room *= 2) {
        area.resize(at + room);
        QKZ_MemWtBS staging(area.data() + at, uint32_t(room));
        write(static_cast<QKZ_WtBS&>(staging));
        staging.alignByte();
        if (!staging.overflowed()) {
            area.resize(at + staging.bytesWritten());
            return int32_t(staging.bytesWritten());
        }
        if (room >= kMaxStagingBytes) {
            area.resize(at);
            QKZ_PUSH_ERROR("Internal error: header too large for the staging area.", "VideoPacket", "stage");
            return -1;
        }
    }
}

// The sequence header that describes the pictures for the multiplex: the one read from the file,
// or for a source that reads none (a still, black, a coded span) the one it writes.
const QKZ_Sequence& sourceSequence(const QKZ_VideoSegmentSrc& video) {
    return video.srcSequence.horizontal_size > 0 ? video.srcSequence : video.outSequence;
}

bool statesRate(const QKZ_Sequence& read) {
    return !qkz_mux::rateUnstated(int32_t(std::min<int64_t>(int64_t(read.bit_rate) * 400, INT32_MAX)));
}

// The vbv_buffer_size the output's sequence headers declare, in bytes: the one every segment of
// the output states, which a decoder's buffer has, not the first segment's source's (a list that
// codes between its copies declares the largest of its sources). The source's when the output
// states none; 0 when neither does; never more than the output's level allows. A source that
// states no rate (its pictures carry no delays to fill a buffer for) keeps the smaller of the
// two, and so the shorter start.
// The buffer the output's headers declare, within their level's limit: a header may declare more
// than its level allows (the rate's default at a high rate), and a decoder of that level has no
// more, so the model keeps within it.
int64_t headerVbvBytes(const QKZ_VideoSegmentSrc& video) {
    const int64_t declared = int64_t(video.outSequence.vbv_buffer_size) * 2048;
    const int level = video.outSequence.mpeg2 ? levelBufferUnits(video.outSequence.profile_and_level_indication) : 0;
    return level > 0 && declared > 0 ? std::min(declared, int64_t(level) * 2048) : declared;
}

int64_t declaredVbvBytes(const QKZ_VideoSegmentSrc& video) {
    const QKZ_Sequence& read = sourceSequence(video);
    const int64_t source = int64_t(read.vbv_buffer_size) * 2048;
    const int64_t declared = int64_t(video.outSequence.vbv_buffer_size) * 2048;
    if (declared > 0 && (statesRate(read) || source <= 0)) return headerVbvBytes(video);
    if (source > 0 && declared > 0) return std::min(source, declared);
    return std::max<int64_t>(std::max(source, declared), 0);
}

void stageHeaders(QKZ_VideoSegmentSrc& video, const QKZ_OutputPicturePlace& place, QKZ_VideoPacket& packet) {
    if (video.seqHeaderPending) {
        packet.sequenceHeaderBytes = stageInto(packet.headers, [&](QKZ_WtBS& w) {
            video.outSequence.write(w);
            if (video.seqUserData.length > 0) video.seqUserData.write(w);
        });
        video.seqHeaderPending = false;
    }
    if (!video.gopHeaderPending) return;
    const int lost = video.takeLostPlacesForClock();
    if (lost > 0) packet.lostPlaceTicks = qkz_num::toInt64(double(lost) * video.unitTicks);
    video.gop.timeCode.fromFrames(place.startFrame + place.picture, place.frameRate, place.dropFrame);
    video.gop.timeCodeSet = true;
    packet.gopHeaderBytes = stageInto(packet.headers, [&](QKZ_WtBS& w) {
        video.gop.write(w);
        if (video.gopUserData.length > 0) video.gopUserData.write(w);
    });
    video.gopHeaderPending = false;
}

}  // namespace

namespace qkz_video {

bool stageVideoPacket(QKZ_VideoSegmentSrc& video, const QKZ_OutputPicturePlace& place, int32_t shift, bool withHeaders,
                      QKZ_VideoPacket& packet) {
    if (shift != 0) video.shiftTemporalReference(shift);
    packet.data = video.unitBuffer.get();
    packet.size = video.unitSize;
    packet.codingType = video.curPicture->picture_coding_type;
    packet.temporalReference = video.curPicture->temporal_reference;
    packet.vbvDelay = video.curPicture->vbv_delay;
    packet.unitTicks = video.unitTicks;
    packet.stamp = video.unitPTS + video.timeOffset;
    packet.headers.clear();
    packet.sequenceHeaderBytes = -1;
    packet.gopHeaderBytes = -1;
    packet.lostPlaceTicks = 0;
    if (!withHeaders || packet.size <= 0 || packet.codingType != QKZ_PICTURE_I) return true;
    QKZ_ErrorMark mark;
    stageHeaders(video, place, packet);
    return !mark.failed();
}

QKZ_VideoWarmUp videoWarmUp(const QKZ_VideoSegmentSrc& video, int32_t audioRate) {
    QKZ_VideoWarmUp facts;
    const QKZ_Sequence& read = sourceSequence(video);
    facts.mpeg2 = read.mpeg2;
    facts.rateStated = statesRate(read);
    facts.vbvBytes = declaredVbvBytes(video);
    facts.headerVbvBytes = std::max(facts.vbvBytes, headerVbvBytes(video));
    facts.rateAlone = video.plannedRate(0);
    facts.rateBesideAudio = video.plannedRate(audioRate);
    return facts;
}

}  // namespace qkz_video
