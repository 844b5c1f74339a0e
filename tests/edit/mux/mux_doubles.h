// Test doubles for the packetizer tests: plain video packets of I pictures of chosen sizes (not
// decodable: a picture start code and zero bytes), and MPEG audio or AC-3 frames of chosen sizes
// for the test audio source.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "MuxAudioSource.h"
#include "decode/mpeg/video/GOP.h"
#include "decode/mpeg/video/PictureCodes.h"
#include "kernel/BitStream.h"
#include "support/MuxDriver.h"

namespace vantro::test {

// I pictures of chosen sizes, 25 a second (stamps 3600 ticks apart from 0), each behind a GOP
// header stamped with the place it lands at, as the editor stages one; vbv_delay 0. The video
// states 6 Mbit/s and a 229,376-byte buffer in MPEG-2.
struct FakePictures {
    std::vector<int32_t> sizes;
    bool patterned = false;      // bytes after the start code vary (picture + offset), not zero
    double unitTicks = 3600.0;   // the frame period the packets state
    int64_t stampJump = 0;       // added to the stamps from picture jumpFrom on
    size_t jumpFrom = SIZE_MAX;
};

inline std::shared_ptr<PacketFeed> fakeVideo(FakePictures f) {
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    auto make = [f, bytes](size_t k, const QKZ_OutputPicturePlace& place, bool withHeaders, QKZ_VideoPacket& packet) {
        if (k >= f.sizes.size()) return false;
        const int32_t size = f.sizes[k];
        bytes->assign(size_t(std::max(size, 0)), 0);
        if (f.patterned)
            for (int32_t i = 4; i < size; ++i) (*bytes)[size_t(i)] = uint8_t(k * 31 + size_t(i) * 7 + 1);
        if (size >= 4) (*bytes)[2] = 1;  // 00 00 01 00
        packet.data = bytes->data();
        packet.size = size;
        packet.codingType = QKZ_PICTURE_I;
        packet.unitTicks = f.unitTicks;
        packet.stamp = int64_t(k) * 3600 + (k >= f.jumpFrom ? f.stampJump : 0);
        if (withHeaders && size > 0) {
            QKZ_GOP gop;
            gop.timeCode.fromFrames(place.startFrame + place.picture, place.frameRate, place.dropFrame);
            packet.headers.resize(64);
            QKZ_MemWtBS w(packet.headers.data(), uint32_t(packet.headers.size()));
            gop.write(w);
            w.alignByte();
            packet.headers.resize(w.bytesWritten());
            packet.gopHeaderBytes = int32_t(packet.headers.size());
        }
        return true;
    };
    QKZ_VideoWarmUp facts;
    facts.vbvBytes = 112 * 2048;
    return std::make_shared<PacketFeed>(make, facts, 6000000, 25.0f);
}

// `pictures` I pictures of `size` bytes.
inline std::shared_ptr<PacketFeed> fakeVideo(int pictures, int32_t size = 20000) {
    return fakeVideo(FakePictures{std::vector<int32_t>(size_t(pictures), size)});
}

// `count` audio frames of `size` bytes (sizes[i] when given) stamped every `ticks` from 0.
inline MuxTestAudioSrc* fakeAudio(bool ac3, int count, int32_t size, double ticks, int64_t end,
                                  const std::vector<int32_t>& sizes = {}) {
    std::vector<uint8_t> es;
    std::vector<MuxTestAudioSrc::Frame> frames;
    for (int i = 0; i < count; ++i) {
        const int32_t n = sizes.empty() ? size : sizes[size_t(i)];
        const size_t at = es.size();
        es.resize(at + size_t(n), 0);
        if (n >= 2) {
            es[at] = ac3 ? 0x0B : 0xFF;
            es[at + 1] = ac3 ? 0x77 : 0xFD;
        }
        frames.push_back({int64_t(double(i) * ticks), at, n});
    }
    return new MuxTestAudioSrc(std::move(es), std::move(frames), ticks, ac3 ? 192000 : 192000, 0, end);
}

}  // namespace vantro::test
