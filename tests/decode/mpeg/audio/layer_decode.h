// Decoding whole MPEG audio streams through the layer coders, and judging the PCM against a
// peer decoder's float output; shared by the decoding tests, the fuzz targets and the bench
// (no test framework here).
#pragma once

#include "decode/mpeg/audio/AudioLayer.h"
#include "decode/mpeg/audio/MpaRdBS.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vantro::test {

struct DecodedFrame {
    QKZ_Offset loc;
    int channels = 0;
    int sideResult = 0;  // readSideInfo
    int mainResult = 0;  // readMainData
    int clipped = 0;     // samples the filter clipped
};

struct DecodedStream {
    std::vector<DecodedFrame> frames;
    std::vector<int16_t> pcm;  // interleaved when two channels, as the peers write theirs
};

// Decodes up to maxFrames frames that the bit stream finds from its start: one coder,
// renewed when the layer changes, and one synthesis filter. A frame whose layer has no coder
// is passed over.
inline DecodedStream decodeStream(QKZ_AudRdBS& bs, size_t maxFrames = SIZE_MAX) {
    DecodedStream out;
    QKZ_MpaFrame frame;
    std::unique_ptr<QKZ_AudioLayer> layer;
    auto filter = std::make_unique<QKZ_SynthesisFilter>();
    int64_t from = 0;
    while (out.frames.size() < maxFrames) {
        const QKZ_Offset loc = bs.findNextFrame(from, QKZ_AudRdBS::kNotGiven);
        if (loc.isNull()) break;
        from = QKZ_AudRdBS::kNotGiven;  // on from where the coder left the stream
        if (frame.read(bs) < 0) break;
        if (!layer || layer->format() != frame.layer) layer = QKZ_AudioLayer::create(&frame);
        if (!layer) continue;
        DecodedFrame f;
        f.loc = loc;
        f.channels = frame.numChannels();
        f.sideResult = layer->readSideInfo(bs);
        f.mainResult = layer->readMainData(bs);
        QKZ_PCMBite* bite = layer->reconPCMBite(*filter, nullptr);
        if (!bite) break;
        const int n = bite->samplesPerChannel;
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < f.channels; ++ch) {
                const int16_t v = bite->channelSamples[ch][i];
                f.clipped += v == 32766 || v == -32767;
                out.pcm.push_back(v);
            }
        out.frames.push_back(f);
    }
    return out;
}

// Raw f32le samples of a file.
inline std::vector<float> readFloats(const std::vector<uint8_t>& bytes) {
    std::vector<float> v(bytes.size() / 4);
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// How our samples stand against a peer's float samples f (each scaled by 32767).
struct PeerComparison {
    size_t compared = 0;
    size_t beyondBound = 0;  // |ours - 32767 f| > 0.55 where |f| <= 0.99997
    size_t differing = 0;    // ours differs from f converted by our output rule
    size_t badClips = 0;     // at a clipping limit though |f| <= 0.99997, or not though beyond
    double worst = 0;        // the largest |ours - 32767 f| where |f| <= 0.99997
};

inline PeerComparison comparePeer(const int16_t* ours, const float* peer, size_t n) {
    PeerComparison c;
    for (size_t i = 0; i < n; ++i) {
        const double f = peer[i];
        bool clip = false;
        const int16_t converted = qkz_audio::pcmSample(f, clip);
        ++c.compared;
        if (ours[i] != converted) ++c.differing;
        if (std::fabs(f) <= 0.99997) {
            const double d = std::fabs(ours[i] - 32767.0 * f);
            if (d > c.worst) c.worst = d;
            if (d > 0.55) ++c.beyondBound;
            if ((ours[i] == 32766 && f < 32765.5 / 32767) || (ours[i] == -32767 && f > -32766.5 / 32767)) ++c.badClips;
        } else if (ours[i] != converted) {
            ++c.badClips;
        }
    }
    return c;
}

}  // namespace vantro::test
