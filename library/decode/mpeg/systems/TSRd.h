// Transport stream reader: the packets of one PID of a transport stream of 188-byte packets
// (format 5) or 204-byte packets (format 7).
//
// In PES mode (fillPESBuffer) it delivers the payload of the PES packets carried on the PID,
// with their time stamps; in payload mode (fillRawBuffer) the transport packets' payload
// bytes as they are, for PSI sections and KLV data.
//
// The buffered transport packet: buffer byte 0 is 0x47, bytes 1 to 3 the rest of the 4-byte
// header, then up to 184 bytes of the packet; the window start is the file offset of the
// sync byte, and the cursor stands after the adaptation field when there is one.
//
// Finding the next packet: while reading on, the next packet is expected one packet size
// after the last packet's sync byte (also after passing over a packet of another PID) and is
// taken when that byte is 0x47. After a positioning (seek2, seek, rewind, or any move of the
// filler away from where the last packet ended) the packet at the filler's position is taken
// when it starts with 0x47. Otherwise the reader resynchronises with findTSPacket's
// confirmed search. So a 0x47 among the 16 parity bytes of a 204-byte stream is never taken
// as a sync byte.
#pragma once

#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/systems/TSRepairs.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QKZ_TSRd : public QKZ_PktRd {
public:
    static constexpr int kNullPID = 0x1FFF;
    static constexpr int kPayloadSize = 184;
    static constexpr int kPacketBytes = 188;

    // pid -1 accepts every PID but the null PID. The stream id only names the stream; packets
    // are selected by PID alone.
    QKZ_TSRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, int pid, int streamId, QKZ_SystemsFormat format);
    ~QKZ_TSRd() override;

    bool isProgramStream() override { return false; }
    bool isTransportStream() override { return true; }
    QKZ_TimeStamp getFirstPTS(int64_t from) override;
    QKZ_TimeStamp getLastPTS(int64_t end) override;
    int seek2(QKZ_Offset offset) override;
    int rewind() override;
    int seek(int64_t offset) override;
    int seekWithin(int64_t offset, int64_t limit) override;
    int fillPESBuffer() override;
    int fillRawBuffer() override;
    int64_t backwardSearch(int64_t position, int64_t lower = 0) override;
    // The time stamps of the buffered packet. After clearPTS a packet that starts a payload
    // unit is parsed again from the buffer (so a seek2 back into it finds its stamps).
    QKZ_TimeStamp& PTS() override;
    QKZ_TimeStamp& DTS() override;
    bool hasPTS() override;

    // The transport-packet layer: the next packet of the PID (-1 any but the null PID) with a
    // payload when one is required. Returns the payload bytes buffered; 0 with eof at the end
    // of the data, or 0 for a packet without payload in payload mode.
    int fillTSPacket(int wantedPid, bool payloadRequired);

    // File offset of a confirmed sync byte of a packet of the PID (-1 any), searching from
    // `from` (-1: the filler's position) to `limit` (-1: none; a sync byte at limit itself is
    // not taken). The filler is left on the sync byte. -1 when none.
    int64_t findTSPacket(int pid, int64_t from, int64_t limit);
    // The packet of the PID whose sync byte lies in the last window of one packet size
    // before position (-1: the filler's position) that holds one, not below lower; -1 none.
    int64_t findTSPacketBackward(int pid, int64_t position, int64_t lower);
    // The next packet of the PID that begins at or after from and ends at or before limit
    // (-1: none), with the filler on it; -1 when none.
    int64_t findTSPacketForward(int pid, int64_t from, int64_t limit);
    // The backward search for a stamped packet: the packet backwardSearch(position, lower)
    // finds, or, while that packet certainly carries no time stamps (its payload continues a
    // PES packet: no payload_unit_start, no transport error, an adaptation field that fits),
    // the packet backwardSearch(that packet - 1, lower) finds, and so on. Each packet it
    // passes is one that a seek2 to it would fill without time stamps, so a caller that tries
    // every packet in turn gets the same answer while only the packets that may carry stamps
    // are filled. The filler stands on the sync byte of the packet answered; -1 when none
    // is left at or above lower. The packet headers are taken from a copy of the file's bytes
    // made for the call, a few kilobytes at a time.
    int64_t backwardSearchUnitStart(int64_t position, int64_t lower) override;

    // Other PIDs that carry the same stream in parts of the file (a programme change moved it):
    // their packets are taken as the PID's own wherever a packet of the PID would be.
    void setFollowedPids(std::vector<int> pids);
    const std::vector<int>& followedPids() const { return followed_; }

    int pid() const { return pid_; }
    int packetSize() const { return packetSize_; }
    // payload_unit_start_indicator and PID of the buffered packet (false / -1 when none).
    bool payloadUnitStart() const { return hasPacket_ && pusi_; }
    int currentPID() const { return hasPacket_ ? curPid_ : -1; }
    // {sync offset, header length} of the first payload byte of the PES packet whose time
    // stamps are in force; the null offset after any positioning until a packet that starts
    // a payload unit is filled.
    QKZ_Offset pesStart() const override { return pesStart_; }
    // Losses: lostPackets() counts the packets of the PID found missing while reading on: the
    // times a packet with payload inside a PES packet (no payload_unit_start) did not carry
    // the continuity counter after the last one's (a repeated packet and a flagged
    // discontinuity are not counted). The first packet after any positioning is not judged.
    // A joint of recordings, where the next packet starts a PES packet, is not a loss. The
    // loss examiner is called once a loss for each file in a process, with the sync bytes of
    // the packets on either side; without one, losses are only counted.
    void setLossExaminer(LossExaminer examiner) override { examiner_ = examiner; }
    bool madePicture(int64_t position) const override;

