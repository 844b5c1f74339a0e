// The output's video plan: what every picture of one output says about the stream it belongs
// to and how its bytes reach the decoder's buffer. The editor decides it once at warm-up
// (decideVideoPlan, edit/editor/VideoPlanRule.h) and hands it to every video source, the
// encoder's setup and the packetizer, which read it and decide none of it again. A source used
// on its own, without an editor, keeps the default plan: each copy follows its own file.
#pragma once

#include <cstdint>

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

    bool variableDelays() const { return delays == QKZ_DELAYS_VARIABLE; }
    bool modelledDelays() const { return delays == QKZ_DELAYS_MODELLED; }
    bool fillWaits() const { return fill == QKZ_FILL_WAITS; }
};
