#include "edit/video/VBVCalculator.h"

#include <algorithm>
#include <cmath>

#include "kernel/Saturate.h"

QKZ_VBVCalculator::QKZ_VBVCalculator(int32_t bitRate, float frameRate, bool /*mpeg2*/)
    : bufferSizeCode(bitRate <= 1500000 ? 20 : bitRate <= 8000000 ? 112 : bitRate / 65536),
      bitRate(bitRate),
      measuredRate(bitRate),
      frameRate(frameRate) {}

bool QKZ_VBVCalculator::aSecondCounted() const {
    return countedPictures > 0 && double(countedPictures) > double(frameRate);
}

void QKZ_VBVCalculator::setVBR(bool on) {
    vbrMode = on;
    if (on) bufferSizeCode = bitRate / 65536;
    if (!aSecondCounted()) return;
    const double delivered = double(countedBytes) * 8.0 * double(frameRate) / countedPictures;
    measuredRate = qkz_num::toInt32(0.4 * delivered + 0.6 * measuredRate);
    countedPictures = 0;
    countedBytes = 0;
    previousBytes = 0;
}

void QKZ_VBVCalculator::updateRate() {
    if (!aSecondCounted()) return;
    const double delivered = double(countedBytes) * 8.0 * double(frameRate) / countedPictures;
    measuredRate = qkz_num::toInt32(0.6 * delivered + 0.4 * measuredRate);
}

int32_t QKZ_VBVCalculator::vbvDelay(bool variable) {
    if (variable) return kVariableDelay;
    if (vbrMode) return kVbrModeDelay;
    // Without a positive rate nothing can be timed: say "variable" rather than divide by zero.
    if (!(bitRate > 0 && measuredRate > 0 && frameRate > 0.0f && std::isfinite(frameRate))) return kVariableDelay;
    if (!delayDue) return lastDelay;

    if (countedBytes == 0 && initialDelay == 0.0) {
        // bufferSizeCode x 12288 bytes (three quarters of the buffer) exceeds 32 bits when
        // multiplied by 90000, hence the 64-bit division first and the double after.
        const int64_t bytes = int64_t(bufferSizeCode) * 98304 / 8;
        initialDelay = double(bytes) * 90000.0 / bitRate;
        if (initialDelay > kMaxInitialDelay) initialDelay = kMaxInitialDelay;
        countedBytes = 4;  // the picture's start code
        decodeTime = initialDelay;
    } else {
        // Picture n is decoded n frame periods after the first (n - 1 would decode pictures 0
        // and 1 at the same time and put every later delay one period short).
        decodeTime = countedPictures * 90000.0 / double(frameRate) + initialDelay;
    }

    const double delay = decodeTime - double(countedBytes) * 8.0 * 90000.0 / measuredRate;
    int32_t result;
    if (!(delay >= 1.0))
        result = 0;
    else if (delay > 65534.0)
        result = 65534;
    else
        result = int32_t(delay);
    lastDelay = result;
    delayDue = false;
    return result;
}

void QKZ_VBVCalculator::addPicture(int32_t bytes, int32_t moreBytes) {
    previousBytes = countedBytes;
    countedBytes = qkz_num::saturatingAdd<int64_t>(countedBytes, int64_t(bytes) + moreBytes);
    countedPictures = qkz_num::saturatingAdd<int32_t>(countedPictures, 1);
    delayDue = true;
}

void QKZ_VBVCalculator::undoPicture() {
    if (!delayDue || countedPictures <= 0) return;
    --countedPictures;
    countedBytes = previousBytes;
    delayDue = false;
}

void QKZ_VBVCalculator::dropArrived(int64_t bytes) {
    if (bytes <= 0) return;
    countedBytes = qkz_num::saturatingAdd<int64_t>(countedBytes, bytes);
    previousBytes = qkz_num::saturatingAdd<int64_t>(previousBytes, bytes);
    delayDue = true;
}

double QKZ_VBVCalculator::unclampedDelay() const {
    if (!(measuredRate > 0) || initialDelay == 0.0) return 0.0;
    return decodeTime - double(countedBytes) * 8.0 * 90000.0 / measuredRate;
}

void QKZ_VBVCalculator::noteFirstStamp(int32_t stamped, int32_t headerBytes) {
    if (countedPictures != 0 || initialDelay == 0.0 || !(measuredRate > 0) || stamped >= kVbrModeDelay) return;
    const double arrival = (double(headerBytes) + 4.0) * 8.0 * 90000.0 / measuredRate;
    decodeLag = std::clamp(initialDelay - arrival - double(stamped), 0.0, 2.0);
}
