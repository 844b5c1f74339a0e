#include "decode/mpeg/systems/TSDirectory.h"

#include "decode/mpeg/systems/TSRdBS.h"
#include "kernel/ErrorStack.h"

#include <algorithm>
#include <cstdio>
#include <string>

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

// The PID of the entry of `kind` and `rank` (counted among the entries of that kind), -1 none.
int pidOfRank(const QKZ_PMT& pmt, int kind, int rank) {
    for (int i = 0; i < pmt.getStreamCount(); ++i) {
        if (streamKind(pmt.getStreamType(i)) != kind) continue;
        if (rank-- == 0) return pmt.getStreamPID(i);
    }
    return -1;
}

// Where laterPids reads the tables: at 1/16 .. 15/16 of the file and this far before its end.
constexpr int kTableSamples = 16;
constexpr int64_t kTailSample = 1 << 20;

}  // namespace

std::vector<int> QKZ_TSDirectory::laterPids(QKZ_BufferFiller* filler, int program, int pid) const {
    std::vector<int> found;
    const QKZ_PMT* first = readPMT(program);
    if (!first || !filler || !filler->isFile()) return found;
    int kind = -1, rank = 0;
    for (int i = 0; i < first->getStreamCount() && kind == -1; ++i) {
        if (first->getStreamPID(i) == pid) kind = streamKind(first->getStreamType(i));
    }
    if (kind == -1) return found;
    for (int i = 0; i < first->getStreamCount() && first->getStreamPID(i) != pid; ++i)
        rank += streamKind(first->getStreamType(i)) == kind ? 1 : 0;
    const int64_t size = filler->fileSize(false);
    if (size <= 0) return found;
    std::vector<int64_t> points;
    for (int k = 1; k < kTableSamples; ++k) points.push_back(size / kTableSamples * k);
    points.push_back(size > kTailSample ? size - kTailSample : 0);
    const QKZ_SystemsFormat format = QKZ_SystemsFormat(pat_.format);
    const int depth = qkzErrors().size(), warnings = qkzWarnings().size();
    for (const int64_t from : points) {
        QKZ_PAT pat(format);
        int64_t after = from;
        if (readTable(filler, format, 0, from, pat, after) != 0) continue;
        int pmtPid = -1;
        for (int e = 0; e < pat.getProgramCount(); ++e) {
            if (pat.getProgramNumber(e) == program) pmtPid = pat.getProgramPID(e);
        }
        if (pmtPid < 0) continue;
        QKZ_PMT pmt(format);
        if (readTable(filler, format, pmtPid, from, pmt, after) != 0 || !pmt.isValid) continue;
        const int later = pidOfRank(pmt, kind, rank);
        if (later >= 0 && later != pid && std::find(found.begin(), found.end(), later) == found.end())
            found.push_back(later);
    }
    qkzErrors().truncate(depth);
    qkzWarnings().truncate(warnings);
    return found;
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
