// Program stream reader: the PES packets of one stream of an MPEG-1 system stream (format 3)
// or an MPEG-2 program stream (format 4), and the start-code searches that the probe, the
// factory and the backward positioning of the systems layer use.
#pragma once

#include "decode/mpeg/PktRd.h"

class QKZ_PSRd : public QKZ_PktRd {
public:
    QKZ_PSRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, int streamId, QKZ_SystemsFormat format);
    ~QKZ_PSRd() override;

    bool isProgramStream() override { return true; }
    bool isTransportStream() override { return false; }
    QKZ_TimeStamp& PTS() override;
    QKZ_TimeStamp& DTS() override;
    bool hasPTS() override;
    QKZ_TimeStamp getFirstPTS(int64_t from) override;
    QKZ_TimeStamp getLastPTS(int64_t end) override;
    int seek(int64_t offset) override;

    // Buffers the next packet of the stream (start code, PES_packet_length, the rest of the
    // packet as in the file) with the cursor on its payload. Packets not followed by a start
    // code or the end of the data are damaged and dropped. 0 at the program end code or the
    // end of the data (eof set) and for a packet of length 0 (eof clear).
    int fillPESBuffer() override;

    int64_t backwardSearch(int64_t position) override;

    // The first start code accepted by pred: from = -1 starts at the filler's position;
    // limit = -1 is no limit, else only start codes whose first byte lies at or before limit
    // count. Packets 0xBD..0xFE are passed by their length when a start code follows them.
    // The filler is left on the start code found. -1 when none (or at 00 00 01 B9).
    int64_t findStartCode(const QKZ_StartCode::IsA& pred, int64_t from, int64_t limit);
    // The last packet of stream id that starts at or before position (-1 = the filler's
    // position), searching back window by window of step bytes down to lower; the filler is
    // left on it. -1 when none.
    int64_t findPacketBackward(int id, int64_t position, int64_t step, int64_t lower);

    // findStartCode with each of the predicates.
    int64_t findStartCodeOf(int value, int64_t from, int64_t limit);
    int64_t findPacketStartCode(int64_t from, int64_t limit);
    int64_t findVideoStartCode(int64_t from, int64_t limit);
    int64_t findAudioStartCode(int64_t from, int64_t limit);

protected:
    int64_t forwardSearch(int64_t from) override;
    void prepareResync(int64_t packet) override;

    // Steps of the fill shared with the VOB reader.
    // Reads and drops n bytes of the filler (moves it when it can seek).
    void skipBytes(int64_t n);
    // Passes another packet or system header by its 16-bit length; false at the end of data.
    bool skipByLength();
    // Reads the packet whose start code (code) was just read into the buffer: start code,
    // length and up to PES_packet_length bytes. Returns the bytes read after the length
    // field, or -1 at the end of the data before the length field. A packet of length 0 is
    // left as an empty window (cursor = end = data start, byte 6 = 0x0F) and gives 0.
    int readPacket(int code, int& length);
};
