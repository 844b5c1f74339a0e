#include "edit/editor/AudioLine.h"

#include <cmath>

#include "edit/audio/AudioSegmentSrc.h"

namespace qkz_editor {

namespace {

// Half a tick: line times are exact, stamps and spans whole ticks.
constexpr double kSlack = 0.5;

}  // namespace

void AudioLine::reset() { *this = AudioLine(); }

double AudioLine::targetEnd(const QKZ_AudioSegmentSrc& source) const {
    return segmentStart + double(source.getEndPTS() - source.getStartPTS());
}

void AudioLine::beginSegment(const QKZ_AudioSegmentSrc& source, double videoStart) {
    const double frame = source.unitTicks;
    segmentStart = videoStart >= 0.0 ? videoStart : spanEnd;
    double ahead = lineEnd - segmentStart;
    if (frame > 0.0 && ahead < -frame / 2.0 - kSlack) {
        // Pictures with no sound of their own before this segment (a video-only entry): the
        // line moves on to them.
        const double missed = std::round(-ahead / frame);
        lineEnd += missed * frame;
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

int64_t AudioLine::place(const QKZ_AudioSegmentSrc& source) {
    const double frame = source.unitTicks;
    if (open && first && frame > 0.0) {
        const double late = double(source.unitPTS) - wantedAt;
        if (late > frame / 2.0 + kSlack) lineEnd += std::round(late / frame) * frame;
    }
    first = false;
    if (open) spanEnd = targetEnd(source);
    const int64_t at = int64_t(std::floor(lineEnd + 1e-6));
    lineEnd += frame;
    ++frameCount;
    return at;
}

}  // namespace qkz_editor
