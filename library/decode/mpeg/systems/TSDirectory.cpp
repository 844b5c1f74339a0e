#include "decode/mpeg/systems/TSDirectory.h"

#include "decode/mpeg/systems/SystemsFormat.h"
#include "decode/mpeg/systems/TSRdBS.h"
#include "kernel/Crc32.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace {

// How far after the PAT the first payload-unit start of a stream is looked for.
constexpr int64_t kStreamIdSearch = 4000000;

std::string hexText(const char* prefix, int value, const char* suffix) {
    char text[96];
    std::snprintf(text, sizeof text, "%s%X%s", prefix, unsigned(value), suffix);
    return text;
}

// The PES stream id of the first packet of the PID that starts a payload unit, from `from`
// up to from + kStreamIdSearch; -1 when there is none.
int findStreamId(QKZ_TSRdBS& bs, int pid, int64_t from) {
    QKZ_TSRd* rd = bs.tsRd();
    const int64_t limit = from + kStreamIdSearch;
    int64_t q = from;
    for (;;) {
        int64_t r = rd->findTSPacketForward(pid, q, limit);
        if (r < 0) return -1;
        if (rd->payloadUnitStart()) {
            int b[4];
            for (int& v : b) v = bs.getByte();
            if (b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] >= 0) return b[3];
            return -1;
        }
        q = r + rd->packetSize();
    }
}

// How far after the start a valid PAT, and a valid PMT of each program, is looked for.
constexpr int64_t kTableSearch = 4000000;

// Reads a table (PAT or PMT) of the PID from the first of its packets at or after start that
// starts a payload unit: packets before it carry the tail of a section cut off by the start of
// the capture. A section that fails its checks gives way to the next packet of the PID that
// starts one, up to kTableSearch bytes after start (tables are repeated several times a
// second). 0 when one was read, with the records of the failed tries dropped and after set to
// the position behind it; -1 when none was, with the records of the first try kept. When no
// packet of the PID starts a payload unit the table is read from start as it comes.
template <class Table>
int readTable(QKZ_BufferFiller* filler, QKZ_SystemsFormat format, int pid, int64_t start, Table& table,
              int64_t& after) {
    const int depth = qkzErrors().size();
    int kept = -1;  // depth with the first try's records
    int64_t from = start;
    const int64_t limit = start + kTableSearch;
    for (;;) {
        QKZ_TSRdBS bs(filler, pid, -1, format);
        QKZ_TSRd* rd = bs.tsRd();
        int64_t r = rd->findTSPacketForward(pid, from, limit);
        while (r >= 0 && !rd->payloadUnitStart()) r = rd->findTSPacketForward(pid, r + rd->packetSize(), limit);
        if (r < 0) {
            if (kept >= 0) return -1;
            filler->rawSeek(start);
            bs.QKZ_RdBS::seek(start);
            const int result = table.readHeader(bs);
            after = bs.tell();
            return result;
        }
        if (table.readHeader(bs) == 0) {
            qkzErrors().truncate(depth);
            after = bs.tell();
            return 0;
        }
        if (kept < 0) {
            kept = qkzErrors().size();
        } else {
            qkzErrors().truncate(kept);
        }
        from = r + rd->packetSize();
    }
}

}  // namespace

