#include "app/FrontEnd.h"
#include "app/Progress.h"
#include "app/Report.h"
#include "app/Tasks.h"
#include "app/xml/XMLTarget.h"
#include "decode/mpeg/systems/SystemsFormat.h"
#include "edit/edl/EDL.h"
#include "edit/edl/EDLEntry.h"
#include "edit/editor/Editor.h"
#include "kernel/ErrorStack.h"
#include "kernel/TimeCode.h"
#include "kernel/TimeStamp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

const char kCaption[] = "Vantro: ... processing data";

// Copies the options the user gave into the editor.
void applySettings(QKZ_Editor& editor, const CommandLineSettings& s, int format) {
    if (s.muxRate != 0) editor.muxRate = static_cast<double>(s.muxRate);
    if (s.vbvBufferSize != 0) editor.setVBVBufferSize(s.vbvBufferSize);
    // Rounded to the nearest tick: truncation turns 0.7 s into 62999 ticks.
    if (s.audioDelay != 0.0) editor.audioDelay = std::llround(s.audioDelay * 90000.0);
    if (s.sectorSize != 0) {
        editor.setVideoSectorSize(s.sectorSize);
        editor.setAudioSectorSize(s.sectorSize);
    }
    if (s.videoId != 0) editor.videoStreamId = s.videoId;
    if (s.audioId != 0) editor.audioStreamId = s.audioId;
    // Ranges that hold nothing of their files (sound past its end) fail instead of leaving an
    // empty output as a success.
    editor.refuseEmptyOutput = true;
    if (s.videoBitRate != 0) editor.setOutputVideoBitRate(s.videoBitRate);
    // Transport-stream ids apply to 188-byte packets only; 204-byte output keeps the editor's.
    if (qkz_sf::isTransport(format) && qkz_sf::traits(format).givenLayout &&
        (s.programNumber != 0 || s.pmtPid != 0 || s.pcrPid != 0 || s.videoPid != 0 || s.audioPid != 0)) {
        editor.setTSParameters(s.programNumber != 0 ? s.programNumber : 1, s.pmtPid != 0 ? s.pmtPid : 0x10,
                               s.pcrPid != 0 ? s.pcrPid : 0x11, s.videoPid != 0 ? s.videoPid : 0x11,
                               s.audioPid != 0 ? s.audioPid : 0x12, 0x13, 10.0f);
    }
    if (s.videoFormat != 0) editor.setVideoFormat(s.videoFormat);
    if (s.aspectRatio != 0) editor.setAspectRatio(s.aspectRatio);
    if (s.repeatSeqHdrGiven) editor.setRepeatSequenceHeader(s.repeatSeqHdr);
}

void listEntries(QKZ_EDL& list, const CommandLineSettings& s, std::ostream& log) {
    for (int i = 0; i < list.getNumEntries(); ++i) {
        QKZ_EDLEntry* entry = list.getEntry(i);
        if (entry == nullptr) continue;
        log << "\n" << entry->nameToWrite() << " [";
        if (s.inGiven) log << entry->srcIn.toString();
        else log << "stream start";
        log << ", ";
        if (s.outGiven) log << entry->srcOut.toString() << "]";
        else log << "stream end]";
        log << "\n";
    }
    log.flush();
}

// A source IN before its file's first time code stands for the file's first frame, as the video
// source reads it: the entry does not ask for the pictures in between.
int64_t framesBeforeFileStart(const QKZ_EDLEntry& entry) {
    if (!entry.facts || entry.facts->notOpen || !entry.facts->isMpeg()) return 0;
    const auto& mpeg = static_cast<const QKZ_MpegFileInfo&>(*entry.facts);
    const float rate = mpeg.videoInfo.frameRate;
    if (!mpeg.hasVideo || !(rate > 0.0f)) return 0;
    const int64_t in = entry.srcIn.toFrames(rate);
    return in < mpeg.startFrame ? int64_t(mpeg.startFrame) - in : 0;
}

// Sound of a source whose line names no tracks that no output can carry (LPCM): a record naming
// the file, unless the user asked for the pictures alone (/format:O). False then. (A line that
// asks for sound its file lacks is refused when the list is read.)
bool soundCarried(QKZ_EDL& list, int asked) {
    if (asked == QKZ_SF_VIDEO_ES) return true;
    for (int i = 0; i < list.getNumEntries(); ++i) {
        const QKZ_EDLEntry* entry = list.getEntry(i);
        if (entry == nullptr || !entry->soundUncarried || !entry->facts || !entry->facts->isMpeg()) continue;
        const auto& mpeg = static_cast<const QKZ_MpegFileInfo&>(*entry->facts);
        QKZ_PUSH_ERROR(entry->fileName + " holds " + mpeg.uncarriedSound +
                           " sound, which no output can carry; /format:O writes its pictures alone.",
                       "Edit", "runEdit");
        return false;
    }
    return true;
}

