/*
 * Parses PAT and PMT sections into program, stream and descriptor lists, and serializes the same
 * tables back into single transport packets. A read deals with the pointer_field, then loops over
 * sections: SectionBytes bounds the bytes and records them, the fields are parsed, and the table
 * counts as valid once the CRC holds and the section is marked current. A write builds the section
 * in a local buffer and hands it to writeSectionPacket, which adds the packet header, CRC and
 * padding and advances the table's continuityCounter. isValid links the two halves: a read or
 * setValid must set it before writePacket produces anything.
 */
#include "decode/mpeg/systems/PSI.h"

#include "kernel/Crc32.h"
#include "kernel/ErrorStack.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kTSPacket = 188;
constexpr int kTSParity = 16;
// Bytes of a section that fit one packet after the 4-byte header and the pointer_field:
// section_length may be at most 180 (183 bytes with table_id and section_length).
constexpr int kMaxSectionLength = 180;

// The operation name is fixed to "readHeader", so this helper fits the read path; the write path
// pushes its own record.
void pushBroken(const char* cls, const std::string& detail) {
    qkzErrors().push(QKZ_ErrorRecord("Broken MPEG.", detail, cls, "readHeader", 0, ""));
}

std::string hexPid(const char* prefix, int pid) {
    char text[96];
    std::snprintf(text, sizeof text, "%s%X", prefix, unsigned(pid));
    return text;
}

// Byte reads bounded by what is left of the current section.
class SectionBytes {
public:
    // record, when given, receives every byte read (for the CRC_32 check).
    SectionBytes(QKZ_BSBufferReader& in, int length, std::vector<uint8_t>* record = nullptr)
        : in_(in), left_(length), record_(record) {}

    int left() const { return left_; }
    bool failed() const { return failed_; }

    // One byte of the section; marks the read failed at the section's end or the data's end.
    int byte() {
        // Nothing is taken from the reader here, so it stays just behind the section. The failure
        // is sticky: callers may read several fields in a row and test failed() once, with missing
        // bytes counting as 0.
        if (left_ < 1) {
            failed_ = true;
            return 0;
        }
        int b = in_.getByte();
        if (b < 0) {
            failed_ = true;
            return 0;
        }
        --left_;
        if (record_) record_->push_back(uint8_t(b));
        return b;
    }
    int word() {
        // The high byte needs its own statement because C++ does not fix the order in which the
        // operands of | are evaluated. Bytes B0 0D give 0xB00D, which the callers mask down to the
        // bits they want.
        int hi = byte();
        return (hi << 8) | byte();
    }
    // Copies n bytes of the section into dest.
    bool bytes(uint8_t* dest, int n) {
        // A copy larger than the rest of the section is refused whole, before dest is touched.
        if (n > left_) {
            failed_ = true;
            return false;
        }
        int got = n > 0 ? in_.getBytes(dest, n) : 0;
        left_ -= n;
        if (got != n) failed_ = true;
        // On a short read only the bytes that arrived are recorded; failed_ already marks the
        // section as lost.
        if (record_ && got > 0) record_->insert(record_->end(), dest, dest + got);
        return !failed_;
    }
    void skip(int n) {
        // Goes through byte() so that skipped bytes still reach the record; the CRC check needs
        // them. Asking for left() + 1 bytes is how readHeader forces a failure.
        for (int i = 0; i < n && !failed_; ++i) byte();
    }

private:
    QKZ_BSBufferReader& in_;
    int left_;
    bool failed_ = false;
    std::vector<uint8_t>* record_;
};

// A whole section, table_id to CRC_32, gives 0.
bool crcHolds(const std::vector<uint8_t>& section) {
    // Running the CRC over data followed by its own CRC cancels to zero, so the stored value need
    // not be picked out and compared.
    return QKZ_CRC32::crc(section.data(), int64_t(section.size())) == 0;
}

// Reads a descriptor loop of loopLength bytes inside the section into list.
bool readDescriptors(SectionBytes& sec, int loopLength, std::vector<std::unique_ptr<QKZ_Descriptor>>& list) {
    // left() still includes the CRC bytes, so callers must themselves keep loopLength clear of
    // those four.
    if (loopLength > sec.left()) return false;
    while (loopLength > 0) {
        if (loopLength < 2) return false;
        int tag = sec.byte();
        int length = sec.byte();
        // The descriptor must end within its loop: with 6 bytes of loop left and a length of 5, 2
        // + 5 = 7 is refused before anything is allocated.
        if (sec.failed() || 2 + length > loopLength) return false;
        // The entry joins the list before its data is read, so a failure can leave a partial one
        // behind. The caller must clear the list when this returns false.
        QKZ_Descriptor* d = list.emplace_back(std::make_unique<QKZ_Descriptor>()).get();
        d->tag = tag;
        d->length = length;
        d->data = std::make_unique_for_overwrite<uint8_t[]>(size_t(length > 0 ? length : 1));
        if (!sec.bytes(d->data.get(), length)) return false;
        d->isRead = true;
        loopLength -= 2 + length;
    }
    return !sec.failed();
}

