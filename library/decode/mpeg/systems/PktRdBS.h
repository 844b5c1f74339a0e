// Packet-layer bit stream: the packets of one elementary stream read as one continuous bit
// stream. A packet reader fills this bit stream's buffer one packet at a time; the bit stream
// offers the reader's packet interface by forwarding.
//
// Readers are made on this bit stream's buffer reader and installed with setRd:
//     QKZ_PktRdBS bs(&filler, nullptr);
//     QKZ_PSRd reader(bs, filler, 0xE0, QKZ_SF_MPEG2);
//     bs.setRd(&reader);
// Without a reader the forwarding operations answer false, 0, a zero time stamp, the null
// offset, or -1 for seek2 and seek, and reading meets the end of the data at once.
#pragma once

#include "decode/mpeg/systems/PktRd.h"

#include <string>

class QKZ_PktRdBS : public QKZ_RdBS, public QKZ_PktIntf {
public:
    // 16 bytes of headroom, then room for any PES packet whole (6 + 65,535 bytes).
    static constexpr uint32_t kBufferSize = 65568;

    // Neither the filler nor the reader is owned. A reader that does not fill this bit
    // stream's buffer is refused with "Internal error: buf and rd do not point to the same
    // data." and the bit stream keeps no reader.
    QKZ_PktRdBS(QKZ_BufferFiller* filler, QKZ_PktRd* reader);

    // The constructors that probe the input and choose the reader for the requested stream
    // (a stream id or QKZ_STREAM_ANY/VIDEO/AUDIO). The reader, and a filler made here, are
    // owned. On failure the records stay on the error stack and the bit stream has no reader
    // (and, for a name that does not open, no filler).
    QKZ_PktRdBS(QKZ_BufferFiller* filler, int streamId);              // filler not owned
    QKZ_PktRdBS(const std::string& name, int streamId);               // filler made for the name
    QKZ_PktRdBS(const std::string& name, QKZ_SystemsFormat format, int streamId);
    QKZ_PktRdBS(QKZ_PktRdBS& other, int streamId);                    // a clone of other's filler
    ~QKZ_PktRdBS() override;

    // Positions the filler at the window end and has the reader fill the next packet.
    int fillBuffer() override;

    QKZ_SystemsFormat format() override;
    bool isProgramStream() override;
    bool isTransportStream() override;
    int streamId() override;
    int headerLength() override;
    int64_t startOffset() override;
    int64_t secondOffset() override;
    QKZ_TimeStamp& PTS() override;
    QKZ_TimeStamp& DTS() override;
    bool hasPTS() override;
    bool clearPTS() override;
    QKZ_TimeStamp getFirstPTS(int64_t from) override;
    QKZ_TimeStamp getLastPTS(int64_t end) override;
    QKZ_Offset getOffset() override;
    int seek2(QKZ_Offset offset) override;
    // Discards the partial byte (bitPos -1), then the reader's rewind and clearPTS; 0.
    int rewind() override;

    // The reader's seek to a file offset (see QKZ_PktRd::seek); -1 without a reader. Hides the
    // window seek of QKZ_RdBS, which the readers use on their buffer reader.
    int seek(int64_t offset);
    // The reader's seekWithin: positioning that reads no packet search past limit.
    int seekWithin(int64_t offset, int64_t limit);

    // The filler's name; empty without a filler.
    std::string getFileName();

    // Replaces the reader, which must fill this bit stream's buffer (else the "Internal
    // error" record and no change). The old reader is deleted when owned; the new one is not
    // owned.
    void setRd(QKZ_PktRd* reader);

    // The last packet of this stream that starts at or before position and carries a PTS,
    // its PTS in pts. Elementary streams answer position (pts zero). -1 when none (pts
    // untouched).
    int64_t findPacketBackward(int64_t position, QKZ_TimeStamp& pts);
    // The same, looking no further back than lower: -1 when no such packet starts in
    // [lower, position] (pts untouched).
    int64_t findPacketBackward(int64_t position, QKZ_TimeStamp& pts, int64_t lower);

    QKZ_PktRd* getRd() { return reader_; }
    QKZ_BufferFiller* getFiller() { return filler_; }

protected:
    friend class QKZ_PktRdFactory;

    // For the constructors that make their own filler and reader.
    QKZ_PktRdBS();
    void setFiller(QKZ_BufferFiller* filler, bool owned);
    // Installs a reader made on this bit stream, owned or not; false (with the "Internal
    // error" record, operation op) when it fills another buffer.
    bool installRd(QKZ_PktRd* reader, bool owned, const char* op);
    // Deletes the reader when owned and leaves the bit stream without one.
    void dropRd();

    QKZ_PktRd* reader_ = nullptr;
    QKZ_BufferFiller* filler_ = nullptr;
    bool ownsReader_ = false;
    bool ownsFiller_ = false;

private:
    QKZ_TimeStamp noStamp_;
};