QKZ_TSDirectory::QKZ_TSDirectory(QKZ_TSRdBS& source, int64_t start) : pat_(source.format()) {
    QKZ_BufferFiller* filler = source.getFiller();
    const QKZ_SystemsFormat format = source.format();
    QKZ_ErrorMark patMark;
    auto patBS = std::make_unique<QKZ_TSRdBS>(filler, 0, -1, format);
    if (!filler || patMark.failed()) {
        QKZ_PUSH_ERROR_DETAIL("Broken MPEG.", "Cannot locate packet with PID=0.", "TSDirectory", "TSDirectory");
        return;
    }
    patBS.reset();
    int64_t afterPAT = start;
    if (readTable(filler, format, 0, start, pat_, afterPAT) != 0) {
        QKZ_PUSH_ERROR_DETAIL("Broken MPEG.", "Error reading PAT.", "TSDirectory", "TSDirectory");
        return;
    }

    int failed = 0;
    for (int e = 0; e < pat_.getProgramCount(); ++e) {
        const int program = pat_.getProgramNumber(e);
        if (program == 0) continue;
        const int pmtPid = pat_.getProgramPID(e);
        QKZ_ErrorMark mark;
        auto pmtBS = std::make_unique<QKZ_TSRdBS>(filler, pmtPid, -1, format);
        if (mark.failed()) {
            pmtBS.reset();
            QKZ_PUSH_WARNING_DETAIL("Broken MPEG.", hexText("Cannot locate packet with PID=0x", pmtPid, "."),
                                    "TSDirectory", "TSDirectory");
            mark.discard();
            ++failed;
            continue;
        }
        pmtBS.reset();
        std::unique_ptr<QKZ_PMT>& pmt = programs_[program];
        if (!pmt) pmt = std::make_unique<QKZ_PMT>(format);
        int64_t afterPMT = start;
        if (readTable(filler, format, pmtPid, start, *pmt, afterPMT) != 0) {
            mark.discard();
            ++failed;
            continue;
        }
        for (int i = 0; i < pmt->getStreamCount(); ++i) {
            const int pid = pmt->getStreamPID(i);
            QKZ_ErrorMark esMark;
            auto esBS = std::make_unique<QKZ_TSRdBS>(filler, pid, -1, format);
            if (esMark.failed()) {
                qkzWarnings().push(QKZ_ErrorRecord("Broken MPEG.", hexText("Can't locate a stream with PID 0x", pid, ""),
                                                   "TSDirectory", "TSDirectory", 0, ""));
                esMark.discard();
                continue;
            }
            int id = findStreamId(*esBS, pid, afterPAT);
            if (id >= 0) pmt->setStreamId(i, id);
        }
    }

    if (failed > 0) {
        std::string text = "Cannot locate any PMT tables for program(s) ";
        for (int e = 0; e < pat_.getProgramCount(); ++e) {
            const int program = pat_.getProgramNumber(e);
            if (program == 0 || hasPMT(program)) continue;
            text += std::to_string(program) + ", ";
        }
        if (failed == pat_.getProgramCount()) {
            qkzErrors().push(QKZ_ErrorRecord(text, "", "TSDirectory", "TSDirectory", 0, ""));
        } else {
            qkzWarnings().push(QKZ_ErrorRecord(text, "", "TSDirectory", "TSDirectory", 0, ""));
        }
    }
}

