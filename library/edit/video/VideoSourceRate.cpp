#include <algorithm>

#include "edit/video/VideoSegmentSrc.h"
#include "kernel/ErrorStack.h"

void QKZ_VideoSegmentSrc::measurePlannedRate() {
    fileMeanRate = 0;
    if (!videoBS || getFileName().empty()) return;
    QKZ_ErrorMark mark;
    const QKZ_Offset position = videoBS->getOffset();
    const int fileRate = videoBS->getMuxRate();
    videoBS->seek2(position);
    if (mark.failed() || fileRate <= 0) {
        // A failed measure is no failure of the edit: the multiplexer plans with its fallback.
        mark.discard();
        return;
    }
    fileMeanRate = fileRate;
}

int32_t QKZ_VideoSegmentSrc::plannedRate(int32_t audioRate) const {
    // What the source measured of its own pictures at warm-up (a source without a stated rate),
    // or the rate coded pictures are coded at where the plan leaves the output's rate unstated.
    const bool variable = vbrSource || (codesPictures() && plan.rateUnstated);
    const int32_t own = variable && sourceBitRate > 0 ? sourceBitRate : 0;
    if (fileMeanRate <= 0) return own;
    // The file's mean rate holds the sound as well: without it, the rest is the pictures' share
    // (a little more with the container's headers). The pictures' own measure covers only the
    // first of them, so the larger of the two plans for the whole file; neither above the file.
    const int64_t rest = int64_t(fileMeanRate) - std::max<int64_t>(audioRate, 0);
    const int64_t rate = std::max<int64_t>(rest, own);
    return rate > 0 ? int32_t(std::min<int64_t>(rate, fileMeanRate)) : fileMeanRate;
}
