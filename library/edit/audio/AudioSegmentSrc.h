// Audio segment sources: the compressed audio frames of one span of one audio stream, one
// frame per fill, in the unit buffer of the segment base. The kinds are the MPEG audio source
// (Layers I and II, copied or re-coded, MpaSegmentSrc.h), the silent source (BlankMpaSegSrc.h),
// the Layer III source (MP3SegmentSrc.h) and the AC-3 source (AC3SegmentSrc.h).
//
// A unit is one whole frame: `unitSize` bytes, `unitPTS` its presentation time in 90 kHz
// ticks. Time stamps are unfolded: they keep increasing across the 33-bit wrap on the line of
// `startPTS`, so spans and gains are plain signed arithmetic.
//
// Timing shared by the kinds:
// - frame k of a run lies floor(k x samples x 90000 / frequency) ticks after its origin
//   (64-bit integers, no drift);
// - an elementary stream's origin is its first frame: after a seek, k is the distance from the
//   first frame's position in mean frame lengths, rounded; bytes passed over between frames
//   count as the frames they held;
// - a systems stream's first frame after a warm-up takes the time stamp of the last frame at
//   or before it that carries its packet's stamp (at most 1 MiB back) plus one frame per
//   frame between; later frames take their packet's stamp when they carry it (they are the
//   first frame that starts in a unit with a PTS, as noted by the bit stream while it read),
//   else count on.
//
// Frames are found by the bit stream's validated search from the byte after the previous
// frame; bytes passed over push one warning "Broken MPEG." (operation "fill").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/audio/AudioParams.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "edit/segment/SegmentSrc.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "kernel/Offset.h"

class QKZ_AudioSegmentSrc : public QKZ_SegmentSrc {
public:
    // Transition type codes that scale the sound.
    static constexpr int kFadeIn = 5;
    static constexpr int kFadeOut = 6;

    // The first name the file-name factory yields for a name, or the name itself.
    static std::string resolveName(const std::string& name);

    // Open nothing: the kind's warm-up opens the input. A target bit rate of 0 or less keeps
    // the stream's.
    QKZ_AudioSegmentSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                        const QKZ_TCFrameRate* rate, int32_t targetBitRate);
    QKZ_AudioSegmentSrc(const std::string& fileName, int transitionType, const TimeCode& in, const TimeCode& out,
                        const QKZ_TCFrameRate* rate, int32_t targetBitRate);
    ~QKZ_AudioSegmentSrc() override;

    // Closes the streams and clears `warmedUp`; the next fill warms up again from IN.
    void release() override;
    // Payload bytes read from the audio stream so far; 0 without one.
    int64_t inputPosition() override;
    // The audio stream's file name; empty without one.
    const std::string& getFileName() override;

    // Whether the source is silence that stands for sound a line lacks (no input of its own).
    virtual bool isSilence() const { return false; }
    // Whether the source can shape silent frames after its input: false here.
    virtual bool hasSilenceTemplate() const { return false; }
    // Continues the sound with silent frames up to OUT when the input ends first; the kinds
    // that can shape silence do, the others ignore it.
    virtual void setPadWithSilence(bool) {}
    // The unit filled last is not written (the editor leaves out a frame that starts before the
    // sound's place): the next fill delivers the unit after it. A kind whose units carry data
    // of the units after them takes that data back first.
    virtual void dropUnit() { requestUnit(); }
    // A GOP-accurate edit cuts the sound at its video's IN (`in`, and `placement` for a span on
    // its source's own stamps) without a warm-up at its own IN first: true when the kind does
    // so and that warm-up succeeded (its records dropped otherwise). A false answer leaves IN,
    // the placement and the padding as they were and the source not warmed; the kinds that
    // cannot warm that way (here) answer false at once.
    virtual bool warmUpAtVideoIn(const TimeCode& in, const QKZ_SplicePlacement& placement);

    std::string fileName;  // as given
    std::string openName;  // the first name the file-name factory yields for it
    std::unique_ptr<QKZ_VidRdBS> videoBS;
    std::unique_ptr<QKZ_AudRdBS> audioBS;
    QKZ_AudNavHndle audNav;  // held only during the warm-up
    QKZ_AudioParams audioParams;
    std::unique_ptr<QKZ_MemWtBS> unitWriter;
    int framesSincePTS = 0;     // frames since the last frame that carried its packet's stamp
    int64_t lastPacketPTS = 0;  // that stamp, unfolded
    int transitionType = 0;
    int64_t silenceStart = 0;   // origin of the silent frames (ticks)
    bool firstFill = true;      // the next frame is the first after a warm-up

    // Places the next warm-up's span on the source's own stamps, for a span after a splice
    // whose clock restarted: IN and OUT become the placement's start and end, and the first
    // frame is searched from its byte on (-1: by the navigator); where that search crosses the
    // splice, it starts at the first frame stamped on the clock after it. A placement that is
    // not placed clears it. A placed start the splice's clock puts before 0 (the piece's stamps
    // ran through the 33-bit wrap) moves, with its end, one period on.
    void placeOnStamps(const QKZ_SplicePlacement& p);
    // The placement the next warm-up takes (placeOnStamps).
    const QKZ_SplicePlacement& getPlacement() const { return placement; }
    // Asks the source for one frame more on either side of its span, for a caller that chooses
    // the frames itself (the editor keeps the output's sound as long as its pictures): the
    // limits become IN less a frame and OUT plus a frame (and the tolerance). Kept across
    // warm-ups; widenSpan applies it again after IN or OUT moved.
    void setSpanSlack(bool on) {
        spanSlack = on;
        widenSpan();
    }
    // The limits from IN and OUT as they stand, widened when asked for; before a warm-up (no
    // frame duration yet) nothing changes.
    void widenSpan();
    // OUT of a placed span moved to `end` (ticks of the source) as it stands: the stamps after
    // a splice may lie before the source's first, which a time code cannot name.
    void placeEnd(int64_t end) {
        if (placedStart >= 0) end = unfold(end, placedStart);
        placedEnd = end;
        endPTS = end;
        endLimit = end - kPtsTolerance;
        widenSpan();
    }

