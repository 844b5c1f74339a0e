/*
 * Answers questions about a container code from one constant table indexed by the code itself. The
 * range check stands in traits() alone and the other functions go through it, so an unknown code
 * gets the QKZ_SF_NONE row instead of a read outside the table. The row order this relies on is
 * checked at compile time.
 */
#include "decode/mpeg/systems/SystemsFormat.h"

namespace {

using L = QKZ_SystemsLayer;

// One row a code, in code order, so that a code is its own index.
//  code              name                            layer         video  audio  packet sector ver  vcd    dvd    ac3    given
constexpr QKZ_SystemsFormatTraits kTraits[] = {
    {QKZ_SF_NONE,     "UNKNOWN",                      L::NONE,       false, false, 0,   0,    0, false, false, false, false},
    {QKZ_SF_AUDIO_ES, "Audio-Only Stream",            L::ELEMENTARY, false, true,  0,   0,    0, false, false, true,  false},
    {QKZ_SF_VIDEO_ES, "Video-Only Stream",            L::ELEMENTARY, true,  false, 0,   0,    0, false, false, false, false},
    {QKZ_SF_MPEG1,    "MPEG-1 Systems Stream",        L::PROGRAM,    true,  true,  0,   0,    1, false, false, false, true},
    {QKZ_SF_MPEG2,    "MPEG-2 Program Stream",        L::PROGRAM,    true,  true,  0,   0,    2, false, false, true,  true},
    {QKZ_SF_TS188,    "MPEG-2 Transport Stream",      L::TRANSPORT,  true,  true,  188, 0,    0, false, false, true,  true},
    {QKZ_SF_VCD,      "VCD",                          L::PROGRAM,    true,  true,  0,   2324, 1, true,  false, false, true},
    {QKZ_SF_TS204,    "MPEG-2 Transport 204 Stream",  L::TRANSPORT,  true,  true,  204, 0,    0, false, false, true,  false},
    {QKZ_SF_VOB,      "VOB",                          L::PROGRAM,    true,  true,  0,   2048, 2, false, true,  true,  false},
};
constexpr int kRows = int(sizeof kTraits / sizeof kTraits[0]);

constexpr bool inCodeOrder() {
    for (int i = 0; i < kRows; ++i)
        if (kTraits[i].code != i) return false;
    return true;
}
// A row put out of place would make kTraits[code] describe another format, so the build stops
// here.
static_assert(inCodeOrder(), "the systems-format rows must stand in code order");

}  // namespace

namespace qkz_sf {

const QKZ_SystemsFormatTraits& traits(QKZ_SystemsFormat code) {
    // With nine rows, codes 1 to 8 get their own; 0, -1 and 9 all get row 0.
    return code > QKZ_SF_NONE && code < kRows ? kTraits[code] : kTraits[QKZ_SF_NONE];
}

// Compares the code of the row found, not the argument: 42 falls back to QKZ_SF_NONE and is
// refused.
bool isOutputFormat(QKZ_SystemsFormat code) { return traits(code).code != QKZ_SF_NONE; }

int32_t transportPacketSize(QKZ_SystemsFormat code) {
    const int32_t bytes = traits(code).packetSize;
    // Rows without transport packets hold 0, so QKZ_SF_VOB gives 188 and the result is never 0.
    return bytes > 0 ? bytes : 188;
}

}  // namespace qkz_sf
