// The index navigator's two record lists: one record per distinct sequence header
// (QKZ_SequenceRecord) and one per GOP header (QKZ_GOPRecord), each record covering a range of
// frames and located at its header's start-code value byte, and their sections of the index
// file.
//
// A record is a QKZ_Sequence or QKZ_GOP whose location numbers are its first frame (number) and
// last frame (subNumber). The records of a list cover consecutive ranges: each one starts one
// after the last frame of the record before, the first at the list's first frame (0); the
// list's last frame is that of its last record (-1 while empty). A GOP record also points at
// the sequence record whose range holds its first frame.
//
// Records live at stable addresses for the life of the list (the lists grow with the file):
// pointers to them, and the sequence pointers in GOP records and their copies, stay valid as
// long as the list, also when a record is removed or the list emptied (the object is kept,
// no longer updated).
//
// Lookups bisect: by frame over the records' last frames, by byte over their positions.
//
// Index-file section, all numbers big-endian: 00 00 01 <start code>; u32 first frame; u32 last
// frame (FF FF FF FF when empty); then per record u32 last frame, u64 packet offset, u32 item
// offset. There is no record count: a section ends with the record whose last frame is the
// section's.
#pragma once

#include "decode/mpeg/video/GOP.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/BitStream.h"
#include "kernel/Offset.h"

#include <cstdint>
#include <memory>
#include <vector>

// The largest frame number a list holds.
inline constexpr int32_t kQkzMaxFrame = 2147483646;

class QKZ_Record {
public:
    // startCode: the section's start-code value (0xB3 or 0xB8).
    explicit QKZ_Record(int startCode);
    virtual ~QKZ_Record();
    QKZ_Record(const QKZ_Record&) = delete;
    QKZ_Record& operator=(const QKZ_Record&) = delete;

    // The stream the headers are read from (not owned; null: headers are never read).
    void setVideoStream(QKZ_VidRdBS* stream) { bs = stream; }

    int count() const { return static_cast<int>(lasts.size()); }
    bool empty() const { return lasts.empty(); }
    int getFirstFrame() const { return firstFrame; }
    int getLastFrame() const { return lastFrame; }

    // The location and frame range of record i (0 <= i < count()).
    virtual QKZ_Location& locationAt(int i) = 0;
    const QKZ_Location& locationAt(int i) const { return const_cast<QKZ_Record*>(this)->locationAt(i); }
    // Ranges chain, so a record's first frame is one after the last frame of the one before.
    int recordFirstFrame(int i) const { return i == 0 ? firstFrame : lasts[static_cast<size_t>(i) - 1] + 1; }
    int recordLastFrame(int i) const { return lasts[static_cast<size_t>(i)]; }
    int64_t recordPosition(int i) const { return positions[static_cast<size_t>(i)]; }
    const QKZ_Offset& recordOffset(int i) const { return offsets[static_cast<size_t>(i)]; }

    // Index of the first record whose last frame is at or after frame (bisection); -1 when the
    // frame lies before the list's first frame or after its last record.
    int findByFrame(int frame) const;
    // Index of the last record whose position is at or before the file byte (bisection); -1
    // when none.
    int findByPosition(int64_t position) const;

    // Empties the list: first frame 0, last frame -1.
    void clear();
    // Raises the last record's last frame (and the list's) to frame.
    void extendLast(int frame);
    // Removes the last record; the list's last frame becomes that of the record before it (the
    // list's first frame - 1 when none is left).
    void removeLast();
    // Cuts the list back to end at frame: records that start after it are removed and the last
    // one left ends there.
    void cutAfter(int frame);

    // Reads the records of one section whose first and last frame were read: records follow one
    // another from `first` until one ends on `last`. Frames outside 0 .. kQkzMaxFrame (-1 for an
    // empty section's last frame), a record that does not start a new range
    // (a last frame below its first frame or above kQkzMaxFrame), the end of the data before the
    // section's end, or a chain that passes `last` pushes "Index file corrupted." (class
    // "Record", operation "base_loadIndex"). 0, or -1 (the list holds what was read).
    int base_loadIndex(QKZ_BSBufferReader& reader, int first, int last);
    // Writes the whole section.
    void base_writeIndex(QKZ_BSBufferWriter& writer) const;

protected:
    // Appends a record read from a file (header not read).
    virtual void appendLoaded(int first, int last, const QKZ_Offset& location) = 0;
    virtual void removeLastRecord() = 0;
    virtual void clearRecords() = 0;
    // Bookkeeping of an appended record.
    void noteAppended(int last, const QKZ_Offset& location);

