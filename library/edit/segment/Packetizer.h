// Packetizers: the writers that take the current units of the video, audio and private segment
// sources and write them as a program stream, MPEG-1 system stream, VCD stream, transport stream
// or elementary stream to the output bit stream. This is their common base: shared state, the
// decoder-buffer models they interleave by and the staging area headers are serialised into.
// The kinds and their factory by output format code live in edit/mux (PacketizerFactory.h).
//
// Output times (the multiplex clock, decoding times in the buffer models, `videoStart`,
// `audioOffset`, `privateOffset`) are 64-bit counts of 90 kHz ticks that never wrap and compare
// as plain signed integers.
//
// Packetizers are used on the main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "edit/segment/DecoderBuffer.h"
#include "edit/segment/ProgressCallback.h"
#include "edit/segment/SegmentSrc.h"
#include "edit/segment/VideoPacket.h"
#include "edit/segment/VideoPlan.h"
#include "kernel/BitStream.h"
#include "kernel/TimeCode.h"

class QKZ_RawWtBS;

// What a transport stream's packetizer wrote, for the output's description: its packet size and
// program, and the packets written on the PIDs its tables name.
struct QKZ_TransportFacts {
    int32_t packetSize = 0;
    int32_t programNumber = 0;
    int32_t pmtPID = 0;
    int32_t pcrPID = 0;
    int64_t pmtPackets = 0;          // on the PMT's PID, the PAT's packets counted with them
    bool patWritten = false;         // the tables were made (the warm-up ran)
    int32_t transportStreamId = 0;   // the PAT's
    bool pmtWritten = false;
    struct Stream {
        int32_t type = 0;            // stream_type
        int32_t pid = 0;
        int64_t packets = 0;         // every packet on the PID, the PCR-only ones among them
    };
    std::vector<Stream> streams;     // the PMT's, in its order
};

class QKZ_Packetizer {
public:
    // The staging area's first size; it grows for a header that does not fit.
    static constexpr uint32_t kStagingBytes = 8192;
    // Initial sizes of the decoder-buffer models, bytes.
    static constexpr int32_t kAudioBufferBytes = 2848;
    static constexpr int32_t kVideoBufferBytes = 229376;
    static constexpr int32_t kPrivateBufferBytes = 1;

    // Over the output bit stream `out` (not owned; it must outlive the packetizer's use) for the
    // systems format code `format`: the defaults listed with the fields below, and an empty
    // staging area of kStagingBytes.
    QKZ_Packetizer(int32_t format, QKZ_RawWtBS* out);
    QKZ_Packetizer(const QKZ_Packetizer&) = delete;
    QKZ_Packetizer& operator=(const QKZ_Packetizer&) = delete;
    virtual ~QKZ_Packetizer();

    // Bit rate the multiplex needs to carry these elementary rates (bit/s).
    virtual double muxRateFor(int32_t videoRate, int32_t audioRate, int32_t privateRate) = 0;
    // muxRateFor of the planned rates.
    virtual double muxRate() = 0;
    // Bytes written to `out`.
    virtual int64_t bytesWritten() = 0;
    // Writes units of the current streams whose taken flag is clear until one unit has been
    // written whole; that flag is set (for video, the caller then asks its source for the next
    // picture; for sound and data, the source's requestUnit() runs). `video` is the current
    // picture, null without a video segment; an audio or private source that is empty (not
    // valid) is skipped. Returns the bytes written, or -1 after pushing an error record (also
    // "Edit aborted." when the progress callback asks to stop).
    virtual int32_t packetize(const QKZ_VideoPacket* video, QKZ_AudSegSrcHndle* audio, PrvSegSrcHndle* priv,
                              bool* videoTaken, bool* audioTaken, bool* privateTaken) = 0;
    // Writes the sequence header staged in the packet; `bytes` receives the count.
    virtual void emitSequenceHeader(const QKZ_VideoPacket& video, int32_t* bytes) = 0;
    // Writes the GOP header staged in the packet (restamped to the output): the current GOP
    // begins with the next picture, and the output clock moves on by the packet's lostPlaceTicks.
    virtual void emitGOPHeader(const QKZ_VideoPacket& video, int32_t* bytes) = 0;
    // Whether the pictures handed over are written, so that their headers are staged: false for
    // an output without video.
    virtual bool takesVideo() const { return true; }
    // A transport stream's packetizer fills `facts` and answers true; the other kinds false.
    virtual bool transportFacts(QKZ_TransportFacts& facts) const {
        (void)facts;
        return false;
    }
    // Seconds of the first video segment's pictures the multiplexer wants to see at its warm-up
    // (QKZ_VideoWarmUp::opening), to plan its start by; 0 for none.
    virtual double openingSeconds() const { return 0.0; }
    // n zero bytes, then the sequence end code 00 00 01 B7; returns the bytes written.
    virtual int32_t writeEndCode(int32_t n) = 0;
    // Flushes the packet writers, writes the format's end code, sets `state` 2, then reset().
    virtual void finish() = 0;
    // Start offsets of the video and audio packet writers; 0 here.
    virtual int32_t videoStartOffset();
    virtual int32_t audioStartOffset();

