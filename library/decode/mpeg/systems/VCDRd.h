// VCD reader: the PES packets of one stream of an MPEG-1 system stream stored in CD-ROM XA
// Mode 2 Form 2 sectors of 2352 bytes (a RIFF/CDXA file or raw sectors). Sectors are found by
// their sync pattern, which each sector read must begin with (a short or missing sector is
// passed with a "Broken VCD." warning, reading going on from the next sync pattern); only MPEG
// sectors are read, and the payload of the first packet of the
// stream in each sector is served straight from the sector, which is read into the bit
// stream's buffer.
#pragma once

#include "decode/mpeg/systems/PesRd.h"

class QKZ_VCDRd : public QKZ_PesRd {
public:
    static constexpr int kSectorSize = 2352;
    static constexpr int kUserDataOffset = 24;
    static constexpr int kUserDataSize = 2324;

    // Pushes "Broken VCD." / "Cannot locate the start VCD sector." when no MPEG sector lies in
    // the first 1,000,000 bytes; the reader then delivers no data.
    QKZ_VCDRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, int streamId);
    ~QKZ_VCDRd() override;

    int fillPESBuffer() override;

    // File offset of the first MPEG sector whose sync lies in [from, limit); -1 when none.
    int64_t findFirstSector(int64_t from, int64_t limit);
    // File offset just past the last MPEG sector; -1 when the filler cannot seek or none.
    int64_t findLastSectorEnd();
    // Unlike the program stream reader's, nothing is passed by its length: every byte of the
    // file is searched, sector headers included.
    int64_t findStartCode(const QKZ_StartCode::IsA& pred, int64_t from, int64_t limit) override;

    int64_t sectorStart() const { return sectorStart_; }
    int64_t sectorsEnd() const { return sectorsEnd_; }
    int submodeFilter() const { return submodeFilter_; }

    // Sub-header tests (the end-of-file and end-of-record bits are ignored): an MPEG sector,
    // and one that may start or end the track.
    static bool isMpegSector(int submode) { return (submode & 0x78) == 0x60; }
    static bool isTrackSector(int submode, int coding) { return isMpegSector(submode) && (coding & 0x0F) == 0x0F; }

protected:
    int resyncIndex() override { return 0; }
    int64_t lastPTSSize() override { return sectorsEnd_; }
    const char* lastPTSSizeKey() override { return "filesize"; }
    const char* className() override { return "VCDRd"; }
    void pushSeek2Error(bool cannotSeek, int64_t packet, int32_t index, int64_t size) override;

private:
    bool passesFilter(int submode) const;
    // The 12-byte sync pattern 00 FF x10 00 at the start of a sector.
    static bool hasSync(const uint8_t* sector);
    // File offset of the next sync pattern at or after from; -1 when none.
    int64_t findSync(int64_t from);
    // Looks for the packet of the stream in the sector buffered at `sector` (file offset);
    // on success sets the window and returns the payload bytes, else -1.
    int takeFromSector(int64_t sector);

    int64_t sectorStart_ = -1;
    int64_t sectorsEnd_ = -1;
    int64_t currentSector_ = -1;  // file offset of the sector last read
    bool delivered_ = false;      // the window holds a packet of currentSector_
    int submodeFilter_ = -1;
};
