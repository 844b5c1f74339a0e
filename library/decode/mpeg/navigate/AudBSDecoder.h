// The audio frame decoder: delivers the MPEG audio frames of one audio stream, with their side
// information and main data read, and their 16-bit PCM, either at a presentation time (through
// the audio navigator) or one after another. It stamps each frame it delivers with its PTS.
//
// It sits on one audio bit stream (kept by the caller) and the audio half of a navigator
// (shared through its counted handle). One synthesis filter carries the sound from frame to
// frame, so a frame reached by random access needs one Layer II frame (two Layer I frames)
// before it to settle; sequential reading after it is exact. Random access to the stream's
// first frame starts the filter silent, as decoding from the start does: every order of reads
// then gives the sequential PCM from that frame on.
//
// Time stamps (90 kHz ticks, ptsOffset added):
// - elementary stream: the stream's first PTS + frameIndex x frameDuration, where frameIndex
//   is the frame's number counted from the first frame's position by the mean frame length, then
//   counted on by sequential reads (bytes skipped between frames count as the frames they held);
// - program and transport stream: the time stamp of the last frame that carries its packet's
//   stamp, plus frameDuration for every frame after it.
//
// Layer III: a frame's main data begins main_data_begin bytes before its own, in the main data
// of the frames before it. The decoder copies the main data region of every frame it passes
// into a bit reservoir (the last 3263 bytes), started afresh at every random access, and reads
// a frame's main data from there. A random access first passes lookBackFrames frames (fewer
// near the stream's first PTS) to fill the reservoir. A frame whose main data begins before
// the first byte held since the last random access (or the stream's start) comes back with
// its side information only: spectral values 0, mainDataRead false, no record. Layer III has
// no PCM: getPCMBite and getNextPCMBite answer null with the layer's record.
//
// Records: "Unsupported audio format." (operation "AudBSDecoder") for a stream that is not
// MPEG audio Layer I, II or III, after which every getter answers null; "Internal error: Audio
// Cache is full." when the pool has no element; one warning "Broken MPEG." for bytes skipped
// between two frames of an elementary stream (operation "getNextAudioFrame"). The end of the
// data, a time after the stream's end and a header that cannot be read answer null without a
// record of their own. The coders' records (CRC, frames that cannot be read) stay on the stack
// and their frame comes back with silent samples.
//
// Threads: a decoder, its navigator and its bit stream serve one thread at a time.
#pragma once

#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/audio/AudioLayer.h"
#include "decode/mpeg/audio/PCMBite.h"
#include "decode/mpeg/audio/SynthesisFilter.h"
#include "decode/mpeg/navigate/Cache.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "kernel/Offset.h"
#include "kernel/TimeStamp.h"

#include <algorithm>
#include <cstdint>
#include <memory>

// An audio frame kept in the decoder's pool, with the coder that reads its body (made on first
// need and kept across reuse; deleted with the element).
class CachedAudioFrame : public QKZ_MpaFrame, public QKZ_CacheItem {
public:
    CachedAudioFrame() = default;
    // Marks the frame as not read and clears its ID, protection bit, header bits and channel
    // count; the layer code and the coder stay.
    void recycle() override;

    std::unique_ptr<QKZ_AudioLayer> audioLayer;
};

class QKZ_AudBSDecoder {
public:
    // The caller keeps the bit stream; the decoder shares the navigator's count.
    QKZ_AudBSDecoder(QKZ_AudRdBS* bitStream, const QKZ_NavigatorHndle& navigator);
    virtual ~QKZ_AudBSDecoder();
    QKZ_AudBSDecoder(const QKZ_AudBSDecoder&) = delete;
    QKZ_AudBSDecoder& operator=(const QKZ_AudBSDecoder&) = delete;

    // The frame playing at a time, its body read; null when the time lies after the stream.
    CachedAudioFrame* getAudioFrame(const QKZ_TimeStamp& pts);
    // The frame step frames after the last one delivered (1: the next); the first call after
    // construction starts at the stream's first frame. Null (nothing changed) for a step below
    // 1 and at the end of the data.
    CachedAudioFrame* getNextAudioFrame(int step);
    // The PCM of those frames, owned by the frame's coder; null as above, and for Layer III,
    // whose coder refuses with its record.
    QKZ_PCMBite* getPCMBite(const QKZ_TimeStamp& pts);
    QKZ_PCMBite* getNextPCMBite(int step);

    bool isValid() const { return usable; }

