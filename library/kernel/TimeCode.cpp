/*
 * Keeps a time code as one packed word and converts it to and from text, frame counts and seconds.
 * Text and frame counts are split into fields that set packs; fromSeconds goes through fromFrames,
 * and toSeconds through toFrames. Parsing checks only the form of a text, while isValidTimeCode
 * also checks the field ranges. The frame rate class at the end reads and writes a rate as text,
 * with a leading d for drop-frame.
 */
#include "kernel/TimeCode.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"
#include "kernel/TextFormat.h"

namespace {

// Drop-frame counting: 30 numbers per second, two dropped at the start of every minute that is
// not a multiple of ten.
constexpr int64_t kFramesPerTenMinutes = 17982;
// A minute that drops two numbers has 30 * 60 - 2 = 1798 frames; ten minutes have 1800 + 9 * 1798
// = 17982.
constexpr int64_t kFramesPerDroppedMinute = 1798;
constexpr int64_t kNumbersPerSecond = 30;

// (int)(x + 0.5), truncated toward zero, saturated to the int range (NaN gives 0).
int roundToInt(double x) {
    const double y = x + 0.5;
    if (std::isnan(y)) return 0;
    // Saturates first because casting a double outside the int range is undefined. The lower bound
    // is one below INT_MIN, since anything above it truncates to INT_MIN or more.
    if (y >= 2147483648.0) return INT_MAX;
    if (y <= -2147483649.0) return INT_MIN;
    return static_cast<int>(y);
}

bool isDropFrameRate(float rate) {
    // Hundredths absorb small differences: 29.97 and 30000/1001 both give 2997.
    const int hundredths = roundToInt(static_cast<double>(rate) * 100.0);
    return hundredths == 2997 || hundredths == 5994 || hundredths == 2397;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII comparison without regard to case, independent of the locale.
bool equalsIgnoringCase(const char* text, const char* word) {
    // Only text is folded, so word must be given in lower case.
    for (; *text != '\0' && *word != '\0'; ++text, ++word) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *word) return false;
    }
    return *text == '\0' && *word == '\0';
}

int twoDigits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Positions of the digits in "hh:mm:ss:ff".
constexpr size_t kFullFormDigits[8] = {0, 1, 3, 4, 6, 7, 9, 10};
constexpr size_t kFullFormLength = 11;

// A closing separator marks the short digit form; parse and isValidTimeCode both choose their
// branch by it.
bool isSeparatorEnd(const char* text, size_t len) {
    return len > 0 && (text[len - 1] == ':' || text[len - 1] == ';');
}

// Success means at least 11 characters, so twoDigits may then read all four pairs. The characters
// between the pairs are not examined.
bool fullFormDigitsPresent(const char* text, size_t len) {
    for (size_t pos : kFullFormDigits) {
        if (pos >= len || !isDigit(text[pos])) return false;
    }
    return true;
}

// The 1 to 8 digits before the closing separator, right-aligned into "hhmmsspp".
bool digitFormFields(const char* text, size_t len, char (&fields)[8]) {
    // Needs len from 1 to 9, or the index below leaves the array. "12345;" fills the fields as
    // "00012345", which reads as 00:01:23;45.
    const size_t digits = len - 1;
    std::memset(fields, '0', sizeof fields);
    for (size_t i = 0; i < digits; ++i) {
        if (!isDigit(text[i])) return false;
        fields[8 - digits + i] = text[i];
    }
    return true;
}

// Decimal text to double in the C locale, whatever the process locale is.
double parseDecimal(const char* text) {
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0)) return std::strtod(text, nullptr);
    return strtod_l(text, nullptr, cLocale);
}

}  // namespace

TimeCode::TimeCode(bool dropFrame, int hours, int minutes, int seconds, int pictures) {
    set(dropFrame, hours, minutes, seconds, pictures);
}

TimeCode::TimeCode(const char* text) { parse(text); }

TimeCode::TimeCode(const std::string& text) { parse(text.c_str()); }

TimeCode TimeCode::fromPacked(uint32_t packed) {
    TimeCode tc;
    // Bits outside the field mask are dropped and the marker is set as in set, so equal times
    // compare equal.
    tc.value_ = (packed & kFieldMask) | kMarker;
    return tc;
}

void TimeCode::set(bool dropFrame, int64_t hours, int64_t minutes, int64_t seconds, int64_t pictures) {
    // Each field is cut to its width: hours to 5 bits, the others to 6. A picture number of 64
    // would become 0 rather than spill into the seconds.
    value_ = (dropFrame ? kDropFrame : 0u) | (static_cast<uint32_t>(hours & 0x1F) << 19) |
             (static_cast<uint32_t>(minutes & 0x3F) << 13) | kMarker |
             (static_cast<uint32_t>(seconds & 0x3F) << 6) | static_cast<uint32_t>(pictures & 0x3F);
}

