// The time texts of entries: reading them against a rate and a file, the end of a file, and
// the resolution of an entry's four times.
#include "edit/edl/EDLEntry.h"

#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"
#include "kernel/TextFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

// Whether the stamps of GOPs sampled evenly over the file go back by more than a second from
// one sample to the next: pieces of equal length joined by cat can pass the navigator's few
// probes, each landing at the same place in a later piece. A few dozen packet reads.
bool stampsGoBack(QKZ_VidRdBS& video, int64_t size) {
    constexpr int kSamples = 64;
    constexpr int64_t kReach = 1 << 20;
    bool have = false;
    QKZ_TimeStamp last;
    for (int k = 0; k < kSamples; ++k) {
        const int64_t from = size / kSamples * k;
        QKZ_ErrorMark mark;
        const QKZ_Offset at = video.findNextGOP(from, std::min(size, from + kReach));
        const bool found = !at.isNull() && video.seek2(at) == 0 && video.hasPTS() && !mark.failed();
        mark.discard();
        if (!found) continue;
        const QKZ_TimeStamp stamp = video.PTS();
        if (have && timeStampDiff(stamp, last) < -90000) return true;
        last = stamp;
        have = true;
    }
    return false;
}

// The pictures of a program or transport stream whose stamps do not number them: pieces joined
// by cat, whose stamps start again at each joint. The navigator by time stamps refuses such a
// file after its few probes (the cost for every other file); the index navigator then counts
// the GOPs' pictures in one read of the file. -1 where the stamps number the pictures. Kept
// per file name and size for the process: a list names the same file in many entries.
int64_t framesAcrossJoints(const QKZ_MpegFileInfo& f) {
    static std::mutex lock;
    static std::map<std::pair<std::string, int64_t>, int64_t> counted;
    std::error_code failed;
    const auto size = std::filesystem::file_size(f.resolvedName, failed);
    if (failed) return -1;
    const std::pair<std::string, int64_t> key(f.resolvedName, int64_t(size));
    {
        std::lock_guard<std::mutex> guard(lock);
        if (auto it = counted.find(key); it != counted.end()) return it->second;
    }
    const int errors = qkzErrors().size();
    const int warnings = qkzWarnings().size();
    int64_t frames = -1;
    {
        auto video = std::make_unique<QKZ_VidRdBS>(f.resolvedName, QKZ_STREAM_VIDEO);
        bool joints = false;
        if (qkzErrors().sizeAtMost(errors) && (video->isProgramStream() || video->isTransportStream())) {
            QKZ_NavigatorHndle byStamps = QKZ_Navigator::getVidNavigatorHndle(video.get(), 2);
            const std::string refusal = f.resolvedName + " cannot be navigated by its time stamps.";
            if (!byStamps.isValid())
                for (const QKZ_ErrorRecord& e : qkzErrors().threadStack())
                    if (e.message == refusal) joints = true;
            if (byStamps.isValid()) joints = stampsGoBack(*video, int64_t(size));
        }
        if (joints) {
            qkzErrors().truncate(errors);
            QKZ_NavigatorHndle index = QKZ_Navigator::getVidNavigatorHndle(video.get(), 1);
            const int last = index.isValid() ? index->getLastFrame() : -1;
            if (last >= 0) frames = int64_t(last) + 1;
        }
    }
    qkzErrors().truncate(errors);
    qkzWarnings().truncate(warnings);
    std::lock_guard<std::mutex> guard(lock);
    counted[key] = frames;
    return frames;
}

// The two refusals of a time text that is not a time code.
constexpr char kBadTime[] = "Invalid time spec" "ification ";
constexpr char kBadFrame[] = "Invalid framenumber spec" "ification ";

constexpr int kMaxHours = 31;   // 5 bits
constexpr int kMaxField = 63;   // 6 bits

int roundRate(float rate) { return static_cast<int>(rate + 0.5f); }

bool usableRate(float rate) { return rate > 0.0f && std::isfinite(rate) && roundRate(rate) > 0; }

