// Every search of an audio bit stream over arbitrary bytes, through an in-memory filler;
// shared by the seeded mutation test and the libFuzzer target (no test framework here).
#pragma once

#include "decode/mpeg/audio/AC3RdBS.h"
#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/audio/MpaRdBS.h"
#include "support/PktExercise.h"
#include "kernel/ErrorStack.h"

#include <memory>
#include <string>
#include <vector>

namespace vantro::test {

// Opens the stream id (MPEG audio for 0xC0..0xDF and -0xC0, AC-3 otherwise) over the bytes
// under a name of its own, walks every frame and runs the time-stamped, backward, parameter
// and time searches. False when a search runs away (more steps than bytes) or a location
// lies outside the input. frames, when given, counts the frames walked. Leaves the error and warning stacks as it found them.
inline bool exerciseAudio(const uint8_t* data, size_t size, int id, const std::string& name, int64_t* frames = nullptr) {
    const int errorDepth = qkzErrors().size();
    const int warningDepth = qkzWarnings().size();
    bool ok = true;
    {
        MemFiller filler(std::vector<uint8_t>(data, data + size), name);
        std::unique_ptr<QKZ_AudRdBS> bs;
        if (id == QKZ_STREAM_AUDIO || (id >= 0xC0 && id <= 0xDF))
            bs.reset(new QKZ_MpaRdBS(&filler, id));
        else
            bs.reset(new QKZ_AC3RdBS(&filler, id));
        const int64_t n = int64_t(size);
        auto inside = [&](const QKZ_Offset& loc) { return loc.isNull() || (loc.position() >= 0 && loc.position() < n); };
        // The frame walk.
        int64_t from = 0;
        for (int64_t steps = 0;; ++steps) {
            if (steps > n + 16) return false;
            const QKZ_Offset loc = bs->findNextFrame(from, QKZ_AudRdBS::kNotGiven);
            if (loc.isNull()) break;
            if (!inside(loc) || loc.position() < from) ok = false;
            QKZ_MpaFrame m;
            QKZ_AC3Frame a;
            QKZ_AudioFrame& f = bs->isAC3() ? static_cast<QKZ_AudioFrame&>(a) : m;
            f.read(*bs);
            (void)f.dataLength();
            (void)f.duration();
            from = loc.position() + 1;
            if (frames) ++*frames;
        }
        for (int64_t at : {int64_t(0), n / 3, n / 2, n - 100}) {
            const QKZ_Offset loc = bs->findNextFrameWithPTS(at, QKZ_AudRdBS::kNotGiven);
            if (!inside(loc)) ok = false;
            const QKZ_Offset prev = bs->findPrevFrameWithPTS(at + 50, 2324, 0);
            if (!inside(prev)) ok = false;
        }
        if (!inside(bs->findPrevFrame(n, 2324, 0))) ok = false;
        if (!inside(bs->findPrevFrame(n / 2, 100, n / 4))) ok = false;
        QKZ_AudioParams params;
        bs->getAudioParams(params, 0);
        bs->getAudioParams(params, n / 2);
        (void)bs->getLastPTS(0);
        (void)bs->estimateMuxRate();
    }
    qkzErrors().truncate(errorDepth);
    qkzWarnings().truncate(warningDepth);
    return ok;
}

}  // namespace vantro::test
