#include "decode/mpeg/audio/PCMBite.h"

#include "kernel/ErrorStack.h"

#include <new>

QKZ_SoundBite::~QKZ_SoundBite() = default;

QKZ_PCMBite::QKZ_PCMBite(int channels, int samples, float rate)
    : numChannels(channels), samplesPerChannel(samples), samplingRate(rate) {
    if (samples <= 0) return;
    const int arrays = channels > 2 ? 2 : channels;
    for (int c = 0; c < arrays; ++c) {
        // Zeroed: a producer that writes fewer samples leaves silence, never stale memory.
        channelSamples[c] = new (std::nothrow) int16_t[size_t(samples)]();
        if (!channelSamples[c]) {
            delete[] channelSamples[0];
            channelSamples[0] = nullptr;
            QKZ_PUSH_ERROR("Out of memory.", "PCMBite", "PCMBite");
            return;
        }
    }
}

QKZ_PCMBite::~QKZ_PCMBite() {
    delete[] channelSamples[0];
    delete[] channelSamples[1];
}
