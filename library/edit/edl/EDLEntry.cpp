/*
 * Builds the entries of an edit list from a file name, an edit mode and times, and turns them back
 * into list text. A constructor finds the file's facts, then finishConstruction picks or checks
 * the mode, compares the rate and resolves the times. Times given as text without a usable rate
 * stay text until setTCFrameRate supplies one, and timesResolved tells which form the text output
 * uses. Problems with a mode or a rate do not stop construction: they go on the shared error
 * stack, where callers have to look for them. The derived entries add a second file, a generated
 * length or a ready source on top of the same base steps.
 */
#include "edit/edl/EDLEntry.h"

#include "kernel/ErrorStack.h"
#include "kernel/TextFormat.h"

#include <cmath>

namespace {

// Raised before it is handed out, so the first entry made gets 1. Copies take the serial of their
// original and do not draw a new one.
int32_t serialCounter = 0;

// The zero value doubles as "no time given": recordTimesUnset compares against the same constant.
TimeCode unset() { return TimeCode::fromPacked(TimeCode::kZero); }

bool isFade(int type) { return type == QKZ_TRANSITION_FADE_IN || type == QKZ_TRANSITION_FADE_OUT; }

// A name holding a blank or a tab goes in double quotes, as the list reader expects. A name
// holding a double quote cannot be written faithfully (the format has no escape): as it is.
std::string quoted(const std::string& name) {
    if (name.find_first_of(" \t") == std::string::npos) return name;
    return "\"" + name + "\"";
}

// Used for overlay names. Only a space brings the quotes here, while quoted() also reacts to a
// tab.
std::string quotedIfBlank(const std::string& name) {
    if (name.find(' ') == std::string::npos) return name;
    return "\"" + name + "\"";
}

// The one gate before video facts are used: null for a file that did not open, is not MPEG or has
// no video. The pointer is borrowed from the argument and lives no longer than it does.
const QKZ_MpegFileInfo* videoFacts(const QKZ_FileInfo& facts) {
    if (facts.notOpen || !facts.isMpeg()) return nullptr;
    const auto* mpeg = static_cast<const QKZ_MpegFileInfo*>(&facts);
    return mpeg->hasVideo ? mpeg : nullptr;
}

// The leading "# " makes the line a comment in the list, and the newline at its end lets the entry
// follow directly. A name logo.png at position 6 with transparency 0.5 and pure red gives "# EDIT
// OVERLAY = logo.png SE 0.50 255 0 0" under the key EDIT OVERLAY.
std::string overlayLine(const char* key, const std::string& name, const QKZ_OverlayInfo& info) {
    return std::string("# ") + key + " = " + quotedIfBlank(name) + " " + info.toString() + "\n";
}

// "W12", "E5": the letter and, for wipes and effects, the effect code.
std::string typeWithCode(int type, int effectCode) {
    std::string text = transitionTypeCode(type);
    // Cuts pass -1 as their effect code, which stands for none; 0 is a real code and is written.
    if ((type == QKZ_TRANSITION_WIPE || type == QKZ_TRANSITION_EFFECT) && effectCode >= 0)
        text += qkz::formatC("%d", effectCode);
    return text;
}

}  // namespace

// The type is the index into the table, so the order of the strings has to follow the values of
// the transition constants. A new type needs a string here and in transitionTypeName, and a higher
// bound in both.
const char* transitionTypeCode(int type) {
    static const char* const codes[] = {"C", "D", "E", "W", "K", "FI", "FO"};
    return type >= 0 && type <= 6 ? codes[type] : "?";
}

const char* editModeCode(int mode) {
    switch (mode) {
        case QKZ_EDIT_V: return "V";
        case QKZ_EDIT_A: return "A";
        case QKZ_EDIT_VA: return "VA";
        default: return "?";
    }
}

// Indexed by the position's value from 0 to 8, so the order of the names is fixed by the position
// numbering; other values give UNKNOWN.
const char* overlayPositionName(int position) {
    static const char* const names[] = {"N", "S", "E", "W", "NE", "NW", "SE", "SW", "CENTER"};
    return position >= 0 && position <= 8 ? names[position] : "UNKNOWN";
}

const char* transitionTypeName(int type) {
    static const char* const names[] = {"CUT", "DISSOLVE", "EFFECT", "WIPE", "KEY", "FADE_IN", "FADE_OUT"};
    return type >= 0 && type <= 6 ? names[type] : "UNKNOWN";
}

// ---------------------------------------------------------------------------- QKZ_OverlayInfo

void QKZ_OverlayInfo::setColour(int32_t yValue, int32_t cbValue, int32_t crValue) {
    y = yValue;
    cb = cbValue;
    cr = crValue;
    // Luma counts from 16 and chroma from 128, so a grey has no colour terms and r, g and b come
    // out equal. With y 235 and both chroma values 128, luma is 1.1644 * 219 = 255.004, cut to
    // 255.
    const double luma = 1.1644 * (y - 16);
    r = int32_t(luma + 1.5966 * (cr - 128));
    g = int32_t(luma - 0.392 * (cb - 128) - 0.8132 * (cr - 128));
    b = int32_t(luma + 2.0184 * (cb - 128));
}

// Transparency is held to 0..1 here, so -0.5 becomes 0 and 3 becomes 1. The position is stored
// unchecked; overlayPositionName copes with values outside its table.
QKZ_OverlayInfo::QKZ_OverlayInfo(int32_t positionValue, float transparencyValue, int32_t yValue, int32_t cbValue,
                                 int32_t crValue)
    : transparency(transparencyValue < 0.0f ? 0.0f : transparencyValue > 1.0f ? 1.0f : transparencyValue),
      position(positionValue) {
    setColour(yValue, cbValue, crValue);
}

