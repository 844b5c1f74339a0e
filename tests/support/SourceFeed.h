// A real video segment source's pictures fed to a packetizer through the editor's own hand-over
// (edit/video/VideoPacketStaging.h): warmed up at start, filled and staged once a picture, asked
// for its next unit once the packetizer took one. For tests that multiplex a file's pictures;
// tests of the multiplexers' own rules feed plain packets (support/MuxDriver.h).
#pragma once

#include <memory>
#include <string>

#include "edit/video/VideoPacketStaging.h"
#include "edit/video/VideoSegmentSrc.h"
#include "support/MuxDriver.h"

namespace vantro::test {

class SourceFeed : public VideoFeed {
public:
    explicit SourceFeed(QKZ_VidSegSrcHndle source) : video(std::move(source)) {}

    bool start() override { return video->warmUp(); }
    int32_t statedRate() const override { return video->srcSequence.bit_rate * 400; }
    float frameRate() const override { return video->frameRate; }
    QKZ_VideoWarmUp warmUp(int32_t audioRate) const override { return qkz_video::videoWarmUp(*video.get(), audioRate); }
    int next(const QKZ_OutputPicturePlace& place, int32_t shift, bool withHeaders, QKZ_VideoPacket& packet) override {
        if (!video->fill()) return 0;
        return qkz_video::stageVideoPacket(*video.get(), place, shift, withHeaders, packet) ? 1 : -1;
    }
    void taken() override { video->requestUnit(); }

    QKZ_VidSegSrcHndle video;
};

// A feed over `video`; null for an empty handle.
inline std::shared_ptr<VideoFeed> sourceFeed(QKZ_VidSegSrcHndle video) {
    return video.isValid() ? std::make_shared<SourceFeed>(std::move(video)) : nullptr;
}

// runMux over a real source's pictures (an empty handle: no video).
inline MuxRunResult runMux(QKZ_Packetizer& p, QKZ_VidSegSrcHndle video, QKZ_AudSegSrcHndle audio,
                           const MuxSettings& s = {}) {
    return runMux(p, sourceFeed(std::move(video)), std::move(audio), s);
}

}  // namespace vantro::test
