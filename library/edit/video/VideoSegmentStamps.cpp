// The copy's time stamps and its losses: the stamps of the GOP that holds IN against a splice
// before it, the joints met inside the span, pictures lost whole to missing transport packets or
// damaged headers, and the empty places they leave on the output's clock.
#include "edit/video/VideoSegmentSrc.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "decode/mpeg/video/PictureCodes.h"
#include "edit/video/VideoSegmentCodes.h"
#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"
#include "kernel/TimeStamp.h"

using namespace qkz_copy;

namespace {

// The warning for a stamp that damage changed.
constexpr const char* kStampPassedOver =
    "its time stamp does not fit the pictures around it and is passed over; the pictures keep their places by "
    "their count";

}  // namespace

bool QKZ_VideoSegmentSrc::gopStampShift(const QKZ_GOP& record, int64_t& shift, bool& repeats, int& frame,
                                        int64_t& stamp, bool wholeGOP, int skipStamps) {
    QKZ_VidRdBS& bs = *videoBS;
    shift = 0;
    repeats = false;
    frame = record.number;
    stamp = 0;
    if (record.offset.isNull()) return false;
    bool found = false;
    QKZ_ErrorMark mark;
    bs.seek2(record.offset);
    QKZ_GOP header;
    if (header.read(bs) <= 0) {
        mark.discard();
        return false;
    }
    QKZ_Offset pes(0, -1);
    QKZ_Picture p;
    // A GOP holds a few dozen pictures; a damaged one is not walked to the end of the file.
    for (int pictures = 0; pictures < 256;) {
        const int code = bs.nextStartCode();
        if (code < 0 || code == kGOPCode || code == kSequenceEndCode) break;
        if (code != kPictureCode) continue;
        ++pictures;
        bs.ungetByte(kPictureCode);
        QKZ_Offset after = bs.getOffset();
        after.index += 1;
        const bool stamped = !found && bs.picturePacketHasPTS(after, pes);
        const QKZ_TimeStamp pts = bs.PTS();
        p.clear();
        p.read(bs);
        if (!p.valid) break;
        if (p.hasFlag(QKZ_Picture::kRepeatFirstField)) repeats = true;
        if (stamped && skipStamps > 0) {
            --skipStamps;
        } else if (stamped) {
            found = true;
            frame = record.number + p.temporal_reference;
            stamp = pts.ticks;
            shift = timeStampDiff(pts, QKZ_TimeStamp(firstPTS + qkz_time::framesToTicks(frame, frameRate)));
            if (!wholeGOP) break;
        }
        skipToNextUnitStart(bs);
    }
    mark.discard();
    return found;
}

