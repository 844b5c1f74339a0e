/*
 * Works out the description's derived values: the end time code, the file's size and time, and a
 * stream's mean bit rate.
 */
#include "edit/editor/MpegDescription.h"

#include <sys/stat.h>

#include "kernel/Saturate.h"

const Component* MpegDescrImpl::getComponent(int32_t i) const {
    // An index from a reader that walks past the count answers null rather than reading outside
    // the list.
    if (i < 0 || i >= getNumComponents()) return nullptr;
    return &components[size_t(i)];
}

TimeCode MpegDescrImpl::getEndTimeCode() const {
    const TimeCode& start = vidInfo.gop0TimeCode;
    const float rate = vidInfo.frameRate;
    TimeCode end = start;
    // The end is exclusive: 50 pictures from frame 100 fill 100 to 149 and give 150.
    end.fromFrames(qkz_num::saturatingAdd(start.toFrames(rate), numPictures), rate, start.isDropFrame());
    return end;
}

bool MpegDescrImpl::readFileStatus() {
    struct stat st {};
    if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0) {
        fileSize = 0;
        return false;
    }
    fileSize = int64_t(st.st_size);
    fileTime = int64_t(st.st_mtime);
    return true;
}

int32_t MpegDescrImpl::averageBitRate(int64_t packets, int32_t packetSize, int32_t numPictures, float frameRate) {
    // The negated comparison also turns away a NaN rate.
    if (numPictures <= 0 || !(frameRate > 0.0f)) return 0;
    const double seconds = double(numPictures) / double(frameRate);
    // 1000 packets of 188 bytes over 50 pictures at 25 frames/s are 1,504,000 bits in 2 s, so
    // 752,000.
    return qkz_num::toInt32(double(packets) * double(packetSize) * 8.0 / seconds);
}
