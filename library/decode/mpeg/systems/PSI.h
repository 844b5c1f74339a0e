// Program-specific information of a transport stream: the program association table (PAT,
// PID 0, table_id 0), the program map table (PMT, table_id 2) and the descriptors of a PMT.
//
// The tables are read from the payload bytes of one PID (a QKZ_TSRdBS concatenates the
// payloads of that PID's packets; the pointer_field is honoured when the first byte read
// comes from a packet that starts a payload unit). They are written as one complete 188-byte
// (or 204-byte, format 7) transport packet each, with the section CRC_32.
//
// Reading stays inside each section's section_length: a descriptor, a program or stream
// entry or a loop length that crosses the section's last byte before its CRC_32, or the end
// of data inside a section, fails the read, and so does a section whose CRC_32 does not hold.
#pragma once

#include "decode/mpeg/systems/SystemsFormat.h"
#include "kernel/BitStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QKZ_TSRdBS;

// One descriptor of a descriptor loop: tag, length and the data bytes.
class QKZ_Descriptor {
public:
    int tag = 0;
    int length = 0;
    std::unique_ptr<uint8_t[]> data;
    bool isRead = false;

    QKZ_Descriptor() = default;
    QKZ_Descriptor(int tag, const uint8_t* bytes, int length);
    ~QKZ_Descriptor() = default;
    QKZ_Descriptor(const QKZ_Descriptor&) = delete;
    QKZ_Descriptor& operator=(const QKZ_Descriptor&) = delete;

    // descriptor_tag, descriptor_length and that many data bytes (the old data is freed).
    // Returns the bytes consumed, 2 + length; -1 at the end of data.
    int read(QKZ_BSBufferReader& in);
};

// Where a section reader finds out whether the packet that its first byte came from starts
// a payload unit (and so carries a pointer_field).
using QKZ_PayloadStartQuery = std::function<bool()>;

class QKZ_PAT {
public:
    struct Program {
        int programNumber;
        int pid;  // program_map_PID, or network_PID for program 0
    };

    int format = QKZ_SF_NONE;  // systems format of the packets written (QKZ_SF_TS204: 204 bytes)
    int transportStreamId = 0;
    int version = 0;
    int sectionNumber = 0;
    int lastSectionNumber = 0;
    int continuityCounter = 0;  // of the next PAT packet written
    bool isValid = false;
    std::vector<std::unique_ptr<Program>> programs;  // in section order

    explicit QKZ_PAT(int format = QKZ_SF_TS188);
    ~QKZ_PAT();
    QKZ_PAT(const QKZ_PAT&) = delete;
    QKZ_PAT& operator=(const QKZ_PAT&) = delete;

    // Sets format and transport_stream_id; version, section numbers and counter to 0.
    void init(int format, int transportStreamId);
    // Deletes the program entries.
    void clear();
    void addProgram(int programNumber, int pid);
    void setValid(bool valid) { isValid = valid; }

    // Reads the first current PAT section from the PID-0 payload: 0, or -1 with a "Broken
    // MPEG." record (class "PAT", operation "readHeader").
    int readHeader(QKZ_TSRdBS& bs);
    // The same over any reader: pid names the PID in the record, pusi answers whether the
    // first byte read came from a packet that starts a payload unit.
    int readHeader(QKZ_BSBufferReader& in, int pid, const QKZ_PayloadStartQuery& pusi);

    int getProgramCount() const { return int(programs.size()); }
    // -1 when i is not the index of an entry.
    int getProgramNumber(int i) const;
    int getProgramPID(int i) const;

    // Writes one transport packet of PID 0 with this table: 188 bytes (204 for format 7), or
    // 0 without writing when the table is not valid or does not fit one packet.
    int writePacket(QKZ_BSBufferWriter& out);
};

class QKZ_PMT {
public:
    struct Stream {
        int streamType = 0;
        int pid = 0;
        std::vector<std::unique_ptr<QKZ_Descriptor>> descriptors;
        int streamId = -1;                         // PES stream id found in the stream, -1 until set
        Stream() = default;
        ~Stream() = default;
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
    };

    int format = QKZ_SF_TS188;
    int programNumber = 0;
    int version = 0;
    int sectionNumber = 0;
    int lastSectionNumber = 0;
    int pcrPid = 8191;
    int continuityCounter = 0;
    std::vector<std::unique_ptr<QKZ_Descriptor>> descriptors;  // program-info descriptors
    bool isValid = false;
    std::vector<std::unique_ptr<Stream>> streams;  // in section order

    explicit QKZ_PMT(int format = QKZ_SF_TS188);
    ~QKZ_PMT();
    QKZ_PMT(const QKZ_PMT&) = delete;
    QKZ_PMT& operator=(const QKZ_PMT&) = delete;

    // Sets the three fields; version, section numbers and counter to 0.
    void init(int programNumber, int pcrPid, int format);
    void addStream(int streamType, int pid, int streamId);
    void setValid(bool valid) { isValid = valid; }

    // Reads the first current PMT section from the PID's payload: 0, or -1 with a "Broken
    // MPEG." record (class "PMT", operation "readHeader").
    int readHeader(QKZ_TSRdBS& bs);
    int readHeader(QKZ_BSBufferReader& in, int pid, const QKZ_PayloadStartQuery& pusi);

    int getProgramNumber() const { return programNumber; }
    int getPCRPid() const { return pcrPid; }
    int getStreamCount() const { return int(streams.size()); }
    // -1 when i is not the index of an entry.
    int getStreamType(int i) const;
    int getStreamPID(int i) const;
    int getStreamId(int i) const;
    // Ignored when i is not the index of an entry.
    void setStreamId(int i, int id);

    // Writes one transport packet of the given PID with this table: 188 bytes (204 for
    // format 7), or 0 without writing when the table is not valid or does not fit one packet.
    int writePacket(QKZ_BSBufferWriter& out, int pid);

private:
    void clearDescriptors();
    void clearStreams();
};