// The reverse of setColour. The given r, g and b are kept as they are instead of being derived
// again from the rounded result, so toString prints the caller's own numbers. White, 255 for all
// three, gives y = 16 + 219.859 * 255 / 256, which is cut to 235.
void QKZ_OverlayInfo::setColourFromRGB(int32_t rValue, int32_t gValue, int32_t bValue) {
    r = rValue;
    g = gValue;
    b = bValue;
    y = int32_t(16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256);
    cb = int32_t(128 + (112.439 * b - 74.494 * g - 37.945 * r) / 256);
    cr = int32_t(128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256);
}

std::string QKZ_OverlayInfo::toString() const {
    std::string text = std::string(overlayPositionName(position)) + " " + qkz::formatC("%.2f", double(transparency));
    // A negative y marks an overlay without a colour, and the text then ends after the
    // transparency: "SE 0.50". The r, g and b that setColour derived from such a y are not shown.
    if (y >= 0) text += qkz::formatC(" %d %d %d", r, g, b);
    return text;
}

// ------------------------------------------------------------------------------- QKZ_EDLEntry

int32_t QKZ_EDLEntry::nextSerial() { return ++serialCounter; }

// For times already known as time codes. The texts are filled from them so that both forms agree,
// and timesResolved starts true, so a later setTCFrameRate does not resolve them again.
QKZ_EDLEntry::QKZ_EDLEntry(const std::string& name, int modeValue, int type, int effect, int length, TimeCode in,
                           TimeCode out, TimeCode rin, TimeCode rout, const QKZ_FileInfo* previous)
    : mode(modeValue),
      transitionType(type),
      srcIn(in),
      srcOut(out),
      recIn(rin),
      recOut(rout),
      timesResolved(true),
      hasRecordTimes(true),
      serial(nextSerial()),
      effectCode(effect),
      duration(length),
      srcInText(in.toString()),
      srcOutText(out.toString()),
      recInText(rin.toString()),
      recOutText(rout.toString()) {
    facts = makeFileInfo(name, previous);
    finishConstruction(false);
}

// For times read as text. They are kept as written and resolved by finishConstruction if the rate
// or the file allows it.
QKZ_EDLEntry::QKZ_EDLEntry(const std::string& name, int modeValue, int type, int effect, int length,
                           const std::string& inText, const std::string& outText, const std::string& rinText,
                           const std::string& routText, const QKZ_FileInfo* previous, const QKZ_TCFrameRate* rate)
    : mode(modeValue),
      transitionType(type),
      hasRecordTimes(true),
      serial(nextSerial()),
      effectCode(effect),
      duration(length),
      srcInText(inText),
      srcOutText(outText),
      recInText(rinText),
      recOutText(routText) {
    // The rate has to be in place before finishConstruction, which both checks it against the file
    // and resolves the times with it.
    if (rate) tcFrameRate = *rate;
    facts = makeFileInfo(name, previous);
    finishConstruction(true);
}

// The fields are copied by hand, so a field added to the class must be added here too or clones
// will lose it. The file facts are shared with the original, not read again, and the serial stays
// the same.
QKZ_EDLEntry::QKZ_EDLEntry(const QKZ_EDLEntry& other)
    : mode(other.mode),
      soundUncarried(other.soundUncarried),
      transitionType(other.transitionType),
      facts(other.facts),
      srcIn(other.srcIn),
      srcOut(other.srcOut),
      recIn(other.recIn),
      recOut(other.recOut),
      tcFrameRate(other.tcFrameRate),
      hasOverlay(other.hasOverlay),
      timesResolved(other.timesResolved),
      hasRecordTimes(other.hasRecordTimes),
      serial(other.serial),
      effectCode(other.effectCode),
      duration(other.duration),
      fileName(other.fileName),
      comment(other.comment),
      overlayFileName(other.overlayFileName),
      overlay(other.overlay),
      srcInText(other.srcInText),
      srcOutText(other.srcOutText),
      recInText(other.recInText),
      recOutText(other.recOutText) {}

QKZ_EDLEntry::~QKZ_EDLEntry() = default;

// Needs facts to be set, since they are dereferenced at once. The mode is settled first because
// checkTCC depends on it, and the record times are judged only after the times had their chance to
// resolve. The results of checkMode and checkTCC are not used here; what they find is left on the
// error stack.
void QKZ_EDLEntry::finishConstruction(bool resolve) {
    if (mode == QKZ_EDIT_NONE) {
        mode = defaultMode(*facts);
        soundUncarried = facts->isMpeg() && !static_cast<const QKZ_MpegFileInfo&>(*facts).uncarriedSound.empty();
        // A mode taken from the file normally fits it. The exception is video that cannot be read,
        // which defaultMode still asks for; this check puts the reason on the error stack.
        if (hasUnreadableVideo(*facts)) checkMode(mode, *facts);
    } else if (!facts->givenName.empty()) {
        checkMode(mode, *facts);
    }
    checkTCC(*facts, mode, tcFrameRate);
    if (resolve) resolveTimes(*facts, tcFrameRate);
    // Only ever cleared here. For times that resolve later, setTCFrameRate decides the flag again.
    if (recordTimesUnset()) hasRecordTimes = false;
    if (timesResolved) fadeLength();
}

