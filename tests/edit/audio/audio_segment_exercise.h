// The audio segment sources over arbitrary bytes: the first bytes choose the kind (MPEG audio,
// AC-3), IN, OUT, the target bit rate, the transition type and the silence flag; the rest is
// the input, an in-memory file (tmpfs) under a fresh name. Warm-up and fills to the end, then
// the same bytes as a silent source's template. Shared by the seeded mutation test and the
// libFuzzer target (no test framework here).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "edit/audio/AC3SegmentSrc.h"
#include "edit/audio/BlankMpaSegSrc.h"
#include "edit/audio/MpaSegmentSrc.h"
#include "kernel/ErrorStack.h"

namespace vantro::test {

namespace audio_exercise {

// Fills to the end: false when a unit is larger than its buffer, a writer overflowed, the
// stamps do not increase, or the fills outnumber bytes / 4 + 10,000.
inline bool drain(QKZ_SegmentSrc& src, size_t bytes, int64_t* units) {
    const size_t limit = bytes / 4 + 10000;
    size_t fills = 0;
    bool first = true;
    int64_t last = 0;
    while (src.fill()) {
        if (++fills > limit) return false;
        if (src.unitSize < 0 || src.unitSize > src.unitCapacity) return false;
        if (!first && src.unitPTS <= last) return false;
        first = false;
        last = src.unitPTS;
        if (units) ++*units;
        src.requestUnit();
    }
    return true;
}

inline TimeCode seconds(int s, int frames) {
    return TimeCode(false, s / 3600, (s / 60) % 60, s % 60, frames % 25);
}

}  // namespace audio_exercise

// units, when given, counts the units delivered.
inline bool exerciseAudioSegments(const uint8_t* data, size_t size, const std::string& name,
                                  int64_t* units = nullptr) {
    using namespace audio_exercise;
    if (size < 6) return true;
    const uint8_t kind = data[0], in = data[1], out = data[2], target = data[3], type = data[4], flags = data[5];
    const std::string path = "/dev/shm/" + name;
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return true;
        std::fwrite(data + 6, 1, size - 6, f);
        std::fclose(f);
    }
    const int errorDepth = qkzErrors().size();
    const int warningDepth = qkzWarnings().size();
    bool ok = true;
    {
        static const int kTargets[] = {0, 64000, 100000, 128000, 192000, 384000, 8000, 0};
        static const int kTypes[] = {0, 3, 5, 6};
        const TimeCode tin = seconds(in % 3, in / 3);
        const TimeCode tout = seconds(out % 60, out / 60);
        const QKZ_TCFrameRate rate(25.0f, false);
        const int bitRate = kTargets[target & 7];
        QKZ_AudSegSrcHndle h;
        if (kind & 1) {
            h = createAC3SegSrc(path, tin, tout);
        } else {
            auto* mpa = new QKZ_MpaSegmentSrc(path, kTypes[type & 3], tin, tout, (kind & 2) ? &rate : nullptr, bitRate);
            mpa->setPadWithSilence(flags & 1);
            h = QKZ_MpaSegSrcHndle(mpa);
        }
        if (h->warmUp()) ok = drain(*h, size, units);
        if (ok && (flags & 2)) {
            // Again after a release, from a wider IN.
            h->release();
            h->setSrcIn(seconds(0, 0));
            ok = drain(*h, size, units);
        }
        QKZ_BlankMpaSegSrcHndle blank = QKZ_BlankMpaSegSrc::getHndle(path, tin, seconds(out % 20, 0), &rate, bitRate);
        if (ok && blank.isValid() && blank->warmUp()) ok = drain(*blank, size, units);
    }
    ::unlink(path.c_str());
    qkzErrors().truncate(errorDepth);
    qkzWarnings().truncate(warningDepth);
    return ok;
}

}  // namespace vantro::test