protected:
    int64_t forwardSearch(int64_t from, int64_t limit = -1) override { return findTSPacket(pid_, from, limit); }
    int64_t longestPacket() const override { return 2 * packetSize_; }
    int resyncIndex() override { return 0; }
    const char* className() override { return "TSRd"; }

private:
    // Reads the next packet (up to 188 bytes, got of them) into the buffer and returns the
    // offset of its sync byte, or -1 at the end of the data. readingOn: the last packet was
    // just read or passed over.
    int64_t nextPacket(bool readingOn, int& got);
    // After a packet passed over: the packets that follow it in the filler's held bytes and
    // that fillTSPacket(wantedPid, payloadRequired) would pass over too, passed over where they
    // lie instead of each read into the buffer. Stops at the first packet the reading would
    // take, one without its sync byte, or one not held whole. The filler's cursor, nextSync_
    // and lastEnd_ end as the reading of those packets leaves them; the buffer's bytes are
    // not written.
    void passHeldPackets(int wantedPid, bool payloadRequired);
    void forgetPositioning();
    // A fresh fill from the packet at file offset packet, its stamps cleared first: the stamp
    // searches read a packet's PES header this way.
    void fillPESAt(int64_t packet);
    // Counts a loss when the packet's continuity counter does not follow the PID's last one.
    void noteContinuity(const uint8_t* packet, int got, int64_t sync);
    // The file's table of repaired bytes, once any file has one (null before and for a
    // stream that is not a file).
    QKZ_TSRepairs* repairs() const;
    LossExaminer examiner_ = nullptr;
    mutable std::shared_ptr<QKZ_TSRepairs> repairs_;
    mutable int repairsSeen_ = 0;    // liveTables() when repairs_ was last asked for
    int64_t lastSync_ = -1;  // sync byte of the PID's last packet with payload
    void parseAgain();
    // A copy of file bytes for backwardSearchUnitStart: byte p, or -1 past the end of the data
    // (as getByte answers there). A byte outside the copy makes a new copy around it, which
    // moves the filler.
    int copiedByte(int64_t p);
    // What findTSPacket(pid, from, limit) answers (limit not -1, on a file), found in the copy.
    int64_t findCopiedPacket(int pid, int64_t from, int64_t limit);

    // Whether a packet of packetPid is one a search for `wanted` takes: -1 takes every PID, the
    // reader's PID takes the PIDs it follows too.
    bool takes(int wanted, int packetPid) const {
        if (wanted == -1 || packetPid == wanted) return true;
        if (wanted != pid_ || followed_.empty()) return false;
        for (int p : followed_) {
            if (p == packetPid) return true;
        }
        return false;
    }

    int pid_;
    std::vector<int> followed_;
    int lastCCPid_ = -1;  // PID of the packet lastCC_ belongs to
    int packetSize_;
    bool canSeek_;
    int64_t nextSync_ = -1;  // where the packet after the last one read or passed over starts
    int64_t lastEnd_ = -1;   // filler position right after the last packet read or passed over
    bool hasPacket_ = false;
    bool pusi_ = false;
    int curPid_ = -1;
    QKZ_Offset pesStart_;
    int pesHeaderAt_ = -1;  // buffer index of the byte after PES_packet_length, -1 when none
    int lastCC_ = -1;       // continuity counter of the PID's last packet with payload, -1 none
    static constexpr int kCopyBytes = 4096;
    uint8_t copy_[kCopyBytes];  // the copy of backwardSearchUnitStart, valid for one call
    int64_t copyPos_ = 0;       // file offset of copy_[0]
    int copyLength_ = 0;        // bytes it holds (0: none)
    int64_t copyEnd_ = -1;      // where a short read met the end of the data, -1 when none
};
