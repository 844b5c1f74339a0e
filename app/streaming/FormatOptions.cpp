/*
 * Reads the two kinds of format option and holds the tables behind them. RealFormat parses its
 * text in the constructor, as audience, audio type and video quality separated by commas, and
 * keeps table indices; its static lookups turn such indices into the sizes and names that
 * EncodingJob hands to the runtime. WMFormat just stores its text: process() must be called to
 * check the profile ID and the optional custom path, and it leaves the outcome in valid and
 * message.
 */
#include "app/streaming/FormatOptions.h"

#include "kernel/ErrorStack.h"
#include "kernel/FileUtil.h"

#include <cctype>

namespace {

// Both strings must end together, so a mere prefix does not match. The casts matter because
// tolower is undefined for negative char values.
bool equalNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == '\0';
}

struct ProfileRow {
    const char* name;
    const char* target;
};

// The row index is the profile ID, so rows must not be reordered: row 17 is w17.prx.
const ProfileRow kProfiles[WMFormat::kMaxProfile + 1] = {
    {"custom profile file (custom.prx in the prx folder, or the given path)", "any"},
    {"WMProfile_V70_DialUpMBR", "dial-up modems or single channel ISDN (28.8 to 56 Kbps)"},
    {"WMProfile_V70_2856100MBR", "dial-up modems or LAN (28.8 to 100 Kbps)"},
    {"WMProfile_V70_IntranetMBR", "LAN, cable modem, or xDSL (100 to 768 Kbps)"},
    {"WMProfile_V70_288VideoVoice", "voice emphasis for dial-up modems (28.8 Kbps)"},
    {"WMProfile_V70_288VideoAudio", "audio emphasis for dial-up modems (28.8 Kbps)"},
    {"WMProfile_V70_288VideoWebServer", "Web servers (28.8 Kbps)"},
    {"WMProfile_V70_56VideoWebServer", "Web servers (56 Kbps)"},
    {"WMProfile_V70_64VideoISDN", "single-channel ISDN (64 Kbps)"},
    {"WMProfile_V70_100Video", "e-mail and dual-channel ISDN (128 Kbps)"},
    {"WMProfile_V70_256Video", "broadband NTSC (256 Kbps)"},
    {"WMProfile_V70_384Video", "broadband NTSC (384 Kbps)"},
    {"WMProfile_V70_768Video", "broadband NTSC (768 Kbps)"},
    {"WMProfile_V70_1500Video", "broadband NTSC (1500 Kbps)"},
    {"WMProfile_V70_2000Video", "broadband NTSC (2 Mbps)"},
    {"WMProfile_V70_700FilmContentVideo", "broadband film content (768 Kbps)"},
    {"WMProfile_V70_1500FilmContentVideo", "broadband film content (1500 Kbps)"},
    {"w17.prx", "version 8 codecs, modem delivery (56 Kbps)"},
    {"w18.prx", "version 8 codecs, LAN delivery (100 Kbps)"},
    {"w19.prx", "version 8 codecs, DSL/cable delivery (250 Kbps)"},
    {"w20.prx", "version 8 codecs, DSL/cable delivery (500 Kbps)"},
};

}  // namespace

// The word a user types is one more than the index kept: "4" selects index 3, 320 x 240.
const QKZ_RealAudience RealFormat::kAudiences[kAudienceCount] = {
    {"1", "28k Dial-up", 160, 120},      {"2", "56k Dial-up", 176, 144},
    {"3", "64k Single ISDN", 240, 176},  {"4", "128k Dual ISDN", 320, 240},
    {"5", "150k LAN", 320, 240},         {"6", "256k DSL or Cable", 320, 240},
    {"7", "384k DSL or Cable", 320, 240}, {"8", "512k DSL or Cable", 320, 240},
};
const QKZ_RealChoice RealFormat::kAudioTypes[kAudioTypeCount] = {{"music", "music"}, {"voice", "voice"}};
// The first string is the word matched in the option, the second the name given to the runtime;
// they differ for "slides", which becomes "slideshow".
const QKZ_RealChoice RealFormat::kVideoQualities[kVideoQualityCount] = {
    {"normal", "normal"}, {"sharp", "sharp"}, {"slides", "slideshow"}, {"smooth", "smooth"}};

// "R4,voice,sharp" gives audience index 3, audio type 1 and quality 1. Later fields may be left
// out, but a field that is present and empty matches nothing, as in "R4,".
RealFormat::RealFormat(const char* value) {
    if (value == nullptr) return;
    text = value;
    // Only an upper-case R is the format letter; a lower-case one stays in the audience text,
    // which then names no audience.
    size_t start = (!text.empty() && text[0] == 'R') ? 1 : 0;
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
        valid = matchAudience(text.substr(start));
        return;
    }
    if (!matchAudience(text.substr(start, comma - start))) return;
    size_t second = text.find(',', comma + 1);
    if (second == std::string::npos) {
        valid = matchAudioType(text.substr(comma + 1));
        return;
    }
    // The rest of the text is taken as the quality, so a third comma makes it match no word.
    valid = matchAudioType(text.substr(comma + 1, second - comma - 1)) && matchVideoQuality(text.substr(second + 1));
}

