/*
 * Supplies profile data from two sources, a fixed table of system profiles and a small strict
 * parser of profile text, and turns that data back into a description or into text.
 * systemProfileData derives stream settings from a row's target bit rate; parseProfileText drives
 * TextReader from token to token and checks the attributes with onlyKeys, number and sizeOk.
 * Nothing is kept between calls beyond constant tables. The parser never steps back, so the order
 * of its checks is part of the grammar.
 */
#include "app/streaming/WmvProfileTable.h"

#include <cstdio>
#include <map>

namespace qkz_wm {

namespace {

// Row order matters: systemProfileData takes row number - 1 and tests against a literal 16, so a
// new row needs both kept in step.
constexpr SystemProfile kSystemProfiles[] = {
    {1, "WMProfile_V70_DialUpMBR", "dial-up modems or single channel ISDN (28.8 to 56 Kbps)", 56000},
    {2, "WMProfile_V70_2856100MBR", "dial-up modems or LAN (28.8 to 100 Kbps)", 100000},
    {3, "WMProfile_V70_IntranetMBR", "LAN, cable modem, or xDSL (100 to 768 Kbps)", 768000},
    {4, "WMProfile_V70_288VideoVoice", "voice emphasis for dial-up modems (28.8 Kbps)", 28800},
    {5, "WMProfile_V70_288VideoAudio", "audio emphasis for dial-up modems (28.8 Kbps)", 28800},
    {6, "WMProfile_V70_288VideoWebServer", "Web servers (28.8 Kbps)", 28800},
    {7, "WMProfile_V70_56VideoWebServer", "Web servers (56 Kbps)", 56000},
    {8, "WMProfile_V70_64VideoISDN", "single-channel ISDN (64 Kbps)", 64000},
    {9, "WMProfile_V70_100Video", "e-mail and dual-channel ISDN (128 Kbps)", 128000},
    {10, "WMProfile_V70_256Video", "broadband NTSC (256 Kbps)", 256000},
    {11, "WMProfile_V70_384Video", "broadband NTSC (384 Kbps)", 384000},
    {12, "WMProfile_V70_768Video", "broadband NTSC (768 Kbps)", 768000},
    {13, "WMProfile_V70_1500Video", "broadband NTSC (1500 Kbps)", 1500000},
    {14, "WMProfile_V70_2000Video", "broadband NTSC (2 Mbps)", 2000000},
    {15, "WMProfile_V70_700FilmContentVideo", "broadband film content (768 Kbps)", 768000},
    {16, "WMProfile_V70_1500FilmContentVideo", "broadband film content (1500 Kbps)", 1500000},
};

constexpr int kKeyIntervalMs = 3000;
constexpr int kMinAudioBitRate = 24000;

}  // namespace

std::span<const SystemProfile> systemProfiles() { return kSystemProfiles; }

// Splits the target rate into audio, fixed per tier, and video, which gets the remainder. Number
// 11 has 384000 bit/s: the 320x240 tier takes 64000 for audio and leaves 320000 for video. On a
// bad number data is left untouched.
bool systemProfileData(int number, ProfileData& data) {
    if (number < 1 || number > 16) return false;
    const SystemProfile& p = kSystemProfiles[number - 1];
    const int t = p.targetBitRate;
    data = ProfileData{};
    data.name = p.name;
    data.hasVideo = data.hasAudio = true;
    data.videoCodec = "wmv1";
    data.audioCodec = "wmav2";
    data.keyIntervalMs = kKeyIntervalMs;
    if (t < 64000) {
        data.width = 160, data.height = 120, data.audioBitRate = 24000, data.channels = 1, data.sampleRate = 22050;
    } else if (t < 256000) {
        data.width = 240, data.height = 180, data.audioBitRate = 32000, data.channels = 2, data.sampleRate = 32000;
    } else if (t < 700000) {
        data.width = 320, data.height = 240, data.audioBitRate = 64000, data.channels = 2, data.sampleRate = 44100;
    } else {
        data.width = 640, data.height = 480, data.audioBitRate = 128000, data.channels = 2, data.sampleRate = 44100;
    }
    // The floor matters for the 28.8 Kbps rows: 28800 - 24000 leaves 4800, which is raised to
    // 8000, the lowest video rate parseProfileText accepts.
    data.videoBitRate = t - data.audioBitRate < 8000 ? 8000 : t - data.audioBitRate;
    return true;
}

std::string describeProfile(const ProfileData& d) {
    std::string text;
    char buf[160];
    if (d.hasVideo) {
        if (d.width > 0)
            std::snprintf(buf, sizeof buf, "%s %d kbit/s %dx%d", d.videoCodec.c_str(), d.videoBitRate / 1000, d.width,
                          d.height);
        else
            std::snprintf(buf, sizeof buf, "%s %d kbit/s source size", d.videoCodec.c_str(), d.videoBitRate / 1000);
        text += buf;
    }
    if (d.hasAudio) {
        if (!text.empty()) text += ", ";
        // kHz with the decimals it needs: 44.1, 22.05, 32.
        char khz[32];
        std::snprintf(khz, sizeof khz, "%d.%03d", d.sampleRate / 1000, d.sampleRate % 1000);
        std::string k = khz;
        while (k.back() == '0') k.pop_back();
        // The loop above stops at the point, so zeros of the whole part survive: 40.000 becomes
        // "40." and then "40".
        if (k.back() == '.') k.pop_back();
        std::snprintf(buf, sizeof buf, "%s %d kbit/s %s %s kHz", d.audioCodec.c_str(), d.audioBitRate / 1000,
                      d.channels == 1 ? "mono" : "stereo", k.c_str());
        text += buf;
    }
    return text;
}

namespace {

// A tiny reader of the profile text: elements with attributes, nothing else but blanks.
class TextReader {
public:
    // The length is tested before the unit is read, so a text without a zero unit is never read
    // past count.
    TextReader(const char16_t* text, size_t count) : p(text), end(text) {
        while (size_t(end - text) < count && *end) ++end;
    }
    void blanks() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    }
    // Skips blanks even when the character doesn't match, which lets the grammar have blanks
    // between tokens, also between '<' and the element name.
    bool take(char c) {
        blanks();
        if (p < end && *p == char16_t(c)) {
            ++p;
            return true;
        }
        return false;
    }
    bool atEnd() {
        blanks();
        return p == end;
    }
    // A name of ASCII letters and digits.
    bool name(std::string& out) {
        blanks();
        out.clear();
        while (p < end && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_')) {
            out += char(*p);
            ++p;
        }
        // A failed name has already consumed its characters; callers give up on false instead of
        // trying another rule.
        return !out.empty() && out.size() <= 32;
    }
    // "value": printable ASCII except '"', '<' and '&' (names are kept as given).
    bool value(std::string& out) {
        if (!take('=')) return false;
        blanks();
        if (p >= end || *p != '"') return false;
        ++p;
        out.clear();
        while (p < end && *p != '"') {
            // The length is tested before appending, so a value holds at most 256 characters; an
            // empty one passes here and is refused later where a number is due.
            if (*p < 0x20 || *p > 0x7E || *p == '<' || *p == '&' || out.size() >= 256) return false;
            out += char(*p);
            ++p;
        }
        if (p >= end) return false;
        ++p;
        return true;
    }
    // Attributes up to '/>' or '>'; selfClosed tells which.
    bool attributes(std::map<std::string, std::string>& out, bool& selfClosed) {
        // Each turn either ends the element or consumes a key with its value, so the loop stops at
        // the end of the text at the latest. A repeated key is refused rather than overwritten.
        for (;;) {
            if (take('/')) {
                selfClosed = true;
                return take('>');
            }
            if (take('>')) {
                selfClosed = false;
                return true;
            }
            std::string key, val;
            if (!name(key) || !value(val) || out.count(key)) return false;
            out[key] = val;
        }
    }

private:
    const char16_t* p;
    const char16_t* end;
};

bool number(const std::map<std::string, std::string>& attrs, const char* key, int lo, int hi, int& out) {
    auto it = attrs.find(key);
    // Nine digits at most keep v at or below 999999999, so the accumulation can't overflow an int.
    // Signs and blanks fail the digit test.
    if (it == attrs.end() || it->second.empty() || it->second.size() > 9) return false;
    int v = 0;
    for (char c : it->second) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// Refuses unknown attributes only; a missing stream attribute is caught by number or by the codec
// comparison.
bool onlyKeys(const std::map<std::string, std::string>& attrs, std::initializer_list<const char*> keys) {
    for (const auto& [k, v] : attrs) {
        bool known = false;
        for (const char* key : keys) known = known || k == key;
        if (!known) return false;
    }
    return true;
}

bool sizeOk(int w, int h) {
    // Zero is accepted only for both at once: 0x0 passes, while 320x0 fails the lower bound and
    // 321x240 the test for even sizes.
    if (w == 0 && h == 0) return true;
    return w >= 16 && h >= 16 && w <= 4096 && h <= 4096 && w % 2 == 0 && h % 2 == 0;
}

}  // namespace

bool parseProfileText(const char16_t* text, size_t count, ProfileData& data) {
    if (!text) return false;
    // Results are written as they are read, so data is meaningful only after true.
    data = ProfileData{};
    TextReader r(text, count);
    std::string element;
    std::map<std::string, std::string> attrs;
    bool selfClosed = false;
    // A byte-order mark isn't a blank to the reader, so the text must start after it.
    if (!r.take('<') || !r.name(element) || element != "profile" || !r.attributes(attrs, selfClosed)) return false;
    if (!onlyKeys(attrs, {"name"}) || !attrs.count("name")) return false;
    data.name = attrs["name"];
    if (!selfClosed) {
        for (;;) {
            if (!r.take('<')) return false;
            if (r.take('/')) {
                if (!r.name(element) || element != "profile" || !r.take('>')) return false;
                break;
            }
            attrs.clear();
            if (!r.name(element) || !r.attributes(attrs, selfClosed) || !selfClosed) return false;
            // The hasVideo test sends a second video element to the final refusal, which holds a
            // profile to one stream of each kind.
            if (element == "video" && !data.hasVideo) {
                if (!onlyKeys(attrs, {"codec", "bitrate", "width", "height", "keyint"})) return false;
                const std::string codec = attrs["codec"];
                if (codec != "wmv1" && codec != "wmv2") return false;
                if (!number(attrs, "bitrate", 8000, 100000000, data.videoBitRate) ||
                    !number(attrs, "width", 0, 4096, data.width) || !number(attrs, "height", 0, 4096, data.height) ||
                    !number(attrs, "keyint", 0, 3600000, data.keyIntervalMs) || !sizeOk(data.width, data.height))
                    return false;
                data.videoCodec = codec;
                data.hasVideo = true;
            } else if (element == "audio" && !data.hasAudio) {
                if (!onlyKeys(attrs, {"codec", "bitrate", "samplerate", "channels"})) return false;
                if (attrs["codec"] != "wmav2") return false;
                if (!number(attrs, "bitrate", kMinAudioBitRate, 384000, data.audioBitRate) ||
                    !number(attrs, "samplerate", 8000, 48000, data.sampleRate) ||
                    !number(attrs, "channels", 1, 2, data.channels))
                    return false;
                data.audioCodec = "wmav2";
                data.hasAudio = true;
            } else {
                return false;
            }
        }
    }
    // Only blanks may follow the root element, and a profile element that closes itself is refused
    // here for lack of a stream.
    return r.atEnd() && (data.hasVideo || data.hasAudio);
}

// Writes the fields as they are, so a text that parseProfileText is to take back needs a name
// without quotes, '<' or '&' and values inside its limits.
std::string profileText(const ProfileData& d) {
    std::string text = "<profile name=\"" + d.name + "\">\r\n";
    if (d.hasVideo)
        text += "  <video codec=\"" + d.videoCodec + "\" bitrate=\"" + std::to_string(d.videoBitRate) + "\" width=\"" +
                std::to_string(d.width) + "\" height=\"" + std::to_string(d.height) + "\" keyint=\"" +
                std::to_string(d.keyIntervalMs) + "\"/>\r\n";
    if (d.hasAudio)
        text += "  <audio codec=\"" + d.audioCodec + "\" bitrate=\"" + std::to_string(d.audioBitRate) +
                "\" samplerate=\"" + std::to_string(d.sampleRate) + "\" channels=\"" + std::to_string(d.channels) +
                "\"/>\r\n";
    return text + "</profile>\r\n";
}

}  // namespace qkz_wm
