// Decoded sound: runs of signed 16-bit PCM samples.
//
// A PCM bite holds a fixed number of samples per channel for one or two channels at one
// sampling rate, one array per channel (planar, never interleaved). The layer coders fill one
// bite per MPEG audio frame (384 samples per channel for Layer I, 1152 for Layer II); the
// audio frame decoder hands them out, and the sound sources mix, fade and pass them on.
#pragma once

#include <cstdint>
#include <memory>

// The base of every sound unit.
class QKZ_SoundBite {
public:
    QKZ_SoundBite() = default;
    virtual ~QKZ_SoundBite();
    QKZ_SoundBite(const QKZ_SoundBite&) = delete;
    QKZ_SoundBite& operator=(const QKZ_SoundBite&) = delete;
};

class QKZ_PCMBite : public QKZ_SoundBite {
public:
    // Allocates samplesPerChannel zeroed samples for channel 0 when channels > 0 and for
    // channel 1 when channels > 1 (never more than two arrays); none when samplesPerChannel
    // is 0 or less. When an allocation fails both arrays are null and "Out of memory." is
    // pushed (class "PCMBite"): producers test channelSamples[0] before writing.
    QKZ_PCMBite(int channels, int samplesPerChannel, float samplingRate);
    ~QKZ_PCMBite() override;

    int32_t numChannels = 0;        // channels the bite was made for
    int32_t samplesPerChannel = 0;  // samples in each array
    float samplingRate = 0.0f;      // Hz
    // Channel 0 (left) and channel 1 (right); channel 1 is null in a one-channel bite. The
    // bite's own arrays, lent to whoever fills or reads it.
    int16_t* channelSamples[2] = {nullptr, nullptr};

private:
    std::unique_ptr<int16_t[]> storage[2];
};
