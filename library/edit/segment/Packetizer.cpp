/*
 * Holds the state and timing arithmetic that concrete packetizers build on. Two records follow the
 * video: the walk accumulates bytes over the pictures into the lowest sufficient rate, while the
 * schedule keeps only the newest picture, for videoDueBySchedule to compare with videoBytes.
 * Headers go through stage(), which calls growStaging and serialises again when they overflow.
 */
#include "edit/segment/Packetizer.h"

#include <algorithm>

#include "kernel/ErrorStack.h"
#include "kernel/Saturate.h"

namespace {

// Headers larger than this are not headers: a GOP header with a gigabyte of user data.
constexpr uint32_t kMaxStagingBytes = 1u << 30;

}  // namespace

// The area is declared before the writer that points into it, so it is built first and destroyed
// last.
QKZ_Packetizer::QKZ_Packetizer(int32_t format, QKZ_RawWtBS* out)
    : out(out),
      format(format),
      stagingArea(std::make_unique_for_overwrite<uint8_t[]>(kStagingBytes)),
      stagingSize(kStagingBytes),
      staging(std::make_unique<QKZ_MemWtBS>(stagingArea.get(), kStagingBytes)) {}

QKZ_Packetizer::~QKZ_Packetizer() = default;

int32_t QKZ_Packetizer::videoStartOffset() { return 0; }

int32_t QKZ_Packetizer::audioStartOffset() { return 0; }

void QKZ_Packetizer::reset() {
    videoStreamId = 0xE0;
    audioStreamId = 0xC0;
    videoBitRate = 0;
    audioBitRate = 0;
    privateBitRate = 0;
    privateRatePadded = false;
    frameRate = kNtscFrameRate;
    multiplexRate = 0.0;
    progress = nullptr;
    progressInterval = 10;
    progressCount = 0;
    trShift = 0;
    videoPlan = QKZ_VideoPlan();
    videoESBytes = 0;
    videoBytes = 0;
    audioBytes = 0;
    privateBytes = 0;
    startTimeCode = TimeCode();
    startDropFrame = false;
    startFrame = 0;
    videoUnits = 0;
    audioUnits = 0;
    privateUnits = 0;
    videoStart = 0;
    lostPlaceTicks = 0;
    audioOffset = 0;
    privateOffset = 0;
    gopPictureBase = 0;
    state = 0;
    walkTimed = true;
    walkPictures = 0;
    walkBytes = 0;
    walkFirstDelay = 0.0;
    walkRate = 0.0;
    // With both flags false videoDueBySchedule returns early, so the other schedule fields can
    // keep old values.
    scheduleTimed = false;
    scheduleFillsBuffer = false;
}

void QKZ_Packetizer::noteVideoArrival(bool timed, int32_t delay, int64_t bytes, int64_t headerBytes, double period) {
    // One untimed picture ends the walk until reset().
    if (!timed) walkTimed = false;
    if (!walkTimed) return;
    // The first picture's delay counts from its own start code: the headers before it came earlier.
    if (walkPictures == 0) {
        walkFirstDelay = double(delay);
        headerBytes = 0;
    }
    walkBytes = qkz_num::saturatingAdd<int64_t>(walkBytes, bytes + headerBytes);
    const double decode = walkFirstDelay + double(walkPictures) * period;
    ++walkPictures;
    // Bytes x 8 bits x 90000 ticks a second: 45000 bytes due by tick 90000 need 360000 bit/s. A
    // decoding time of 0 would divide by zero, so it sets no rate.
    if (decode > 0.0) walkRate = std::max(walkRate, double(walkBytes) * 720000.0 / decode);
}

void QKZ_Packetizer::noteVideoSchedule(bool timed, int32_t delay, int64_t dts, int32_t headerBytes, int32_t bitRate,
                                       int64_t unitBytes) {
    scheduleTimed = timed && bitRate > 0;
    scheduleFillsBuffer = !timed && delay == 0xFFFF && bitRate > 0;
    // Bits a second to bytes a tick: 7200000 bit/s gives 10.
    scheduleRate = bitRate > 0 ? double(bitRate) / 720000.0 : 0.0;
    scheduleDts = double(dts);
    scheduleUnitEnd = double(videoBytes) + double(headerBytes) + double(unitBytes);
    if (!scheduleTimed) return;
    scheduleTime = double(dts) - double(delay);
    // The delay is measured to the end of the four-byte start code, hence the 4.
    scheduleBytes = double(videoBytes) + double(headerBytes) + 4.0;
}

void QKZ_Packetizer::computeStartFrame() { startFrame = startTimeCode.toFrames(frameRate); }

QKZ_OutputPicturePlace QKZ_Packetizer::nextPicturePlace() const {
    QKZ_OutputPicturePlace place;
    place.picture = videoUnits;
    place.startFrame = state == 1 ? startFrame : startTimeCode.toFrames(frameRate);
    place.frameRate = frameRate;
    place.dropFrame = startDropFrame;
    return place;
}

int64_t QKZ_Packetizer::unitTime(int32_t temporalReference, double unitTicks) const {
    const double pictures = double(int64_t(temporalReference) + gopPictureBase);
    // With gopPictureBase 12, reference 2 and 3003 ticks a picture, the result is videoStart +
    // 42042.
    return qkz_num::saturatingAdd(videoStart, qkz_num::toInt64(pictures * unitTicks));
}

bool QKZ_Packetizer::growStaging() {
    if (stagingSize >= kMaxStagingBytes) {
        QKZ_PUSH_ERROR("Internal error: header too large for the staging area.", "Packetizer", "stage");
        return false;
    }
    // Cannot overflow: sizes double from 8192 and the check above stops at 1 GiB. Staged bytes are
    // not copied, because stage() runs its writer again.
    const uint32_t bigger = stagingSize * 2;
    // The writer goes first: it points into the old area.
    staging.reset();
    stagingArea.reset(new uint8_t[bigger]);
    stagingSize = bigger;
    staging = std::make_unique<QKZ_MemWtBS>(stagingArea.get(), bigger);
    return true;
}
