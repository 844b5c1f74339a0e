// The buffer at a copy's seams: what a copy needs from the coded span in front of it (the
// vbv_delay its first picture was made with, read ahead of the copy's own warm-up), and the
// stuffing a copy slower than the output's rate needs so as not to overflow the buffer.
#include "edit/video/VideoSegmentSrc.h"

#include <algorithm>
#include <cmath>

#include "kernel/ErrorStack.h"

namespace {

constexpr int kPictureCode = 0x00;

}  // namespace

int32_t QKZ_VideoSegmentSrc::firstCopiedDelay() {
    // Only before the editor's models are handed over: the look-ahead warms up on models of
    // its own and leaves nothing behind that the real warm-up would see.
    lookAheadAtLeast = false;
    if (warmedUp || openName.empty() || rateController || vbv) return -1;
    QKZ_ErrorMark errors, warnings(qkzWarnings());
    int32_t delay = -1;
    // The copying warm-up alone: it positions the stream behind the GOP header that holds IN
    // and decodes nothing.
    if (QKZ_VideoSegmentSrc::warmUp()) {
        QKZ_VidRdBS& bs = *videoBS;
        // A copy of the pictures as they stand from IN at the start of a GOP whose I picture is
        // shown first. Re-quantised copies are coded to the model's buffer; a span from any
        // other picture (B pictures an open GOP shows before its I picture included) starts
        // with re-coded pictures, and the picture that needs the delay is the first one copied
        // behind them; variable-rate pictures carry no delay.
        const bool fromGOPStart = frameOfTimeStamp(navigator, startPTS) == gopFirstFrame;
        if (!requantise && copyRule.timed && !fromGOPStart) {
            delay = delayBehindRecodedHead(0);
        } else if (!requantise && copyRule.timed && bs.nextStartCode() == kPictureCode) {
            QKZ_Picture first;
            bs.ungetByte(kPictureCode);
            QKZ_ErrorMark mark;
            first.read(bs);
            if (!mark.failed() && first.valid && first.picture_coding_type == QKZ_PICTURE_I &&
                first.temporal_reference == 0 && first.vbv_delay != QKZ_VBVCalculator::kVariableDelay)
                delay = first.vbv_delay;
            else if (!mark.failed() && first.valid)
                delay = delayBehindRecodedHead(1);
        }
    }
    release();
    // The navigator reads through the stream the release closed; the warm-up makes a new one.
    navigator = QKZ_VidNavHndle();
    errors.discard();
    warnings.discard();
    return delay;
}

int32_t QKZ_VideoSegmentSrc::delayBehindRecodedHead(int /*passed*/) { return -1; }

int QKZ_VideoSegmentSrc::paddedSize(int copied, int target, int headers, int bound) const {
    const int old = std::min(target, std::max(copied, bound));
    if (!vbv || !copyRule.timed || variableDelays() || vbv->isVBRMode() || vbv->getMeasuredRate() <= 0 || frameRate <= 0 ||
        boundingDelay(*curPicture) == QKZ_VBVCalculator::kVariableDelay)
        return old;
    // The buffer holds the bytes that arrive between a picture's decoding and the next one's;
    // what it cannot hold must leave with this picture. A unit of room is kept against the
    // model's rounding.
    const double rate = double(vbv->getMeasuredRate());
    const double full = double(vbv->getBufferSizeCode()) * 2048.0 - 2048.0;
    const double next = vbv->unclampedDelay() + 90000.0 / double(frameRate);
    const double excess = next * rate / 720000.0 - full;
    const double needed = std::ceil(excess) - double(headers);
    if (!(needed > double(copied))) return copied;
    return int(std::min(needed, double(std::max(copied, bound))));
}
