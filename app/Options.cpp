/*
 * Turns each option the parser returns into fields of CommandLineSettings, checking its value
 * before the program acts on it. handleOptions pulls options one by one, and handleOption offers
 * each to four take functions by subject, then handles the rest itself. Most bad values are pushed
 * on the error stack and parsing goes on, so one run can collect several; a few are printed to err
 * and end the run through an exit code. Settings are filled in command-line order, which matters
 * for format with xml, for the size options and for the scene options.
 */
#include "app/Options.h"

#include "app/HelpText.h"
#include "app/streaming/FormatOptions.h"
#include "decode/mpeg/systems/SystemsFormat.h"
#include "kernel/ErrorStack.h"
#include "kernel/TextFormat.h"
#include "kernel/TimeCode.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

namespace qkz_cli {

namespace {

// Rows stand in the order of OptionId and number kOptionCount; a new option needs its enum entry,
// its row, the raised count and a case in one of the handlers below. The value column stays null
// here, since values reach handleOption in the record that the parser returns. OPTIONAL_VALUE rows
// must cope with a null value, as kRepeatSeqHdr, kXml and kHelp do.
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

// Shared by handleFormat and the kXml case, so the refusal reads the same whichever of the two
// options comes first.
const char kXmlOnlyTS[] = "XML output is only available for transport streams";

// The whitespace set of the C locale, spelled out so that the process locale can't change what
// counts as a blank.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Takes the magnitude from readDigits, which stays far inside int64, so the negation can't
// overflow. For example 3000000000 gives 2147483647, and the same digits with negative set give
// -2147483648.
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
        // A digit too large for the base ends the number like any other character: octal 08 stops
        // at the 8, decimal 12a at the a.
        if (digit >= base) break;
        // Once the value passes 2^40 further digits are skipped but p still moves over them. The
        // result can't overflow, since it stays below about 2^44 even in base 16, and wholeInteger
        // still finds the true end of the text.
        if (value <= (int64_t{1} << 40)) value = value * base + digit;
    }
    return value;
}

// Records a value error without stopping anything: the callers still answer kGoOn, so the error
// stack is the only trace that a value was refused.
void push(const std::string& message) {
    QKZ_PUSH_ERROR(message, "MyGetOpt", "handleOption");
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    // The loop ends when either text does, so this holds only if both ended together: "t" does not
    // match "true".
    return *a == *b;
}

