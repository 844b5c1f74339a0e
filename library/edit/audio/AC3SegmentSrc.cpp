/*
 * Delivers the AC-3 frames of a span one per fill, replacing damaged ones where it can. warmUp
 * opens the stream, takes the frame duration from the first frame, seeks near IN and fills until
 * the start is reached. Each fill goes through readFrame, where the base's nextFrame finds and
 * stamps a frame before its bytes are copied into the unit buffer and checked. The base keeps the
 * position, header and stamp state between fills, so frameDone must follow each frame read.
 */
#include "edit/audio/AC3SegmentSrc.h"

#include <algorithm>

#include "decode/mpeg/audio/AC3RdBS.h"
#include "kernel/ErrorStack.h"
#include "kernel/TimeCode.h"
#include "kernel/TimeStamp.h"

namespace {

const char kClass[] = "AC3SegmentSrc";

// The frame's check: the CRC-16 (x^16 + x^15 + x^2 + 1) of everything after the sync word is
// zero for a whole frame, both CRC words included.
bool frameChecksOut(const uint8_t* frame, int length) {
    // Bits above the sixteenth pile up during the shifts; they do no harm, as only bit 15 is
    // tested and the return masks the rest away.
    uint32_t crc = 0;
    for (int i = 2; i < length; ++i) {
        crc ^= uint32_t(frame[i]) << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) : (crc << 1);
    }
    return (crc & 0xFFFF) == 0;
}

bool anyParams(const QKZ_AudioParams&) { return true; }

QKZ_TCFrameRate rateRecord(float rate) {
    if (rate < 0.0f) return QKZ_TCFrameRate();
    QKZ_TCFrameRate record(rate, true);
    return record;
}

}  // namespace

QKZ_AC3SegmentSrc::QKZ_AC3SegmentSrc(const std::string& name, const TimeCode& in, const TimeCode& out, float rate)
    : QKZ_AudioSegmentSrc(name, in, out, nullptr, 0) {
    frameRateSpec = rateRecord(rate);
    // The base constructor was given no rate, so the rate is set here; otherwise it is settled
    // when the stream is opened.
    if (frameRateSpec.kind == 1) frameRate = frameRateSpec.rate;
}

QKZ_AC3SegmentSrc::~QKZ_AC3SegmentSrc() = default;

bool QKZ_AC3SegmentSrc::frameStartsHere() {
    // The sync word, the two CRC bytes, then the sampling and frame size codes.
    uint8_t b[5];
    if (!peekBytes(b, 5)) return false;
    // A sync word, the sampling code of the frame before and a frame size code of the table.
    const int code = b[4];
    // Only the two sampling bits are compared, so the frame size may change between frames: a code
    // byte of 0x54 has sampling code 1 and fits only after a frame that had 1.
    return b[0] == 0x0B && b[1] == 0x77 && uint32_t(code >> 6) == (lastHeader & 3) &&
           QKZ_AC3RdBS::frameLengthFromCode(code) > 0;
}

bool QKZ_AC3SegmentSrc::fill() {
    // A start of 0 means the current unit has not been used up yet, and the fill succeeds without
    // reading.
    if (const int start = fillStart(); start <= 0) return start == 0;
    const int64_t previous = unitPTS;
    bool joint = false;
    for (;;) {
        if (!readFrame()) return false;
        // Stamping resets unitAfterJoint for each frame, so the joint is remembered here. With the
        // last unit at 9000 and frames of 2880 ticks, frames at 5000 and 7880 are passed over and
        // the one at 10760 is delivered, still marked as following the joint.
        joint = joint || unitAfterJoint;
        if (!joint || unitPTS > previous) break;
        // Past a joint, sound of the piece before that the unit before already covers: the
        // units never go back in time.
    }
    unitAfterJoint = joint;
    ++unitCount;
    unitWanted = false;
    return true;
}

