// Whether the entries of a list can be joined into one output: their ranges, and the video and
// audio parameters an edit without re-encoding cannot change.
#include "edit/edl/EDL.h"

#include "kernel/ErrorStack.h"
#include "kernel/TextFormat.h"

namespace {

const char kFirst[] = " First: ";
const char kThis[] = " This:  ";

int64_t lengthOf(const TimeCode& in, const TimeCode& out, float rate) {
    return rate > 0.0f ? int64_t(out.toFrames(rate)) - in.toFrames(rate) : 0;
}

// An IN at or past the end of a file whose OUT was left to the file's end is named as such
// (the OUT the range check quotes is one the user never wrote); empty otherwise.
std::string pastTheEnd(const QKZ_EDLEntry& e) {
    if (!e.srcOutText.empty() || e.srcInText.empty() || !e.hasVideo() || !e.facts || e.facts->notOpen ||
        !e.facts->isMpeg())
        return {};
    const auto& mpeg = static_cast<const QKZ_MpegFileInfo&>(*e.facts);
    const float rate = mpeg.videoInfo.frameRate;
    if (!mpeg.hasVideo || rate <= 0.0f) return {};
    const int64_t frames = int64_t(e.srcOut.toFrames(rate)) - mpeg.startFrame;
    return std::string("IN time ") + e.srcIn.toString() + " lies past the end of " + e.facts->givenName + ", which holds " +
           std::to_string(frames) + " frames.\n";
}

}  // namespace

bool QKZ_EDL::isConsistent(std::string& message) {
    update();
    message = checkMessage;
    return consistent;
}

void QKZ_EDL::validate() {
    if (!checksPending) return;
    consistent = true;
    checkMessage.clear();
    for (const auto& e : entries) {
        if (!e->isValid()) continue;
        // A ready source without a span (an empty handle) has nothing to check: the editor
        // judges the handle.
        if (e->getKind() >= QKZ_ENTRY_VIDEO && e->srcIn.getValue() == TimeCode::kZero &&
            e->srcOut.getValue() == TimeCode::kZero)
            continue;
        if (!(e->srcIn < e->srcOut)) {
            checkMessage = pastTheEnd(*e) + "srcIn TimeCode must be less than srcOut TimeCode: \n" + e->toString();
            consistent = false;
            break;
        }
        if (e->hasRecordTimes) {
            if (!(e->recIn < e->recOut)) {
                checkMessage = "recIn TimeCode must be less than recOut TimeCode: \n" + e->toString();
                consistent = false;
                break;
            }
            int64_t source = lengthOf(e->srcIn, e->srcOut, outputFrameRate);
            if (e->getKind() == QKZ_ENTRY_TRANSITION) {
                const auto& t = static_cast<const QKZ_TransitionEntry&>(*e);
                source = lengthOf(t.in2, t.out2, outputFrameRate);
            }
            if (lengthOf(e->recIn, e->recOut, outputFrameRate) != source) {
                checkMessage = "recOut - recIn must equal srcOut - srcIn: \n" + e->toString();
                consistent = false;
                break;
            }
        }
        // The list's own rate counts as the entry's: entries a caller builds carry none.
        if (hasVideo() || e->tcFrameRate.kind != 0 || tcc.kind != 0) {
            if (e->getKind() == QKZ_ENTRY_MUX) {
                // Each file for its own part.
                const int picture = e->hasVideo() ? int(QKZ_EDIT_V) : int(QKZ_EDIT_NONE);
                const int sound = e->hasAudio() ? int(QKZ_EDIT_A) : int(QKZ_EDIT_NONE);
                if (!checkCompatible(*e->facts, picture, checkMessage) ||
                    !checkCompatible(*soundFacts(*e), sound, checkMessage)) {
                    consistent = false;
                    break;
                }
            } else if (!checkCompatible(*e->facts, e->mode, checkMessage)) {
                consistent = false;
                break;
            } else if (e->getKind() == QKZ_ENTRY_TRANSITION) {
                // The transition's second file runs on as a copy after it: it joins the list
                // as a cut's file would.
                const auto& t = static_cast<const QKZ_TransitionEntry&>(*e);
                if (t.facts2 && !checkCompatible(*t.facts2, e->mode, checkMessage)) {
                    consistent = false;
                    break;
                }
            }
        } else {
            checkMessage = "Must specify an TCC Frame Rate for EDLs with only audio only and Image entries";
            consistent = false;
            break;
        }
    }
    checksPending = false;
}