protected:
    // The start every kind's fill shares: the warm-up on the first call, the end of the span
    // after it. 1: a unit is wanted and the span goes on; 0: no unit is wanted (the fill answers
    // true); -1: the warm-up failed or the span has ended (the fill answers false).
    int fillStart();
    // Fills units from the cursor until one starts at or after the span's start and, with
    // `withinEnd`, while each still ends within the span: whether the last fill succeeded.
    bool fillToStart(bool withinEnd);
    // Called by fillToStart before each fill: a kind that writes units of its own (silence)
    // may count on, without writing them, the units before `limit` that the skip would pass
    // over, as long as each would end within the span; it writes the last of them itself.
    virtual void passSilenceBefore(int64_t) {}
    // The end of a silent kind's warm-up: the first unit filled at once; false with the record
    // `failure` (class cls) when it cannot be, or when anything since `mark` failed.
    bool firstSilentFill(const char* failure, const char* cls, QKZ_ErrorMark& mark);
    // The span of a silent kind, which has no stream: IN and OUT with the time codes counted
    // from 00:00:00:00, a start before 0 moved to 0, the span widened.
    void setSilentSpan();
    // Drops the streams and the navigator.
    void dropStreams();
    // warmUpAtVideoIn for the kinds that warm that way: the warm-up at `in` and `placement`,
    // or, when it fails, its records dropped and IN and the placement restored.
    bool warmUpInsteadAt(const TimeCode& in, const QKZ_SplicePlacement& placement);
    // How a frame search reads a file: each frame is confirmed by the header after it, which in
    // a multiplex may lie a window or more ahead, so the window left is kept and the step back
    // reads nothing again; once a run has moved on kLongReadAfter bytes from where it began
    // (beginRun), it reads in large blocks, which the pictures' reader of a multiplex then
    // takes from it. Nothing for an input that is not a file.
    void setUpFileReading();
    // Sets the file filler's long read size once the run has moved on kLongReadAfter bytes
    // from longReadFrom (-1 once set, or before a run began).
    void readLongOnceMovedOn();
    static constexpr int64_t kLongReadAfter = 2 * 1024 * 1024;
    int64_t longReadFrom = -1;
    // The frame rate and first time stamp of the warm-up: a video stream over the same input
    // when there is one (its records are dropped), else the audio stream's first stamp.
    void takeOrigin();
    // Frame timing for frames of `samples` samples at `frequency` Hz (both above 0).
    void setFrameGrid(int samples, int frequency);
    // floor(k x samples x 90000 / frequency).
    int64_t gridTicks(int64_t k) const;
    // Replaces the unit buffer and writer when `bytes` + 10 exceeds the capacity; false when
    // `bytes` exceeds `maxBytes` (nothing changed).
    bool ensureCapacity(int32_t bytes, int32_t maxBytes);
    // The stamp unfolded next to `near`.
    static int64_t unfold(int64_t stamp, int64_t near);
    // Positions the stream a second before `startPTS` (not before `firstPTS`) through an audio
    // navigator, or at its start when the stream has none. False, with the streams dropped,
    // when the navigator finds no place (a record of class cls), or when there is none and
    // the warm-up's `mark` has seen records. A placed span (placeOnStamps) takes its stamps
    // and, given a byte to search from, the first frame from there instead.
    bool seekBeforeStart(const char* cls, QKZ_ErrorMark& mark);
    // The first steps of a kind's warm-up: opens the stream `open` makes, takes the origin and
    // reads the stream's parameters into audioParams and sourceBitRate. False, with the streams
    // dropped, when the file does not open ("Cannot open file NAME as <kindText>.", an error
    // of class cls) or its parameters do not parse or `usable` refuses them ("Failed to parse
    // <streamText> NAME.", a warning).
    bool openAndReadParams(const std::function<std::unique_ptr<QKZ_AudRdBS>()>& open, const char* cls,
                           const std::string& kindText, const std::string& streamText,
                           bool (*usable)(const QKZ_AudioParams&));
    // The last steps of a kind's warm-up before its first frames are read: the stream placed
    // before the start (seekBeforeStart), the span widened, the run begun, the source warm and
    // its first stamp set. False as seekBeforeStart.
    bool startSpan(const char* cls, QKZ_ErrorMark& mark);
    bool spanSlack = false;
    int64_t placedStart = -1;
    int64_t placedEnd = -1;
    int64_t placedFrom = -1;
    QKZ_SplicePlacement placement;
    // The first frame at or after `placedFrom` that belongs to the piece after the splice:
    // the first frame on the clock after it that a stamp of its own times. Null when none.
    QKZ_Offset firstFrameAfterSplice();
    // Notes the number of the frame the navigator answered (`audNav`, elementary streams whose
    // bit rate changes), for the first frame's time: mean frame lengths cannot count them.
    void noteSeekFrame(const QKZ_Offset& loc);
    int64_t seekFrame = -1;     // that number; -1 none
    int64_t seekFramePos = -1;  // where that frame starts
    // Starts a run of frames where the warm-up positioned the stream: the next frame is timed
    // as the first after a seek.
    void beginRun();
    // The next frame from the end of the previous one. Sets `unitPTS` and warns about bytes
    // passed over (class cls). Null at the end of the input; the cursor stands on the frame.
    QKZ_Offset nextFrame(const char* cls);
    // Whether a frame of the stream's kind starts right at the cursor, following the last
    // header read (`lastHeader`): the validated search needs the header after a frame, so
    // it would lose the frame before a damaged one.
    virtual bool frameStartsHere() = 0;
    // The four bytes at the cursor, which stays where it is (a header may straddle two
    // packets). False when the data end first.
    bool peekHeader(uint8_t bytes[4]);
    // The same for n bytes (1 to 8).
    bool peekBytes(uint8_t* bytes, int n);
    // frameStartsHere for MPEG audio: a header with the sync word, ID, layer and sampling
    // frequency of the last one read (`lastHeader`, as the header's bits) and a usable bit rate.
    bool mpegFrameStartsHere();
    // Notes where the frame just read ends (the cursor).
    void frameDone();

    int32_t frameSamples = 0;
    int32_t frameFrequency = 0;
    double meanFrameBytes = 0.0;
    int64_t firstFramePos = 0;    // elementary streams: the first frame's position
    int64_t frameIndex = 0;       // elementary streams: k of the frame delivered last
    bool elementary = true;
    QKZ_Offset runEnd;            // where the last frame read ended; null before the first
    uint32_t lastHeader = 0;      // the kind's summary of the last header read; 0 none
    int64_t seekTime = 0;         // time the warm-up sought (unfolded)
    int64_t lastFramePos = -1;    // systems streams: where the frame delivered last starts