namespace {

// The kind of a stream_type for following a stream across PMTs: MPEG-1 and MPEG-2 video alike,
// MPEG-1 and MPEG-2 audio alike, any other type itself.
int streamKind(int type) {
    if (type == 1 || type == 2) return 1;
    if (type == 3 || type == 4) return 3;
    return type;
}

// The PID of the entry of `kind` and `rank` (counted among the entries of that kind) in a PMT's
// (stream_type, PID) entries, -1 none.
int pidOfRank(const std::vector<std::pair<int, int>>& entries, int kind, int rank) {
    for (const auto& [type, pid] : entries) {
        if (streamKind(type) != kind) continue;
        if (rank-- == 0) return pid;
    }
    return -1;
}

// Where laterPids reads the tables: at 1/16 .. 15/16 of the file and this far before its end.
constexpr int kTableSamples = 16;
constexpr int64_t kTailSample = 1 << 20;
// What the sampler reads at a jump before reading on in growing blocks: a PAT and its PMT
// usually follow each other within a few packets.
constexpr int kSampleJump = 4096;
// How far from the file's start the sampler looks for the second PAT, whose distance from the
// first bounds what it reads at each point (tables come back that often).
constexpr int64_t kPeriodSearch = 4000000;
constexpr int kMaxSection = 1024;  // a PAT or PMT section's bytes at most

// A PSI section of one PID gathered from its packets' payloads, from table_id on.
class SectionGatherer {
public:
    // Feeds the payload of a packet of the PID; true when it completed a section whose CRC_32
    // holds (bytes() then holds it, up to the next feed).
    bool feed(const uint8_t* payload, int n, bool unitStart) {
        if (unitStart) {
            if (n < 1 || payload[0] + 1 > n) {
                open_ = false;
                return false;
            }
            const int skip = payload[0] + 1;
            bytes_.assign(payload + skip, payload + n);
            open_ = true;
        } else if (open_) {
            bytes_.insert(bytes_.end(), payload, payload + n);
        } else {
            return false;
        }
        if (bytes_.empty() || bytes_[0] == 0xFF) {
            open_ = false;
            return false;
        }
        if (bytes_.size() < 3) return false;
        const size_t total = 3 + (size_t(bytes_[1] & 0x0F) << 8 | bytes_[2]);
        if (total > size_t(kMaxSection) || total < 3 + 4 + 5) {
            open_ = false;
            return false;
        }
        if (bytes_.size() < total) return false;
        bytes_.resize(total);
        open_ = false;
        return QKZ_CRC32::crc(bytes_.data(), int64_t(total)) == 0;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    bool open_ = false;
};

// The PMT PID a PAT section gives `program`, -1 none.
int pmtPidIn(const std::vector<uint8_t>& s, int program) {
    if (s[0] != 0 || !(s[5] & 1)) return -1;
    for (size_t i = 8; i + 4 + 4 <= s.size(); i += 4) {
        if ((s[i] << 8 | s[i + 1]) == program) return (s[i + 2] & 0x1F) << 8 | s[i + 3];
    }
    return -1;
}

// The (stream_type, PID) entries of a PMT section of `program`; false for another table.
bool pmtEntries(const std::vector<uint8_t>& s, int program, std::vector<std::pair<int, int>>& entries) {
    entries.clear();
    if (s[0] != 2 || (s[3] << 8 | s[4]) != program || !(s[5] & 1) || s.size() < 12 + 4) return false;
    size_t i = 12 + (size_t(s[10] & 0x0F) << 8 | s[11]);
    const size_t end = s.size() - 4;
    while (i + 5 <= end) {
        entries.emplace_back(s[i], (s[i + 1] & 0x1F) << 8 | s[i + 2]);
        i += 5 + (size_t(s[i + 3] & 0x0F) << 8 | s[i + 4]);
    }
    return i == end;
}

// Reads the transport packets of a file from given offsets through a filler of its own that
// reads little at a jump, so that sampling the tables at a few points of a large file costs
// a few blocks a point rather than a reader's window.
class PacketSampler {
public:
    PacketSampler(QKZ_BufferFiller& source, int packetSize) : packetSize_(packetSize) {
        // A source that reads an open file: the sampler opens the file again for itself.
        if (source.descriptor() >= 0) {
            auto own = std::make_unique<QKZ_FileFiller>(source.name(), 0);
            if (own->isOpen()) {
                own->setRandomAccess(false);
                own->setJumpBlock(0, kSampleJump);
                filler_ = std::move(own);
            }
        }
    }
    bool ok() const { return filler_ != nullptr; }

    // Calls visit(offset, packet) for the packets from `from` until visit answers true or
    // `limit` bytes were read; true when visit did. Lost sync is found again past the bytes
    // that broke it.
    template <class Visit>
    bool scan(int64_t from, int64_t limit, Visit&& visit) {
        if (filler_->rawSeek(from) != 0) return false;
        buffer_.clear();
        size_t at = 0;
        int64_t base = from, read = 0;
        bool synced = false;
        uint8_t block[kSampleJump];
        for (;;) {
            // Enough bytes for a packet and the sync bytes of the two after it.
            while (buffer_.size() - at < size_t(3 * packetSize_) && read < limit) {
                const int got = filler_->read(block, int(std::min<int64_t>(sizeof block, limit - read)));
                if (got <= 0) {
                    limit = read;
                    break;
                }
                read += got;
                buffer_.insert(buffer_.end(), block, block + got);
            }
            const size_t left = buffer_.size() - at;
            if (left < size_t(packetSize_)) return false;
            const uint8_t* p = buffer_.data() + at;
            const auto syncAt = [&](size_t k) { return k >= left || p[k] == 0x47; };
            if (p[0] != 0x47 || (!synced && !(syncAt(size_t(packetSize_)) && syncAt(size_t(2 * packetSize_))))) {
                synced = false;
                ++at;
            } else {
                synced = true;
                if (visit(base + int64_t(at), p)) return true;
                at += size_t(packetSize_);
            }
            if (at > size_t(1 << 16)) {
                buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(at));
                base += int64_t(at);
                at = 0;
            }
        }
    }

private:
    int packetSize_;
    std::unique_ptr<QKZ_FileFiller> filler_;
    std::vector<uint8_t> buffer_;
};

int packetPid(const uint8_t* p) { return (p[1] & 0x1F) << 8 | p[2]; }

// The payload of a packet without transport_error_indicator: its start and length (0 none).
int payloadOf(const uint8_t* p, const uint8_t*& payload) {
    if ((p[1] & 0x80) || !(p[3] & 0x10)) return 0;
    int skip = 4;
    if (p[3] & 0x20) skip += 1 + p[4];
    if (skip >= 188) return 0;
    payload = p + skip;
    return 188 - skip;
}

}  // namespace