// Must count exactly what putDescriptors writes, since the length fields in the PMT are taken from
// this sum.
int descriptorBytes(const std::vector<std::unique_ptr<QKZ_Descriptor>>& list) {
    int n = 0;
    for (const auto& d : list) n += 2 + d->length;
    return n;
}

// Does no bounds check: the caller has to compare the section length with kMaxSectionLength first.
// Returns the position after the last byte written.
uint8_t* putDescriptors(uint8_t* p, const std::vector<std::unique_ptr<QKZ_Descriptor>>& list) {
    for (const auto& d : list) {
        *p++ = uint8_t(d->tag);
        *p++ = uint8_t(d->length);
        // A default-constructed descriptor has null data, and memcpy must not be given a null
        // pointer even for zero bytes.
        if (d->length > 0) std::memcpy(p, d->data.get(), size_t(d->length));
        p += d->length;
    }
    return p;
}

// The version byte: reserved '11', version_number, current_next_indicator 1.
uint8_t versionByte(int version) { return uint8_t(0xC1 | ((version & 0x1F) << 1)); }

// Writes header, pointer_field, the section (table_id .. last byte before the CRC, in
// section[0 .. sectionLength + 3 - 4)), its CRC, stuffing and parity; returns the bytes
// written or 0 when the section is too long.
int writeSectionPacket(QKZ_BSBufferWriter& out, int pid, int& counter, int format, uint8_t* section,
                       int sectionLength, const char* cls) {
    // This test must stay ahead of any use of section, because the table writers pass a 4-byte
    // dummy when the length is too large. The counter is also left alone, so a refused packet
    // makes no gap in the sequence.
    if (sectionLength > kMaxSectionLength) {
        qkzErrors().push(QKZ_ErrorRecord("PSI section too long for one transport packet.",
                                         "section_length " + std::to_string(sectionLength), cls,
                                         "writePacket", QKZ_HERE));
        return 0;
    }
    const int total = qkz_sf::transportPacketSize(format);
    uint8_t packet[kTSPacket + kTSParity];
    // Whatever the section does not cover up to byte 188 remains 0xFF as stuffing.
    std::memset(packet, 0xFF, sizeof packet);
    packet[0] = 0x47;
    // 0x40 is payload_unit_start_indicator, which announces the pointer_field; the low five bits
    // are the top of the PID. PID 0x100 gives 0x41 0x00.
    packet[1] = uint8_t(0x40 | ((pid >> 8) & 0x1F));
    packet[2] = uint8_t(pid & 0xFF);
    // 0x10 says payload only, with no adaptation field; the low four bits carry the counter, which
    // then wraps from 15 to 0.
    packet[3] = uint8_t(0x10 | (counter & 0x0F));
    counter = (counter + 1) % 16;
    packet[4] = 0x00;
    // Three bytes precede what section_length counts, and the four CRC bytes are not yet there.
    // For a PAT with one program, 13 + 3 - 4 = 12, so the CRC goes to bytes 12 to 15.
    int bodyLength = sectionLength + 3 - 4;
    // The CRC is stored in the caller's buffer, which therefore needs room for sectionLength + 3
    // bytes.
    qkz_bits::storeBE32(section + bodyLength, QKZ_CRC32::crc(section, bodyLength));
    // At the longest section this copies 183 bytes after the 5 already set, filling the 188
    // exactly.
    std::memcpy(packet + 5, section, size_t(sectionLength + 3));
    // The parity area is filled with zeros; no parity is computed.
    if (total > kTSPacket) std::memset(packet + kTSPacket, 0x00, size_t(total - kTSPacket));
    out.putBytes(packet, total);
    return total;
}

}  // namespace

// ---- QKZ_Descriptor ----

QKZ_Descriptor::QKZ_Descriptor(int t, const uint8_t* bytes, int len) : tag(t & 0xFF), length(len & 0xFF) {
    // The size comes from the masked length, not from len: a len of 300 keeps 300 & 0xFF = 44
    // bytes.
    data = std::make_unique_for_overwrite<uint8_t[]>(size_t(length > 0 ? length : 1));
    if (length > 0 && bytes) std::memcpy(data.get(), bytes, size_t(length));
    isRead = true;
}

