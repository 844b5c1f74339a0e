/*
 * Opens a source's stream through a callback, takes its parameters and starts delivery for its
 * span. Both failure paths in the opening swap the errors gathered under their mark for one record
 * of their own and drop the streams.
 */
#include <algorithm>

#include "edit/audio/AudioSegmentSrc.h"
#include "kernel/ErrorStack.h"

bool QKZ_AudioSegmentSrc::openAndReadParams(const std::function<std::unique_ptr<QKZ_AudRdBS>()>& open,
                                           const char* cls, const std::string& kindText,
                                           const std::string& streamText, bool (*usable)(const QKZ_AudioParams&)) {
    {
        QKZ_ErrorMark opening;
        audioBS = open();
        if (opening.failed() || !audioBS->getRd()) {
            opening.discard();
            QKZ_PUSH_ERROR("Cannot open file " + openName + " as " + kindText + ".", cls, "warmUp");
            dropStreams();
            return false;
        }
        setUpFileReading();
    }
    takeOrigin();
    QKZ_AudioParams params;
    {
        QKZ_ErrorMark read;
        // Reads into a local, so a failed parse leaves audioParams and sourceBitRate untouched;
        // usable is asked only once the frequency is known to be positive.
        const bool ok = audioBS->getAudioParams(params, 0) == 0 && params.samplingFreq > 0 && usable(params);
        if (!ok || read.failed()) {
            read.discard();
            // The text takes its file name from audioBS, so it is built before dropStreams.
            QKZ_PUSH_WARNING("Failed to parse " + streamText + " " + audioBS->getFileName() + ".", cls, "warmUp");
            dropStreams();
            return false;
        }
    }
    audioParams = params;
    sourceBitRate = params.bitRate;
    return true;
}

bool QKZ_AudioSegmentSrc::startSpan(const char* cls, QKZ_ErrorMark& mark) {
    if (!seekBeforeStart(cls, mark)) return false;
    widenSpan();
    beginRun();
    warmedUp = true;
    // A span placed after a splice may start before the source's first stamp.
    unitPTS = unitDTS = std::min(firstPTS, startPTS);
    return true;
}
