/*
 * Opens its own bit stream on one MPEG video, checks the header facts and answers time and frame
 * questions from them. init fills the shared fields; getLastFrame then builds on getDuration,
 * which builds on the end time stamps and the frame period. readGOP0TimeCode and getFrameAtOffset
 * both move the shared stream, so each takes the mutex.
 */
#include "decode/mpeg/navigate/VidNavigator.h"

#include "kernel/ErrorStack.h"

#include <cmath>
#include <string>

namespace {

constexpr int kGOPCode = 0xB8;

}  // namespace

QKZ_VidNavigator::QKZ_VidNavigator(QKZ_VidRdBS* given) {
    if (given) init(*given);
}

QKZ_VidNavigator::~QKZ_VidNavigator() = default;

void QKZ_VidNavigator::init(QKZ_VidRdBS& given) {
    // Records already on the stack belong to the caller; videoOK compares against this depth so
    // that they do not count.
    const int depth = qkzErrors().size();
    videoStream = std::make_unique<QKZ_VidRdBS>(given, given.streamId());
    const std::string name = videoStream->getFileName();
    QKZ_VidInfo info;
    const int r = videoStream->getInfo(info, 0);
    if (r != 0) {
        // getInfo read a usable sequence header but met the end of the data before any GOP
        // header followed it.
        if (videoStream->getSequence().valid && info.isValid() == 0)
            QKZ_PUSH_ERROR("No GOP header in " + name + ": streams without group-of-pictures headers are not supported.",
                           "VidNavigator", "init");
        QKZ_PUSH_ERROR(name + " does not contain proper MPEG video.", "VidNavigator", "init");
        return;
    }
    // QKZ_Sequence::getFrameRate guesses a rate for the reserved codes; a navigator would then
    // count time on a rate the stream never stated.
    const int code = info.sequence.frame_rate_code;
    if (code < 1 || code > 8 || !(info.frameRate > 0.0f && std::isfinite(info.frameRate))) {
        QKZ_PUSH_ERROR_DETAIL(name + " does not contain proper MPEG video.",
                              "Frame rate code " + std::to_string(code) + " is not a legal frame rate.", "VidNavigator",
                              "init");
        return;
    }
    // Reached only after the checks pass: an early return leaves framePeriod 0 and videoOK false,
    // although videoStream is set.
    vidInfo = info;
    firstPTS = videoStream->getFirstPTS(0);
    gop0TimeCode = readGOP0TimeCode();
    // At 25 frames per second this gives 3600 ticks.
    framePeriod = 90000.0f / vidInfo.frameRate;
    videoOK = qkzErrors().sizeAtMost(depth);
}

TimeCode QKZ_VidNavigator::readGOP0TimeCode() {
    std::lock_guard<std::mutex> hold(mutex);
    QKZ_VidRdBS& bs = *videoStream;
    bs.rewind();
    int code;
    while ((code = bs.nextStartCode()) >= 0) {
        if (code != kGOPCode) continue;
        // Put back so that the offset names the start code's value byte, not the byte after it.
        bs.ungetByte(code);
        QKZ_GOP gop(0, -1, bs.getOffset());
        gop.read(bs);
        return gop.timeCode;
    }
    return TimeCode();
}

int QKZ_VidNavigator::getFrameAtOffset(int64_t position) {
    if (!videoStream) return -1;
    QKZ_Offset loc;
    int tr;
    {
        std::lock_guard<std::mutex> hold(mutex);
        const int depth = qkzErrors().size();
        int type = 0;
        loc = videoStream->findPrevPicture(type, position, 32768, 0);
        if (loc.isNull() || videoStream->getByte() < 0) {
            qkzErrors().truncate(depth);
            return -1;
        }
        tr = static_cast<int>(videoStream->getTemporalReference());
        const bool cut = videoStream->eof;
        // A failed lookup must leave no records, so the stack is cut back to its depth at entry.
        qkzErrors().truncate(depth);
        if (cut) return -1;
    }
    // Called after the lock is released: the mutex is not recursive, and an override that took it
    // again would deadlock.
    const int first = getGOPFrameAtOffset(loc.position());
    if (first < 0) return -1;
    return first + tr;
}

const QKZ_TimeStamp& QKZ_VidNavigator::getFirstPTS() const { return firstPTS; }

QKZ_TimeStamp QKZ_VidNavigator::getLastPTS() {
    if (!videoStream) return QKZ_TimeStamp(0);
    return videoStream->getLastPTS(0);
}

double QKZ_VidNavigator::getDuration() {
    if (!videoStream) return 0.0;
    const int64_t d = timeStampDiff(getLastPTS(), getFirstPTS());
    // With a difference of 356400 ticks and a period of 3600, this is 360000 / 90000 = 4 seconds.
    return double(d + static_cast<int64_t>(framePeriod)) * (1.0 / 90000.0);
}

int QKZ_VidNavigator::getLastFrame() {
    // The 0.01 keeps a product just under a whole number from losing a frame: 4 seconds at 25
    // gives 100.01, hence last frame 99.
    const double frames = getDuration() * double(vidInfo.frameRate) + 0.01;
    // A duration no clip can have (a broken last time stamp) counts as no frames.
    if (!(frames >= 0.0 && frames < 2147483647.0)) return -1;
    return static_cast<int>(frames) - 1;
}
