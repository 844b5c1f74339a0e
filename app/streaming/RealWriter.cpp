/*
 * Turns an edit list into a RealMedia file by feeding its pictures and sound through an encoding
 * job. runRealMedia builds the sources and a RealWriter, has it encode into a temporary file, and
 * commits that file to the destination only after a successful conversion. The shared error stack
 * carries failures between the parts: constructors report through it, and runRealMedia tests
 * whether it is empty after each set-up stage. It must therefore be empty at the start. The writer
 * owns the runtime, which is let go before the temporary file is committed or discarded.
 */
#include "app/streaming/RealWriter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/streaming/EncodingJob.h"
#include "app/streaming/StreamingTask.h"
#include "edit/edl/EDL.h"
#include "edit/edl/EDLEntry.h"
#include "edit/sources/EDLPCMBiteSrc.h"
#include "edit/sources/EDLYbrImgSrc.h"
#include "kernel/ErrorStack.h"
#include "kernel/TempFiles.h"

RealWriter::RealWriter(int a, int t, int q, const std::string& runtimeFolder)
    : audience(a), audioType(t), videoQuality(q) {
    // Callers judge this constructor by the error stack, so older errors would make its outcome
    // unreadable. It gives up with sdk still null, and convert then returns false.
    if (!qkzErrors().empty()) {
        report("MPEG->REAL:  pre-existing mpeg errors");
        return;
    }
    sdk = std::make_unique<RealSdk>(runtimeFolder);
    bool ok = sdk->isReady();
    if (ok) {
        // A ready runtime may still fail to make objects, so one property bag is made as a trial
        // and dropped at the end of the block.
        PropertyBag probe(*sdk);
        ok = probe.get() != nullptr;
    }
    if (!ok) report("MPEG->REAL:  check initialisation");
}

RealWriter::~RealWriter() {
    // The sources before the runtime, the runtime's objects before its module.
    pictureSource = QKZ_YbrImgSrcHndle();
    soundSource = QKZ_PCMBiteSrcHndle();
    sdk.reset();
}

void RealWriter::report(const std::string& message) {
    // Adds the last runtime status when there is one to show. If that status is not negative, the
    // message stands unchanged.
    qkzErrors().push(sdk ? message + sdk->lastStatusText() : message);
}

void RealWriter::setSources(const QKZ_YbrImgSrcHndle& pictures, const QKZ_VidInfo& video,
                            const QKZ_PCMBiteSrcHndle& sound, const QKZ_AudioParams& audio) {
    pictureSource = pictures;
    videoInfo = video;
    soundSource = sound;
    audioRecord = audio;
}

// Checks the parameters, then sets up a job in fixed steps: input, destination, media profile,
// metadata, encode. The job is local, so it is gone before the writer can release the runtime.
bool RealWriter::convert(ProgressCallback callback, void* argument) {
    if (!sdk || !sdk->isReady()) return false;
    QKZ_YbrImgSrc* pictures = pictureSource.src();
    // Written as !(x > 0) so that a NaN frame rate is refused as well as zero and negative ones.
    if (!soundSource.isValid() || !pictureSource.isValid() || !(videoInfo.frameRate > 0.0f) || videoInfo.bitRate <= 0 ||
        !pictures || pictures->getWidth() <= 0 || pictures->getHeight() <= 0) {
        report("MPEG->REAL:  Parameter check failed");
        return false;
    }
    auto job = std::make_unique<EncodingJob>(*sdk);
    if (!job->hasJob()) {
        report("MPEG->REAL:  EncodingJob did not initialise");
        return false;
    }
    // The pictures go to the pin at the size the source delivers them.
    QKZ_VidInfo video = videoInfo;
    video.width = pictures->getWidth();
    video.height = pictures->getHeight();
    if (!job->setupInput(audioRecord, video)) {
        report("MPEG->REAL:  setupInput failed");
        return false;
    }
    if (!job->setupDestination(outputFile)) return false;
    if (!job->setupMediaProfile(videoQuality, audioType, audience, qkz_stream::displayAspect(videoInfo))) return false;
    if (!job->setMetadata(author, title, copyright, false)) {
        // The stored status may not be negative although setMetadata failed, so kFail stands in to
        // make sure a record is pushed.
        sdk->check("EncodingJob.setMetadata", "metadata", sdk->getStatus() < 0 ? sdk->getStatus() : qkz_rm::kFail);
        return false;
    }
    const bool encoded = job->encode(soundSource, pictureSource, trackCounts, callback, argument, &sources);
    // Copied before the result is tested, since the job ends with this method and the caller reads
    // the counts after a failure too.
    picturesAsked = job->picturesAsked();
    picturesWritten = job->picturesWritten();
    // A negative status left by the runtime fails the conversion even when encode itself answered
    // true.
    if (!encoded || sdk->getStatus() < 0) {
        report("MPEG->REAL:  Conversion failed");
        return false;
    }
    return true;
}

