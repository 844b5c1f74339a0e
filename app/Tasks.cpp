#include "app/Tasks.h"

#include "app/FrontEnd.h"
#include "app/Progress.h"
#include "app/scd/SceneChange.h"
#include "app/streaming/RealWriter.h"
#include "app/streaming/WindowsMediaTask.h"
#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/navigate/VidNavigator.h"
#include "decode/mpeg/video/LeadingPictures.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "edit/edl/EDL.h"
#include "edit/edl/EDLEntry.h"
#include "kernel/ErrorStack.h"

#include <algorithm>
#include <iostream>
#include <memory>

namespace {

// The file an entry reads: the name its facts resolved, else its own.
std::string entryFile(const QKZ_EDLEntry& entry) {
    return entry.facts && !entry.facts->resolvedName.empty() ? entry.facts->resolvedName : entry.fileName;
}

}  // namespace

void runSceneChangeTask() {
    QKZ_FrontEnd& fe = frontEnd();
    const CommandLineSettings& s = fe.settings;
    QKZ_EDL& list = qkzEDL();
    QKZ_SceneChangeSettings scd;
    scd.hasEntry = list.getNumEntries() > 0;
    if (scd.hasEntry) {
        const QKZ_EDLEntry* entry = list.getEntry(0);
        scd.source = entryFile(*entry);
        // The entry's own IN and OUT as given by /in, /out, /frame or the list; the defaults
        // (the stream's start and the end of its time line) are left to the task, which does
        // not take them for time codes a user placed.
        if (!entry->srcInText.empty()) scd.in = entry->srcIn;
        if (!entry->srcOutText.empty()) scd.out = entry->srcOut;
    }
    scd.destination = fe.destinationName;
    scd.minDistance = s.minDist;
    scd.maxDistance = s.maxDist;
    scd.removeBlack = s.removeBlack;
    scd.firstCulling = s.firstCulling;
    scd.verbose = s.verbose;
    if (s.verbose) {
        // The bar's counts restart with each stage under its own caption.
        scd.progress = editProgress;
        scd.showStage = [](void*, const char* caption) {
            QKZ_FrontEnd& f = frontEnd();
            if (!f.progress) {
                QKZ_ErrorMark mark;
                f.progress = std::make_unique<ProgressBar>(caption);
                mark.discard();
                f.progress->countFrames(false);
                f.progress->addTotal(100);
                return;
            }
            f.progress->lastCount = 0;
            f.progress->carriedCount = 0;
            f.progress->setCaption(caption);
        };
    }
    // A finished analysis fills the bar: the culling stage reports only every few entries.
    const int32_t result = runSceneChange(scd);
    if (result != 1 && fe.progress) fe.progress->complete();
    // Shorter than an OUT the user gave: the list stays, the run fails.
    if (result == 2) fe.keptOutputFailed = true;
    fe.progress.reset();
}

