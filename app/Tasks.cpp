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
        // The entry's own IN and OUT: the front end set them from /in, /out, /frame or the
        // list, else to the stream's start and end.
        scd.in = entry->srcIn;
        scd.out = entry->srcOut;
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
                f.progress->addTotal(100);
                return;
            }
            f.progress->lastCount = 0;
            f.progress->carriedCount = 0;
            f.progress->setCaption(caption);
        };
    }
    runSceneChange(scd);
    fe.progress.reset();
}

void runRealMediaTask() {
    QKZ_FrontEnd& fe = frontEnd();
    const CommandLineSettings& s = fe.settings;
    QKZ_RealTaskSettings rm;
    rm.destination = fe.destinationName;
    rm.audience = s.realAudience;
    rm.audioType = s.realAudioType;
    rm.videoQuality = s.realVideoQuality;
    rm.verbose = s.verbose;
    if (s.authorGiven) rm.author = s.author;
    if (s.copyrightGiven) rm.copyright = s.copyright;
    if (s.titleGiven) rm.title = s.title;
    rm.clockSource = s.clockSource;
    rm.inGiven = s.inGiven;
    rm.outGiven = s.outGiven;
    rm.log = &fe.logStream();
    if (s.verbose) {
        rm.frameProgress = frameCountProgress;
        rm.openProgressWindow = [](const std::string& caption, int totalFrames) {
            QKZ_FrontEnd& f = frontEnd();
            QKZ_ErrorMark mark;
            f.progress = std::make_unique<ProgressBar>(caption);
            mark.discard();
            f.progress->addTotal(totalFrames);
            return true;
        };
        rm.closeProgressWindow = []() { frontEnd().progress.reset(); };
    }
    runRealMedia(qkzEDL(), rm);
    fe.progress.reset();
}

void runWindowsMediaTask() {
    QKZ_FrontEnd& fe = frontEnd();
    const CommandLineSettings& s = fe.settings;
    QKZ_WmvTaskSettings wmv;
    wmv.destination = fe.destinationName;
    wmv.profileNumber = s.wmProfile;
    wmv.customProfilePath = s.wmProfilePath;
    wmv.verbose = s.verbose;
    if (s.authorGiven) wmv.author = s.author;
    if (s.copyrightGiven) wmv.copyright = s.copyright;
    if (s.titleGiven) wmv.title = s.title;
    wmv.clockSource = s.clockSource;
    wmv.inGiven = s.inGiven;
    wmv.outGiven = s.outGiven;
    wmv.log = &fe.logStream();
    if (s.verbose) {
        wmv.frameProgress = frameCountProgress;
        wmv.indexProgress = indexingProgress;
        wmv.openProgressWindow = [](const std::string& caption, int totalFrames) {
            QKZ_FrontEnd& f = frontEnd();
            QKZ_ErrorMark mark;
            f.progress = std::make_unique<ProgressBar>(caption);
            mark.discard();
            f.progress->addTotal(totalFrames);
            return true;
        };
        wmv.closeProgressWindow = []() { frontEnd().progress.reset(); };
    }
    runWindowsMedia(qkzEDL(), fe.installFolder, wmv);
    fe.progress.reset();
}
