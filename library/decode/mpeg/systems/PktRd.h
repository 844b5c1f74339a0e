// Packet readers: the interface shared by the readers and the packet-layer bit streams, the
// start-code predicates, and the state every reader keeps.
//
// A packet reader finds the packets of one elementary stream in its container and copies one
// packet at a time into the buffer of the bit stream that owns it. It does not own a buffer:
// it writes the window fields of that bit stream's QKZ_BSBufferReader. After a successful
// fill:
//   - `begin` is the packet's first byte (the 00 of its start code, or the first byte of a
//     chunk of an elementary stream) and `beginPos` its file offset;
//   - `cur` stands on the first payload byte, so the header length is cur - begin;
//   - `end` follows the last payload byte and `endPos` = beginPos + (end - begin).
// A byte of the stream is therefore named by the QKZ_Offset {packet offset, index from the
// packet's first byte}: getOffset() gives it and seek2() returns to it.
#pragma once

#include "decode/mpeg/systems/MPEGProperties.h"
#include "decode/mpeg/systems/SystemsFormat.h"
#include "kernel/BitStream.h"
#include "kernel/Filler.h"
#include "kernel/TimeStamp.h"

#include <cstdint>
#include <functional>
#include <string>

class QKZ_TSRepairs;

// Requested stream kinds (a requested id is a PES stream id 0x00..0xFF or one of these).
inline constexpr int QKZ_STREAM_ANY = -1;
inline constexpr int QKZ_STREAM_VIDEO = -0xE0;
inline constexpr int QKZ_STREAM_AUDIO = -0xC0;

// Predicates over start-code values (the byte after 00 00 01).
struct QKZ_StartCode {
    // Accepts exactly the stored value.
    class IsA {
    public:
        explicit IsA(int32_t v = 0) : value(v) {}
        virtual ~IsA() = default;
        virtual bool test(int code) const { return code == value; }
        int32_t value;
    };
    // Any packet or system header: 0xBB..0xFF.
    class IsAPacket : public IsA {
    public:
        bool test(int code) const override { return code >= 0xBB && code <= 0xFF; }
    };
    // Video streams: 0xE0..0xEF.
    class IsAVideo : public IsA {
    public:
        bool test(int code) const override { return code >= 0xE0 && code <= 0xEF; }
    };
    // MPEG audio streams: 0xC0..0xDF.
    class IsAAudio : public IsA {
    public:
        bool test(int code) const override { return code >= 0xC0 && code <= 0xDF; }
    };
};

// The operations that packet readers and packet-layer bit streams both offer.
class QKZ_PktIntf {
public:
    virtual ~QKZ_PktIntf() = default;

    virtual QKZ_SystemsFormat format() = 0;
    virtual bool isProgramStream() = 0;
    virtual bool isTransportStream() = 0;
    virtual int streamId() = 0;
    // Offset of the payload from the first byte of the buffered packet.
    virtual int headerLength() = 0;
    // File offset at which reading of the input starts.
    virtual int64_t startOffset() = 0;
    // A second offset that no reader assigns; 0.
    virtual int64_t secondOffset() = 0;
    // Time stamps of the packet whose payload is being read. DTS equals PTS when the packet
    // carries a PTS only. A packet without a time stamp leaves both as they were and answers
    // hasPTS() false.
    virtual QKZ_TimeStamp& PTS() = 0;
    virtual QKZ_TimeStamp& DTS() = 0;
    virtual bool hasPTS() = 0;
    // Forgets the current packet's time stamps; always false.
    virtual bool clearPTS() = 0;
    // First PTS of the stream within 2,000,000 bytes from `from`; zero when none.
    virtual QKZ_TimeStamp getFirstPTS(int64_t from) = 0;
    // Last PTS within the 2,000,000 bytes before `end` (0 = the end of the input); zero when none.
    virtual QKZ_TimeStamp getLastPTS(int64_t end) = 0;
    // The current byte as {packet offset, index in the packet}.
    virtual QKZ_Offset getOffset() = 0;
    // Back to a byte named by getOffset(): 0, or -1 with a record.
    virtual int seek2(QKZ_Offset offset) = 0;
    // Back to the start of the stream (startOffset).
    virtual int rewind() = 0;
};

