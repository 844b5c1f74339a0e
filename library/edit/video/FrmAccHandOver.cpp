// The buffer hand-over through a frame-accurate copy's re-coded head: after a coded span, the
// pictures re-coded in front of the first copied GOP are what is left to bring the buffer to
// the fullness that GOP was made for.
#include <algorithm>
#include <cstdio>

#include "edit/video/FrmAccVidSegSrc.h"

namespace {

constexpr int kGOPCode = 0xB8;
constexpr int kPictureCode = 0x00;
constexpr int kUserDataCode = 0xB2;
constexpr int kExtensionCode = 0xB5;
constexpr int kSequenceCode = 0xB3;
constexpr int kSequenceEndCode = 0xB7;

// Aimed a little above the copy's own delay: the copied GOP's headers arrive in front of its
// first picture, and a picture writer misses its target by a few per cent.
constexpr double kAimMarginTicks = 450.0;

// The reaction of TM5's types: a B picture is coded 1.4 times coarser than a P picture.
constexpr double kKp = 1.0;
constexpr double kKb = 1.4;

}  // namespace

int32_t QKZ_FrmAccVidSegSrc::nextGOPPictureDelay(int* pictures) {
    QKZ_VidRdBS& bs = *videoBS;
    const QKZ_Offset start = bs.getOffset();
    int32_t delay = -1;
    int code, passed = 0;
    while ((code = bs.nextStartCode()) >= 0 && code != kGOPCode)
        if (code == kPictureCode) ++passed;
    if (pictures) *pictures = passed;
    if (code == kGOPCode) {
        while ((code = bs.nextStartCode()) == kUserDataCode || code == kExtensionCode) {}
        if (code == kPictureCode) {
            bs.getBits(10);
            bs.getBits(3);
            delay = int32_t(bs.getBits(16));
        }
    }
    bs.seek2(start);
    return delay;
}

void QKZ_FrmAccVidSegSrc::aimHeadAtCopy() {
    headAimDelay = -1;
    // Only right behind a coded span; copies of another rule carry no delay of their own to
    // meet, and re-quantised copies are coded to the model's buffer as they go.
    if (!vbv || !vbv->codedSpanEnding() || requantise || vbrSource || variableDelays || vbv->isVBRMode() ||
        targetBitRate <= 0 || frameRate <= 0 || vbv->getMeasuredRate() <= 0)
        return;
    const int32_t own = nextGOPPictureDelay();
    if (own < 0 || own >= QKZ_VBVCalculator::kVbrModeDelay) return;
    // Never more than the buffer holds at the output's rate.
    const int bufferBytes = vbv->getBufferSizeCode() * 2048;
    const double most = (double(bufferBytes) - 4.0) * 8.0 * 90000.0 / double(vbv->getMeasuredRate());
    headAimDelay = int32_t(std::max(0.0, std::min(double(own) + kAimMarginTicks, most)));
    char line[200];
    std::snprintf(line, sizeof line, "Re-coded pictures of %s aim at vbv_delay %d for the copy after them (its own %d)",
                  openName.c_str(), headAimDelay, own);
    log.write(line, 1);
}

int QKZ_FrmAccVidSegSrc::aimedHeadTarget(int type, int target, int headers) const {
    const int left = planI + planP + planB;
    if (left <= 0) return target;
    // The pictures still to come, by the type each is coded as: the first delivered picture
    // becomes an I picture, and the source type of every other one stands.
    double nI = planI, nP = planP, nB = planB;
    const int sourceType = curPicture->picture_coding_type;
    double& current = sourceType == QKZ_PICTURE_I ? nI : sourceType == QKZ_PICTURE_P ? nP : nB;
    current -= 1.0;
    const QKZ_VideoRateController::State& rc = rateController->state();
    const double xI = std::max(rc.complexityI, 1.0), xP = std::max(rc.complexityP, 1.0),
                 xB = std::max(rc.complexityB, 1.0);
    const double own = type == QKZ_PICTURE_I ? xI : type == QKZ_PICTURE_P ? xP / kKp : xB / kKb;
    const double all = own + std::max(nI, 0.0) * xI + std::max(nP, 0.0) * xP / kKp + std::max(nB, 0.0) * xB / kKb;
    // The model's delay of this picture, and what the channel brings while the head is decoded.
    const double rate = double(vbv->getMeasuredRate());
    const double frame = 90000.0 / double(frameRate);
    const double spare = vbv->unclampedDelay() + double(left) * frame - double(headAimDelay);
    const double budget = spare * rate / 720000.0;
    const double floor = rate / (64.0 * double(frameRate));
    const double share = std::max(budget * own / all - double(headers), floor);
    return share < double(target) ? int(share) : target;
}

int32_t QKZ_FrmAccVidSegSrc::delayBehindRecodedHead(int passed) {
    int pictures = 0;
    const int32_t delay = nextGOPPictureDelay(&pictures);
    // The next GOP is copied only when the span reaches past its first frame.
    const int nextGOP = gopFirstFrame + passed + pictures;
    if (delay < 0 || delay >= QKZ_VBVCalculator::kVbrModeDelay || nextGOP >= frameOfTimeStamp(navigator, endPTS))
        return -1;
    return delay + headRefillTicks(passed, nextGOP);
}

int32_t QKZ_FrmAccVidSegSrc::headRefillTicks(int passed, int nextGOP) {
    const int32_t rate = targetBitRate > 0 ? targetBitRate : sourceBitRate;
    const int pictures = nextGOP - frameOfTimeStamp(navigator, startPTS);
    if (pictures <= 0 || rate <= 0 || frameRate <= 0) return 0;
    double bytes = double(recodedHeadBytes(passed));
    // Re-coded at the output's rate, the head costs what the source's pictures cost at its own.
    if (sourceBitRate > 0) bytes *= double(rate) / double(sourceBitRate);
    // The head is decoded over `pictures` periods while the channel brings the rate; what it
    // spends beyond that must stand in the buffer before it, on top of what the copy needs.
    const double ticks = bytes * 720000.0 / double(rate) - double(pictures) * 90000.0 / double(frameRate);
    return ticks > 0.0 ? int32_t(std::min(ticks + kAimMarginTicks, 65534.0)) : 0;
}

int64_t QKZ_FrmAccVidSegSrc::recodedHeadBytes(int passed) {
    QKZ_VidRdBS& bs = *videoBS;
    const QKZ_Offset start = bs.getOffset();
    const int inFrame = frameOfTimeStamp(navigator, startPTS);
    // A picture already read is the GOP's first, its I picture, and shown at or after IN (the
    // span then starts at the GOP).
    bool shown = passed > 0, intra = passed > 0;
    int64_t bytes = 0, head = 0, firstShown = -1, iBytes = -1;
    auto close = [&] {
        if (shown) {
            head += bytes;
            if (firstShown < 0) firstShown = bytes;
        }
        if (intra && iBytes < 0) iBytes = bytes;
        bytes = 0;
    };
    for (;;) {
        int64_t count = 0;
        const int code = bs.nextStartCodeCount(count);
        bytes += count;
        if (code < 0 || code == kGOPCode || code == kSequenceCode || code == kSequenceEndCode) break;
        if (code != kPictureCode) continue;
        close();
        const int tr = int(bs.getTemporalReference());
        const int type = int(bs.getBits(3));
        bs.alignToByte();
        shown = gopFirstFrame + tr >= inFrame;
        intra = type == QKZ_PICTURE_I;
    }
    close();
    bs.seek2(start);
    if (firstShown < 0) return 0;
    // The first picture the head delivers is coded as an I picture.
    return head + std::max<int64_t>(0, iBytes - firstShown);
}