// Like the two matchers below, changes its index only on a match, so a failed word leaves the
// earlier value.
bool RealFormat::matchAudience(const std::string& word) {
    for (int i = 0; i < kAudienceCount; ++i)
        if (equalNoCase(word, kAudiences[i].word)) {
            audience = i;
            return true;
        }
    return false;
}

bool RealFormat::matchAudioType(const std::string& word) {
    for (int i = 0; i < kAudioTypeCount; ++i)
        if (equalNoCase(word, kAudioTypes[i].word)) {
            audioType = i;
            return true;
        }
    return false;
}

bool RealFormat::matchVideoQuality(const std::string& word) {
    for (int i = 0; i < kVideoQualityCount; ++i)
        if (equalNoCase(word, kVideoQualities[i].word)) {
            videoQuality = i;
            return true;
        }
    return false;
}

// An index outside the table answers false and leaves width and height untouched.
bool RealFormat::audienceSize(int index, int& width, int& height) {
    if (index < 0 || index >= kAudienceCount) return false;
    width = kAudiences[index].width;
    height = kAudiences[index].height;
    return true;
}

bool RealFormat::audienceName(int index, std::string& name) {
    if (index < 0 || index >= kAudienceCount) return false;
    name = kAudiences[index].sdkName;
    return true;
}

bool RealFormat::audioTypeName(int index, std::string& name) {
    if (index < 0 || index >= kAudioTypeCount || kAudioTypes[index].sdkName == nullptr) return false;
    name = kAudioTypes[index].sdkName;
    return true;
}

bool RealFormat::videoQualityName(int index, std::string& name) {
    if (index < 0 || index >= kVideoQualityCount || kVideoQualities[index].sdkName == nullptr) return false;
    name = kVideoQualities[index].sdkName;
    return true;
}

// A null text is only noted here; the error is pushed when process() runs.
WMFormat::WMFormat(const char* text) {
    if (text == nullptr) {
        usable = false;
        return;
    }
    value = text;
}

void WMFormat::process() {
    if (!usable) {
        QKZ_PUSH_ERROR("MPEG->WMF:  could not process WMFormat spec" "ification", "WMFormat", "process");
        valid = false;
        return;
    }
    size_t comma = value.find(',');
    bool result;
    if (comma == std::string::npos) {
        result = checkProfileId(value);
    } else if (comma == 0) {
        result = false;
    } else {
        result = checkProfileId(value.substr(0, comma));
        // A comma promises a path, so "W0," with nothing after it is refused.
        if (result) result = comma + 1 < value.size() ? checkCustomPath(value.substr(comma + 1)) : false;
    }
    processed = true;
    if (!result) {
        // Needed although the checks set valid themselves: for "W0," the ID check has already set
        // it to true.
        valid = false;
    } else if (comma != std::string::npos && profileId != 0) {
        // Both parts can be right and still not go together: "W5,my.prx" passes both checks, but a
        // custom path is accepted only with ID 0.
        valid = false;
        message = std::string("Syntax error:  please specify W0 ") + "in the format option as your Windows " +
                  "Media profile ID if you wish to " + "use a Windows Media custom profile";
    }
}

// At most two characters follow the W, so the number stays below 100 and cannot overflow. "W07"
// gives 7 and "W5x" gives 5, as reading stops at the x; "W-5" is refused as negative, and "Wx"
// because it has no digit.
bool WMFormat::checkProfileId(const std::string& text) {
    bool ok = (text.size() == 2 || text.size() == 3) && (text[0] == 'W' || text[0] == 'w');
    if (ok) {
        // The C "%d" reading: leading blanks and a sign, then digits up to the first other byte.
        size_t i = 1;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        size_t digits = i;
        int number = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') number = number * 10 + (text[i++] - '0');
        if (i == digits) {
            ok = false;
        } else {
            if (negative) number = -number;
            ok = number >= 0 && number <= kMaxProfile;
            // An ID out of range leaves profileId as it was.
            if (ok) profileId = number;
        }
    }
    valid = ok;
    if (!ok) message = "Syntax error:  invalid Windows Media profile ID [" + text + "] specified";
    return ok;
}

// Checks the form of the path and does not look for the file. Five characters is the length of
// "a.prx", and the extension may be in either case.
bool WMFormat::checkCustomPath(const std::string& path) {
    if (path.size() < 5) {
        valid = false;
        message = "Syntax error:  invalid Windows Media custom profile path [" + path +
                  "]:  minimal valid path is '<basename>.prx', where <basename> " +
                  "is at least one (ASCII) character";
        return false;
    }
    std::string folder, name, base, extension;
    splitPath(path, folder, name);
    if (splitAtLast(name, '.', base, extension) < 0 || !equalNoCase(extension, "prx")) {
        valid = false;
        message = "Syntax error:  invalid Windows Media custom profile path [" + path +
                  "]:  expecting .prx filename extension";
        return false;
    }
    profilePath = path;
    valid = true;
    return true;
}

// Answers null for an ID outside the table. The strings are literals, so the caller never frees
// them.
const char* WMFormat::profileName(int id) {
    return id >= 0 && id <= kMaxProfile ? kProfiles[id].name : nullptr;
}

const char* WMFormat::profileTarget(int id) {
    return id >= 0 && id <= kMaxProfile ? kProfiles[id].target : nullptr;
}