void TimeCode::parse(const char* text) {
    if (text == nullptr) text = "";
    const size_t len = std::strlen(text);

    if (!isSeparatorEnd(text, len)) {
        // Taken before the digits are checked, so a rejected text still passes its drop flag to
        // the zero time code.
        const bool drop = len > 8 && text[8] == ';';
        if (!fullFormDigitsPresent(text, len)) {
            QKZ_PUSH_ERROR(std::string("Invalid TimeCode: ") + text, "TimeCode", "TimeCode");
            set(drop, 0, 0, 0, 0);
            return;
        }
        set(drop, twoDigits(text), twoDigits(text + 3), twoDigits(text + 6), twoDigits(text + 9));
        return;
    }

    const bool drop = text[len - 1] == ';';
    // The length includes the separator, so this admits 1 to 8 digits, the bound digitFormFields
    // relies on.
    if (len < 2 || len > 9) {
        QKZ_PUSH_ERROR("Invalid TimeCode", "TimeCode", "TimeCode");
        set(drop, 0, 0, 0, 0);
        return;
    }
    char fields[8];
    if (!digitFormFields(text, len, fields)) {
        QKZ_PUSH_ERROR(std::string("Invalid TimeCode: ") + text, "TimeCode", "TimeCode");
        set(drop, 0, 0, 0, 0);
        return;
    }
    set(drop, twoDigits(fields), twoDigits(fields + 2), twoDigits(fields + 4), twoDigits(fields + 6));
}

bool TimeCode::isValidTimeCode(const char* text, float rate) {
    if (text == nullptr) text = "";
    const size_t len = std::strlen(text);
    int hours, minutes, seconds, pictures;

    if (!isSeparatorEnd(text, len)) {
        // Stricter than parse, which ignores whatever follows the eleventh character.
        if (len != kFullFormLength || !fullFormDigitsPresent(text, len)) return false;
        hours = twoDigits(text);
        minutes = twoDigits(text + 3);
        seconds = twoDigits(text + 6);
        pictures = twoDigits(text + 9);
    } else {
        if (len < 2 || len > 9) {
            QKZ_PUSH_ERROR("Invalid TimeCode", "TimeCode", "isValidTimeCode");
            return false;
        }
        char fields[8];
        if (!digitFormFields(text, len, fields)) return false;
        hours = twoDigits(fields);
        minutes = twoDigits(fields + 2);
        seconds = twoDigits(fields + 4);
        pictures = twoDigits(fields + 6);
    }
    // The rate is rounded up to whole numbers per second: 29.97 allows pictures 0 to 29.
    return hours <= 23 && minutes <= 59 && seconds <= 59 && pictures < roundToInt(rate);
}

bool TimeCode::isValidTimeCode(const std::string& text, float rate) {
    return isValidTimeCode(text.c_str(), rate);
}

void TimeCode::fromFrames(int frame, float rate, bool dropFrame) {
    const int fps = roundToInt(rate);
    // A rate that rounds to zero leaves the time code unchanged and keeps zero out of the
    // divisions below.
    if (fps == 0 || roundToInt(static_cast<double>(rate) * 100.0) == 0) return;
    const int64_t f = frame;

    if (dropFrame && isDropFrameRate(rate)) {
        const int64_t tenMinutes = f / kFramesPerTenMinutes;
        const int64_t rest = f % kFramesPerTenMinutes;
        const int64_t hours = tenMinutes / 6;
        const int64_t tens = tenMinutes % 6;
        // The first minute of each ten keeps all 1800 numbers, so its first two frames are set
        // apart and the rest splits into equal blocks of 1798. Frame 1799 gives 1797 / 1798 = 0
        // and number 1799, hence 00:00:59;29; frame 1800 gives minute 1 and number 2, hence
        // 00:01:00;02.
        if (rest >= 2) {
            const int64_t minutes = tens * 10 + (rest - 2) / kFramesPerDroppedMinute;
            const int64_t number = (rest - 2) % kFramesPerDroppedMinute + 2;
            set(true, hours, minutes, number / kNumbersPerSecond, number % kNumbersPerSecond);
        } else {
            set(true, hours, tens * 10, 0, rest);
        }
        return;
    }

    const int64_t s = f / fps;
    set(false, s / 3600, (s / 60) % 60, s % 60, f % fps);
}

