/*
 * Delivers the MPEG audio of one stream a frame at a time, by copying it, by decoding and writing
 * it again, or by making silent frames. warmUp opens the input, keeps its first header in
 * refFrame, creates the coders and sets the frame grid that later stamps rest on. fill then takes
 * the next input frame through takeFrame or, once startSilence has set `synthesizing`, calls
 * writeSilentFrame. Both paths leave their result in the shared unit buffer with unitSize and
 * unitPTS, and placed checks it against endLimit. Until resetSilence runs in a new warm-up, a
 * source that has switched to silence stays there.
 */
#include "edit/audio/MpaSegmentSrc.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "decode/mpeg/audio/MpaRdBS.h"
#include "kernel/ErrorStack.h"
#include "kernel/TimeStamp.h"

namespace {

const char kClass[] = "MpaSegmentSrc";

bool hasMpegLayer(const QKZ_AudioParams& params) {
    return params.format >= QKZ_AUDIO_LAYER_III && params.format <= QKZ_AUDIO_LAYER_I;
}

}  // namespace

QKZ_MpaSegmentSrc::QKZ_MpaSegmentSrc(const std::string& name, const TimeCode& in, const TimeCode& out,
                                     const QKZ_TCFrameRate* rate, int32_t target)
    : QKZ_AudioSegmentSrc(name, in, out, rate, target) {}

QKZ_MpaSegmentSrc::QKZ_MpaSegmentSrc(const std::string& name, int type, const TimeCode& in, const TimeCode& out,
                                     const QKZ_TCFrameRate* rate, int32_t target)
    : QKZ_AudioSegmentSrc(name, type, in, out, rate, target) {}

QKZ_MpaSegmentSrc::~QKZ_MpaSegmentSrc() = default;

void QKZ_MpaSegmentSrc::release() {
    if (!warmedUp) return;
    QKZ_AudioSegmentSrc::release();
    // refLayer is kept: the next warmUp uses it again if the layer of its reference frame is still
    // the same.
    layer.reset();
}

bool QKZ_MpaSegmentSrc::warmUpAtVideoIn(const TimeCode& in, const QKZ_SplicePlacement& placement) {
    const bool ownPad = padWithSilence;
    padWithSilence = true;
    const bool warm = warmUpInsteadAt(in, placement);
    // hasSilenceTemplate can only be asked after the warm-up, which reads refFrame. A Layer III
    // input, for example, warms up but has no template, so the old setting comes back.
    if (!warm || !hasSilenceTemplate()) padWithSilence = ownPad;
    return warm;
}

bool QKZ_MpaSegmentSrc::hasSilenceTemplate() const {
    return warmedUp && refFrame.valid && (refFrame.layer == QKZ_AUDIO_LAYER_I || refFrame.layer == QKZ_AUDIO_LAYER_II);
}

void QKZ_MpaSegmentSrc::resetSilence() {
    // Clearing `made` forces the next silent frame to be coded anew, since a new warm-up may bring
    // another header or rate.
    for (SilentForm& form : silentForms) form.made = false;
    synthesizing = false;
    silentCount = 0;
    paddingFirst = true;
    paddingResidue = 0.0f;
}

void QKZ_MpaSegmentSrc::startSilence(int64_t origin, int index) {
    synthesizing = true;
    silenceStart = origin;
    silentCount = index;
}

// Keeps the remainder of the frame-length division as a debt and pays it with a padded frame
// whenever it drops below zero. Layer II at 192000 bit/s and 44100 Hz has 27648000 % 44100 =
// 41400: the first call answers false, the second goes to -41400, adds 44100 and answers true with
// 2700 left. At 48000 Hz the remainder is 0 and no frame is padded. Each call advances the state,
// so call it exactly once per silent frame.
bool QKZ_MpaSegmentSrc::needsPadding(const QKZ_MpaFrame& f) {
    if (paddingFirst) {
        paddingFirst = false;
        paddingResidue = 0.0f;
        return false;
    }
    const int64_t r = f.bitRateOverridden ? f.newBitRate : f.bitRate();
    const int64_t freq = f.samplingFreq();
    if (r <= 0 || freq <= 0) return false;
    // The slot products of the frame-length table: Layer I counts 4-byte slots.
    int64_t p = 144 * r;
    if (f.layer == QKZ_AUDIO_LAYER_I)
        p = 12 * r;
    else if (f.layer == QKZ_AUDIO_LAYER_III && f.id == 0)
        p = 72 * r;
    paddingResidue -= float(p % freq);
    if (paddingResidue < 0.0f) {
        paddingResidue += float(freq);
        return true;
    }
    return false;
}

