#include "edit/video/VideoSegmentSrc.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/systems/TSRd.h"
#include "decode/mpeg/video/PictureCodes.h"
#include "decode/pixel/UnitScan.h"
#include "edit/video/LostSliceMend.h"
#include "kernel/ErrorStack.h"
#include "kernel/FileUtil.h"
#include "kernel/Filler.h"
#include "kernel/FrameRate.h"
#include "kernel/TimeStamp.h"

namespace {

constexpr const char* kClass = "VideoSegmentSrc";
// The warning for a stamp that damage changed.
constexpr const char* kStampPassedOver =
    "its time stamp does not fit the pictures around it and is passed over; the pictures keep their places by "
    "their count";
constexpr int kSequenceCode = 0xB3;
constexpr int kGOPCode = 0xB8;
constexpr int kPictureCode = 0x00;
constexpr int kSequenceEndCode = 0xB7;
constexpr int kUserDataCode = 0xB2;
constexpr int kExtensionCode = 0xB5;
constexpr int kPictureCodingExtension = 8;

using qkz_pixel::copyToUnitStart;
using qkz_pixel::isUnitStart;
using qkz_pixel::unitStartAt;

// Puts a start code the reader just passed back in front of its cursor.
void putBack(QKZ_VidRdBS& bs, int code) { bs.ungetStartCode(code); }

}  // namespace

QKZ_VideoSegmentSrc::QKZ_VideoSegmentSrc(const std::string& name, const TimeCode& in, const TimeCode& out,
                                         int32_t target)
    : QKZ_SegmentSrc(in, out, nullptr, target), fileName(name), openName(name) {
    picture.temporal_reference = 0;
    picture.temporalReferenceChanged = true;
}

QKZ_VideoSegmentSrc::QKZ_VideoSegmentSrc(const TimeCode& in, const TimeCode& out, int32_t target)
    : QKZ_SegmentSrc(in, out, nullptr, target) {
    picture.temporal_reference = 0;
    picture.temporalReferenceChanged = true;
}

QKZ_VideoSegmentSrc::~QKZ_VideoSegmentSrc() {
    release();
    ownModelsFree();
}

void QKZ_VideoSegmentSrc::ownModelsFree() {
    ownRateController.reset();
    rateController = nullptr;
    ownVBV.reset();
    vbv = nullptr;
}

void QKZ_VideoSegmentSrc::release() {
    if (!warmedUp) return;
    videoBS.reset();
    unitWriter.reset();
    // The records go to the next source that codes or re-codes pictures.
    picture.pictureData.recycle();
    ownModelsFree();
    warmedUp = false;
}

int64_t QKZ_VideoSegmentSrc::inputPosition() { return videoBS ? videoBS->getOffset().position() : 0; }

const std::string& QKZ_VideoSegmentSrc::getFileName() {
    static const std::string none;
    return videoBS ? openName : none;
}

bool QKZ_VideoSegmentSrc::fillByMode() {
    if (longReadFrom >= 0) readLongOnceMovedOn();
    return requantise ? copyQuantizeFill() : copyFill();
}

void QKZ_VideoSegmentSrc::readLongOnceMovedOn() {
    // A copy that moves on through the file reads in large blocks, with few system calls and
    // the filler reading ahead. A short span (a cut of a long list) stays on the filler's small
    // window: the large one, its spare and the thread's block would be fresh memory for every
    // span, read into once and thrown away.
    const int64_t at = videoBS ? videoBS->getOffset().position() : -1;
    if (at < 0 || at - longReadFrom < kLongReadAfter) return;
    longReadFrom = -1;
    if (auto* file = dynamic_cast<QKZ_FileFiller*>(videoBS->getFiller())) file->setReadSize(QKZ_FileFiller::longReadSize());
}

void QKZ_VideoSegmentSrc::setChromaFormat(int format) {
    chromaFormat = format;
    chromaFormatSet = true;
}

void QKZ_VideoSegmentSrc::setRateController(QKZ_VideoRateController* controller) {
    ownRateController.reset();
    rateController = controller;
}

void QKZ_VideoSegmentSrc::setVBVCalculator(QKZ_VBVCalculator* model) {
    ownVBV.reset();
    vbv = model;
}

void QKZ_VideoSegmentSrc::makeUnitWriter() {
    unitWriter = std::make_unique<QKZ_MemWtBS>(unitBuffer.get(), uint32_t(unitCapacity));
}

void QKZ_VideoSegmentSrc::shiftTemporalReference(int n) {
    if (!unitWriter) return;
    curPicture->temporal_reference += n;
    curPicture->temporalReferenceChanged = true;
    // The header keeps its length, so the slices behind it stay where they are; the partial
    // last byte of the header is completed from the data that follows it in the buffer.
    const int before = curPicture->writtenSize();
    std::vector<uint8_t> tail(unitBuffer.get() + before, unitBuffer.get() + std::max(before, unitSize));
    unitWriter->rewind();
    curPicture->write(*unitWriter);
    unitWriter->alignByte();
    const int header = int(unitWriter->bytesWritten());
    if (header == before && !tail.empty()) std::memcpy(unitBuffer.get() + header, tail.data(), tail.size());
    if (secondFieldOffset > 0 && secondFieldOffset < unitSize) {
        // The second field of the pair takes the same temporal reference.
        secondField.temporal_reference += n;
        secondField.temporalReferenceChanged = true;
        uint8_t* at = unitBuffer.get() + secondFieldOffset;
        const int length = secondField.writtenSize();
        std::vector<uint8_t> rest(at + length, unitBuffer.get() + unitSize);
        QKZ_MemWtBS w(at, uint32_t(unitSize - secondFieldOffset));
        secondField.write(w);
        w.alignByte();
        if (int(w.bytesWritten()) == length && !rest.empty()) std::memcpy(at + length, rest.data(), rest.size());
    }
}

// ---------------------------------------------------------------------------- helpers