bool QKZ_VideoSegmentSrc::placeAfterSplice(const QKZ_GOP& inRecord) {
    stampShift = 0;
    audioSearchFrom = -1;
    spliceClockAfter = spliceClockBefore = -1;
    if (videoBS->format() == QKZ_SF_VIDEO_ES || !navigator.isValid()) return true;
    const int64_t period = qkz_time::framesToTicks(1, frameRate);
    const auto near = [period](int64_t a, int64_t b) { return 2 * (a > b ? a - b : b - a) <= period; };
    int64_t shift = 0, stamp = 0;
    bool repeats = false;
    int frame = 0;
    if (!gopStampShift(inRecord, shift, repeats, frame, stamp, false) || near(shift, 0)) return true;
    {
        // A shift its next stamped picture does not share is a stamp damage changed, no splice.
        int64_t next = 0, nextStamp = 0;
        bool r = false;
        int f = 0;
        if (gopStampShift(inRecord, next, r, f, nextStamp, false, 1) && near(next, 0)) {
            warnDamageAt(inRecord.offset.position(), frame, inRecord.timeCode.isDropFrame(), kStampPassedOver,
                         "warmUp");
            return true;
        }
    }
    // A GOP that repeats fields itself is refused by the fill that meets it, with that reason.
    gopStampShift(inRecord, shift, repeats, frame, stamp, true);
    if (repeats || inRecord.number <= 0) return true;

    // The first GOP of the run that shares this shift: the first GOP keeps shift 0 by the
    // definition of `firstPTS`, so the run begins after it. Halving the frames between costs
    // a few GOP reads however far back the run begins.
    QKZ_VidNavigator& nav = *navigator.getVidNavigator();
    int lo = 0;                      // a frame whose GOP does not share the shift
    int hi = inRecord.number;        // the first frame of a GOP that shares it
    int64_t runStart = inRecord.offset.position();
    int loGOP = 0;
    if (const QKZ_GOP* g = nav.getScannedGOP(0)) loGOP = g->number;
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        const QKZ_GOP* g = nav.getScannedGOP(mid);
        if (!g || g->number <= loGOP || g->number >= hi) {
            lo = mid;
            if (g && g->number < hi) loGOP = g->number;
            continue;
        }
        const QKZ_GOP record = *g;
        int64_t s = 0, st = 0;
        bool r = false;
        int f = 0;
        if (gopStampShift(record, s, r, f, st, false) && near(s, shift)) {
            hi = record.number;
            runStart = record.offset.position();
        } else {
            lo = mid;
            loGOP = record.number;
        }
    }
    // Repeated fields in the GOP before the run built the shift up picture by picture: the
    // pictures before the span did not last one period each, so time codes do not name them.
    bool before = false;
    bool beforeStamped = false;
    int64_t beforeShift = 0;
    if (const QKZ_GOP* g = nav.getScannedGOP(hi - 1)) {
        const QKZ_GOP record = *g;
        int64_t st = 0;
        int f = 0;
        beforeStamped = gopStampShift(record, beforeShift, before, f, st, true);
    }
    if (before) {
        const QKZ_TimeStamp expected(firstPTS + qkz_time::framesToTicks(frame, frameRate));
        QKZ_PUSH_ERROR_DETAIL(videoBS->getFileName() +
                                  " has time stamps that do not follow its pictures (repeated fields or a "
                                  "time-stamp jump), so it cannot be cut by time code.",
                              "Frame " + std::to_string(frame) + " is stamped " + std::to_string(stamp) + " where " +
                                  std::to_string(expected.folded()) + " was expected.",
                              kClass, "warmUp");
        return false;
    }
    stampShift = shift;
    // The audio of IN lies near IN's pictures in the multiplex, mostly after them: its search
    // starts a second before IN's GOP, never before the splice.
    audioSearchFrom = runStart;
    const int rate = int(frameRate + 0.5f);
    if (inRecord.number - rate > hi) {
        if (const QKZ_GOP* g = nav.getScannedGOP(inRecord.number - rate); g && !g->offset.isNull())
            audioSearchFrom = std::max(runStart, g->offset.position());
        return true;
    }
    // IN lies within a second after the splice: the sound of the run's first pictures may have
    // been sent before their GOP. The search starts a second before the splice and takes the
    // first sound stamped on the new clock; the clock before the splice is the last GOP's own.
    if (!beforeStamped || near(beforeShift, shift)) return true;
    const QKZ_GOP* g = nav.getScannedGOP(std::max(0, hi - rate));
    if (!g || g->offset.isNull() || g->offset.position() >= runStart) return true;
    audioSearchFrom = g->offset.position();
    spliceClockAfter = foldTimeStamp(firstPTS + qkz_time::framesToTicks(hi, frameRate) + shift);
    spliceClockBefore = foldTimeStamp(firstPTS + qkz_time::framesToTicks(g->number, frameRate) + beforeShift);
    return true;
}

bool QKZ_VideoSegmentSrc::skipLostHeader() {
    warnDamage(lostTransportPackets() != 0
                   ? "transport packets of the video are missing there and a picture header reads as no picture; "
                     "that picture is left out"
                   : "a picture header there reads as no picture (a forbidden coding type); that picture is left "
                     "out");
    // The picture keeps its place in the count and leaves it empty; the source is known to be
    // damaged from here on, so a reference it took away shows in the pictures after it.
    ++unitCount;
    ++lostPlaces;
    lastDamagedUnit = unitCount;
    skipToNextUnitStart(*videoBS);
    return true;
}

bool QKZ_VideoSegmentSrc::stampAfterLoss(const QKZ_Offset& location, QKZ_TimeStamp& stamp) {
    if (!videoBS || videoBS->format() == QKZ_SF_VIDEO_ES || lostTransportPackets() == lostAtStampCheck) return false;
    QKZ_Offset after = location;
    after.index += 1;
    if (!videoBS->picturePacketHasPTS(after, stampPES)) return false;
    stamp = videoBS->PTS();
    return true;
}

void QKZ_VideoSegmentSrc::closeGOPCount() {
    int highest = -1;
    for (int tr = 1023; tr >= 0 && highest < 0; --tr)
        if (trsMet.test(size_t(tr))) highest = tr;
    gopHolesPending = highest < 0 ? 0 : highest + 1 - int(trsMet.count());
}