// Pictures the list asks for: from the record start to the end of its last video entry, at the
// output frame rate; -1 when the list asks for no video.
int64_t askedPictures(QKZ_EDL& list) {
    list.getNumFrames();  // places the entries on the record time line
    const float rate = list.getVideoSequence().frameRate;
    if (!(rate > 0.0f)) return -1;
    // The entries' own lengths: a gap on the record time line asks for no pictures.
    int64_t asked = 0;
    bool any = false;
    for (int i = 0; i < list.getNumEntries(); ++i) {
        const QKZ_EDLEntry* entry = list.getEntry(i);
        if (entry == nullptr || !entry->isValid() || !entry->hasVideo()) continue;
        const int64_t length = int64_t(entry->recOut.toFrames(rate)) - int64_t(entry->recIn.toFrames(rate)) -
                               framesBeforeFileStart(*entry);
        if (length > 0) asked += length;
        any = true;
    }
    return any ? asked : -1;
}

// Damage in a source costs the pictures it spoils, never the edit: the sources warn where
// they left pictures out.
bool sourceDamageReported() {
    for (const QKZ_ErrorRecord& r : qkzWarnings().threadStack())
        if (r.message.find(" is damaged near byte ") != std::string::npos) return true;
    return false;
}

// The shortfall is the damage's alone when the places its sources lost or left out make it up;
// a range that also runs past a source's end is short by more.
bool shortByDamageAlone(int64_t asked, int32_t written, int32_t lost) {
    return sourceDamageReported() && lost > 0 && int64_t(written) + lost >= asked;
}

// A frame-accurate edit whose sources end before the range does: the pictures there are stay
// written, the user hears how many are missing, and only a range that ran to the stream end by
// default (no OUT given) still counts as a success.
void judgeLength(QKZ_FrontEnd& fe, int64_t asked, int32_t written, int32_t lost) {
    if (asked < 0 || written < 0 || int64_t(written) >= asked) return;
    std::cerr << "Warning: the output is shorter than asked: " << asked << " pictures asked, " << written
              << " written." << std::endl;
    if (fe.settings.outGiven && !shortByDamageAlone(asked, written, lost)) fe.keptOutputFailed = true;
}

// A sound-only output of cuts (on the command line or in a list) whose OUT lies past the end of
// their source's sound: the editor would pad each with silence up to its OUT. Such a cut is made
// to the stream's end instead; the seconds asked and written are kept for the warning.
struct ShortSound {
    double asked = -1.0;  // seconds; negative when every cut was left as it was
    double written = 0.0;
};

ShortSound endSoundAtSourceEnd(const QKZ_FrontEnd& fe, QKZ_EDL& list, int format) {
    ShortSound sound;
    const CommandLineSettings& s = fe.settings;
    if (!s.outGiven || !s.frames.empty()) return sound;
    double asked = 0.0;
    double written = 0.0;
    bool shortened = false;
    for (int i = 0; i < list.getNumEntries(); ++i) {
        const QKZ_EDLEntry* entry = list.getEntry(i);
        if (entry == nullptr || entry->getKind() != QKZ_ENTRY_CUT || !entry->hasAudio() || entry->srcOutText.empty() ||
            !entry->facts || !entry->facts->isMpeg())
            continue;
        const auto& m = static_cast<const QKZ_MpegFileInfo&>(*entry->facts);
        if (!m.hasAudio || (m.hasVideo && qkz_sf::traits(format).video)) continue;
        float rate = m.hasVideo ? m.videoInfo.frameRate : -1.0f;
        if (!(rate > 0.0f) && entry->tcFrameRate.kind == 1) rate = entry->tcFrameRate.rate;
        if (!(rate > 0.0f)) rate = list.getFrameRate();
        if (!(rate > 0.0f)) continue;
        const int64_t base = m.hasVideo ? m.startFrame : 0;
        const double in = std::max(0.0, double(int64_t(entry->srcIn.toFrames(rate)) - base) / rate);
        const double out = double(int64_t(entry->srcOut.toFrames(rate)) - base) / rate;
        const double length = double(timeStampDiff(m.audioEnd, m.firstAudioPTS)) / 90000.0;
        if (out > in) asked += out - in;
        if (!(length > 0.0) || out <= length + 1.0 / rate || in >= length || !qkz_front::cutToFileEnd(list, i)) {
            if (out > in) written += std::max(0.0, std::min(out, length) - in);
            continue;
        }
        written += length - in;
        shortened = true;
    }
    if (shortened) {
        sound.asked = asked;
        sound.written = written;
    }
    return sound;
}