namespace {

// Creates the file beside the real target and returns its name, or an empty string on failure. The
// descriptor is closed because the encoder is given the name, not the open file.
std::string makeTemporary(const std::string& destination) {
    std::string temporary;
    const int fd = qkz::createTemporaryBeside(qkz::outputTarget(destination), temporary);
    if (fd < 0) return {};
    ::close(fd);
    return temporary;
}

// Common ending for failures. The summary is pushed last, so it follows the detailed records that
// are already on the stack. An empty temporary name means there is no file to discard.
void cleanup(const QKZ_RealTaskSettings& settings, bool window, const std::string& temporary, const std::string& message) {
    if (window && settings.closeProgressWindow) settings.closeProgressWindow();
    if (!temporary.empty()) qkz::discardTemporary(temporary);
    qkzErrors().push(message);
}

}  // namespace

void runRealMedia(QKZ_EDL& list, const QKZ_RealTaskSettings& settings) {
    // An empty list is not an error: nothing is opened, written or reported.
    if (list.getNumEntries() == 0) return;
    // These two early returns come before startTask, so there is no progress window to close.
    if (!qkz_stream::checkSourceStreams(list, "RealMedia")) return;
    std::ostream* log = settings.log;
    const bool window = qkz_stream::startTask(list, {"Vantro: ... MPEG -> RealMedia Format", settings.verbose, settings.inGiven, settings.outGiven,
                                                     log, settings.openProgressWindow, settings.closeProgressWindow});

    QKZ_EDLYbrImgSrcHndle pictures = createEDLYbrImgSrc();
    QKZ_EDLPCMBiteSrcHndle sound = createEDLPCMBiteSrc(0.1);
    // The comparison is made first: continuousAudio is true only for clockSource 1.
    if (sound.isValid()) sound.edlSrc()->continuousAudio = settings.clockSource == 1;
    if (pictures.isValid()) pictures.edlSrc()->addEntries(list);
    if (sound.isValid()) sound.edlSrc()->addEntries(list);
    // Catches trouble both from making the sources and from adding the entries, as neither step is
    // checked on its own.
    if (!qkzErrors().empty()) {
        cleanup(settings, window, {}, "Problem setting up audio and/or video sources for streaming output.  ");
        return;
    }

    auto writer = std::make_unique<RealWriter>(settings.audience, settings.audioType, settings.videoQuality,
                                               settings.runtimeFolder);
    if (!qkzErrors().empty()) {
        // The writer is destroyed before cleanup in this and the later failure branches, so the
        // runtime is gone before the window closes and any temporary file is discarded.
        writer.reset();
        cleanup(settings, window, {}, "Problem initialising ReaMedia Format writer object for streaming output.");
        return;
    }
    writer->setSources(pictures, list.getVideoSequence(), sound, list.getAudioInfo());
    writer->watchSourceFiles(QKZ_SourceWatch::filesOf(list));
    const std::string temporary = makeTemporary(settings.destination);
    if (temporary.empty()) {
        qkzErrors().push("MPEG->REAL:  check output filename; " + std::string(std::strerror(errno)));
        writer.reset();
        cleanup(settings, window, {}, "Problem converting MPEG to RealMedia Format.");
        return;
    }
    // The encoder only ever gets the temporary name, so a failed conversion leaves no partial file
    // under the destination's name.
    writer->setOutputFile(temporary);
    writer->setAuthor(settings.author ? settings.author->c_str() : nullptr);
    writer->setCopyright(settings.copyright ? settings.copyright->c_str() : nullptr);
    writer->setTitle(settings.title ? settings.title->c_str() : nullptr);

    // Without verbose the callback is null and the conversion runs without reporting frames.
    const bool converted = writer->convert(settings.verbose ? settings.frameProgress : nullptr, nullptr);
    if (settings.verbose && log) *log << '\n' << std::flush;
    QKZ_SourceShortfall shortfall;
    // The figures are read now because the next step destroys the writer that holds them.
    shortfall.sourceShrank = writer->stoppedAtShrunkSource();
    shortfall.asked = writer->getPicturesAsked();
    shortfall.written = writer->getPicturesWritten();
    // Must come before the commit below, so that the writer and its runtime are finished with the
    // file before it takes its final name.
    writer.reset();
    if (!converted) {
        cleanup(settings, window, temporary, "Problem converting MPEG to RealMedia Format.");
        return;
    }
    // The frame counter feeds the bar every tenth frame only.
    if (window && settings.completeProgressWindow) settings.completeProgressWindow();
    if (!qkz::commitTemporary(temporary, qkz::outputTarget(settings.destination))) {
        // The system's reason is recorded before cleanup, whose own calls could change errno.
        qkzErrors().push("MPEG->REAL:  check output filename; " + std::string(std::strerror(errno)));
        cleanup(settings, window, temporary, "Problem converting MPEG to RealMedia Format.");
        return;
    }
    // Filled in only when a source file shrank during the run; otherwise the caller's record is
    // untouched. The conversion still counts as successful, with fewer pictures possible: asked
    // 500 and written 480, for example.
    if (settings.shortfall && shortfall.sourceShrank) *settings.shortfall = shortfall;
    if (window && settings.closeProgressWindow) settings.closeProgressWindow();
}