// Both ends must be zero. A record span that starts at zero still counts as given, because its end
// is not zero.
bool QKZ_EDLEntry::recordTimesUnset() const {
    return recIn.getValue() == TimeCode::kZero && recOut.getValue() == TimeCode::kZero;
}

// A fade lasts as long as its own span, so a duration passed in is replaced. Counting without a
// known rate pushes an error and yields 0; the stack is cut back to its old depth because that is
// no failure of the entry.
void QKZ_EDLEntry::fadeLength() {
    if (!isFade(transitionType)) return;
    const int depth = qkzErrors().size();
    duration = numFrames();
    qkzErrors().truncate(depth);
}

// Copies through the concrete type so that the fields of derived entries survive. getKind must
// match the real type for the casts to hold, and a new kind needs its own case or its clone is
// null.
std::unique_ptr<QKZ_EDLEntry> QKZ_EDLEntry::clone(const QKZ_EDLEntry& entry) {
    switch (entry.getKind()) {
        case QKZ_ENTRY_BASE: return std::make_unique<QKZ_EDLEntry>(entry);
        case QKZ_ENTRY_CUT: return std::make_unique<QKZ_CutEntry>(static_cast<const QKZ_CutEntry&>(entry));
        case QKZ_ENTRY_TRANSITION:
            return std::make_unique<QKZ_TransitionEntry>(static_cast<const QKZ_TransitionEntry&>(entry));
        case QKZ_ENTRY_MUX: return std::make_unique<QKZ_MuxEntry>(static_cast<const QKZ_MuxEntry&>(entry));
        case QKZ_ENTRY_BLANK: return std::make_unique<QKZ_BlankEntry>(static_cast<const QKZ_BlankEntry&>(entry));
        case QKZ_ENTRY_VIDEO:
            return std::make_unique<QKZ_VidSegSrcEntry>(static_cast<const QKZ_VidSegSrcEntry&>(entry));
        case QKZ_ENTRY_AUDIO:
            return std::make_unique<QKZ_AudSegSrcEntry>(static_cast<const QKZ_AudSegSrcEntry&>(entry));
        case QKZ_ENTRY_PRIVATE: return std::make_unique<PrvSegSrcEntry>(static_cast<const PrvSegSrcEntry&>(entry));
        default: return nullptr;
    }
}

bool QKZ_EDLEntry::isValid() const { return !facts->notOpen; }

// The entry's own rate comes before that of its file, so a rate given for the list decides the
// count even when the file has one. With neither, an error is pushed under the caller's class name
// and 0 is returned, which callers must test for.
float QKZ_EDLEntry::countingRate(const char* className) const {
    if (tcFrameRate.kind != 0) return tcFrameRate.rate;
    if (const QKZ_MpegFileInfo* mpeg = videoFacts(*facts)) return mpeg->videoInfo.frameRate;
    QKZ_PUSH_ERROR("Don't know what the frame rate is!", className, "numFrames");
    return 0.0f;
}

int QKZ_EDLEntry::numFrames() const {
    const float rate = countingRate("EDLEntry");
    // Written as a negated comparison so that a rate that is not a number is turned away along
    // with zero and negative ones.
    if (!(rate > 0.0f)) return 0;
    // The OUT frame itself is not counted: at 25 frames a second, 1 s to 3 s is 75 - 25 = 50
    // frames.
    return srcOut.toFrames(rate) - srcIn.toFrames(rate);
}

void QKZ_EDLEntry::setTCFrameRate(const QKZ_TCFrameRate& rate) {
    tcFrameRate = rate;
    // Times that are already resolved keep their values under the new rate; only pending texts are
    // worked out.
    if (!timesResolved) {
        resolveTimes(*facts, tcFrameRate);
        // Record times read before the rate was known count as given once they resolve, as
        // they do for an entry resolved when it is made.
        if (timesResolved) hasRecordTimes = !recordTimesUnset();
    }
    // Runs for resolved entries too, since the frames in a fade's span depend on the rate that was
    // just set.
    fadeLength();
}

void QKZ_EDLEntry::setOverlay(const std::string& name, const QKZ_OverlayInfo& info) {
    hasOverlay = true;
    overlayFileName = name;
    overlay = info;
}

// Puts the line break between comments, not after the last one; write() adds that one.
void QKZ_EDLEntry::appendComment(const std::string& line) {
    if (!comment.empty()) comment += "\n";
    appendCommentRaw(line);
}

// Makes sure the added piece starts with "#", an empty one included, so that it stays a comment
// when the list is read back. No line break is added, so the piece continues the current line.
void QKZ_EDLEntry::appendCommentRaw(const std::string& line) {
    if (line.empty() || line[0] != '#') comment += "#";
    comment += line;
}

// Resolved times are printed from the time codes; unresolved ones go out exactly as they came in,
// so writing a list before its rate is known loses nothing. Each time brings its own leading
// space.
std::string QKZ_EDLEntry::timesText(bool withRecord) const {
    std::string text;
    const TimeCode times[4] = {srcIn, srcOut, recIn, recOut};
    const std::string* texts[4] = {&srcInText, &srcOutText, &recInText, &recOutText};
    // The conversion to std::string copies each result before the next toString call reuses the
    // thread's buffer.
    for (int i = 0; i < (withRecord ? 4 : 2); ++i) text += " " + (timesResolved ? std::string(times[i].toString()) : *texts[i]);
    return text;
}