    int startCode;
    QKZ_VidRdBS* bs = nullptr;
    int firstFrame = 0;
    int lastFrame = -1;
    // Keys of the bisections and the locations, one entry per record, so that a lookup reads
    // plain vectors only.
    std::vector<int32_t> lasts;
    std::vector<int64_t> positions;
    std::vector<QKZ_Offset> offsets;
};

class QKZ_SequenceRecord : public QKZ_Record {
public:
    QKZ_SequenceRecord();
    ~QKZ_SequenceRecord() override;

    using QKZ_Record::locationAt;
    QKZ_Location& locationAt(int i) override { return *records[static_cast<size_t>(i)]; }
    QKZ_Sequence& at(int i) { return *records[static_cast<size_t>(i)]; }
    const QKZ_Sequence& at(int i) const { return *records[static_cast<size_t>(i)]; }
    QKZ_Sequence& back() { return *records.back(); }

    // A sequence header read from the stream, its location's numbers the list's last frame + 1:
    // dropped when it equals the last record's header, else appended (the list's last frame
    // becomes its last frame). True when appended.
    bool add(const QKZ_Sequence& header);
    // The record of frame with its header read (at its location, on first use); null when none.
    QKZ_Sequence* findByFrameRead(int frame);
    // Reads record i's header when it was not read yet (a record from a file).
    void readHeader(int i);

    // The section: 00 00 01 B3 must come first, else "Index file corrupted." (class
    // "SequenceRecord", operation "loadIndex"). 0 or -1.
    int loadIndex(QKZ_BSBufferReader& reader);
    void writeIndex(QKZ_BSBufferWriter& writer) const { base_writeIndex(writer); }

protected:
    void appendLoaded(int first, int last, const QKZ_Offset& location) override;
    void removeLastRecord() override;
    void clearRecords() override;

    std::vector<std::unique_ptr<QKZ_Sequence>> records;
    // Records removed from the list: kept alive for pointers handed out before.
    std::vector<std::unique_ptr<QKZ_Sequence>> retired;
};

class QKZ_GOPRecord : public QKZ_Record {
public:
    QKZ_GOPRecord();
    ~QKZ_GOPRecord() override;

    using QKZ_Record::locationAt;
    QKZ_Location& locationAt(int i) override { return *records[static_cast<size_t>(i)]; }
    QKZ_GOP& at(int i) { return *records[static_cast<size_t>(i)]; }
    const QKZ_GOP& at(int i) const { return *records[static_cast<size_t>(i)]; }
    QKZ_GOP& back() { return *records.back(); }

    // Appends a GOP header read from the stream; its location's numbers must both be the
    // list's last frame + 1, which becomes the list's last frame.
    void add(const QKZ_GOP& header);
    // Reads record i's header when it was not read yet.
    void readHeader(int i);
    // Points every record from index `from` on at the sequence record holding its first frame.
    void pointAtSequences(QKZ_SequenceRecord& sequences, int from);

    // The frame's picture header: from its GOP record's header, over extensions, user data,
    // slices and sequence headers, to the picture whose temporal_reference is the frame minus
    // the GOP's first frame. The null offset when the frame has no record, any other start code
    // or the end of the data comes first, or the stream cannot be positioned there (records
    // such a failure pushes are removed).
    QKZ_Offset getPictureLocation(int frame);

    // The section: 00 00 01 B8 must come first, else a record whose message is
    // "GOPRecord::loadIndex() -- index file corrupted.\n Offset=<reader position>" (source file
    // "GOPRecord", no class or operation). 0 or -1.
    int loadIndex(QKZ_BSBufferReader& reader);
    void writeIndex(QKZ_BSBufferWriter& writer) const { base_writeIndex(writer); }

protected:
    void appendLoaded(int first, int last, const QKZ_Offset& location) override;
    void removeLastRecord() override;
    void clearRecords() override;

    std::vector<std::unique_ptr<QKZ_GOP>> records;
    // Records removed from the list: kept alive for pointers handed out before.
    std::vector<std::unique_ptr<QKZ_GOP>> retired;
};
