// The start rule of the program- and transport-stream multiplexers: the opening pictures of the
// output (their sizes and timing, QKZ_VideoWarmUp::opening) are multiplexed once in trial, by a
// packetizer of the same kind and settings whose bytes go nowhere, beside sound like the
// output's, and each picture's last byte is timed by that multiplex's own clock against its
// decoding time. The start delay moves on only when a picture would be late, as far as the
// trial shows it needs; an opening in time keeps the start the buffers' fill time gives. Where
// the multiplex chooses its video rate itself (the pictures' header states none) and no start
// mends the opening, the trial also chooses the buffer model and the rate (openingPlan).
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
// (when `audioHasUnit`) stands for the sound's frames. `lateAfter`, when given, receives the
// worst lateness the trial finds at the raise kept (below 0: in time).
int64_t openingStartRaise(const TrialMaker& make, const QKZ_VideoPacket& first, QKZ_SegmentSrc* audio,
                          bool audioHasUnit, int64_t maxRaise, double* lateAfter = nullptr);

// What a multiplex plans its video for where it chooses itself: the video rate (bit/s) and the
// video buffer model's size (bytes); 0 keeps its own choice of each.
struct OpeningChoice {
    int32_t videoRate = 0;
    int64_t videoBufferBytes = 0;
};

// Makes a trial packetizer as TrialMaker does, which plans its video by `choice`.
using ChoosingTrialMaker = std::function<std::unique_ptr<QKZ_Packetizer>(QKZ_RawWtBS& sink, int64_t raise,
                                                                         const OpeningChoice& choice,
                                                                         OpeningTrace& trace)>;

// How a multiplex starts its opening: the start's raise (openingStartRaise) and what it plans its
// video for (nothing changed unless the opening asked for it).
struct OpeningPlan {
    int64_t raise = 0;
    OpeningChoice choice;
};

// The start rule, and where the multiplex plans its video for a rate measured of the material
// (`measuredRate` bit/s; 0 where the rate is stated or the mux rate given), the buffer and rate
// rule. An opening still late at the raise kept is late for want of room or rate, which no start
// mends. First the buffer: where the multiplex models the smaller buffer the first file states
// and the output's headers declare a larger one (`headerBuffer` bytes, else 0; ffmpeg writes a
// few kilobytes there over pictures that do not keep to them), the model takes the output's,
// with the start rule run again; then, where the
// opening is still late, the rate: the lowest video rate (a multiple of 400 bit/s, within 1 %, at
// most 16 times the measure) at which the trial finds every opening picture in time from the
// buffers' fill time, and the start there. What mends nothing is not kept.
OpeningPlan openingPlan(const ChoosingTrialMaker& make, const QKZ_VideoPacket& first, QKZ_SegmentSrc* audio,
                        bool audioHasUnit, int64_t maxRaise, int32_t measuredRate, int64_t headerBuffer);

// openingPlan with trials made by `kind`'s trialCopy (a packetizer kind's own copy maker).
template <class Kind>
OpeningPlan openingPlanOf(const Kind& kind, const QKZ_VideoPacket& first, QKZ_SegmentSrc* audio, bool audioHasUnit,
                          int64_t maxRaise, int32_t measuredRate, int64_t headerBuffer) {
    const ChoosingTrialMaker make = [&kind](QKZ_RawWtBS& sink, int64_t raise, const OpeningChoice& choice,
                                            OpeningTrace& trace) { return kind.trialCopy(sink, raise, trace, choice); };
    return openingPlan(make, first, audio, audioHasUnit, maxRaise, measuredRate, headerBuffer);
}

// The settings an editor gives every packetizer, copied from `from` to a fresh `to`: stream ids,
// planned rates, frame rate, the given mux rate, the video plan and the first time code.
void copyPacketizerSettings(const QKZ_Packetizer& from, QKZ_Packetizer& to);

}  // namespace qkz_mux