// The form quoted in messages: it shows the name as the user gave it and includes the record times
// even when they are unset. write() makes the text for the list itself.
std::string QKZ_EDLEntry::toString() const {
    std::string text;
    // The text ends in "# " without a line break, so the entry that follows lands on the same line
    // and is commented out.
    if (!isValid()) text += "# Can't open file " + facts->givenName + ". Commenting out.\n# ";
    if (hasOverlay) text += "Overlay:" + quotedIfBlank(overlayFileName) + "\n";
    text += quoted(facts->givenName) + " " + editModeCode(mode) + " " + transitionTypeCode(transitionType);
    return text + timesText(true);
}

// The comment and the overlay go on lines of their own ahead of the entry. The result has no line
// break at its end.
std::string QKZ_EDLEntry::write(bool withOverlay) const {
    std::string text;
    if (!comment.empty()) text += comment + "\n";
    if (hasOverlay && withOverlay) text += overlayLine("EDIT OVERLAY", overlayFileName, overlay);
    if (!isValid()) text += "# Can't open file " + facts->resolvedName + ". Commenting out.\n# ";
    text += quoted(nameToWrite()) + " " + editModeCode(mode) + " " + typeWithCode(transitionType, effectCode);
    // Without record times none are written: an unset one would read back as a set time.
    return text + timesText(hasRecordTimes);
}

// Passes when there is nothing to compare: no video in the mode, no readable video facts, or skip
// set. An IN on the first frame is allowed: with a start frame of 100 at 25 frames a second,
// 00:00:04:00 is frame 100 and passes, 00:00:03:24 is frame 99 and fails. The text is added to
// message, which may already hold something.
bool QKZ_EDLEntry::checkInTime(std::string& message, bool skip) const {
    if (!hasVideo() || skip) return true;
    const QKZ_MpegFileInfo* mpeg = videoFacts(*facts);
    if (!mpeg) return true;
    const float rate = mpeg->videoInfo.frameRate;
    if (srcIn.toFrames(rate) >= mpeg->startFrame) return true;
    // Copied out before the message is built, because the start time below goes through toString
    // too and would overwrite the same buffer.
    std::string in = srcIn.toString();
    message += "Error: IN time (" + in + " less than video start time (" +
               qkz_edl::timeCodeOfFrame(mpeg->startFrame, rate, mpeg->dropFrame).toString() + ").";
    return false;
}

// Compares OUT with the file's start only, so an OUT equal to the start passes here. That IN lies
// before OUT is checked by QKZ_EDL::validate.
bool QKZ_EDLEntry::checkOutTime(std::string& message, bool skip) const {
    if (!hasVideo() || skip) return true;
    const QKZ_MpegFileInfo* mpeg = videoFacts(*facts);
    if (!mpeg) return true;
    const float rate = mpeg->videoInfo.frameRate;
    if (srcOut.toFrames(rate) >= mpeg->startFrame) return true;
    std::string out = srcOut.toString();
    message += "Error: OUT time (" + out + ") is less than video start time (" +
               qkz_edl::timeCodeOfFrame(mpeg->startFrame, rate, mpeg->dropFrame).toString() + ").";
    return false;
}

int QKZ_EDLEntry::defaultMode(const QKZ_FileInfo& facts) {
    if (facts.isMpeg()) {
        const auto& f = static_cast<const QKZ_MpegFileInfo&>(facts);
        // Video that is there but cannot be read is still asked for: the mode check then
        // refuses the entry with the reason instead of an edit without pictures.
        if (f.hasVideo || !f.videoUnreadable.empty()) return f.hasAudio ? QKZ_EDIT_VA : QKZ_EDIT_V;
        return f.hasAudio ? QKZ_EDIT_A : QKZ_EDIT_NONE;
    }
    // A still image counts as pictures without sound. Anything else that is not MPEG yields no
    // mode at all.
    return facts.isImage() ? QKZ_EDIT_V : QKZ_EDIT_NONE;
}

std::shared_ptr<const QKZ_FileInfo> QKZ_EDLEntry::makeFileInfo(const std::string& name,
                                                               const QKZ_FileInfo* previous) {
    if (name.empty()) {
        // Entries without a file (blanks, ready sources) share one default.
        static const std::shared_ptr<const QKZ_FileInfo> none = std::make_shared<const QKZ_FileInfo>();
        return none;
    }
    // Neighbouring entries often name the same file, and reusing the facts saves opening it again.
    // The names are compared as given, so the same file spelled another way gets its own facts.
    if (previous && previous->givenName == name) {
        // Sharing works only if the previous facts already belong to a shared_ptr; for facts held
        // in any other way the lock is empty and a copy is made.
        if (std::shared_ptr<const QKZ_FileInfo> shared = previous->weak_from_this().lock()) return shared;
        return QKZ_FileInfo::clone(*previous);
    }
    return QKZ_FileInfo::create(name);
}

bool hasUnreadableVideo(const QKZ_FileInfo& facts) {
    return facts.isMpeg() && !static_cast<const QKZ_MpegFileInfo&>(facts).videoUnreadable.empty();
}

