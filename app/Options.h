// The program's option table (38 rows), the settings the options fill, and the handling of
// each option as the parser returns it.
#pragma once

#include "app/GetOpt.h"
#include "decode/mpeg/systems/SystemsFormat.h"

#include <iosfwd>
#include <string>
#include <vector>

// Program-wide option values that the program's start and the task drivers read. Values of
// zero (or false, or empty) mean "not given" unless a default is shown.
struct CommandLineSettings {
    int outputFormat = QKZ_SF_NONE;  // the code /format: names (A, O, S, P, T, T204, V); none: from the list
    std::string formatText;
    bool illegalFormat = false;

    bool realMedia = false;
    int realAudience = 6;
    int realAudioType = 0;
    int realVideoQuality = 0;

    bool windowsMedia = false;
    int wmProfile = 11;
    std::string wmProfilePath;  // the custom profile file of W0,<path>; empty for none

    bool gopAccurate = false;
    std::string gopTime = "00:00:00:00";
    bool gopTimeGiven = false;
    bool verbose = false;
    bool logGiven = false;
    std::string logFile;

    int muxRate = 0;
    int videoBitRate = 0;
    int vbvBufferSize = 0;
    int sectorSize = 0;
    double audioDelay = 0.0;  // seconds
    int videoId = 0;
    int audioId = 0;
    int programNumber = 0;
    int pmtPid = 0;
    int pcrPid = 0;
    int videoPid = 0;
    int audioPid = 0;
    int videoFormat = 0;  // 1 or 2: MPEG version of encoded video
    int aspectRatio = 0;  // aspect-ratio code 1, 2 or 3
    bool repeatSeqHdrGiven = false;
    bool repeatSeqHdr = false;

    std::string inText;
    std::string outText;
    bool inGiven = false;
    bool outGiven = false;

    int width = 0;
    int height = 0;
    float zoom = 1.0f;
    bool sizeSet = false;
    bool ignoreAspectRatio = false;
    std::vector<std::string> frames;
    int frameIncrement = 1;
    bool frameIncrementGiven = false;

    std::string minDist;
    std::string maxDist;
    std::string removeBlack;
    int firstCulling = -1;  // 0 mindist/maxdist came first, 1 removeblack, -1 none

    bool authorGiven = false;
    std::string author;
    bool copyrightGiven = false;
    std::string copyright;
    bool titleGiven = false;
    std::string title;
    int clockSource = 1;  // 1 audio, 0 video

    bool xmlGiven = false;
    bool xmlToFile = false;  // false: standard output
    std::string xmlFile;
    bool xmlIndent = false;
};

namespace qkz_cli {

// Ids of the option table's rows.
enum OptionId {
    kFormat = 1, kMode, kGopTime, kVerbose, kLog, kMuxRate, kVBitRate, kVBVBufSize, kAudioDelay, kSector,
    kVideoId, kAudioId, kRepeatSeqHdr, kPrgNum, kPmtPid, kPcrPid, kVideoPid, kAudioPid, kVidFmt, kAspRatio,
    kIn, kOut, kWidth, kHeight, kZoom, kIgnoreAspRatio, kFrame, kFIncr, kMinDist, kMaxDist, kRemoveBlack,
    kAuthor, kClockOff, kCopyright, kTitle, kXml, kXmlIndent, kHelp
};

constexpr int kOptionCount = 38;
// The 38 rows, values null.
const MyGetOptRecord* optionTable();

// handleOption's answer when the program goes on.
constexpr int kGoOn = -1;

// Acts on one option as the table says: fills settings, pushes value errors on the error
// stack, prints help (to out) or fatal messages (to err). kGoOn, or the exit code the program
// must end with (0 after help, 1 or 2 for a refused value).
int handleOption(const MyGetOptRecord& option, CommandLineSettings& settings, const MyGetOpt& parser,
                 const std::string& programName, std::ostream& out, std::ostream& err);

// Takes every option of the parser in turn (handleOption on each); on a parser syntax error
// prints its message to err and answers 1. kGoOn when every option was taken.
int handleOptions(MyGetOpt& parser, CommandLineSettings& settings, const std::string& programName,
                  std::ostream& out, std::ostream& err);

// Value conversions, locale-free and saturating to int32: decimal (a leading decimal integer,
// 0 without digits), C integer (decimal, 0x hexadecimal or leading-zero octal) and real (a
// leading decimal real in the C locale, 0.0 without one).
int toDecimal(const char* text);
int toCInteger(const char* text);
double toReal(const char* text);

}  // namespace qkz_cli
