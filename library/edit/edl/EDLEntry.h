// Entries of the edit decision list: a stretch of one source file (a cut), a two-source
// transition, a fade, a blank gap, or an item that carries a ready segment source of the
// editor.
//
// Each entry holds the facts of its source file through a counted handle (facts never change
// once made, so entries of one file share one facts object), keeps its four time points both as the texts
// it was given and as packed time codes (TimeCode::kZero, 4096, means unset), and turns the
// texts into time codes once a frame rate is known: from the file (MPEG with video) or from
// the list's conversion frame rate (setTCFrameRate). The source range [srcIn, srcOut)
// excludes its OUT point.
//
// Time texts (the IN and OUT words of a list line, and the IN and OUT options):
//   ""            unset, or a default the resolution chooses (the file's start or end)
//   "00:01:02:03" a time code (';' before the frames for drop frame); its drop-frame bit
//                 follows the rate in use
//   "12.5s"       seconds from the start of the file
//   "12.5mps"     seconds of a media player's position (see QKZ_Mps)
//   "750"         a frame number from the start of the file ("750.9" reads as 750)
// The number part holds only the digits 0-9 and at most one '.', read the same in every
// locale. A text that cannot be converted, or whose time the packed form cannot hold (hours
// above 31, minutes, seconds or frames above 63, a frame before 0 or past 31:59:59 at the
// rate), gives 4096 and exactly one record (class "EDLEntry", operation "parseTimeCode").
#pragma once

#include "edit/edl/FileInfo.h"
#include "edit/segment/SegmentSrc.h"
#include "kernel/TimeCode.h"

#include <cstdint>
#include <memory>
#include <string>

// Edit modes.
enum QKZ_EditMode : int32_t {
    QKZ_EDIT_NONE = 0,
    QKZ_EDIT_V = 1,   // video only, "V"
    QKZ_EDIT_A = 2,   // audio only, "A"
    QKZ_EDIT_VA = 3,  // video and audio, "VA"
};

// Transition types.
enum QKZ_TransitionType : int32_t {
    QKZ_TRANSITION_CUT = 0,       // "C"
    QKZ_TRANSITION_DISSOLVE = 1,  // "D"
    QKZ_TRANSITION_EFFECT = 2,    // "E"
    QKZ_TRANSITION_WIPE = 3,      // "W"
    QKZ_TRANSITION_KEY = 4,       // "K"
    QKZ_TRANSITION_FADE_IN = 5,   // "FI"
    QKZ_TRANSITION_FADE_OUT = 6,  // "FO"
};

// Overlay positions: "N", "S", "E", "W", "NE", "NW", "SE", "SW", "CENTER".
enum QKZ_OverlayPosition : int32_t {
    QKZ_OVERLAY_N = 0,
    QKZ_OVERLAY_S = 1,
    QKZ_OVERLAY_E = 2,
    QKZ_OVERLAY_W = 3,
    QKZ_OVERLAY_NE = 4,
    QKZ_OVERLAY_NW = 5,
    QKZ_OVERLAY_SE = 6,
    QKZ_OVERLAY_SW = 7,
    QKZ_OVERLAY_CENTER = 8,
};

// Entry kinds (QKZ_EDLEntry::getKind).
enum QKZ_EntryKind : int32_t {
    QKZ_ENTRY_BASE = 0,
    QKZ_ENTRY_CUT = 1,
    QKZ_ENTRY_TRANSITION = 2,
    QKZ_ENTRY_MUX = 3,
    QKZ_ENTRY_BLANK = 4,
    QKZ_ENTRY_VIDEO = 5,
    QKZ_ENTRY_AUDIO = 6,
    QKZ_ENTRY_PRIVATE = 7,
};

// "C", "D", "E", "W", "K", "FI", "FO"; "?" for any other value.
const char* transitionTypeCode(int type);
// "V", "A", "VA"; "?" otherwise.
const char* editModeCode(int mode);
// The position names; "UNKNOWN" otherwise.
const char* overlayPositionName(int position);
// The editor's long names: "CUT", "DISSOLVE", "EFFECT", "WIPE", "KEY", "FADE_IN", "FADE_OUT";
// "UNKNOWN" otherwise.
const char* transitionTypeName(int type);

