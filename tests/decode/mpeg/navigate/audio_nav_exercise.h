// An audio navigator over arbitrary bytes, through an in-memory filler: built, then asked 16
// times from a second before the first time stamp to a second after the last. Shared by the
// seeded mutation test and the libFuzzer target (no test framework here).
#pragma once

#include "decode/mpeg/audio/AC3RdBS.h"
#include "decode/mpeg/audio/MpaRdBS.h"
#include "decode/mpeg/navigate/AudNavigator.h"
#include "support/PktExercise.h"
#include "kernel/ErrorStack.h"

#include <memory>
#include <string>
#include <vector>

namespace vantro::test {

// Bytes that start with the AC-3 sync byte 0x0B are opened as AC-3, any others as MPEG audio;
// elementary, program or transport form is the probe's choice. False when an answer lies
// outside the input. found, when given, counts the answers that are frames. Leaves the error
// and warning stacks as it found them.
inline bool exerciseAudioNavigator(const uint8_t* data, size_t size, const std::string& name, int64_t* found = nullptr) {
    const int errorDepth = qkzErrors().size();
    const int warningDepth = qkzWarnings().size();
    bool ok = true;
    {
        MemFiller filler(std::vector<uint8_t>(data, data + size), name);
        std::unique_ptr<QKZ_AudRdBS> bs;
        if (size > 0 && data[0] == 0x0B)
            bs.reset(new QKZ_AC3RdBS(&filler, QKZ_AC3RdBS::kFirstSubstream));
        else
            bs.reset(new QKZ_MpaRdBS(&filler, QKZ_STREAM_AUDIO));
        const int64_t first = bs->getFirstPTS(0).ticks;
        const int64_t last = bs->getLastPTS(0).ticks;
        QKZ_AudNavigator nav(bs.get());
        const int64_t from = first - 90000;
        int64_t span = timeStampDiff(QKZ_TimeStamp(last), QKZ_TimeStamp(first)) + 2 * 90000;
        if (span < 0) span = 2 * 90000;
        for (int i = 0; i < 16; ++i) {
            const QKZ_Offset loc = nav.getAudioLocation(QKZ_TimeStamp(from + span / 15 * i));
            if (loc.isNull()) continue;
            if (loc.position() < 0 || loc.position() >= int64_t(size)) ok = false;
            if (found) ++*found;
        }
    }
    qkzErrors().truncate(errorDepth);
    qkzWarnings().truncate(warningDepth);
    return ok;
}

}  // namespace vantro::test