    // Back to the initial values: the stream ids, the planned rates, `privateRatePadded`,
    // `frameRate`, `multiplexRate`, `progress`, `progressInterval`, `progressCount`, `trShift`,
    // `videoPlan`, `videoESBytes`, the byte totals and unit counts, `startTimeCode`, `startDropFrame`,
    // `startFrame`, `videoStart`, `audioOffset`, `privateOffset`, `gopPictureBase`, `state` and
    // the video's buffer walk. Keeps `out`, `format`, `progressArg`, `lastAudioPTS`, the three buffer models and the
    // staging area.
    void reset();
    // `startFrame` = the frame number of `startTimeCode` at `frameRate` (TimeCode::toFrames).
    void computeStartFrame();
    // Headers written: the multiplex has begun (warm-up done, not finished).
    bool started() const { return state == 1; }
    // Where the next picture handed over lands: pictures begun so far, and the frame number and
    // rate of the output's first time code (computed here before the warm-up computes it).
    QKZ_OutputPicturePlace nextPicturePlace() const;
    // The output clock moves on by `ticks` past places of pictures lost whole: videoStart and
    // lostPlaceTicks grow by them.
    void moveVideoClock(int64_t ticks) {
        videoStart += ticks;
        lostPlaceTicks += ticks;
    }
    // The video buffer model's size and the largest underflow it saw, bytes.
    int32_t videoBufferSize() const { return videoBuffer.getSize(); }
    int32_t videoUnderflow() const { return videoBuffer.maxUnderflow; }
    // The buffer walk of the video as a decoder runs it: from the first picture's start code,
    // bytes arrive at one rate and picture n is decoded n periods after the first one's
    // vbv_delay. noteVideoArrival counts the picture just begun (`delay` its vbv_delay, ticks;
    // `timed` false for a picture that states none; `bytes` the picture, `headerBytes` the
    // headers in front of it; `period` ticks). videoWalkRate is the lowest rate (bit/s) at which
    // every picture so far has arrived by its decoding time; 0 when a picture stated no delay
    // or none was counted.
    void noteVideoArrival(bool timed, int32_t delay, int64_t bytes, int64_t headerBytes, double period);
    double videoWalkRate() const { return walkTimed ? walkRate : 0.0; }
    // The video's own timing, which a multiplex must never fall behind: a picture's vbv_delay
    // (ticks) says when the end of its start code arrives before its decoding time `dts`, and
    // at the constant `bitRate` (bit/s) the bytes around it follow at that rate.
    // noteVideoSchedule takes the picture just begun, before any of its bytes are counted in
    // videoBytes (`headerBytes` go out in front of it); `timed` false (a picture that states no
    // delay) or a rate not above 0 leaves the video untimed.
    void noteVideoSchedule(bool timed, int32_t delay, int64_t dts, int32_t headerBytes, int32_t bitRate,
                           int64_t unitBytes = 0);
    // Whether video must go out at `now` (ticks) whatever the buffer model's fill limit: the
    // output follows its video's timing (the plan's followsVideoTiming), fewer of its bytes have gone out
    // than that timing needs by then, and a packet of `packetBytes` fits the buffer model. The
    // timing's bytes fit the decoder's buffer, as the delays were made for it; a stream that asks
    // for more than the fill limit (a buffer run full by stuffing) would otherwise fall behind
    // its own delays. A picture that says 0xFFFF asks the decoder's buffer to fill at the rate
    // until full, and the pictures were sized for that: where the rest of the picture begun
    // would not be in by its decoding time at the rate (with a margin), video goes out while a
    // packet fits the buffer model.
    bool videoDueBySchedule(double now, int32_t packetBytes) const {
        const bool fits = int64_t(videoBuffer.fullness) + packetBytes <= videoBuffer.getSize();
        if (!scheduleTimed) {
            if (!scheduleFillsBuffer || !fits) return false;
            const double left = std::max(0.0, scheduleUnitEnd - double(videoBytes));
            return now + left / scheduleRate + kDeadlineMargin >= scheduleDts;
        }
        if (!videoPlan.followsVideoTiming) return false;
        const double due = scheduleBytes + (now - scheduleTime) * scheduleRate - double(videoBytes);
        return due > 0.0 && fits;
    }

