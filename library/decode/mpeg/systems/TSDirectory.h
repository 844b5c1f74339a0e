// The table of contents of a transport stream: its program association table, the program
// map table of each program and, for each elementary stream listed there, the PES stream id
// that the stream actually carries (from its first payload-unit start within 4,000,000 bytes
// after the PAT).
//
// Each table is taken from the first packet of its PID that starts a section (packets before
// it hold the tail of a section the capture cut). A section that fails its checks (a
// pointer_field past the payload, a bad CRC_32, a section that does not fit) gives way to the
// next one of the PID within 4,000,000 bytes, so a damaged first PAT or PMT costs nothing while
// an intact repeat follows.
//
// Failures go to the error stack (no PAT, every PMT missing) or the warning stack (some PMTs
// or streams missing); the reader factory treats any growth of the error stack during the
// construction as failure.
#pragma once

#include "decode/mpeg/systems/PSI.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class QKZ_BufferFiller;
class QKZ_TSRdBS;

class QKZ_TSDirectory {
public:
    // Reads the directory through the filler and format of source, from start (callers pass 0).
    QKZ_TSDirectory(QKZ_TSRdBS& source, int64_t start);
    ~QKZ_TSDirectory();
    QKZ_TSDirectory(const QKZ_TSDirectory&) = delete;
    QKZ_TSDirectory& operator=(const QKZ_TSDirectory&) = delete;

    // Deletes every PMT and empties the PAT.
    void clear();

    // Number of PAT entries (program 0 included); 0 when the PAT was not read.
    int programCount() const;
    // program_number of PAT entry i; -1 when the PAT was not read or past the end.
    int programNumber(int i) const;
    // PMT PID (or network PID) of PAT entry i; -1 likewise.
    int programPID(int i) const;
    // The smallest program number whose PMT was read; -1 when none.
    int getFirstProgram() const;
    bool hasPMT(int program) const;
    // The PMT's PCR PID; -1 when the program has no PMT that was read.
    int getPCRPid(int program) const;
    int streamCount(int program) const;
    int streamPid(int program, int i) const;
    int streamType(int program, int i) const;
    int streamIdOf(int program, int i) const;
    // First stream of type 1 or 2 (video) / 3 or 4 (audio), in PMT order.
    int videoPid(int program) const;
    int videoStreamId(int program) const;
    int audioPid(int program) const;
    int audioStreamId(int program) const;
    // PID of the first stream whose found stream id is id.
    int pidOfStreamId(int program, int id) const;

    // A PMT's (stream_type, elementary_PID) entries, in the table's order.
    using Entries = std::vector<std::pair<int, int>>;

    // The distinct entry lists of `program`'s PMTs met at 16 points of the file and near its
    // end, in the order met: a broadcaster's programme change may move a program's streams to
    // new PIDs, announced by a new PAT and PMT (of a new version or not). Read through a filler
    // of its own on `filler`'s file (`filler` is not moved), a few kilobytes a point and at most
    // twice the distance between the file's first two PATs. Empty for a program without PMT, an
    // input that is not a file, or a file whose PAT does not come back within its first 4 MB.
    // Leaves no records on either stack.
    std::vector<Entries> laterTables(QKZ_BufferFiller* filler, int program) const;

    // The other PIDs that carry, in `tables` (laterTables), the stream this directory's PMT of
    // `program` lists on `pid`: a later PMT names it as the entry of the same kind (video, MPEG
    // audio, or the same stream_type otherwise) and the same rank among the entries of that
    // kind. Each PID appears once, in the order met; empty for a stream the PMT does not list
    // or tables that never move it.
    std::vector<int> laterPids(int program, int pid, const std::vector<Entries>& tables) const;
    // The two above in one.
    std::vector<int> laterPids(QKZ_BufferFiller* filler, int program, int pid) const;

    const QKZ_PAT& pat() const { return pat_; }
    // The program's PMT record, null when it is not in the map.
    const QKZ_PMT* pmt(int program) const;

private:
    const QKZ_PMT* readPMT(int program) const;
    int firstOfTypes(int program, int typeA, int typeB, bool wantId) const;

    QKZ_PAT pat_;
    std::map<int, std::unique_ptr<QKZ_PMT>> programs_;
};
