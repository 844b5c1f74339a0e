// The output's sound as one unbroken line of audio frames that keeps as long as its pictures
// across any number of joins (frame-accurate edits).
//
// Every audio segment is chosen by whole frames so that the running total of audio duration
// tracks the running total of video duration: the error left at one join is carried into the
// next segment, never reset. A segment starts at the source frame nearest to the instant its
// pictures show at the point the line has reached (up to half a frame before or after its
// first picture), and ends with the frame that leaves the line within half a frame of its
// pictures' end. Units are stamped one after the other (stamp = previous + duration), so the
// residual offset shows in the stamps relative to the pictures, never as a gap. Elementary
// audio outputs carry the same frames as the multiplexed ones, since nothing here depends on
// the output.
//
// Times on the line are 90 kHz ticks from the output's first picture, held as doubles so that a
// frame of 44.1 kHz sound (2351.02 ticks) adds no rounding; a stamp is the line's time rounded
// down. A segment's span is its source's IN to OUT (`getStartPTS`, `getEndPTS`): the span of its
// pictures for an entry with video, the span of a silent entry's pictures for black, stills and
// transitions.
#pragma once

#include <cstdint>

class QKZ_AudioSegmentSrc;

namespace qkz_editor {

class AudioLine {
public:
    // An empty line: no frame, no segment.
    void reset();

    // A segment begins on the line. `videoStart`: the line time at which its pictures start
    // (ticks from the first picture), or below 0 for a segment without pictures of its own,
    // which follows the previous segment's span. The source must be warmed up with its span
    // widened (QKZ_AudioSegmentSrc::setSpanSlack), so that the frame a frame before IN and the
    // frame past OUT are there to choose.
    void beginSegment(const QKZ_AudioSegmentSrc& source, double videoStart);

    // Whether the source's current unit lies before the frame the segment starts with: the
    // caller drops it and fills again. Only the segment's first unit is asked.
    bool beforeStart(const QKZ_AudioSegmentSrc& source) const;

    // Whether the source's current unit would carry the line past its pictures' end by more
    // than half a frame: the segment ends before it.
    bool pastEnd(const QKZ_AudioSegmentSrc& source) const;

    // The source's current unit goes onto the line (after beforeStart and pastEnd said no): its
    // line time, in whole ticks from the first picture. A first unit that lies more than half a
    // frame after the point the segment wanted (its sound begins after its pictures) moves the
    // line on by the frames it misses, which leaves a gap in the stamps there.
    int64_t place(const QKZ_AudioSegmentSrc& source);

    // Line time (ticks) the frames written so far reach.
    double end() const { return lineEnd; }
    // Frames on the line.
    int64_t frames() const { return frameCount; }
    // Whether a segment is open (beginSegment without a later reset).
    bool active() const { return open; }

private:
    // Where the open segment's pictures end on the line.
    double targetEnd(const QKZ_AudioSegmentSrc& source) const;

    double lineEnd = 0.0;       // end of the last frame placed
    double spanEnd = 0.0;       // end of the last segment's pictures
    double segmentStart = 0.0;  // the open segment's pictures' start
    double wantedAt = 0.0;      // source stamp the segment's first frame should start at
    int64_t frameCount = 0;
    bool first = true;          // the open segment has placed no frame yet
    bool open = false;
};

}  // namespace qkz_editor