class QKZ_PktRd : public QKZ_PktIntf {
public:
    QKZ_PktRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, QKZ_SystemsFormat format, int streamId);
    ~QKZ_PktRd() override;  // deletes nothing: the buffer reader and the filler belong to others

    QKZ_SystemsFormat format() override { return format_; }
    int streamId() override { return streamId_; }
    int headerLength() override { return headerLength_; }
    int64_t startOffset() override { return startOffset_; }
    int64_t secondOffset() override { return secondOffset_; }
    QKZ_TimeStamp& PTS() override { return pts_; }
    QKZ_TimeStamp& DTS() override { return dts_; }
    bool hasPTS() override { return hasPTS_; }
    bool clearPTS() override;
    QKZ_TimeStamp getFirstPTS(int64_t from) override;
    QKZ_TimeStamp getLastPTS(int64_t end) override;
    QKZ_Offset getOffset() override;
    int seek2(QKZ_Offset offset) override;
    int rewind() override;

    // Positions at a file offset: the byte there when it is buffered or, for the readers with
    // packets, lies in a packet of the stream; else the start of the next packet of the stream.
    // 0, or non-zero when nothing of the stream lies at or after the offset.
    virtual int seek(int64_t offset);
    // seek, but a packet looked for after the offset must start at or before limit: nothing
    // beyond it is read (a long run of bytes without packets, such as the unwritten part of
    // a preallocated recording, is not walked to its end). Non-zero when none does. Readers
    // without packets seek as seek does.
    virtual int seekWithin(int64_t offset, int64_t limit);

    // Reads the next packet of the stream into the buffer: the payload bytes now buffered; 0
    // at the end of the data (eof set) or for a packet without payload (eof clear).
    virtual int fillPESBuffer() = 0;
    // As fillPESBuffer; a transport stream reader delivers transport payload instead.
    virtual int fillRawBuffer() { return fillPESBuffer(); }

    // The last packet of this stream that starts at or before position and not before lower,
    // with the filler left on it; -1 when there is none. Elementary-stream readers have no
    // packets and answer -1.
    virtual int64_t backwardSearch(int64_t position, int64_t lower = 0);

    // What a reader knows of its container beyond the packets, asked by the bit streams and
    // the sources over any reader. A reader without the fact answers neutrally.
    //
    // Packets of the stream found missing while reading on (a transport stream reader judges
    // its continuity counters; see QKZ_TSRd); 0 for the readers that judge none.
    int64_t lostPackets() const { return lostPackets_; }
    // {packet offset, header length} of the first payload byte of the PES packet whose time
    // stamps are in force, for a reader whose packets carry pieces of PES packets (transport
    // streams); the null offset for the others, whose buffered packet is the PES packet itself.
    virtual QKZ_Offset pesStart() const { return qkzNullOffset; }
    // Looks at a loss of the stream's packets while reading on: `before` and `after` are the
    // packets on either side of it in the file `name`; headers it makes again go into
    // `repairs` (TSRepairs.h).
    using LossExaminer = void (*)(const std::string& name, int pid, int packetSize, int64_t before, int64_t after,
                                  QKZ_TSRepairs& repairs);
    // Set by the video bit stream; a reader that finds no losses ignores it.
    virtual void setLossExaminer(LossExaminer examiner) { (void)examiner; }
    // Whether the picture header whose start-code value byte lies at `position` was made again
    // over what a loss left there; false for a reader that makes none.
    virtual bool madePicture(int64_t position) const {
        (void)position;
        return false;
    }
    // backwardSearch, passing over packets that certainly carry no time stamps where the
    // reader can tell them from their headers (QKZ_TSRd); the others search as backwardSearch.
    virtual int64_t backwardSearchUnitStart(int64_t position, int64_t lower) { return backwardSearch(position, lower); }
    // The first start code of value `value` in the byte stream, for the readers that find
    // packets by their start codes (QKZ_PesRd::findStartCodeOf); -1 for the others.
    virtual int64_t findStartCodeOf(int value, int64_t from, int64_t limit) {
        (void)value, (void)from, (void)limit;
        return -1;
    }
    // The substream of private stream 1 that the reader takes (QKZ_VOBRd), or -1 for a reader
    // that takes whole packets.
    virtual int substream() const { return -1; }

    void setStartOffset(int64_t offset) { startOffset_ = offset; }
    QKZ_BSBufferReader& bufferReader() { return buf_; }
    QKZ_BufferFiller& filler() { return filler_; }