int QKZ_VideoSegmentSrc::copyPictureData(QKZ_VidRdBS& bs, uint8_t* dest, int room, bool& full, std::vector<int>* gaps,
                                         int gapBase) {
    int copied = 0;
    full = false;
    // The last bytes copied, the newest in the low byte, and how many of them there are (at
    // most three count): a unit start whose prefix began in an earlier window is found from
    // them when its value byte arrives. A transport stream's windows are one packet's payload,
    // so this happens every 184 bytes or less and is kept to a few steps a window.
    uint32_t recent = 0;
    int held = 0;
    // Where those bytes lie in the stream, the newest first: a reader positioned on bytes put
    // back in front of a refilled window would name the packet header's bytes as their place,
    // and a later return to that place would read the header instead of the start code.
    QKZ_Offset heldAt[3];
    const QKZ_TSRd* transport =
        gaps && bs.isTransportStream() ? dynamic_cast<const QKZ_TSRd*>(bs.getRd()) : nullptr;
    for (;;) {
        if (bs.cur >= bs.end) {
            const int64_t lost = transport ? transport->lostPackets() : 0;
            const int b = bs.getByte();  // refills the window
            if (b < 0) return copied;
            bs.ungetByte(b);
            if (transport && transport->lostPackets() != lost) gaps->push_back(gapBase + copied);
        }
        const uint8_t* p = bs.cur;
        const uint8_t* e = bs.end;
        const int length = int(e - p);
        // A unit start whose value byte is one of the window's first three bytes and whose
        // prefix began before the window: the prefix bytes already copied go back in front of
        // the cursor, so that the reader stands on the start code.
        if (held > 0) {
            uint32_t r = recent;
            int valid = held;
            for (int j = 0; j < 3 && j < length; ++j) {
                r = (r << 8) | p[j];
                if (++valid >= 4 && ((r >> 8) & 0xFFFFFFu) == 0x000001u && isUnitStart(int(r & 0xFFu))) {
                    const int before = 3 - j;  // prefix bytes copied from earlier windows
                    copied -= before;
                    bs.seek2(heldAt[before - 1]);
                    return copied;
                }
            }
        }
        if (length >= 4) {
            // A run in the window: stop at a unit start that lies whole inside it. Only the
            // three-byte prefix belongs to the start code: a zero byte in front of it may hold
            // the last bits of the slice. No further than the room reaches: a unit start
            // beyond it leaves the buffer full either way.
            const int left = room - copied;
            int n = 0;
            const uint8_t* limit = length > int64_t(left) + 4 ? p + left + 4 : e;
            const uint8_t* stop = copyToUnitStart(p, limit, dest + copied, left, n);
            copied += n;
            bs.cur += n;
            if (stop) return copied;
            if (n < limit - 3 - p) {
                full = true;
                return copied;
            }
        }
        // The window's last bytes (at most three, or a window shorter than four bytes) hold no
        // whole unit start: they are copied, and remembered for the next window's check.
        const int rest = int(e - bs.cur);
        if (rest <= room - copied) {
            if (rest > 0) std::memcpy(dest + copied, bs.cur, size_t(rest));
            for (const uint8_t* q = bs.cur; q < e; ++q) {
                recent = (recent << 8) | *q;
                heldAt[2] = heldAt[1];
                heldAt[1] = heldAt[0];
                heldAt[0] = QKZ_Offset(bs.beginPos, int32_t(q - bs.begin));
            }
            held = length >= 4 ? 3 : std::min(3, held + rest);
            copied += rest;
            bs.cur = bs.end;
            continue;
        }
        // The room ends in those bytes: whether the bytes past it are picture data or begin the
        // next unit start decides whether the buffer is full, so the next four bytes are looked
        // at across the windows, one byte at a time.
        for (;;) {
            uint8_t look[4];
            int got = 0;
            const QKZ_Offset lookAt = bs.getOffset();
            const int64_t window = bs.beginPos;
            for (; got < 4; ++got) {
                const int b = bs.getByte();
                if (b < 0) break;
                look[got] = uint8_t(b);
            }
            const int keep = got == 4 && unitStartAt(look) ? 0 : std::min(got < 4 ? got : 1, room - copied);
            if (bs.beginPos != window) {
                // The look ran into the next window: back to the bytes' own places.
                bs.seek2(lookAt);
                for (int i = 0; i < keep; ++i) bs.getByte();
            } else {
                for (int i = got - 1; i >= keep; --i) bs.ungetByte(look[i]);
            }
            if (got == 4 && unitStartAt(look)) return copied;
            const int want = got < 4 ? got : 1;
            const int fit = keep;
            if (fit > 0) std::memcpy(dest + copied, look, size_t(fit));
            copied += fit;
            if (fit < want) {
                full = true;
                return copied;
            }
            if (got < 4) return copied;
        }
    }
}

int64_t QKZ_VideoSegmentSrc::skipToNextUnitStart(QKZ_VidRdBS& bs) {
    int64_t total = 0;
    for (;;) {
        int64_t count = 0;
        const int code = bs.nextStartCodeCount(count);
        if (code < 0) return total + count;
        if (isUnitStart(code)) {
            putBack(bs, code);
            return total + count - 4;
        }
        total += count;
    }
}

int QKZ_VideoSegmentSrc::scanGOP(QKZ_VidRdBS& bs, int& pictures, int& pPictures, int& bPictures) {
    pictures = pPictures = bPictures = 0;
    const QKZ_Offset start = bs.getOffset();
    int64_t total = 0;
    for (;;) {
        int64_t count = 0;
        const int code = bs.nextStartCodeCount(count);
        if (code < 0) { total += count; break; }
        if (code == kGOPCode) { total += count - 4; break; }
        total += count;
        if (code == kPictureCode) {
            ++pictures;
            bs.getTemporalReference();
            const int type = int(bs.getBits(3));
            if (type == QKZ_PICTURE_P) ++pPictures;
            if (type == QKZ_PICTURE_B) ++bPictures;
            bs.alignToByte();
        }
    }
    bs.seek2(start);
    return int(std::min<int64_t>(total, INT32_MAX));
}

int QKZ_VideoSegmentSrc::frameOfTimeStamp(const QKZ_VidNavHndle& nav, int64_t stamp) {
    if (!nav.isValid()) return 0;
    QKZ_VidNavigator* v = nav.getVidNavigator();
    const double rate = v->getVidInfo().frameRate;
    const double period = qkz_time::exactFramePeriod(rate);
    if (period <= 0) return 0;
    const int64_t d = timeStampDiff(QKZ_TimeStamp(stamp), v->getFirstPTS());
    return int(std::floor(double(d) / period + 0.5));
}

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

