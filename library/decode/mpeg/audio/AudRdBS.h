// Audio elementary bit streams: the packets of one audio stream of a source read as one
// continuous stream, searched for audio frames.
//
// QKZ_AudRdBS finds frames forward and backward, optionally only frames that carry the time
// stamp of their packet, reads the stream's parameters, gives the last presentation time
// stamp and estimates the mean rate of the file. QKZ_MpaRdBS (MPEG audio layers I to III) and
// QKZ_AC3RdBS (AC-3) say what a frame is; createAudRdBS picks the kind for a stream id.
//
// A frame is located by its first header byte, as the offset getOffset() gives for it; the
// null offset means none. Positions "from", "to" and "limit" are byte positions in the input
// (offset + index of a location); kNotGiven (all bits set) leaves one open.
//
// Caches in the source's MPEG properties: "audparam_format", "audparam_bit_rate",
// "audparam_sampling_freq", "audparam_mode" (the parameters), "filesize" and
// "AudBS_last_pts" (last time of an elementary stream), "filesize_no_zero" and
// "AudBS_mux_rate" (the estimated mux rate).
#pragma once

#include "decode/mpeg/audio/AudioParams.h"
#include "decode/mpeg/systems/PktRdBS.h"

#include <array>
#include <cstdint>
#include <string>

class QKZ_AudRdBS : public QKZ_PktRdBS {
public:
    static constexpr int64_t kNotGiven = -1;

    ~QKZ_AudRdBS() override;

    // A new audio bit stream for the stream id, owned by the caller, or null (with the record
    // "Cannot create an AudRdBS from `<name>'."). Ids: 0xC0..0xDF MPEG audio; 0x80..0x87 an
    // AC-3 substream; 258 the first AC-3 substream found; -0xC0 any audio (MPEG audio first).
    // The records of a kind that failed are removed.
    static QKZ_AudRdBS* createAudRdBS(const std::string& name, int streamId);

    virtual bool isMpa() { return false; }
    virtual bool isAC3() { return false; }
    virtual bool isOther() { return false; }

    // The first frame at or after from whose header (MPEG audio), or whose whole frame and
    // the sync word after it (AC-3), ends before to. The cursor stands on it.
    virtual QKZ_Offset findNextFrame(int64_t from, int64_t to) = 0;
    // As findNextFrame, but only a frame that carries its packet's time stamp: the packet has
    // a PTS and the frame is the first that starts in it. PTS() is then the frame's time.
    virtual QKZ_Offset findNextFrameWithPTS(int64_t from, int64_t to);
    // The last frame before pos that findNextFrame accepts with pos as its bound, searched in
    // windows of step bytes back to limit; null when none lies in [limit, pos).
    virtual QKZ_Offset findPrevFrame(int64_t pos, uint32_t step, int64_t limit);
    // As findPrevFrame, for frames that carry their packet's time stamp.
    virtual QKZ_Offset findPrevFrameWithPTS(int64_t pos, uint32_t step, int64_t limit);
    // Fills params from the first frame at or after from (from 0: the cached values when
    // present). 0, or -1 when no frame is found.
    virtual int getAudioParams(QKZ_AudioParams& params, int64_t from) = 0;
    // Mean rate of the file in bit/s from its size and first and last time stamps (an
    // elementary stream: the bit rate of its first frame); 0 when unknown.
    virtual int estimateMuxRate();

    // Last presentation time: an elementary stream from its size at the first frame's bit
    // rate, a systems stream from its last stamped packet. 0 when not known.
    QKZ_TimeStamp getLastPTS(int64_t end) override;

    // The packet-layer refill; the new packet's time stamps are parsed at once, and a packet
    // that begins a payload unit with a PTS is noted (stampedUnitBetween).
    int fillBuffer() override;

    // Whether a payload unit with a PTS begins after the byte position `after` and at or
    // before `upTo`, among the last kUnitsNoted such units the stream has filled (in any order
    // of reading); pts is then the PTS of the last one. A reader that reads frames in order
    // asks this of each frame with the previous frame's position: the frame is the first
    // that starts in the unit, so the unit's stamp is its time, found without reading again.
    bool stampedUnitBetween(int64_t after, int64_t upTo, QKZ_TimeStamp& pts) const;
    static constexpr int kUnitsNoted = 16;

protected:
    QKZ_AudRdBS();
    // Reads the four "audparam_" properties into params; false unless all four are present.
    bool cachedParams(QKZ_AudioParams& params);
    // Stores the four "audparam_" properties (each only when absent).
    void storeParams(const QKZ_AudioParams& params);
    // The frame at loc is the first frame that starts in its packet. The cursor is left on loc.
    bool firstInPacket(const QKZ_Offset& loc);
    // The window is emptied: nothing buffered, eof clear.
    void emptyWindow();
    // Fast positioning on a location found in the current window.
    int seekTo(const QKZ_Offset& loc);
    // The frame searches of the audio kinds. beginFrameSearch seeks to from (kNotGiven: the
    // search starts where the cursor stands); false when nothing of the stream lies at or after
    // from within to (no error: the search finds nothing). nextByteBefore returns the next byte
    // equal to value that lies before to (kNotGiven: the end of the data), refilling as needed,
    // with the cursor left before it; null when there is none. endFrameSearch returns loc with
    // the cursor on it, or null when the frame read ran to to or beyond.
    bool beginFrameSearch(int64_t from, int64_t to);
    uint8_t* nextByteBefore(uint8_t value, int64_t to);
    QKZ_Offset endFrameSearch(const QKZ_Offset& loc, int64_t to);

private:
    // Notes the buffered packet when it begins a payload unit with a PTS.
    void noteUnitStart();

    struct UnitStart {
        int64_t position = -1;  // the unit's first payload byte
        int64_t pts = 0;
    };
    std::array<UnitStart, kUnitsNoted> units_{};
    int nextUnit_ = 0;  // the entry the next new unit replaces
};