int QKZ_Descriptor::read(QKZ_BSBufferReader& in) {
    int t = in.getByte();
    int len = in.getByte();
    // Checked before any field is assigned, so data that ends here leaves the descriptor as it
    // was.
    if (t < 0 || len < 0) return -1;
    tag = t;
    length = len;
    data = std::make_unique_for_overwrite<uint8_t[]>(size_t(len > 0 ? len : 1));
    if (len > 0 && in.getBytes(data.get(), len) != len) return -1;
    isRead = true;
    return length + 2;
}

// ---- QKZ_PAT ----

QKZ_PAT::QKZ_PAT(int fmt) { init(fmt, 0); }

QKZ_PAT::~QKZ_PAT() { clear(); }

// The program list and isValid are not touched.
void QKZ_PAT::init(int fmt, int tsid) {
    format = fmt;
    transportStreamId = tsid;
    version = 0;
    sectionNumber = 0;
    lastSectionNumber = 0;
    continuityCounter = 0;
}

void QKZ_PAT::clear() {
    programs.clear();
}

// Appends without looking for duplicates or checking ranges; writePacket later keeps the low 13
// bits of the PID.
void QKZ_PAT::addProgram(int programNumber, int pid) { programs.push_back(std::make_unique<Program>(Program{programNumber, pid})); }

int QKZ_PAT::getProgramNumber(int i) const {
    return i >= 0 && i < int(programs.size()) ? programs[size_t(i)]->programNumber : -1;
}

int QKZ_PAT::getProgramPID(int i) const {
    return i >= 0 && i < int(programs.size()) ? programs[size_t(i)]->pid : -1;
}

// The pointer_field, honoured only when its packet starts a payload unit.
static bool readPointerField(QKZ_BSBufferReader& in, int pid, const QKZ_PayloadStartQuery& pusi,
                             const char* cls, const char* noDataText) {
    // The byte has to be read before pusi is asked, because the answer concerns the packet that
    // this byte came from. If that packet starts no payload unit, or pusi is empty, the byte
    // belongs to the section and is put back.
    int pointer = in.getByte();
    if (pointer < 0) {
        pushBroken(cls, hexPid(noDataText, pid));
        return false;
    }
    if (pusi && pusi()) {
        // Passes the tail of an earlier section that ends in this packet.
        in.skipBytes(pointer);
    } else {
        in.ungetByte(pointer);
    }
    return true;
}

int QKZ_PAT::readHeader(QKZ_BSBufferReader& in, int pid, const QKZ_PayloadStartQuery& pusi) {
    // Cleared first, so that each failing return leaves the table invalid.
    isValid = false;
    if (!readPointerField(in, pid, pusi, "PAT", "Can't read PAT, no data for stream PID ")) return -1;
    for (;;) {
        int64_t at = in.tell();
        int tableId = in.getByte();
        if (tableId < 0) {
            pushBroken("PAT", "Canot find valid PAT");
            return -1;
        }
        if (tableId != 0) {
            char text[64];
            std::snprintf(text, sizeof text, "Bad table id @ %" PRId64, at);
            pushBroken("PAT", text);
            return -1;
        }
        // table_id is covered by the CRC, so it opens the record; head and sec append the rest in
        // reading order.
        std::vector<uint8_t> raw{uint8_t(tableId)};
        // The two length bytes get a reader of their own because section_length counts only what
        // follows them.
        SectionBytes head(in, 2, &raw);
        int sectionLength = head.word() & 0x0FFF;
        SectionBytes sec(in, sectionLength, &raw);
        int tsid = sec.word();
        int vb = sec.byte();
        int secNum = sec.byte();
        int lastNum = sec.byte();
        clear();
        // Rounds up, so a broken tail counts as one more entry and fails below instead of being
        // ignored. Length 13 gives 1 entry and 17 gives 2; length 15 also gives 2, and the second
        // finds 6 bytes left where 8 are needed.
        int count = sectionLength > 9 ? ((sectionLength - 10) / 4) + 1 : 0;
        for (int i = 0; i < count && !sec.failed(); ++i) {
            if (sec.left() < 4 + 4) {
                sec.skip(sec.left() + 1);  // the entry would cross the CRC: fail
                break;
            }
            int number = sec.word();
            int p = sec.word() & 0x1FFF;
            addProgram(number, p);
        }
        // Reads the CRC into raw. Length 9 leaves exactly these four bytes and is accepted as an
        // empty table; length 8 leaves three and fails.
        if (!sec.failed() && sec.left() >= 4) sec.skip(sec.left());
        else if (!sec.failed()) sec.skip(sec.left() + 1);
        // The entries were added before the CRC could be checked, so they are dropped again when
        // it does not hold.
        if (head.failed() || sec.failed() || !crcHolds(raw)) {
            clear();
            pushBroken("PAT", "Canot find valid PAT");
            return -1;
        }
        transportStreamId = tsid;
        version = (vb >> 1) & 0x1F;
        sectionNumber = secNum;
        lastSectionNumber = lastNum;
        // Bit 0 is current_next_indicator. A section that is not yet current was read in full, so
        // the loop continues with the one behind it. 0xC5 means version 2, current.
        if (vb & 1) {
            isValid = true;
            return 0;
        }
    }
}

