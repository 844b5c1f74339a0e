/*
 * Runs one conversion of an edit list into a Windows Media file. Picture and sound sources built
 * over the list feed a writer, which encodes into a temporary file; the writer is destroyed before
 * the indexer opens that same file, and the commit to the destination's name comes last. Steps
 * that return no status are judged by whether the shared error stack is still empty. Once the
 * progress window step is past, each failure leaves through streamingCleanup and returns.
 */
#include "app/streaming/WindowsMediaTask.h"
#include "app/streaming/StreamingTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "edit/edl/EDL.h"
#include "edit/sources/EDLPCMBiteSrc.h"
#include "edit/sources/EDLYbrImgSrc.h"
#include "kernel/ErrorStack.h"
#include "kernel/TempFiles.h"
#include "kernel/FileUtil.h"

namespace {

// A fresh, empty file beside the destination (made with O_EXCL), so that the destination is
// replaced only by a finished file. Empty text when none could be made.
std::string makeTemporary(const std::string& destination) {
    std::string temporary;
    const int fd = qkz::createTemporaryBeside(qkz::outputTarget(destination), temporary);
    // Only the name is handed on, so the descriptor is closed at once.
    if (fd < 0) return {};
    ::close(fd);
    return temporary;
}

}  // namespace

// An empty temporaryFile means there is nothing to remove yet. The message is pushed last, so it
// lands on top of the records that explain it.
void streamingCleanup(const QKZ_WmvTaskSettings& settings, const std::string& temporaryFile, const std::string& message) {
    if (settings.verbose && settings.closeProgressWindow) settings.closeProgressWindow();
    if (!temporaryFile.empty()) qkz::discardTemporary(temporaryFile);
    qkzErrors().push(message);
}

