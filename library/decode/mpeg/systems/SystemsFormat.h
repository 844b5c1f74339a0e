// Systems formats: the named code of each container and one table of what each one is. Code that
// must know what a format carries or how its packs are cut asks the table (qkz_sf::traits) instead
// of comparing codes; a new output format is one new code and one new row.
#pragma once

#include <cstdint>

// Systems format of a container, passed by value.
using QKZ_SystemsFormat = int32_t;

inline constexpr QKZ_SystemsFormat QKZ_SF_NONE = 0;      // not MPEG, or not determined
inline constexpr QKZ_SystemsFormat QKZ_SF_AUDIO_ES = 1;  // MPEG audio or AC-3 elementary stream
inline constexpr QKZ_SystemsFormat QKZ_SF_VIDEO_ES = 2;  // video elementary stream
inline constexpr QKZ_SystemsFormat QKZ_SF_MPEG1 = 3;     // MPEG-1 system stream
inline constexpr QKZ_SystemsFormat QKZ_SF_MPEG2 = 4;     // MPEG-2 program stream
inline constexpr QKZ_SystemsFormat QKZ_SF_TS188 = 5;     // transport stream, 188-byte packets
inline constexpr QKZ_SystemsFormat QKZ_SF_VCD = 6;       // VCD track (RIFF/CDXA or raw sectors)
inline constexpr QKZ_SystemsFormat QKZ_SF_TS204 = 7;     // transport stream, 204-byte packets
inline constexpr QKZ_SystemsFormat QKZ_SF_VOB = 8;       // DVD VOB

// How a format carries its streams.
enum class QKZ_SystemsLayer { NONE, ELEMENTARY, PROGRAM, TRANSPORT };

struct QKZ_SystemsFormatTraits {
    QKZ_SystemsFormat code;
    const char* name;         // as the edit log and the front end print it
    QKZ_SystemsLayer layer;
    bool video;               // carries video (an elementary stream carries one kind only)
    bool audio;               // carries sound
    int32_t packetSize;       // transport packet bytes with any parity (188, 204); 0 otherwise
    int32_t sectorSize;       // pack bytes the format fixes (VCD 2324, VOB 2048); 0: settings choose
    int mpegVersion;          // 1 or 2: the pack and system header syntax; 0 without packs
    bool vcdPacks;            // VCD: sectors at 75 a second, 2304-byte audio packets, no end code
    bool dvdPacks;            // VOB: AC-3 as a private stream 1 substream with its header
    bool carriesAC3;          // AC-3 sound may be carried
    bool givenLayout;         // the sector sizes (program) or PIDs and PSI rate (transport) the
                              // settings give apply; VOB fixes its sectors, 204-byte packets keep
                              // the default PIDs
};

namespace qkz_sf {

// The row of `code`; the QKZ_SF_NONE row (no layer, no name of a format) for any unknown code.
const QKZ_SystemsFormatTraits& traits(QKZ_SystemsFormat code);

// A code an edit can write (a row other than QKZ_SF_NONE).
bool isOutputFormat(QKZ_SystemsFormat code);
inline bool isProgram(QKZ_SystemsFormat code) { return traits(code).layer == QKZ_SystemsLayer::PROGRAM; }
inline bool isTransport(QKZ_SystemsFormat code) { return traits(code).layer == QKZ_SystemsLayer::TRANSPORT; }
inline bool isElementary(QKZ_SystemsFormat code) { return traits(code).layer == QKZ_SystemsLayer::ELEMENTARY; }
// Packs or transport packets: a container that stamps its streams.
inline bool isMultiplexed(QKZ_SystemsFormat code) { return isProgram(code) || isTransport(code); }
// Transport packet bytes of `code`: 204 for QKZ_SF_TS204, else 188 (the readers and writers of
// 188-byte packets take any other code as 188).
int32_t transportPacketSize(QKZ_SystemsFormat code);

}  // namespace qkz_sf
