#include "edit/editor/AudioLine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decode/mpeg/AudioFrameLength.h"
#include "edit/audio/AudioSegmentSrc.h"
#include "edit/audio/SilentAC3Frame.h"

namespace qkz_editor {

namespace {

// Half a tick: line times are exact, stamps and spans whole ticks.
constexpr double kSlack = 0.5;

// Whether the source's current unit is a Layer III frame: its main data may lie in the frames
// before it, so none may be left out or put before it inside a run.
bool layerThree(const QKZ_AudioSegmentSrc& source) {
    const uint8_t* unit = source.unitBuffer.get();
    return unit && source.unitSize >= 4 && unit[0] == 0xFF && ((unit[1] >> 1) & 3) == 1;
}

}  // namespace

void AudioLine::reset() { *this = AudioLine(); }

double AudioLine::targetEnd(const QKZ_AudioSegmentSrc& source) const {
    return segmentStart + double(source.getEndPTS() - source.getStartPTS());
}

void AudioLine::beginSegment(const QKZ_AudioSegmentSrc& source, double videoStart) {
    const double frame = source.unitTicks;
    segmentStart = videoStart >= 0.0 ? videoStart : spanEnd;
    double ahead = lineEnd - segmentStart;
    owed = 0;
    silentCount = 0;
    silenceAsked = false;
    if (frame > 0.0 && ahead < -frame / 2.0 - kSlack) {
        // Pictures with no sound of their own before this segment (a video-only entry): silent
        // frames fill them, and the segment starts where they end.
        const double missed = std::round(-ahead / frame);
        owed = int64_t(missed);
        ahead += missed * frame;
    }
    // Where the line stands relative to the pictures, the segment's sound starts in its source.
    wantedAt = double(source.getStartPTS()) + ahead;
    spanEnd = targetEnd(source);
    first = true;
    open = true;
}

bool AudioLine::beforeStart(const QKZ_AudioSegmentSrc& source) const {
    if (!open || !first) return false;
    // The frame whose start lies nearest the wanted instant is the first; one before it goes.
    return double(source.unitPTS) < wantedAt - source.unitTicks / 2.0 - kSlack;
}

bool AudioLine::pastEnd(const QKZ_AudioSegmentSrc& source) const {
    if (!open) return false;
    const double frame = source.unitTicks;
    return lineEnd + frame - targetEnd(source) > frame / 2.0 + kSlack;
}

int64_t AudioLine::place(QKZ_AudioSegmentSrc& source) {
    const double frame = source.unitTicks;
    if (owed > 0) {
        // Silence that could not be shaped: the line moves on, a gap in the stamps.
        lineEnd += double(owed) * frame;
        owed = 0;
    }
    if (first && open) source.lineOffset = stampError(source);
    first = false;
    atJoint = false;
    if (open) spanEnd = targetEnd(source);
    keepForm(source);
    const int64_t at = int64_t(std::floor(lineEnd + 1e-6));
    lineEnd += frame;
    ++frameCount;
    return at;
}

void AudioLine::keepForm(const QKZ_AudioSegmentSrc& source) {
    if (source.unitSize <= 0 || !source.unitBuffer) return;
    std::memset(form, 0, sizeof form);
    std::memcpy(form, source.unitBuffer.get(), size_t(std::min<int32_t>(source.unitSize, kFormBytes)));
    lastPts = source.unitPTS;
    placedAny = true;
}

bool AudioLine::tailPossible(const QKZ_AudioSegmentSrc& source) const {
    if (!placedAny || held.active || source.unitTicks <= 0.0 || !source.unitBuffer) return false;
    const int32_t length = silentFrame(form, kFormBytes, true, nullptr, 0);
    return length > 0 && length <= source.unitCapacity;
}

bool AudioLine::owesTail(const QKZ_AudioSegmentSrc& source, double pictures) const {
    const double frame = source.unitTicks;
    return tailPossible(source) && lineEnd + frame - pictures <= frame / 2.0 + kSlack;
}

bool AudioLine::holdForSilence(QKZ_AudioSegmentSrc& source) {
    if (!open || !first || held.active || silenceAsked) return false;
    silenceAsked = true;
    const double frame = source.unitTicks;
    if (frame <= 0.0) return false;
    const double late = double(source.unitPTS) - wantedAt;
    if (late > frame / 2.0 + kSlack) owed += int64_t(std::round(late / frame));
    return holdUnit(source);
}

double AudioLine::stampError(const QKZ_AudioSegmentSrc& source) const {
    return lineEnd - (segmentStart + double(source.unitPTS - source.getStartPTS()));
}

bool AudioLine::overlapsAtJoint(const QKZ_AudioSegmentSrc& source) {
    if (source.unitAfterJoint && !layerThree(source)) atJoint = true;
    if (!open || first || !atJoint) return false;
    return stampError(source) > source.unitTicks / 2.0 + kSlack;
}

bool AudioLine::overrunsJoint(QKZ_AudioSegmentSrc& source) const {
    if (!open || first || atJoint || layerThree(source)) return false;
    int64_t next = 0;
    // A joint past the segment's end is not the segment's: its last frame stays.
    if (!source.nextUnitAfterJoint(next) || next >= source.getEndPTS()) return false;
    const double frame = source.unitTicks;
    const double overlap = lineEnd + frame - (segmentStart + double(next - source.getStartPTS()));
    return overlap > frame / 2.0 + kSlack;
}

bool AudioLine::holdAtJoint(QKZ_AudioSegmentSrc& source) {
    if (!open || first || !atJoint || held.active) return false;
    atJoint = false;
    const double frame = source.unitTicks;
    const double late = -stampError(source);
    if (frame <= 0.0 || late <= frame / 2.0 + kSlack) return false;
    owed = int64_t(std::round(late / frame));
    return holdUnit(source);
}

bool AudioLine::holdAtGap(QKZ_AudioSegmentSrc& source) {
    if (!open || first || held.active || source.unitAfterJoint || layerThree(source)) return false;
    const double frame = source.unitTicks;
    if (frame <= 0.0) return false;
    const double gap = double(source.unitPTS - lastPts) - frame;
    if (gap <= frame / 2.0 + kSlack || gap > kMaxGapTicks) return false;
    const double room = std::floor((targetEnd(source) - lineEnd) / frame + 0.5);
    owed = int64_t(std::max(0.0, std::min(std::round(gap / frame), room)));
    return holdUnit(source);
}

bool AudioLine::holdUnit(QKZ_AudioSegmentSrc& source) {
    if (owed <= 0 || source.unitSize < 4) return false;
    const uint8_t* unit = source.unitBuffer.get();
    // Room for the padded frame too (the slot of Layer I is 4 bytes).
    const int32_t length = silentFrame(unit, source.unitSize, true, nullptr, 0);
    if (length == 0 || length > source.unitCapacity) return false;
    std::memset(form, 0, sizeof form);
    std::memcpy(form, unit, size_t(std::min<int32_t>(source.unitSize, kFormBytes)));
    paddingResidue = 0;
    held.bytes.assign(unit, unit + source.unitSize);
    held.pts = source.unitPTS;
    held.dts = source.unitDTS;
    held.active = true;
    return true;
}

int64_t AudioLine::placeSilence(QKZ_AudioSegmentSrc& source) {
    const double frame = source.unitTicks;
    // Padding as the stream's own frames have it, so that the silence keeps the bit rate.
    const int layer = (form[1] >> 1) & 3, id = (form[1] >> 3) & 1;
    const int64_t rate = QKZ_AudioTables::mpaBitRate[layer + 3 * id][form[2] >> 4];
    const int64_t frequency = QKZ_AudioTables::mpaSamplingFrequency[id][(form[2] >> 2) & 3];
    bool padded = false;
    if (form[0] == 0xFF && silentCount > 0 && frequency > 0) {
        // Slots a frame: 12 of 4 bytes in Layer I, 144 bytes in Layer II and III, 72 in Layer III
        // at the lower sampling frequencies.
        const int64_t slots = layer == 3 ? 12 * rate : layer == 1 && id == 0 ? 72 * rate : 144 * rate;
        paddingResidue += slots % frequency;
        padded = paddingResidue >= frequency;
        if (padded) paddingResidue -= frequency;
    }
    source.unitSize = silentFrame(form, kFormBytes, padded, source.unitBuffer.get(), source.unitCapacity);
    if (held.active) {
        source.unitPTS = source.unitDTS = held.pts - int64_t(std::llround(double(owed) * frame));
        --owed;
    } else {
        lastPts += int64_t(std::llround(frame));
        source.unitPTS = source.unitDTS = lastPts;
    }
    source.unitWanted = false;
    ++silentCount;
    const int64_t at = int64_t(std::floor(lineEnd + 1e-6));
    lineEnd += frame;
    ++frameCount;
    return at;
}

void AudioLine::restoreHeld(QKZ_AudioSegmentSrc& source) {
    if (!held.active) return;
    std::memcpy(source.unitBuffer.get(), held.bytes.data(), held.bytes.size());
    source.unitSize = int32_t(held.bytes.size());
    source.unitPTS = held.pts;
    source.unitDTS = held.dts;
    source.unitWanted = false;
    held.active = false;
}

int32_t silentFrame(const uint8_t* frame, int32_t size, bool padded, uint8_t* out, int32_t capacity) {
    if (size < 4) return 0;
    if (frame[0] == 0x0B && frame[1] == 0x77) return qkz_audio::silentAC3Frame(frame, size, out, capacity);
    return silentMpaFrame(frame, padded, out, capacity);
}

int32_t silentMpaFrame(const uint8_t* frame, bool padded, uint8_t* out, int32_t capacity) {
    const int layer = (frame[1] >> 1) & 3;
    const int rateIndex = frame[2] >> 4, samplingCode = (frame[2] >> 2) & 3;
    if (frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0 || layer == 0 || rateIndex == 0 || rateIndex == 15 ||
        samplingCode == 3)
        return 0;
    // No CRC word: with every allocation zero there is nothing it would guard. Layer III's side
    // information is all zero too: main_data_begin 0 (the frame takes nothing from the
    // reservoir, and the next segment's first frame starts its own at 0), no main data.
    const uint8_t header[4] = {0xFF, uint8_t(frame[1] | 1), uint8_t((frame[2] & ~2) | (padded ? 2 : 0)), frame[3]};
    const int length = qkz_hdr::mpaFrameLengthFromHeader(header + 1);
    if (length <= 4) return 0;
    if (out) {
        if (length > capacity) return 0;
        std::memcpy(out, header, sizeof header);
        std::memset(out + sizeof header, 0, size_t(length) - sizeof header);
    }
    return length;
}

}  // namespace qkz_editor
