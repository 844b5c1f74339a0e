/*
 * Holds the steps that the multiplexing packetizers run around their own writers. For video,
 * beginVideoUnit emits staged headers, computes stamps and enters the unit in the buffer model;
 * the caller then writes packets, reports each to countVideoPacket and closes with endVideoUnit.
 * Audio runs in the same form, but ending a unit also requests the next one from the source. The
 * state lives in the packetizer passed in, so a skipped or reordered step leaves its counts and
 * buffer models disagreeing.
 */
#include "edit/mux/PacketizerCommon.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "decode/mpeg/video/PictureCodes.h"
#include "kernel/ErrorStack.h"
#include "kernel/Saturate.h"
#include "kernel/TimeStamp.h"

namespace {

// vbv_delay codes: a variable-rate picture (0xFFFF), and a picture of the encoder's variable-rate
// mode (0xFFFE); delays below it time a constant-rate stream.
constexpr int32_t kVariableDelay = 0xFFFF;
constexpr int32_t kVbrModeDelay = 0xFFFE;

}  // namespace

namespace qkz_mux {

int32_t measuredVideoRate(const QKZ_VideoWarmUp& video, bool withAudio) {
    const int32_t planned = withAudio ? video.rateBesideAudio : video.rateAlone;
    if (planned > 0) return planned;
    return video.mpeg2 ? kMpeg2FallbackRate : kMpeg1FallbackRate;
}

int32_t rateToChoose(const QKZ_Packetizer& p, const QKZ_VideoWarmUp& video, bool withAudio) {
    const bool chosen = rateUnstated(p.videoBitRate) && !(p.multiplexRate > 0.0);
    return chosen ? measuredVideoRate(video, withAudio) : 0;
}

double startDelaySeconds(double bufferBytes, double payloadRate, double period) {
    // 46,000 bytes at 1,656,000 bit/s give 331,200 / 1,656,000 = 0.2 s. An unknown rate (0) takes
    // the full second. The floor is applied last, so it wins over the cap for periods above half a
    // second.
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
    // Gets here with both at INT64_MAX only if the private time is INT64_MAX too, as the line
    // above catches any earlier one. On a tie, private yields to the others and audio yields to
    // video.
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
    // With near = 2^33 − 50 and stamp = 100 the difference is 150, so the result is 2^33 + 100 and
    // the output time line keeps rising across the wrap.
    return near + timeStampDiff(QKZ_TimeStamp(stamp), QKZ_TimeStamp(near));
}

bool takeDueHeader(QKZ_Packetizer& p, const QKZ_VideoPacket& video, bool writerReady, bool gop, const uint8_t** data,
                   int32_t* bytes) {
    *bytes = 0;
    const int32_t size = gop ? video.gopHeaderBytes : video.sequenceHeaderBytes;
    // Returning here leaves the clock, the GOP base and the counts untouched. A size of 0 still
    // passes and begins a GOP; only a negative size means that no header is staged.
    if (!writerReady || size < 0) return false;
    if (gop) {
        if (video.lostPlaceTicks > 0) p.moveVideoClock(video.lostPlaceTicks);
        // beginVideoUnit raises videoUnits only after the headers, so this is the index of the
        // GOP's first unit.
        p.gopPictureBase = p.videoUnits;
    }
    *data = gop ? video.gopHeader() : video.sequenceHeader();
    *bytes = size;
    p.videoESBytes += size;
    return true;
}

bool reportProgress(QKZ_Packetizer& p, const char* className, const char* operation) {
    // The count is tested before it is raised: an interval of 30 reports at 0, 30 and 60. An abort
    // leaves it unchanged.
    if (p.progress && p.progressInterval > 0 && p.progressCount % p.progressInterval == 0 &&
        p.progress(p.progressArg, p.progressCount) != 0) {
        QKZ_PUSH_ERROR("Edit aborted.", className, operation);
        return false;
    }
    ++p.progressCount;
    return true;
}

bool startPicture(QKZ_Packetizer& p, const char* className) { return reportProgress(p, className, "emitVideo"); }

int beginVideoUnit(QKZ_Packetizer& p, const QKZ_VideoPacket& video, const char* className, VideoUnitStart& start) {
    if (!startPicture(p, className)) return -1;
    if (video.size <= 0) return 0;  // nothing to carry: taken at once
    start = VideoUnitStart();
    // The header calls' failures are seen through this mark, before the unit is stamped, buffered
    // or counted.
    QKZ_ErrorMark mark;
    int32_t h = 0;
    if (video.sequenceHeaderBytes >= 0) {
        p.emitSequenceHeader(video, &h);
        start.headerBytes += h;
    }
    if (video.gopHeaderBytes >= 0) {
        p.emitGOPHeader(video, &h);
        start.headerBytes += h;
    }
    if (mark.failed()) return -1;
    start.pts = p.unitTime(video.temporalReference, video.unitTicks);
    // Decoding runs one period ahead of the unit index: with videoStart 90000 and 3600 ticks per
    // unit, unit 0 decodes at 86400 and unit 1 at 90000. Multiplying from the index keeps rounding
    // from accumulating.
    start.dts = p.videoStart + int64_t(video.unitTicks * double(p.videoUnits - 1));
    // The size includes the headers because countVideoPacket adds them to the same model with the
    // first packet; both sides must total the same.
    p.videoBuffer.push(start.dts, video.size + start.headerBytes);
    const int32_t delay = video.vbvDelay;
    // Delays at a stated constant rate only: those of a variable-rate stream time nothing.
    p.noteVideoSchedule(delay < kVbrModeDelay, delay, start.dts, start.headerBytes,
                        rateUnstated(p.videoBitRate) ? 0 : p.videoBitRate, video.size);
    // Unlike the schedule above, this accepts 0xFFFE as a delay and rules out only 0xFFFF.
    p.noteVideoArrival(delay != kVariableDelay, delay, video.size, start.headerBytes, video.unitTicks);
    ++p.videoUnits;
    return 1;
}

void countVideoPacket(QKZ_Packetizer& p, int32_t& position, int consumed, int32_t headerBytes) {
    position += consumed;
    p.videoBuffer.add(consumed + headerBytes);
    p.videoBytes += consumed + headerBytes;
}

void endVideoUnit(QKZ_Packetizer& p, const QKZ_VideoPacket& video, bool& unitStart) {
    // Payload only: takeDueHeader has already added the header bytes to videoESBytes.
    p.videoESBytes += video.size;
    unitStart = true;
}

int64_t audioStamp(const QKZ_Packetizer& p, const QKZ_SegmentSrc& audio) {
    const int64_t raw = audio.unitPTS + audio.timeOffset + p.audioOffset;
    // The previous stamp is the closest reference, so a source clock wrapping mid-stream is
    // followed from unit to unit.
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
    // Must come before requestUnit, which may replace unitSize. Subtracting instead of zeroing
    // keeps any excess.
    position -= audio.unitSize;
    unitStart = true;
    audio.requestUnit();
    *done = true;
}

}  // namespace qkz_mux
