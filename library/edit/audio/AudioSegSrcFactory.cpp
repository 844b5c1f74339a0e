// The makers of the audio segment sources.
#include <memory>

#include "decode/mpeg/audio/AC3RdBS.h"
#include "decode/mpeg/audio/MpaRdBS.h"
#include "edit/audio/AC3SegmentSrc.h"
#include "edit/audio/AudioSegmentSrc.h"
#include "edit/audio/MP3SegmentSrc.h"
#include "edit/audio/MpaSegmentSrc.h"
#include "kernel/ErrorStack.h"

// Opens the file briefly to see what audio it holds, then builds the matching source, or returns
// an empty handle when the format is neither MPEG audio nor AC-3. The answers are copied out
// before the probe is closed. The transition type, rate and target bit rate reach only the source
// for MPEG audio other than Layer III; the others ignore them.
QKZ_AudSegSrcHndle createAudioSegSrc(const std::string& fileName, int transitionType, const TimeCode& in,
                                     const TimeCode& out, const QKZ_TCFrameRate* rate, int32_t targetBitRate) {
    QKZ_ErrorMark mark;
    std::unique_ptr<QKZ_AudRdBS> probe(QKZ_AudRdBS::createAudRdBS(QKZ_AudioSegmentSrc::resolveName(fileName), -0xC0));
    if (mark.failed() || !probe) return QKZ_AudSegSrcHndle();
    QKZ_AudioParams params;
    if (probe->getAudioParams(params, 0) != 0) {
        // Unreadable parameters give an empty handle with no error left behind, unlike a failed
        // open, which returns above without this discard.
        mark.discard();
        return QKZ_AudSegSrcHndle();
    }
    const bool mpa = probe->isMpa();
    const bool ac3 = probe->isAC3();
    probe.reset();
    mark.discard();
    if (mpa) {
        // Layer III has a source of its own, at the pictures' rate and the stream's bit rate.
        if (params.format == QKZ_AUDIO_LAYER_III) return QKZ_MP3SegSrcHndle(new QKZ_MP3SegmentSrc(fileName, in, out, -1.0f));
        return QKZ_MpaSegSrcHndle(new QKZ_MpaSegmentSrc(fileName, transitionType, in, out, rate, targetBitRate));
    }
    if (ac3) return QKZ_AC3SegSrcHndle(new QKZ_AC3SegmentSrc(fileName, in, out, -1.0f));
    return QKZ_AudSegSrcHndle();
}

QKZ_AudSegSrcHndle createAudioSegSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                     const QKZ_TCFrameRate* rate, int32_t targetBitRate) {
    return createAudioSegSrc(fileName, 0, in, out, rate, targetBitRate);
}

// Skips the probe, so a file that holds no AC-3 is noticed only when the source warms up.
QKZ_AudSegSrcHndle createAC3SegSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out) {
    return QKZ_AC3SegSrcHndle(new QKZ_AC3SegmentSrc(fileName, in, out, -1.0f));
}

QKZ_AudSegSrcHndle makeAudioSegSrc(const std::string& fileName, const int32_t& transitionType, const TimeCode& in,
                                   const TimeCode& out, const QKZ_TCFrameRate* rate) {
    // Only the two fades pass on their type and the rate; any other type is turned into 0 and
    // loses the rate.
    if (transitionType == QKZ_AudioSegmentSrc::kFadeIn || transitionType == QKZ_AudioSegmentSrc::kFadeOut)
        return createAudioSegSrc(fileName, transitionType, in, out, rate, 0);
    return createAudioSegSrc(fileName, 0, in, out, nullptr, 0);
}
