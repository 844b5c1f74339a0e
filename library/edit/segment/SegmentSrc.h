// Segment sources: the producers of the elementary-stream units (coded pictures, audio frames,
// KLV items) of one span of one input, one unit at a time, and the counted handles the editor
// and the edit decision list share them through.
//
// Time between segment sources and packetizers is counted in 90 kHz ticks held in signed 64-bit
// integers. Source time stamps (`firstPTS`, a unit's stamp, `startPTS`) lie on the source's 33-bit
// clock: every difference or comparison of them goes through timeStampDiff (kernel/TimeStamp.h).
// `startPTS` and `endPTS` may lie past 2^33 - 1 for a source whose clock wraps inside the span;
// they are not folded. A unit whose stamp lies up to kPtsTolerance ticks before a span's start
// still belongs to the span (`startLimit`, `endLimit`).
//
// Unit hand-over, the contract between the editor, the sources and the packetizers:
//   1. A unit occupies the first `unitSize` bytes of `unitBuffer`, stamped `unitPTS`/`unitDTS`.
//   2. The editor calls fill() when the kind's "taken" flag is set; false ends the source.
//   3. fill() produces a new unit only while `unitWanted` is set and clears it when the unit is
//      in place; with `unitWanted` clear it returns true and leaves the current unit alone.
//   4. The packetizer calls requestUnit() once it has written the last byte of the unit.
//
// Segment sources are used on the main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "kernel/Handle.h"
#include "kernel/Log.h"
#include "kernel/TimeCode.h"

// Where a span cut after a splice (a clock that restarted or jumped) lies on its source's own
// clock, for the sources of the file's other streams: IN and OUT as the source's stamps (90 kHz
// ticks), and the file byte from which their first data are searched. When that search starts
// before the splice, `clockAfter` is the stamp the clock after the splice gives its instant and
// `clockBefore` the stamp the clock before it gives the pictures at the search byte; the data
// met on the way are told apart by walking their stamps in stream order (afterSplice).
struct QKZ_SplicePlacement {
    int64_t start = -1;       // IN; -1: the span is not placed
    int64_t end = -1;         // OUT
    int64_t searchFrom = -1;  // file byte; -1: searched by time
    int64_t clockAfter = -1;
    int64_t clockBefore = -1;
    // The source's own stamps less the stamps its time codes give (ticks): a source of the
    // same file moves its own OUT by it.
    int64_t shift = 0;

    bool placed() const { return start >= 0; }
    // Whether the search from `searchFrom` may meet data of the piece before the splice.
    bool crossesSplice() const { return searchFrom >= 0 && clockAfter >= 0 && clockBefore >= 0; }
    // One step of the walk over one stream's stamps (source ticks, 33-bit) in stream order
    // from the search byte: true when `stamp` lies on the clock after the splice, i.e. nearer
    // `clockAfter` than the clock before it runs at that point (`before`: the last stamp of
    // the piece before, -1 at the start). The walk's first stamp belongs to the piece before:
    // the search starts a second of pictures ahead of the splice, and a stream's stamps may
    // lag its pictures' by most of that where it lies in the multiplex. Always true when the
    // search does not cross.
    bool afterSplice(int64_t stamp, int64_t& before) const;
};

class QKZ_SegmentSrc {
public:
    // A unit stamped up to this many ticks before a span's start still belongs to the span.
    static constexpr int64_t kPtsTolerance = 50;

    // Sets IN, OUT and the target bit rate (bit/s; 0 or less keeps the source's), `unitWanted`
    // true, `segmentIndex` -1, `startTimeCode` 00:00:00:00, every other field 0 and creates the
    // log. A given rate record is copied to `frameRateSpec`, and one of kind 1 also sets
    // `frameRate`; then IN and OUT are converted (setSrcIn, setSrcOut), which needs a frame rate
    // above 0 and otherwise leaves the stamps 0 until the warm-up converts again.
    QKZ_SegmentSrc(const TimeCode& in, const TimeCode& out, const QKZ_TCFrameRate* rate, int32_t targetBitRate);
    QKZ_SegmentSrc(const QKZ_SegmentSrc&) = delete;
    QKZ_SegmentSrc& operator=(const QKZ_SegmentSrc&) = delete;

