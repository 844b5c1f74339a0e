// The readers that find the PES packets of one stream by their start codes in a byte stream:
// program streams (and VOB) and VCD tracks. Their time stamps come from the header of the
// buffered packet, and every positioning is a start-code search, forward or backward.
#pragma once

#include "decode/mpeg/systems/PktRd.h"

class QKZ_PesRd : public QKZ_PktRd {
public:
    using QKZ_PktRd::QKZ_PktRd;

    bool isProgramStream() override { return true; }
    bool isTransportStream() override { return false; }
    QKZ_TimeStamp& PTS() override;
    QKZ_TimeStamp& DTS() override;
    bool hasPTS() override;
    QKZ_TimeStamp getFirstPTS(int64_t from) override;
    QKZ_TimeStamp getLastPTS(int64_t end) override;
    int seek(int64_t offset) override;
    int seekWithin(int64_t offset, int64_t limit) override;
    int64_t backwardSearch(int64_t position, int64_t lower = 0) override;

    // The first start code accepted by pred: from = -1 starts at the filler's position;
    // limit = -1 is no limit, else only start codes whose first byte lies at or before limit
    // count. The filler is left on the start code found. -1 when none.
    virtual int64_t findStartCode(const QKZ_StartCode::IsA& pred, int64_t from, int64_t limit) = 0;
    // The last packet of stream id that starts at or before position (-1 = the filler's
    // position), searching back window by window of step bytes down to lower; the filler is
    // left on it. -1 when none.
    int64_t findPacketBackward(int id, int64_t position, int64_t step, int64_t lower);

    // findStartCode with each of the predicates.
    int64_t findStartCodeOf(int value, int64_t from, int64_t limit) override;
    int64_t findPacketStartCode(int64_t from, int64_t limit);
    int64_t findVideoStartCode(int64_t from, int64_t limit);
    int64_t findAudioStartCode(int64_t from, int64_t limit);

protected:
    int64_t forwardSearch(int64_t from, int64_t limit = -1) override;
    // findStartCode's search, up to a program end code. byLength: a PES packet passed is
    // stepped over by its length when a start code follows it (on a file; elsewhere always),
    // as a program stream's packets may be; else the search goes through its bytes.
    int64_t searchStartCode(const QKZ_StartCode::IsA& pred, int64_t from, int64_t limit, bool byLength);
    // Reads and drops n bytes of the filler (moves it when it can seek).
    void skipBytes(int64_t n);
    // A PES packet is at most 6 + 65,535 bytes; a pack header and stuffing come before it.
    int64_t longestPacket() const override { return 1 << 17; }
};
