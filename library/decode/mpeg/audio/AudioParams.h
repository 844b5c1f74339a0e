// Parameters of an audio stream: its format, bit rate, sampling frequency and channel mode.
//
// The audio bit streams read them from the first frame of a source; the segment sources, the
// edit list's joinability check, the editor's log and the decoders compare and print them.
#pragma once

#include <cstdint>
#include <string>

// Codes of the audio formats. The MPEG audio codes equal the header's two-bit layer field.
enum QKZ_AudioFormat : int32_t {
    QKZ_AUDIO_LAYER_III = 1,
    QKZ_AUDIO_LAYER_II = 2,
    QKZ_AUDIO_LAYER_I = 3,
    QKZ_AUDIO_AC3 = 4,
    QKZ_AUDIO_PCM = 5,
};

// Codes of the channel modes: MPEG-1 mode + 1, MPEG-2 lower sampling frequencies mode + 5,
// AC-3 acmod + 9.
enum QKZ_AudioMode : int32_t {
    QKZ_MODE_STEREO = 1,
    QKZ_MODE_JOINT_STEREO = 2,
    QKZ_MODE_DUAL_CHANNEL = 3,
    QKZ_MODE_SINGLE_CHANNEL = 4,
    QKZ_MODE_LSF_STEREO = 5,
    QKZ_MODE_LSF_JOINT_STEREO = 6,
    QKZ_MODE_LSF_DUAL_CHANNEL = 7,
    QKZ_MODE_LSF_SINGLE_CHANNEL = 8,
    QKZ_MODE_AC3_CH1_CH2 = 9,
    QKZ_MODE_AC3_C = 10,
    QKZ_MODE_AC3_L_R = 11,
    QKZ_MODE_AC3_L_C_R = 12,
    QKZ_MODE_AC3_L_R_S = 13,
    QKZ_MODE_AC3_L_C_R_S = 14,
    QKZ_MODE_AC3_L_R_SL_SR = 15,
    QKZ_MODE_AC3_L_C_R_SL_SR = 16,
};

// Name of a format code ("LAYER_II", "AC-3", ...); "UNKNOWN" for any other code.
const char* qkzAudioFormatName(int32_t format);
// Name of a mode code ("STEREO", "AC-3 L,R", ...); "UNKNOWN" for any other code.
const char* qkzAudioModeName(int32_t mode);

struct QKZ_AudioParams {
    int32_t format = 0;        // a QKZ_AudioFormat code
    int32_t bitRate = 0;       // bit/s, as the frame header gives it
    int32_t samplingFreq = 0;  // Hz
    int32_t mode = 0;          // a QKZ_AudioMode code

    // All four fields equal.
    bool operator==(const QKZ_AudioParams& other) const {
        return format == other.format && bitRate == other.bitRate && samplingFreq == other.samplingFreq &&
               mode == other.mode;
    }
    bool operator!=(const QKZ_AudioParams& other) const { return !(*this == other); }

    // Appends "<format>, <bit rate> bps, <frequency> Hz, <mode>", for example
    // "LAYER_II, 192000 bps, 48000 Hz, STEREO".
    void describe(std::string& text) const;
};
