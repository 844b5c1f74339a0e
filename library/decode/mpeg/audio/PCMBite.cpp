/*
 * Allocates the planar sample arrays of a decoded sound unit and publishes them through plain
 * pointers once all are there.
 */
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
        storage[c] = std::unique_ptr<int16_t[]>(new (std::nothrow) int16_t[size_t(samples)]());
        if (!storage[c]) {
            // Frees channel 0 when channel 1 fails; the public pointers are set only after the
            // loop, so both stay null.
            storage[0].reset();
            QKZ_PUSH_ERROR("Out of memory.", "PCMBite", "PCMBite");
            return;
        }
    }
    channelSamples[0] = storage[0].get();
    channelSamples[1] = storage[1].get();
}

QKZ_PCMBite::~QKZ_PCMBite() = default;
