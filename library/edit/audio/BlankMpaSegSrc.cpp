/*
 * Produces MPEG audio frames that are all silent, shaped by one header taken from a template.
 * getHndle finishes with the template's stream before it constructs the source, which keeps only
 * the copied header. warmUp settles the bit rate, parameters, frame grid and span, in that order,
 * and ends with the first fill; each later fill writes at most one frame.
 */
#include "edit/audio/BlankMpaSegSrc.h"

#include "decode/mpeg/audio/MpaRdBS.h"
#include "kernel/ErrorStack.h"

namespace {

const char kClass[] = "BlankMpaSegSrc";

}  // namespace

QKZ_BlankMpaSegSrcHndle QKZ_BlankMpaSegSrc::getHndle(const std::string& name, const TimeCode& in, const TimeCode& out,
                                                     const QKZ_TCFrameRate* rate, int32_t target) {
    QKZ_MpaFrame header;
    {
        QKZ_ErrorMark mark;
        QKZ_MpaRdBS stream(resolveName(name), -0xC0);
        if (mark.failed() || !stream.getRd()) {
            mark.discard();
            QKZ_PUSH_ERROR("Bad audio template file " + name + " supplied to BlankMpaSegSrc", kClass, "getHndle");
            return QKZ_BlankMpaSegSrcHndle();
        }
        stream.rewind();
        const QKZ_Offset first = stream.findNextFrame(0, QKZ_AudRdBS::kNotGiven);
        const bool found = !first.isNull() && stream.seek2(first) == 0 && header.read(stream) >= 0;
        // Drops whatever the search recorded, found or not, so a missing frame shows only as the
        // empty handle.
        mark.discard();
        if (!found) return QKZ_BlankMpaSegSrcHndle();
        header.offset = first;
    }
    return QKZ_BlankMpaSegSrcHndle(new QKZ_BlankMpaSegSrc(header, in, out, rate, target));
}

QKZ_BlankMpaSegSrc::QKZ_BlankMpaSegSrc(const QKZ_MpaFrame& templateFrame, const TimeCode& in, const TimeCode& out,
                                       const QKZ_TCFrameRate* rate, int32_t target)
    : QKZ_MpaSegmentSrc(std::string(), in, out, rate, target) {
    frame.copyHeader(templateFrame);
    frame.crc = templateFrame.crc;
    layer = QKZ_AudioLayer::create(&frame);
}

QKZ_BlankMpaSegSrc::~QKZ_BlankMpaSegSrc() = default;

bool QKZ_BlankMpaSegSrc::warmUp() {
    if (warmedUp) return true;
    QKZ_ErrorMark mark;
    resetSilence();
    frameRate = frameRateSpec.kind == 1 && frameRateSpec.rate > 0.0f ? frameRateSpec.rate : 29.97f;
    firstPTS = 0;
    sourceBitRate = frame.bitRate();
    // An override already on the frame counts as its rate, so setBitRate is called only for a
    // positive target that differs from it.
    const int effective = frame.bitRateOverridden ? frame.newBitRate : frame.bitRate();
    if (targetBitRate > 0 && targetBitRate != effective) {
        frame.setBitRate(targetBitRate);
        bitRateChanged = true;
    }
    // Reads the rate back from the frame, which also replaces a target of 0 with the rate in use.
    targetBitRate = frame.bitRateOverridden ? frame.newBitRate : frame.bitRate();
    if (!layer) layer = QKZ_AudioLayer::create(&frame);
    if (!layer || !frame.valid || frame.samplingFreq() <= 0) {
        QKZ_PUSH_ERROR("AudioFrame used by BlankMpaSegSrc has not been initialized properly", kClass, "fill");
        return false;
    }
    QKZ_AudioParams params;
    params.format = frame.layer;
    params.bitRate = targetBitRate;
    params.samplingFreq = frame.samplingFreq();
    params.mode = frame.mode();
    audioParams = params;
    setFrameGrid(QKZ_MpaFrame::frameSize(params), params.samplingFreq);
    ensureCapacity(frame.headerLength() + frame.newDataLength(), kMaxFrameBytes);
    setSilentSpan();
    const int64_t perFrame = int64_t(frameSamples) * 90000;
    // Rounds down to the slot holding the span's start: with 1152 samples at 48000 Hz a frame
    // lasts 2160 ticks, so a startPTS of 90000 gives slot 41, which begins at 88560.
    startSilence(0, int(startPTS * frameFrequency / perFrame));
    unitPTS = gridTicks(silentCount);
    return firstSilentFill("Failed to perform first fill for blankaudiosrc", kClass, mark);
}

bool QKZ_BlankMpaSegSrc::fill() {
    // Zero from fillStart reports success without writing a frame here, a negative value reports
    // failure, and only a positive one goes on.
    if (const int start = fillStart(); start <= 0) return start == 0;
    if (!writeSilentFrame(frame, layer, kClass)) return false;
    return placed();
}