// The overlay record of entries and picture sources.
struct QKZ_OverlayInfo {
    float transparency = 1.0f;
    int32_t position = QKZ_OVERLAY_S;
    int32_t y = -1;  // -1: no colour
    int32_t cb = -1;
    int32_t cr = -1;
    int32_t r = -1;  // derived from Y, Cb, Cr
    int32_t g = -1;
    int32_t b = -1;

    QKZ_OverlayInfo() = default;
    // Transparency clamped to [0, 1], the colour set from Y, Cb, Cr.
    QKZ_OverlayInfo(int32_t position, float transparency, int32_t y, int32_t cb, int32_t cr);

    // Stores Y, Cb, Cr and derives R, G, B (BT.601 studio range, each product truncated
    // toward zero, nothing clamped).
    void setColour(int32_t y, int32_t cb, int32_t cr);
    // Stores R, G, B as given and derives Y, Cb, Cr (each truncated toward zero).
    void setColourFromRGB(int32_t r, int32_t g, int32_t b);
    // Position name, " ", transparency as "%.2f", and when Y is not negative " R G B". The
    // text is formatted the same in every locale.
    std::string toString() const;

    bool operator==(const QKZ_OverlayInfo& other) const = default;
};

// Frame numbers <-> time codes for the edit model.
namespace qkz_edl {

// The last frame the packed form holds at the rate: 31:59:59 and the last picture number.
int64_t lastFrame(float rate, bool dropFrame);
// The time code of a frame, the frame clamped into [0, lastFrame] first, so that no field
// wraps. A rate with no frames (0 or below) gives 00:00:00:00 with the drop flag.
TimeCode timeCodeOfFrame(int64_t frame, float rate, bool dropFrame);

}  // namespace qkz_edl

class QKZ_EDLEntry {
public:
    // An entry from time codes: times resolved, record-times flag false when recIn and recOut
    // are both unset. Mode 0 takes the mode from the file; otherwise the mode and TCC checks
    // run and leave their records on the stack. Fades take their duration from the range.
    QKZ_EDLEntry(const std::string& fileName, int mode, int type, int effectCode, int duration, TimeCode srcIn,
                 TimeCode srcOut, TimeCode recIn, TimeCode recOut, const QKZ_FileInfo* previous);
    // An entry from texts, resolved at once when the file or the rate record gives a rate.
    QKZ_EDLEntry(const std::string& fileName, int mode, int type, int effectCode, int duration,
                 const std::string& srcInText, const std::string& srcOutText, const std::string& recInText,
                 const std::string& recOutText, const QKZ_FileInfo* previous, const QKZ_TCFrameRate* rate);
    // A copy: same serial, the same facts shared, the overlay words as they are.
    QKZ_EDLEntry(const QKZ_EDLEntry& other);
    QKZ_EDLEntry& operator=(const QKZ_EDLEntry&) = delete;
    virtual ~QKZ_EDLEntry();

    // A new entry of the same kind (its copy constructor); null for an unknown kind.
    static std::unique_ptr<QKZ_EDLEntry> clone(const QKZ_EDLEntry& entry);

    // The file opened as something.
    virtual bool isValid() const;
    // Frames of [srcIn, srcOut) at the rate record's rate, else the file's video rate; 0 and
    // "Don't know what the frame rate is!" (class "EDLEntry", operation "numFrames") without
    // either.
    virtual int numFrames() const;
    virtual int getKind() const { return QKZ_ENTRY_BASE; }
    // Stores the record, resolves the times when they are not yet, and gives a fade its
    // duration.
    virtual void setTCFrameRate(const QKZ_TCFrameRate& rate);
    // One-piece text for messages and logs (always with all four times).
    virtual std::string toString() const;
    // The entry's lines for a list file, without a final line feed.
    virtual std::string write(bool withOverlay) const;

    bool hasVideo() const { return mode == QKZ_EDIT_V || mode == QKZ_EDIT_VA; }
    bool hasAudio() const { return mode == QKZ_EDIT_A || mode == QKZ_EDIT_VA; }