std::vector<QKZ_TSDirectory::Entries> QKZ_TSDirectory::laterTables(QKZ_BufferFiller* filler, int program) const {
    std::vector<Entries> tables;
    if (!readPMT(program) || !filler || !filler->isFile()) return tables;
    const int64_t size = filler->fileSize(false);
    if (size <= 0) return tables;
    const QKZ_SystemsFormat format = QKZ_SystemsFormat(pat_.format);
    const int packetSize = qkz_sf::transportPacketSize(format);
    const int depth = qkzErrors().size(), warnings = qkzWarnings().size();
    PacketSampler sampler(*filler, packetSize);
    qkzErrors().truncate(depth);
    if (!sampler.ok()) return tables;

    // How often the PAT comes back: a point reads at most twice that and a few packets more.
    int64_t firstPAT = -1, period = -1;
    sampler.scan(0, std::min(size, kPeriodSearch), [&](int64_t at, const uint8_t* p) {
        if (packetPid(p) != 0 || !(p[1] & 0x40)) return false;
        if (firstPAT < 0) {
            firstPAT = at;
            return false;
        }
        period = at - firstPAT;
        return true;
    });
    if (period <= 0) return tables;  // tables that do not come back are not sampled
    const int64_t reach = 2 * period + 16 * int64_t(packetSize);

    std::vector<int64_t> points;
    for (int k = 1; k < kTableSamples; ++k) points.push_back(size / kTableSamples * k);
    points.push_back(size > kTailSample ? size - kTailSample : 0);
    Entries entries;
    for (const int64_t from : points) {
        SectionGatherer patSection, pmtSection;
        int pmtPid = -1;
        const bool read = sampler.scan(from, std::min(reach, size - from), [&](int64_t, const uint8_t* p) {
            const uint8_t* payload = nullptr;
            const int n = payloadOf(p, payload);
            if (n <= 0) return false;
            const int packet = packetPid(p);
            const bool unitStart = (p[1] & 0x40) != 0;
            if (packet == 0 && patSection.feed(payload, n, unitStart)) {
                const int named = pmtPidIn(patSection.bytes(), program);
                // A PMT met before its PAT was gathered for the PID the PAT now names.
                if (named != pmtPid) pmtSection = SectionGatherer();
                pmtPid = named;
                return false;
            }
            return pmtPid > 0 && packet == pmtPid && pmtSection.feed(payload, n, unitStart) &&
                   pmtEntries(pmtSection.bytes(), program, entries);
        });
        if (read && std::find(tables.begin(), tables.end(), entries) == tables.end()) tables.push_back(entries);
    }
    qkzErrors().truncate(depth);
    qkzWarnings().truncate(warnings);
    return tables;
}