bool QKZ_VideoSegmentSrc::countLostPictures(const QKZ_TimeStamp& stamp, int frame) {
    const int64_t lost = lostTransportPackets();
    const bool sinceLast = lost != lostAtStampCheck;
    lostAtStampCheck = lost;
    const int holes = gopHolesPending;
    gopHolesPending = 0;
    if ((!sinceLast && holes == 0) || frameRate <= 0) return false;
    // Pictures whose start went with the missing packets were never counted: the stamp stands
    // a whole number of periods after the count, at most one GOP's worth.
    const QKZ_TimeStamp expected(firstPTS + qkz_time::framesToTicks(frame, frameRate) + runShift);
    const int64_t off = timeStampDiff(stamp, expected);
    const double period = double(qkz_time::framesToTicks(1, frameRate));
    const int64_t k = int64_t(std::llround(double(off) / period));
    // Places left empty since the output's clock last moved on (skipped headers among them).
    const int unclocked = std::max(0, lostPlaces - lostPlacesClocked);
    if (k == 0 || k > 60 || k < -unclocked || std::fabs(double(off) - double(k) * period) * 2 > period)
        return false;
    if (!sinceLast) {
        // No counter shows the loss: only the GOP before, short of exactly these pictures, does.
        if (k != holes) return false;
        warnDamageAt(gopPosition.isNull() ? picturePosition : gopPosition.position(), frame,
                     gop.timeCode.isDropFrame(),
                     "the group of pictures before lacks " + std::to_string(k) + (k == 1 ? " picture" : " pictures") +
                         " whose header the damage took; the pictures count on by their stamps",
                     "copyFill");
    }
    if (k < 0) {
        // The count ran ahead of the stamps by picture headers it skipped (skipLostHeader): the
        // loss pieced them together and they held no picture of their own. The count goes back
        // so that the pictures keep the numbers their stamps (and the navigator) give, and so
        // do the empty places those headers left.
        gopFirstFrame += int(k);
        unitCount += int(k);
        lostPlaces += int(k);
        return true;
    }
    gopFirstFrame += int(k);
    unitCount += int(k);
    lostPlaces += placesLostInSpan(int(k));
    return true;
}

bool QKZ_VideoSegmentSrc::nextStampFitsCount() {
    if (!videoBS || frameRate <= 0) return false;
    QKZ_VidRdBS& bs = *videoBS;
    const QKZ_Offset here = bs.getOffset();
    QKZ_Offset usedPES(-1, -1);
    bool fits = false;
    const int depth = qkzErrors().size();
    for (int pictures = 0; pictures < 4;) {
        const int code = bs.nextStartCode();
        if (code < 0 || code == kGOPCode || code == kSequenceCode) break;
        if (code != kPictureCode) continue;
        ++pictures;
        const bool stamped = bs.picturePacketHasPTS(bs.getOffset(), usedPES);
        const QKZ_TimeStamp pts = bs.PTS();
        const int tr = int(bs.getBits(10));
        const int type = int(bs.getBits(3));
        if (bs.eof) break;
        if (!stamped || type < QKZ_PICTURE_I || type > QKZ_PICTURE_B) continue;
        const QKZ_TimeStamp expected(firstPTS + qkz_time::framesToTicks(gopFirstFrame + tr, frameRate) + runShift);
        const int64_t off = timeStampDiff(pts, expected);
        fits = 2 * (off < 0 ? -off : off) <= qkz_time::framesToTicks(1, frameRate);
        break;
    }
    qkzErrors().truncate(depth);
    bs.seek2(here);
    return fits;
}

bool QKZ_VideoSegmentSrc::noteStampJoint(const QKZ_TimeStamp& stamp, int frame, const char* operation) {
    const QKZ_TimeStamp expected(firstPTS + qkz_time::framesToTicks(frame, frameRate) + runShift);
    const int64_t off = timeStampDiff(stamp, expected);
    const int64_t size = off < 0 ? -off : off;
    if (2 * size <= qkz_time::framesToTicks(1, frameRate)) {
        stampRunVerified = true;
        return true;
    }
    if (nextStampFitsCount()) {
        // The stamp alone does not fit: the next stamped picture of its GOP is where its count
        // puts it, as a joint would not leave it. Damage changed this stamp; the pictures keep
        // their numbers.
        warnDamageAt(picturePosition, frame, gop.timeCode.isDropFrame(), kStampPassedOver, operation);
        return true;
    }
    // A joint: the stamps jump between two GOPs that this copy met, the one before it held
    // against its own stamps, or jump by more than any count of pictures could be wrong by.
    // The first copied GOP after re-coded pictures, whose count the copy did not make, is
    // refused for a small jump: its pictures could not be put in their places.
    if (!stampRunVerified && size <= kJointTicks) {
        QKZ_PUSH_ERROR_DETAIL(videoBS->getFileName() +
                                  " has time stamps that do not follow its pictures (repeated fields or a "
                                  "time-stamp jump), so it cannot be cut by time code.",
                              "Frame " + std::to_string(frame) + " is stamped " + std::to_string(stamp.ticks) +
                                  " where " + std::to_string(expected.folded()) + " was expected.",
                              kClass, operation);
        return false;
    }
    // The pictures still follow one another, numbered by their count, and the output is
    // stamped through the joint from that count.
    runShift = timeStampDiff(stamp, QKZ_TimeStamp(firstPTS + qkz_time::framesToTicks(frame, frameRate)));
    stampRunVerified = true;
    stampJoints.push_back(StampJoint{frame, picturePosition, runShift});
    return true;
}