// Only opened MPEG files are judged; the rest pass. Pictures and sound are tested separately, so a
// file that lacks both leaves two errors on the stack.
bool checkMode(int mode, const QKZ_FileInfo& facts) {
    if (facts.notOpen || !facts.isMpeg()) return true;
    const auto& f = static_cast<const QKZ_MpegFileInfo&>(facts);
    bool ok = true;
    // Tested ahead of the plain "no video" case so that the user learns why the pictures cannot be
    // read instead of being told there are none.
    if ((mode == QKZ_EDIT_V || mode == QKZ_EDIT_VA) && !f.hasVideo && !f.videoUnreadable.empty()) {
        QKZ_PUSH_ERROR(f.resolvedName + ": " + f.videoUnreadable, "EDLEntry", "checkMode");
        ok = false;
    } else if ((mode == QKZ_EDIT_V || mode == QKZ_EDIT_VA) && !f.hasVideo) {
        QKZ_PUSH_ERROR("EditMode has Video, but file " + f.resolvedName + " doesn't have any MPEG video data", "EDLEntry",
                       "checkMode");
        ok = false;
    }
    if ((mode == QKZ_EDIT_A || mode == QKZ_EDIT_VA) && !f.hasAudio) {
        QKZ_PUSH_ERROR("EditMode has Audio, but file " + f.resolvedName + " doesn't have any MPEG audio data", "EDLEntry",
                       "checkMode");
        ok = false;
    }
    return ok;
}

// Applies to a rate of kind 1 on an MPEG entry with pictures. The rate and the drop-frame flag
// must both match exactly: 29.97 without dropping is refused for a 29.97 file that drops frames.
bool checkTCC(const QKZ_FileInfo& facts, int mode, const QKZ_TCFrameRate& rate) {
    if (!facts.isMpeg() || rate.kind != 1 || !(mode == QKZ_EDIT_V || mode == QKZ_EDIT_VA)) return true;
    const auto& f = static_cast<const QKZ_MpegFileInfo&>(facts);
    if (rate.rate == f.videoInfo.frameRate && rate.dropFrame == f.dropFrame) return true;
    QKZ_PUSH_ERROR(std::string("TCC Frame Rate specified in EDL (") + rate.toString() +
                       ") does not match frame rate of file " + f.resolvedName + "(" + (f.dropFrame ? "d" : "") +
                       qkz::formatC("%.2f", double(f.videoInfo.frameRate)) + ")",
                   "EDLEntry", "checkTCC");
    return false;
}

// ------------------------------------------------------------------------------ QKZ_CutEntry

QKZ_CutEntry::QKZ_CutEntry(const std::string& name, int modeValue, TimeCode in, TimeCode out,
                           const QKZ_FileInfo* previous)
    : QKZ_EDLEntry(name, modeValue, QKZ_TRANSITION_CUT, -1, 0, in, out, unset(), unset(), previous) {}

// Leaves the mode open, so finishConstruction takes it from what the file holds.
QKZ_CutEntry::QKZ_CutEntry(const std::string& name, TimeCode in, TimeCode out, const QKZ_FileInfo* previous)
    : QKZ_CutEntry(name, QKZ_EDIT_NONE, in, out, previous) {}

QKZ_CutEntry::QKZ_CutEntry(const std::string& name, int modeValue, const std::string& inText,
                           const std::string& outText, const std::string& rinText, const std::string& routText,
                           const QKZ_FileInfo* previous, const QKZ_TCFrameRate* rate)
    : QKZ_EDLEntry(name, modeValue, QKZ_TRANSITION_CUT, -1, 0, inText, outText, rinText, routText, previous, rate) {}

// The empty record texts mean that no record times were given.
QKZ_CutEntry::QKZ_CutEntry(const std::string& name, const std::string& inText, const std::string& outText,
                           const QKZ_FileInfo* previous, const QKZ_TCFrameRate* rate)
    : QKZ_CutEntry(name, QKZ_EDIT_NONE, inText, outText, "", "", previous, rate) {}

// ------------------------------------------------------------------------------ QKZ_MuxEntry

QKZ_MuxEntry::QKZ_MuxEntry(const std::string& videoFile, const std::string& audioFile, int modeValue, TimeCode in,
                           TimeCode out, const QKZ_FileInfo* previousVideo, const QKZ_FileInfo* previousAudio)
    // The picture file alone decides the times; its mode check looks at the pictures only.
    : QKZ_EDLEntry(videoFile, QKZ_EDIT_V, QKZ_TRANSITION_CUT, -1, 0, in, out, unset(), unset(), previousVideo),
      fileName2(audioFile) {
    // The base was built as pictures only, so that the first file is not blamed for missing sound.
    // The real mode goes in now, with both parts as the default.
    mode = modeValue == QKZ_EDIT_NONE ? int32_t(QKZ_EDIT_VA) : modeValue;
    facts2 = makeFileInfo(audioFile, previousAudio);
    // The sound is looked for in the second file only; as above, a failure shows on the error
    // stack and the entry is still made.
    if (hasAudio() && !facts2->givenName.empty()) checkMode(QKZ_EDIT_A, *facts2);
}

QKZ_MuxEntry::QKZ_MuxEntry(const QKZ_MuxEntry& other)
    : QKZ_EDLEntry(other), fileName2(other.fileName2), facts2(other.facts2) {}

// Lets callers such as QKZ_EDL::validate check the sound without knowing where it comes from: a
// mux entry's second file, or the entry's only file. The pointer stays owned by the entry.
const QKZ_FileInfo* soundFacts(const QKZ_EDLEntry& entry) {
    if (entry.getKind() == QKZ_ENTRY_MUX) return static_cast<const QKZ_MuxEntry&>(entry).facts2.get();
    return entry.facts.get();
}

// ---------------------------------------------------------------------------- QKZ_BlankEntry