void QKZ_MpaSegmentSrc::noteHeader(const QKZ_MpaFrame& f) {
    // Rebuilds the 32-bit header word: sync bits on top, id at bit 19, layer at 17, protection at
    // 16, the rest from headerBits. With id 1, layer 2 and protection 1 the upper half is 0xFFFD.
    lastHeader = 0xFFF00000u | uint32_t(f.id & 1) << 19 | uint32_t(f.layer & 3) << 17 |
                 uint32_t(f.protectionBit & 1) << 16 | f.headerBits;
}

bool QKZ_MpaSegmentSrc::frameStartsHere() { return mpegFrameStartsHere(); }

bool QKZ_MpaSegmentSrc::placed() {
    ++unitCount;
    unitWanted = false;
    // A unit that ends exactly on endLimit still counts as inside. One that ends later has already
    // raised unitCount when false is returned.
    return unitPTS + unitTicksInt <= endLimit;
}

bool QKZ_MpaSegmentSrc::writeSilentFrame(QKZ_MpaFrame& f, std::unique_ptr<QKZ_AudioLayer>& coder, const char* cls) {
    if (!coder) coder = QKZ_AudioLayer::create(&f);
    if (!coder || !f.valid) {
        QKZ_PUSH_ERROR("AudioFrame used by BlankMpaSegSrc has not been initialized properly", cls, "fill");
        return false;
    }
    // 0x0200 is the header's padding bit. It is set before the length is taken, because a padded
    // frame is one slot longer.
    f.headerBits = uint16_t((f.headerBits & ~0x0200u) | (needsPadding(f) ? 0x0200u : 0u));
    const int32_t bytes = f.headerLength() + f.newDataLength();
    if (!ensureCapacity(bytes, kMaxFrameBytes)) {
        QKZ_PUSH_ERROR("Illegal data length in audio stream.", cls, "fill");
        return false;
    }
    // Every silent frame of one header is the same: it is coded once and copied after.
    SilentForm& form = silentForms[(f.headerBits >> 9) & 1];
    // The form is chosen by the padding bit alone, so the key guards against any other header
    // change, such as a new bit rate.
    const uint32_t key = uint32_t(f.secondByte()) << 16 | f.headerLowBits();
    if (!form.made || form.key != key || form.size != bytes) {
        // The form is filled in only after coding succeeds, so a failure never marks a
        // half-written frame as reusable.
        if (!codeSilentFrame(f, *coder, cls)) return false;
        form.made = true;
        form.key = key;
        form.crc = f.crc;
        form.size = bytes;
        std::memcpy(form.bytes.data(), unitBuffer.get(), size_t(bytes));
    } else {
        std::memcpy(unitBuffer.get(), form.bytes.data(), size_t(bytes));
        // Clears the tail so that a copied frame leaves the same buffer contents as
        // codeSilentFrame, which zeroes all of it first.
        std::memset(unitBuffer.get() + bytes, 0, size_t(unitCapacity - bytes));
        f.crc = form.crc;
    }
    unitSize = bytes;
    // The stamp comes from the whole frame count, not from adding unitTicksInt each time: 1152
    // samples at 44100 Hz last about 2351.02 ticks, and a dropped fraction would add up to a tick
    // in some 49 frames.
    unitPTS = silenceStart + gridTicks(silentCount);
    ++silentCount;
    return true;
}

