// Plays the editor's hand-over for one video and one audio segment source into any packetizer:
// the sources warmed up, the packetizer given the planned rates and settings, audioOffset =
// -(audio startPTS) as the editor's selection sets it for a first entry, then the pull loop
// (fill the sources whose unit was taken, packetize), writeEndCode(0) and finish.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "edit/mux/PSPacketizer.h"
#include "edit/segment/Packetizer.h"
#include "edit/video/VideoPacketStaging.h"
#include "edit/video/VideoSegmentSrc.h"
#include "kernel/ErrorStack.h"

namespace vantro::test {

// The editor's side of the video hand-over: after each fill the source's current picture is
// staged as a packet; a packetizer that has not begun gets the segment's warm-up facts; once it
// takes the picture, the source is asked for its next.
struct VideoHandOver {
    QKZ_VideoPacket packet;

    bool stage(QKZ_Packetizer& p, QKZ_VideoSegmentSrc& v) {
        return qkz_video::stageVideoPacket(v, p.nextPicturePlace(), p.trShift, p.takesVideo(), packet);
    }
    int32_t packetize(QKZ_Packetizer& p, QKZ_VidSegSrcHndle& video, QKZ_AudSegSrcHndle& audio, PrvSegSrcHndle& priv,
                      bool* videoTaken, bool* audioTaken, bool* privateTaken) {
        if (!p.started() && video.isValid())
            packet.warmUp = qkz_video::videoWarmUp(*video.get(), audio.isValid() ? p.audioBitRate : 0);
        const bool held = videoTaken && !*videoTaken;
        const int32_t n = p.packetize(video.isValid() ? &packet : nullptr, &audio, &priv, videoTaken, audioTaken,
                                      privateTaken);
        if (held && *videoTaken && video.isValid()) video->requestUnit();
        return n;
    }
};

struct MuxSettings {
    double muxRate = 0;           // bit/s; 0 lets the packetizer choose
    int32_t videoStreamId = -1;   // negative keeps the packetizer's
    int32_t audioStreamId = -1;
    int32_t videoSectorSize = -1;  // not above 0 keeps the default
    int32_t audioSectorSize = -1;
    TimeCode startTimeCode;
    ProgressCallback progress = nullptr;
    void* progressArg = nullptr;
    int32_t videoBitRate = -1;     // negative: the video header's stated rate
    int64_t maxCalls = 2000000;    // a guard against a packetizer that never takes a unit
    // Settings of one packetizer kind (a transport stream's PIDs), applied after the above.
    std::function<void(QKZ_Packetizer&)> configure;
    // A private (KLV) source, warmed up here; privateOffset = -(its startPTS).
    PrvSegSrcHndle priv;
};

struct MuxRunResult {
    bool ok = false;               // every call succeeded and both sources ended
    int32_t videoUnits = 0;        // as the packetizer counted them before finish
    int32_t audioUnits = 0;
    int64_t videoStart = 0;
    int64_t audioOffset = 0;       // after warm-up
    int64_t bytesWritten = 0;
    double muxRate = 0;            // the packetizer's multiplexRate after warm-up
    double neededRate = 0;         // muxRate() after warm-up
    int64_t packRate = 0;          // program streams: the rate the packs carry
    int32_t videoUnderflow = 0;
    int64_t calls = 0;
};

// `video` and `audio` may be empty handles. The video source is warmed up here unless it is
// already; the audio source likewise.
inline MuxRunResult runMux(QKZ_Packetizer& p, QKZ_VidSegSrcHndle video, QKZ_AudSegSrcHndle audio,
                           const MuxSettings& s = {}) {
    MuxRunResult r;
    QKZ_SegmentSrc* a = audio.isValid() ? static_cast<const QKZ_SegSrcHndle&>(audio).get() : nullptr;
    if (video.isValid() && !video->warmUp()) return r;
    if (a && !a->warmUp()) return r;
    if (video.isValid()) {
        p.videoBitRate = s.videoBitRate >= 0 ? s.videoBitRate : video->srcSequence.bit_rate * 400;
        p.frameRate = video->frameRate;
    }
    if (a) {
        p.audioBitRate = a->sourceBitRate;
        p.audioOffset = -a->getStartPTS();
    }
    p.multiplexRate = s.muxRate;
    p.progress = s.progress;
    p.progressArg = s.progressArg;
    p.progressInterval = 10;
    p.startTimeCode = s.startTimeCode;
    p.startDropFrame = s.startTimeCode.isDropFrame();
    if (s.videoStreamId >= 0) p.videoStreamId = s.videoStreamId;
    if (s.audioStreamId >= 0) p.audioStreamId = s.audioStreamId;
    if (auto* ps = dynamic_cast<QKZ_PSPacketizer*>(&p)) {
        ps->setVideoSectorSize(s.videoSectorSize);
        ps->setAudioSectorSize(s.audioSectorSize);
    }
    if (s.configure) s.configure(p);
    PrvSegSrcHndle priv = s.priv;
    QKZ_SegmentSrc* pv = priv.isValid() ? static_cast<const QKZ_SegSrcHndle&>(priv).get() : nullptr;
    if (pv) {
        if (!pv->warmUp()) return r;
        p.privateOffset = -pv->getStartPTS();
    }
    bool videoTaken = true, audioTaken = true, privateTaken = true;
    bool warm = false;
    VideoHandOver handOver;
    for (;;) {
        if (videoTaken && video.isValid()) {
            if (!video->fill()) {
                video = QKZ_VidSegSrcHndle();
            } else {
                videoTaken = false;
                if (!handOver.stage(p, *video.get())) return r;
            }
        }
        if (audioTaken && audio.isValid()) {
            if (a->fill()) {
                audioTaken = false;
            } else {
                audio = QKZ_AudSegSrcHndle();
                a = nullptr;
            }
        }
        if (privateTaken && priv.isValid()) {
            if (pv->fill()) {
                privateTaken = false;
            } else {
                priv = PrvSegSrcHndle();
                pv = nullptr;
            }
        }
        if (!video.isValid() && !audio.isValid() && !priv.isValid()) break;
        if (++r.calls > s.maxCalls) return r;
        const int32_t n = handOver.packetize(p, video, audio, priv, &videoTaken, &audioTaken, &privateTaken);
        if (n < 0) return r;
        if (!warm) {
            warm = true;
            r.videoStart = p.videoStart;
            r.audioOffset = p.audioOffset;
            r.muxRate = p.multiplexRate;
            r.neededRate = p.muxRate();
            if (auto* ps = dynamic_cast<QKZ_PSPacketizer*>(&p)) r.packRate = ps->getPackRate();
        }
    }
    r.videoUnits = p.videoUnits;
    r.audioUnits = p.audioUnits;
    r.videoUnderflow = p.videoUnderflow();
    p.writeEndCode(0);
    r.bytesWritten = p.bytesWritten();
    p.finish();
    r.ok = true;
    return r;
}

}  // namespace vantro::test