QKZ_BlankEntry::QKZ_BlankEntry(int modeValue, double seconds, const QKZ_TCFrameRate& rate)
    : QKZ_EDLEntry("", modeValue, QKZ_TRANSITION_CUT, -1, 0, unset(), unset(), unset(), unset(), nullptr) {
    // The base was given time codes and counts as resolved, so this call only stores the rate. The
    // span is worked out below.
    QKZ_EDLEntry::setTCFrameRate(rate);
    if (rate.kind == 1) {
        srcIn = qkz_edl::timeCodeOfFrame(0, rate.rate, rate.dropFrame);
        // The small addition makes up for rates that a float holds slightly too low. 29.97 is
        // stored as about 29.9699993, so 100 s gives 2996.99993, which would be cut to 2996; with
        // 0.005 added it becomes 2997.
        const double frames = std::trunc(double(rate.rate) * seconds + 0.005);
        // The cap keeps a huge length inside the range of the integer conversion.
        srcOut = qkz_edl::timeCodeOfFrame(frames > 2e9 ? int64_t(2e9) : int64_t(frames), rate.rate, rate.dropFrame);
        srcInText = srcIn.toString();
        srcOutText = srcOut.toString();
    } else {
        // Without an exact rate the length stays as text in seconds, 2.5 becoming "2.500000s", and
        // the entry is marked unresolved so that setTCFrameRate works it out later.
        timesResolved = false;
        srcInText = "0s";
        srcOutText = qkz::formatC("%f", seconds) + "s";
    }
}

QKZ_BlankEntry::QKZ_BlankEntry(int modeValue, int frames, const QKZ_TCFrameRate& rate)
    : QKZ_EDLEntry("", modeValue, QKZ_TRANSITION_CUT, -1, 0, unset(), unset(), unset(), unset(), nullptr) {
    QKZ_EDLEntry::setTCFrameRate(rate);
    if (rate.kind == 1) {
        srcIn = qkz_edl::timeCodeOfFrame(0, rate.rate, rate.dropFrame);
        srcOut = qkz_edl::timeCodeOfFrame(frames, rate.rate, rate.dropFrame);
        srcInText = srcIn.toString();
        srcOutText = srcOut.toString();
    } else {
        timesResolved = false;
        // Plain frame numbers without the "s" of the seconds form: a blank of 50 frames keeps "0"
        // and "50".
        srcInText.assign(1, '0');
        srcOutText = qkz::formatC("%d", frames);
    }
}

// A blank has no file to name, so the list text holds its comment alone, without an entry line.
std::string QKZ_BlankEntry::write(bool) const { return comment; }

// ----------------------------------------------------------------------- QKZ_TransitionEntry

QKZ_TransitionEntry::QKZ_TransitionEntry(int modeValue, int type, int effect, int length, const std::string& name1,
                                         const std::string& startText, const std::string& name2,
                                         const std::string& in2TextValue, const std::string& out2TextValue,
                                         const std::string& rinText, const std::string& routText,
                                         const QKZ_FileInfo* previous1, const QKZ_FileInfo* previous2,
                                         const QKZ_TCFrameRate* rate)
    : QKZ_EDLEntry(name1, modeValue, type, effect, length, startText, startText, rinText, routText, previous1, rate),
      in2Text(in2TextValue),
      out2Text(out2TextValue) {
    facts2 = makeFileInfo(name2, previous2);
    // Still open only if the first file offered neither pictures nor sound, so the second file
    // decides. A mode found in the first file is checked against the second like a given one.
    if (mode == QKZ_EDIT_NONE) {
        mode = defaultMode(*facts2);
    } else if (!name2.empty()) {
        checkMode(mode, *facts2);
    }

    // The rate: a given one, else the second file's, else the first file's, else the entry's.
    float r = 0.0f;
    bool d = false;
    bool haveRate = false;
    if (rate && rate->kind == 1) {
        r = rate->rate;
        d = rate->dropFrame;
        haveRate = true;
    } else if (const QKZ_MpegFileInfo* f2 = videoFacts(*facts2)) {
        r = f2->videoInfo.frameRate;
        d = f2->dropFrame;
        haveRate = true;
    } else if (const QKZ_MpegFileInfo* f1 = videoFacts(*facts)) {
        r = f1->videoInfo.frameRate;
        d = f1->dropFrame;
        haveRate = true;
    } else if (tcFrameRate.kind == 1) {
        r = tcFrameRate.rate;
        d = tcFrameRate.dropFrame;
        haveRate = true;
    }
    // Without a rate the second file's times stay text too, and setTCFrameRate completes them
    // along with srcOut.
    if (!haveRate || !(r > 0.0f)) {
        timesResolved = false;
        return;
    }
    // The base received the start text for both IN and OUT, so the first file's span is still
    // empty. Here it grows to the length of the transition.
    placeSrcOut(r, d);

    if (facts2->isMpeg()) {
        const auto& f2 = static_cast<const QKZ_MpegFileInfo&>(*facts2);
        // An empty IN means the second file's first frame and an empty OUT its end. The texts are
        // filled in as well, so both forms stay in step.
        if (in2Text.empty()) {
            in2 = qkz_edl::timeCodeOfFrame(f2.startFrame, f2.videoInfo.frameRate, f2.dropFrame);
            in2Text = in2.toString();
        } else {
            in2 = parseTimeCodeForFile(in2Text, f2);
        }
        if (out2Text.empty()) {
            out2 = defaultOutTime(f2);
            out2Text = out2.toString();
        } else {
            out2 = parseTimeCodeForFile(out2Text, f2);
        }
        // A length below 1 means none was given, and the second file's span supplies it. From 1 s
        // to 3 s at 25 frames a second gives 50, and srcOut must then be placed again, 50 frames
        // after srcIn.
        if (duration < 1) {
            duration = out2.toFrames(f2.videoInfo.frameRate) - in2.toFrames(f2.videoInfo.frameRate);
            placeSrcOut(r, d);
        }
        return;
    }
    // A second file that is not MPEG, such as an image, has no time codes of its own: it counts
    // from frame 0 at the chosen rate. Left empty, its span runs from 0 to 1, which makes a
    // duration of one frame if none was given.
    if (in2Text.empty()) {
        in2 = qkz_edl::timeCodeOfFrame(0, r, d);
        in2Text = in2.toString();
    } else {
        in2 = parseTimeCode(in2Text, r, d, 0, 0.0f);
    }
    if (out2Text.empty()) {
        out2 = qkz_edl::timeCodeOfFrame(1, r, d);
        out2Text = out2.toString();
    } else {
        out2 = parseTimeCode(out2Text, r, d, 0, 0.0f);
    }
    if (duration < 1) {
        duration = out2.toFrames(r) - in2.toFrames(r);
        placeSrcOut(r, d);
    }
}