public:
    // Systems streams joined from recordings (by cat, or spliced) whose stamps start again at
    // each joint: the pictures are numbered by their count through a joint, and so is the
    // sound. `jointShift` is what the joints met since the warm-up add to the source's own
    // stamps (unitPTS = stamp - jointShift), measured on the pictures' stamps at each joint;
    // `unitAfterJoint` marks the first unit stamped after one, whose place the caller may judge
    // again (the pieces of a recording each hold a little more or less sound than pictures).
    // The units' stamps never go back: the MPEG audio and AC-3 kinds step over the frames after
    // a joint that it stamps at or before the unit delivered before it.
    int64_t jointShift = 0;
    bool unitAfterJoint = false;
    // How much later than its stamp the caller placed the segment's first unit (ticks; the
    // caller sets it): a kind that judges a joint's frames itself (Layer III) judges them
    // against the line the frames are placed on, as the caller would.
    double lineOffset = 0.0;
    // One frame of look-ahead: whether the frame after the current unit is the first after a
    // joint, and then the stamp it will take (on the pictures' count, as unitPTS), so that the
    // caller can leave out the current unit (the last of its piece) where the next one would
    // overlap it. Reads no further than the next frame's header, which the next fill starts
    // from; false for elementary streams, after anything but a frame read whole, and for a
    // frame stamped at or before the current unit (the fill steps over it).
    bool nextUnitAfterJoint(int64_t& stamp);

