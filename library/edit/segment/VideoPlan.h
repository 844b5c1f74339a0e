// The output's video plan: what every picture of one output says about the stream it belongs
// to and how its bytes reach the decoder's buffer. The editor decides it once at warm-up
// (decideVideoPlan, edit/editor/VideoPlanRule.h) and hands it to every video source, the
// encoder's setup and the packetizer, which read it and decide none of it again. A source used
// on its own, without an editor, keeps the default plan: each copy follows its own file.
//
// Which member decides what (change a rule there, and in its rule function, nowhere else):
//   the pictures' format (coded spans, stills and black take it): version, profileAndLevel,
//     width, height, aspectCode, frameRate, topFieldFirst, progressiveSequence;
//   the rate every header states and the models run at: bitRate, modelBitRate, rateUnstated;
//   the buffer every header declares: vbvUnits;
//   the vbv_delay every picture carries: delays (QKZ_VideoDelayRule);
//   what fills a channel faster than the pictures: fill (copies), codedFillWaits (coded spans);
//   how the multiplex interleaves the video: followsVideoTiming;
//   everything a copy decides from its own file: its header rate, what it does with its
//     pictures' vbv_delay (timed by the model, its file's 0xFFFF kept, retimed, untimed), its
//     re-coded pictures' stuffing and the rate a multiplex plans it at, from its file's stated
//     rate, a stated maximum and whether it is re-coded to another: copyRule (QKZ_CopyRule,
//     decided in edit/editor/VideoPlanRule.cpp). A copy source applies the rule and decides
//     none of it; the delay rule of an output is `delays` with copyRule, nowhere else;
//   the fullness each coded span leaves for the copy after it: QKZ_VideoSeams, the seam table
//     decided beside the plan (decideSeamHandOvers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// How the pictures' vbv_delay fields are stamped.
enum QKZ_VideoDelayRule {
    // Each copy keeps its file's convention (a source used alone, or an output at a rate the user
    // gave, which codes every copy at that rate): a file whose header states a maximum over
    // pictures stamped 0xFFFF keeps 0xFFFF where its pictures keep their rate.
    QKZ_DELAYS_OWN = 0,
    // A constant-rate output: every picture carries the delay of the buffer model the whole
    // output shares, also a copy of a file that stamps 0xFFFF.
    QKZ_DELAYS_MODELLED = 1,
    // Every picture says 0xFFFF: the list's rate is unstated, or its first file states a maximum
    // over pictures stamped 0xFFFF.
    QKZ_DELAYS_VARIABLE = 2,
};

// What fills the channel where the pictures are smaller than the rate carries.
enum QKZ_VideoFillRule {
    // Zero stuffing, as much as keeps the buffer from overflowing at the constant rate.
    QKZ_FILL_STUFFED = 0,
    // MPEG-2 with a stated rate whose copies run slower than it: every picture says 0xFFFF, the
    // decoder's buffer fills at the rate while it has room and waits while full; what the buffer
    // cannot hold never arrives, so the model forgets it instead of stuffing zeros. The model
    // still times every picture at the rate.
    QKZ_FILL_WAITS = 1,
};

// What the plan's copy rule reads of one copy: facts of its file and of the rate it goes out at.
struct QKZ_CopyFacts {
    // The file's header states no rate (0, or the all-ones value of a variable-rate stream).
    bool rateUnstated = false;
    // The file's header states a rate over pictures stamped 0xFFFF: a maximum, not a rate the
    // pictures keep.
    bool statedMaximum = false;
    // The copy is re-coded to a rate other than its file's.
    bool recodedToRate = false;
};

// How a copy's pictures go out, as the plan's rule (QKZ_VideoPlan::copyRule) gives it from the
// copy's facts (QKZ_CopyFacts). The default is the rule of a file that states its rate with
// real delays.
struct QKZ_CopyRule {
    // The output's headers keep the file's unstated rate field; otherwise they state the rate
    // the copy goes out at.
    bool keepsUnstatedRate = false;
    // The pictures are timed by the shared buffer model at a constant rate: their vbv_delay is
    // the model's, their sizes are bounded by it and they are stuffed against its overflow.
    // Pictures of a file that states no rate carry no delay to keep and get none of that.
    bool timed = true;
    // The pictures keep their file's 0xFFFF delays although the file states a rate: a stated
    // maximum copied at that rate where each file keeps its own convention (QKZ_DELAYS_OWN).
    // The unit capacity, the rate estimate and the targets still follow the stated rate.
    bool keepsVariableDelays = false;
    // The pictures of a stated maximum copied at that rate take the shared model's delays
    // (QKZ_DELAYS_MODELLED): they keep no constant rate, so the buffer fills where they are
    // small, and each is stuffed against the model's overflow with a margin of room.
    bool retimed = false;
    // The pictures are read and re-coded against a copy of their sequence that states the rate
    // the models run at (the picture writer's quantiser reacts to its sequence's rate).
    bool codesAtModelRate = false;
    // The picture writer's stuffing for re-coded pictures: 0 pads each to its target, 2 never
    // (the stream stays variable-rate).
    int recodedStuffing = 0;
    // A multiplex plans the copy at the rate measured of its pictures and file (its header
    // gives none to plan with).
    bool plannedByMeasure = false;
};