    // Frees the unit buffer and releases the log.
    virtual ~QKZ_SegmentSrc();
    // Opens the input, reads what the span needs, positions at IN and sets `warmedUp`. False
    // after pushing error records.
    virtual bool warmUp() = 0;
    // True in every segment source; no caller relies on it.
    virtual bool isReady();
    // Closes the input and clears `warmedUp`.
    virtual void release() = 0;
    // Produces the next unit (hand-over above); false once the span has no further unit, or on
    // an error (with records pushed).
    virtual bool fill() = 0;
    // The consumer has taken the current unit: sets `unitWanted`.
    virtual void requestUnit();
    // Bytes consumed from the input so far; 0 here.
    virtual int64_t inputPosition();
    // Name of the input file; here an empty string that lives as long as the program.
    virtual const std::string& getFileName();

    // IN (OUT) from a time code: the stamp is `firstPTS` plus the frame count from the stream's
    // first time code (or from 0 with `relativeTimeCodes`) times the exact frame period
    // (qkz_time::framesToTicks, so the 1001-based rates stay on their grid of 3003, 3753.75 and
    // 1501.5 ticks). Without `relativeTimeCodes`, a time code before `startTimeCode` is clamped
    // to it and the stamp to `firstPTS`. The limit is the stamp - kPtsTolerance. A `frameRate`
    // of 0 or less (or NaN) changes nothing.
    void setSrcIn(const TimeCode& in);
    void setSrcOut(const TimeCode& out);
    // IN for the next warm-up of a source whose warm-up converts IN itself (video, MPEG audio,
    // AC-3): kept even while `frameRate` is unknown, and converted at once when it is known.
    void setNextSrcIn(const TimeCode& in) {
        srcIn = in;
        setSrcIn(in);
    }
    // IN (OUT) from a stamp, the inverse: the time code is that of the frame
    // trunc(timeStampDiff(stamp, firstPTS) / period + 0.005) counted from `startTimeCode` (from 0
    // with `relativeTimeCodes`), with the drop-frame flag of the previous time code. Without
    // `relativeTimeCodes` a stamp before `firstPTS` clamps IN (OUT) to `startTimeCode` and
    // `firstPTS`. A `frameRate` of 0 or less (or NaN) changes nothing.
    void setStartPTS(const int64_t& stamp);
    void setEndPTS(const int64_t& stamp);

    const TimeCode& getSrcIn() const { return srcIn; }
    const TimeCode& getSrcOut() const { return srcOut; }
    int64_t getStartPTS() const { return startPTS; }
    int64_t getEndPTS() const { return endPTS; }
    int64_t getStartLimit() const { return startLimit; }
    int64_t getEndLimit() const { return endLimit; }

    // The unit buffer. `unitCapacity` bytes, owned; the kinds size it at warm-up.
    std::unique_ptr<uint8_t[]> unitBuffer;
    int32_t unitCapacity = 0;
    bool unitWanted = true;    // the consumer took the current unit; a new one is due
    int32_t unitSize = 0;      // bytes of the current unit
    int64_t unitPTS = 0;       // presentation stamp of the current unit (source time base)
    int64_t unitDTS = 0;       // decoding stamp (video); the audio kinds' frame time base
    int32_t unitCount = 0;     // units produced so far
    int64_t firstPTS = 0;      // first presentation stamp of the input stream
    int64_t firstDTS = 0;      // first decoding stamp of the input stream
    int64_t timeOffset = 0;    // ticks added to the unit stamps when written (audio delay)
    QKZ_TCFrameRate frameRateSpec;  // rate record given at construction; default {0, -1, drop}
    float frameRate = 0.0f;    // rate that time codes convert at; 0 until known
    double unitTicks = 0.0;    // one unit in 90 kHz ticks
    int32_t unitTicksInt = 0;  // the same as an integer
    int32_t sourceBitRate = 0;  // bit/s of the input stream
    int32_t targetBitRate = 0;  // bit/s wanted; 0 or less keeps the source's
    bool bitRateChanged = false;
    bool warmedUp = false;
    int32_t segmentIndex = -1;  // shared by the video and audio segments of one entry; -1 none
    bool relativeTimeCodes = false;  // IN and OUT count from the start of the stream
    TimeCode startTimeCode;     // time code of the input's first picture; set by the editor
    QKZ_StackLogHndle log;      // the source's own log, levels 0 to 2

protected:
    // Replaces the unit buffer by one of `capacity` bytes (at least 1), keeping the first
    // min(old, new) bytes when `keepContent` is set; the new bytes are zero.
    void resizeUnitBuffer(int32_t capacity, bool keepContent);
    // Replaces the unit buffer by one of `capacity` bytes (at least 1) whose contents are
    // unspecified: for a source that writes every byte it delivers, so that a buffer of a
    // picture's size is not cleared at every warm-up.
    void replaceUnitBuffer(int32_t capacity);

