// Systems-format probe and packet-reader factory.
//
// An input is opened by name and nothing else is known about it. The probe decides which
// container the bytes form and where it starts; the factory picks the packets of the stream
// asked for (a PES stream id, or a kind: QKZ_STREAM_VIDEO, QKZ_STREAM_AUDIO, QKZ_STREAM_ANY)
// and builds the packet reader for them. Both answers are kept in the input's MPEG properties
// ("mpeg_format", "start_offset", "<kind>_stream_id", "<kind>_pid", and for a transport stream
// "<kind>_followed_pids", the PIDs the stream moves to later in the file), so a later bit stream
// on the same input does not probe again, and one for the same kind does not search again. A
// PID and stream id a caller set are taken as they are, with the followed PIDs set beside
// them (none when there are none).
//
// The four probing constructors of QKZ_PktRdBS call the open functions:
//     QKZ_PktRdBS bs("in.ts", QKZ_STREAM_VIDEO);
// Failures leave records on the error stack and the bit stream without reader (and, for a
// name that does not open, without filler).
#pragma once

#include "decode/mpeg/systems/PktRdBS.h"

#include <cstdint>
#include <memory>
#include <string>

class QKZ_PktRdFactory {
public:
    // Bytes of the circular buffer and seconds of the time-out of a filler made for a name.
    static constexpr uint32_t kRingSize = 0x200000;
    static constexpr uint32_t kTimeoutSeconds = 10;

    // The probe. start receives the offset at which the successful scan step began (0 when
    // nothing was found). The filler is left at or near the element found.
    static QKZ_SystemsFormat determineSystemsFormat(QKZ_BufferFiller& filler, int64_t& start);

    // A new reader for the stream on bs's buffer and the filler, or null (records pushed,
    // except for an unknown format). Format 0: the format is not known to the caller. The
    // caller owns the reader.
    static std::unique_ptr<QKZ_PktRd> createPktRd(QKZ_PktRdBS& bs, QKZ_BufferFiller& filler, int streamId,
                                  QKZ_SystemsFormat format);

    // Probe helpers; each restores the filler's position (findSystemsStartCode only when
    // the filler can seek).
    // The filler stands just after a 0x47: the bytes one packet size on, and on every packet
    // size after that up to limit bytes, are 0x47 too.
    static bool checkTSSync(QKZ_BufferFiller& filler, int size, int limit);
    // The filler stands just after an 0xFF: MPEG audio frame headers follow each other, with
    // the same bit rate and sampling frequency, for more than limit bytes.
    static bool checkMpegAudioChain(QKZ_BufferFiller& filler, int limit);
    // The filler stands just after a 0x0B: AC-3 sync frames follow each other for more than
    // limit bytes.
    static bool checkAC3Chain(QKZ_BufferFiller& filler, int limit);
    // Distance from the filler's position of the first start code 0xB9..0xFF within limit
    // bytes; -1 when none.
    static int findSystemsStartCode(QKZ_BufferFiller& filler, int limit);

    // The kind's name in property keys: "video", "audio", "any", or "0x%x" of an id.
    static std::string streamKindName(int streamId);

    // The four ways a packet bit stream gets its source. bs must have neither filler nor
    // reader yet.
    // A given filler (not owned).
    static void open(QKZ_PktRdBS& bs, QKZ_BufferFiller* filler, int streamId);
    // The filler made for the name (owned); format 0 lets the factory probe.
    static void open(QKZ_PktRdBS& bs, const std::string& name, int streamId);
    static void open(QKZ_PktRdBS& bs, const std::string& name, QKZ_SystemsFormat format, int streamId);
    // A clone of the other bit stream's filler (owned) and the other's format.
    static void open(QKZ_PktRdBS& bs, QKZ_PktRdBS& other, int streamId);

private:
    // Installs a reader made by createPktRd as owned; one that fills another buffer is deleted.
    static void adopt(QKZ_PktRdBS& bs, std::unique_ptr<QKZ_PktRd> reader);
};