protected:
    // The backward packet search shared by the program-stream and VCD readers, over their own
    // forward start-code search: windows of `step` bytes back from position (not below
    // lower) until a packet of stream id starts in one, then forward by packet lengths to the
    // last such packet that starts before position. The filler is left on it; -1 when none.
    using StartCodeSearch = std::function<int64_t(const QKZ_StartCode::IsA&, int64_t from, int64_t limit)>;
    int64_t findPacketBackwardBy(const StartCodeSearch& findStartCode, int id, int64_t position, int64_t step,
                                 int64_t lower);

    // Members of the searches that positioning and the time-stamp scans use.
    // The first packet of this stream at or after `from` that starts at or before limit (-1:
    // no limit); -1 when none.
    virtual int64_t forwardSearch(int64_t from, int64_t limit = -1);
    // The most bytes from the start of a packet of this stream to its last payload byte, so a
    // packet holding a given byte starts at most this far before it; 0 when not bounded.
    virtual int64_t longestPacket() const { return 0; }
    // Buffer index that a forward resynchronisation lands on (6 or 0).
    virtual int resyncIndex() { return 6; }
    // Preparation before the seek2 of a forward resynchronisation.
    virtual void prepareResync(int64_t packet) { (void)packet; }
    // Size of the input for getLastPTS and its property key.
    virtual int64_t lastPTSSize();
    virtual const char* lastPTSSizeKey() { return "filesize_no_zero"; }
    // Class named by the getLastPTS record.
    virtual const char* className() { return "PSRd"; }
    // Texts of the two seek2 failures.
    virtual void pushSeek2Error(bool cannotSeek, int64_t packet, int32_t index, int64_t size);

    // The first / last PTS by search, shared by the readers with packets.
    // The time stamps stored in the file's properties under key (filled in here): true when
    // known, which sets firstPTS_ / lastPTS_. The last one counts only for a file of the size
    // it was stored with; otherwise the size is stored anew and search is set, unless the
    // size is unknown (an error record).
    bool storedFirstPTS(QKZ_MPEGPropertiesHndle& props, char (&key)[48]);
    bool storedLastPTS(QKZ_MPEGPropertiesHndle& props, char (&key)[48], int64_t size, bool& search);
    QKZ_TimeStamp searchFirstPTS(int64_t from);
    QKZ_TimeStamp searchLastPTS(int64_t end);
    // seek with resynchronisation: the member's backward search (not further back than the
    // longest packet), then its forward search (up to limit, -1 none).
    int seekResync(int64_t offset, int64_t limit = -1);
    // The plain seek: inside the window only the cursor moves, else a fill at the offset.
    int seekPlain(int64_t offset);
    // The first step of both seeks: true when the window holds offset (the cursor moved there);
    // else false with an empty window at offset. Clears eof either way.
    bool seekInWindow(int64_t offset);

    // Parses the time stamps of the PES header whose byte after PES_packet_length is at p;
    // nothing outside [p, end) is read.
    void parsePESTimeStamps(const uint8_t* p, const uint8_t* end);
    // Lazy form: parses the buffered packet (from begin + 6) once per fill.
    void parseBufferedStamps();
    // Payload start of a PES header (p after PES_packet_length), or null when the header runs
    // past end. mpeg2: 1 the MPEG-2 form only, 0 the MPEG-1 form only, -1 by the first byte.
    static const uint8_t* skipPESHeader(const uint8_t* p, const uint8_t* end, int mpeg2);

    // The buffered window holds the byte at offset (with data behind it).
    bool windowHolds(int64_t offset);
    // cur = end, window start = window end, eof clear.
    void emptyBuffer();
    // An empty window at a stream position: beginPos = endPos = position, cur = end = begin.
    void emptyBufferAt(int64_t position);
    // End of the data: an empty window at position, eof set; returns 0.
    int endOfData(int64_t position);
    // First byte of the bit stream's buffer after its headroom, and the bytes it can hold.
    uint8_t* bufferStart() { return buf_.buffer->data + buf_.headroom; }
    int64_t bufferCapacity() { return int64_t(buf_.limit - bufferStart()); }
    // The filler's next start code, or -1 at the end of the data (the file filler answers 0
    // there, so the filler's eof and its progress are tested).
    int nextCode();
    // As nextCode, but gives up (-1) as soon as no start code can end at or before limit (a
    // filler position; -1 = no limit), so a bounded search never scans far past its window.
    int nextCodeWithin(int64_t limit);

    QKZ_BSBufferReader& buf_;
    QKZ_BufferFiller& filler_;
    QKZ_SystemsFormat format_;
    QKZ_TimeStamp pts_;
    QKZ_TimeStamp dts_;
    bool hasPTS_ = false;
    bool stampsParsed_ = false;
    int streamId_;
    bool firstPTSKnown_ = false;
    QKZ_TimeStamp firstPTS_;
    bool lastPTSKnown_ = false;
    QKZ_TimeStamp lastPTS_;
    int headerLength_ = 0;
    int64_t startOffset_ = 0;
    int64_t secondOffset_ = 0;
    int64_t lostPackets_ = 0;  // see lostPackets(); counted by the readers that judge losses
};

// Lower bound, step and window of the backward and time-stamp searches.
inline constexpr int64_t kQkzBackwardStep = 2324;
inline constexpr int64_t kQkzPTSSearchSpan = 2000000;