    // The staging area: `write` serialises one or more headers into the writer it is given (for
    // example a GOP header followed by its user data). When they do not fit, the area grows and
    // `write` runs again on the emptied writer, so no byte is ever dropped. Returns the bytes
    // staged, or -1 after pushing an error record when even the largest area (1 GiB) is too small.
    // The bytes stay at stagedBytes() until the next call.
    template <class Writer>
    int32_t stage(Writer&& write) {
        for (;;) {
            staging->rewind();
            write(static_cast<QKZ_WtBS&>(*staging));
            staging->alignByte();
            if (!staging->overflowed()) return int32_t(staging->bytesWritten());
            if (!growStaging()) return -1;
        }
    }
    const uint8_t* stagedBytes() const { return stagingArea.get(); }
    uint32_t stagingCapacity() const { return stagingSize; }

    QKZ_RawWtBS* out;                   // the output bit stream, not owned
    int32_t videoStreamId = 0xE0;       // PES stream ids
    int32_t audioStreamId = 0xC0;
    int32_t videoBitRate = 0;           // bit/s the multiplex is planned for
    int32_t audioBitRate = 0;
    int32_t privateBitRate = 0;
    bool privateRatePadded = false;     // the editor raised privateBitRate by 15000
    float frameRate = kNtscFrameRate;   // output frame rate
    double multiplexRate = 0.0;         // bit/s; 0 lets the packetizer choose (muxRate() is the operation)
    int32_t format;                     // output systems format code (QKZ_SystemsFormat)
    ProgressCallback progress = nullptr;  // may be null
    void* progressArg = nullptr;        // first argument of `progress`
    int32_t progressInterval = 10;      // the callback runs at every tenth picture
    int32_t progressCount = 0;          // pictures counted for the callback
    int32_t trShift = 0;                // temporal-reference shift the next picture is staged with
    // The output's video plan as the editor decided it; its followsVideoTiming keeps the video
    // from falling behind its own vbv_delay timing (videoDueBySchedule).
    QKZ_VideoPlan videoPlan;
    int64_t videoESBytes = 0;           // video elementary bytes handed to the packet writers
    int64_t videoBytes = 0;             // payload bytes written per kind
    int64_t audioBytes = 0;
    int64_t privateBytes = 0;
    TimeCode startTimeCode;             // time code of the first output picture
    bool startDropFrame = false;        // its drop-frame flag
    int32_t startFrame = 0;             // frame number of startTimeCode at frameRate
    int32_t videoUnits = 0;             // units written per kind
    int32_t audioUnits = 0;
    int32_t privateUnits = 0;
    int64_t videoStart = 0;             // output time of the current video segment's first picture
    int64_t lostPlaceTicks = 0;         // how far videoStart moved on past places of pictures lost whole
    // The output time the sound's line counts from: the first picture's, before the places of
    // pictures lost in a source moved the pictures on (the sound ran on under them).
    int64_t audioOrigin() const { return state == 0 ? 0 : videoStart - lostPlaceTicks; }
    int64_t audioOffset = 0;            // added to the current audio segment's stamps
    int64_t privateOffset = 0;          // added to the current private segment's stamps
    int64_t lastAudioPTS = 0;           // output stamp of the last audio unit; 0 before the first
    int32_t gopPictureBase = 0;         // pictures written before the current GOP
    int32_t state = 0;                  // 0 new, 1 started (headers written), 2 finished
    QKZ_DecoderBuffer audioBuffer{kAudioBufferBytes};
    QKZ_DecoderBuffer videoBuffer{kVideoBufferBytes};
    QKZ_DecoderBuffer privateBuffer{kPrivateBufferBytes};

    // 30000/1001 in single precision (29.97003), not the float nearest 29.97.
    static constexpr float kNtscFrameRate = float(30000.0 / 1001.0);

    // Output time of a picture: (temporal reference + gopPictureBase) x unitTicks, truncated,
    // + videoStart, in ticks (saturating at the int64 range).
    int64_t unitTime(int32_t temporalReference, double unitTicks) const;

private:
    bool growStaging();

    bool walkTimed = true;
    int32_t walkPictures = 0;
    int64_t walkBytes = 0;       // from the first picture's start code to the last one's end
    double walkFirstDelay = 0.0;  // ticks
    double walkRate = 0.0;       // bit/s
    bool scheduleTimed = false;
    bool scheduleFillsBuffer = false;  // the picture begun says 0xFFFF at a stated rate
    double scheduleDts = 0.0;          // its decoding time (ticks)
    double scheduleUnitEnd = 0.0;      // videoBytes once it is all out
    static constexpr double kDeadlineMargin = 4500.0;  // ticks
    double scheduleTime = 0.0;   // ticks: when videoBytes is due to reach scheduleBytes
    double scheduleBytes = 0.0;
    double scheduleRate = 0.0;   // bytes a tick
    std::unique_ptr<uint8_t[]> stagingArea;
    uint32_t stagingSize = 0;
    std::unique_ptr<QKZ_MemWtBS> staging;
};