    void setOverlay(const std::string& name, const QKZ_OverlayInfo& info);
    std::string getOverlayFileName() const { return overlayFileName; }
    // A line feed first when the comment is not empty, then '#' unless the line starts with
    // one, then the line. The raw form adds no line feed.
    void appendComment(const std::string& line);
    void appendCommentRaw(const std::string& line);

    // Video IN / OUT before the first frame of the file: false, with "Error: IN time (...)"
    // or "Error: OUT time (...)" appended to message. True with skip, without video in the
    // mode, or for files that are not open MPEG files. Nothing is pushed.
    bool checkInTime(std::string& message, bool skip = false) const;
    bool checkOutTime(std::string& message, bool skip = false) const;

    // The time texts, and the times of an entry. The texts are kept as given.
    static TimeCode parseTimeCode(const std::string& text, float rate, bool dropFrame, int32_t startFrame,
                                  float playerOffset);
    // parseTimeCode at the video rate, drop flag, start frame and player offset of the facts.
    static TimeCode parseTimeCodeForFile(const std::string& text, const QKZ_FileInfo& facts);
    // The end of a file (exclusive), from the facts alone.
    static TimeCode defaultOutTime(const QKZ_FileInfo& facts);
    // Turns the four texts into time codes when a rate is known.
    void resolveTimes(const QKZ_FileInfo& facts, const QKZ_TCFrameRate& rate);

    // 3, 1, 2 or 0 by the streams of MPEG facts; 1 for a still; else 0.
    static int defaultMode(const QKZ_FileInfo& facts);
    // Default (not open) facts for an empty name; previous when it is for the same given name
    // (shared when a counted handle holds it, else a clone); else QKZ_FileInfo::create.
    static std::shared_ptr<const QKZ_FileInfo> makeFileInfo(const std::string& name, const QKZ_FileInfo* previous);

    // The name to write: the entry's own, else the given name of the facts.
    std::string nameToWrite() const { return fileName.empty() ? facts->givenName : fileName; }

    // What the walks over a list read of every entry (the kind through the table pointer, the
    // mode, the facts, the four times, the rate record and the flags) comes first: it fits the
    // first 64 bytes, so a walk touches one cache line of each entry.
    int32_t mode = QKZ_EDIT_NONE;
    // The mode was chosen for the file (none given) and leaves out sound it holds that no
    // output can carry (LPCM): the edit refuses it unless only pictures are asked for.
    bool soundUncarried = false;
    int32_t transitionType = QKZ_TRANSITION_CUT;
    std::shared_ptr<const QKZ_FileInfo> facts;
    TimeCode srcIn = TimeCode::fromPacked(TimeCode::kZero);
    TimeCode srcOut = TimeCode::fromPacked(TimeCode::kZero);
    TimeCode recIn = TimeCode::fromPacked(TimeCode::kZero);
    TimeCode recOut = TimeCode::fromPacked(TimeCode::kZero);
    QKZ_TCFrameRate tcFrameRate;
    bool hasOverlay = false;
    bool timesResolved = false;
    bool hasRecordTimes = false;
    int32_t serial = 0;
    int32_t effectCode = -1;
    int32_t duration = 0;
    std::string fileName;
    std::string comment;
    std::string overlayFileName;
    QKZ_OverlayInfo overlay;
    std::string srcInText;
    std::string srcOutText;
    std::string recInText;
    std::string recOutText;

protected:
    // The rate frames are counted at: the list's time-code rate, else the source video's;
    // 0 with a "Don't know what the frame rate is!" record (class className) when neither.
    float countingRate(const char* className) const;
    // Takes the next serial number.
    static int32_t nextSerial();
    // The part both constructing forms share after the facts are made.
    void finishConstruction(bool resolve);
    // duration = numFrames() for a fade, its records removed.
    void fadeLength();
    // Both record times at 00:00:00:00: none given (or not resolved yet).
    bool recordTimesUnset() const;
    // The four times as written: resolved time codes, else the texts; record times only when
    // withRecord.
    std::string timesText(bool withRecord) const;
};