void QKZ_VideoSegmentSrc::warnShortHandOver(int sourceDelay) const {
    // Re-quantised copies are coded to the model's buffer; copies of another rule carry none.
    const int delay = plan.fillWaits() ? modelDelay : curPicture->vbv_delay;
    if (requantise || vbrSource || vbv->isVBRMode() || sourceDelay == QKZ_VBVCalculator::kVariableDelay ||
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

void QKZ_VideoSegmentSrc::setGOPTimeCode(QKZ_GOP& g, int frame, float rate, bool dropFrame) {
    g.timeCode.fromFrames(frame, rate, dropFrame);
    g.timeCodeSet = true;
}

bool QKZ_VideoSegmentSrc::headerRateUnstated(const QKZ_Sequence& seq) const {
    if (seq.getBitRate() == 0) return true;
    // The value ffmpeg writes when no maximum rate is given: all ones, no extension bits.
    return seq.mpeg2 && seq.bit_rate == QKZ_Sequence::kVariableRate1;
}

QKZ_Sequence* QKZ_VideoSegmentSrc::codingSequence() {
    if (!vbrSource || targetBitRate < 400) return &srcSequence;
    // Refreshed for every picture: srcSequence changes in place at each sequence header, and
    // the pictures already pointing here see the same change.
    ratedSequence = srcSequence;
    ratedSequence.bit_rate = targetBitRate / 400;
    return &ratedSequence;
}

namespace {

// What one source's estimate was made from: the name it was opened by, the file's identity and
// state, and the frame rate the pictures were timed at.
struct EstimateKey {
    std::string name;
    qkz::FileIdentity identity;
    float frameRate = 0.0f;
    auto operator<=>(const EstimateKey&) const = default;
};

// Estimates already made in this process: every segment of a source asks for the same one, and
// making it reads the first 300 pictures of the file again.
class EstimateCache {
public:
    bool find(const EstimateKey& key, int& rate) {
        std::lock_guard<std::mutex> hold(lock);
        auto it = rates.find(key);
        if (it == rates.end()) return false;
        rate = it->second;
        return true;
    }
    void keep(const EstimateKey& key, int rate) {
        std::lock_guard<std::mutex> hold(lock);
        // Bounded: a process editing ever new files forgets the old ones.
        if (rates.size() >= 256) rates.clear();
        rates[key] = rate;
    }

private:
    std::mutex lock;
    std::map<EstimateKey, int> rates;
};

EstimateCache& estimates() {
    static EstimateCache* cache = new EstimateCache;
    return *cache;
}

}  // namespace

int QKZ_VideoSegmentSrc::estimateBitRate() {
    EstimateKey key{openName, {}, frameRate};
    const bool known = qkz::identityOf(openName, key.identity);
    int rate = 0;
    if (known && estimates().find(key, rate)) return rate;
    rate = measureBitRate();
    if (known) estimates().keep(key, rate);
    return rate;
}

int QKZ_VideoSegmentSrc::measureBitRate() {
    // The bytes of the first pictures over their playing time, in every container: a file-size
    // rule would count audio and other programmes as video.
    videoBS->rewind();
    int n = 300;
    const int64_t bytes = videoBS->scanPictures(n);
    videoBS->rewind();
    if (n <= 0 || frameRate <= 0) return 0;
    const double rate = double(bytes) * 8.0 / (double(n) / frameRate);
    return int(std::min(rate + 0.5, double(INT32_MAX)));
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
        if (!vbrSource && modelDelay < QKZ_VBVCalculator::kVbrModeDelay) padCopyAgainstOverflow(0.0);
        return;
    }
    if (retimedCopies) {
        padCopyAgainstOverflow();
        return;
    }
    if (vbrSource || variableDelays() || curPicture->vbv_delay >= QKZ_VBVCalculator::kVbrModeDelay) return;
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

bool QKZ_VideoSegmentSrc::firstPictureDelayVariable(QKZ_VidRdBS& bs) {
    const QKZ_Offset start = bs.getOffset();
    int code;
    while ((code = bs.nextStartCode()) >= 0 && code != kPictureCode) {}
    bool variable = false;
    if (code == kPictureCode) {
        bs.getTemporalReference();
        bs.getBits(3);
        variable = bs.getBits(16) == QKZ_VBVCalculator::kVariableDelay;
    }
    bs.seek2(start);
    return variable;
}

int QKZ_VideoSegmentSrc::firstPictureTopFieldFirst(QKZ_VidRdBS& bs) {
    const QKZ_Offset start = bs.getOffset();
    int code;
    while ((code = bs.nextStartCode()) >= 0 && code != kPictureCode) {}
    int first = -1;
    if (code == kPictureCode) {
        // The extension comes before the first slice, user data may stand in between.
        while ((code = bs.nextStartCode()) >= 0 && (code == kExtensionCode || code == kUserDataCode)) {
            if (code != kExtensionCode || bs.getBits(4) != kPictureCodingExtension) continue;
            bs.getBits(16);  // f_codes
            bs.getBits(2);   // intra_dc_precision
            const int structure = int(bs.getBits(2));
            const int top = int(bs.getBits(1));
            first = structure == QKZ_STRUCTURE_TOP_FIELD ? 1 : structure == QKZ_STRUCTURE_BOTTOM_FIELD ? 0 : top;
            break;
        }
    }
    bs.seek2(start);
    return first;
}

// ---------------------------------------------------------------------------- warm-up

bool QKZ_VideoSegmentSrc::warmUp() {
    if (log.isValid()) log.clear();
    if (warmedUp) return true;
    QKZ_ErrorMark mark;
    // Open the source as a video stream and read its first sequence and GOP headers.
    if (!openVideoStream(mark)) return false;
    bool statedMaximum = false;
    if (!readStreamHeaders(mark, statedMaximum)) return false;
    // Size the unit buffer, restart the counters and take the range.
    prepareUnits();
    // Keep the source's pictures or re-code them to the rate asked for.
    chooseTargetRate(statedMaximum);
    // The rate control and the decoder-buffer model the pictures are written against.
    prepareRateModels();
    // Find the GOP that holds IN and stand after its header.
    if (!placeAtIn()) return false;
    if (mark.failed()) return false;
    // The sequence every output header of this segment declares.
    settleOutputSequence();
    measurePlannedRate();
    warmedUp = true;
    return true;
}

bool QKZ_VideoSegmentSrc::openVideoStream(QKZ_ErrorMark& mark) {
    videoBS = std::make_unique<QKZ_VidRdBS>(openName, QKZ_STREAM_VIDEO);
    if (mark.failed() || !videoBS->getRd()) {
        QKZ_PUSH_ERROR("Cannot open file " + openName + " as an MPEG video bitstream.", kClass, "warmUp");
        videoBS.reset();
        return false;
    }
    return true;
}

bool QKZ_VideoSegmentSrc::readStreamHeaders(QKZ_ErrorMark& mark, bool& statedMaximum) {
    QKZ_VidRdBS& bs = *videoBS;
    const std::string name = bs.getFileName();

    bs.rewind();
    int code;
    while ((code = bs.nextStartCode()) >= 0 && code != kSequenceCode) {}
    if (code != kSequenceCode) {
        QKZ_PUSH_ERROR("Failed to find Sequence header in " + name + " during video src warmup", kClass, "warmUp");
        videoBS.reset();
        return false;
    }
    bs.ungetByte(kSequenceCode);
    seqHeaderSize = srcSequence.read(bs) + 3;

    if (!vidInfoValid) {
        if (bs.getInfo(vidInfo, 0) < 0 || mark.failed()) {
            QKZ_PUSH_ERROR("Failed to parse video stream " + name + ".", kClass, "warmUp");
            videoBS.reset();
            return false;
        }
        vidInfoValid = true;
    }

    vbrSource = headerRateUnstated(srcSequence);
    sourceBitRate = vbrSource ? 0 : srcSequence.getBitRate();
    frameRate = float(srcSequence.getFrameRate());
    unitTicks = qkz_time::exactFramePeriod(srcSequence.getFrameRate());
    unitTicksInt = int32_t(unitTicks + 0.01);

    bs.rewind();
    while ((code = bs.nextStartCode()) >= 0 && code != kGOPCode) {}
    if (code != kGOPCode) {
        QKZ_PUSH_ERROR("Failed to find GOP header in " + name + " during video src warmup", kClass, "warmUp");
        videoBS.reset();
        return false;
    }
    bs.ungetByte(kGOPCode);
    gopHeaderSize = gop.read(bs) + 3;
    // A stated rate over pictures stamped 0xFFFF is a maximum, not the rate the pictures keep.
    statedMaximum = !vbrSource && firstPictureDelayVariable(bs);

    firstPTS = bs.getFirstPTS(0).ticks;
    firstDTS = bs.getFirstDTS(0).ticks;
    if (mark.failed()) {
        QKZ_PUSH_ERROR("Failed to find Picture header in " + name + " during video src warm up", kClass, "warmUp");
        videoBS.reset();
        return false;
    }
    return true;
}

void QKZ_VideoSegmentSrc::prepareUnits() {
    QKZ_VidRdBS& bs = *videoBS;
    int64_t capacity = int64_t(srcSequence.codedHeight()) * srcSequence.codedWidth();
    capacity = std::max<int64_t>(capacity, sourceBitRate / 16);
    capacity = std::clamp<int64_t>(capacity, 4096, kMaxUnitCapacity);
    // Every byte a unit delivers is written first: the header by the unit writer, the rest
    // copied, coded or padded.
    replaceUnitBuffer(int32_t(capacity));
    makeUnitWriter();

    unitCount = 0;
    timeOffset = 0;
    dataEndedInSpan = false;
    endedBeforeOut = false;
    gopFirstFrame = 0;
    trOffset = 0;
    seqHeaderPending = true;
    gopHeaderPending = true;

    bs.rewind();
    frameRate = vidInfo.frameRate > 0 ? vidInfo.frameRate : frameRate;
    setSrcIn(srcIn);
    setSrcOut(srcOut);

    if (vbrSource) {
        sourceBitRate = estimateBitRate();
        vidInfo.bitRate = sourceBitRate;
        bs.rewind();
    }
}

void QKZ_VideoSegmentSrc::chooseTargetRate(bool statedMaximum) {
    // A target of 0, or the header's own rate (stated or not), keeps the source's pictures. The
    // target asked for is kept apart, so that a warm-up after a release decides the same way.
    if (!requestedTargetKnown) {
        requestedTarget = targetBitRate;
        requestedTargetKnown = true;
    }
    targetBitRate = requestedTarget;
    const int64_t headerRate = int64_t(srcSequence.bit_rate) * 400;
    if (targetBitRate < 1 || (vbrSource && int64_t(targetBitRate) == int64_t(srcSequence.bit_rate) * 400)) {
        targetBitRate = sourceBitRate;
        bitRateChanged = false;
    } else {
        targetBitRate = targetBitRate / 400 * 400;
        if (targetBitRate == sourceBitRate || (!vbrSource && targetBitRate == headerRate)) {
            bitRateChanged = false;
        } else {
            char line[512];
            std::snprintf(line, sizeof line, "%s: changing video bitrate from %d to %d", openName.c_str(),
                          int(sourceBitRate), int(targetBitRate));
            log.write(line, 0);
            vidInfo.bitRate = targetBitRate;
            bitRateChanged = true;
        }
    }

    // Copies at the stated rate keep the stream variable; a new rate is a constant one, and so
    // is an output whose delays are modelled.
    if (statedMaximum && !bitRateChanged && plan.delays == QKZ_DELAYS_OWN) keepsVariableDelays = true;
    retimedCopies = plan.modelledDelays() && statedMaximum && !bitRateChanged;
}

void QKZ_VideoSegmentSrc::prepareRateModels() {
    if (!rateController) {
        ownRateController = std::make_unique<QKZ_VideoRateController>(targetBitRate, frameRate);
        rateController = ownRateController.get();
    }
    rateController->startSegment(sourceBitRate, false);
    if (!vbv) {
        ownVBV = std::make_unique<QKZ_VBVCalculator>(targetBitRate, frameRate, vidInfo.version == 2);
        vbv = ownVBV.get();
        // Only a model of its own restarts here: the editor's runs on across the joins.
        vbv->setVBR(false);
    }
    vidInfo.sequence.vbv_buffer_size = vbv->getBufferSizeCode();

    if (chromaFormatSet && chromaFormat != srcSequence.chroma_format) {
        chromaChange = true;
    } else {
        chromaFormat = vidInfo.sequence.chroma_format;
    }
    requantise = requantise || bitRateChanged || chromaChange || repeatSequenceHeader;
}

bool QKZ_VideoSegmentSrc::placeAtIn() {
    QKZ_VidRdBS& bs = *videoBS;
    const std::string name = bs.getFileName();
    if (!navigator.isValid()) {
        navigator = QKZ_Navigator::getVidNavigatorHndle(&bs, 0);
        if (!navigator.isValid()) {
            bs.rewind();
            QKZ_PUSH_ERROR("Failed to create navigator for file " + name, kClass, "warmUp");
            return false;
        }
    }

    const int inFrame = frameOfTimeStamp(navigator, startPTS);
    const QKZ_GOP* record = navigator->getScannedGOP(inFrame);
    if (!record) {
        char text[64];
        std::snprintf(text, sizeof text, "%d", inFrame);
        QKZ_PUSH_ERROR("Failed to find the GOP for the Src IN frame (" + std::string(text) + "). File " + name +
                           " may be corrupted",
                       kClass, "warmUp");
        navigator = QKZ_VidNavHndle();
        return false;
    }
    gop = *record;
    // The sequence in force at IN, not the stream's first: a stream may change its format.
    if (record->sequence) srcSequence = *record->sequence;
    if (!placeAfterSplice(gop)) {
        navigator = QKZ_VidNavHndle();
        return false;
    }
    runShift = stampShift;
    stampRunVerified = false;
    stampJoints.clear();
    record = navigator->getScannedGOP(inFrame);
    if (record && !record->offset.isNull()) {
        unitCount = record->number;
        gopFirstFrame = record->number;
        gopStampChecked = false;
        stampPES = QKZ_Offset(0, -1);
        bs.seek2(record->offset);
        gopHeaderSize = gop.read(bs) + 3;
        gop.number = record->number;
        gopUserData.length = 0;
        const QKZ_Offset after = bs.getOffset();
        const int code = bs.nextStartCode();
        if (code == kUserDataCode) {
            bs.ungetByte(code);
            gopUserData.read(bs);
        } else {
            bs.seek2(after);
        }
        if (requantise) {
            int pictures = 0, p = 0, b = 0;
            scanGOP(bs, pictures, p, b);
            rateController->startGOP(pictures, p, b, 0);
        }
        // The position after the GOP header and its user data.
        if (code != kUserDataCode) bs.seek2(after);
    }
    return true;
}

void QKZ_VideoSegmentSrc::settleOutputSequence() {
    vidInfo.setFromSequence(srcSequence);
    vidInfo.bitRate = vbrSource && !bitRateChanged ? 0 : targetBitRate;
    vidInfo.sequence = srcSequence;
    if ((!vbrSource || bitRateChanged) && targetBitRate >= 400) vidInfo.sequence.setBitRate(targetBitRate / 400);
    // The buffer every output header declares is the model's, also for pictures copied at a rate
    // the source leaves unstated, so that one output states one buffer.
    vidInfo.sequence.vbv_buffer_size = vbv->getBufferSizeCode();
    if (chromaChange) vidInfo.sequence.setChromaFormat(chromaFormat);
    if (aspectCode > 0) vidInfo.sequence.aspect_ratio_information = outputAspect();
    outSequence = vidInfo.sequence;
    seqUserData.length = 0;
    longReadFrom = std::max<int64_t>(0, videoBS->getOffset().position());
}

// ---------------------------------------------------------------------------- fills

bool QKZ_VideoSegmentSrc::refuseFormatChange(const QKZ_Sequence& previous, int64_t position, const char* operation) {
    const QKZ_Sequence& now = srcSequence;
    if (previous.horizontal_size == now.horizontal_size && previous.vertical_size == now.vertical_size &&
        previous.getFrameRate() == now.getFrameRate() && previous.chroma_format == now.chroma_format &&
        previous.progressive_sequence == now.progressive_sequence && previous.mpeg2 == now.mpeg2)
        return true;
    // The output's sequence header would announce a size or rate its later pictures lack.
    QKZ_VidInfo before, after;
    before.sequence = previous;
    after.sequence = now;
    before.setFromSequence(previous);
    after.setFromSequence(now);
    std::string a, b;
    before.describe(a);
    after.describe(b);
    QKZ_PUSH_ERROR_DETAIL(videoBS->getFileName() + " changes its picture format near byte " + std::to_string(position) +
                              "; a span across the change cannot be copied.",
                          a + " / " + b, kClass, operation);
    return false;
}

bool QKZ_VideoSegmentSrc::atEndOfData() {
    QKZ_VidRdBS& bs = *videoBS;
    if (bs.cur < bs.end) return false;
    const int b = bs.getByte();
    if (b < 0) return true;
    bs.ungetByte(b);
    return false;
}

bool QKZ_VideoSegmentSrc::unitIsFieldPicture() const {
    return curPicture->mpeg2 && curPicture->pictureStructure() != QKZ_STRUCTURE_FRAME;
}

int QKZ_VideoSegmentSrc::joinSecondField(const char* operation, int sourceTr) {
    QKZ_VidRdBS& bs = *videoBS;
    const QKZ_Offset at = bs.getOffset();
    if (bs.nextStartCode() != kPictureCode) {
        bs.seek2(at);
        return 1;
    }
    bs.ungetByte(kPictureCode);
    const QKZ_Offset location = bs.getOffset();
    secondField.clear();
    {
        QKZ_ErrorMark mark;
        secondField.read(bs);
        const int first = curPicture->pictureStructure();
        if (mark.failed() || !secondField.valid || !secondField.mpeg2 ||
            secondField.pictureStructure() != (first == QKZ_STRUCTURE_TOP_FIELD ? QKZ_STRUCTURE_BOTTOM_FIELD : QKZ_STRUCTURE_TOP_FIELD) ||
            secondField.temporal_reference != sourceTr) {
            // Not the other field of this frame: it is read as a picture of its own.
            mark.discard();
            bs.seek2(at);
            return 1;
        }
    }
    secondField.offset = location;
    secondField.setSequence(codingSequence());
    secondField.number = curPicture->number;
    secondField.subNumber = curPicture->subNumber;
    if (curPicture->temporal_reference != secondField.temporal_reference) {
        secondField.temporal_reference = curPicture->temporal_reference;
        secondField.temporalReferenceChanged = true;
    }
    // The second field is decoded half a period after the first, and its start code arrives
    // after the first field's bytes.
    const int firstDelay = curPicture->vbv_delay;
    const double rate = vbv ? double(vbv->getMeasuredRate()) : 0.0;
    if (vbrSource || firstDelay >= QKZ_VBVCalculator::kVbrModeDelay || rate <= 0) {
        secondField.vbv_delay = QKZ_VBVCalculator::kVariableDelay;
    } else {
        const double delay = firstDelay + unitTicks / 2 - double(unitSize) * 8.0 * 90000.0 / rate;
        secondField.vbv_delay = int(std::clamp(std::floor(delay + 0.5), 0.0, 65534.0));
    }
    if (unitCapacity - unitSize < 1024) {
        resizeUnitBuffer(std::min(unitCapacity * 2, kMaxUnitCapacity), true);
        makeUnitWriter();
    }
    int size = unitSize;
    {
        QKZ_MemWtBS w(unitBuffer.get() + size, uint32_t(unitCapacity - size));
        secondField.write(w);
        w.alignByte();
        if (w.overflowed()) {
            QKZ_PUSH_ERROR("Failed to read Picture header in " + bs.getFileName(), kClass, operation);
            return -1;
        }
        size += int(w.bytesWritten());
    }
    for (;;) {
        bool full = false;
        size += copyPictureData(bs, unitBuffer.get() + size, unitCapacity - size, full, &unitGaps, size);
        if (!full) break;
        if (unitCapacity >= kMaxUnitCapacity) {
            char text[160];
            std::snprintf(text, sizeof text, "Picture data too big for copy buffer near %" PRId64, picturePosition);
            QKZ_PUSH_ERROR(text, kClass, operation);
            return -1;
        }
        resizeUnitBuffer(std::min(unitCapacity * 2, kMaxUnitCapacity), true);
        makeUnitWriter();
    }
    secondFieldOffset = unitSize;
    unitSize = size;
    return 1;
}

void QKZ_VideoSegmentSrc::parseUnitSlices() {
    const int end = secondFieldOffset > 0 ? secondFieldOffset : unitSize;
    QKZ_MemRdBS slices(unitBuffer.get() + unitHeaderSize, uint32_t(end - unitHeaderSize));
    curPicture->readPictureData(slices);
}

int QKZ_VideoSegmentSrc::readPictureUnit(const char* operation, bool requantising) {
    QKZ_VidRdBS& bs = *videoBS;
    const std::string name = bs.getFileName();
    bs.ungetByte(kPictureCode);
    const QKZ_Offset location = bs.getOffset();
    picturePosition = location.position();
    const int64_t lostBefore = lostTransportPackets();
    // The first picture of each GOP that carries a time stamp of its own must be shown where
    // its frame number puts it (asked before the header is read, whose bits may run on into
    // the next packet).
    bool stamped = false;
    QKZ_TimeStamp stamp;
    if (!gopStampChecked && bs.format() != QKZ_SF_VIDEO_ES) {
        QKZ_Offset after = location;
        after.index += 1;
        stamped = bs.picturePacketHasPTS(after, stampPES);
        stamp = bs.PTS();
    }
    curPicture->clear();
    {
        QKZ_ErrorMark mark;
        curPicture->read(bs);
        if (mark.failed() || !curPicture->valid) {
            QKZ_PUSH_ERROR((requantising ? "Failed to read picture header in " : "Failed to read Picture header in ") +
                               name,
                           kClass, operation);
            return -1;
        }
    }
    // A forbidden coding type: the header is damaged (a copy of it would lead the output without
    // the sequence and GOP headers that go out in front of I pictures), and the picture goes.
    if (curPicture->picture_coding_type == 0 && skipLostHeader()) return 0;
    ++unitCount;
    ++picturesReadInSpan;
    curPicture->offset = location;
    curPicture->setSequence(codingSequence());
    if (curPicture->picture_coding_type == QKZ_PICTURE_I && dropLeading && gopHeaderPending) {
        dropLeading = false;
        trOffset = 0;
    }
    noteHeadlessRestart(curPicture->temporal_reference);
    int frame = gopFirstFrame + curPicture->temporal_reference;
    if (stamped && countLostPictures(stamp, frame)) frame = gopFirstFrame + curPicture->temporal_reference;
    if (curPicture->hasFlag(QKZ_Picture::kRepeatFirstField)) {
        // Frame n is picture n and goes out one period after n - 1; a repeated field makes the
        // picture last longer, so time codes would no longer name the pictures shown.
        QKZ_PUSH_ERROR_DETAIL(name + " repeats fields (3:2 pulldown); its pictures do not last one frame period "
                                     "each, so neither a frame number nor a time names the picture shown there: it cannot be cut.",
                              "repeat_first_field is set on frame " + std::to_string(frame) + " near byte " +
                                  std::to_string(picturePosition) + ".",
                              kClass, operation);
        return -1;
    }
    if (stamped) {
        gopStampChecked = true;
        if (!noteStampJoint(stamp, frame, operation)) return -1;
    }
    curPicture->number = frame;
    curPicture->subNumber = frame;
    const int sourceTr = curPicture->temporal_reference;
    unitPTS = firstPTS + qkz_time::framesToTicks(frame, frameRate);
    unitDTS = firstDTS + qkz_time::framesToTicks(unitCount - 1, frameRate);
    if (trOffset != 0) {
        const int tr = curPicture->temporal_reference + trOffset;
        if (tr < 0) return 0;  // the walk skips its bytes
        curPicture->temporal_reference = tr;
        curPicture->temporalReferenceChanged = true;
    }
    if (dropAfterLostReference(sourceTr)) return 0;
    const int sourceDelay = curPicture->vbv_delay;
    stampDelay(*curPicture, delayAfterHeaders(vbv->vbvDelay(vbrSource)));
    if (vbv->takeCodedSpanEnd()) warnShortHandOver(sourceDelay);

    unitWriter->rewind();
    curPicture->write(*unitWriter);
    unitWriter->alignByte();
    if (unitWriter->overflowed()) {
        QKZ_PUSH_ERROR("Failed to read Picture header in " + name, kClass, operation);
        return -1;
    }
    unitHeaderSize = int(unitWriter->bytesWritten());
    int size = unitHeaderSize;
    unitGaps.clear();
    for (;;) {
        bool full = false;
        size += copyPictureData(bs, unitBuffer.get() + size, unitCapacity - size, full, &unitGaps, size);
        if (!full) break;
        if (unitCapacity >= kMaxUnitCapacity) {
            char text[160];
            std::snprintf(text, sizeof text, "Picture data too big for copy buffer near %" PRId64, picturePosition);
            QKZ_PUSH_ERROR(text, kClass, operation);
            return -1;
        }
        // The buffer grows until the picture fits; the writer follows it.
        resizeUnitBuffer(std::min(unitCapacity * 2, kMaxUnitCapacity), true);
        makeUnitWriter();
    }
    unitSize = size;
    secondFieldOffset = 0;
    const bool made = madeHeaders();
    if (made) unitGaps.insert(unitGaps.begin(), unitHeaderSize);
    if (made || lostTransportPackets() != lostBefore) noteLostPackets(*curPicture, made);
    checkCopiedSlices();
    if (unitIsFieldPicture()) return joinSecondField(operation, sourceTr);
    return 1;
}

int64_t QKZ_VideoSegmentSrc::lostTransportPackets() const {
    const QKZ_TSRd* ts = transportReader();
    return ts ? ts->lostPackets() : 0;
}

bool QKZ_VideoSegmentSrc::madeHeaders() const {
    const QKZ_TSRd* ts = transportReader();
    return ts && ts->madePicture(picturePosition);
}

void QKZ_VideoSegmentSrc::noteLostPackets(QKZ_Picture& picture, bool headersMade) {
    const int concealed = mendUnitGaps(picture);
    if (headersMade) {
        warnDamage(concealed >= 0 ? "transport packets of the video are missing there with the GOP and picture headers "
                                    "of an I picture; its headers are made again from the pictures around it and the "
                                    "picture rows the loss took are filled grey"
                                  : "transport packets of the video are missing there with the GOP and picture headers "
                                    "of an I picture; its headers are made again from the pictures around it and the "
                                    "picture is copied as it arrived");
    } else if (lastDamagedUnit != unitCount - 1) {
        // One warning for each run of damaged pictures, at its first.
        warnDamage(concealed >= 0 ? "transport packets of the video are missing from here on; the picture rows they "
                                    "held are filled from the pictures around them (grey in intra pictures)"
                                  : "transport packets of the video are missing from here on; damaged pictures are "
                                    "copied as they arrived");
    }
    lastDamagedUnit = unitCount;
}

const QKZ_TSRd* QKZ_VideoSegmentSrc::transportReader() const {
    if (!videoBS || !videoBS->isTransportStream()) return nullptr;
    return dynamic_cast<const QKZ_TSRd*>(videoBS->getRd());
}

int QKZ_VideoSegmentSrc::mendUnitGaps(QKZ_Picture& picture) {
    if (unitGaps.empty() || unitSize <= unitHeaderSize) return -1;
    std::vector<int> gaps;
    for (const int g : unitGaps)
        if (g >= unitHeaderSize) gaps.push_back(g - unitHeaderSize);
    std::vector<uint8_t> mended;
    const QKZ_LostSliceMend m =
        qkzMendLostSlices(picture, unitBuffer.get() + unitHeaderSize, unitSize - unitHeaderSize, gaps, mended);
    if (!m.mended || !replaceUnitData(mended)) return -1;
    return m.concealed;
}

bool QKZ_VideoSegmentSrc::replaceUnitData(const std::vector<uint8_t>& data) {
    const int64_t size = int64_t(unitHeaderSize) + int64_t(data.size());
    if (size > kMaxUnitCapacity) return false;
    if (size > unitCapacity) {
        resizeUnitBuffer(int32_t(size), true);
        makeUnitWriter();
    }
    std::memcpy(unitBuffer.get() + unitHeaderSize, data.data(), data.size());
    unitSize = int32_t(size);
    return true;
}

int QKZ_VideoSegmentSrc::mendUnreadRows(QKZ_Picture& picture) {
    if (!qkzSlicesDamaged(picture) || unitSize <= unitHeaderSize) return 0;
    const std::vector<int> rows = qkzUnreadRows(picture);
    std::vector<uint8_t> mended;
    const QKZ_LostSliceMend m =
        qkzMendBrokenRows(picture, unitBuffer.get() + unitHeaderSize, unitSize - unitHeaderSize, rows, mended);
    const bool done = m.mended && replaceUnitData(mended);
    // One warning for each run of damaged pictures, at its first.
    if (lastDamagedUnit != unitCount - 1 && lastDamagedUnit != unitCount) {
        warnDamage(done ? "picture data there does not read; the picture rows it held are filled from the pictures "
                          "around them (grey in intra pictures)"
                        : "picture data there does not read; the picture is copied as it stands");
    }
    lastDamagedUnit = unitCount;
    return done ? m.concealed : -1;
}

void QKZ_VideoSegmentSrc::checkCopiedSlices() {
    // Reading every copied picture would cost the copy many times its own time, so only the
    // pictures of a source already found damaged are read (a transport stream that lost packets
    // is mended where the gaps lie instead). The last picture of the data is judged by the copy
    // itself: cut off, it is left out.
    if (lastDamagedUnit < 0 || lostTransportPackets() != 0) return;
    if (unitIsFieldPicture() || unitSize <= unitHeaderSize || atEndOfData()) return;
    QKZ_ErrorMark mark;
    QKZ_ErrorMark warned(qkzWarnings());
    parseUnitSlices();
    if (mark.failed()) return;
    // The parse's own warning names no byte or time code: mendUnreadRows's does. (The records
    // are asked, not the warnings: a stack at its limit takes no more.)
    warned.discard();
    mendUnreadRows(*curPicture);
}

bool QKZ_VideoSegmentSrc::takeSequenceHeader(int code, const char* operation) {
    QKZ_VidRdBS& bs = *videoBS;
    bs.ungetByte(code);
    const int64_t position = bs.getOffset().position() - 3;
    const QKZ_Sequence previous = srcSequence;
    QKZ_ErrorMark mark;
    const int n = srcSequence.read(bs);
    if (mark.failed() || n <= 0) {
        QKZ_PUSH_ERROR("Failed to read Sequence header in " + bs.getFileName(), kClass, operation);
        return false;
    }
    if (!refuseFormatChange(previous, position, operation)) return false;
    seqHeaderSize = n + 3;
    outSequence.copyQuantMatrices(srcSequence);
    if (aspectCode > 0) outSequence.aspect_ratio_information = outputAspect();
    seqHeaderPending = true;
    return true;
}

bool QKZ_VideoSegmentSrc::takeGOPHeader(int code, const char* operation) {
    QKZ_VidRdBS& bs = *videoBS;
    bs.ungetByte(code);
    gopPosition = bs.getOffset();
    QKZ_ErrorMark mark;
    const int n = gop.read(bs);
    if (mark.failed() || n <= 0) {
        QKZ_PUSH_ERROR("Failed to read GOP header in " + bs.getFileName(), kClass, operation);
        return false;
    }
    gopHeaderSize = n + 3;
    gopUserData.length = 0;
    trOffset = 0;
    gopHeaderPending = true;
    gopFirstFrame = unitCount;
    gopStampChecked = false;
    lastReferenceTr = -1;
    closeGOPCount();
    trsMet.reset();
    lastTrMet = -1;
    trSeen.clear();
    return true;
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

bool QKZ_VideoSegmentSrc::copyFill() {
    if (!unitWanted) return true;
    if (!videoBS || !warmedUp) return false;
    QKZ_VidRdBS& bs = *videoBS;
    const std::string name = bs.getFileName();
    bool afterGOP = false;
    int code;
    while ((code = bs.nextStartCode()) >= 0) {
        if (code == kSequenceCode) {
            if (!takeSequenceHeader(code, "copyFill")) return false;
            afterGOP = false;
        } else if (code == kGOPCode) {
            if (!takeGOPHeader(code, "copyFill")) return false;
            rateController->startCopyGOP();
            afterGOP = true;
        } else if (code == kUserDataCode && afterGOP) {
            bs.ungetByte(code);
            gopUserData.read(bs);
            afterGOP = false;
        } else if (code == kPictureCode) {
            const int r = readPictureUnit("copyFill", false);
            if (r < 0) return false;
            if (r == 0) continue;
            if (atEndOfData()) {
                // The last picture of the data: deliver it only when its slices are whole.
                QKZ_ErrorMark mark;
                QKZ_ErrorMark warned(qkzWarnings());
                parseUnitSlices();
                if (mark.failed() || warned.failed()) {
                    // A recording cut off inside its last picture: that picture is lost, the
                    // pictures before it stand, and the span ends there.
                    mark.discard();
                    warned.discard();
                    warnDamage("the file ends inside the picture there; the picture is left out");
                    return false;
                }
            }
            unitWanted = false;
            padAgainstModelOverflow();
            const int s = accountingSize();
            vbv->addPicture(s, 0);
            rateController->pictureDone(curPicture->picture_coding_type, s, 0.0);
            return true;
        }
    }
    log.write("Encountered EOF in " + name, 1);
    return false;
}

bool QKZ_VideoSegmentSrc::copyQuantizeFill() {
    if (!unitWanted) return true;
    if (!videoBS || !warmedUp) return false;
    QKZ_VidRdBS& bs = *videoBS;
    const std::string name = bs.getFileName();
    constexpr const char* kOp = "copyQuantizeFill";
    bool afterGOP = false;
    int code;
    while ((code = bs.nextStartCode()) >= 0) {
        if (code == kSequenceCode) {
            if (!takeSequenceHeader(code, "copyControlFill")) return false;
            afterGOP = false;
        } else if (code == kGOPCode) {
            if (!takeGOPHeader(code, kOp)) return false;
            if (repeatSequenceHeader) seqHeaderPending = true;
            int pictures = 0, pCount = 0, bCount = 0;
            const int bytes = scanGOP(bs, pictures, pCount, bCount);
            rateController->startGOP(pictures, pCount, bCount, gopHeaderSize + bytes);
            afterGOP = true;
        } else if (code == kUserDataCode && afterGOP) {
            bs.ungetByte(code);
            gopUserData.read(bs);
            afterGOP = false;
        } else if (code == kPictureCode) {
            const int r = readPictureUnit(kOp, true);
            if (r < 0) return false;
            if (r == 0) continue;
            return quantizeUnit(name);
        }
    }
    log.write("VideoSegSrc copyControlFill eof", 2);
    return false;
}

std::string QKZ_VideoSegmentSrc::underflowText(int pictureNumber) const {
    char text[200];
    std::snprintf(text, sizeof text,
                  ": at the video rate of %d bit/s its vbv_delay leaves too little time for its bytes (a multiplex "
                  "that carries the video faster may still deliver it in time).",
                  int(targetBitRate));
    return "VBV buffer underflow in picture " + std::to_string(pictureNumber) + " of " + fileName + text;
}

bool QKZ_VideoSegmentSrc::quantizeUnit(const std::string& name) {
    constexpr const char* kOp = "copyQuantizeFill";
    const int type = curPicture->picture_coding_type;
    const int copied = unitSize;
    const bool atEnd = atEndOfData();
    int target = rateController->targetBytes(type, copied);
    bool keepAsCopied = false;
    if (target < 0) {
        // No budget left for this picture: it goes out as copied rather than vanishing.
        char line[96];
        std::snprintf(line, sizeof line, "Target bits less than 0 - pic size=%d", copied);
        log.write(line, 2);
        keepAsCopied = true;
        target = copied;
    }
    int headers = 0;
    if (gopHeaderPending) headers += gopHeaderSize + userDataSize(gopUserData);
    if (seqHeaderPending) headers += seqHeaderSize + userDataSize(seqUserData);
    if (type == QKZ_PICTURE_I) target -= headers;

    // The picture and the headers in front must have arrived by its decoding time.
    int bound = INT32_MAX;
    const int delay = boundingDelay(*curPicture);
    if (!vbrSource && delay != QKZ_VBVCalculator::kVariableDelay) {
        const int64_t fit = int64_t(delay) * targetBitRate / 720000 + 4 - headers;
        bound = int(std::clamp<int64_t>(fit, 0, INT32_MAX));
        if (!keepAsCopied && target > bound) target = int(0.9 * bound);
    }

    if (type != QKZ_PICTURE_I && type != QKZ_PICTURE_P && type != QKZ_PICTURE_B) {
        QKZ_PUSH_ERROR("NO PICTURE CODING TYPE", kClass, kOp);
        return false;
    }
    const bool reencode = !keepAsCopied && ((type != QKZ_PICTURE_I && (target < copied || chromaChange)) ||
                                            (type == QKZ_PICTURE_I && (target < copied || chromaChange || atEnd)));
    if (reencode && unitIsFieldPicture()) {
        // Field pictures are copied, never re-coded: the writer refuses them with its record.
        curPicture->write(*unitWriter, curPicture->temporal_reference, std::max(target, 0),
                          rateController->fullness(type), rateController->avgQuant(), nullptr, chromaFormat, 0);
        return false;
    }
    if (reencode || atEnd) {
        QKZ_ErrorMark mark;
        QKZ_ErrorMark warned(qkzWarnings());
        parseUnitSlices();
        if (mark.failed() || warned.failed()) {
            if (atEnd) {
                mark.discard();
                warned.discard();
                QKZ_PUSH_WARNING("End of file reached in " + name + " while trying to read picture.", nullptr, nullptr);
            } else {
                QKZ_PUSH_ERROR("Error occurred in " + name + " while trying to read picture.", nullptr, nullptr);
            }
            return false;
        }
    }
    if (target >= unitCapacity) {
        const int64_t grown = std::min<int64_t>(int64_t(target) * 12 / 10 + 1, kMaxUnitCapacity);
        if (grown <= target) {
            char text[160];
            std::snprintf(text, sizeof text, "Picture data too big for copy buffer near %" PRId64, picturePosition);
            QKZ_PUSH_ERROR(text, kClass, kOp);
            return false;
        }
        resizeUnitBuffer(int32_t(grown), true);
        makeUnitWriter();
    }
    if (reencode) {
        unitWriter->rewind();
        const int written = curPicture->write(*unitWriter, curPicture->temporal_reference, std::max(target, 0),
                                              rateController->fullness(type), rateController->avgQuant(), nullptr,
                                              chromaFormat, 0);
        unitWriter->alignByte();
        if (written < 0 || unitWriter->overflowed()) {
            if (!unitWriter->overflowed()) return false;
            QKZ_PUSH_ERROR("Picture data too big for copy buffer", kClass, kOp);
            return false;
        }
        unitSize = int(unitWriter->bytesWritten());
    } else if (!keepAsCopied && target > copied && !plan.fillWaits()) {
        const int padTo = paddedSize(copied, target, headers, bound);
        std::memset(unitBuffer.get() + copied, 0, size_t(padTo - copied));
        unitSize = padTo;
    }
    // A picture under its target leaves the buffer fuller than the rate control planned.
    if (plan.fillWaits()) padCopyAgainstOverflow(0.0);
    if (unitSize > bound) QKZ_PUSH_WARNING(underflowText(curPicture->number), kClass, kOp);
    unitWanted = false;
    const int s = accountingSize();
    rateController->pictureDone(type, s, rateController->avgQuant());
    vbv->addPicture(s, 0);
    return true;
}