int QKZ_PAT::writePacket(QKZ_BSBufferWriter& out) {
    if (!isValid) return 0;
    // Five bytes of fixed fields and four of CRC, plus four per program: 42 programs give 177 and
    // fit, 43 give 181 and do not.
    int sectionLength = 4 * int(programs.size()) + 9;
    if (sectionLength > kMaxSectionLength) {
        uint8_t none[4];
        // Makes the call only for its error record and its 0; none is not read.
        return writeSectionPacket(out, 0, continuityCounter, format, none, sectionLength, "PAT");
    }
    // Holds the longest allowed section, 183 bytes, including the CRC that writeSectionPacket
    // adds. With the length at most 180, the upper four length bits stay 0 in the 0xB0 byte.
    uint8_t s[kTSPacket];
    uint8_t* p = s;
    *p++ = 0x00;
    *p++ = 0xB0;
    *p++ = uint8_t(sectionLength);
    *p++ = uint8_t(transportStreamId >> 8);
    *p++ = uint8_t(transportStreamId);
    *p++ = versionByte(version);
    *p++ = uint8_t(sectionNumber);
    *p++ = uint8_t(lastSectionNumber);
    for (const auto& pr : programs) {
        *p++ = uint8_t(pr->programNumber >> 8);
        *p++ = uint8_t(pr->programNumber);
        *p++ = uint8_t(0xE0 | ((pr->pid >> 8) & 0x1F));
        *p++ = uint8_t(pr->pid);
    }
    return writeSectionPacket(out, 0, continuityCounter, format, s, sectionLength, "PAT");
}

// ---- QKZ_PMT ----

QKZ_PMT::QKZ_PMT(int fmt) { init(0, 8191, fmt); }

QKZ_PMT::~QKZ_PMT() {
    clearDescriptors();
    clearStreams();
}

// Streams, descriptors and isValid stay as they are.
void QKZ_PMT::init(int number, int pcr, int fmt) {
    programNumber = number;
    pcrPid = pcr;
    format = fmt;
    version = 0;
    sectionNumber = 0;
    lastSectionNumber = 0;
    continuityCounter = 0;
}

void QKZ_PMT::clearDescriptors() { descriptors.clear(); }

void QKZ_PMT::clearStreams() {
    streams.clear();
}

// streamId is kept in memory only; writePacket does not put it in the section.
void QKZ_PMT::addStream(int streamType, int pid, int streamId) {
    auto& s = streams.emplace_back(std::make_unique<Stream>());
    s->streamType = streamType;
    s->pid = pid;
    s->streamId = streamId;
}

int QKZ_PMT::getStreamType(int i) const {
    return i >= 0 && i < int(streams.size()) ? streams[size_t(i)]->streamType : -1;
}

int QKZ_PMT::getStreamPID(int i) const {
    return i >= 0 && i < int(streams.size()) ? streams[size_t(i)]->pid : -1;
}

int QKZ_PMT::getStreamId(int i) const {
    return i >= 0 && i < int(streams.size()) ? streams[size_t(i)]->streamId : -1;
}

void QKZ_PMT::setStreamId(int i, int id) {
    if (i >= 0 && i < int(streams.size())) streams[size_t(i)]->streamId = id;
}

