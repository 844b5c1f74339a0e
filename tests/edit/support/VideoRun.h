// Plays the editor's video half for the segment-source tests: one rate controller and one VBV
// model at the output rate shared by a list of video sources, each warmed up and filled to its
// end, written as an elementary stream (pending sequence and GOP headers with the GOP time code
// restamped to the output frame count, the units, the sequence end code).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "edit/video/VBVCalculator.h"
#include "edit/video/VideoRateController.h"
#include "edit/video/VideoSegmentSrc.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

namespace vantro::test {

struct VideoRunResult {
    bool ok = false;                 // every warm-up succeeded and every source ended cleanly
    std::vector<uint8_t> stream;     // the elementary stream written
    std::vector<int> unitsPerSource;
};

// Output rate (bit/s) and frame rate of the shared models; a rate of 0 takes the first source's.
// setUp (when given) sees the shared VBV model once it is made, before any source uses it.
inline VideoRunResult runVideoSources(const std::vector<QKZ_VideoSegmentSrc*>& sources, int32_t rate = 0,
                                      float frameRate = 0.0f,
                                      const std::function<void(QKZ_VBVCalculator&)>& setUp = {}) {
    VideoRunResult result;
    std::unique_ptr<QKZ_VideoRateController> controller;
    std::unique_ptr<QKZ_VBVCalculator> model;
    std::vector<uint8_t> scratch(1 << 20);
    int outputFrames = 0;
    auto writeLayer = [&](auto&& writeInto) {
        QKZ_MemWtBS w(scratch.data(), uint32_t(scratch.size()));
        writeInto(w);
        w.alignByte();
        result.stream.insert(result.stream.end(), scratch.data(), scratch.data() + w.bytesWritten());
    };
    for (QKZ_VideoSegmentSrc* src : sources) {
        if (controller) {
            src->setRateController(controller.get());
            src->setVBVCalculator(model.get());
        }
        if (!src->warmUp()) return result;
        if (!controller) {
            // The first source made its own; the later ones share them (the editor owns them).
            const int32_t r = rate > 0 ? rate : src->targetBitRate;
            const float f = frameRate > 0 ? frameRate : src->frameRate;
            controller = std::make_unique<QKZ_VideoRateController>(r, f);
            model = std::make_unique<QKZ_VBVCalculator>(r, f, true);
            model->setVBR(false);
            if (setUp) setUp(*model);
            src->release();
            src->setRateController(controller.get());
            src->setVBVCalculator(model.get());
            if (!src->warmUp()) return result;
        }
        int units = 0;
        bool first = true;
        // A fill that ends with new records failed; one without ends the source.
        QKZ_ErrorMark mark;
        while (first || src->fill()) {
            first = false;
            if (src->seqHeaderPending) {
                writeLayer([&](QKZ_MemWtBS& w) {
                    src->outSequence.write(w);
                    if (src->seqUserData.length > 0) src->seqUserData.write(w);
                });
                src->seqHeaderPending = false;
            }
            if (src->gopHeaderPending) {
                QKZ_VideoSegmentSrc::setGOPTimeCode(src->gop, outputFrames, src->frameRate,
                                                    src->gop.timeCode.isDropFrame());
                writeLayer([&](QKZ_MemWtBS& w) {
                    src->gop.write(w);
                    if (src->gopUserData.length > 0) src->gopUserData.write(w);
                });
                src->gopHeaderPending = false;
            }
            result.stream.insert(result.stream.end(), src->unitBuffer.get(), src->unitBuffer.get() + src->unitSize);
            ++units;
            ++outputFrames;
            src->requestUnit();
            if (units > 100000) return result;
        }
        if (mark.failed()) return result;
        result.unitsPerSource.push_back(units);
    }
    result.stream.insert(result.stream.end(), {0x00, 0x00, 0x01, 0xB7});
    result.ok = true;
    return result;
}

}  // namespace vantro::test
