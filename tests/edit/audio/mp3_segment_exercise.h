// The MP3 segment source over arbitrary bytes: the first bytes choose one to three ranges; the
// rest is the input, an in-memory file (tmpfs) under a fresh name, read as an elementary or
// systems stream. Warm-up and fills to the end. Shared by the seeded mutation test and the
// libFuzzer target (no test framework here).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "edit/audio/MP3SegmentSrc.h"
#include "kernel/ErrorStack.h"

namespace vantro::test {

namespace mp3_exercise {

// The length a Layer III header states and the main_data_begin after it; false when the unit
// does not start with a Layer III header.
inline bool readUnit(const uint8_t* p, int size, int& length, int& mainDataBegin, int& limit) {
    if (size < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0 || ((p[1] >> 1) & 3) != 1) return false;
    static const int kRates[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
    static const int kFreq[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    const int id = (p[1] >> 3) & 1, rate = p[2] >> 4, fs = (p[2] >> 2) & 3;
    if (rate == 0 || rate == 15 || fs == 3) return false;
    length = (id ? 144000 : 72000) * kRates[id][rate] / kFreq[id][fs] + ((p[2] >> 1) & 1);
    const int header = (p[1] & 1) ? 4 : 6;
    if (size < header + 2) return false;
    mainDataBegin = id ? (p[header] << 1 | p[header + 1] >> 7) : p[header];
    limit = id ? 511 : 255;
    return true;
}

}  // namespace mp3_exercise

// False when a unit is not one whole Layer III frame of its header's length, states a
// main_data_begin above the limit, overflows its buffer or writer, or the fills outnumber
// bytes / 4 + 10,000. units, when given, counts the units delivered.
inline bool exerciseMP3Segments(const uint8_t* data, size_t size, const std::string& name, int64_t* units = nullptr) {
    constexpr size_t kChoices = 7;
    if (size < kChoices) return true;
    const std::string path = "/dev/shm/" + name;
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return true;
        std::fwrite(data + kChoices, 1, size - kChoices, f);
        std::fclose(f);
    }
    const int errorDepth = qkzErrors().size();
    const int warningDepth = qkzWarnings().size();
    bool ok = true;
    {
        QKZ_MP3SegmentSrc src;
        if (data[0] & 4) src.frameRateSpec = QKZ_TCFrameRate(25.0f, false);
        const int ranges = 1 + data[0] % 3;
        for (int r = 0; r < ranges; ++r) {
            const int in = data[1 + 2 * r], length = data[2 + 2 * r];
            TimeCode tin, tout;
            tin.fromFrames(in * 4, 25.0f, false);
            tout.fromFrames(in * 4 + length * 2, 25.0f, false);
            src.pasteCut(path, tin, tout);
        }
        const size_t limit = (size - kChoices) / 4 + 10000;
        size_t fills = 0;
        if (src.warmUp()) {
            while (ok && src.fill()) {
                ok = ++fills <= limit && src.unitSize > 0 && src.unitSize <= src.unitCapacity &&
                     !(src.unitWriter && src.unitWriter->overflowed());
                int length = 0, begin = 0, most = 0;
                ok = ok && mp3_exercise::readUnit(src.unitBuffer.get(), src.unitSize, length, begin, most) &&
                     length == src.unitSize && begin <= most;
                if (units) ++*units;
                src.requestUnit();
            }
        }
    }
    ::unlink(path.c_str());
    qkzErrors().truncate(errorDepth);
    qkzWarnings().truncate(warningDepth);
    return ok;
}

}  // namespace vantro::test
