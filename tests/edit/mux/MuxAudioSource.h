// A test-only audio segment source over the frames of an audio elementary stream: it delivers,
// through the segment-source base alone, the frames whose stamps lie in a span, stamped as the
// MPEG audio and AC-3 segment sources stamp them (unitPTS the frame's 33-bit presentation time,
// unitTicks its duration, the span tested against startLimit and endLimit with 50 ticks of
// tolerance). The frame list comes from ffprobe's packets of the source container.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "edit/segment/SegmentSrc.h"
#include "kernel/TimeStamp.h"

namespace vantro::test {

class MuxTestAudioSrc : public QKZ_SegmentSrc {
public:
    struct Frame {
        int64_t pts;    // 90 kHz, as the container carries it (any range; folded to 33 bits)
        size_t offset;  // in the elementary stream
        int32_t size;
    };

    // The frames of `es` in `frames`, of `ticks` each, at `bitRate`; the span [start, end) in the
    // source's stamps.
    MuxTestAudioSrc(std::vector<uint8_t> es, std::vector<Frame> frames, double ticks, int32_t bitRate, int64_t start,
                    int64_t end)
        : QKZ_SegmentSrc(TimeCode(), TimeCode(), nullptr, 0), bytes(std::move(es)), list(std::move(frames)) {
        unitTicks = ticks;
        unitTicksInt = int32_t(ticks + 0.01);
        sourceBitRate = bitRate;
        startPTS = start;
        endPTS = end;
        startLimit = start - kPtsTolerance;
        endLimit = end - kPtsTolerance;
    }

    // Frames of the span [start, end), in order: the first stamped at or after start - 50 ticks,
    // then each that ends at or before end - 50 ticks (stamps folded to 33 bits).
    static std::vector<size_t> spanOf(const std::vector<Frame>& frames, double ticks, int64_t start, int64_t end,
                                    int64_t shift = 0, size_t shiftFrom = SIZE_MAX) {
        const int64_t mask = (int64_t(1) << 33) - 1;
        const auto stampOf = [&](size_t i) {
            return QKZ_TimeStamp((frames[i].pts + (i >= shiftFrom ? shift : 0)) & mask);
        };
        const int32_t whole = int32_t(ticks + 0.01);
        std::vector<size_t> out;
        size_t i = 0;
        while (i < frames.size() && timeStampDiff(stampOf(i), QKZ_TimeStamp(start - kPtsTolerance)) < 0) ++i;
        for (; i < frames.size(); ++i) {
            if (timeStampDiff(QKZ_TimeStamp(stampOf(i).ticks + whole), QKZ_TimeStamp(end - kPtsTolerance)) > 0) break;
            out.push_back(i);
        }
        return out;
    }
    std::vector<size_t> spanFrames() const { return spanOf(list, unitTicks, startPTS, endPTS, stampShift, shiftFrom); }

    bool warmUp() override {
        if (warmedUp) return true;
        chosen = spanFrames();
        next = 0;
        int32_t largest = 1;
        for (const Frame& f : list) {
            if (f.offset + size_t(std::max(f.size, 0)) > bytes.size()) return false;  // a list that does not fit
            largest = std::max(largest, f.size);
        }
        resizeUnitBuffer(largest, false);
        unitCapacity = largest;
        warmedUp = true;
        if (chosen.empty()) return false;
        deliver();
        return true;
    }
    void release() override { warmedUp = false; }
    bool fill() override {
        if (!warmedUp && !warmUp()) return false;
        if (!unitWanted) return true;
        if (next >= chosen.size()) return false;
        deliver();
        return true;
    }
    const std::string& getFileName() override { return name; }

    std::string name;
    int64_t stampShift = 0;  // added to every frame's stamp (a jump ahead from a frame on)
    size_t shiftFrom = SIZE_MAX;

private:
    QKZ_TimeStamp stamp(size_t i) const {
        int64_t t = list[i].pts + (i >= shiftFrom ? stampShift : 0);
        return QKZ_TimeStamp(t & ((int64_t(1) << 33) - 1));
    }
    void deliver() {
        const size_t i = chosen[next++];
        std::copy(bytes.begin() + long(list[i].offset), bytes.begin() + long(list[i].offset) + list[i].size,
                  unitBuffer.get());
        unitSize = list[i].size;
        unitPTS = stamp(i).ticks;
        unitDTS = unitPTS;
        ++unitCount;
        unitWanted = false;
    }

    std::vector<uint8_t> bytes;
    std::vector<Frame> list;
    std::vector<size_t> chosen;
    size_t next = 0;
};

// The handle the packetizers take for audio, over a source that only has the base's interface.
inline QKZ_AudSegSrcHndle audioHandle(QKZ_SegmentSrc* source) {
    QKZ_AudSegSrcHndle h;
    static_cast<QKZ_SegSrcHndle&>(h) = QKZ_SegSrcHndle(source);
    return h;
}

}  // namespace vantro::test
