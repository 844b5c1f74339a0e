/*
 * Supplies spans of silence as AC-3 frames shaped after a template file's first AC-3 frame, or
 * turns to the silent MPEG audio source when that cannot be done. The template is read before
 * construction; the source keeps only its first 16 header bytes and the stream's parameters.
 * warmUp turns IN into a slot on a grid of whole frames, and fill then codes one frame from those
 * bytes and steps to the next slot, so warmUp has to come first.
 */
#include "edit/audio/SilentAC3SegSrc.h"

#include <cstring>

#include "decode/mpeg/audio/AC3RdBS.h"
#include "decode/mpeg/audio/AudioParams.h"
#include "edit/audio/BlankMpaSegSrc.h"
#include "edit/audio/SilentAC3Frame.h"
#include "kernel/ErrorStack.h"

namespace {

const char kClass[] = "SilentAC3SegSrc";

}  // namespace

namespace {

// The form of the first AC-3 frame of a file's first AC-3 stream and the stream's parameters;
// false (no record) when it has none a silent frame can follow.
bool readAC3Form(const std::string& name, uint8_t* form, int bytes, QKZ_AudioParams& params) {
    QKZ_ErrorMark mark;
    QKZ_AC3RdBS stream(name, QKZ_AC3RdBS::kFirstSubstream);
    bool found = false;
    if (!mark.failed() && stream.getRd() && stream.getAudioParams(params, 0) == 0) {
        stream.rewind();
        const QKZ_Offset first = stream.findNextFrame(0, QKZ_AudRdBS::kNotGiven);
        // With a null output and capacity 0 the last call only measures, so a length above 0 shows
        // the form is usable before a source is built. Fewer than 16 readable bytes also count as
        // no form.
        found = !first.isNull() && stream.seek2(first) == 0 && stream.getBytes(form, bytes) == bytes &&
                qkz_audio::silentAC3Frame(form, bytes, nullptr, 0) > 0;
    }
    mark.discard();
    return found;
}

}  // namespace

QKZ_AudSegSrcHndle makeSilentSegSrc(const std::string& templateName, const TimeCode& in, const TimeCode& out,
                                    const QKZ_TCFrameRate& rate, int32_t targetBitRate, int32_t soundFormat) {
    if (soundFormat != 0 && soundFormat != QKZ_AUDIO_AC3)
        return QKZ_BlankMpaSegSrc::getHndle(templateName, in, out, &rate, targetBitRate);
    QKZ_ErrorMark probe;
    QKZ_SilentAC3SegSrcHndle ac3 = QKZ_SilentAC3SegSrc::getHndle(templateName, in, out, &rate);
    if (ac3.isValid()) return ac3;
    // A template without AC-3 is no failure yet, so getHndle's record goes before MPEG audio is
    // tried.
    probe.discard();
    return QKZ_BlankMpaSegSrc::getHndle(templateName, in, out, &rate, targetBitRate);
}

QKZ_SilentAC3SegSrcHndle QKZ_SilentAC3SegSrc::getHndle(const std::string& name, const TimeCode& in,
                                                       const TimeCode& out, const QKZ_TCFrameRate* rate) {
    uint8_t form[kFormBytes] = {};
    QKZ_AudioParams params;
    if (!readAC3Form(resolveName(name), form, kFormBytes, params)) {
        QKZ_PUSH_ERROR("Bad audio template file " + name + " supplied to SilentAC3SegSrc", kClass, "getHndle");
        return QKZ_SilentAC3SegSrcHndle();
    }
    return QKZ_SilentAC3SegSrcHndle(new QKZ_SilentAC3SegSrc(form, params, in, out, rate));
}

QKZ_SilentAC3SegSrc::QKZ_SilentAC3SegSrc(const uint8_t* shape, const QKZ_AudioParams& params, const TimeCode& in,
                                         const TimeCode& out, const QKZ_TCFrameRate* rate)
    : QKZ_AudioSegmentSrc(std::string(), in, out, rate, 0) {
    std::memcpy(form, shape, sizeof form);
    frameBytes = qkz_audio::silentAC3Frame(form, kFormBytes, nullptr, 0);
    audioParams = params;
    // The rate is the template stream's, since the frames keep its frame size; the caller's target
    // rate reaches only the MPEG audio source.
    sourceBitRate = targetBitRate = params.bitRate;
}

QKZ_SilentAC3SegSrc::~QKZ_SilentAC3SegSrc() = default;

bool QKZ_SilentAC3SegSrc::warmUp() {
    if (warmedUp) return true;
    QKZ_ErrorMark mark;
    frameRate = frameRateSpec.kind == 1 && frameRateSpec.rate > 0.0f ? frameRateSpec.rate : 29.97f;
    firstPTS = 0;
    // The sampling code is the top two bits of the fifth byte.
    static constexpr int kFrequencies[3] = {48000, 44100, 32000};
    const int code = form[4] >> 6;
    // Code 3 is reserved and would index past the table.
    if (code > 2 || frameBytes <= 0) {
        QKZ_PUSH_ERROR("Bad audio template file supplied to SilentAC3SegSrc", kClass, "warmUp");
        return false;
    }
    setFrameGrid(1536, kFrequencies[code]);
    ensureCapacity(frameBytes, frameBytes);
    setSilentSpan();
    // Integer division rounds down to the slot IN falls in: at 48 kHz a frame lasts 2880 ticks, so
    // startPTS 90000 gives slot 31, stamped 89280.
    slot = startPTS * frameFrequency / (int64_t(frameSamples) * 90000);
    unitPTS = unitDTS = gridTicks(slot);
    return firstSilentFill("Failed to perform first fill for the silent AC-3 source", kClass, mark);
}

bool QKZ_SilentAC3SegSrc::fill() {
    // Zero answers true without a new frame, a negative value answers false, and only a positive
    // one goes on to code a frame.
    if (const int start = fillStart(); start <= 0) return start == 0;
    unitSize = qkz_audio::silentAC3Frame(form, kFormBytes, unitBuffer.get(), unitCapacity);
    unitPTS = unitDTS = gridTicks(slot++);
    ++unitCount;
    unitWanted = false;
    // A frame ending exactly on endLimit still counts.
    return unitSize > 0 && unitPTS + unitTicksInt <= endLimit;
}