// The number part of a time text: only '0'-'9' and at most one '.'; empty counts as 0.
bool readNumber(std::string_view text, double& value) {
    int dots = 0;
    for (char c : text) {
        if (c == '.') {
            if (++dots > 1) return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    value = 0.0;
    if (text.empty() || text == ".") return true;
    if (dots == 0 && text.size() <= 15) {
        // Whole numbers of up to 15 digits are exact in a double: the conversion's own value.
        int64_t whole = 0;
        for (char c : text) whole = whole * 10 + (c - '0');
        value = double(whole);
        return true;
    }
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (result.ec == std::errc::result_out_of_range) {
        value = std::numeric_limits<double>::infinity();
        return true;
    }
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The four fields of a time-code text the kernel read, before they were packed: the full
// form's fixed places, or the right-aligned digits of the digit form.
void rawFields(const std::string& text, int fields[4]) {
    auto two = [](char a, char b) {
        const int hi = a >= '0' && a <= '9' ? a - '0' : 0;
        const int lo = b >= '0' && b <= '9' ? b - '0' : 0;
        return hi * 10 + lo;
    };
    const char last = text.empty() ? 0 : text.back();
    if (last == ':' || last == ';') {
        // The body right-aligned in eight digits, '0' before it.
        const size_t body = std::min<size_t>(text.size() - 1, 8);
        const char* from = text.data() + (text.size() - 1 - body);
        char digits[8];
        for (size_t i = 0; i < 8; ++i) digits[i] = i < 8 - body ? '0' : from[i - (8 - body)];
        for (int i = 0; i < 4; ++i) fields[i] = two(digits[2 * i], digits[2 * i + 1]);
        return;
    }
    // The text followed by '0's: characters past its end read as '0'.
    auto at = [&text](size_t i) { return i < text.size() ? text[i] : '0'; };
    for (int i = 0; i < 4; ++i) fields[i] = two(at(size_t(3 * i)), at(size_t(3 * i + 1)));
}

// A frame rate as people write it: 25, 29.97, 23.98.
std::string rateText(float rate) {
    std::string text = qkz::formatC("%.2f", double(rate));
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

TimeCode unset() { return TimeCode::fromPacked(TimeCode::kZero); }

TimeCode refuse(const std::string& message) {
    QKZ_PUSH_ERROR(message, "EDLEntry", "parseTimeCode");
    return unset();
}

// The message is made only when it is needed.
TimeCode refuse(const char* what, const std::string& text) { return refuse(what + text); }

// A frame as a time code when the packed form holds it, else the refusal.
TimeCode frameOrRefuse(double frame, float rate, bool dropFrame, const char* what, const std::string& text) {
    if (!usableRate(rate) || !(frame >= 0.0) || frame > double(qkz_edl::lastFrame(rate, dropFrame)))
        return refuse(what, text);
    return qkz_edl::timeCodeOfFrame(int64_t(frame), rate, dropFrame);
}

bool endsWith(const std::string& text, const char* tail) {
    const size_t n = std::char_traits<char>::length(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

namespace qkz_edl {

int64_t lastFrame(float rate, bool dropFrame) {
    if (!usableRate(rate)) return 0;
    // Every time text of a list asks again at the same rate, and twice: the last answer is kept.
    thread_local float lastRate = 0.0f;
    thread_local bool lastDrop = false;
    thread_local int64_t lastAnswer = 0;
    if (rate == lastRate && dropFrame == lastDrop) return lastAnswer;
    lastAnswer = TimeCode(dropFrame, kMaxHours, 59, 59, roundRate(rate) - 1).toFrames(rate);
    lastRate = rate;
    lastDrop = dropFrame;
    return lastAnswer;
}

TimeCode timeCodeOfFrame(int64_t frame, float rate, bool dropFrame) {
    TimeCode tc;
    tc.setDropFrame(dropFrame);
    if (!usableRate(rate)) return tc;
    const int64_t last = lastFrame(rate, dropFrame);
    if (frame < 0) frame = 0;
    if (frame > last) frame = last;
    tc.fromFrames(static_cast<int>(frame), rate, dropFrame);
    return tc;
}

}  // namespace qkz_edl

TimeCode QKZ_EDLEntry::parseTimeCode(const std::string& text, float rate, bool dropFrame, int32_t startFrame,
                                     float playerOffset) {
    if (text.empty()) return unset();

    bool timeCode = false;
    for (char c : text) timeCode |= c == ':' || c == ';';
    if (timeCode) {
        const int depth = qkzErrors().size();
        TimeCode tc(text);
        if (!qkzErrors().sizeAtMost(depth)) return unset();
        int f[4];
        rawFields(text, f);
        if (f[0] > kMaxHours || f[1] > kMaxField || f[2] > kMaxField || f[3] > kMaxField)
            return refuse("Invalid TimeCode: " + text);
        // A minute or second past 59, or a frame the rate does not have, names no picture: read
        // as a count it would land on a later one than the text says.
        if (f[1] > 59 || f[2] > 59)
            return refuse("Invalid TimeCode: " + text + " (minutes and seconds run 00 to 59)");
        if (usableRate(rate) && f[3] >= roundRate(rate))
            return refuse("Invalid TimeCode: " + text + " (at " + rateText(rate) +
                          " frames a second the frames run 00 to " + std::to_string(roundRate(rate) - 1) + ")");
        tc.setDropFrame(dropFrame);
        return tc;
    }

    if (text.back() == 's') {
        double value = 0.0;
        if (endsWith(text, "mps")) {
            if (!readNumber(std::string_view(text).substr(0, text.size() - 3), value)) return refuse(kBadTime, text);
            const double frames = std::trunc((value - double(playerOffset)) * double(rate));
            return frameOrRefuse(frames + double(startFrame), rate, dropFrame, kBadTime, text);
        }
        if (!readNumber(std::string_view(text).substr(0, text.size() - 1), value)) return refuse(kBadTime, text);
        // The kernel's seconds conversion: trunc(rate x seconds + 0.005).
        const double seconds = (usableRate(rate) ? double(startFrame) / double(rate) : 0.0) + value;
        return frameOrRefuse(std::trunc(double(rate) * seconds + 0.005), rate, dropFrame, kBadTime, text);
    }

    double value = 0.0;
    if (!readNumber(text, value)) return refuse(kBadFrame, text);
    return frameOrRefuse(std::trunc(value) + double(startFrame), rate, dropFrame, kBadFrame, text);
}

TimeCode QKZ_EDLEntry::parseTimeCodeForFile(const std::string& text, const QKZ_FileInfo& facts) {
    if (facts.isMpeg()) {
        const auto& f = static_cast<const QKZ_MpegFileInfo&>(facts);
        return parseTimeCode(text, f.videoInfo.frameRate, f.dropFrame, f.startFrame, f.playerOffset);
    }
    return parseTimeCode(text, -1.0f, false, 0, 0.0f);
}

TimeCode QKZ_EDLEntry::defaultOutTime(const QKZ_FileInfo& facts) {
    if (facts.isMpeg()) {
        const auto& f = static_cast<const QKZ_MpegFileInfo&>(facts);
        if (f.hasVideo && !f.resolvedName.empty() && usableRate(f.videoInfo.frameRate)) {
            // One frame past the last, so that the exclusive OUT point follows the last frame.
            const int64_t span = timeStampDiff(f.lastVideoPTS, f.firstVideoPTS);
            // Pieces joined by cat: their stamps start again, so only a count covers them all.
            const int64_t counted = framesAcrossJoints(f);
            const int64_t frames = counted > 0 ? int64_t(f.startFrame) + counted
                                               : int64_t(f.startFrame) + 1 + qkz_time::ticksToFrames(span, f.videoInfo.frameRate);
            return qkz_edl::timeCodeOfFrame(frames, f.videoInfo.frameRate, f.dropFrame);
        }
        TimeCode end("20:00:00:00");
        end.setDropFrame(f.dropFrame);
        return end;
    }
    if (facts.isImage()) {
        // The frame field holds 6 bits: longer sequences end at the common far end.
        if (facts.count >= 0 && facts.count <= kMaxField) return TimeCode(false, 0, 0, 0, facts.count);
    }
    return TimeCode("20:00:00:00");
}

void QKZ_EDLEntry::resolveTimes(const QKZ_FileInfo& f, const QKZ_TCFrameRate& rate) {
    // A blank has no file, only a length: it resolves at the rate it is given.
    if (f.notOpen && getKind() != QKZ_ENTRY_BLANK) return;
    const auto* mpeg = f.isMpeg() ? static_cast<const QKZ_MpegFileInfo*>(&f) : nullptr;
    if (mpeg && mpeg->hasVideo) {
        const float r = mpeg->videoInfo.frameRate;
        srcIn = srcInText.empty() ? qkz_edl::timeCodeOfFrame(mpeg->startFrame, r, mpeg->dropFrame)
                                  : parseTimeCodeForFile(srcInText, f);
        srcOut = srcOutText.empty() ? defaultOutTime(f) : parseTimeCodeForFile(srcOutText, f);
        recIn = recInText.empty() ? unset() : parseTimeCodeForFile(recInText, f);
        recOut = recOutText.empty() ? unset() : parseTimeCodeForFile(recOutText, f);
        timesResolved = true;
        return;
    }
    if (rate.kind != 1) return;
    const float r = rate.rate;
    const bool d = rate.dropFrame;
    srcIn = srcInText.empty() ? qkz_edl::timeCodeOfFrame(0, r, d) : parseTimeCode(srcInText, r, d, 0, 0.0f);
    if (!srcOutText.empty()) {
        srcOut = parseTimeCode(srcOutText, r, d, 0, 0.0f);
    } else if (mpeg) {
        // A file without video lasts as long as its audio, rounded up to whole frames.
        const int64_t ticks = timeStampDiff(mpeg->audioEnd, mpeg->firstAudioPTS);
        const double period = qkz_time::exactFramePeriod(r);
        const int64_t frames = period > 0 && ticks > 0 ? int64_t(std::ceil(double(ticks) / period - 1e-9)) : 0;
        srcOut = qkz_edl::timeCodeOfFrame(frames, r, d);
    } else {
        srcOut = qkz_edl::timeCodeOfFrame(f.count, r, d);
    }
    recIn = recInText.empty() ? unset() : parseTimeCode(recInText, r, d, 0, 0.0f);
    recOut = recOutText.empty() ? unset() : parseTimeCode(recOutText, r, d, 0, 0.0f);
    timesResolved = true;
}