bool QKZ_AC3SegmentSrc::readFrame() {
    const QKZ_Offset loc = nextFrame(kClass);
    if (loc.isNull()) return false;
    QKZ_AudRdBS& bs = *audioBS;
    frame.offset = loc;
    if (frame.read(bs) < 0) return false;
    // The top bit keeps lastHeader from being 0 when the sampling code is 0, since nextFrame takes
    // 0 to mean that no frame has been read.
    lastHeader = 0x80000000u | uint32_t(frame.fscod & 3);
    const int32_t length = frame.dataLength();
    if (length <= 5 || !ensureCapacity(length, kMaxFrameBytes)) {
        QKZ_PUSH_ERROR("Illegal data length in audio stream.", kClass, "fill");
        return false;
    }
    // Fetched after ensureCapacity, which may replace both the buffer and its writer.
    QKZ_MemWtBS& w = *unitWriter;
    w.rewind();
    frame.write(w);
    // The header, already consumed by frame.read, was written back as the first five bytes; the
    // rest goes behind it. A frame cut short by the end of input is not delivered.
    if (bs.getBytes(unitBuffer.get() + 5, length - 5) < length - 5) return false;
    if (!frameChecksOut(unitBuffer.get(), length)) concealDamagedFrame(loc.position());
    else lastGoodFrame.assign(unitBuffer.get(), unitBuffer.get() + length);
    frameDone();
    unitSize = length;
    return true;
}

void QKZ_AC3SegmentSrc::concealDamagedFrame(int64_t position) {
    const int length = frame.dataLength();
    // The lengths must match because readFrame sets unitSize from the damaged frame's header.
    // Before any good frame the saved one is empty, so nothing is repeated.
    const bool repeat = int(lastGoodFrame.size()) == length;
    if (repeat) std::copy(lastGoodFrame.begin(), lastGoodFrame.end(), unitBuffer.get());
    TimeCode at;
    const float rate = frameRate > 0.0f ? frameRate : 25.0f;
    at.fromSeconds(double(unitPTS - firstPTS) / 90000.0, rate, rate > 29.9f && rate < 30.0f);
    QKZ_PUSH_WARNING(getFileName() + " is damaged near byte " + std::to_string(position) + " (time code " +
                         at.toString() + "): an AC-3 frame fails its check; " +
                         (repeat ? "the frame before it is played again" : "it is copied as it arrived") + ".",
                     kClass, "fill");
}

bool QKZ_AC3SegmentSrc::warmUp() {
    if (warmedUp) return true;
    QKZ_ErrorMark mark;
    if (!openAndReadParams([this] { return std::make_unique<QKZ_AC3RdBS>(openName, QKZ_AC3RdBS::kFirstSubstream); },
                           kClass, "an AC-3 bitstream", "AC-3 stream", anyParams))
        return false;
    targetBitRate = sourceBitRate;
    bitRateChanged = false;
    audioBS->rewind();
    const QKZ_Offset first = audioBS->findNextFrame(0, QKZ_AudRdBS::kNotGiven);
    if (first.isNull() || audioBS->seek2(first) != 0 || frame.read(*audioBS) < 0 || frame.dataLength() <= 5 ||
        frame.samplingFreq() <= 0) {
        // release would do nothing here, as warmedUp is not set yet.
        dropStreams();
        return false;
    }
    firstFramePos = first.position();
    // 1536 samples last 2880 ticks at 48 kHz; at 44.1 kHz they last about 3134.7, which is why
    // stamps are counted on a grid and not by adding whole ticks.
    setFrameGrid(1536, frame.samplingFreq());
    meanFrameBytes = double(frame.dataLength());
    ensureCapacity(frame.dataLength(), kMaxFrameBytes);
    // Kept at the largest frame, so that fills never allocate, whatever rate a frame has.
    lastGoodFrame.reserve(kMaxFrameBytes);
    audioBS->rewind();
    setSrcIn(srcIn);
    setSrcOut(srcOut);

    if (!startSpan(kClass, mark)) return false;
    // warmedUp has to be set by now, or fill would enter warmUp again through fillStart. The
    // argument also ends the search once a unit passes the end limit.
    const bool ok = fillToStart(true);
    if (!ok || mark.failed()) {
        if (!mark.failed())
            QKZ_PUSH_ERROR("Failed to find audio Src IN position in file " + getFileName() + " while search for audio.",
                           kClass, "warmUp");
        release();
        return false;
    }
    return true;
}