void TimeCode::fromSeconds(double seconds, float rate, bool dropFrame) {
    // The small addend keeps a product just below a whole frame from being truncated to the one
    // before: 100 seconds at 29.97f come to slightly under 2997.
    const double frames = static_cast<double>(rate) * seconds + 0.005;
    int frame;
    if (std::isnan(frames))
        frame = 0;
    else if (frames >= 2147483648.0)
        frame = INT_MAX;
    else if (frames <= -2147483649.0)
        frame = INT_MIN;
    else
        frame = static_cast<int>(frames);
    fromFrames(frame, rate, dropFrame);
}

int TimeCode::toFrames(float rate) const {
    const int64_t fps = roundToInt(rate);
    const int64_t hours = getHours();
    const int64_t minutes = getMinutes();
    const int64_t seconds = getSeconds();
    const int64_t pictures = getPictures();
    const int64_t plain = ((hours * 60 + minutes) * 60 + seconds) * fps + pictures;
    // The drop flag counts only together with a drop-frame rate; otherwise the numbers are taken
    // as continuous.
    if (!isDropFrame() || !isDropFrameRate(rate)) return static_cast<int>(plain);

    const int64_t tenMinutes = (hours * 60 + minutes) / 10;
    const int64_t minute = minutes % 10;
    if (minute == 0) return static_cast<int>(tenMinutes * kFramesPerTenMinutes + seconds * kNumbersPerSecond + pictures);
    // Reverses fromFrames: 00:01:00;02 gives x = 0 and frame 1798 + 2 = 1800. The dropped numbers
    // ;00 and ;01 make x negative and are clamped to that same frame.
    const int64_t x = seconds * kNumbersPerSecond + pictures - 2;
    return static_cast<int>(tenMinutes * kFramesPerTenMinutes + minute * kFramesPerDroppedMinute + 2 + (x >= 0 ? x : 0));
}

double TimeCode::toSeconds(float rate) const {
    // Rounding to thousandths removes the float's error, so 29.97f divides as 29.97. A rate that
    // rounds to zero answers 0 seconds.
    const int thousandths = roundToInt(static_cast<double>(rate) * 1000.0);
    if (thousandths == 0) return 0.0;
    return toFrames(rate) / (thousandths / 1000.0);
}

TimeCode TimeCode::wrap24() const {
    // The five-bit hours field can hold 24 to 31, which wrap to 0 to 7.
    if (getHours() < 24) return *this;
    TimeCode tc;
    tc.set(isDropFrame(), getHours() % 24, getMinutes(), getSeconds(), getPictures());
    return tc;
}

const char* TimeCode::toString() const {
    // One buffer per thread: the next call on the same thread overwrites the text, so copy it to
    // keep it.
    thread_local char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d%c%02d", getHours(), getMinutes(), getSeconds(),
                  isDropFrame() ? ';' : ':', getPictures());
    return buffer;
}

bool TimeCode::operator<(const TimeCode& other) const {
    // With equal flags the packed words sort by time, as hours lie above minutes, seconds and
    // pictures.
    if (isDropFrame() == other.isDropFrame()) return value_ < other.value_;
    // 25 is not a drop-frame rate, so both sides are counted the plain way and the flag itself
    // does not decide the order.
    return toSeconds(25.0f) < other.toSeconds(25.0f);
}

QKZ_TCFrameRate::QKZ_TCFrameRate(float rate, bool dropFrame)
    : kind(1), rate(nearestFrameRate(rate, false)), dropFrame(dropFrame) {}

void QKZ_TCFrameRate::parse(const char* text) {
    if (text == nullptr) text = "";
    while (*text == ' ' || *text == '\t') ++text;
    if (equalsIgnoringCase(text, "video")) {
        // Kind 0 carries no number, so rate is set to -1; dropFrame keeps its earlier value.
        kind = 0;
        rate = -1.0f;
        return;
    }
    kind = 1;
    // Only a lower-case d counts: "d29.97" sets the flag and leaves "29.97" for the number.
    dropFrame = *text == 'd';
    if (dropFrame) ++text;
    double value = parseDecimal(text);
    // Keep the conversion to float defined for numbers beyond its range.
    if (value > FLT_MAX) value = FLT_MAX;
    if (value < -FLT_MAX) value = -FLT_MAX;
    rate = nearestFrameRate(static_cast<float>(value), false);
}

const char* QKZ_TCFrameRate::toString() const {
    thread_local char buffer[64];
    const std::string text =
        kind == 0 ? std::string("VIDEO") : qkz::formatC(dropFrame ? "d%.2f" : "%.2f", static_cast<double>(rate));
    // Copied out because the string ends with this call; the thread's next call overwrites the
    // buffer.
    std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
    return buffer;
}
