/*
 * Turns format and mode codes into fixed names and joins them with the two rates into one line of
 * text, appended to whatever the caller's string already holds.
 */
#include "decode/mpeg/audio/AudioParams.h"

#include <cstdio>

const char* qkzAudioFormatName(int32_t format) {
    switch (format) {
        case QKZ_AUDIO_LAYER_III: return "LAYER_III";
        case QKZ_AUDIO_LAYER_II: return "LAYER_II";
        case QKZ_AUDIO_LAYER_I: return "LAYER_I";
        case QKZ_AUDIO_AC3: return "AC-3";
        case QKZ_AUDIO_PCM: return "PCM";
        default: return "UNKNOWN";
    }
}

const char* qkzAudioModeName(int32_t mode) {
    static const char* const names[] = {
        "STEREO",
        "JOINT_STEREO",
        "DUAL_CHANNEL",
        "SINGLE_CHANNEL",
        "STEREO (MPEG2 LSF)",
        "JOINT_STEREO (MPEG2 LSF)",
        "DUAL_CHANNEL (MPEG2 LSF)",
        "SINGLE_CHANNEL (MPEG2 LSF)",
        "AC-3 Ch1,Ch2",
        "AC-3 C",
        "AC-3 L,R",
        "AC-3 L,C,R",
        "AC-3 L,R,S",
        "AC-3 L,C,R,S",
        "AC-3 L,R,SL,SR",
        "AC-3 L,C,R,SL,SR",
    };
    // Codes start at 1 and the table at 0, so code 11 reads names[10], "AC-3 L,R".
    if (mode < 1 || mode > 16) return "UNKNOWN";
    return names[mode - 1];
}

void QKZ_AudioParams::describe(std::string& text) const {
    char numbers[64];
    text += qkzAudioFormatName(format);
    // Two 11-character integers and the fixed text need 36 bytes with the terminator, so 64 cannot
    // truncate.
    std::snprintf(numbers, sizeof numbers, ", %d bps, %d Hz, ", int(bitRate), int(samplingFreq));
    text += numbers;
    text += qkzAudioModeName(mode);
}