std::vector<int> QKZ_TSDirectory::laterPids(int program, int pid, const std::vector<Entries>& tables) const {
    std::vector<int> found;
    const QKZ_PMT* first = readPMT(program);
    if (!first) return found;
    int kind = -1, rank = 0;
    for (int i = 0; i < first->getStreamCount() && kind == -1; ++i) {
        if (first->getStreamPID(i) == pid) kind = streamKind(first->getStreamType(i));
    }
    if (kind == -1) return found;
    for (int i = 0; i < first->getStreamCount() && first->getStreamPID(i) != pid; ++i)
        rank += streamKind(first->getStreamType(i)) == kind ? 1 : 0;
    for (const Entries& entries : tables) {
        const int later = pidOfRank(entries, kind, rank);
        if (later >= 0 && later != pid && std::find(found.begin(), found.end(), later) == found.end())
            found.push_back(later);
    }
    return found;
}

std::vector<int> QKZ_TSDirectory::laterPids(QKZ_BufferFiller* filler, int program, int pid) const {
    if (!readPMT(program)) return {};
    return laterPids(program, pid, laterTables(filler, program));
}

QKZ_TSDirectory::~QKZ_TSDirectory() { clear(); }

void QKZ_TSDirectory::clear() {
    programs_.clear();
    pat_.clear();
}

int QKZ_TSDirectory::programCount() const { return pat_.isValid ? pat_.getProgramCount() : 0; }

int QKZ_TSDirectory::programNumber(int i) const { return pat_.isValid ? pat_.getProgramNumber(i) : -1; }

int QKZ_TSDirectory::programPID(int i) const { return pat_.isValid ? pat_.getProgramPID(i) : -1; }

const QKZ_PMT* QKZ_TSDirectory::pmt(int program) const {
    auto it = programs_.find(program);
    return it == programs_.end() ? nullptr : it->second.get();
}

const QKZ_PMT* QKZ_TSDirectory::readPMT(int program) const {
    const QKZ_PMT* p = pmt(program);
    return p && p->isValid ? p : nullptr;
}

int QKZ_TSDirectory::getFirstProgram() const {
    for (const auto& entry : programs_) {
        if (entry.second && entry.second->isValid) return entry.first;
    }
    return -1;
}

bool QKZ_TSDirectory::hasPMT(int program) const { return readPMT(program) != nullptr; }

int QKZ_TSDirectory::getPCRPid(int program) const {
    const QKZ_PMT* p = readPMT(program);
    return p ? p->getPCRPid() : -1;
}

int QKZ_TSDirectory::streamCount(int program) const {
    const QKZ_PMT* p = pmt(program);
    return p ? p->getStreamCount() : 0;
}

int QKZ_TSDirectory::streamPid(int program, int i) const {
    const QKZ_PMT* p = pmt(program);
    return p ? p->getStreamPID(i) : -1;
}

int QKZ_TSDirectory::streamType(int program, int i) const {
    const QKZ_PMT* p = pmt(program);
    return p ? p->getStreamType(i) : -1;
}

int QKZ_TSDirectory::streamIdOf(int program, int i) const {
    const QKZ_PMT* p = pmt(program);
    return p ? p->getStreamId(i) : -1;
}

int QKZ_TSDirectory::firstOfTypes(int program, int typeA, int typeB, bool wantId) const {
    const QKZ_PMT* p = pmt(program);
    if (!p) return -1;
    for (int i = 0; i < p->getStreamCount(); ++i) {
        const int t = p->getStreamType(i);
        if (t == typeA || t == typeB) return wantId ? p->getStreamId(i) : p->getStreamPID(i);
    }
    return -1;
}

int QKZ_TSDirectory::videoPid(int program) const { return firstOfTypes(program, 1, 2, false); }
int QKZ_TSDirectory::videoStreamId(int program) const { return firstOfTypes(program, 1, 2, true); }
int QKZ_TSDirectory::audioPid(int program) const { return firstOfTypes(program, 3, 4, false); }
int QKZ_TSDirectory::audioStreamId(int program) const { return firstOfTypes(program, 3, 4, true); }

int QKZ_TSDirectory::pidOfStreamId(int program, int id) const {
    const QKZ_PMT* p = pmt(program);
    if (!p) return -1;
    for (int i = 0; i < p->getStreamCount(); ++i) {
        if (p->getStreamId(i) == id) return p->getStreamPID(i);
    }
    return -1;
}