// Copied by hand like the base, so new fields must be added here as well. The second file's facts
// are shared too.
QKZ_TransitionEntry::QKZ_TransitionEntry(const QKZ_TransitionEntry& other)
    : QKZ_EDLEntry(other),
      in2Text(other.in2Text),
      out2Text(other.out2Text),
      in2(other.in2),
      out2(other.out2),
      facts2(other.facts2),
      fileName2(other.fileName2),
      hasOverlay1(other.hasOverlay1),
      hasOverlay2(other.hasOverlay2),
      overlay1FileName(other.overlay1FileName),
      overlay2FileName(other.overlay2FileName),
      overlay1(other.overlay1),
      overlay2(other.overlay2) {}

QKZ_TransitionEntry::~QKZ_TransitionEntry() = default;

void QKZ_TransitionEntry::placeSrcOut(float rate, bool dropFrame) {
    // srcOut lies in the first file, whose counting srcIn carries: the second file's would
    // name another instant when only one of them drops frames.
    if (videoFacts(*facts)) dropFrame = srcIn.isDropFrame();
    // The sum is taken in 64 bits, so a late IN plus a long duration does not overflow.
    srcOut = qkz_edl::timeCodeOfFrame(int64_t(srcIn.toFrames(rate)) + duration, rate, dropFrame);
    srcOutText = srcOut.toString();
}

// Measures the second file's span, not the first's, because that is the material the entry goes on
// with after the transition.
int QKZ_TransitionEntry::numFrames() const {
    const float rate = countingRate("TransitionEntry");
    if (!(rate > 0.0f)) return 0;
    return out2.toFrames(rate) - in2.toFrames(rate);
}

void QKZ_TransitionEntry::setTCFrameRate(const QKZ_TCFrameRate& rate) {
    // Remembered before the base call, which may set timesResolved itself; afterwards there would
    // be no telling whether in2 and out2 still need work.
    const bool wasResolved = timesResolved;
    QKZ_EDLEntry::setTCFrameRate(rate);
    if (wasResolved || rate.kind != 1) return;
    const float r = rate.rate;
    const bool d = rate.dropFrame;
    if (in2Text.empty()) {
        const QKZ_MpegFileInfo* f2 = videoFacts(*facts2);
        in2 = qkz_edl::timeCodeOfFrame(f2 ? f2->startFrame : 0, r, d);
        in2Text = in2.toString();
    } else {
        in2 = parseTimeCode(in2Text, r, d, 0, 0.0f);
    }
    if (out2Text.empty()) {
        out2 = facts2->isMpeg() ? defaultOutTime(*facts2) : qkz_edl::timeCodeOfFrame(1, r, d);
        out2Text = out2.toString();
    } else {
        out2 = parseTimeCode(out2Text, r, d, 0, 0.0f);
    }
    // Has to come before placeSrcOut, which adds the duration to srcIn.
    if (duration < 1) duration = out2.toFrames(r) - in2.toFrames(r);
    placeSrcOut(r, d);
}

void QKZ_TransitionEntry::setOverlay1(const std::string& name, const QKZ_OverlayInfo& info) {
    hasOverlay1 = true;
    overlay1FileName = name;
    overlay1 = info;
}

void QKZ_TransitionEntry::setOverlay2(const std::string& name, const QKZ_OverlayInfo& info) {
    hasOverlay2 = true;
    overlay2FileName = name;
    overlay2 = info;
}

// A transition takes two lines in the list. This one is a cut of no length in the first file, with
// IN written twice, for example "a.mpg V C 00:00:05:00 00:00:05:00"; it marks where the change
// begins.
std::string QKZ_TransitionEntry::firstLine(bool withRecord) const {
    std::string text = quoted(nameToWrite()) + " " + editModeCode(mode) + " C";
    const std::string in = timesResolved ? std::string(srcIn.toString()) : srcInText;
    const std::string rin = timesResolved ? std::string(recIn.toString()) : recInText;
    text += " " + in + " " + in;
    if (withRecord) text += " " + rin + " " + rin;
    return text;
}

