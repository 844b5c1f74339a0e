// What a Windows Media profile holds here, the sixteen system profiles, and the profile text.
//
// A profile is at most one video stream (wmv1 or wmv2) and at most one audio stream (wmav2).
// Its text form, the content of a ".prx" file (UTF-16 little endian with a byte-order mark):
//
//   <profile name="...">
//     <video codec="wmv1|wmv2" bitrate="bit/s" width="..." height="..." keyint="ms"/>
//     <audio codec="wmav2" bitrate="bit/s" samplerate="Hz" channels="1|2"/>
//   </profile>
//
// Sizes are even, 16 to 4096, or both 0 for the size of the pictures handed in; the audio bit
// rate is at least 24000 (the codec's floor); a profile has at least one stream.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qkz_wm {

struct ProfileData {
    std::string name;
    bool hasVideo = false;
    std::string videoCodec;  // "wmv1" or "wmv2"
    int videoBitRate = 0;    // bit/s
    int width = 0;           // 0 x 0: the input's size
    int height = 0;
    int keyIntervalMs = 0;
    bool hasAudio = false;
    std::string audioCodec;  // "wmav2"
    int audioBitRate = 0;    // bit/s
    int sampleRate = 0;      // Hz
    int channels = 0;
};

struct SystemProfile {
    int number;              // 1 to 16, the format option's W number
    const char* name;        // "WMProfile_V70_384Video", ...
    const char* target;      // the connection it is meant for, as the help shows it
    int targetBitRate;       // the highest rate of that connection, bit/s
};

// The sixteen system profiles in number order.
std::span<const SystemProfile> systemProfiles();
// The profile of a system number (1 to 16): sized by the target rate. False for other numbers.
bool systemProfileData(int number, ProfileData& data);
// "wmv1 320 kbit/s 320x240, wmav2 64 kbit/s stereo 44.1 kHz": the characteristics column.
std::string describeProfile(const ProfileData& data);

// Reads profile text (UTF-16 code units, up to the first zero unit or count). False for an
// unknown element or attribute, a missing or out-of-range value, or no stream at all.
bool parseProfileText(const char16_t* text, size_t count, ProfileData& data);
// The text form of a profile (the inverse of parseProfileText), as UTF-8.
std::string profileText(const ProfileData& data);

}  // namespace qkz_wm