bool QKZ_MpaSegmentSrc::codeSilentFrame(QKZ_MpaFrame& f, QKZ_AudioLayer& coder, const char* cls) {
    QKZ_MemWtBS& w = *unitWriter;
    w.rewind();
    std::memset(unitBuffer.get(), 0, size_t(unitCapacity));
    f.write(w);
    if (coder.writeSideInfo(w, true) < 0 || coder.writeMainData(w, true) < 0) return false;
    w.alignByte();
    // Taken before the rewind below, so that it speaks for the whole frame and not for the header
    // written a second time.
    const bool overflow = w.overflowed();
    // The CRC word writeSideInfo computed goes into the header written first.
    if (f.protectionBit == 0) {
        w.rewind();
        f.write(w);
    }
    if (overflow) {
        QKZ_PUSH_ERROR("Illegal data length in audio stream.", cls, "fill");
        return false;
    }
    return true;
}

void QKZ_MpaSegmentSrc::passSilenceBefore(int64_t limit) {
    if (!synthesizing) return;
    // Silent frames that the skip to the start would write only to pass them over (an input
    // whose sound ends long before the span, or a damaged stamp, can ask for hours of them):
    // counted on the grid, each with its padding decision, so that the frames after come out
    // as they would; the last of them is still written.
    int64_t at = silenceStart + gridTicks(silentCount);
    while (at + unitTicksInt <= endLimit) {
        const int64_t next = silenceStart + gridTicks(int64_t(silentCount) + 1);
        // Stops at the frame whose successor reaches the limit. With silence from 0, 2160 ticks a
        // frame and a limit of 5000, the frames at 0 and 2160 are counted here and the one at 4320
        // is left for writeSilentFrame. The second test keeps silentCount from overflowing.
        if (next >= limit || silentCount == std::numeric_limits<int>::max()) break;
        needsPadding(refFrame);
        ++silentCount;
        ++unitCount;
        unitPTS = at;
        at = next;
    }
}

int QKZ_MpaSegmentSrc::takeFrame(const QKZ_Offset& loc) {
    QKZ_AudRdBS& bs = *audioBS;
    frame.offset = loc;
    const int hdr = frame.read(bs);
    // An unreadable header counts as the end of the input, not as a failure, so fill may go on
    // with silence.
    if (hdr < 0) return 0;
    noteHeader(frame);
    const int32_t length = frame.dataLength();
    if (length <= hdr || length > kMaxFrameBytes) {
        QKZ_PUSH_ERROR("Illegal data length in audio stream.", kClass, "fill");
        return -1;
    }
    // Frames before the span are only stepped over: nothing is re-coded for them.
    const bool rewrite = (bitRateChanged || transitionType != 0) && unitPTS >= startLimit &&
                         frame.layer != QKZ_AUDIO_LAYER_III;
    // Layer III frames take this copying path even when a new bit rate or a transition is set.
    if (!rewrite) {
        if (!ensureCapacity(length, kMaxFrameBytes)) {
            QKZ_PUSH_ERROR("Illegal data length in audio stream.", kClass, "fill");
            return -1;
        }
        // Follows an input whose bit rate varies from frame to frame; a rate that is not positive
        // leaves the last known one.
        if (!bitRateChanged && frame.bitRate() != sourceBitRate && frame.bitRate() > 0) sourceBitRate = frame.bitRate();
        uint8_t* out = unitBuffer.get();
        // The reader already stands past the header, so those bytes are rebuilt from the parsed
        // fields and only the body is read. A header length of 6 means a CRC word follows the four
        // header bytes.
        out[0] = 0xFF;
        out[1] = frame.secondByte();
        out[2] = uint8_t(frame.headerBits >> 8);
        out[3] = uint8_t(frame.headerBits);
        if (hdr == 6) {
            out[4] = uint8_t(frame.crc >> 8);
            out[5] = uint8_t(frame.crc);
        }
        // A frame cut off by the end of the input gives 0, which lets fill put silence in its
        // slot.
        if (bs.getBytes(out + hdr, length - hdr) < length - hdr) return 0;
        unitSize = length;
        return 1;
    }
    if (!layer || layer->format() != frame.layer) layer = QKZ_AudioLayer::create(&frame);
    {
        QKZ_ErrorMark mark;
        layer->readSideInfo(bs);
        layer->readMainData(bs);
        if (mark.failed()) {
            // The frame is written silent; the edit goes on.
            mark.discard();
            QKZ_PUSH_WARNING_DETAIL("Broken MPEG.",
                                    "the audio frame at byte " + std::to_string(loc.position()) +
                                        " could not be decoded and is written silent",
                                    kClass, "fill");
        }
    }
    if (bitRateChanged) {
        // The new rate is set only after decoding, since the samples had to be read by the source
        // rate's bit allocation.
        frame.setBitRate(targetBitRate);
        layer->setSubbandRange(0, 31);
    }
    if (transitionType == kFadeIn || transitionType == kFadeOut) {
        const int64_t span = endPTS - startPTS;
        double gain = 1.0;
        if (span > 0) {
            // One gain serves the whole frame, taken at its start. A quarter into the span, a
            // fade-in scales by 0.25 and a fade-out by 0.75; the clamp holds frames that start
            // outside the span to 0 or 1.
            const double at = double(unitPTS - startPTS) / double(span);
            gain = std::clamp(transitionType == kFadeOut ? 1.0 - at : at, 0.0, 1.0);
        }
        layer->scaleSamples(gain);
    }
    const int32_t bytes = frame.headerLength() + frame.newDataLength();
    if (!ensureCapacity(bytes, kMaxFrameBytes)) {
        QKZ_PUSH_ERROR("Illegal data length in audio stream.", kClass, "fill");
        return -1;
    }
    QKZ_MemWtBS& w = *unitWriter;
    w.rewind();
    std::memset(unitBuffer.get(), 0, size_t(unitCapacity));
    frame.write(w);
    if (layer->writeSideInfo(w, false) < 0 || layer->writeMainData(w, false) < 0) return -1;
    w.alignByte();
    const bool overflow = w.overflowed();
    if (frame.protectionBit == 0) {
        // The header is written again because its CRC word is known only once writeSideInfo has
        // run.
        w.rewind();
        frame.write(w);
    }
    if (overflow) {
        QKZ_PUSH_ERROR("Illegal data length in audio stream.", kClass, "fill");
        return -1;
    }
    unitSize = bytes;
    return 1;
}

