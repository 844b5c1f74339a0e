// The edit decision list: the ordered entries one run edits, joins, dumps or converts, and the
// facts derived from them (what kinds of material it holds, the first video and audio
// parameters, the output frame rate, the record time line and the total length).
//
// Derived facts are computed lazily: every change marks them pending, and the getters bring
// them up to date first (the fact getters the analysis only; getEntry, getNumFrames and
// isConsistent the analysis, the record positions and the checks, in that order). The list
// owns clones of the entries it is given; callers never keep an entry pointer across a change.
//
// The checks push nothing: they keep a consistent flag and a message that the front end
// prints. Joinability warnings go on the warning stack.
#pragma once

#include "edit/edl/EDLEntry.h"
#include "edit/edl/EntryPool.h"

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The lines of a list file, read from its whole text: one carriage return at the end of a
// line is dropped, a UTF-8 byte-order mark at the start is skipped, and lines are numbered
// from 1 as the file counts them, across all readers.
class QKZ_EDLLineReader {
public:
    static constexpr size_t kMaxLineLength = 65536;

    explicit QKZ_EDLLineReader(std::string text);
    // The next line; false at the end of the text.
    bool next(std::string& line);
    // The next character, or -1 at the end.
    int peek() const;
    bool atEnd() const { return pos >= text.size(); }
    // Back to the first line.
    void rewind();
    // Number of the line next() gave last (0 before the first).
    int lineNumber() const { return number; }
    // The line next() gave last was longer than kMaxLineLength bytes.
    bool lastTooLong() const { return tooLong; }
    // At most `bytes` bytes from the start of the line next() gave last, also when it was too
    // long and next() gave it empty (for messages that quote it).
    std::string lastLineHead(size_t bytes) const;
    // The line next() gave last, as a view into the reader's text (valid while the reader
    // lives, also after further next() calls); empty when it was too long.
    std::string_view lastLine() const;
    // The first character of the text (after a byte-order mark), or -1 when empty.
    int firstCharacter() const;
    // Bytes of the text before and after the reader's position.
    size_t bytesRead() const { return pos; }
    size_t bytesLeft() const { return text.size() - pos; }

private:
    std::string text;
    size_t start = 0;  // after a byte-order mark
    size_t pos = 0;
    int number = 0;
    bool tooLong = false;
    size_t lastStart = 0;
    size_t lastLength = 0;
};

class QKZ_EDL {
public:
    // Edit modes of the output.
    static constexpr int kFrameAccurate = 1;
    static constexpr int kGOPAccurate = 2;

    // allowAudioBitRateChange: audio files that differ only in their bit rate (not MP3) may
    // be joined. The first flag is not used.
    QKZ_EDL(bool unused, bool allowAudioBitRateChange);
    ~QKZ_EDL();
    QKZ_EDL(const QKZ_EDL&) = delete;
    QKZ_EDL& operator=(const QKZ_EDL&) = delete;

    // Contents. add and insertAt store a clone with its aliases; the first entry that names a
    // conversion frame rate of kind 1 fixes the list's own.
    void add(const QKZ_EDLEntry& entry);
    void insertAt(int position, const QKZ_EDLEntry& entry);
    int getNumEntries() const { return static_cast<int>(entries.size()); }
    // The entry at i (owned by the list), everything brought up to date first; null outside.
    QKZ_EDLEntry* getEntry(int i);
    QKZ_EDLEntry* findEntryBySerial(int serial);
    void removeEntryBySerial(int serial);
    void deleteEntries();

    // Settings of the front end.
    void setEditMode(int mode) { editMode = mode; }
    int getEditMode() const { return editMode; }
    void setRecordStart(TimeCode start);
    TimeCode getRecordStart() const { return recordStart; }
    void setTCC(const QKZ_TCFrameRate& rate) { tcc = rate; }
    const QKZ_TCFrameRate& getTCC() const { return tcc; }
    // An overlay for every entry without one of its own.
    void setListOverlay(const std::string& fileName, const QKZ_OverlayInfo& info);
    // The list's own overlay; false when it has none.
    bool getListOverlay(std::string& fileName, QKZ_OverlayInfo& info) const {
        fileName = listOverlayFileName;
        info = listOverlay;
        return hasListOverlay;
    }
    // Alias -> file name, in key order.
    const std::map<std::string, std::string>& getAliases() const { return aliases; }

