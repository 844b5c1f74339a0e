#include "edit/video/GOPAccVidSegSrc.h"

#include <cstdio>

#include "decode/mpeg/video/LeadingPictures.h"
#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"
#include "kernel/TimeStamp.h"

namespace {

constexpr const char* kClass = "GOPAccVidSegSrc";

// a at or after b on the 33-bit clock.
bool atOrAfter(int64_t a, int64_t b) { return timeStampDiff(QKZ_TimeStamp(a), QKZ_TimeStamp(b)) >= 0; }
bool before(int64_t a, int64_t b) { return !atOrAfter(a, b); }

}  // namespace

QKZ_GOPAccVidSegSrc::QKZ_GOPAccVidSegSrc(const std::string& name, const TimeCode& in, const TimeCode& out,
                                         int32_t target)
    : QKZ_VideoSegmentSrc(name, in, out, target) {}

QKZ_GOPAccVidSegSrc::~QKZ_GOPAccVidSegSrc() = default;

void QKZ_GOPAccVidSegSrc::undoAccounting() {
    vbv->undoPicture();
    rateController->undoPicture();
}

bool QKZ_GOPAccVidSegSrc::warmUp() {
    if (warmedUp) return true;
    if (!QKZ_VideoSegmentSrc::warmUp()) return false;
    const std::string name = videoBS->getFileName();
    bool firstGOP = true;
    bool found = false;
    anyDelivered = false;
    requestUnit();
    while (fillByMode()) {
        if (atOrAfter(unitPTS + timeOffset, startLimit)) {
            while (curPicture->picture_coding_type != QKZ_PICTURE_I) {
                undoAccounting();
                requestUnit();
                if (!fillByMode()) break;
            }
            // A failed read also ends the walk above; unitWanted then tells that no unit is at
            // hand.
            found = curPicture->picture_coding_type == QKZ_PICTURE_I && !unitWanted;
            break;
        }
        if (curPicture->picture_coding_type == QKZ_PICTURE_I) firstGOP = false;
        // Pictures before IN are not delivered: they leave the models as they came.
        undoAccounting();
        requestUnit();
    }
    if (!found) {
        QKZ_PUSH_ERROR("Failed to find GOP Src IN position in file " + name, kClass, "warmUp");
        return false;
    }

    savedPosition = videoBS->getOffset();
    // Pictures lost before this I picture lie before the span: their places are no part of the
    // output, whose clock would otherwise start late by them (the sound, cut at the I picture's
    // stamp, ahead of the pictures). The span's places count from this picture on.
    lostPlaces = 0;
    lostPlacesClocked = 0;
    missingPlacesToClock = 0;
    picturesReadInSpan = 1;
    int64_t start = unitPTS + timeOffset;
    dropLeading = true;
    const int tr = curPicture->temporal_reference;
    if (tr == 0 || (firstGOP && gop.closed_gop)) {
        dropLeading = false;
        const int64_t groupStart = firstPTS + qkz_time::framesToTicks(gopFirstFrame, frameRate) + timeOffset;
        if (!atOrAfter(groupStart, startLimit)) {
            dropLeading = true;
        } else {
            start = groupStart;
        }
    }
    if (dropLeading && tr != 0) {
        shiftTemporalReference(-tr);
        trOffset = -tr;
        if (firstGOP && gopFirstFrame == 0) closeFirstGroup();
    }
    if (atOrAfter(start, endLimit)) {
        char text[160];
        const auto frameOf = [this](int64_t stamp) {
            return int(double(timeStampDiff(QKZ_TimeStamp(stamp), QKZ_TimeStamp(firstPTS))) / 90000.0 * frameRate);
        };
        std::snprintf(text, sizeof text, "OUT frame %d is before the first I frame after the IN frame %d.",
                      frameOf(endLimit), frameOf(start));
        QKZ_PUSH_ERROR(text, kClass, "warmUp");
        // Makes fill refuse to deliver after this failure.
        warmedUp = false;
        return false;
    }
    setStartPTS(start);
    char line[512];
    std::snprintf(line, sizeof line, "%s: set srcIn to %s PTS %f (start of GOP)", openName.c_str(),
                  getSrcIn().toString(), double(start) / 90000.0);
    log.write(line, 0);
    lastDisplayPTS = unitPTS + timeOffset;
    anyDelivered = true;
    delivered = 1;
    return true;
}

void QKZ_GOPAccVidSegSrc::closeFirstGroup() {
    const int undecodable = qkz_video::undecodableLeadingFrames(*videoBS);
    if (undecodable <= 0) return;
    // No B picture is shown before the I picture any more: nothing of the group predicts from
    // outside it.
    gop.closed_gop = true;
    gop.broken_link = false;
    // The last undecodable picture is shown at frame undecodable - 1. With two of them, IN at
    // frame 2 gives no warning, while IN at frame 1 does.
    if (before(firstPTS + qkz_time::framesToTicks(undecodable - 1, frameRate) + timeOffset, startLimit)) return;
    QKZ_PUSH_WARNING(qkz_video::cutStartText(fileName, undecodable), kClass, "warmUp");
}

bool QKZ_GOPAccVidSegSrc::fill() {
    if (!warmedUp || !videoBS) return false;
    // The stream may have been moved between calls, so reading resumes where the last delivered
    // picture ended.
    if (!savedPosition.isNull() && !(videoBS->getOffset() == savedPosition)) videoBS->seek2(savedPosition);
    if (!unitWanted) return true;
    {
        if (!fillByMode()) {
            // The data ended: OUT follows the last picture shown, one period after its stamp.
            if (anyDelivered) {
                const int64_t end = lastDisplayPTS + qkz_time::framesToTicks(1, frameRate);
                endedBeforeOut = !atOrAfter(end, endLimit);
                setEndPTS(end);
                dataEndedInSpan = true;
                leaveMissingPlaces(delivered, true);
            }
            return false;
        }
    }
    const int64_t stamp = unitPTS + timeOffset;
    if (atOrAfter(stamp, endLimit)) {
        if (curPicture->picture_coding_type == QKZ_PICTURE_I) {
            const int64_t groupStart = firstPTS + qkz_time::framesToTicks(gopFirstFrame, frameRate) + timeOffset;
            if (atOrAfter(groupStart, endLimit)) {
                undoAccounting();
                setEndPTS(groupStart);
                char line[512];
                std::snprintf(line, sizeof line, "%s: extending srcOut to %s PTS %f (end of GOP)", openName.c_str(),
                              getSrcOut().toString(), double(groupStart) / 90000.0);
                log.write(line, 0);
                return false;
            }
        }
        setEndPTS(stamp);
    }
    // Stamps go back in coding order: a B picture at frame 3 that follows a P picture at frame 5
    // leaves the largest at 5.
    if (!anyDelivered || timeStampDiff(QKZ_TimeStamp(stamp), QKZ_TimeStamp(lastDisplayPTS)) > 0) lastDisplayPTS = stamp;
    anyDelivered = true;
    ++delivered;
    savedPosition = videoBS->getOffset();
    return true;
}

QKZ_GOPAccVidSegSrcHndle createGOPAccVidSegSrc(const std::string& name, const TimeCode& in, const TimeCode& out,
                                               int32_t targetBitRate) {
    return QKZ_GOPAccVidSegSrcHndle(new QKZ_GOPAccVidSegSrc(name, in, out, targetBitRate));
}
