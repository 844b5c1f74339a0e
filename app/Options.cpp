#include "app/Options.h"

#include "app/HelpText.h"
#include "app/streaming/FormatOptions.h"
#include "kernel/ErrorStack.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

namespace qkz_cli {

namespace {

const MyGetOptRecord kTable[kOptionCount] = {
    {kFormat, "format", REQUIRED_VALUE, nullptr},        {kMode, "mode", REQUIRED_VALUE, nullptr},
    {kGopTime, "goptime", REQUIRED_VALUE, nullptr},      {kVerbose, "verbose", NO_VALUE, nullptr},
    {kLog, "log", REQUIRED_VALUE, nullptr},              {kMuxRate, "muxrate", REQUIRED_VALUE, nullptr},
    {kVBitRate, "vbitrate", REQUIRED_VALUE, nullptr},    {kVBVBufSize, "vbvbufsize", REQUIRED_VALUE, nullptr},
    {kAudioDelay, "audiodelay", REQUIRED_VALUE, nullptr}, {kSector, "sector", REQUIRED_VALUE, nullptr},
    {kVideoId, "videoid", REQUIRED_VALUE, nullptr},      {kAudioId, "audioid", REQUIRED_VALUE, nullptr},
    {kRepeatSeqHdr, "repeatseqhdr", OPTIONAL_VALUE, nullptr}, {kPrgNum, "prgnum", REQUIRED_VALUE, nullptr},
    {kPmtPid, "pmtpid", REQUIRED_VALUE, nullptr},        {kPcrPid, "pcrpid", REQUIRED_VALUE, nullptr},
    {kVideoPid, "videopid", REQUIRED_VALUE, nullptr},    {kAudioPid, "audiopid", REQUIRED_VALUE, nullptr},
    {kVidFmt, "vidfmt", REQUIRED_VALUE, nullptr},        {kAspRatio, "aspratio", REQUIRED_VALUE, nullptr},
    {kIn, "in", REQUIRED_VALUE, nullptr},                {kOut, "out", REQUIRED_VALUE, nullptr},
    {kWidth, "width", REQUIRED_VALUE, nullptr},          {kHeight, "height", REQUIRED_VALUE, nullptr},
    {kZoom, "zoom", REQUIRED_VALUE, nullptr},            {kIgnoreAspRatio, "ignoreaspratio", REQUIRED_VALUE, nullptr},
    {kFrame, "frame", REQUIRED_VALUE, nullptr},          {kFIncr, "fincr", REQUIRED_VALUE, nullptr},
    {kMinDist, "mindist", REQUIRED_VALUE, nullptr},      {kMaxDist, "maxdist", REQUIRED_VALUE, nullptr},
    {kRemoveBlack, "removeblack", REQUIRED_VALUE, nullptr}, {kAuthor, "author", REQUIRED_VALUE, nullptr},
    {kClockOff, "clockoff", REQUIRED_VALUE, nullptr},    {kCopyright, "copyright", REQUIRED_VALUE, nullptr},
    {kTitle, "title", REQUIRED_VALUE, nullptr},          {kXml, "xml", OPTIONAL_VALUE, nullptr},
    {kXmlIndent, "xmlindent", NO_VALUE, nullptr},        {kHelp, "help", OPTIONAL_VALUE, nullptr},
};

const char kXmlOnlyTS[] = "XML output is only available for transport streams";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int saturate(int64_t value, bool negative) {
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int>(value);
}

// Digits of the base from p on, saturated to a little over the int32 range.
int64_t readDigits(const char*& p, int base) {
    int64_t value = 0;
    for (;; ++p) {
        int digit;
        char c = *p;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        if (digit >= base) break;
        if (value <= (int64_t{1} << 40)) value = value * base + digit;
    }
    return value;
}

void push(const std::string& message) {
    QKZ_PUSH_ERROR(message, "MyGetOpt", "handleOption");
}

bool firstIsTrue(const char* value) {
    return value != nullptr && (value[0] == '1' || value[0] == 'T' || value[0] == 't');
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    return *a == *b;
}

// The size options exclude one another; true when this one may be taken.
bool sizeOptionAllowed(CommandLineSettings& settings) {
    if (settings.sizeSet) {
        push("only one of width, height and zoom must be set.");
        return false;
    }
    settings.sizeSet = true;
    return true;
}

void checkPid(int value, const char* name) {
    if (value < 0x10 || value > 0x1FFE) push(std::string(name) + " must be between 0x10 and 0x1FFE.");
}

int handleFormat(const char* value, CommandLineSettings& settings, std::ostream& err) {
    settings.formatText = value;
    char first = value[0];
    if (first != 't' && first != 'T' && settings.xmlGiven) {
        err << kXmlOnlyTS << std::endl;
        return 2;
    }
    switch (first) {
    case 'A': case 'a': settings.outputFormat = 1; break;
    case 'O': case 'o': settings.outputFormat = 2; break;
    case 'S': case 's': settings.outputFormat = 3; break;
    case 'P': case 'p': settings.outputFormat = 4; break;
    case 'T': case 't': settings.outputFormat = value[1] == '2' ? 7 : 5; break;
    case 'V': case 'v': settings.outputFormat = 6; break;
    case 'R': case 'r': {
        RealFormat real(value);
        if (!real.isValid()) {
            err << "Syntax error:  illegal output format " << value << std::endl;
            return 1;
        }
        settings.realAudience = real.getAudience();
        settings.realAudioType = real.getAudioType();
        settings.realVideoQuality = real.getVideoQuality();
        settings.realMedia = true;
        break;
    }
    case 'W': case 'w': {
        WMFormat wm(value);
        wm.process();
        if (!wm.isValid()) {
            std::string message = wm.getMessage();
            if (message.empty()) message = std::string("Syntax error:  illegal output format ") + value;
            err << message << std::endl;
            return 1;
        }
        settings.wmProfile = wm.getProfileId();
        settings.wmProfilePath = wm.getProfilePath();
        settings.windowsMedia = true;
        break;
    }
    default:
        push(std::string("Syntax error: illegal output format ") + value);
        settings.illegalFormat = true;
        break;
    }
    return kGoOn;
}

}  // namespace

const MyGetOptRecord* optionTable() {
    return kTable;
}

int toDecimal(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (isSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    return saturate(readDigits(p, 10), negative);
}

int toCInteger(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (isSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        char c = p[2];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            base = 16;
            p += 2;
        }
    } else if (p[0] == '0') {
        base = 8;
    }
    return saturate(readDigits(p, base), negative);
}

double toReal(const char* text) {
    if (text == nullptr) return 0.0;
    // The C locale's reading, whatever locale the process runs in.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr)) return 0.0;
    return strtod_l(text, nullptr, cLocale);
}

int handleOption(const MyGetOptRecord& option, CommandLineSettings& settings, const MyGetOpt& parser,
                 const std::string& programName, std::ostream& out, std::ostream& err) {
    const char* value = option.value;
    // Every row that reads its value below has a required value; the parser guarantees it.
    const char* text = value != nullptr ? value : "";
    switch (option.id) {
    case kFormat:
        return handleFormat(text, settings, err);
    case kMode: {
        char a = lower(text[0]);
        char b = a != '\0' ? lower(text[1]) : '\0';
        if ((a == 'f' && b == 'a') || a == 'g') settings.gopAccurate = true;
        else if (a == 'f' && b == 'r') settings.gopAccurate = false;
        else push(std::string("Syntax error: illegal mode ") + text);
        break;
    }
    case kGopTime:
        settings.gopTime = text;
        settings.gopTimeGiven = true;
        break;
    case kVerbose:
        settings.verbose = true;
        break;
    case kLog:
        settings.logFile = text;
        settings.logGiven = true;
        break;
    case kMuxRate:
        settings.muxRate = toDecimal(text);
        break;
    case kVBitRate:
        settings.videoBitRate = toDecimal(text);
        break;
    case kVBVBufSize:
        settings.vbvBufferSize = toDecimal(text);
        break;
    case kAudioDelay: {
        double seconds = toReal(text);
        if (!std::isfinite(seconds) || seconds < -86400.0 || seconds > 86400.0) {
            push("audio delay must be between -86400 and 86400 seconds.");
            break;
        }
        settings.audioDelay = seconds;
        break;
    }
    case kSector:
        settings.sectorSize = toDecimal(text);
        break;
    case kVideoId:
        settings.videoId = toCInteger(text);
        break;
    case kAudioId:
        settings.audioId = toCInteger(text);
        break;
    case kRepeatSeqHdr:
        settings.repeatSeqHdrGiven = true;
        settings.repeatSeqHdr = value == nullptr || firstIsTrue(value);
        break;
    case kPrgNum:
        settings.programNumber = toCInteger(text);
        if (settings.programNumber < 1 || settings.programNumber > 65535) push("prgnum must be between 1 and 65535.");
        break;
    case kPmtPid:
        settings.pmtPid = toCInteger(text);
        checkPid(settings.pmtPid, "pmtpid");
        break;
    case kPcrPid:
        settings.pcrPid = toCInteger(text);
        checkPid(settings.pcrPid, "pcrpid");
        break;
    case kVideoPid:
        settings.videoPid = toCInteger(text);
        checkPid(settings.videoPid, "videopid");
        break;
    case kAudioPid:
        settings.audioPid = toCInteger(text);
        checkPid(settings.audioPid, "audiopid");
        break;
    case kVidFmt: {
        int version = toDecimal(text);
        if (version == 1 || version == 2) settings.videoFormat = version;
        break;
    }
    case kAspRatio: {
        double scaled = toReal(text) * 100.0;
        int code = 0;
        if (std::isfinite(scaled) && scaled > -1e6 && scaled < 1e6) {
            int hundredths = static_cast<int>(scaled);
            code = hundredths == 100 ? 1 : hundredths == 133 ? 2 : hundredths == 177 ? 3 : 0;
        }
        if (code == 0) push("aspect ratio must be 1.00, 1.33 (4/3) or 1.77 (16/9)");
        else settings.aspectRatio = code;
        break;
    }
    case kIn:
        settings.inText = text;
        settings.inGiven = true;
        break;
    case kOut:
        settings.outText = text;
        settings.outGiven = true;
        break;
    case kWidth:
        if (!sizeOptionAllowed(settings)) break;
        settings.width = toCInteger(text);
        if (settings.width <= 0) push("width must be > 0.");
        if (settings.width >= 2000) push("width must be < 2000.");
        settings.height = 0;
        break;
    case kHeight:
        if (!sizeOptionAllowed(settings)) break;
        settings.height = toCInteger(text);
        if (settings.height <= 0) push("height must be > 0.");
        if (settings.height >= 2000) push("height must be < 2000.");
        settings.width = 0;
        break;
    case kZoom: {
        if (!sizeOptionAllowed(settings)) break;
        double zoom = toReal(text);
        settings.zoom = std::isfinite(zoom) && zoom > 0.0 && zoom < 5.0 ? static_cast<float>(zoom) : 0.0f;
        // A zoom that is not a number is refused as not above 0.
        if (!(zoom > 0.0)) push("zoom factor must be > 0.");
        if (zoom >= 5.0) push("zoom factor must be < 5.");
        settings.width = 0;
        settings.height = 0;
        break;
    }
    case kIgnoreAspRatio:
        settings.ignoreAspectRatio = firstIsTrue(text);
        break;
    case kFrame:
        settings.frames.push_back(text);
        break;
    case kFIncr:
        settings.frameIncrement = toCInteger(text);
        if (settings.frameIncrement < 1) push("frame increment must be > 0.");
        break;
    case kMinDist:
    case kMaxDist:
        (option.id == kMinDist ? settings.minDist : settings.maxDist) = text;
        if (settings.firstCulling == -1) settings.firstCulling = 0;
        break;
    case kRemoveBlack:
        settings.removeBlack = text;
        if (settings.firstCulling == -1) settings.firstCulling = 1;
        break;
    case kAuthor:
        settings.author = text;
        settings.authorGiven = true;
        break;
    case kClockOff:
        if (equalNoCase(text, "audio")) {
            settings.clockSource = 1;
        } else if (equalNoCase(text, "video")) {
            settings.clockSource = 0;
        } else {
            parser.printHelp(err, programName, qkz_help::kInvalidSyntax);
            parser.printHelp(err, programName, qkz_help::kHelpHint);
            return 1;
        }
        break;
    case kCopyright:
        settings.copyright = text;
        settings.copyrightGiven = true;
        break;
    case kTitle:
        settings.title = text;
        settings.titleGiven = true;
        break;
    case kXml:
        if (settings.outputFormat != 5 && settings.outputFormat != 7) {
            err << kXmlOnlyTS << std::endl;
            return 2;
        }
        settings.xmlGiven = true;
        settings.xmlToFile = value != nullptr;
        settings.xmlFile = text;
        break;
    case kXmlIndent:
        settings.xmlIndent = true;
        break;
    case kHelp:
        qkz_help::printTopic(parser, programName, value, out);
        return 0;
    default:
        break;
    }
    return kGoOn;
}

int handleOptions(MyGetOpt& parser, CommandLineSettings& settings, const std::string& programName, std::ostream& out,
                  std::ostream& err) {
    while (const MyGetOptRecord* option = parser.nextOption()) {
        int decision = handleOption(*option, settings, parser, programName, out, err);
        if (decision != kGoOn) return decision;
    }
    if (parser.hasError()) {
        err << parser.errorMessage() << std::endl;
        return 1;
    }
    return kGoOn;
}

}  // namespace qkz_cli