// Works like the PAT reader, with descriptor loops nested inside. The streams are rebuilt, so ids
// given earlier through setStreamId are lost and return to -1.
int QKZ_PMT::readHeader(QKZ_BSBufferReader& in, int pid, const QKZ_PayloadStartQuery& pusi) {
    isValid = false;
    if (!readPointerField(in, pid, pusi, "PMT", "Can't locate packet for PMT stream, PID ")) return -1;
    for (;;) {
        int64_t at = in.tell();
        int tableId = in.getByte();
        if (tableId < 0) {
            pushBroken("PMT", "Cannot find valid PMT.");
            return -1;
        }
        if (tableId != 2) {
            char text[64];
            std::snprintf(text, sizeof text, "Bad table id @ %" PRId64, at);
            pushBroken("PMT", text);
            return -1;
        }
        std::vector<uint8_t> raw{uint8_t(tableId)};
        SectionBytes head(in, 2, &raw);
        int sectionLength = head.word() & 0x0FFF;
        SectionBytes sec(in, sectionLength, &raw);
        int number = sec.word();
        int vb = sec.byte();
        int secNum = sec.byte();
        int lastNum = sec.byte();
        int pcr = sec.word() & 0x1FFF;
        int programInfoLength = sec.word() & 0x0FFF;
        clearDescriptors();
        clearStreams();
        // The extra 4 keeps the program-info loop off the CRC bytes, which left() still counts.
        bool ok = !head.failed() && !sec.failed() && programInfoLength + 4 <= sec.left() &&
                  readDescriptors(sec, programInfoLength, descriptors);
        // Nine fixed bytes and four of CRC are not stream entries. Length 23 without program info
        // leaves 10, which is two streams without descriptors.
        int loop = sectionLength - programInfoLength - 13;
        if (ok && loop > sec.left() - 4) ok = false;
        while (ok && loop > 0) {
            if (loop < 5) {
                ok = false;
                break;
            }
            auto& s = streams.emplace_back(std::make_unique<Stream>());
            s->streamType = sec.byte();
            s->pid = sec.word() & 0x1FFF;
            int esInfoLength = sec.word() & 0x0FFF;
            // The check against loop comes before the descriptors are read, so an entry cannot
            // reach into the CRC: with loop 10, an esInfoLength of 6 needs 11 and fails.
            if (sec.failed() || 5 + esInfoLength > loop || !readDescriptors(sec, esInfoLength, s->descriptors)) {
                ok = false;
                break;
            }
            loop -= 5 + esInfoLength;
        }
        // The loops have used everything but the CRC, which is read here so that raw holds the
        // whole section.
        if (ok) sec.skip(sec.left());
        if (!ok || sec.failed() || !crcHolds(raw)) {
            // Also removes a stream or descriptor left half read by the failure.
            clearDescriptors();
            clearStreams();
            pushBroken("PMT", "Cannot find valid PMT.");
            return -1;
        }
        programNumber = number;
        version = (vb >> 1) & 0x1F;
        sectionNumber = secNum;
        lastSectionNumber = lastNum;
        pcrPid = pcr;
        if (vb & 1) {
            isValid = true;
            return 0;
        }
    }
}

int QKZ_PMT::writePacket(QKZ_BSBufferWriter& out, int pid) {
    if (!isValid) return 0;
    int programInfoLength = descriptorBytes(descriptors);
    // The 13 are the nine fixed bytes and the CRC. Without descriptors, 33 streams give 178 and
    // fit; 34 give 183 and are refused.
    int sectionLength = 13 + programInfoLength;
    for (const auto& s : streams) sectionLength += 5 + descriptorBytes(s->descriptors);
    if (sectionLength > kMaxSectionLength) {
        uint8_t none[4];
        return writeSectionPacket(out, pid, continuityCounter, format, none, sectionLength, "PMT");
    }
    uint8_t sbuf[kTSPacket];
    uint8_t* p = sbuf;
    *p++ = 0x02;
    *p++ = 0xB0;
    *p++ = uint8_t(sectionLength);
    *p++ = uint8_t(programNumber >> 8);
    *p++ = uint8_t(programNumber);
    *p++ = versionByte(version);
    *p++ = uint8_t(sectionNumber);
    *p++ = uint8_t(lastSectionNumber);
    *p++ = uint8_t(0xE0 | ((pcrPid >> 8) & 0x1F));
    *p++ = uint8_t(pcrPid);
    *p++ = uint8_t(0xF0 | ((programInfoLength >> 8) & 0x0F));
    *p++ = uint8_t(programInfoLength);
    p = putDescriptors(p, descriptors);
    for (const auto& s : streams) {
        // Needed before the descriptors are written, because their length field precedes them.
        int esInfoLength = descriptorBytes(s->descriptors);
        *p++ = uint8_t(s->streamType);
        *p++ = uint8_t(0xE0 | ((s->pid >> 8) & 0x1F));
        *p++ = uint8_t(s->pid);
        *p++ = uint8_t(0xF0 | ((esInfoLength >> 8) & 0x0F));
        *p++ = uint8_t(esInfoLength);
        p = putDescriptors(p, s->descriptors);
    }
    return writeSectionPacket(out, pid, continuityCounter, format, sbuf, sectionLength, "PMT");
}