class QKZ_CutEntry : public QKZ_EDLEntry {
public:
    // From time codes; record times unset.
    QKZ_CutEntry(const std::string& fileName, int mode, TimeCode srcIn, TimeCode srcOut, const QKZ_FileInfo* previous);
    QKZ_CutEntry(const std::string& fileName, TimeCode srcIn, TimeCode srcOut, const QKZ_FileInfo* previous);
    // From texts.
    QKZ_CutEntry(const std::string& fileName, int mode, const std::string& srcInText, const std::string& srcOutText,
                 const std::string& recInText, const std::string& recOutText, const QKZ_FileInfo* previous,
                 const QKZ_TCFrameRate* rate);
    // IN and OUT texts, mode from the file, no record times.
    QKZ_CutEntry(const std::string& fileName, const std::string& inText, const std::string& outText,
                 const QKZ_FileInfo* previous, const QKZ_TCFrameRate* rate);
    QKZ_CutEntry(const QKZ_CutEntry& other) = default;
    int getKind() const override { return QKZ_ENTRY_CUT; }
};

class QKZ_TransitionEntry : public QKZ_EDLEntry {
public:
    // A two-line transition: the first file from the start text for `duration` frames, into
    // the second file's range [in2, out2).
    QKZ_TransitionEntry(int mode, int type, int effectCode, int duration, const std::string& fileName1,
                        const std::string& startText, const std::string& fileName2, const std::string& in2Text,
                        const std::string& out2Text, const std::string& recInText, const std::string& recOutText,
                        const QKZ_FileInfo* previous1, const QKZ_FileInfo* previous2, const QKZ_TCFrameRate* rate);
    QKZ_TransitionEntry(const QKZ_TransitionEntry& other);
    ~QKZ_TransitionEntry() override;

    int numFrames() const override;
    int getKind() const override { return QKZ_ENTRY_TRANSITION; }
    void setTCFrameRate(const QKZ_TCFrameRate& rate) override;
    std::string toString() const override;
    std::string write(bool withOverlay) const override;

    void setOverlay1(const std::string& name, const QKZ_OverlayInfo& info);
    void setOverlay2(const std::string& name, const QKZ_OverlayInfo& info);
    std::string getOverlay1FileName() const { return overlay1FileName; }
    std::string getOverlay2FileName() const { return overlay2FileName; }
    std::string secondNameToWrite() const { return fileName2.empty() ? facts2->givenName : fileName2; }

    std::string in2Text;
    std::string out2Text;
    TimeCode in2 = TimeCode::fromPacked(TimeCode::kZero);
    TimeCode out2 = TimeCode::fromPacked(TimeCode::kZero);
    std::shared_ptr<const QKZ_FileInfo> facts2;
    std::string fileName2;
    bool hasOverlay1 = false;
    bool hasOverlay2 = false;
    std::string overlay1FileName;
    std::string overlay2FileName;
    QKZ_OverlayInfo overlay1;
    QKZ_OverlayInfo overlay2;

private:
    // srcOut = srcIn + duration frames at the rate, text set.
    void placeSrcOut(float rate, bool dropFrame);
    // The two lines as written; record times only when withRecord.
    std::string firstLine(bool withRecord) const;
    std::string secondLine(bool withRecord) const;
};

// The pictures of one file with the sound of another, over one range [srcIn, srcOut) of the
// picture file's time codes. The sound counts the same distance from its own start as the
// range lies from the picture file's first time code. The list file has no line for it; the
// caller builds it.
class QKZ_MuxEntry : public QKZ_EDLEntry {
public:
    // Mode 1 (V), 2 (A) or 3 (VA): the pictures come from videoFile, the sound from audioFile;
    // record times unset. The mode checks run against each file for its part (video against
    // videoFile, audio against audioFile) and leave their records on the stack.
    QKZ_MuxEntry(const std::string& videoFile, const std::string& audioFile, int mode, TimeCode srcIn,
                 TimeCode srcOut, const QKZ_FileInfo* previousVideo, const QKZ_FileInfo* previousAudio);
    QKZ_MuxEntry(const QKZ_MuxEntry& other);
    int getKind() const override { return QKZ_ENTRY_MUX; }

    // The name the sound's sources open: the given name of facts2, else fileName2.
    std::string soundName() const { return facts2 && !facts2->givenName.empty() ? facts2->givenName : fileName2; }

    std::string fileName2;                   // the sound's file as given
    std::shared_ptr<const QKZ_FileInfo> facts2;  // its facts (never null after construction)
};

