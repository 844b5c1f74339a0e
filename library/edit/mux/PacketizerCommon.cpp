#include "edit/mux/PacketizerCommon.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "decode/mpeg/video/LevelLimits.h"
#include "decode/mpeg/video/PictureCodes.h"
#include "edit/video/VideoSegmentSrc.h"
#include "kernel/ErrorStack.h"
#include "kernel/Saturate.h"
#include "kernel/TimeStamp.h"

namespace qkz_mux {

const QKZ_Sequence& sourceSequence(const QKZ_VideoSegmentSrc& video) {
    return video.srcSequence.horizontal_size > 0 ? video.srcSequence : video.outSequence;
}

int32_t measuredVideoRate(const QKZ_VideoSegmentSrc& video, int32_t audioRate) {
    const int32_t planned = video.plannedRate(audioRate);
    if (planned > 0) return planned;
    return sourceSequence(video).mpeg2 ? kMpeg2FallbackRate : kMpeg1FallbackRate;
}

int64_t declaredVbvBytes(const QKZ_VideoSegmentSrc& video) {
    const QKZ_Sequence& read = sourceSequence(video);
    const int64_t source = int64_t(read.vbv_buffer_size) * 2048;
    const int64_t declared = int64_t(video.outSequence.vbv_buffer_size) * 2048;
    const bool sourceStatesRate = !rateUnstated(
        int32_t(std::min<int64_t>(int64_t(read.bit_rate) * 400, INT32_MAX)));
    if (declared > 0 && (sourceStatesRate || source <= 0)) {
        // A header may declare more than its level allows (the rate's default at a high rate):
        // a decoder of that level has no more, so the model keeps within it.
        const int level = video.outSequence.mpeg2 ? levelBufferUnits(video.outSequence.profile_and_level_indication) : 0;
        return level > 0 ? std::min(declared, int64_t(level) * 2048) : declared;
    }
    if (source > 0 && declared > 0) return std::min(source, declared);
    return std::max<int64_t>(std::max(source, declared), 0);
}

double startDelaySeconds(double bufferBytes, double payloadRate, double period) {
    double delay = payloadRate > 0.0 ? std::min(7.2 * bufferBytes / payloadRate, 1.0) : 1.0;
    return std::max(delay, 2.0 * period);
}

void pushStallRecord(const char* className, const char* stream) {
    QKZ_PUSH_ERROR(std::string("Nothing could be multiplexed for 60 seconds: the time stamps of the ") + stream +
                       " stream jump ahead.",
                   className, "packetize");
}

const char* stalledStream(int64_t videoNext, int64_t audioNext, int64_t privateNext) {
    if (privateNext < videoNext && privateNext < audioNext) return "private";
    if (videoNext == INT64_MAX && audioNext == INT64_MAX) return "private";
    return audioNext < videoNext ? "audio" : "video";
}

int64_t nextDecodingTime(const QKZ_DecoderBuffer& buffer, int64_t fallback) {
    return buffer.pendingCount() > 0 ? buffer.pendingAt(0).time : fallback;
}

bool videoStreamIdFits(int32_t streamId, const char* className) {
    if (streamId >= 0xE0 && streamId <= 0xEF) return true;
    char text[64];
    std::snprintf(text, sizeof text, "Stream id 0x%02X cannot carry video.", unsigned(streamId & 0xFF));
    QKZ_PUSH_ERROR(text, className, "warmUp");
    return false;
}

bool isAC3Unit(const QKZ_SegmentSrc& audio) {
    return audio.unitSize >= 2 && audio.unitBuffer && audio.unitBuffer[0] == 0x0B && audio.unitBuffer[1] == 0x77;
}

int64_t foldNear(int64_t stamp, int64_t near) {
    return near + timeStampDiff(QKZ_TimeStamp(stamp), QKZ_TimeStamp(near));
}

int32_t stageSequenceHeader(QKZ_Packetizer& p, QKZ_VideoSegmentSrc& video) {
    const int32_t n = p.stage([&](QKZ_WtBS& w) {
        video.outSequence.write(w);
        if (video.seqUserData.length > 0) video.seqUserData.write(w);
    });
    video.seqHeaderPending = false;
    return n;
}

int32_t stageGOPHeader(QKZ_Packetizer& p, QKZ_VideoSegmentSrc& video) {
    const int lost = video.takeLostPlacesForClock();
    if (lost > 0) {
        const int64_t ticks = qkz_num::toInt64(double(lost) * video.unitTicks);
        p.videoStart += ticks;
        p.lostPlaceTicks += ticks;
    }
    p.gopPictureBase = p.videoUnits;
    video.gop.timeCode.fromFrames(p.startFrame + p.videoUnits, p.frameRate, p.startDropFrame);
    video.gop.timeCodeSet = true;
    const int32_t n = p.stage([&](QKZ_WtBS& w) {
        video.gop.write(w);
        if (video.gopUserData.length > 0) video.gopUserData.write(w);
    });
    video.gopHeaderPending = false;
    return n;
}

bool stageDueHeader(QKZ_Packetizer& p, QKZ_VidSegSrcHndle& handle, bool writerReady, bool gop, int32_t* bytes) {
    *bytes = 0;
    QKZ_VideoSegmentSrc* video = handle.isValid() ? handle.get() : nullptr;
    if (!video || !writerReady) return false;
    const int32_t size = gop ? stageGOPHeader(p, *video) : stageSequenceHeader(p, *video);
    if (size < 0) return false;
    *bytes = size;
    p.videoESBytes += size;
    return true;
}

bool reportProgress(QKZ_Packetizer& p, const char* className, const char* operation) {
    if (p.progress && p.progressInterval > 0 && p.progressCount % p.progressInterval == 0 &&
        p.progress(p.progressArg, p.progressCount) != 0) {
        QKZ_PUSH_ERROR("Edit aborted.", className, operation);
        return false;
    }
    ++p.progressCount;
    return true;
}

bool startPicture(QKZ_Packetizer& p, QKZ_VideoSegmentSrc& video, const char* className) {
    if (p.trShift != 0) video.shiftTemporalReference(p.trShift);
    return reportProgress(p, className, "emitVideo");
}

int beginVideoUnit(QKZ_Packetizer& p, QKZ_VidSegSrcHndle& handle, QKZ_VideoSegmentSrc& video, const char* className,
                   VideoUnitStart& start) {
    if (!startPicture(p, video, className)) return -1;
    if (video.unitSize <= 0) {  // nothing to carry: taken at once
        video.requestUnit();
        return 0;
    }
    start = VideoUnitStart();
    if (video.curPicture->picture_coding_type == QKZ_PICTURE_I) {
        QKZ_ErrorMark mark;
        int32_t h = 0;
        if (video.seqHeaderPending) {
            p.emitSequenceHeader(handle, &h);
            start.headerBytes += h;
        }
        if (video.gopHeaderPending) {
            p.emitGOPHeader(handle, &h);
            start.headerBytes += h;
        }
        if (mark.failed()) return -1;
    }
    start.pts = p.unitTime(video.curPicture->temporal_reference, video.unitTicks);
    start.dts = p.videoStart + int64_t(video.unitTicks * double(p.videoUnits - 1));
    p.videoBuffer.push(start.dts, video.unitSize + start.headerBytes);
    const int32_t delay = video.curPicture->vbv_delay;
    // Delays at a stated constant rate only: those of a variable-rate stream time nothing.
    p.noteVideoSchedule(delay < QKZ_VBVCalculator::kVbrModeDelay, delay, start.dts, start.headerBytes,
                        rateUnstated(p.videoBitRate) ? 0 : p.videoBitRate, video.unitSize);
    p.noteVideoArrival(delay != QKZ_VBVCalculator::kVariableDelay, delay, video.unitSize, start.headerBytes,
                       video.unitTicks);
    ++p.videoUnits;
    return 1;
}

void countVideoPacket(QKZ_Packetizer& p, int32_t& position, int consumed, int32_t headerBytes) {
    position += consumed;
    p.videoBuffer.add(consumed + headerBytes);
    p.videoBytes += consumed + headerBytes;
}

void endVideoUnit(QKZ_Packetizer& p, QKZ_VideoSegmentSrc& video, bool& unitStart) {
    p.videoESBytes += video.unitSize;
    unitStart = true;
    video.requestUnit();
}

int64_t audioStamp(const QKZ_Packetizer& p, const QKZ_SegmentSrc& audio) {
    const int64_t raw = audio.unitPTS + audio.timeOffset + p.audioOffset;
    const int64_t near = p.audioUnits > 0 ? p.lastAudioPTS : p.videoStart;
    return foldNear(raw, near);
}

bool audioUnitHasBytes(QKZ_SegmentSrc& audio, bool unitStart, bool* done) {
    if (!unitStart || audio.unitSize > 0) return true;
    audio.requestUnit();
    *done = true;
    return false;
}

void countAudioPacket(QKZ_Packetizer& p, int32_t& position, int consumed) {
    position += consumed;
    p.audioBuffer.add(consumed);
    p.audioBytes += consumed;
}

void endAudioUnit(QKZ_SegmentSrc& audio, int32_t& position, bool& unitStart, bool* done) {
    if (position < audio.unitSize) return;
    position -= audio.unitSize;
    unitStart = true;
    audio.requestUnit();
    *done = true;
}

}  // namespace qkz_mux