bool QKZ_MpaSegmentSrc::fill() {
    // Zero from fillStart ends the call with success, a negative value ends it with failure, and
    // only a positive one goes on to produce a unit.
    if (const int start = fillStart(); start <= 0) return start == 0;
    if (synthesizing) {
        if (!writeSilentFrame(refFrame, refLayer, kClass)) return false;
        return placed();
    }
    const int64_t previous = unitPTS;
    QKZ_Offset loc;
    int taken = 0;
    bool joint = false;
    for (;;) {
        loc = nextFrame(kClass);
        taken = loc.isNull() ? 0 : takeFrame(loc);
        // Remembered across the loop, because a later frame may no longer be the one marked as
        // following the joint.
        joint = joint || unitAfterJoint;
        if (taken <= 0 || !joint || unitPTS > previous) break;
        // Past a joint, sound of the piece before that the unit before already covers: the
        // units never go back in time.
        frameDone();
    }
    unitAfterJoint = joint;
    if (taken < 0) return false;
    if (taken > 0) {
        frameDone();
        return placed();
    }
    if (joint && unitPTS <= previous) {
        // The silence follows the last unit delivered, not a frame stepped over.
        unitPTS = previous;
        loc = qkzNullOffset;
    }
    // The end of the input: silence up to OUT when asked for; the first silent frame takes the
    // slot of a frame cut short, else the slot after the last frame.
    if (!padWithSilence || !hasSilenceTemplate()) return false;
    // A position with nothing taken from it means that a frame began there but could not be read
    // whole.
    const bool cutShort = !loc.isNull();
    // Elementary input counts from firstPTS: with frameIndex 41, silence starts at slot 41 if that
    // frame was cut short, else at 42. Other input counts from the last stamp, by 0 or 1 frames.
    if (elementary)
        startSilence(firstPTS, int(frameIndex + (cutShort ? 0 : 1)));
    else
        startSilence(unitPTS, cutShort ? 0 : 1);
    if (!writeSilentFrame(refFrame, refLayer, kClass)) return false;
    return placed();
}

