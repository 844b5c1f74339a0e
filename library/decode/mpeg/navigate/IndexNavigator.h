// The index navigator: answers the video questions from two complete record lists (one record
// per distinct sequence header, one per GOP; Record.h), loaded from the index file when a valid
// one exists and otherwise built by reading the whole video stream once and saved beside it.
//
// Index file: "QKZIDX3" and a zero byte, the MPEG's size as u64, the sequence section, the GOP
// section (Record.h), all big-endian, nothing after. Its name is the MPEG's path with the
// extension of the base name replaced by "idx" ("movie.mpg" -> "movie.idx"); a base name
// without '.' (or with only a leading one) gets ".idx" appended, and so does a name equal to the
// MPEG's own ("movie.idx" -> "movie.idx.idx"). It is looked for, and created, in these places
// in turn: the index folder joined with the index's base name (when the folder is set); the
// index name itself, beside the MPEG; the base name in the current folder; the folder of TMP
// (the kernel's temporary folder) joined with the base name. The index folder "NULL" switches
// index files off.
//
// A file is taken only when every check passes: the magic, a stored size equal to the MPEG's
// current size (0, no file, never matches), both sections whole with their start codes, frame
// ranges chained from 0 with every last frame at most kQkzMaxFrame, GOP records of at most 1024
// frames, record locations increasing and inside the file, both sections ending on one last
// frame, nothing after them, and the bytes at the first sequence record and the first and last
// GOP records being 0xB3, 0xB8, 0xB8. Anything else is rebuilt from the MPEG.
//
// What the file cannot hold is found again from the stream: in a transport stream, the places
// a lost GOP header left empty (see emptyFrom). A GOP record of a loaded file is read the first
// time a lookup lands in it or answers with it (one forward scan of its GOP); a record whose
// pictures do not end on its last frame shows the file was not made from this stream as it is
// read now, and the index is rebuilt.
//
// Writing never fails the navigator: the file is written whole under a new temporary name
// (created exclusively, never through a link) in the first place that takes it and renamed
// over the index name. A place takes it only when nothing is there or a regular file that
// begins with "QKZIDX", a digit from 1 to 5 and a zero byte (an index file of this program's,
// whatever it describes; only kMagic is ever loaded); any other file there (a subtitle index of
// the same name, a link) is left alone and the next place is tried. When every place holds such
// a file nothing is written and nothing said; when a place was tried but refused the file the
// warning "Unable to write idx file to <last path tried>. Check that you have write permissions
// to the default directories and/or that an old idx file doesn't already exist." is pushed. A
// build that met a missing GOP header writes nothing.
//
// Before every lookup the MPEG's size is read again (one size check); a file that grew is
// indexed from where the last build stopped (an element the end of the data cut is read again
// whole), one that shrank is indexed again from the start; each such build rewrites the file.
// A lookup then costs one bisection, and a picture location one forward scan in its GOP. The
// lookups take no lock: one navigator serves one thread at a time.
#pragma once

#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/Record.h"
#include "kernel/FileUtil.h"

#include <bitset>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class QKZ_IndexNavigator : public QKZ_Navigator {
public:
    // Builds the navigator part, then loads or builds the index. Failures are records:
    // the video half's (VidNavigator.h; nothing is indexed then), "Cannot navigate STREAM based
    // input yet." (class "IndexNavigator", operation "openIndex") for input that is not a file,
    // and a missing GOP header found by the build (see buildIndex).
    QKZ_IndexNavigator(QKZ_VidRdBS* videoStream, QKZ_AudRdBS* audioStream);
    ~QKZ_IndexNavigator() override;

    QKZ_Offset getSequenceLocation(int frame) override;
    QKZ_Offset getGOPLocation(int frame) override;
    QKZ_Offset getPictureLocationByPTS(QKZ_TimeStamp pts) override;
    QKZ_Offset getPictureLocation(int frame) override;
    const QKZ_Sequence* getSequence(int frame) override;
    const QKZ_GOP* getGOPPtr(int frame) override;
    const QKZ_GOP* getScannedGOP(int frame) override;
    int getGOPFrameAtOffset(int64_t position) override;
    // The sequence list's last frame (-1 when nothing is indexed).
    int getLastFrame() override;
    // An elementary stream has no time stamps: its last PTS is the first PTS plus the last
    // frame's number of frame periods, so that the duration counts the indexed frames (the
    // stream's own estimate counts time codes, which restart where clips were joined). Systems
    // streams answer the common body's last PTS.
    QKZ_TimeStamp getLastPTS() override;
    // The first audio frame at or after the frame's picture location (its packet offset); the
    // null offset without an audio stream.
    QKZ_Offset getAudioLocationForFrame(int frame) override;

    // Scans the video stream from the resume point to its end, then writes the index file. An
    // I picture whose temporal_reference was already counted in its GOP record pushes "Missing
    // GOP header in <name>: streams without group-of-pictures headers are not supported." with
    // the detail "temporal_reference <tr> repeats in the GOP at frame <first>." (class
    // "IndexNavigator", operation "buildIndex"); repeated B and P pictures are skipped.
    void buildIndex();

    // Reads an index file (the reader stands on its first byte): 0 when loaded, -1 with records
    // ("Invalid idx magic word.", "The index file does not match the MPEG.", "Index file
    // corrupted.") and both lists empty.
    int loadIndex(QKZ_BSBufferReader& reader);
    // The bytes of the index file for the lists as they are.
    void writeIndex(QKZ_BSBufferWriter& writer) const;
    // Saves the index file in the first place that takes it (see above).
    void writeIndex();

    // The lists (for callers that walk them, and for checks).
    const QKZ_SequenceRecord& sequences() const { return sequenceList; }
    const QKZ_GOPRecord& gops() const { return gopList; }
    // The index file that was loaded or written last (empty when none).
    const std::string& getIndexPath() const { return indexPath; }

    // The quick validity test: true when one of the places holds an index file of the MPEG that
    // passes every check. Pushes nothing.
    static bool findIndexFile(const std::string& mpegName, const std::string& folder);
    // The index name of an MPEG path, and the places in the order they are tried (none for the
    // folder "NULL").
    static std::string indexFileName(const std::string& mpegName);
    static std::vector<std::string> indexPlaces(const std::string& mpegName, const std::string& folder);
    // The process-wide index folder: empty by default, "NULL" switches index files off.
    static void setIndexFolder(const std::string& folder);
    static std::string getIndexFolder();

    static constexpr char kMagic[8] = {'Q', 'K', 'Z', 'I', 'D', 'X', '3', '\0'};

