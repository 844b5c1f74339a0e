// The rule that decides an output's video plan (QKZ_VideoPlan) from what the list, its files
// and the settings say. decideVideoPlan is a pure function of those facts: the editor gathers
// them at warm-up (reading what it must of the files) and calls it once.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/mpeg/video/VidInfo.h"
#include "edit/segment/VideoPlan.h"

struct QKZ_VideoPlanFacts {
    // One entry of the list that carries video, in list order.
    struct Entry {
        bool valid = true;
        // The entry codes pictures between copies: black, a transition other than a cut, or a
        // span of a file that is not MPEG.
        bool coded = false;
        // The sequence header of the entry's own MPEG-2 file; absent for MPEG-1 or no MPEG file.
        bool mpeg2 = false;
        int32_t vbvBufferSize = 0;  // units of 2048 bytes
        int profileAndLevel = 0;
        int32_t bitRateField = 0;   // the header's bit_rate field, units of 400 bit/s
        // The rate (bit/s) the header of the MPEG file the entry copies states (a cut's file, a
        // transition's second file); -1 when it copies none.
        int32_t copiedRate = -1;
    };

    bool hasVideo = false;
    // The output's pictures as chosen from the list and the settings; its bitRate is the list's
    // or the user's rate, not yet rounded.
    QKZ_VidInfo output;
    bool rateGiven = false;     // the user gave the video rate
    bool bufferGiven = false;   // the user gave the buffer size...
    int32_t bufferBytes = 0;    // ...of this many bytes
    // The multiplex rate (bit/s) of the list's first MPEG video file, measured only where the
    // list states no video rate; 0 otherwise.
    int32_t firstMeasuredRate = 0;
    // The list's first MPEG video file states a rate over pictures stamped 0xFFFF.
    bool firstStatesMaximum = false;
    // The list codes a still or black (a picture file shown for a span, a blank, a key).
    bool codesStills = false;
    std::vector<Entry> entries;
};

// The plan for those facts. Rates: the header rate is the given one rounded down to a multiple
// of 400; an unstated rate keeps the copies' headers unstated and runs the models at the first
// file's measured rate rounded up to a multiple of 400 (15,000,000 for MPEG-2 and 1,856,000 for
// MPEG-1 without a measure). Delays: 0xFFFF throughout when the rate is unstated or the first
// file states a maximum, the shared model's otherwise, each file's own under a rate the user
// gave. Fill: the buffer waits where an MPEG-2 output's stated rate passes a copied file's.
// Buffer: a size given is obeyed; otherwise an MPEG-2 list that codes pictures takes the largest
// its files declare (each at most its level's), one that codes none the largest of the files it
// copies at their own rate, where that passes the rate's default; never above the output
// level's limit.
QKZ_VideoPlan decideVideoPlan(const QKZ_VideoPlanFacts& facts);

// One video segment of the output, in the order the output takes them, as the seam rule reads it.
struct QKZ_VideoSeamFacts {
    // The segment codes its pictures (a transition, a still, black) instead of copying a file's.
    bool coded = false;
    // The vbv_delay (ticks) of the first picture the segment copies as it stands (firstCopiedDelay
    // of edit/video/VideoSegmentSrc.h), -1 when it copies none; read only where a coded segment
    // comes before it.
    int32_t firstCopiedDelay = -1;
    // firstCopiedDelay is what the segment's re-coded pictures need at least (no picture is
    // copied after them): the span before may leave the buffer fuller.
    bool atLeast = false;
};

// The hand-over of every seam (QKZ_VideoSeams::handOver, one entry a segment): a coded segment
// ends as full as the first copied picture of the segment after it was made for; a copy, and a
// coded segment with nothing copied after it, has no aim (-1).
std::vector<int32_t> decideSeamHandOvers(const std::vector<QKZ_VideoSeamFacts>& segments);
// Which of those aims are floors (QKZ_VideoSeams::atLeast): those at a segment that re-codes
// its pictures to its end.
std::vector<bool> decideSeamFloors(const std::vector<QKZ_VideoSeamFacts>& segments);
