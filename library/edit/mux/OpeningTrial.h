// The start rule of the program- and transport-stream multiplexers: the opening pictures of the
// output (their sizes and timing, QKZ_VideoWarmUp::opening) are multiplexed once in trial, by a
// packetizer of the same kind and settings whose bytes go nowhere, beside sound like the
// output's, and each picture's last byte is timed by that multiplex's own clock against its
// decoding time. The start delay moves on only when a picture would be late, as far as the
// trial shows it needs; an opening in time keeps the start the buffers' fill time gives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "edit/segment/Packetizer.h"

class QKZ_SegmentSrc;

namespace qkz_mux {

// Seconds of the first segment's pictures the start rule walks.
inline constexpr double kOpeningSeconds = 2.0;

// What a trial multiplex records of its video: each picture's decoding time and where its bytes
// end in the elementary stream (its headers in front of it counted), and each video packet's
// time and the elementary bytes out by its end.
class OpeningTrace {
public:
    // A picture begun: `dts` ticks; `endByte` the elementary bytes through its last one.
    void beginPicture(int64_t dts, int64_t endByte) { pictures.push_back({dts, endByte}); }
    // A packet written from `startSeconds` on at `secondsPerByte`, whose payload ends `payloadEnd`
    // bytes into it, with `bytesOut` elementary bytes out once it is written.
    void packet(double startSeconds, double secondsPerByte, int64_t bytesOut, int64_t payloadEnd) {
        if (bytesOut > (packets.empty() ? 0 : packets.back().bytesOut))
            packets.push_back({startSeconds, secondsPerByte, bytesOut, payloadEnd});
    }
    // The largest lateness (ticks: the arrival of a picture's last byte less its decoding time)
    // of the pictures whose last byte went out; below 0 when every one was in time, -infinity
    // when none went out.
    double worstLateness() const;

private:
    struct Picture {
        int64_t dts;
        int64_t endByte;
    };
    struct Packet {
        double start;
        double secondsPerByte;
        int64_t bytesOut;
        int64_t payloadEnd;
    };
    std::vector<Picture> pictures;
    std::vector<Packet> packets;
};

// Makes the trial packetizer: the kind and settings of the one warming up, over `sink`, starting
// `raise` ticks later than its own rule says and recording into `trace`.
using TrialMaker = std::function<std::unique_ptr<QKZ_Packetizer>(QKZ_RawWtBS& sink, int64_t raise, OpeningTrace& trace)>;

// The ticks the start delay moves on by: 0 when the trial finds every opening picture in time
// (or cannot run); else the lateness found, plus a small margin, run again with it until the
// opening is in time or a few rounds have passed, and never so far that the first decoding lies
// more than `maxStartTicks` after the start. `first` is the picture handed over with the opening
// in its warm-up facts; `audio`, when the output carries sound, the source whose current unit
// (when `audioHasUnit`) stands for the sound's frames.
int64_t openingStartRaise(const TrialMaker& make, const QKZ_VideoPacket& first, QKZ_SegmentSrc* audio,
                          bool audioHasUnit, int64_t maxRaise);

// openingStartRaise with trials made by `kind`'s trialCopy (a packetizer kind's own copy maker).
template <class Kind>
int64_t openingRaiseOf(const Kind& kind, const QKZ_VideoPacket& first, QKZ_SegmentSrc* audio, bool audioHasUnit,
                       int64_t maxRaise) {
    const TrialMaker make = [&kind](QKZ_RawWtBS& sink, int64_t raise, OpeningTrace& trace) {
        return kind.trialCopy(sink, raise, trace);
    };
    return openingStartRaise(make, first, audio, audioHasUnit, maxRaise);
}

// The settings an editor gives every packetizer, copied from `from` to a fresh `to`: stream ids,
// planned rates, frame rate, the given mux rate, the video plan and the first time code.
void copyPacketizerSettings(const QKZ_Packetizer& from, QKZ_Packetizer& to);

}  // namespace qkz_mux