    QKZ_NavigatorHndle navigator;
    int64_t basePTS = 0;    // the stream's first PTS
    int64_t ptsOffset = 0;  // added to every PTS computed
    QKZ_AudRdBS* bitStream = nullptr;
    int format = 0;  // a QKZ_AudioFormat
    QKZ_SynthesisFilter synthesisFilter;
    QKZ_Cache<CachedAudioFrame> frameCache{30, 1};
    int64_t currentPTS = 0;        // PTS of the frame last delivered
    double frameDuration = 0.0;    // 90 kHz ticks per frame
    int framesSinceTimeStamp = 0;  // systems streams: frames since the stamp last taken
    int frameIndex = 0;            // elementary streams: the number of the frame last delivered
    int64_t lastTimeStamp = -1;    // systems streams: the packet stamp last taken
    QKZ_Offset nextLocation = qkzNullOffset;  // where the frame after the last one begins
    // Layer III: frames read before a wanted one to fill its reservoir: the frames that hold
    // the largest main_data_begin (511 bytes, 255 for LSF) of main data, at least 1; 0 for
    // parameters that leave a frame no main data.
    int lookBackFrames = 0;

    // The Layer III bit reservoir: the main data regions of the frames passed, in stream order.
    class Reservoir {
    public:
        static constexpr int kRingBytes = 3263;  // bytes held for main_data_begin to reach
        static constexpr int kMaxAppend = 4096;  // largest region taken from one frame

        Reservoir();
        // Forgets what is held; later frames start a new run.
        void reset() {
            first = total;
            fill = 0;
        }
        // Appends up to n bytes read from the stream; returns the count appended.
        int append(QKZ_RdBS& bs, int n);
        // The count of bytes appended since construction: the position of the next byte.
        int64_t position() const { return total; }
        // The first position held: later than the last reset and within the ring.
        int64_t oldest() const { return total - std::min(fill, kRingBytes); }
        // The bytes from position on (oldest() <= position <= position()).
        const uint8_t* at(int64_t pos) const { return data.get() + (pos - (total - fill)); }

    private:
        std::unique_ptr<uint8_t[]> data;
        int fill = 0;
        int64_t total = 0;
        int64_t first = 0;
    };
    Reservoir reservoir;

protected:
    // Reads the header at the cursor into the item and, with a coder, its body; without one
    // the payload is skipped. False when the header cannot be read.
    bool readFrame(CachedAudioFrame* item, const QKZ_Offset& loc);
    // Systems streams, sequential: the frame at loc takes its packet's stamp when it is the
    // first frame that starts in a stamped packet, else counts on from the stamp last taken.
    // The cursor is left on loc.
    void updateFramePTS(const QKZ_Offset& loc);
    // Systems streams after a random access to the frame at loc (the cursor is left on it).
    void syncFramePTS(const QKZ_Offset& loc);
    void stampElementary();
    // Layer III: reads the side information, appends the main data region to the reservoir
    // and, when decode is set, reads the main data from the reservoir if it holds its start.
    void readLayerIII(CachedAudioFrame* item, bool decode);
    // Layer III before a random access to the frame at target: fills the reservoir from the
    // frames that lead up to it. False at the end of the data.
    bool lookBack(CachedAudioFrame* item, const QKZ_TimeStamp& pts, const QKZ_Offset& target);
    CachedAudioFrame* takeItem(const char* operation);
    QKZ_PCMBite* pcmOf(CachedAudioFrame* frame);
    bool elementary() const { return isElementary; }
    // Whether loc is the stream's first frame, the one sequential reading starts at (found on
    // first need for systems streams; the cursor is moved).
    bool isFirstFrame(const QKZ_Offset& loc);
    // The frame search accepts a frame only when another header follows it one length on, so
    // the frame before a destroyed header would be lost: a frame whose header stands right
    // where the last one ended, matching its sync, ID, layer and sampling frequency, is taken
    // as it is (elementary streams).
    bool followsLastHeader();
    void noteHeader(const QKZ_MpaFrame& f) {
        lastHeader = 0xFFF00000u | uint32_t(f.id & 1) << 19 | uint32_t(f.layer & 3) << 17 |
                     uint32_t(f.protectionBit & 1) << 16 | f.headerBits;
    }

    bool usable = false;
    bool isElementary = true;
    double meanFrameBytes = 0.0;  // samples x bit rate / (8 x frequency)
    int64_t firstFramePos = 0;    // where the first frame lies (elementary streams: from the start)
    bool firstFrameKnown = false; // firstFramePos is set
    uint32_t lastHeader = 0;      // the four header bytes of the frame last read; 0 none
};
