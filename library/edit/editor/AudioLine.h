// The output's sound as one unbroken line of audio frames that keeps as long as its pictures
// across any number of joins, in frame- and GOP-accurate edits alike.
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
#include <vector>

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

    // The source's current unit goes onto the line (after beforeStart and pastEnd said no, and
    // the silence owed before it went out): its line time, in whole ticks from the first
    // picture. The segment's first unit tells the source how much later than its stamp it lies
    // (QKZ_AudioSegmentSrc::lineOffset).
    int64_t place(QKZ_AudioSegmentSrc& source);

    // Silence before a segment's first frame: pictures with no sound of their own before it (a
    // video-only entry, the start of the output) and a first frame that lies more than half a
    // frame after the point the segment wanted (sound that begins after its pictures in its
    // file) owe whole silent frames, so that the sound still lasts as long as the pictures.
    // Asked once the first unit is known; true when silent frames go out before it: the unit's
    // bytes are kept aside while the source's unit buffer carries the silent frames, until
    // restoreHeld. Sound of a form no silent frame can be shaped in (free format) moves the line
    // on instead, which leaves a gap in the stamps there.
    bool holdForSilence(QKZ_AudioSegmentSrc& source);
    // Joints of a recording inside the open segment (QKZ_AudioSegmentSrc::unitAfterJoint): the
    // pieces each hold a little more or less sound than pictures, so the first unit after a
    // joint is placed again by its stamp, as a segment's first is. overlapsAtJoint: the unit
    // starts more than half a frame before the line's end (the sound of the piece before ran
    // on past its pictures); the caller drops it and fills again. holdAtJoint: it starts more
    // than half a frame after; silent frames fill up to it, as holdForSilence's do.
    bool overlapsAtJoint(const QKZ_AudioSegmentSrc& source);
    // The same judged one frame ahead (QKZ_AudioSegmentSrc::nextUnitAfterJoint): the source's
    // current unit is its piece's last and the next piece's first would start more than half a
    // frame before the line's end after it, so the piece's own last frame is the one that goes
    // (the caller drops it and fills again), and the next piece's sound keeps its start.
    bool overrunsJoint(QKZ_AudioSegmentSrc& source) const;
    bool holdAtJoint(QKZ_AudioSegmentSrc& source);
    // Frames lost inside a piece (damage; not a joint, where the pictures' stamps jump too):
    // the source's current unit is stamped more than half a frame after the end of the frame
    // placed before it, so silent frames fill the place of those lost, as holdForSilence's do,
    // and the sound after keeps its place; no more than the segment's pictures leave room for,
    // and none across a gap longer than kMaxGapTicks (stamps that damage made up). Layer III
    // sources fill their own (QKZ_MP3SegmentSrc).
    bool holdAtGap(QKZ_AudioSegmentSrc& source);
    static constexpr double kMaxGapTicks = 10.0 * 90000.0;
    // Whether a unit is kept aside; whether silent frames are still owed before it.
    bool holding() const { return held.active; }
    bool silenceOwed() const { return owed > 0; }
    // The next silent frame goes into the source's unit buffer, onto the line: its line time.
    // Without a unit held, the frame follows the last one placed (silence after the last sound).
    int64_t placeSilence(QKZ_AudioSegmentSrc& source);

    // Silence after the list's last sound: whether a silent frame is owed now that the pictures
    // filled reach `pictures` (line time), that is whether one more frame leaves the line within
    // half a frame past them. False when no frame has been placed or its form has no silence.
    // `source` is the last segment's, ended: its unit buffer carries the frame.
    bool owesTail(const QKZ_AudioSegmentSrc& source, double pictures) const;
    // Whether silent frames can follow the last frame placed at all.
    bool tailPossible(const QKZ_AudioSegmentSrc& source) const;
    // The unit kept aside goes back into the source's unit buffer (to be placed as usual).
    void restoreHeld(QKZ_AudioSegmentSrc& source);

    // Line time (ticks) the frames written so far reach.
    double end() const { return lineEnd; }
    // Frames on the line.
    int64_t frames() const { return frameCount; }
    // Whether a segment is open (beginSegment without a later reset).
    bool active() const { return open; }

private:
    // The source's current unit while silent frames take its place.
    struct Held {
        std::vector<uint8_t> bytes;
        int64_t pts = 0;
        int64_t dts = 0;
        bool active = false;
    };
    // Where the open segment's pictures end on the line.
    double targetEnd(const QKZ_AudioSegmentSrc& source) const;
    // How far the line's end lies after the place the source's current unit's stamp gives it
    // among the open segment's pictures (ticks).
    double stampError(const QKZ_AudioSegmentSrc& source) const;
    // The source's current unit is kept aside for the `owed` silent frames before it; false
    // when none is owed or its form has no silent frame.
    bool holdUnit(QKZ_AudioSegmentSrc& source);
    // The header of the source's current unit, the form silence after it takes.
    void keepForm(const QKZ_AudioSegmentSrc& source);

    // Room for the header fields a silent frame is shaped after (AC-3's reach the LFE flag).
    static constexpr int kFormBytes = 16;

    double lineEnd = 0.0;       // end of the last frame placed
    double spanEnd = 0.0;       // end of the last segment's pictures
    double segmentStart = 0.0;  // the open segment's pictures' start
    double wantedAt = 0.0;      // source stamp the segment's first frame should start at
    int64_t frameCount = 0;
    int64_t owed = 0;           // silent frames owed before the open segment's first frame
    int64_t silentCount = 0;    // silent frames placed before it
    Held held;
    uint8_t form[kFormBytes] = {};  // the header the silent frames are shaped after
    int64_t lastPts = 0;        // source stamp of the last frame placed
    bool placedAny = false;     // a frame of sound has been placed (its header is in `form`)
    int64_t paddingResidue = 0;
    bool first = true;          // the open segment has placed no frame yet
    bool silenceAsked = false;  // holdForSilence has judged the open segment's first unit
    bool atJoint = false;       // a unit after a joint waits to be placed
    bool open = false;
};

// Silent MPEG audio frames: the header of `frame` with no CRC word and the padding bit
// `padded`, every bit allocation zero (Layers I and II) or the side information all zero, so no
// main data and none taken from the reservoir (Layer III). The frame's length, or 0 for a
// header that is not one (free format, reserved fields). Written only when `capacity` holds it.
int32_t silentMpaFrame(const uint8_t* frame, bool padded, uint8_t* out, int32_t capacity);

// A silent frame of the form of `frame` (its first `size` bytes): MPEG audio as silentMpaFrame,
// AC-3 as qkz_audio::silentAC3Frame (which has no padding).
// Its length, or 0 when the form has no silent frame here.
int32_t silentFrame(const uint8_t* frame, int32_t size, bool padded, uint8_t* out, int32_t capacity);

}  // namespace qkz_editor
