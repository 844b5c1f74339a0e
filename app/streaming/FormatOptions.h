// The values of the format option that choose a streaming output: RealFormat for values
// beginning with R (target audience, audio content type, video quality) and WMFormat for
// values beginning with W (a Windows Media profile number, or a custom profile file).
#pragma once

#include <string>

struct QKZ_RealAudience {
    const char* word;     // as written on the command line
    const char* sdkName;  // the encoder's name for it
    int width;
    int height;
};

struct QKZ_RealChoice {
    const char* word;
    const char* sdkName;
};

class RealFormat {
public:
    static constexpr int kAudienceCount = 8;
    static constexpr int kAudioTypeCount = 2;
    static constexpr int kVideoQualityCount = 4;
    static const QKZ_RealAudience kAudiences[kAudienceCount];
    static const QKZ_RealChoice kAudioTypes[kAudioTypeCount];
    static const QKZ_RealChoice kVideoQualities[kVideoQualityCount];

    // Parses "R<audience>[,<audio_type>[,<video_quality>]]"; null text is invalid.
    explicit RealFormat(const char* text);

    bool isValid() const { return valid; }
    // Indexes of the chosen rows (0 where the value did not name one).
    int getAudience() const { return audience; }
    int getAudioType() const { return audioType; }
    int getVideoQuality() const { return videoQuality; }

    // Table lookups by index; false for an index in no row.
    static bool audienceSize(int index, int& width, int& height);
    static bool audienceName(int index, std::string& name);
    static bool audioTypeName(int index, std::string& name);
    static bool videoQualityName(int index, std::string& name);

private:
    bool matchAudience(const std::string& word);
    bool matchAudioType(const std::string& word);
    bool matchVideoQuality(const std::string& word);

    bool valid = false;
    std::string text;
    int audioType = 0;
    int videoQuality = 0;
    int audience = 0;
};

class WMFormat {
public:
    static constexpr int kDefaultProfile = 11;
    static constexpr int kMaxProfile = 20;

    // value may be null (the object is then not usable).
    explicit WMFormat(const char* value);

    // Checks the value: sets valid, profileId, profilePath and, for a refused value, message
    // (empty for the refusals that have no message of their own).
    void process();

    bool isValid() const { return valid; }
    int getProfileId() const { return profileId; }
    std::string getProfilePath() const { return profilePath; }
    std::string getMessage() const { return message; }

    // Number of the profile a W0..W20 text names, the name and the connection it is meant for
    // (W0: the custom profile); null for numbers outside the table.
    static const char* profileName(int id);
    static const char* profileTarget(int id);

private:
    bool checkProfileId(const std::string& text);
    bool checkCustomPath(const std::string& path);

    bool valid = false;
    bool usable = true;
    bool processed = false;
    std::string value;
    int profileId = kDefaultProfile;
    std::string profilePath;
    std::string message;
};