// The editor's log grows by a few lines a cut: a run whose log is printed keeps it in a
// temporary file, one whose log nobody reads drops it.
void keepRunLogOutOfMemory(QKZ_Editor& editor, bool printed) {
    QKZ_StackLog* log = editor.getLogHndle().stackLog();
    if (!log) return;
    if (!printed) log->dropTexts();
    else log->keepInFile();  // in memory as before when no temporary file can be made
}

}  // namespace

void runEdit() {
    QKZ_FrontEnd& fe = frontEnd();
    const CommandLineSettings& s = fe.settings;
    QKZ_EDL& list = qkzEDL();
    if (list.getNumEntries() == 0) return;

    if (!soundCarried(list, s.outputFormat)) return;
    int format = s.outputFormat;
    if (format == QKZ_SF_NONE) format = list.getOutputSystemFormat();
    if (format == QKZ_SF_NONE) {
        QKZ_PUSH_ERROR("Can't workout output System Format from inputs.", "Edit", "runEdit");
        return;
    }
    auto editor = std::make_unique<QKZ_Editor>(format);
    list.setEditMode(s.gopAccurate ? QKZ_EDL::kGOPAccurate : QKZ_EDL::kFrameAccurate);
    if (!qkzErrors().empty()) return;

    applySettings(*editor, s, format);

    if (s.verbose) {
        // Only what making the bar pushed is dropped; refused settings above still stop the run.
        QKZ_ErrorMark mark;
        fe.progress = std::make_unique<ProgressBar>(kCaption);
        mark.discard();
        fe.progress->addTotal(list.getNumFrames());
        listEntries(list, s, fe.logStream());
    }
    if (!qkzErrors().empty()) {
        fe.progress.reset();
        return;
    }

    if (s.gopTimeGiven) {
        QKZ_EDLEntry* first = list.getEntry(0);
        const std::string& text = s.gopTime;
        if ((text[0] == 'a' || text[0] == 'A') && first != nullptr) list.setRecordStart(first->srcIn);
        else list.setRecordStart(TimeCode(text));
    }
    if (s.verbose && !qkzWarnings().empty()) qkz_report::printStack(std::cerr, qkzWarnings(), nullptr);
    if (!qkzErrors().empty()) {
        fe.progress.reset();
        return;
    }

    const ShortSound sound = endSoundAtSourceEnd(fe, list, format);
    // Audio-only outputs count no pictures. A GOP-accurate edit moves its ends to GOP starts:
    // it is short only where a source ran out before OUT.
    const int64_t asked = qkz_sf::traits(format).video ? askedPictures(list) : -1;
    keepRunLogOutOfMemory(*editor, s.verbose || s.logGiven);
    bool done = editor->generate(fe.destinationName, list, s.verbose ? editProgress : nullptr, nullptr);
    if (!done && qkzErrors().empty()) QKZ_PUSH_ERROR("Edit failed.", "Edit", "runEdit");
    // The editor reports every few frames: a finished edit fills the bar.
    if (done && qkzErrors().empty() && fe.progress) fe.progress->complete();
    // The bar's line ends before the reports and the log that follow.
    fe.progress.reset();
    if (done && qkzErrors().empty() && (!s.gopAccurate || editor->getSpansEndedEarly() > 0))
        judgeLength(fe, asked, editor->getMpegDescription().getNumPictures(),
                    s.gopAccurate ? 0 : editor->getLostPlaces());
    if (done && qkzErrors().empty() && sound.asked >= 0.0) {
        char text[160];
        std::snprintf(text, sizeof text, "Warning: the output is shorter than asked: %.2f s of sound asked, %.2f s written.",
                      sound.asked, sound.written);
        std::cerr << text << std::endl;
        fe.keptOutputFailed = true;  // OUT was given
    }

    if (s.verbose || s.logGiven) {
        std::ostream& log = fe.logStream();
        log << "\n\n------\n" << editor->getLogHndle();
        log.flush();
    }

    // The description describes a written output only; failing to write it fails the run but
    // keeps the output.
    if (s.xmlGiven && done && qkzErrors().empty()) {
        std::vector<std::string> others;
        for (int i = 0; i < list.getNumEntries(); ++i) {
            const QKZ_EDLEntry* entry = list.getEntry(i);
            if (entry != nullptr) others.push_back(entry->fileName);
        }
        if (s.logGiven) others.push_back(s.logFile);
        const std::optional<std::string> target =
            s.xmlToFile ? std::optional<std::string>(s.xmlFile) : std::nullopt;
        if (!qkz_xml::writeXMLDescription(editor->getMpegDescription(), target, s.xmlIndent, fe.destinationName,
                                          others, std::cout, std::cerr))
            fe.keptOutputFailed = true;
    }
}
