// The copy's pictures against the shared buffer model: the vbv_delay each is stamped with, the
// header bytes in front of it, and the zero stuffing (or, where the buffer waits, the bytes
// forgotten) that keeps the model from overflowing.
#include "edit/video/VideoSegmentSrc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decode/mpeg/video/PictureCodes.h"
#include "edit/video/VideoSegmentCodes.h"
#include "kernel/ErrorStack.h"

using namespace qkz_copy;

void QKZ_VideoSegmentSrc::warnShortHandOver(int sourceDelay) const {
    // Re-quantised copies are coded to the model's buffer; copies of another rule carry none.
    const int delay = plan.fillWaits() ? modelDelay : curPicture->vbv_delay;
    if (requantise || !copyRule.timed || vbv->isVBRMode() || sourceDelay == QKZ_VBVCalculator::kVariableDelay ||
        delay == QKZ_VBVCalculator::kVariableDelay || frameRate <= 0)
        return;
    // The copied pictures were made for the buffer their own delay states; a shorter one
    // empties the buffer under them by the difference, so a decoder may underflow.
    const double shortTicks = double(sourceDelay) - double(delay);
    if (shortTicks <= kHandOverSlack) return;
    TimeCode at;
    at.fromFrames(curPicture->number, frameRate, gop.timeCode.isDropFrame());
    char text[96];
    std::snprintf(text, sizeof text, "%.1f ms less (vbv_delay %d, the copy's own %d)", shortTicks / 90.0, delay,
                  sourceDelay);
    QKZ_PUSH_WARNING("The coded video before " + fileName + " time code " + at.toString() +
                         " leaves the decoder's buffer " + text + " than the copied pictures need; they may underflow.",
                     kClass, "copyFill");
}

int QKZ_VideoSegmentSrc::accountingSize() const {
    int size = unitSize;
    if (curPicture->picture_coding_type == QKZ_PICTURE_I || gopHeaderPending || seqHeaderPending) {
        if (gopHeaderPending) size += gopHeaderSize + userDataSize(gopUserData);
        if (seqHeaderPending) size += seqHeaderSize + userDataSize(seqUserData);
    }
    return size;
}

int QKZ_VideoSegmentSrc::delayAfterHeaders(int delay) const {
    int headers = 0;
    if (gopHeaderPending) headers += gopHeaderSize + userDataSize(gopUserData);
    if (seqHeaderPending) headers += seqHeaderSize + userDataSize(seqUserData);
    if (headers == 0 || !vbv || delay >= QKZ_VBVCalculator::kVbrModeDelay || vbv->getMeasuredRate() <= 0) return delay;
    // The model times a picture from its start code; the headers in front of it arrive first.
    const double ahead = double(headers) * 8.0 * 90000.0 / vbv->getMeasuredRate();
    return std::max(0, int(double(delay) - ahead));
}

void QKZ_VideoSegmentSrc::stampDelay(QKZ_Picture& picture, int delay) {
    modelDelay = delay;
    picture.vbv_delay = variableDelays() || plan.fillWaits() ? QKZ_VBVCalculator::kVariableDelay : delay;
    if (vbv && vbv->getCountedPictures() == 0) {
        int headers = 0;
        if (gopHeaderPending) headers += gopHeaderSize + userDataSize(gopUserData);
        if (seqHeaderPending) headers += seqHeaderSize + userDataSize(seqUserData);
        vbv->noteFirstStamp(picture.vbv_delay, headers);
    }
}

void QKZ_VideoSegmentSrc::padAgainstModelOverflow() {
    if (plan.fillWaits()) {
        // Nothing is stuffed: the model forgets what the buffer could not hold.
        if (copyRule.timed && modelDelay < QKZ_VBVCalculator::kVbrModeDelay) padCopyAgainstOverflow(0.0);
        return;
    }
    if (copyRule.retimed) {
        padCopyAgainstOverflow();
        return;
    }
    if (!copyRule.timed || variableDelays() || curPicture->vbv_delay >= QKZ_VBVCalculator::kVbrModeDelay) return;
    // No room kept: the model's fullness is the copy's own where the two agree, and a source
    // that runs its buffer full to the byte is then copied as it stands.
    padCopyAgainstOverflow(0.0);
}

void QKZ_VideoSegmentSrc::padCopyAgainstOverflow(double margin) {
    if (!vbv || vbv->isVBRMode() || vbv->getMeasuredRate() <= 0 || frameRate <= 0) return;
    // Byte k arrives k x 8 / rate after the start and picture n is decoded n periods after the
    // initial delay: what has arrived by the next picture's decoding time, less everything up
    // to the end of this one, is what the buffer holds then. The next picture's start code
    // must also arrive late enough for its vbv_delay to fit the field, which a buffer that
    // holds more than 0.728 s of the rate would not give.
    const double rate = vbv->getMeasuredRate();
    const double nextDecode =
        (double(vbv->getCountedPictures()) + 1.0) * 90000.0 / double(frameRate) + vbv->getInitialDelay();
    const double bufferBits = double(vbv->getBufferSizeCode()) * 16384.0;
    const double full = (nextDecode / 90000.0 * rate - bufferBits) / 8.0 + margin;
    const double ceiling = (nextDecode - kCopyDelayCeiling) / 90000.0 * rate / 8.0;
    const double neededBytes = std::max(full, ceiling);
    const double counted = double(vbv->getCountedBytes()) + accountingSize();
    if (neededBytes > counted && forgetOverflow(neededBytes - counted)) return;
    if (plan.fillWaits()) return;
    // The count runs to the end of the next picture's start code (what its delay is timed
    // from): the buffer holds what arrives after this picture's last byte, four bytes earlier.
    // A decoder decodes a little before the model (the first delay's whole ticks), by which
    // time part of those four bytes has not arrived: the rest is room the margin must cover.
    const double early = std::min(kStartCodeBytes, vbv->firstDecodeLag() * rate / 720000.0);
    const double room = std::max(margin, kStartCodeBytes - early);
    const double missing = std::max(full - margin + room, ceiling) - counted;
    if (!(missing > 0.0)) return;
    const int64_t size = int64_t(unitSize) + int64_t(std::ceil(missing));
    if (size > kMaxUnitCapacity) return;
    if (size > unitCapacity) {
        resizeUnitBuffer(int32_t(size), true);
        makeUnitWriter();
    }
    // Zero bytes behind the last slice are stuffing to every decoder.
    std::memset(unitBuffer.get() + unitSize, 0, size_t(size - unitSize));
    unitSize = int32_t(size);
}

bool QKZ_VideoSegmentSrc::forgetOverflow(double bytes) {
    if (!plan.fillWaits() || !vbv || !(bytes > 0.0)) return false;
    // The channel stops while the buffer is full: those bytes arrive later, after the picture.
    vbv->dropArrived(int64_t(std::ceil(bytes)));
    return true;
}