bool QKZ_MpaSegmentSrc::warmUp() {
    if (warmedUp) return true;
    QKZ_ErrorMark mark;
    resetSilence();
    if (!openAndReadParams([this] { return std::make_unique<QKZ_MpaRdBS>(openName, -0xC0); }, kClass,
                           "an MPEG audio bitstream", "audio stream", hasMpegLayer))
        return false;
    const QKZ_AudioParams params = audioParams;
    // A target of zero or less means keeping the source's rate.
    if (targetBitRate <= 0) targetBitRate = sourceBitRate;
    bitRateChanged = targetBitRate != sourceBitRate;

    audioBS->rewind();
    const QKZ_Offset first = audioBS->findNextFrame(0, QKZ_AudRdBS::kNotGiven);
    if (first.isNull() || audioBS->seek2(first) != 0 || refFrame.read(*audioBS) < 0) {
        dropStreams();
        return false;
    }
    refFrame.offset = first;
    frame.copyHeader(refFrame);
    firstFramePos = first.position();
    if ((bitRateChanged || transitionType != 0) && !layer) layer = QKZ_AudioLayer::create(&frame);
    // Made now so that the switch to silence allocates nothing.
    if (!refLayer || refLayer->format() != refFrame.layer) refLayer = QKZ_AudioLayer::create(&refFrame);
    if (bitRateChanged) {
        refFrame.setBitRate(targetBitRate);
        frame.setBitRate(targetBitRate);
        if (layer) layer->setSubbandRange(0, 31);
        if (refLayer) refLayer->setSubbandRange(0, 31);
    }
    // The rate is read back from the header because that is what gets written; if it turns out
    // equal to the source's, frames need no new coding for it.
    targetBitRate = refFrame.bitRateOverridden ? refFrame.newBitRate : refFrame.bitRate();
    if (targetBitRate == sourceBitRate) bitRateChanged = false;
    if (bitRateChanged)
        log.write(openName + ": changing audio bitrate from " + std::to_string(sourceBitRate) + " to " +
                      std::to_string(targetBitRate),
                  0);
    const int samples = QKZ_MpaFrame::frameSize(params);
    if (samples <= 0) {
        dropStreams();
        return false;
    }
    setFrameGrid(samples, params.samplingFreq);
    // For 1152 samples at 192000 bit/s and 48000 Hz this gives 576 bytes.
    meanFrameBytes = double(samples) * double(sourceBitRate) / (8.0 * double(params.samplingFreq));
    // Room for the larger of the rewritten and the copied form of the first frame.
    ensureCapacity(std::max(refFrame.headerLength() + refFrame.newDataLength(), refFrame.dataLength()),
                   kMaxFrameBytes);
    // Finding the reference frame moved the reader, so it goes back to the start before delivery
    // begins.
    audioBS->rewind();
    if (bitRateChanged) audioParams.bitRate = targetBitRate;
    setSrcIn(srcIn);
    setSrcOut(srcOut);

    if (!startSpan(kClass, mark)) return false;
    bool ok = fillToStart(false);
    if (!ok && !mark.failed()) {
        // No frame of the input in the span: silence from the grid slot in which IN falls.
        const int64_t perFrame = int64_t(frameSamples) * 90000;
        // Rounds down to the slot that holds startPTS: 10000 ticks at 48000 Hz with 1152 samples
        // give 480000000 / 103680000, so slot 4, which starts at 8640. A negative start uses slot
        // 0.
        const int64_t slot = startPTS >= 0 ? startPTS * frameFrequency / perFrame : 0;
        startSilence(0, int(slot));
        requestUnit();
        // Layer III has no silent form here, so such an input fails the warm-up instead.
        ok = refFrame.layer != QKZ_AUDIO_LAYER_III && writeSilentFrame(refFrame, refLayer, kClass) && placed();
        if (!ok) {
            QKZ_PUSH_ERROR("Failed to find audio Src IN position in file " + getFileName() + " while search for audio.",
                           kClass, "warmUp");
            release();
            return false;
        }
    }
    // Any error recorded since the mark was set fails the warm-up, even if a unit was delivered.
    if (mark.failed()) {
        release();
        return false;
    }
    return true;
}
