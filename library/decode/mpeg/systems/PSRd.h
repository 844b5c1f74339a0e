// Program stream reader: the PES packets of one stream of an MPEG-1 system stream (format 3)
// or an MPEG-2 program stream (format 4), and the start-code searches that the probe, the
// factory and the backward positioning of the systems layer use.
#pragma once

#include "decode/mpeg/systems/PesRd.h"

class QKZ_PSRd : public QKZ_PesRd {
public:
    QKZ_PSRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, int streamId, QKZ_SystemsFormat format);
    ~QKZ_PSRd() override;

    // Buffers the next packet of the stream (start code, PES_packet_length, the rest of the
    // packet as in the file) with the cursor on its payload. A packet of the stream whose length
    // runs past the next pack or packet start code is cut at it (a "Broken MPEG." warning says
    // where). Any other packet, of this stream or another, or system header whose length is not
    // followed by a start code or the end of the data is passed over: the search goes on from
    // just after its start code, and one "Broken MPEG." warning says where the packet was and
    // how many bytes were passed over to the next start code (checked when the input is a
    // file). 0 at the program end code or the end of the data (eof set) and for a packet of
    // length 0 (eof clear).
    int fillPESBuffer() override;

    // Packets 0xBD..0xFE are passed by their length when a start code follows them; none is
    // found at or after 00 00 01 B9.
    int64_t findStartCode(const QKZ_StartCode::IsA& pred, int64_t from, int64_t limit) override;

protected:
    void prepareResync(int64_t packet) override;

    // Steps of the fill shared with the VOB reader.
    // Passes another packet or system header by its 16-bit length; false at the end of data.
    bool skipByLength();
    // Reads the packet whose start code (code) was just read into the buffer: start code,
    // length and up to PES_packet_length bytes. Returns the bytes read after the length
    // field, or -1 at the end of the data before the length field. A packet of length 0 is
    // left as an empty window (cursor = end = data start, byte 6 = 0x0F) and gives 0.
    int readPacket(int code, int& length);
    // A start code of the systems layer (0xB9 and above, after any number of zero bytes), or the
    // end of the data, at a file offset. Leaves the filler anywhere.
    bool startCodeAt(int64_t position);
    // A pack header whose start code is damaged in one byte at a file offset, confirmed by its
    // marker bits and by a start code of the systems layer (or the end of the data) right after
    // it: the offset of what follows it, else -1. Leaves the filler anywhere.
    int64_t damagedPackAt(int64_t position);
    // Where reading goes on after a packet whose length ends at `next`: there when a start code
    // or the end of the data follows, after a damaged pack header there (one "Broken MPEG."
    // warning), else -1.
    int64_t landingAfter(int64_t next);
    // A packet whose length lied at `packet`; the search goes on from `from`. The warning is
    // pushed when the next start code (or the end of the data) is found, by nextCodeResyncing.
    void beginResync(int64_t packet, int64_t from);
    void endResync(int64_t found);
    int nextCodeResyncing();
    // Buffer index of the first systems start code in the buffered packet's n bytes after its
    // length field (the code byte may lie just past them); -1 when there is none.
    int cutAtStartCode(int n);

private:
    // What packetInWindow did: filled the buffer (its result, >= 0), or left the rest to the
    // byte-wise fill (kNotHeld) after passing what it could.
    static constexpr int kNotHeld = -2;
    // The steps of fillPESBuffer done on the filler's held bytes, for the common case that the
    // next start code, the packet and the start code after it all lie there: the pack headers
    // and other streams' packets in front are passed and the packet is taken, with the same
    // result as the byte-wise steps and a few calls on the filler instead of dozens a packet.
    int packetInWindow();

    int64_t resyncPacket = -1;  // packet offset of the resynchronisation in progress, -1 none
    int64_t resyncStart = -1;   // where its search began
};