    // Derived facts (analysis only).
    bool hasVideoAudioEdits();
    bool hasVideoOnlyEdits();
    bool hasAudioOnlyEdits();
    bool hasMP3Audio();
    bool hasAC3Audio();
    bool hasMPEG2Video();
    bool hasImages();
    bool hasImageAVEdits();
    bool hasVideo();
    bool hasAudio();
    QKZ_VidInfo getVideoSequence();
    QKZ_AudioParams getAudioInfo();
    float getFrameRate();
    bool isDropFrame();
    // 4 (MPEG-2 program stream) or 3 (MPEG-1 system stream) with pictures and sound, 2 with
    // pictures only, 1 with sound only, 0 with neither.
    QKZ_SystemsFormat getOutputSystemFormat();
    // The first file's rate; when the files differ, by policy: 0 the smallest, 1 the largest,
    // 2 the most frequent (the earliest on a tie); other policies 0.
    int getVideoBitRate(int policy);
    int getAudioBitRate(int policy);

    // Frame count and checks (everything brought up to date).
    int getNumFrames();
    bool isConsistent(std::string& message);

    // Replaces the contents from a list file of version 3.0.0, 2.x or 1.0 (at most 64 MiB).
    // False when no reader succeeded or any record was left: one for each bad line, followed
    // by "EDL line N: <line>".
    bool load(std::istream& in);

    // Splits one version-3 entry line into its fields; false (with a record, except for a
    // line without words) when it is no entry. Mode and type may stand on lines of their own.
    static bool parseEDLEntry(std::string& line, QKZ_EDLLineReader& reader, std::string& fileName, int& mode,
                              int& type, int& effectCode, int& duration, std::string& srcIn, std::string& srcOut,
                              std::string& recIn, std::string& recOut);
    // The next word (blank or tab separated; a word starting with '"' runs to the next '"'),
    // taken off the line with what ended it; its length, 0 when none.
    static int nextWord(std::string& word, std::string& line);
    // A quoted word, else the rest of the line without trailing blanks and tabs.
    static int nextWordOrRest(std::string& word, std::string& line);
    // An overlay value: file name, position, transparency and optional R G B; false when it
    // cannot be read.
    bool parseOverlay(const std::string& value, std::string& fileName, QKZ_OverlayInfo& info);

    // Reshaping before output: record ranges as long as their sources and without overlaps
    // (blanks removed); the gaps filled with blanks; cuts that continue each other joined.
    bool adjustRecordTimes();
    int insertBlankEntries();
    bool mergeContiguousCuts();

    // The steps of update, each doing nothing when its own flag is clear.
    void analyse();
    void computeRecordPositions();
    void validate();
    void update();

    // The entry's file names become aliases; a new name gets a new alias (makeAlias).
    void registerAliases(QKZ_EDLEntry& entry);
    // The alias of a file name: its base name's first 4 characters and a number.
    std::string makeAlias(const std::string& fileName);

    // True when a file with these facts, used in the mode, joins the list; otherwise false
    // with the reason appended to message. May push warnings and change the video record.
    bool checkCompatible(const QKZ_FileInfo& facts, int mode, std::string& message);
    // The file's facts (through the facts cache), checked as for mode VA. A file that does
    // not open answers false with the newest record its facts pushed.
    bool checkJoinable(const std::string& fileName, std::string& message);

private:
    friend class QKZ_EDLFileReader;
    // Adds a read entry, first giving unresolved entries a rate when it brings record times.
    void addLoaded(qkz_edl::EntryPool::Ptr entry);

