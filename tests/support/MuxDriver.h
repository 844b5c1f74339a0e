// Plays the editor's side for a packetizer: a feed of plain video packets, one audio segment
// source and an optional private one; the packetizer given the planned rates and settings,
// audioOffset = -(audio startPTS) as the editor's selection sets it for a first entry, then the
// pull loop (the next picture once the last was taken, fill the other sources whose unit was
// taken, packetize), writeEndCode(0) and finish.
//
// The multiplexers take pictures as packets (edit/segment/VideoPacket.h), never a video source:
// a test feeds them plain buffers (PacketFeed: a list, or a generator called once a picture
// with the place it lands at). A test that multiplexes a real file's pictures feeds them through
// the editor's hand-over instead (support/SourceFeed.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "edit/mux/PSPacketizer.h"
#include "edit/segment/Packetizer.h"
#include "edit/segment/VideoPacket.h"
#include "kernel/ErrorStack.h"

namespace vantro::test {

// The pictures a driven packetizer takes, one packet at a time, and the facts of the video it
// plans with.
class VideoFeed {
public:
    virtual ~VideoFeed() = default;
    // Readies the first picture; false after a record.
    virtual bool start() { return true; }
    // The rate the pictures' sequence header states (bit/s) and their frame rate.
    virtual int32_t statedRate() const = 0;
    virtual float frameRate() const = 0;
    // The facts a packetizer's warm-up plans with, beside sound at `audioRate` (bit/s).
    virtual QKZ_VideoWarmUp warmUp(int32_t audioRate) const = 0;
    // The next picture into `packet`, for a packetizer whose next picture lands at `place`, with
    // `shift` added to its temporal reference; `withHeaders` false for a packetizer that writes
    // no video (nothing is staged for it). 1: a picture (its bytes lent until taken()); 0: none
    // left; -1 after a record.
    virtual int next(const QKZ_OutputPicturePlace& place, int32_t shift, bool withHeaders, QKZ_VideoPacket& packet) = 0;
    // The packetizer took the last picture whole.
    virtual void taken() {}
};

// Plain packets: from a list (the headers as each packet holds them), or made one at a time by
// a generator, which sees where each lands (to restamp a GOP header) and whether headers are
// wanted. The packets' data must stay valid until the next one is made.
class PacketFeed : public VideoFeed {
public:
    // Makes packet `index` for `place`; false when there is none.
    using Make = std::function<bool(size_t index, const QKZ_OutputPicturePlace& place, bool withHeaders,
                                    QKZ_VideoPacket& packet)>;

    PacketFeed(Make make, QKZ_VideoWarmUp facts, int32_t statedRate, float frameRate)
        : make_(std::move(make)), facts_(facts), statedRate_(statedRate), frameRate_(frameRate) {}
    PacketFeed(std::vector<QKZ_VideoPacket> list, QKZ_VideoWarmUp facts, int32_t statedRate, float frameRate)
        : PacketFeed(fromList(std::move(list)), facts, statedRate, frameRate) {}

    int32_t statedRate() const override { return statedRate_; }
    float frameRate() const override { return frameRate_; }
    QKZ_VideoWarmUp warmUp(int32_t) const override { return facts_; }
    int next(const QKZ_OutputPicturePlace& place, int32_t shift, bool withHeaders, QKZ_VideoPacket& packet) override {
        packet = QKZ_VideoPacket();
        if (!make_(index_, place, withHeaders, packet)) return 0;
        ++index_;
        packet.temporalReference += shift;
        return 1;
    }
    size_t made() const { return index_; }

private:
    static Make fromList(std::vector<QKZ_VideoPacket> list) {
        auto shared = std::make_shared<std::vector<QKZ_VideoPacket>>(std::move(list));
        return [shared](size_t k, const QKZ_OutputPicturePlace&, bool, QKZ_VideoPacket& packet) {
            if (k >= shared->size()) return false;
            packet = (*shared)[k];
            return true;
        };
    }

    Make make_;
    QKZ_VideoWarmUp facts_;
    int32_t statedRate_;
    float frameRate_;
    size_t index_ = 0;
};

// The editor's side of the video hand-over, one picture at a time: the next packet once the last
// was taken, the warm-up facts until the packetizer has begun, and the feed told what it took.
struct VideoHandOver {
    std::shared_ptr<VideoFeed> feed;
    QKZ_VideoPacket packet;

    // The next picture for `p` (see VideoFeed::next).
    int next(QKZ_Packetizer& p) {
        return feed ? feed->next(p.nextPicturePlace(), p.trShift, p.takesVideo(), packet) : 0;
    }
    // packetize with the current picture (none without a feed or once it ended: `ended`).
    int32_t packetize(QKZ_Packetizer& p, bool ended, QKZ_AudSegSrcHndle& audio, PrvSegSrcHndle& priv,
                      bool* videoTaken, bool* audioTaken, bool* privateTaken) {
        const bool video = feed && !ended;
        if (!p.started() && video) packet.warmUp = feed->warmUp(audio.isValid() ? p.audioBitRate : 0);
        const bool held = videoTaken && !*videoTaken;
        const int32_t n =
            p.packetize(video ? &packet : nullptr, &audio, &priv, videoTaken, audioTaken, privateTaken);
        if (held && *videoTaken && video) feed->taken();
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
    bool ok = false;               // every call succeeded and every stream ended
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

// `video` may be null (no video) and `audio` an empty handle. The feed is started here; the audio
// source is warmed up unless it is already.
inline MuxRunResult runMux(QKZ_Packetizer& p, std::shared_ptr<VideoFeed> video, QKZ_AudSegSrcHndle audio,
                           const MuxSettings& s = {}) {
    MuxRunResult r;
    QKZ_SegmentSrc* a = audio.isValid() ? static_cast<const QKZ_SegSrcHndle&>(audio).get() : nullptr;
    if (video && !video->start()) return r;
    if (a && !a->warmUp()) return r;
    if (video) {
        p.videoBitRate = s.videoBitRate >= 0 ? s.videoBitRate : video->statedRate();
        p.frameRate = video->frameRate();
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
    bool videoEnded = !video;
    VideoHandOver handOver{video, {}};
    for (;;) {
        if (videoTaken && !videoEnded) {
            const int got = handOver.next(p);
            if (got < 0) return r;
            videoEnded = got == 0;
            if (!videoEnded) videoTaken = false;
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
        if (videoEnded && !audio.isValid() && !priv.isValid()) break;
        if (++r.calls > s.maxCalls) return r;
        const int32_t n = handOver.packetize(p, videoEnded, audio, priv, &videoTaken, &audioTaken, &privateTaken);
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