int QKZ_VideoSegmentSrc::leaveMissingPlaces(int64_t delivered, bool clocked) {
    if (frameRate <= 0 || lostPlaces != 0 || lostTransportPackets() != 0 || lastDamagedUnit >= 0) return 0;
    const double period = double(qkz_time::framesToTicks(1, frameRate));
    const int64_t places = std::llround(double(timeStampDiff(QKZ_TimeStamp(endPTS), QKZ_TimeStamp(startPTS))) / period);
    const int64_t missing = places - delivered;
    if (missing <= 0 || missing > 60) return 0;
    warnDamage("the span lacks " + std::to_string(missing) + (missing == 1 ? " picture" : " pictures") +
               " its group of pictures shows there (the stream was cut after a reference picture without the B "
               "pictures before it); " +
               (clocked ? "their places stay empty" : "the span ends with the last picture before them"));
    lostPlaces += int(missing);
    if (clocked) missingPlacesToClock += int(missing);
    else lostPlacesClocked += int(missing);
    return int(missing);
}

void QKZ_VideoSegmentSrc::warnDamage(const std::string& what) const {
    warnDamageAt(picturePosition, curPicture->number, gop.timeCode.isDropFrame(), what, "copyFill");
}

void QKZ_VideoSegmentSrc::warnDamageAt(int64_t position, int frame, bool dropFrame, const std::string& what,
                                       const char* operation) const {
    TimeCode at;
    at.fromFrames(frame, frameRate, dropFrame);
    QKZ_PUSH_WARNING(fileName + " is damaged near byte " + std::to_string(position) + " (time code " +
                         at.toString() + "): " + what + ".",
                     kClass, operation);
}

QKZ_SplicePlacement QKZ_VideoSegmentSrc::placement() const {
    QKZ_SplicePlacement p;
    if (!placedOnOwnStamps()) return p;
    p.start = sourceStartPTS();
    p.end = sourceEndPTS();
    p.searchFrom = audioSearchFrom;
    p.clockAfter = spliceClockAfter;
    p.clockBefore = spliceClockBefore;
    p.shift = stampShift;
    return p;
}

void QKZ_VideoSegmentSrc::noteHeadlessRestart(int tr) {
    if (tr < 0 || tr > 1023) return;
    const bool again = trsMet.test(size_t(tr)) && tr != lastTrMet &&
                       curPicture->picture_coding_type != QKZ_PICTURE_I;
    lastTrMet = tr;
    if (again && (lostTransportPackets() != 0 || lastDamagedUnit >= 0)) {
        // The pictures from here on are counted as a GOP of their own, as its header would have
        // had them counted: their numbers and the stamps agree again.
        gopFirstFrame = unitCount - 1;
        trOffset = 0;
        trsMet.reset();
    }
    trsMet.set(size_t(tr));
}

bool QKZ_VideoSegmentSrc::dropAfterLostReference(int sourceTr) {
    const bool damaged = lostTransportPackets() != 0 || lastDamagedUnit >= 0;
    if (!damaged || unitIsFieldPicture() || sourceTr < 0 || sourceTr > 1023) return false;
    const int type = curPicture->picture_coding_type;
    if (size_t(sourceTr) >= trSeen.size()) trSeen.resize(size_t(sourceTr) + 1, false);
    const bool again = trSeen[size_t(sourceTr)];
    trSeen[size_t(sourceTr)] = true;
    bool drop = false;
    if (type == QKZ_PICTURE_I && !again) {
        iAfterDropping = droppingToI;
        droppingLeading = droppingToI;
        droppingToI = false;
        lastReferenceTr = sourceTr;
    } else if (droppingToI) {
        drop = true;
    } else if (type == QKZ_PICTURE_B && droppingLeading && sourceTr < lastReferenceTr) {
        drop = true;
    } else if (again || (type == QKZ_PICTURE_B && sourceTr > lastReferenceTr) ||
               (type == QKZ_PICTURE_P && lastReferenceTr < 0)) {
        warnDamage("a reference picture in front of it went with the damage; the pictures that predict from it "
                   "are left out up to the next I picture");
        droppingToI = true;
        drop = true;
    }
    if (type != QKZ_PICTURE_B) droppingLeading = false;
    if (drop) {
        ++lostPlaces;
        unitSize = 0;
        return true;
    }
    if (type == QKZ_PICTURE_P) lastReferenceTr = sourceTr;
    return false;
}