// Expects an empty error stack on entry: the checks below test the whole stack, so an older record
// would be taken for a failure here. An empty list returns without any record.
void runWindowsMedia(QKZ_EDL& list, const std::string& homeFolder, const QKZ_WmvTaskSettings& settings) {
    if (list.getNumEntries() == 0) return;
    // The shipped profiles carry sound and pictures; a custom profile may carry either alone.
    if (settings.profileNumber != 0 && !qkz_stream::checkSourceStreams(list, "Windows Media")) return;
    std::ostream* log = settings.log;
    const bool window = qkz_stream::startTask(list, {"Vantro: ... MPEG -> Windows Media Format", settings.verbose, settings.inGiven, settings.outGiven,
                                                     log, settings.openProgressWindow, settings.closeProgressWindow});
    // The copy serves streamingCleanup alone. With its close callback nulled, a failure can't
    // close a window that was never opened.
    QKZ_WmvTaskSettings report = settings;
    if (!window) report.closeProgressWindow = nullptr;

    QKZ_EDLYbrImgSrcHndle pictures = createEDLYbrImgSrc();
    QKZ_EDLPCMBiteSrcHndle sound = createEDLPCMBiteSrc(0.1);
    if (sound.isValid()) sound.edlSrc()->continuousAudio = settings.clockSource == 1;
    if (pictures.isValid()) pictures.edlSrc()->addEntries(list);
    if (sound.isValid()) sound.edlSrc()->addEntries(list);
    if (!qkzErrors().empty()) {
        streamingCleanup(report, {}, "Problem setting up audio and/or video sources for streaming output.  ");
        return;
    }

    // The profile: a file for 0 and 17 to 20, a system profile for 1 to 16.
    const int number = settings.profileNumber;
    // Stays empty for 1 to 16, which go by identifier instead of by file.
    std::string profileFile;
    if (number == 0) {
        const std::string& path = settings.customProfilePath;
        std::string folder, name;
        splitPath(path, folder, name);
        // No path gives prx/custom.prx, a bare name such as my.prx gives prx/my.prx, and a path
        // with a folder is used as it stands.
        if (path.empty()) profileFile = homeFolder + "/prx/custom.prx";
        else if (folder.empty()) profileFile = homeFolder + "/prx/" + name;
        else profileFile = path;
        // Opened only to prove that the file can be read, so that the message can name the
        // profile.
        FILE* probe = std::fopen(profileFile.c_str(), "rb");
        if (!probe) {
            std::string text = "MPEG->WMF:  ";
            if (path.empty()) text += "Couldn't find default custom profile [custom.prx] in Vantro's PRX folder.";
            else if (folder.empty()) text += "Couldn't find custom profile [" + path + "] in Vantro's PRX folder.";
            else text += "Couldn't find custom profile [" + path + "], please check pathname.";
            streamingCleanup(report, {}, text);
            return;
        }
        std::fclose(probe);
    } else if (number >= 17 && number <= 20) {
        profileFile = homeFolder + "/prx/w" + std::to_string(number) + ".prx";
    } else if (number < 1 || number > 20) {
        // Past this point number is within 0 to 20, so the writer's file form below gets only 0
        // and 17 to 20.
        streamingCleanup(report, {}, "Problem initialising Windows Media Format writer object for streaming output.");
        return;
    }

    std::unique_ptr<QKZ_WmvWriter> writer = number >= 1 && number <= 16
                                                ? std::make_unique<QKZ_WmvWriter>(qkz_wm::systemProfileId(number))
                                                : std::make_unique<QKZ_WmvWriter>(profileFile);
    if (!qkzErrors().empty()) {
        streamingCleanup(report, {}, "Problem initialising Windows Media Format writer object for streaming output.");
        return;
    }
    writer->init(pictures, list.getVideoSequence(), sound, list.getAudioInfo());
    writer->watchSourceFiles(QKZ_SourceWatch::filesOf(list));

    // Made only now, so the failures above have no file to remove and pass an empty name.
    const std::string temporary = makeTemporary(settings.destination);
    if (temporary.empty()) {
        qkzErrors().push("MPEG->WMF:  check output filename");
        streamingCleanup(report, {}, "Problem configuring Windows Media Format writer for streaming output.");
        return;
    }
    writer->setOutputFile(temporary);
    // An absent text is passed as null, which keeps it distinct from one given but empty. The
    // pointers refer into settings, which outlives the writer.
    writer->setAuthor(settings.author ? settings.author->c_str() : nullptr);
    writer->setCopyright(settings.copyright ? settings.copyright->c_str() : nullptr);
    writer->setTitle(settings.title ? settings.title->c_str() : nullptr);
    if (!writer->configure()) {
        // The writer goes first, so that it no longer holds the file when cleanup removes it.
        writer.reset();
        streamingCleanup(report, temporary, "Problem configuring Windows Media Format writer for streaming output.");
        return;
    }

    const bool converted = writer->convert(settings.verbose ? settings.frameProgress : nullptr, nullptr);
    if (settings.verbose && log) *log << '\n' << std::flush;
    // Copied out here because the writer that holds these figures is destroyed before they are
    // reported.
    QKZ_WmvTaskSettings::Shortfall shortfall;
    shortfall.sourceShrank = writer->stoppedAtShrunkSource();
    shortfall.asked = writer->getPicturesAsked();
    shortfall.written = writer->getPicturesWritten();
    writer.reset();  // closes the file (unfinished after a failure)
    if (!converted) {
        streamingCleanup(report, temporary, "Problem converting MPEG to Windows Media Format.");
        return;
    }
    // The frame counter feeds the bar every tenth frame only.
    if (window && settings.completeProgressWindow) settings.completeProgressWindow();

    auto indexer = std::make_unique<QKZ_WmvIndexer>(settings.verbose ? settings.indexProgress : nullptr);
    const bool indexed = indexer->isOk() && indexer->makeIndex(temporary);
    if (settings.verbose && log) *log << '\n' << std::flush;
    indexer.reset();
    if (!indexed) {
        streamingCleanup(report, temporary, "Problem indexing Window Media formatted video.");
        return;
    }

    // errno is read before streamingCleanup runs, since removing the file could change it.
    if (!qkz::commitTemporary(temporary, qkz::outputTarget(settings.destination))) {
        qkzErrors().push("MPEG->WMF:  check output filename; " + std::string(std::strerror(errno)));
        streamingCleanup(report, temporary, "Problem converting MPEG to Windows Media Format.");
        return;
    }
    // Reached only after a successful commit, so a run that wrote 240 of 300 pictures because a
    // source shrank still counts as done; otherwise the caller's record is left untouched.
    if (settings.shortfall && shortfall.sourceShrank) *settings.shortfall = shortfall;
    if (window && settings.closeProgressWindow) settings.closeProgressWindow();
}