    TimeCode srcIn;          // IN point of the span
    TimeCode srcOut;         // OUT point of the span
    int64_t startPTS = 0;    // stamp of IN in the source's time base
    int64_t endPTS = 0;      // stamp of OUT
    int64_t startLimit = 0;  // startPTS - kPtsTolerance
    int64_t endLimit = 0;    // endPTS - kPtsTolerance

private:
    // The conversions shared by IN and OUT.
    void convertTimeCode(const TimeCode& tc, TimeCode& point, int64_t& stamp, int64_t& limit) const;
    void convertStamp(int64_t value, TimeCode& point, int64_t& stamp, int64_t& limit) const;
};

// ---------------------------------------------------------------------------- handles
//
// A handle keeps one counted pointer to the source (kernel QKZ_Handle) and gives its typed view
// by a cast, so no second pointer can go stale. The last handle of an object deletes it through
// the virtual destructor. A default-constructed handle is the empty handle: no count, no
// object, not valid; empty() gives one by reference where a caller needs it. Copies share the
// count; copying an empty handle shares nothing.
//
// QKZ_TypedSegSrcHndle<Kind, KindHndle> derives the handle of a kind from the handle of its
// parent kind (QKZ_SegSrcHndle at the root). A typed handle converts to every handle above it,
// sharing the one count; there is no conversion downwards. A kind's class comes with its handle
// names, one line each, for example
//
//   using QKZ_GOPAccVidSegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_GOPAccVidSegSrc, QKZ_VidSegSrcHndle>;
//
// The three kind handles that the packetizer interface names (video, audio, private) are
// declared below over forward-declared classes; the kind's header completes the class.
//
// Handles belong to one thread at a time.

class QKZ_SegSrcHndle : public QKZ_Handle<QKZ_SegmentSrc> {
public:
    using element_type = QKZ_SegmentSrc;

    QKZ_SegSrcHndle() = default;
    // Takes the first share of a new source; null gives the empty handle.
    explicit QKZ_SegSrcHndle(QKZ_SegmentSrc* source) : QKZ_Handle<QKZ_SegmentSrc>(source) {}

    // The empty handle, by reference; it lives until the end of the program and holds nothing.
    static const QKZ_SegSrcHndle& empty() {
        static const QKZ_SegSrcHndle none;
        return none;
    }
};

template <class Kind, class KindHndle>
class QKZ_TypedSegSrcHndle : public KindHndle {
public:
    using element_type = Kind;

    QKZ_TypedSegSrcHndle() = default;
    // Takes the first share of a new source of this kind; null gives the empty handle.
    explicit QKZ_TypedSegSrcHndle(Kind* source) : KindHndle(source) {
        static_assert(std::is_base_of_v<typename KindHndle::element_type, Kind>,
                      "a typed handle's kind derives from the kind of the handle above it");
    }

    // The typed view of the one counted pointer; null for the empty handle.
    Kind* get() const { return static_cast<Kind*>(this->object_); }
    Kind* operator->() const { return get(); }
    Kind& operator*() const { return *get(); }

    static const QKZ_TypedSegSrcHndle& empty() {
        static const QKZ_TypedSegSrcHndle none;
        return none;
    }
};

// The kind handles that the packetizer interface takes; the classes are the video, audio and
// private segment sources.
class QKZ_VideoSegmentSrc;
class QKZ_AudioSegmentSrc;
class QKZ_PrivateSegmentSrc;
using QKZ_VidSegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_VideoSegmentSrc, QKZ_SegSrcHndle>;
using QKZ_AudSegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_AudioSegmentSrc, QKZ_SegSrcHndle>;
using PrvSegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_PrivateSegmentSrc, QKZ_SegSrcHndle>;