namespace {

// What both streaming tasks take from the command line: destination, tags, clock, IN/OUT,
// the log, and with /verbose the frame-count callback and the progress bar.
template <typename Settings>
void fillStreamingSettings(Settings& out) {
    QKZ_FrontEnd& fe = frontEnd();
    const CommandLineSettings& s = fe.settings;
    out.destination = fe.destinationName;
    out.verbose = s.verbose;
    if (s.authorGiven) out.author = s.author;
    if (s.copyrightGiven) out.copyright = s.copyright;
    if (s.titleGiven) out.title = s.title;
    out.clockSource = s.clockSource;
    out.inGiven = s.inGiven;
    out.outGiven = s.outGiven;
    out.log = &fe.logStream();
    if (s.verbose) {
        out.frameProgress = frameCountProgress;
        out.openProgressWindow = [](const std::string& caption, int totalFrames) {
            QKZ_FrontEnd& f = frontEnd();
            QKZ_ErrorMark mark;
            f.progress = std::make_unique<ProgressBar>(caption);
            mark.discard();
            f.progress->addTotal(totalFrames);
            return true;
        };
        out.closeProgressWindow = []() { frontEnd().progress.reset(); };
        out.completeProgressWindow = []() {
            if (QKZ_FrontEnd& f = frontEnd(); f.progress) f.progress->complete();
        };
    }
}

// The streaming writers fill a cut's whole range, repeating its source's last picture (and
// padding the sound) past the source's end. A cut of pictures whose OUT (given, on the command
// line or in a list) lies past its source's last picture is therefore made again to the
// source's end; the counts go to ShortCut for the warning once the output is written. A cut
// whose IN lies on the B pictures that open a recording cut at a byte (they predict from a GOP
// the file lacks, and the writers' decoder would show them as they come) starts at the first
// picture that decodes, as an edit's does, saying so; they count as asked, and without an OUT
// (a range to the file's end) the shorter output is still a success, as an edit's is.
struct ShortCut {
    int64_t asked = -1;  // pictures the cuts asked; -1 when every cut was left as it was
    int64_t written = 0;
    bool refused = false;  // an IN lies past the last picture: nothing to write (a record says so)
    bool failsRun = false;  // the shortfall makes the run fail (an OUT was given, or a source shrank)
};

ShortCut endAtSourceEnd(QKZ_EDL& list) {
    ShortCut cut;
    const CommandLineSettings& s = frontEnd().settings;
    if (!s.frames.empty()) return cut;
    int64_t asked = 0;
    int64_t written = 0;
    bool shortened = false;
    for (int i = 0; i < list.getNumEntries(); ++i) {
        const QKZ_EDLEntry* entry = list.getEntry(i);
        if (entry == nullptr || entry->getKind() != QKZ_ENTRY_CUT || !entry->hasVideo()) continue;
        const bool outKnown = s.outGiven && !entry->srcOutText.empty();
        QKZ_ErrorMark mark;
        int in = 0;
        int out = 0;
        int last = -1;
        int undecodable = 0;
        {
            QKZ_VidRdBS video(entryFile(*entry), QKZ_STREAM_VIDEO);
            if (!mark.failed()) undecodable = qkz_video::undecodableLeadingFrames(video);
            QKZ_NavigatorHndle navigator;
            if (!mark.failed() && (outKnown || undecodable > 0))
                navigator = QKZ_Navigator::getVidNavigatorHndle(&video, 0);
            if (!mark.failed() && navigator.isValid() && navigator.getVidNavigator() != nullptr) {
                in = entry->srcInText.empty() ? 0 : navigator.relativeFrame(entry->srcIn);
                out = entry->srcOutText.empty() ? -1 : navigator.relativeFrame(entry->srcOut);
                last = navigator.getVidNavigator()->getLastFrame();
            }
        }
        // The task reports what it cannot read itself.
        if (mark.failed()) {
            mark.discard();
            continue;
        }
        if (last < 0) continue;
        if (in > last) {
            QKZ_PUSH_ERROR(std::string("IN time ") + entry->srcIn.toString() + " lies past the end of " +
                               entry->fileName + ", which holds " + std::to_string(int64_t(last) + 1) + " frames.",
                           "Streaming", "endAtSourceEnd");
            cut.refused = true;
            return cut;
        }
        const int64_t askedFrom = std::max(in, 0);
        if (in < undecodable) {
            const std::string name = entry->fileName;
            if (out >= 0 && out <= undecodable) {
                QKZ_PUSH_ERROR(qkz_video::noPictureInSpanText(name, askedFrom, out, undecodable), "Streaming",
                               "endAtSourceEnd");
                cut.refused = true;
                return cut;
            }
            if (qkz_front::cutFromFrame(list, i, undecodable)) {
                QKZ_PUSH_WARNING(qkz_video::cutStartText(name, undecodable), "Streaming", "endAtSourceEnd");
                in = undecodable;
                shortened = true;
                cut.failsRun = cut.failsRun || outKnown;
                if (!outKnown) {
                    asked += int64_t(last) + 1 - askedFrom;
                    written += int64_t(last) + 1 - in;
                }
            }
        }
        if (!outKnown) continue;
        const int64_t from = std::max(in, 0);
        if (out > askedFrom) asked += int64_t(out) - askedFrom;
        if (out <= last + 1 || !qkz_front::cutToFileEnd(list, i)) {
            if (out > from) written += int64_t(std::min(out, last + 1)) - from;
            continue;
        }
        written += int64_t(last) + 1 - from;
        shortened = true;
        cut.failsRun = true;
    }
    if (shortened) {
        cut.asked = asked;
        cut.written = written;
    }
    return cut;
}

// After a streaming run whose source file shrank under it (the output ends where it did): says
// so, and the pictures the range asked against those written go to the short-result warning.
template <typename Shortfall>
void takeShortfall(const Shortfall& shrunk, ShortCut& cut) {
    if (!shrunk.sourceShrank) return;
    std::cerr << "Warning: a source file shrank while it was read; the output ends where it did." << std::endl;
    if (cut.asked < 0) cut.asked = shrunk.asked;
    cut.written = shrunk.written;
    cut.failsRun = true;
}

// After a streaming run: a cut that ended at the source's end, or started after pictures that do
// not decode, says so; it fails where its OUT was given or its source shrank.
void reportShortCut(const ShortCut& cut) {
    if (cut.asked < 0 || !qkzErrors().empty()) return;
    std::cerr << "Warning: the output is shorter than asked: " << cut.asked << " pictures asked, " << cut.written
              << " written." << std::endl;
    if (cut.failsRun) frontEnd().keptOutputFailed = true;
}

}  // namespace

void runRealMediaTask() {
    QKZ_FrontEnd& fe = frontEnd();
    const CommandLineSettings& s = fe.settings;
    QKZ_RealTaskSettings rm;
    fillStreamingSettings(rm);
    rm.audience = s.realAudience;
    rm.audioType = s.realAudioType;
    rm.videoQuality = s.realVideoQuality;
    QKZ_SourceShortfall shrunk;
    rm.shortfall = &shrunk;
    ShortCut cut = endAtSourceEnd(qkzEDL());
    if (!cut.refused) runRealMedia(qkzEDL(), rm);
    takeShortfall(shrunk, cut);
    reportShortCut(cut);
    fe.progress.reset();
}

void runWindowsMediaTask() {
    QKZ_FrontEnd& fe = frontEnd();
    const CommandLineSettings& s = fe.settings;
    QKZ_WmvTaskSettings wmv;
    fillStreamingSettings(wmv);
    wmv.profileNumber = s.wmProfile;
    wmv.customProfilePath = s.wmProfilePath;
    if (s.verbose) wmv.indexProgress = indexingProgress;
    QKZ_WmvTaskSettings::Shortfall shrunk;
    wmv.shortfall = &shrunk;
    ShortCut cut = endAtSourceEnd(qkzEDL());
    if (!cut.refused) runWindowsMedia(qkzEDL(), fe.installFolder, wmv);
    takeShortfall(shrunk, cut);
    reportShortCut(cut);
    fe.progress.reset();
}