    void markPending();
    qkz_edl::EntryPool::Ptr adopt(const QKZ_EDLEntry& entry);
    void addAlias(const std::string& alias, const std::string& fileName);
    // Most frequent / smallest / largest of the rates, by policy.
    static int byPolicy(const std::vector<int>& rates, int policy);

    qkz_edl::EntryPool pool;  // before the entries, which it outlives
    std::vector<qkz_edl::EntryPool::Ptr> entries;
    std::map<std::string, std::string> aliases;
    std::map<std::string, std::set<std::string>> aliasesOfName;  // file name -> its aliases
    std::map<std::string, int> nextAliasNumber;                    // prefix -> no key below it is free
    std::unordered_map<std::string, std::string> aliasMade;        // makeAlias's answers for known aliases
    // The aliases registerAliases last gave to the facts of entries without one, valid until
    // aliasMade is cleared: the entries of a long list name a few files over and over. The
    // weak handle tells a live facts object from a new one at the same address.
    struct RecentAlias {
        const QKZ_FileInfo* facts = nullptr;
        std::weak_ptr<const QKZ_FileInfo> owner;
        std::string alias;
    };
    RecentAlias recentAliases[8];
    size_t nextRecentAlias = 0;
    void forgetRecentAliases();
    bool recordPositionsPending = false;
    bool checksPending = false;
    bool analysisPending = false;
    bool consistent = true;
    std::string checkMessage;
    bool videoAudioEdits = false;
    bool videoOnlyEdits = false;
    bool audioOnlyEdits = false;
    bool mp3Audio = false;
    bool ac3Audio = false;
    bool mpeg2Video = false;
    bool videoBitRatesDiffer = false;
    bool audioBitRatesDiffer = false;
    bool images = false;
    bool imageAVEdits = false;
    int32_t numFrames = 0;
    float outputFrameRate = -1.0f;
    bool outputDropFrame = false;
    QKZ_TCFrameRate tcc;
    QKZ_VidInfo videoInfo;
    QKZ_AudioParams audioInfo;
    TimeCode recordStart;
    bool recordStartGiven = false;
    bool hasListOverlay = false;
    std::string listOverlayFileName;
    QKZ_OverlayInfo listOverlay;
    bool allowAudioBitRateChange;
    int32_t editMode = kFrameAccurate;
    size_t resolvedUpTo = 0;  // every valid entry before this index has resolved times
    struct ResolvedVideo {
        size_t index;
        float rate;
        bool dropFrame;
    };
    std::vector<ResolvedVideo> resolvedVideo;  // the MPEG video entries before resolvedUpTo
};

// Codes of the words of a list line, compared as ASCII without regard to case: the mode
// (0 when not recognised), the transition type (-1), the overlay position, the edit mode.
int editModeFromText(const std::string& word);
int transitionTypeFromText(const std::string& word);
int overlayPositionFromText(const std::string& word);
int accuracyFromText(const std::string& word);
// A "key = value" line (a leading '#' dropped, both trimmed of blanks and tabs); false when
// there is no '=' or the key or the value is empty.
bool splitKeyValue(const std::string& line, std::string& key, std::string& value);

// The program's own list, made on first use.
QKZ_EDL& qkzEDL();

// The process-wide facts cache, keyed by given name: facts that opened are kept and handed out
// again while the name leads to the file in the same state (device, inode, size, modification
// time); others are made anew on the next request. The cache holds a share of each, also of
// facts of a file that changed since (until a reset); entries made with them as previous facts
// share them too, so they outlive a reset.
const QKZ_FileInfo& getFileInfo(const std::string& fileName);
// Forgets every cached facts object.
void resetFileInfoCache();

namespace qkz_edl {

// A record of kind 1 made from a rate that is already known: the fields as they are. (The
// record's own constructor would snap the rate to an MPEG-1 one, and a 12 frames/s file would
// count double.)
QKZ_TCFrameRate knownRate(float rate, bool dropFrame);

}  // namespace qkz_edl
