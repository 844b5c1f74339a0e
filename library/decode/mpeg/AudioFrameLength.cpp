/*
 * Computes the byte length of MPEG audio and AC-3 frames from a few header bits and constant
 * tables. The MPEG path looks up bit rate and sampling frequency and divides, while the AC-3 path
 * reads the frame size straight from its table. Neither function keeps any state.
 */
#include "decode/mpeg/AudioFrameLength.h"

namespace QKZ_AudioTables {

const int32_t mpaBitRate[7][16] = {
    {0},
    // ID 0 (lower sampling frequencies): layer III, II, I
    {0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000,
     160000, 0},
    {0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000,
     160000, 0},
    {0, 32000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000, 160000, 176000, 192000,
     224000, 256000, 0},
    // ID 1 (MPEG-1): layer III, II, I
    {0, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000,
     256000, 320000, 0},
    {0, 32000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000, 256000,
     320000, 384000, 0},
    {0, 32000, 64000, 96000, 128000, 160000, 192000, 224000, 256000, 288000, 320000, 352000, 384000,
     416000, 448000, 0},
};

// The 1 in the reserved column keeps the divisions in mpaFrameLengthFromHeader from dividing by
// zero.
const int32_t mpaSamplingFrequency[2][4] = {
    {22050, 24000, 16000, 1},
    {44100, 48000, 32000, 1},
};

// Rows come in pairs of equal bit rate that differ only at 44.1 kHz, where the exact size is not a
// whole number of words: 32 kbit/s needs about 69.7, hence 69 and 70.
const int32_t ac3FrameWords[38][3] = {
    {64, 69, 96},       {64, 70, 96},       {80, 87, 120},      {80, 88, 120},
    {96, 104, 144},     {96, 105, 144},     {112, 121, 168},    {112, 122, 168},
    {128, 139, 192},    {128, 140, 192},    {160, 174, 240},    {160, 175, 240},
    {192, 208, 288},    {192, 209, 288},    {224, 243, 336},    {224, 244, 336},
    {256, 278, 384},    {256, 279, 384},    {320, 348, 480},    {320, 349, 480},
    {384, 417, 576},    {384, 418, 576},    {448, 487, 672},    {448, 488, 672},
    {512, 557, 768},    {512, 558, 768},    {640, 696, 960},    {640, 697, 960},
    {768, 835, 1152},   {768, 836, 1152},   {896, 975, 1344},   {896, 976, 1344},
    {1024, 1114, 1536}, {1024, 1115, 1536}, {1152, 1253, 1728}, {1152, 1254, 1728},
    {1280, 1393, 1920}, {1280, 1394, 1920},
};

const int32_t ac3BitRate[38] = {32,  32,  40,  40,  48,  48,  56,  56,  64,  64,  80,  80,  96,
                                96,  112, 112, 128, 128, 160, 160, 192, 192, 224, 224, 256, 256,
                                320, 320, 384, 384, 448, 448, 512, 512, 576, 576, 640, 640};

const int32_t ac3SamplingFrequency[4] = {48000, 44100, 32000, 0};

const int32_t ac3Channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

}  // namespace QKZ_AudioTables

int qkz_hdr::mpaFrameLengthFromHeader(const uint8_t* header) {
    const int id = (header[0] >> 3) & 1;
    const int layer = (header[0] >> 1) & 3;
    if (layer == 0) return 0;
    const int bitrateIndex = header[1] >> 4;
    const int frequencyCode = (header[1] >> 2) & 3;
    const int padding = (header[1] >> 1) & 1;
    const int64_t bitRate = QKZ_AudioTables::mpaBitRate[layer + 3 * id][bitrateIndex];
    const int64_t frequency = QKZ_AudioTables::mpaSamplingFrequency[id][frequencyCode];
    switch (layer) {
        case 3:  // layer I: whole 4-byte slots
            // The division truncates to whole slots before the factor 4 is applied. At 384000
            // bit/s and 44100 Hz that is 104 slots, so 416 bytes, or 420 with padding.
            return static_cast<int>(4 * (12 * bitRate / frequency) + 4 * padding);
        case 2:  // layer II
            return static_cast<int>(144 * bitRate / frequency + padding);
        default:  // layer III: half the samples per frame at the lower frequencies
            // For bytes 0xFB 0x90 the fields are ID 1, layer III, 128000 bit/s, 44100 Hz and no
            // padding: 18432000 / 44100 gives 417.
            return static_cast<int>((id ? 144 : 72) * bitRate / frequency + padding);
    }
}

int qkz_hdr::ac3FrameLengthFromCode(int code) {
    const int fscod = (code >> 6) & 3;
    const int frmsizecod = code & 0x3F;
    // Both fields can hold values outside the table, so this check guards the lookup. Code 0x55
    // splits into fscod 1 and frmsizecod 21, giving 418 words or 836 bytes.
    if (fscod == 3 || frmsizecod > 37) return -1;
    return 2 * QKZ_AudioTables::ac3FrameWords[frmsizecod][fscod];
}