// The second file, with the transition's type, its length where the type has one, and the span in2
// to out2. The record times appear in full here, while the first line only repeats the record IN.
std::string QKZ_TransitionEntry::secondLine(bool withRecord) const {
    std::string text = quoted(secondNameToWrite()) + " " + editModeCode(mode) + " " + typeWithCode(transitionType, effectCode);
    // Only D and W lines carry a duration word: the reader takes one after those alone.
    if (transitionType == QKZ_TRANSITION_DISSOLVE || transitionType == QKZ_TRANSITION_WIPE)
        text += qkz::formatC(" %d", duration);
    if (timesResolved) {
        // toString answers in one buffer per thread: one time code at a time.
        for (const TimeCode* t : {&in2, &out2}) text.append(1, ' ').append(t->toString());
        if (withRecord) {
            for (const TimeCode* t : {&recIn, &recOut}) text.append(1, ' ').append(t->toString());
        }
    } else {
        text += " " + in2Text + " " + out2Text;
        if (withRecord) text += " " + recInText + " " + recOutText;
    }
    return text;
}

std::string QKZ_TransitionEntry::toString() const {
    std::string text;
    // The overlay of the whole entry is shown only when neither file has its own; those are put in
    // front of the line they belong to.
    if (hasOverlay && !hasOverlay1 && !hasOverlay2) text += "Overlay:" + quotedIfBlank(overlayFileName) + "\n";
    if (hasOverlay1) text += "Overlay:" + overlay1FileName + ":";
    text += firstLine(true) + "\n";
    if (hasOverlay2) text += "Overlay:" + overlay2FileName + ":";
    return text + secondLine(true);
}

std::string QKZ_TransitionEntry::write(bool withOverlay) const {
    std::string text;
    if (!comment.empty()) text += comment + "\n";
    // withOverlay governs the entry's general overlay only. The overlays of the two files are
    // written whenever they are set.
    if (hasOverlay && withOverlay) text += overlayLine("EDIT OVERLAY", overlayFileName, overlay);
    if (hasOverlay1) text += overlayLine("EDIT OVERLAY1", overlay1FileName, overlay1);
    if (hasOverlay2) text += overlayLine("EDIT OVERLAY2", overlay2FileName, overlay2);
    return text + firstLine(hasRecordTimes) + "\n" + secondLine(hasRecordTimes);
}

namespace {

// A ready entry takes the span of its source, the facts of the file the source reads (so that
// the list sees its pictures or sound, their parameters and their rate) and the source's rate
// record when it was given one.
void takeSource(QKZ_EDLEntry& entry, QKZ_SegmentSrc* src, const std::string& fileName) {
    // An empty handle leaves the zero span in place, which QKZ_EDL::validate skips for ready
    // entries.
    if (!src) return;
    entry.srcIn = src->getSrcIn();
    entry.srcOut = src->getSrcOut();
    entry.srcInText = entry.srcIn.toString();
    entry.srcOutText = entry.srcOut.toString();
    if (src->frameRateSpec.kind == 1) entry.tcFrameRate = src->frameRateSpec;
    // A name given by the caller wins over the one the source reports. With neither, the entry
    // keeps the span but the shared empty facts.
    const std::string name = fileName.empty() ? src->getFileName() : fileName;
    if (name.empty()) return;
    // Facts that do not open leave the entry as it was: the source answers for itself.
    const int depth = qkzErrors().size();
    std::shared_ptr<const QKZ_FileInfo> facts = QKZ_EDLEntry::makeFileInfo(name, nullptr);
    qkzErrors().truncate(depth);
    if (facts && !facts->notOpen) entry.facts = std::move(facts);
}

}  // namespace

QKZ_VidSegSrcEntry::QKZ_VidSegSrcEntry(const QKZ_VidSegSrcHndle& handle, const std::string& fileName)
    : QKZ_EDLEntry("", QKZ_EDIT_V, QKZ_TRANSITION_CUT, -1, 0, unset(), unset(), unset(), unset(), nullptr),
      source(handle) {
    // The handle is read through its base type, so one helper serves the picture, sound and
    // private entries.
    takeSource(*this, static_cast<const QKZ_SegSrcHndle&>(source).get(), fileName);
    // Comes after takeSource, which may have replaced the facts. Without readable video, videoInfo
    // keeps its defaults.
    if (const QKZ_MpegFileInfo* f = videoFacts(*facts)) videoInfo = f->videoInfo;
}

QKZ_AudSegSrcEntry::QKZ_AudSegSrcEntry(const QKZ_AudSegSrcHndle& handle, const std::string& fileName)
    : QKZ_EDLEntry("", QKZ_EDIT_A, QKZ_TRANSITION_CUT, -1, 0, unset(), unset(), unset(), unset(), nullptr),
      source(handle) {
    takeSource(*this, static_cast<const QKZ_SegSrcHndle&>(source).get(), fileName);
    // Copied only from facts that opened as MPEG, and after takeSource for the same reason as the
    // picture entry's.
    if (!facts->notOpen && facts->isMpeg()) audioParams = static_cast<const QKZ_MpegFileInfo&>(*facts).audioParams;
}

PrvSegSrcEntry::PrvSegSrcEntry(const PrvSegSrcHndle& handle, const std::string& fileName)
    : QKZ_EDLEntry("", QKZ_EDIT_NONE, QKZ_TRANSITION_CUT, -1, 0, unset(), unset(), unset(), unset(), nullptr),
      source(handle) {
    // Takes the span, facts and rate alone; no stream parameters are copied for private data.
    takeSource(*this, static_cast<const QKZ_SegSrcHndle&>(source).get(), fileName);
}
