#include "edit/segment/SegmentSrc.h"

#include <algorithm>
#include <cstring>

#include "kernel/FrameRate.h"
#include "kernel/Saturate.h"
#include "kernel/TimeStamp.h"

namespace {

bool hasRate(float rate) { return rate > 0.0f; }  // false for NaN too

}  // namespace

QKZ_SegmentSrc::QKZ_SegmentSrc(const TimeCode& in, const TimeCode& out, const QKZ_TCFrameRate* rate,
                               int32_t targetBitRate)
    : targetBitRate(targetBitRate), log(QKZ_StackLogHndle::create()), srcIn(in), srcOut(out) {
    if (rate) {
        frameRateSpec = *rate;
        if (rate->kind == 1) frameRate = rate->rate;
    }
    setSrcIn(in);
    setSrcOut(out);
}

QKZ_SegmentSrc::~QKZ_SegmentSrc() = default;

bool QKZ_SegmentSrc::isReady() { return true; }

void QKZ_SegmentSrc::requestUnit() { unitWanted = true; }

int64_t QKZ_SegmentSrc::inputPosition() { return 0; }

const std::string& QKZ_SegmentSrc::getFileName() {
    static const std::string none;
    return none;
}

void QKZ_SegmentSrc::setSrcIn(const TimeCode& in) { convertTimeCode(in, srcIn, startPTS, startLimit); }

void QKZ_SegmentSrc::setSrcOut(const TimeCode& out) { convertTimeCode(out, srcOut, endPTS, endLimit); }

void QKZ_SegmentSrc::setStartPTS(const int64_t& stamp) { convertStamp(stamp, srcIn, startPTS, startLimit); }

void QKZ_SegmentSrc::setEndPTS(const int64_t& stamp) { convertStamp(stamp, srcOut, endPTS, endLimit); }

// Not through TimeCode::toSeconds, which divides by the rate rounded to 1/1000 (29.97 for
// 30000/1001): that stamp drifts 0.003 ticks a frame from the stream's exact period and leaves the
// 50-tick tolerance after 17,000 frames. Whole frames times the exact period stay on the grid the
// pictures are stamped on.
void QKZ_SegmentSrc::convertTimeCode(const TimeCode& tc, TimeCode& point, int64_t& stamp, int64_t& limit) const {
    if (!hasRate(frameRate)) return;
    if (!relativeTimeCodes && tc < startTimeCode) {
        point = startTimeCode;
        stamp = firstPTS;
    } else {
        point = tc;
        int64_t frames = tc.toFrames(frameRate);
        if (!relativeTimeCodes) frames -= startTimeCode.toFrames(frameRate);
        stamp = qkz_num::saturatingAdd(firstPTS, qkz_time::framesToTicks(frames, frameRate));
    }
    limit = qkz_num::saturatingSub(stamp, kPtsTolerance);
}

void QKZ_SegmentSrc::convertStamp(int64_t value, TimeCode& point, int64_t& stamp, int64_t& limit) const {
    if (!hasRate(frameRate)) return;
    const int64_t sinceFirst = timeStampDiff(value, firstPTS);
    if (!relativeTimeCodes && sinceFirst < 0) {
        point = startTimeCode;
        stamp = firstPTS;
        limit = qkz_num::saturatingSub(firstPTS, kPtsTolerance);
        return;
    }
    stamp = value;
    limit = qkz_num::saturatingSub(value, kPtsTolerance);
    int64_t frames = qkz_time::ticksToFrames(sinceFirst, frameRate);
    if (!relativeTimeCodes) frames = qkz_num::saturatingAdd<int64_t>(frames, startTimeCode.toFrames(frameRate));
    const bool drop = point.isDropFrame();
    point.fromFrames(qkz_num::clampToInt32(frames), frameRate, drop);
}

void QKZ_SegmentSrc::resizeUnitBuffer(int32_t capacity, bool keepContent) {
    capacity = std::max<int32_t>(capacity, 1);
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[size_t(capacity)]());
    if (keepContent && unitBuffer) std::memcpy(fresh.get(), unitBuffer.get(), size_t(std::min(capacity, unitCapacity)));
    unitBuffer = std::move(fresh);
    unitCapacity = capacity;
}

void QKZ_SegmentSrc::replaceUnitBuffer(int32_t capacity) {
    capacity = std::max<int32_t>(capacity, 1);
    unitBuffer.reset();
    unitBuffer.reset(new uint8_t[size_t(capacity)]);
    unitCapacity = capacity;
}

bool QKZ_SplicePlacement::afterSplice(int64_t stamp, int64_t& before) const {
    if (!crossesSplice()) return true;
    const auto distance = [stamp](int64_t clock) {
        const int64_t d = timeStampDiff(QKZ_TimeStamp(foldTimeStamp(stamp)), QKZ_TimeStamp(foldTimeStamp(clock)));
        return d < 0 ? -d : d;
    };
    // The piece before runs on in small steps from where the search began; the first stamp
    // that lies nearer the new clock than that run is the piece after.
    if (before >= 0 && distance(clockAfter) < distance(before)) return true;
    before = stamp;
    return false;
}