// The facts that stand for an entry's sound: a mux entry's second file, else its own.
const QKZ_FileInfo* soundFacts(const QKZ_EDLEntry& entry);

class QKZ_BlankEntry : public QKZ_EDLEntry {
public:
    // A gap of the given length at the record's rate; without a rate of kind 1 the times stay
    // texts ("0s" and "%f" seconds + "s", or "0" and the frame count).
    QKZ_BlankEntry(int mode, double seconds, const QKZ_TCFrameRate& rate);
    QKZ_BlankEntry(int mode, int frames, const QKZ_TCFrameRate& rate);
    QKZ_BlankEntry(const QKZ_BlankEntry& other) = default;

    bool isValid() const override { return true; }
    int getKind() const override { return QKZ_ENTRY_BLANK; }
    std::string toString() const override { return "Blank" + QKZ_EDLEntry::toString(); }
    // Only the comment: nothing reads blanks back, and reshaping rebuilds them.
    std::string write(bool withOverlay) const override;
};

class QKZ_VidSegSrcEntry : public QKZ_EDLEntry {
public:
    // An entry that carries a source its caller made: the source's span and rate record, and
    // the facts of fileName, the file the source reads (the source's own name when it is open
    // and fileName is empty), so that the list knows the material's kind, parameters and rate.
    // Facts that do not open are left out, their records dropped.
    explicit QKZ_VidSegSrcEntry(const QKZ_VidSegSrcHndle& source, const std::string& fileName = std::string());
    QKZ_VidSegSrcEntry(const QKZ_VidSegSrcEntry& other) = default;
    bool isValid() const override { return true; }
    int getKind() const override { return QKZ_ENTRY_VIDEO; }

    QKZ_VidSegSrcHndle source;
    QKZ_VidInfo videoInfo;
};

class QKZ_AudSegSrcEntry : public QKZ_EDLEntry {
public:
    // An entry that carries a source its caller made: the source's span and rate record, and
    // the facts of fileName, the file the source reads (the source's own name when it is open
    // and fileName is empty), so that the list knows the material's kind, parameters and rate.
    // Facts that do not open are left out, their records dropped.
    explicit QKZ_AudSegSrcEntry(const QKZ_AudSegSrcHndle& source, const std::string& fileName = std::string());
    QKZ_AudSegSrcEntry(const QKZ_AudSegSrcEntry& other) = default;
    bool isValid() const override { return true; }
    int getKind() const override { return QKZ_ENTRY_AUDIO; }

    QKZ_AudSegSrcHndle source;
    QKZ_AudioParams audioParams;
};

class PrvSegSrcEntry : public QKZ_EDLEntry {
public:
    // An entry that carries a source its caller made: the source's span and rate record, and
    // the facts of fileName, the file the source reads (the source's own name when it is open
    // and fileName is empty), so that the list knows the material's kind, parameters and rate.
    // Facts that do not open are left out, their records dropped.
    explicit PrvSegSrcEntry(const PrvSegSrcHndle& source, const std::string& fileName = std::string());
    PrvSegSrcEntry(const PrvSegSrcEntry& other) = default;
    bool isValid() const override { return true; }
    int getKind() const override { return QKZ_ENTRY_PRIVATE; }

    PrvSegSrcHndle source;
};

// Mode checks of an entry against its file: "EditMode has Video, but file <name> doesn't have
// any MPEG video data" and the same for audio (class "EDLEntry", operation "checkMode"). A
// file whose video is there but cannot be read gives "<name>: <why>" instead (the file facts'
// videoUnreadable); such a file's default mode asks for its video, so an entry that does not
// name a mode is refused the same way.
bool checkMode(int mode, const QKZ_FileInfo& facts);
// Whether the facts are of an MPEG file whose video is there but cannot be read.
bool hasUnreadableVideo(const QKZ_FileInfo& facts);
// A given rate must be the file's own for a mode with video: "TCC Frame Rate specified in EDL
// (<rate>) does not match frame rate of file <name>(<rate of the file>)" (class "EDLEntry",
// operation "checkTCC").
bool checkTCC(const QKZ_FileInfo& facts, int mode, const QKZ_TCFrameRate& rate);
