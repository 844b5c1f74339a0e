#include "app/Tasks.h"

#include "app/FrontEnd.h"
#include "app/Progress.h"
#include "app/scd/SceneChange.h"
#include "app/streaming/RealWriter.h"
#include "app/streaming/WindowsMediaTask.h"
#include "edit/edl/EDL.h"
#include "edit/edl/EDLEntry.h"
#include "kernel/ErrorStack.h"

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

}  // namespace

void runRealMediaTask() {
    QKZ_FrontEnd& fe = frontEnd();
    const CommandLineSettings& s = fe.settings;
    QKZ_RealTaskSettings rm;
    fillStreamingSettings(rm);
    rm.audience = s.realAudience;
    rm.audioType = s.realAudioType;
    rm.videoQuality = s.realVideoQuality;
    runRealMedia(qkzEDL(), rm);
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
    runWindowsMedia(qkzEDL(), fe.installFolder, wmv);
    fe.progress.reset();
}
