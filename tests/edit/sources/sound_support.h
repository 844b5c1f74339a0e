// Reference sound for the sound-source tests: ffmpeg's 16-bit stereo decode of a fixture and
// the first audio and video time stamps ffprobe gives, and the expected sample position of a
// time range's start.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode/mpeg/audio/PCMBite.h"
#include "support/Fixtures.h"

namespace snd_test {

struct Reference {
    std::vector<int16_t> pcm;  // interleaved stereo
    int64_t audioStart = 0;    // 90 kHz ticks (0 for an elementary stream)
    int64_t videoStart = 0;
    int64_t frames() const { return static_cast<int64_t>(pcm.size() / 2); }
    int16_t at(int64_t sample, int channel) const {
        if (sample < 0 || sample >= frames()) return 0;
        return pcm[size_t(sample * 2 + channel)];
    }
};

inline int64_t firstNumber(const std::string& name) {
    const std::vector<std::string> lines = vantro::test::readFixtureLines(name);
    if (lines.empty()) return 0;
    return std::strtoll(lines[0].c_str(), nullptr, 10);
}

inline Reference reference(const std::string& file) {
    Reference r;
    const std::vector<uint8_t> raw = vantro::test::readFixture(file + ".s16");
    r.pcm.resize(raw.size() / 2);
    for (size_t i = 0; i < r.pcm.size(); ++i)
        r.pcm[i] = static_cast<int16_t>(uint16_t(raw[2 * i]) | uint16_t(raw[2 * i + 1]) << 8);
    const bool elementary = file.size() > 4 && file.substr(file.size() - 4) == ".mp2";
    if (!elementary) {
        r.audioStart = firstNumber(file + ".astart.txt");
        r.videoStart = firstNumber(file + ".vstart.txt");
    }
    return r;
}

// Largest difference, over both channels, between n samples of a bite from offset `from` and
// the reference from sample `ref` (reference samples outside it count as 0).
inline int maxDiff(const QKZ_PCMBite* b, int from, int n, const Reference& r, int64_t ref) {
    int worst = 0;
    for (int k = 0; k < n; ++k)
        for (int c = 0; c < 2; ++c) {
            const int d = std::abs(int(b->channelSamples[c][from + k]) - int(r.at(ref + k, c)));
            if (d > worst) worst = d;
        }
    return worst;
}

}  // namespace snd_test
