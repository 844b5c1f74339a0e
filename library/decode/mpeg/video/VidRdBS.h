// The video elementary stream of a source, whatever container carries it.
//
// QKZ_VidRdBS is a packet-layer bit stream over the video of one stream id. On construction
// it checks the stream id and finds the first sequence header; afterwards it answers what the
// navigators, the segment sources and the editor ask of a video source: its parameters
// (getInfo), where the next or previous GOP or picture header lies, how many pictures the
// stream holds, how many display frames a byte range holds, and the time facts of its two ends
// (first PTS and DTS, last PTS, time codes of the first GOP and the last frame, mean rate).
// Costly answers are kept in the file's MPEG properties, so a second bit stream on the same
// file answers at once.
//
// Locations: a search returns the QKZ_Offset of the start code's value byte (0xB8 or 0x00),
// that is {packet file offset, index of that byte in the packet}; the null offset {0, -1}
// when nothing was found. 64-bit positions (from, to, pos, limit, end) are file offsets of
// stream bytes (packet offset plus index); kQkzNoPosition (all bits set) means "not given".
//
// The search operations in VidRdBS.cpp; the time facts in VidBS.cpp.
#pragma once

#include "decode/mpeg/Layer.h"
#include "decode/mpeg/systems/MPEGProperties.h"
#include "decode/mpeg/systems/PktRdBS.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/VidInfo.h"
#include "kernel/TimeCode.h"
#include "kernel/TimeStamp.h"

#include <cstdint>
#include <string>

inline constexpr int64_t kQkzNoPosition = -1;

class QKZ_VidRdBS : public QKZ_PktRdBS {
public:
    // Over a filler that the caller keeps.
    QKZ_VidRdBS(QKZ_BufferFiller* filler, int streamId);
    // Opens the input by name; the bit stream owns its filler and reader.
    QKZ_VidRdBS(const std::string& name, int streamId);
    // A new bit stream on the input of another packet bit stream.
    QKZ_VidRdBS(QKZ_PktRdBS& other, int streamId);
    ~QKZ_VidRdBS() override;

    // Time code of the first GOP (finds the first time stamps first when they are not known).
    virtual TimeCode getGOP0TimeCode();
    // Time code of the last frame (from the end-of-stream facts).
    virtual TimeCode getLastTimeCode();

    // The video parameters. 0 when they come from the properties (from = 0 only), else the
    // record's isValid() after a scan from `from`, or -1 when the stream ends before a GOP
    // header follows a sequence header.
    int getInfo(QKZ_VidInfo& info, int64_t from);

    // The next GOP header whose value byte lies in [from, to] (either bound may be
    // kQkzNoPosition: from the cursor, to the end).
    QKZ_Offset findNextGOP(int64_t from, int64_t to);
    // The next picture header; type receives its picture_coding_type (1 I, 2 P, 3 B, 4 D, 5;
    // 6 and 7 give 0; 0 when none is found).
    QKZ_Offset findNextPicture(int& type, int64_t from, int64_t to);
    // The last GOP / picture header at or before pos (a value byte up to pos + 3 is taken),
    // scanning back in windows of step bytes, not below limit. The stream is left positioned on
    // the header found. A step of 0 scans the single window at pos.
    QKZ_Offset findPrevGOP(int64_t pos, uint32_t step, int64_t limit);
    QKZ_Offset findPrevPicture(int& type, int64_t pos, uint32_t step, int64_t limit);

    // Picture headers from the start of the stream to its end.
    int countPictures();
    // Bytes taken by the first n pictures (with the historic correction of 10 bytes a picture
    // minus 5); n receives the number of pictures found minus 1.
    int64_t scanPictures(int& n);
    // Display frames between two positions (to <= 0: up to the end); pictures receives the
    // number of picture headers looked at.
    int countFramesInRange(int64_t from, int64_t to, int& pictures, bool includeLeadingB);

    // Presentation time of the first displayed frame; 0 when it cannot be found (and always for
    // a video elementary stream, which has no time stamps).
    QKZ_TimeStamp getFirstPTS(int64_t from) override;
    // Decoding time of the first picture.
    QKZ_TimeStamp getFirstDTS(int64_t from);
    // Computes (or loads) the facts of the stream's end up to position end (0 = the end of the
    // input without its trailing zero bytes).
    void getEOFInfo(int64_t end);
    // Presentation time of the last displayed frame.
    QKZ_TimeStamp getLastPTS(int64_t end) override;
    // The last GOP header followed by a picture, as the search of getEOFInfo found it, when
    // that search ran up to end (0 as getEOFInfo takes it is not resolved here); null when
    // getEOFInfo took its facts from the properties or searched up to another end.
    QKZ_Offset getLastPicturedGOP(int64_t end) const { return end == eofGOPEnd ? eofGOP : qkzNullOffset; }
    // Mean rate of the file in bit/s, from the first GOP to the last picture.
    int getMuxRate();

    // The last sequence header getInfo read, and the first sequence header's packet offset.
    const QKZ_Sequence& getSequence() const { return sequence; }
    int64_t getFirstSequenceOffset() const { return firstSequenceOffset; }
    int64_t getGOP0Offset() const { return gop0Offset; }
    bool isLastGopOkay() const { return lastGopOkay; }
    bool isTcPtsConsistent() const { return tcPtsConsistent; }

    // Whether the picture whose start code's value byte was just passed (loc = getOffset after
    // it) is the picture its packet's time stamps belong to. In a transport stream only the
    // first picture start code after a payload-unit start with a PTS is; `usedPES` is the PES
    // whose first picture was already seen (updated here; start with {-1, -1}). In the other
    // containers: the packet has a PTS, the whole start code lies in its payload and no earlier
    // picture start code begins in that payload (whether or not this walk saw it: the stream
    // may have been positioned into the packet's middle). Ask right after the start code,
    // before reading the header's bits, which may run on into the next packet.
    bool picturePacketHasPTS(const QKZ_Offset& loc, QKZ_Offset& usedPES);

protected:
    void commonInit(int streamId);
    // The forward search shared by findNextGOP and findNextPicture (type null for GOPs).
    QKZ_Offset searchForward(int wanted, int* type, int64_t from, int64_t to);
    QKZ_Offset searchBackward(int wanted, int* type, int64_t pos, uint32_t step, int64_t limit);
    // The PES (transport stream) or packet (other containers) that holds the byte at loc.
    QKZ_Offset packetOf(const QKZ_Offset& loc);

    QKZ_MPEGPropertiesHndle props;

    int64_t gop0Offset = 0;
    bool firstPTSKnown = false;
    QKZ_TimeStamp firstPTS;
    QKZ_TimeStamp lastPTS;
    TimeCode gop0TimeCode;
    TimeCode lastTimeCode;
    int muxRate = 0;
    bool lastGopOkay = false;
    bool tcPtsConsistent = false;
    QKZ_Offset eofGOP = qkzNullOffset;  // the last pictured GOP getEOFInfo's search found
    int64_t eofGOPEnd = -1;             // the end that search ran up to
    bool sequenceSeen = false;
    QKZ_Sequence sequence;
    int64_t firstSequenceOffset = 0;
    QKZ_TimeStamp firstDTS;
};

// Reads a syntax element at a location of a packet bit stream: nothing for the null offset
// (result 0); otherwise the bit stream is positioned there (seek2) and the element's own read
// runs on it, its result returned. A failed positioning also reads nothing and gives 0.
// (Kept beside the packet bit streams: the kernel's QKZ_Location knows neither packets nor
// syntax elements.)
int readAt(QKZ_Layer& element, QKZ_PktRdBS& bs, const QKZ_Offset& offset);