bool QKZ_EDL::checkCompatible(const QKZ_FileInfo& facts, int mode, std::string& message) {
    analyse();
    if (!facts.isMpeg()) return true;
    const auto& f = static_cast<const QKZ_MpegFileInfo&>(facts);
    const bool listHasVideo = videoOnlyEdits || videoAudioEdits;
    if (f.hasVideo && (mode == QKZ_EDIT_V || mode == QKZ_EDIT_VA)) {
        if (listHasVideo) {
            std::string first = kFirst;
            std::string self = kThis;
            if (!videoInfo.sameFormat(f.videoInfo)) {
                // Bit rates may differ (the bit-rate policies choose one); the display
                // extension has its own warning below.
                const int n = diffVidInfo(videoInfo, f.videoInfo, first, self, false, true, false);
                bool joins = n == 0;
                if (n == 1 && videoInfo.sequence.isProgressive() != f.videoInfo.sequence.isProgressive()) {
                    qkzWarnings().push("Mixing progressive and interlaced MPEGs. Output set to interlaced.");
                    videoInfo.progressive = false;
                    joins = true;
                }
                if (!joins) {
                    message += "Can't paste together MPEG with these different video characteristics:\n" + first + "\n" +
                               self;
                    return false;
                }
            }
            // The colour check runs for headers of the same format too: a header without a
            // display extension counts as equal to any header that has one.
            first = kFirst;
            self = kThis;
            if (diffDisplayExtension(videoInfo, f.videoInfo, first, self) > 0)
                qkzWarnings().push("Mixing MPEGs with different colour characteristics:\n" + first + "\n" + self);
            if (videoInfo.sequence.constrained_parameters_flag != f.videoInfo.sequence.constrained_parameters_flag) {
                qkzWarnings().push("Mixing MPEGs with different constrained_parameter_flag.");
                videoInfo.sequence.constrained_parameters_flag = false;
            }
        }
        if (f.videoInfo.bitRate == 0) {
            message += "Can't edit Variable Bitrate (VBR) MPEGs";
            return false;
        }
    }
    const bool listHasAudio = audioOnlyEdits || videoAudioEdits;
    if (f.hasAudio && (mode == QKZ_EDIT_A || mode == QKZ_EDIT_VA) && listHasAudio) {
        const QKZ_AudioParams& a = f.audioParams;
        if (a == audioInfo) return true;
        if (allowAudioBitRateChange && a.format == audioInfo.format && a.samplingFreq == audioInfo.samplingFreq &&
            a.mode == audioInfo.mode) {
            if (a.format != QKZ_AUDIO_LAYER_III) return true;
            const std::string first = kFirst + qkz::formatC("%d", audioInfo.bitRate);
            const std::string self = kThis + qkz::formatC("%d", a.bitRate);
            message += f.hasVideo ? "Can't paste together MPEG with different MP3 audio bitrates:\n" + first + "\n" + self
                                  : "Can't paste together MP3 audio tracks with different bitrates:\n" + first + "\n" + self;
            return false;
        }
        std::string first = kFirst;
        std::string self = kThis;
        audioInfo.describe(first);
        a.describe(self);
        message += f.hasVideo ? "Can't paste together MPEG with different audio characteristics:\n" + first + "\n" + self
                              : "Can't paste together audio tracks with different characteristics:\n" + first + "\n" + self;
        return false;
    }
    return true;
}

bool QKZ_EDL::checkJoinable(const std::string& fileName, std::string& message) {
    analyse();
    const int depth = qkzErrors().size();
    const QKZ_FileInfo& facts = getFileInfo(fileName);
    if (!qkzErrors().sizeAtMost(depth)) {
        QKZ_ErrorRecord newest;
        qkzErrors().pop(newest);
        message += newest.message;
        return false;
    }
    return checkCompatible(facts, QKZ_EDIT_VA, message);
}