protected:
    // Loads the first valid index file of the places or builds the index.
    void openIndex();
    // Handles one start code whose value byte is at loc (the reader just past it). False when
    // the element is cut by the end of the data: nothing was recorded.
    bool indexStartCode(int code, const QKZ_Offset& loc);
    // Counts the picture whose start code was just passed: its frame, or -1 when it is not
    // counted. Sets `cut` when the end of the data cuts its header.
    int countPicture(bool& cut);
    // Brings the lists up to date with the file's size (before every lookup).
    void ensureIndexed();
    QKZ_Offset pictureLocation(int frame);
    // Makes the last GOP of a loaded index (and the sequence records from its first frame on) be
    // read again by the next build.
    void reopenLastGOP();
    int64_t currentSize();

    QKZ_SequenceRecord sequenceList;
    QKZ_GOPRecord gopList;
    int64_t resumeOffset = 0;
    int64_t indexedSize = 0;
    QKZ_FileSizeRecord* sizeInfo = nullptr;
    int sizeFd = -1;
    std::string mpegName;
    std::string indexPath;

    // Where the next build begins when it must begin on a start code (its value byte) and the
    // value expected there; null to start at resumeOffset.
    QKZ_Offset resumeCode;
    int resumeValue = -1;
    // The index came from a file: its last GOP may hold an element the file's end cut.
    bool loadedTail = false;
    // Whether the picture whose header was just read is a field picture (read from the coding
    // extension behind it; the position is restored).
    bool secondFieldFollows();
    // The count of one GOP record's pictures, shared by the build and the reading of a loaded
    // record.
    struct GOPCount {
        std::bitset<1024> seen;  // temporal_references counted
        int lastTR = -1;         // that of the last picture counted (-1 none)
        int restartBase = -1;    // where the pictures after a lost GOP header count from (-1: the record's first frame)
        int firstEmpty = -1;     // the first place left empty (-1 none)
        bool repeatedI = false;  // the picture just counted is an I picture whose temporal_reference came before
    };
    // Counts a picture of the GOP record whose range is first..last so far (its header read up
    // to vbv_delay, the reader just past it): its frame, or -1 when it holds none.
    int countInGOP(GOPCount& count, int first, int last, int tr, int type);
    GOPCount building;  // the last GOP record's, while building
    bool missingGOPHeader = false;
    // Pictures after a lost GOP header (a transport stream that lost packets) extend their GOP
    // record, which keeps the numbering chained, but hold no number of their own: from the
    // first of them on, the record's places are empty, and lookups there answer the next GOP
    // record (none after the last), as the navigator that reads the stamps answers. By GOP
    // record index: the first empty frame. Records of a loaded file are read for it on first
    // use (unread).
    std::map<int, int> emptyFrom;
    // By GOP record index: whether a record that came from a file was not read for emptyFrom yet.
    std::vector<bool> unread;
    // Reads GOP record i when it came from a file and was not read yet: its empty places, and
    // whether its pictures end on its last frame. False when they do not: the index was rebuilt.
    bool readLoadedGOP(int i);
    // Copies of records that have empty places, their last frame that of their own pictures:
    // the GOPs lookups hand out for them (stable addresses).
    std::map<int, QKZ_GOP> ownRanges;
    // The GOP record whose GOP answers frame; -1 for none.
    int answeringGOP(int frame);
    // Whether frame is a place left empty after its record's own pictures.
    bool emptyPlace(int frame);
    // Record i as lookups hand it out (answeringGOP read it).
    const QKZ_GOP* answer(int i);
    // Whether the transport stream under the video found packets of the video missing so far.
    bool lostVideoPackets();
};
