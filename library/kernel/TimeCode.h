// SMPTE time codes packed in the layout of the MPEG GOP header's 25-bit time_code field, and the
// frame rate that time codes are converted at.
#pragma once

#include <cstdint>
#include <string>

// Packed time code:
//   bits 0-5 pictures, 6-11 seconds, 12 marker (always 1), 13-18 minutes, 19-23 hours,
//   24 drop_frame_flag, 25-31 zero.
// 4096 (the marker bit alone) is 00:00:00:00 without drop frame; edit decision lists also use
// it for "no time given".
//
// Drop-frame counting applies at the rates whose round(rate x 100) is 2997, 5994 or 2397, with
// 30 pictures per second, 1798 frames per minute that drops two numbers and 17982 frames per
// ten minutes. round(x) is (int)(x + 0.5) throughout.
class TimeCode {
public:
    static constexpr uint32_t kMarker = 0x1000;
    static constexpr uint32_t kDropFrame = 0x1000000;
    static constexpr uint32_t kFieldMask = 0x1FFFFFF;  // the 25 bits of the GOP header field
    static constexpr uint32_t kZero = kMarker;         // 00:00:00:00, also "unset"

    // 00:00:00:00 without drop frame.
    TimeCode() = default;
    // Fields are masked to their widths; the marker bit is set.
    TimeCode(bool dropFrame, int hours, int minutes, int seconds, int pictures);
    // Reads "hh:mm:ss:ff" ("hh:mm:ss;ff" for drop frame; the three separators may be any
    // character; characters after the eleventh are ignored) or a digit form ending in ':' or
    // ';' ("hhmmsspp" right-aligned, 1 to 8 digits, ';' for drop frame). A bad text pushes
    // "Invalid TimeCode: <text>" (or "Invalid TimeCode" for a digit form of bad length) and
    // gives 00:00:00:00 with the drop flag the text asked for. No range check is made; a null
    // pointer reads as the empty text.
    explicit TimeCode(const char* text);
    explicit TimeCode(const std::string& text);
    // A bare number is neither a text nor fields: packed values go through fromPacked.
    TimeCode(int) = delete;
    TimeCode(uint32_t) = delete;

    // A time code from the 25 bits of a GOP header (or a stored packed value): bits above 24
    // are dropped and the marker bit is set.
    static TimeCode fromPacked(uint32_t packed);

    // True when the text is a time code of the forms above whose fields are in range:
    // hours <= 23, minutes and seconds <= 59, pictures < round(rate). The full form must have
    // exactly 11 characters; a digit form must have 2 to 9 (any other length also pushes
    // "Invalid TimeCode").
    static bool isValidTimeCode(const char* text, float rate);
    static bool isValidTimeCode(const std::string& text, float rate);

    // Sets the time code of frame number `frame`. A rate whose round(rate) or round(rate x 100)
    // is 0 leaves the time code unchanged. Drop frame is taken only at a drop-frame rate;
    // hours are not folded to a day.
    void fromFrames(int frame, float rate, bool dropFrame);
    // fromFrames of (int)(rate x seconds + 0.005).
    void fromSeconds(double seconds, float rate, bool dropFrame);
    // Frame number at the rate; the drop flag counts only at a drop-frame rate. The numbers
    // ;00 and ;01 of a dropped minute count as ;02.
    int toFrames(float rate) const;
    // toFrames(rate) / (round(rate x 1000) / 1000); 0.0 when that rate is 0.
    double toSeconds(float rate) const;

    // A copy with the hours folded modulo 24 (drop flag kept, marker set).
    TimeCode wrap24() const;

    // "hh:mm:ss:ff", or "hh:mm:ss;ff" with drop frame, in a buffer of the calling thread that
    // its next call overwrites.
    const char* toString() const;

    // With the same drop flag the packed values compare as unsigned numbers; otherwise both are
    // compared in seconds at 25 frames per second.
    bool operator<(const TimeCode& other) const;
    bool operator==(const TimeCode& other) const { return value_ == other.value_; }
    bool operator!=(const TimeCode& other) const { return value_ != other.value_; }

    uint32_t getValue() const { return value_; }
    bool isDropFrame() const { return (value_ & kDropFrame) != 0; }
    void setDropFrame(bool dropFrame) { value_ = dropFrame ? (value_ | kDropFrame) : (value_ & ~kDropFrame); }
    int getHours() const { return static_cast<int>((value_ >> 19) & 0x1F); }
    int getMinutes() const { return static_cast<int>((value_ >> 13) & 0x3F); }
    int getSeconds() const { return static_cast<int>((value_ >> 6) & 0x3F); }
    int getPictures() const { return static_cast<int>(value_ & 0x3F); }

private:
    void parse(const char* text);
    void set(bool dropFrame, int64_t hours, int64_t minutes, int64_t seconds, int64_t pictures);

    uint32_t value_ = kZero;
};

// The frame rate an edit decision list converts its time codes at: the rate of the video being
// edited (kind 0) or a given rate with a drop-frame flag (kind 1).
struct QKZ_TCFrameRate {
    int32_t kind = 0;       // 0: the video's rate; 1: `rate`
    float rate = -1.0f;     // frames per second; -1.0 with kind 0
    bool dropFrame = true;  // convert with drop-frame counting

    // Kind 0 ("VIDEO") with drop frame.
    QKZ_TCFrameRate() = default;
    // Kind 1 at the legal MPEG-1 frame rate nearest to `rate`.
    QKZ_TCFrameRate(float rate, bool dropFrame);

    // Leading blanks and tabs are skipped. "video" in any case gives kind 0, rate -1.0 and
    // leaves dropFrame alone. Otherwise kind 1: a leading 'd' means drop frame, the rest is
    // read as a decimal number (trailing text ignored, nothing read is 0) and the rate becomes
    // the legal MPEG-1 frame rate nearest to it. A null pointer reads as the empty text.
    void parse(const char* text);
    void parse(const std::string& text) { parse(text.c_str()); }

    // "VIDEO", "%.2f" or "d%.2f", in a buffer of the calling thread that its next call
    // overwrites.
    const char* toString() const;
};