protected:
    // The same whatever the stamp: Layer III judges the frames of a joint itself.
    bool frameAfterJoint(int64_t& stamp);
    // At the sound's joint near the byte `position`: the jump of the pictures' stamps there
    // beyond one frame period after the last picture before it (ticks), from the GOPs around
    // it. False when no picture joint lies near.
    // `lost`: the pictures' packets went missing there, and their stamps step on by whole
    // periods, no more than kMaxLostPictures: the video source counts those pictures as lost
    // whole and keeps their places empty.
    bool pictureJointShift(int64_t position, int64_t& jump, bool& lost);
    static constexpr int kMaxLostPictures = 60;
    // Whether a stamp of the sound that is not where the frames' count puts it (`expected`), at
    // the frame at byte `position`, is a joint rather than damage: the pictures' stamps jump
    // there too (`jump`, pictureJointShift). A step back, or on by more than a second, needs
    // only that; a shorter step on (a recorder that paused) is sound lost with damage unless
    // the pictures step on by about as much.
    // A step on that the pictures' stamps make where their transport packets went missing (a
    // hole in the reception, `lost` of pictureJointShift) is damage, not a joint: the pictures
    // keep the time lost as empty places, and so does the sound.
    bool confirmedJoint(int64_t stamp, int64_t expected, int64_t position, int64_t& jump);
    std::unique_ptr<QKZ_VidRdBS> jointVideo;  // the pictures' stream, opened at the first joint
    // pictureJointShift at a sound joint seen ahead, kept for the fill that reaches it.
    bool jointShiftAt(int64_t position, int64_t& jump, bool& lost);
    int64_t aheadPosition = -1;
    int64_t aheadJump = 0;
    bool aheadLost = false;
    bool aheadFound = false;

private:
    // Payload bytes between two places of the stream (the cursor is left on `to`).
    int64_t bytesBetween(const QKZ_Offset& from, const QKZ_Offset& to);
    void stampSystems(const QKZ_Offset& loc);
};

// Handles: QKZ_AudSegSrcHndle (SegmentSrc.h) is the editor's audio handle.
class QKZ_MpaSegmentSrc;
class QKZ_AC3SegmentSrc;
class QKZ_BlankMpaSegSrc;
using QKZ_MpaSegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_MpaSegmentSrc, QKZ_AudSegSrcHndle>;
using QKZ_AC3SegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_AC3SegmentSrc, QKZ_AudSegSrcHndle>;
using QKZ_BlankMpaSegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_BlankMpaSegSrc, QKZ_AudSegSrcHndle>;

// The source for the audio of a file: MPEG audio Layer I or II gives a QKZ_MpaSegmentSrc, Layer
// III a QKZ_MP3SegmentSrc (MP3SegmentSrc.h), AC-3 a QKZ_AC3SegmentSrc (the last two at the
// video's frame rate and the stream's bit rate). The empty handle when the file has no audio
// (createAudRdBS's record stays) or its parameters cannot be read. A file-name range opens its
// first file.
QKZ_AudSegSrcHndle createAudioSegSrc(const std::string& fileName, int transitionType, const TimeCode& in,
                                     const TimeCode& out, const QKZ_TCFrameRate* rate, int32_t targetBitRate);
QKZ_AudSegSrcHndle createAudioSegSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                     const QKZ_TCFrameRate* rate, int32_t targetBitRate);
// An AC-3 source at the video's frame rate, for a file whose audio is known to be AC-3.
QKZ_AudSegSrcHndle createAC3SegSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out);
// The editor's audio maker: FADE_IN and FADE_OUT keep their type and the rate record; every
// other type makes a plain copy source without a rate record. Target bit rate 0.
QKZ_AudSegSrcHndle makeAudioSegSrc(const std::string& fileName, const int32_t& transitionType, const TimeCode& in,
                                   const TimeCode& out, const QKZ_TCFrameRate* rate);