struct QKZ_VideoPlan {
    // The pictures: MPEG version (1 or 2), the output's profile_and_level_indication (0 for
    // MPEG-1 or unknown), size, aspect code, frame rate, the field order coded pictures take
    // (the copies' own) and progressive_sequence.
    int version = 2;
    int profileAndLevel = 0;
    int width = 0;
    int height = 0;
    int aspectCode = 0;
    float frameRate = 0.0f;
    bool topFieldFirst = true;
    bool progressiveSequence = true;
    // The rate the output's headers state and the copies receive, which the multiplex is planned
    // for (bit/s, a multiple of 400; 0 or the all-ones value when the list states none).
    int32_t bitRate = 0;
    // The rate the buffer and rate models run at and coded spans are coded at (bit/s): bitRate,
    // or where that is unstated the first video file's measured rate (a fallback without one).
    int32_t modelBitRate = 0;
    // The header rate is unstated: coded pictures are coded as a variable-rate stream.
    bool rateUnstated = false;
    // vbv_buffer_size every header declares, in 2048-byte units; 0 leaves the model its rate's
    // default. Chosen automatically it never passes the output level's limit; a size the user
    // gave is obeyed.
    int32_t vbvUnits = 0;
    QKZ_VideoDelayRule delays = QKZ_DELAYS_OWN;
    QKZ_VideoFillRule fill = QKZ_FILL_STUFFED;
    // Coded spans (dissolves, wipes, rolls, fades) leave unsent what their buffer cannot hold
    // instead of stuffing zeros (the encoder's variable fill): the buffer waits and the coded
    // pictures keep a constant-rate timeline, not a variable-rate one.
    bool codedFillWaits = false;
    // The multiplex never lets the video fall behind its own vbv_delay timing: the list codes a
    // still or black, whose constant-rate delays hand the buffer over to a copy at its own delay
    // through spans stuffed to a full buffer. Elsewhere the copies keep the packetizers'
    // fill-limit interleave, which only their decoding times bound.
    bool followsVideoTiming = false;

    // The picture format above was decided (by an editor); a source used on its own has none and
    // takes its own file's or information's.
    bool picturesPlanned() const { return width > 0; }
    bool variableDelays() const { return delays == QKZ_DELAYS_VARIABLE; }
    bool modelledDelays() const { return delays == QKZ_DELAYS_MODELLED; }
    bool fillWaits() const { return fill == QKZ_FILL_WAITS; }

    // The rule every copy follows for its header rate, delays, stuffing and planned rate
    // (decided at its warm-up, once it knows whether it is re-coded to another rate; the rule
    // itself stands in edit/editor/VideoPlanRule.cpp beside decideVideoPlan).
    QKZ_CopyRule copyRule(const QKZ_CopyFacts& copy) const;
};

// The buffer hand-over at the seams of the output's video, decided once at warm-up beside the
// plan (decideSeamHandOvers, edit/editor/VideoPlanRule.h) from the list's video segments in the
// order the output takes them: entry k belongs to the k-th segment. It is the vbv_delay (ticks)
// the segment's last pictures leave the buffer ready for, which a coded span aims at so that the
// copy after it finds the buffer as full as its own first delay says it was made for; -1 where
// the segment has no aim.
struct QKZ_VideoSeams {
    std::vector<int32_t> handOver;
    // Entry k true: segment k+1 re-codes its pictures, so the aim is a floor the buffer may
    // end above (those pictures keep their file's sizes where it does).
    std::vector<bool> atLeast;
    int32_t handOverAfter(size_t segment) const { return segment < handOver.size() ? handOver[segment] : -1; }
    bool atLeastAfter(size_t segment) const { return segment < atLeast.size() && atLeast[segment]; }
};
