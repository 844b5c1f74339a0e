// Test doubles for the packetizer tests: a video source of I pictures of chosen sizes (not
// decodable: a picture start code and zero bytes), and MPEG audio or AC-3 frames of chosen sizes
// for the test audio source.
#pragma once

#include <cstdint>
#include <vector>

#include "MuxAudioSource.h"
#include "edit/video/VideoSegmentSrc.h"

namespace vantro::test {

class FakeVideoSrc : public QKZ_VideoSegmentSrc {
public:
    explicit FakeVideoSrc(std::vector<int32_t> pictureSizes)
        : QKZ_VideoSegmentSrc(TimeCode(), TimeCode(), 0), sizes(std::move(pictureSizes)) {}

    bool warmUp() override {
        if (warmedUp) return true;
        frameRate = 25.0f;
        unitTicks = 3600.0;
        unitTicksInt = 3600;
        for (QKZ_Sequence* s : {&srcSequence, &outSequence}) {
            s->mpeg2 = true;
            s->vbv_buffer_size = 112;
            s->bit_rate = 15000;
        }
        int32_t largest = 4;
        for (int32_t n : sizes) largest = std::max(largest, n);
        resizeUnitBuffer(largest, false);
        unitCapacity = largest;
        warmedUp = true;
        next = 0;
        return deliver();
    }
    void release() override { warmedUp = false; }
    bool fill() override {
        if (!warmedUp) return warmUp();
        if (!unitWanted) return true;
        return deliver();
    }

    int64_t stampJump = 0;   // added to the stamps from picture jumpFrom on
    size_t jumpFrom = SIZE_MAX;
    bool patterned = false;  // bytes after the start code vary (picture + offset), not zero

private:
    bool deliver() {
        if (next >= sizes.size()) return false;
        unitSize = sizes[next];
        std::fill(unitBuffer.get(), unitBuffer.get() + std::max(unitSize, 0), uint8_t(0));
        if (patterned)
            for (int32_t k = 4; k < unitSize; ++k) unitBuffer[size_t(k)] = uint8_t(next * 31 + size_t(k) * 7 + 1);
        if (unitSize >= 4) unitBuffer[2] = 1;  // 00 00 01 00
        picture.picture_coding_type = QKZ_PICTURE_I;
        picture.temporal_reference = 0;
        gopHeaderPending = true;
        unitPTS = int64_t(next) * 3600 + (next >= jumpFrom ? stampJump : 0);
        unitDTS = unitPTS;
        ++next;
        ++unitCount;
        unitWanted = false;
        return true;
    }

    std::vector<int32_t> sizes;
    size_t next = 0;
};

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