// The whole text is one integer: an optional sign and digits (cStyle: also 0x hexadecimal and
// leading-zero octal). Values beyond about 2^40 are refused with the rest.
bool wholeInteger(const char* text, bool cStyle, int64_t& value) {
    const char* p = text;
    bool negative = false;
    // The sign is consumed here, so readDigits sees a magnitude only; a second sign, as in "--5",
    // leaves no digits and is refused.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int base = 10;
    // The prefix is skipped before the digits are marked, so a bare "0x" counts as having no
    // digits and is refused.
    if (cStyle && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (cStyle && p[0] == '0' && p[1] != '\0') {
        // The leading zero remains part of the digits. "010" reads as 8, "08" is refused at the 8,
        // and a lone "0" never gets here and stays decimal.
        base = 8;
    }
    const char* digits = p;
    value = readDigits(p, base);
    // Refuses text without digits, with anything after them, or with a magnitude above 2^40. The
    // last test also catches values that readDigits stopped accumulating.
    if (p == digits || *p != '\0' || value > (int64_t{1} << 40)) return false;
    if (negative) value = -value;
    return true;
}

// The whole text is one real number in the C locale's form ("nan" and "inf" included).
bool wholeReal(const char* text, double& value) {
    // Created once at the first call and kept for the life of the process, so a decimal point is
    // read as such even where the user's locale writes a comma.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l skips leading blanks by itself, so they are refused here to keep the promise that
    // the whole text is the number. If the locale could not be created, every value is refused.
    if (cLocale == static_cast<locale_t>(nullptr) || *text == '\0' || isSpace(*text)) return false;
    char* end = nullptr;
    value = strtod_l(text, &end, cLocale);
    // Overflow is not an error here: "1e999" yields infinity, so callers must do their own range
    // and finiteness checks.
    return end != text && *end == '\0';
}

// One line naming the option, what it takes and the value given.
void refuse(const char* name, const char* text, const std::string& takes) {
    push(std::string("Syntax error: option ") + name + " takes " + takes + ", not \"" + text + "\".");
}

// An integer option within [low, high]; false (after refusing it) otherwise.
bool integerIn(const char* name, const char* text, bool cStyle, int64_t low, int64_t high, const std::string& takes,
               int& out) {
    // out is written only on success, so a refused value leaves the caller's setting as it was.
    // The cast keeps the value as long as low and high lie within int32, which all callers
    // observe.
    int64_t value = 0;
    if (!wholeInteger(text, cStyle, value) || value < low || value > high) {
        refuse(name, text, takes);
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// A yes-or-no word: 1, 0, t, f, true, false, yes, no, y, n (any case).
bool yesNo(const char* text, bool& value) {
    // On a match the comma expression stores the answer and then returns true, so the result says
    // whether the word was known, not whether it meant yes. An unknown word leaves value
    // untouched.
    static const char* const kYes[] = {"1", "t", "true", "y", "yes"};
    static const char* const kNo[] = {"0", "f", "false", "n", "no"};
    for (const char* word : kYes)
        if (equalNoCase(text, word)) return value = true, true;
    for (const char* word : kNo)
        if (equalNoCase(text, word)) return value = false, true;
    return false;
}

// The whole value is a prefix of word at least least characters long (case aside).
bool abbreviates(const char* text, const char* word, size_t least) {
    // word must be in lower case, because only the text is folded. With "auto" and least 1, "A"
    // and "aut" pass, while "autos" fails when the word runs out and an empty text fails the
    // length test.
    size_t n = 0;
    for (; text[n] != '\0'; ++n)
        if (word[n] == '\0' || lower(text[n]) != word[n]) return false;
    return n >= least;
}

// The first n characters of the value are those of word (case aside); the rest is not read.
bool beginsLike(const char* text, const char* word, size_t n) {
    // n must not exceed the length of word. Text that is shorter than n fails at its terminator,
    // so nothing past its end is read.
    for (size_t i = 0; i < n; ++i)
        if (text[i] == '\0' || lower(text[i]) != word[i]) return false;
    return true;
}

// The size options exclude one another; true when this one may be taken.
bool sizeOptionAllowed(CommandLineSettings& settings) {
    // The first size option claims the choice before its value is checked, so a second one is
    // reported even when the first was refused.
    if (settings.sizeSet) {
        push("only one of width, height and zoom must be set.");
        return false;
    }
    settings.sizeSet = true;
    return true;
}

// In a transport stream the PIDs below 0x10 are set aside for tables and 0x1FFF marks null
// packets, hence the open ends of the range.
void checkPid(int value, const char* name) {
    if (value < 0x10 || value > 0x1FFE) push(std::string(name) + " must be between 0x10 and 0x1FFE.");
}

void takePid(const char* text, const char* name, int& pid) {
    int64_t value = 0;
    if (!wholeInteger(text, true, value)) {
        refuse(name, text, "a PID from 0x10 to 0x1FFE");
        return;
    }
    // Clamping lets the value fit an int and still keeps bad values bad: -1 and 0x1FFF both lie
    // outside checkPid's range. So 70000 becomes 0x1FFF and is reported, while 0x100 is stored as
    // 256.
    pid = value < 0 ? -1 : value > 0x1FFF ? 0x1FFF : static_cast<int>(value);
    checkPid(pid, name);
}

// Tests for the same forms that toCInteger reads, so the size options can refuse "12px" before
// converting a text that toCInteger would cut to 12.
bool isInteger(const char* text) {
    int64_t value = 0;
    return wholeInteger(text, true, value);
}

// The largest mux rate a pack header codes (22 bits of 50 bytes/s); the largest VBV buffer
// (18 bits of 2048 bytes); sector sizes a pack with its headers fits in and a PES packet holds.
constexpr int64_t kMaxMuxRate = int64_t{4194303} * 400;
// This comes to 536868864, a figure the vbvbufsize refusal spells out as text; the mux rate and
// sector limits are likewise repeated in their messages, so change both together.
constexpr int64_t kMaxVBVBytes = int64_t{262143} * 2048;
constexpr int64_t kMinSector = 512;
constexpr int64_t kMaxSector = 65536;

int handleFormat(const char* value, CommandLineSettings& settings, std::ostream& err) {
    settings.formatText = value;
    char first = value[0];
    // Covers format given after xml; the kXml case covers the other order. An empty value also
    // counts as not being a transport stream.
    if (first != 't' && first != 'T' && settings.xmlGiven) {
        err << kXmlOnlyTS << std::endl;
        return 2;
    }
    switch (first) {
    case 'A': case 'a': settings.outputFormat = QKZ_SF_AUDIO_ES; break;
    case 'O': case 'o': settings.outputFormat = QKZ_SF_VIDEO_ES; break;
    case 'S': case 's': settings.outputFormat = QKZ_SF_MPEG1; break;
    case 'P': case 'p': settings.outputFormat = QKZ_SF_MPEG2; break;
    // Only the character after the T is looked at, so "T204" selects the 204-byte form and "T" or
    // "T188" the 188-byte one.
    case 'T': case 't': settings.outputFormat = value[1] == '2' ? QKZ_SF_TS204 : QKZ_SF_TS188; break;
    case 'V': case 'v': settings.outputFormat = QKZ_SF_VCD; break;
    // The audience, audio type and quality are copied only from a valid format. Unlike an unknown
    // letter, a bad value here ends the program with exit code 1, and outputFormat is left alone
    // because realMedia marks the choice.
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
    // process() runs before validity, message or profile are read. Its own message is preferred,
    // and the general one is used only when that is empty.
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
        // An unknown letter, or an empty value, is recorded and flagged rather than fatal, so the
        // remaining options are still handled.
        push(std::string("Syntax error: illegal output format ") + value);
        settings.illegalFormat = true;
        break;
    }
    return kGoOn;
}

// The edit's own options: its mode, GOP time, log and range. False for any other option.
bool takeEditOption(int id, const char* text, CommandLineSettings& settings) {
    switch (id) {
    // Two letters are needed to tell the modes starting with f apart: "fa" is fast, "fr" is frame
    // accurate, and "f" alone is refused. One g is enough for gopaccurate.
    case kMode:
        // Only the leading characters choose, so that spellings scripts use (fastest,
        // frame-accurate, GOP-accurate) keep working; a value none of them begins is refused.
        if (beginsLike(text, "fast", 2) || beginsLike(text, "gopaccurate", 1)) settings.gopAccurate = true;
        else if (beginsLike(text, "frameaccurate", 2)) settings.gopAccurate = false;
        else push(std::string("Syntax error: illegal mode ") + text);
        break;
    case kGopTime:
        settings.gopTime = text;
        settings.gopTimeGiven = true;
        // auto is read by the task; any other text must be a time code.
        if (lower(text[0]) != 'a' || !abbreviates(text, "auto", 1)) TimeCode check(settings.gopTime);
        break;
    case kVerbose:
        settings.verbose = true;
        break;
    case kLog:
        settings.logFile = text;
        settings.logGiven = true;
        break;
    case kIn:
        settings.inText = text;
        settings.inGiven = true;
        break;
    case kOut:
        settings.outText = text;
        settings.outGiven = true;
        break;
    default:
        return false;
    }
    return true;
}

// The options of the output's streams and multiplex: rates, buffer, delay, sectors, ids, PIDs,
// video format and aspect. False for any other option.
bool takeStreamOption(int id, const char* value, const char* text, CommandLineSettings& settings) {
    // Takes both forms of the value: text is never null and suits the options that require one,
    // while value keeps the difference between no value and an empty one for repeatseqhdr.
    switch (id) {
    case kMuxRate:
        integerIn("muxrate", text, false, 1, kMaxMuxRate, "a whole number of bit/s from 1 to 1677721200",
                  settings.muxRate);
        break;
    case kVBitRate: {
        int64_t rate = 0;
        // Text that is not an integer and rates above int32 get the general refusal; whole numbers
        // that are merely too low go on to the next branch with its own wording.
        if (!wholeInteger(text, false, rate) || rate > std::numeric_limits<int32_t>::max()) {
            refuse("vbitrate", text, "a whole number of bit/s from 400 to 2147483647");
        } else if (rate < 400) {
            // The editor's own refusal, given before anything is read.
            push("Can't set Video Bitrate to be less than 400." + qkz::formatC(" Value is %d", static_cast<int>(rate)));
        } else {
            settings.videoBitRate = static_cast<int>(rate);
        }
        break;
    }
    case kVBVBufSize:
        integerIn("vbvbufsize", text, false, 2048, kMaxVBVBytes, "a whole number of bytes from 2048 to 536868864",
                  settings.vbvBufferSize);
        break;
    case kAudioDelay: {
        double seconds = 0.0;
        if (!wholeReal(text, seconds)) {
            refuse("audiodelay", text, "a number of seconds from -86400 to 86400");
            break;
        }
        // wholeReal accepts "nan", which would slip through both comparisons because each is false
        // for it, so finiteness is tested first.
        if (!std::isfinite(seconds) || seconds < -86400.0 || seconds > 86400.0) {
            push("audio delay must be between -86400 and 86400 seconds.");
            break;
        }
        settings.audioDelay = seconds;
        break;
    }
    case kSector:
        integerIn("sector", text, false, kMinSector, kMaxSector, "a whole number of bytes from 512 to 65536",
                  settings.sectorSize);
        break;
    case kVideoId:
        integerIn("videoid", text, true, 0xE0, 0xEF, "a video stream id from 0xE0 to 0xEF", settings.videoId);
        break;
    case kAudioId: {
        int id = 0;
        // The range check runs on a local id because 0xBD to 0xDF still contains 0xBE and 0xBF,
        // which are refused next; settings.audioId changes only after both tests.
        if (integerIn("audioid", text, true, 0xBD, 0xDF, "an audio stream id, 0xBD or 0xC0 to 0xDF", id)) {
            if (id > 0xBD && id < 0xC0) refuse("audioid", text, "an audio stream id, 0xBD or 0xC0 to 0xDF");
            else settings.audioId = id;
        }
        break;
    }
    case kRepeatSeqHdr: {
        // The bare option means yes. With "no" the setting is false but still marked as given,
        // which keeps an explicit no apart from the option being absent.
        bool repeat = true;
        if (value != nullptr && !yesNo(value, repeat)) {
            refuse("repeatseqhdr", value, "no value, or one of 1, 0, t, f, true, false, yes, no");
            break;
        }
        settings.repeatSeqHdrGiven = true;
        settings.repeatSeqHdr = repeat;
        break;
    }
    case kPrgNum: {
        // Zero is outside the range because program number 0 in a transport stream's program table
        // points to the network information, not to a program.
        int64_t number = 0;
        if (!wholeInteger(text, true, number)) refuse("prgnum", text, "a program number from 1 to 65535");
        else if (number < 1 || number > 65535) push("prgnum must be between 1 and 65535.");
        else settings.programNumber = static_cast<int>(number);
        break;
    }
    case kPmtPid:
        takePid(text, "pmtpid", settings.pmtPid);
        break;
    case kPcrPid:
        takePid(text, "pcrpid", settings.pcrPid);
        break;
    case kVideoPid:
        takePid(text, "videopid", settings.videoPid);
        break;
    case kAudioPid:
        takePid(text, "audiopid", settings.audioPid);
        break;
    case kVidFmt:
        integerIn("vidfmt", text, false, 1, 2, "1 (MPEG-1) or 2 (MPEG-2)", settings.videoFormat);
        break;
    case kAspRatio: {
        double ratio = 0.0;
        // Text that is not a number becomes 0.0, which matches no ratio and so ends in the same
        // error as an unsupported one.
        if (!wholeReal(text, ratio)) ratio = 0.0;
        double scaled = ratio * 100.0;
        int code = 0;
        // Converting a double that does not fit an int is undefined, so infinities, NaN and huge
        // values are kept away from the cast.
        if (std::isfinite(scaled) && scaled > -1e6 && scaled < 1e6) {
            // Truncation accepts longer spellings of the same ratio: 1.3333 gives 133 and code 2,
            // 1.7778 gives 177 and code 3, while 1.79 matches nothing and is refused.
            int hundredths = static_cast<int>(scaled);
            code = hundredths == 100 ? 1 : hundredths == 133 ? 2 : hundredths == 177 ? 3 : 0;
        }
        if (code == 0) push("aspect ratio must be 1.00, 1.33 (4/3) or 1.77 (16/9)");
        else settings.aspectRatio = code;
        break;
    }
    default:
        return false;
    }
    return true;
}

// The options of the still images a command writes: their size, zoom, aspect and frames. False
// for any other option.
bool takeImageOption(int id, const char* text, CommandLineSettings& settings) {
    switch (id) {
    case kWidth:
        if (!sizeOptionAllowed(settings)) break;
        if (!isInteger(text)) {
            refuse("width", text, "a whole number of pixels from 1 to 1999");
            break;
        }
        // The text is already known to be an integer, possibly far beyond int32; toCInteger
        // saturates it, so a huge width still fails the upper limit below. An out-of-range width
        // is stored all the same, with the pushed error as its mark.
        settings.width = toCInteger(text);
        if (settings.width <= 0) push("width must be > 0.");
        if (settings.width >= 2000) push("width must be < 2000.");
        // Zero is the settings' sign for "not given", so only the dimension the user chose holds a
        // value.
        settings.height = 0;
        break;
    case kHeight:
        if (!sizeOptionAllowed(settings)) break;
        if (!isInteger(text)) {
            refuse("height", text, "a whole number of pixels from 1 to 1999");
            break;
        }
        settings.height = toCInteger(text);
        if (settings.height <= 0) push("height must be > 0.");
        if (settings.height >= 2000) push("height must be < 2000.");
        settings.width = 0;
        break;
    case kZoom: {
        if (!sizeOptionAllowed(settings)) break;
        double zoom = 0.0;
        if (!wholeReal(text, zoom)) {
            refuse("zoom", text, "a zoom factor above 0 and below 5");
            break;
        }
        // Out-of-range values are stored as 0.0, which also avoids narrowing a double too large
        // for a float.
        settings.zoom = std::isfinite(zoom) && zoom > 0.0 && zoom < 5.0 ? static_cast<float>(zoom) : 0.0f;
        // A zoom that is not a number is refused as not above 0.
        if (!(zoom > 0.0)) push("zoom factor must be > 0.");
        if (zoom >= 5.0) push("zoom factor must be < 5.");
        settings.width = 0;
        settings.height = 0;
        break;
    }
    case kIgnoreAspRatio:
        // yesNo writes straight into the setting, which is sound because it leaves it unchanged
        // for a word it doesn't know.
        if (!yesNo(text, settings.ignoreAspectRatio))
            refuse("ignoreaspratio", text, "one of 1, 0, t, f, true, false, yes, no");
        break;
    case kFrame:
        // May be repeated: each use adds its text, unparsed, in command-line order.
        settings.frames.push_back(text);
        break;
    case kFIncr: {
        int64_t increment = 0;
        // Zero and negative integers pass this test on purpose and get the more exact message of
        // the next branch.
        if (!wholeInteger(text, true, increment) || increment > std::numeric_limits<int32_t>::max()) {
            refuse("fincr", text, "a whole number of frames, 1 or more");
        } else if (increment < 1) {
            push("frame increment must be > 0.");
        } else {
            settings.frameIncrement = static_cast<int>(increment);
            settings.frameIncrementGiven = true;
        }
        break;
    }
    default:
        return false;
    }
    return true;
}

// The scene-change options: the distances between cuts and the black level. False for any other
// option.
bool takeSceneOption(int id, const char* text, CommandLineSettings& settings) {
    switch (id) {
    case kMinDist:
    case kMaxDist: {
        const bool minimum = id == kMinDist;
        (minimum ? settings.minDist : settings.maxDist) = text;
        // Only the first scene option sets this, so it records whether a distance or the black
        // level came first; later ones leave it alone.
        if (settings.firstCulling == -1) settings.firstCulling = 0;
        int64_t frames = 0;
        // The distance is kept as text, so this parse serves only to report bad values early. The
        // lower limit differs: 0 is accepted for mindist but refused for maxdist.
        if (!wholeInteger(text, false, frames) || frames > std::numeric_limits<int32_t>::max()) {
            refuse(minimum ? "mindist" : "maxdist", text,
                   minimum ? "a whole number of frames, 0 or more" : "a whole number of frames, 1 or more");
        } else if (frames < (minimum ? 0 : 1)) {
            // The analyzer's own words, given before anything is read.
            push(qkz::formatC(minimum ? "mindist value %d is out of range. Must be >= 0."
                                      : "maxdist value %d is out of range. Must be >= 1.",
                              static_cast<int>(frames)));
        }
        break;
    }
    case kRemoveBlack: {
        settings.removeBlack = text;
        // The counterpart of the distance case: 1 is set only if no mindist or maxdist was seen
        // before.
        if (settings.firstCulling == -1) settings.firstCulling = 1;
        double level = 0.0;
        // The range test below is written as a negated "inside", so that NaN, for which both
        // comparisons are false, is refused too.
        if (!wholeReal(text, level)) refuse("removeblack", text, "a black level from 0.0 to 1.0");
        else if (!(level >= 0.0 && level <= 1.0))
            push(qkz::formatC("Black threshold value %f is out of range [0..1].", static_cast<double>(static_cast<float>(level))));
        break;
    }
    default:
        return false;
    }
    return true;
}

}  // namespace

const MyGetOptRecord* optionTable() {
    return kTable;
}

// Lenient, unlike wholeInteger: leading blanks are skipped and trailing text is ignored, so "
// 12abc" gives 12, and null or text without digits gives 0.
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
        // The prefix counts only when a hexadecimal digit follows. Otherwise "0xg" falls to base
        // 8, reads the 0 and stops at the x.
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
    // Reads the longest leading number, so "1.5x" gives 1.5 and text without a number gives 0.0;
    // callers who must reject such text need wholeReal.
    return strtod_l(text, nullptr, cLocale);
}

int handleOption(const MyGetOptRecord& option, CommandLineSettings& settings, const MyGetOpt& parser,
                 const std::string& programName, std::ostream& out, std::ostream& err) {
    const char* value = option.value;
    // Every row that reads its value below has a required value; the parser guarantees it.
    const char* text = value != nullptr ? value : "";
    // A take function answers true when the option is its own, even if the value was refused. Each
    // id belongs to one group, so the order of these four calls does not affect the result.
    if (takeEditOption(option.id, text, settings)) return kGoOn;
    if (takeStreamOption(option.id, value, text, settings)) return kGoOn;
    if (takeImageOption(option.id, text, settings)) return kGoOn;
    if (takeSceneOption(option.id, text, settings)) return kGoOn;
    switch (option.id) {
    case kFormat:
        return handleFormat(text, settings, err);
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
            // An unknown clock source is fatal at once, with the syntax notice and help hint on
            // err, instead of joining the error stack.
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
        // Tests the format as set so far, so the transport format has to come before xml on the
        // command line.
        if (!qkz_sf::isTransport(settings.outputFormat)) {
            err << kXmlOnlyTS << std::endl;
            return 2;
        }
        settings.xmlGiven = true;
        // Without a value the output goes to standard output and xmlFile is left empty; xmlToFile,
        // not the file name, tells the two cases apart.
        settings.xmlToFile = value != nullptr;
        settings.xmlFile = text;
        break;
    case kXmlIndent:
        settings.xmlIndent = true;
        break;
    case kHelp:
        // The untouched value is passed so that a bare help option, with null, selects the default
        // topics. Returning 0 ends the program, and later options are not read.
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
        // Stops at the first final answer; settings made by earlier options remain in place.
        if (decision != kGoOn) return decision;
    }
    // A null option ends the loop both at the end of the command line and at a syntax error, so
    // only this check after the loop tells them apart.
    if (parser.hasError()) {
        err << parser.errorMessage() << std::endl;
        return 1;
    }
    return kGoOn;
}

}  // namespace qkz_cli
