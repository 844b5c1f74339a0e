/*
 * Delivers the coded pictures of a cut span one unit at a time, re-coding the GOPs that IN or OUT
 * splits and copying the rest as they stand. warmUp must succeed first; then fill makes a unit
 * whenever the last one was taken. cutState steers it: 0 re-codes IN's GOP, 1 copies, 2 re-codes
 * the GOP that holds OUT, 3 means the span is over. planGOP walks a GOP's headers and leaves
 * counts of pictures by kind, which encodeEditGopfill uses up one picture per call. A ring of
 * three places holds the picture being worked on and its two references, and the stream position
 * is shared by planning, editing and the frame decoder, so code that looks ahead must seek back.
 */
#include "edit/video/FrmAccVidSegSrc.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstring>

#include "decode/mpeg/video/LeadingPictures.h"
#include "edit/video/LostSliceMend.h"
#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"
#include "kernel/TimeStamp.h"

namespace {

constexpr const char* kClass = "FrmAccVidSegSrc";
constexpr const char* kEditOp = "encodeEditGopfill";
constexpr int kSequenceCode = 0xB3;
constexpr int kGOPCode = 0xB8;
constexpr int kPictureCode = 0x00;
constexpr int kUserDataCode = 0xB2;
constexpr int kExtensionCode = 0xB5;
constexpr int kPictureCodingExtension = 8;

// Size weights of the plan: single precision, the products taken in double and truncated, so
// that 5 x 1.8f gives 8.
constexpr float kWeightPlain = 1.0f;
// Estimates a size when none of the wanted type was measured yet: a P picture written as I, or a B
// picture written as P. A source picture of 1000 bytes gives 1600.
constexpr float kWeightAsI = 1.6f;
// A leading B picture loses its forward reference and so needs more bytes than it had in the
// source.
constexpr float kWeightLeadingB = 1.8f;

int weighted(int64_t bytes, float w) { return int(double(bytes) * double(w)); }

// Strict, so equal stamps are not before one another. That makes endLimit exclusive: a picture
// that falls exactly on it counts as after OUT.
bool before(int64_t a, int64_t b) { return timeStampDiff(QKZ_TimeStamp(a), QKZ_TimeStamp(b)) < 0; }

std::string num(int64_t v) { return std::to_string(v); }

}  // namespace

// The ring's places hold plain pointers to this object's own pictures. swapRing may move those
// pointers between places, so a picture must be reached through its place and not by a set index.
QKZ_FrmAccVidSegSrc::QKZ_FrmAccVidSegSrc(const std::string& name, const TimeCode& in, const TimeCode& out,
                                         int32_t target)
    : QKZ_VideoSegmentSrc(name, in, out, target) {
    ring[0].picture = &picture;
    ring[1].picture = &extraPictures[0];
    ring[2].picture = &extraPictures[1];
}

QKZ_FrmAccVidSegSrc::~QKZ_FrmAccVidSegSrc() { release(); }

// The decoder goes first: it holds the raw stream pointer and has this object as its reference
// lender, so it must be gone before the images and the base's part are.
void QKZ_FrmAccVidSegSrc::release() {
    decoder.reset();
    // The ring's images go; its records go to the next cut.
    for (RingSlot& s : ring) {
        // setSlotImage does not touch exactFrame, so the place must also stop claiming a frame;
        // otherwise its record would outlive the image.
        setSlotImage(s, nullptr);
        s.exactFrame = -1;
        s.picture->pictureData.recycle();
    }
    QKZ_VideoSegmentSrc::release();
}

int QKZ_FrmAccVidSegSrc::picturesDecoded() const { return ringDecodeCount + decoderDecodes(); }

// ---------------------------------------------------------------------------- the ring

void QKZ_FrmAccVidSegSrc::resetRing() {
    // Drops the frame numbers but leaves the images and ringIndex alone. With -1 here,
    // bPictureImage and convertTrailingB take their references from the frame decoder instead of
    // the ring.
    olderRefFrame = newerRefFrame = -1;
    curPicture = ringPicture();
}

// Makes img the image of the current place, by the cheapest way that fits: nothing if it was drawn
// there, a change of owner if the picture owns it, a plane copy if the sizes agree, else a new
// image. The place loses its exact mark first, so new contents cannot pass for an older frame;
// decodeRingReference sets the mark again when it has proof.
void QKZ_FrmAccVidSegSrc::setRingImage(const QKZ_YbrImage* img) {
    RingSlot& s = ring[ringIndex];
    s.exactFrame = -1;
    if (img && img == s.image.get()) return;  // drawn in place
    QKZ_Picture* p = s.picture;
    if (img && img == p->ownedImage.get()) {
        // The place's picture drew it into an image of its own: the place takes that over
        // and lends it back to the picture.
        setSlotImage(s, std::move(p->ownedImage));
        return;
    }
    if (!img) {
        setSlotImage(s, nullptr);
        return;
    }
    // Whole planes are copied in one go, which holds only when coded size, shown size and chroma
    // format all agree. The place keeps its allocation, so pointers lent from it stay valid.
    if (s.image && s.image->codedWidth == img->codedWidth && s.image->codedHeight == img->codedHeight &&
        s.image->chromaFormat == img->chromaFormat && s.image->width == img->width && s.image->height == img->height) {
        std::memcpy(s.image->yPlane, img->yPlane, size_t(img->lumaBytes()));
        std::memcpy(s.image->cbPlane, img->cbPlane, size_t(img->chromaBytes()));
        std::memcpy(s.image->crPlane, img->crPlane, size_t(img->chromaBytes()));
        return;
    }
    // The place is empty or of another shape: it gets an image of its own, and img stays with its
    // owner.
    setSlotImage(s, std::unique_ptr<QKZ_YbrImage>(new QKZ_YbrImage(*img, true)));
}

// Takes ownership of image. The old one is destroyed by the assignment at the end, so a picture
// that merely borrowed it has its pointer cleared before that; a picture that owns what it points
// to is left alone.
void QKZ_FrmAccVidSegSrc::setSlotImage(RingSlot& s, std::unique_ptr<QKZ_YbrImage> image) {
    QKZ_Picture* p = s.picture;
    // The picture forgets the place's old image it was lent.
    if (p && s.image && p->image == s.image.get() && p->ownedImage.get() != p->image) p->image = nullptr;
    s.image = std::move(image);
}

// Lends the place's image to its picture, so that decoding draws straight into the ring and
// setRingImage has nothing to copy. The exact mark goes before the drawing, so a decode that fails
// halfway leaves no half-drawn image marked as a frame. Without a usable image the picture must
// find its own.
void QKZ_FrmAccVidSegSrc::drawIntoRing() {
    RingSlot& s = ring[ringIndex];
    s.exactFrame = -1;
    if (s.image && !s.image->allocFailed) s.picture->setYbrImage(s.image.get());
}

// The reverse of drawIntoRing: takes the loan back before a B picture is decoded, so that it is
// not drawn over the image in the current place, which may still be an exact frame that
// lendReference can hand out.
void QKZ_FrmAccVidSegSrc::keepRingImage(QKZ_Picture* p) {
    RingSlot& s = ring[ringIndex];
    if (p == s.picture && s.image && p->image == s.image.get()) p->setYbrImage(nullptr);
}

// The place just filled becomes the newer reference by moving the index, not the images. Counted
// from ringIndex, +1 is the older reference and +2 the newer: after place 0 is filled, ringIndex
// is 1, place 0 is (1 + 2) % 3 and so the newer, and place 2 is the older.
void QKZ_FrmAccVidSegSrc::advanceRing(int frame) {
    curPicture = ring[ringIndex].picture;
    ringIndex = (ringIndex + 1) % 3;
    olderRefFrame = newerRefFrame;
    newerRefFrame = frame;
}

// Makes the current place the newer reference while ringIndex stays put, so the contents move
// instead. With rotate, the newer reference becomes the older and the old older place is free for
// work. Without it, the older reference stays and the newer one drops into the work place.
// convertTrailingB needs both forms.
void QKZ_FrmAccVidSegSrc::swapRing(int frame, bool rotate) {
    const int cur = ringIndex, older = (ringIndex + 1) % 3, newer = (ringIndex + 2) % 3;
    if (rotate) {
        RingSlot oldOlder = std::move(ring[older]);
        ring[older] = std::move(ring[newer]);
        ring[newer] = std::move(ring[cur]);
        ring[cur] = std::move(oldOlder);
        olderRefFrame = newerRefFrame;
    } else {
        std::swap(ring[cur], ring[newer]);
    }
    newerRefFrame = frame;
    // The places carried their picture pointers along, so the picture just made is now found in
    // the newer place.
    curPicture = ring[newer].picture;
}

// ---------------------------------------------------------------------------- warm-up

bool QKZ_FrmAccVidSegSrc::warmUp() {
    // Moves IN to a picture that can be shown, plans its GOP, chooses the first cutState and makes
    // the first unit. Each failure past the base's warm-up releases what was opened and returns
    // false.
    if (warmedUp) return true;
    if (!QKZ_VideoSegmentSrc::warmUp()) return false;
    // This may push startPTS forward, even past OUT, so it runs before the check that the span
    // still holds a picture.
    startAfterEmptyPlaces();
    if (!spanHoldsPictures() || !startAtDecodablePicture()) {
        release();
        return false;
    }
    QKZ_VidRdBS& bs = *videoBS;
    ringIndex = 0;
    resetRing();
    // This class's part of release leaves these counters and records alone, so each cut sets them
    // back here.
    doneI = doneP = doneB = 0;
    deliveredTypes.clear();
    deliveredKinds.clear();
    anyDelivered = false;
    anyFilled = missingNoted = false;
    filledPictures = 0;
    ringDecodedFrames.clear();
    decoderRequests.clear();
    ringDecodeCount = 0;
    cutState = 0;
    headAimDelay = -1;
    headCopyDelay = -1;
    recodedSpanNeed = -1;
    recodedTrs.clear();
    recodedHolesPending = false;
    outGopHoles = 0;
    // planGOP compares against outFrame to tell whether the planned pictures reach OUT, so it must
    // be set before the first plan.
    outFrame = frameOfTimeStamp(navigator, endPTS);
    const QKZ_Offset start = bs.getOffset();
    int offset = 0;
    bool reached = false;
    if (!planGOP(0, offset, reached)) {
        release();
        return false;
    }
    if (planMissedSpan) {
        // Every picture of IN's GOP lies before IN and the pictures after them lost their GOP
        // header: IN lies among places the damage left empty, which this GOP's record covers
        // (an index file numbers them so). A copy from here would deliver pictures before IN.
        QKZ_PUSH_ERROR(fileName + " is damaged at IN " + srcIn.toString() +
                           ": the pictures there lost their GOP header with missing transport packets. Move IN "
                           "to the next I picture, or delete the index file of the source and run the task again.",
                       kClass, "warmUp");
        release();
        return false;
    }
    planState = 0;
    // The offset is minus the temporal reference of the first picture shown: if that is 5 in the
    // source, 5 is taken off and the edited GOP starts at 0.
    trOffset = offset;
    copyLimit = endPTS;
    // OUT lies in IN's GOP too, so when this plan is used up the span ends instead of going over
    // to copying.
    if (reached) cutState = 2;
    // Only an empty plan is copied: a plan of I pictures alone still has pictures before IN
    // that a copy would deliver.
    if (planI + planP + planB == 0) {
        // An empty plan means that the GOP can be copied whole. This also overrides the 2 set
        // above, and copied pictures keep their temporal references.
        cutState = 1;
        trOffset = 0;
    } else {
        rateController->startSegment(sourceBitRate, false);
        aimHeadAtCopy();
    }
    {
        // The decoder shares the navigator the copy made.
        QKZ_NavigatorHndle shared;
        static_cast<QKZ_VidNavHndle&>(shared) = navigator;
        decoder = std::make_unique<QKZ_VidBSDecoder>(videoBS.get(), shared, 10);
        // The decoder can now ask lendReference for frames the ring already holds, instead of
        // decoding them a second time.
        decoder->setReferenceLender(this);
    }
    if (!reached) {
        QKZ_VidNavigator* nav = navigator.getVidNavigator();
        const int f = outFrame;
        // OUT is inside a GOP when the frame before it and OUT itself belong to the same one. With
        // GOPs starting at 12 and 24, OUT 30 finds 24 twice and copying stops at frame 24; OUT 24
        // finds 12 and 24, so copying runs up to OUT and nothing is edited there. A frame without
        // a record stands for itself.
        const QKZ_GOP* ga = f > 0 ? nav->getScannedGOP(f - 1) : nullptr;
        const int a = ga ? ga->number : f;
        const QKZ_GOP* gb = nav->getScannedGOP(f);
        const int b = gb ? gb->number : f;
        // OUT inside a GOP: copying stops where that GOP begins, and it is edited.
        if (a == b) copyLimit = firstPTS + qkz_time::framesToTicks(a, frameRate);
    }
    // This object gives up its hold on the navigator here; the decoder keeps the shared one. Code
    // that runs after the warm-up must not look frames up through this member.
    navigator = QKZ_VidNavHndle();
    // The decoder works on the same stream object, so the position is set again before the first
    // picture is read from behind IN's GOP header.
    bs.seek2(start);

    // The first unit is in the buffer when the warm-up returns.
    requestUnit();
    // A fill that fails without raising an error simply found no picture, which goes to the log; a
    // real error has already been reported.
    QKZ_ErrorMark mark;
    if (!fill()) {
        if (!mark.failed()) log.write("No picture of " + openName + " lies in the span", 1);
        release();
        return false;
    }
    return true;
}

// Moves the start past leading B pictures whose references are not there. If frames 0 and 1 do not
// decode, IN at 0 or 1 moves to frame 2, while IN at 2 stays. Returns false, with an error, when
// the first picture that decodes is not before OUT.
bool QKZ_FrmAccVidSegSrc::startAtDecodablePicture() {
    if (!videoBS || frameRate <= 0) return true;
    // The frames of IN's GOP, from its first, that do not decode: the leading B pictures of an
    // open first GOP, or of a GOP whose link a splice broke.
    const int first = gopFirstFrame;
    int undecodable = 0;
    if (first == 0) {
        undecodable = qkz_video::undecodableLeadingFrames(*videoBS);
    } else if (gop.broken_link && navigator.isValid()) {
        // The count is taken only from a record that describes this very GOP and knows its place
        // in the stream; otherwise the start stays where it is.
        const QKZ_GOP* record = navigator->getScannedGOP(frameOfTimeStamp(navigator, startPTS));
        if (record && record->number == first && !record->offset.isNull())
            undecodable = qkz_video::brokenLinkLeadingFrames(*videoBS, record->offset);
    }
    if (undecodable <= 0) return true;
    // IN after the last of them (a picture within 50 ticks before IN counts as at IN).
    if (before(firstPTS + qkz_time::framesToTicks(first + undecodable - 1, frameRate), startLimit)) return true;
    const int64_t start = firstPTS + qkz_time::framesToTicks(first + undecodable, frameRate);
    if (!before(start, endLimit)) {
        const int in = std::max(0, frameOfTimeStamp(navigator, startPTS));
        const int out = frameOfTimeStamp(navigator, endPTS);
        QKZ_PUSH_ERROR(first == 0 ? qkz_video::noPictureInSpanText(fileName, in, out, undecodable)
                                  : qkz_video::brokenLinkSpanText(fileName, in, out, first, undecodable),
                       kClass, "warmUp");
        return false;
    }
    QKZ_PUSH_WARNING(first == 0 ? qkz_video::cutStartText(fileName, undecodable)
                                : qkz_video::brokenLinkCutText(fileName, first, undecodable),
                     kClass, "warmUp");
    // The sound of the entry starts with the first picture written.
    setStartPTS(start);
    startMoved = true;
    return true;
}

// Refuses an empty or reversed span. Both limits can fall on one frame when their time codes are
// clamped to the file's first.
bool QKZ_FrmAccVidSegSrc::spanHoldsPictures() const {
    if (before(startPTS, endPTS)) return true;
    QKZ_PUSH_ERROR(std::string("IN ") + srcIn.toString() + " and OUT " + srcOut.toString() + " of " + fileName +
                       " fall on one frame, so the span holds no picture; a time code before the file's first (" +
                       startTimeCode.toString() + ") stands for its first frame.",
                   kClass, "warmUp");
    return false;
}

void QKZ_FrmAccVidSegSrc::startAfterEmptyPlaces() {
    if (!videoBS || frameRate <= 0 || gop.closed_gop) return;
    const int inFrame = frameOfTimeStamp(navigator, startPTS);
    if (gopFirstFrame <= inFrame) return;
    // IN lies among the places that pictures lost with the packets left empty before this GOP,
    // whose leading B pictures predict from one of them: the span starts at its I picture.
    QKZ_VidRdBS& bs = *videoBS;
    const QKZ_Offset here = bs.getOffset();
    int tr = -1, type = 0;
    for (;;) {
        const int code = bs.nextStartCode();
        // No picture before the next GOP header or the end of the data: type stays 0 and the start
        // is not moved.
        if (code < 0 || code == kGOPCode) break;
        if (code != kPictureCode) continue;
        // In a picture header the 10-bit temporal reference and the 3-bit coding type follow the
        // start code directly.
        tr = int(bs.getBits(10));
        type = int(bs.getBits(3));
        break;
    }
    bs.seek2(here);
    if (type != QKZ_PICTURE_I || tr <= 0) return;
    const int first = gopFirstFrame + tr;
    const int64_t start = firstPTS + qkz_time::framesToTicks(first, frameRate);
    if (!before(startPTS, start)) return;
    TimeCode at;
    at.fromFrames(inFrame, frameRate, gop.timeCode.isDropFrame());
    QKZ_PUSH_WARNING(fileName + " is damaged near byte " + std::to_string(gopPosition.isNull() ? here.position()
                                                                                              : gopPosition.position()) +
                         " (time code " + at.toString() + "): the pictures from IN to frame " + num(first) +
                         " went with missing transport packets or predict from one that did; the cut starts there.",
                     kClass, "warmUp");
    // Those places count against the range, but lie before the output's first picture: the
    // output's clock does not move on by them.
    const int places = first - inFrame;
    lostPlaces += places;
    lostPlacesClocked += places;
    setStartPTS(start);
    startMoved = true;
}

// Marks a source temporal reference as carried by a picture that was read. The field is 10 bits
// wide, hence the range; a reference met twice still counts as one in placesLostInSpan.
void QKZ_FrmAccVidSegSrc::noteRecodedPicture(int sourceTr) {
    if (sourceTr < 0 || sourceTr > 1023) return;
    if (size_t(sourceTr) >= recodedTrs.size()) recodedTrs.resize(size_t(sourceTr) + 1, false);
    recodedTrs[size_t(sourceTr)] = true;
}

void QKZ_FrmAccVidSegSrc::handOverToCopy() {
    // Places count again from the copy's first picture, whose stamp shows the losses of the
    // re-coded GOP and of any before it.
    picturesReadInSpan = 0;
    // Kept apart because the next GOP header the copy reads moves gopFirstFrame on, while the
    // holes still have to be placed in the re-coded GOP.
    recodedGopFirst = gopFirstFrame;
    recodedHolesPending = true;
}

// Counts which of the lost pictures lay in the span, for the first picture copied after the
// re-coded GOP; later calls go to the base. Example: references 0, 1, 3 and 4 were read and one
// picture is lost, so 0 to 4 are checked, 2 is the hole, and it counts unless it lies before IN.
int QKZ_FrmAccVidSegSrc::placesLostInSpan(int lost) {
    if (!recodedHolesPending || picturesReadInSpan > 1) {
        recodedHolesPending = false;
        return QKZ_VideoSegmentSrc::placesLostInSpan(lost);
    }
    recodedHolesPending = false;
    // The re-coded GOP held the pictures read and the ones lost; its holes are the temporal
    // references below that count that no picture carried.
    const int read = int(std::count(recodedTrs.begin(), recodedTrs.end(), true));
    int places = 0;
    for (int tr = 0; tr < read + lost && places < lost; ++tr) {
        const bool held = size_t(tr) < recodedTrs.size() && recodedTrs[size_t(tr)];
        if (!held && !before(firstPTS + qkz_time::framesToTicks(recodedGopFirst + tr, frameRate), startLimit)) ++places;
    }
    return places;
}

// ---------------------------------------------------------------------------- plan

// What planGOP gathers as it walks the GOP's picture headers.
struct QKZ_FrmAccVidSegSrc::GOPWalk {
    int c = 0;                // pictures counted, as unitCount counts them
    int g = 0;                // the GOP's first frame
    bool closed = false;
    float w = kWeightPlain;   // the weight of the picture whose bytes are being counted
    bool pending = false;     // those bytes go into editBytes when the picture ends
    int t = 0;                // a reference picture of the span was met
    int r = 0;                // reference pictures after OUT
    int o = 0;                // pictures after OUT
    bool allInRange = true;
    int m = -1;               // the first frame of the span the GOP shows
    int64_t S = 0;            // bytes of the picture being counted
    int previousType = 0;
    bool fieldPicture = false;
    int pictures = 0;
    std::bitset<1024> held;   // temporal references of the pictures read, in the span
    int unreadable = 0;       // headers of a forbidden coding type
    int firstI = -1;          // frame of the GOP's first I picture
    std::bitset<1024> met;    // temporal references of every picture read
    // The two field pictures of one frame follow each other with the same temporal reference, so a
    // repeat of the last one is no sign of a new GOP.
    int lastTr = -1;
    bool damaged = false;
    bool restartMet = false;
    int leadingLeftOut = 0;   // leading B pictures left out (leadingLost)
    bool anyNotBefore = false;  // a picture at or after IN

    // Called when the next picture, a GOP header or the end of the data closes the picture being
    // counted, since its size is not known earlier. S is left as it is, because planPicture still
    // restarts it.
    void settle(int& editBytes) {
        if (pending) editBytes += weighted(S, w);
        w = kWeightPlain;
        pending = false;
    }
};

// Walks the headers from the current position, sorts the pictures of the span into the plan and
// seeks back. Example: coded order I2 B0 B1 P5 B3 B4 with IN at frame 3. I2, B0 and B1 lie before
// IN; P5 is planned as the first picture, to be written as I; B3 and B4 become leading B pictures;
// temporalOffset ends at -3. Returns false only for field pictures that would have to be re-coded.
bool QKZ_FrmAccVidSegSrc::planGOP(int state, int& temporalOffset, bool& outReached) {
    QKZ_VidRdBS& bs = *videoBS;
    const QKZ_Offset start = bs.getOffset();
    planI = planP = planB = trailingB = leadingB = onlyB = editBytes = 0;
    temporalOffset = 0;
    outReached = false;
    GOPWalk walk;
    walk.c = unitCount;
    walk.g = gopFirstFrame;
    walk.closed = gop.closed_gop;
    walk.damaged = lostTransportPackets() != 0 || lastDamagedUnit >= 0;
    for (;;) {
        int64_t count = 0;
        const int code = bs.nextStartCodeCount(count);
        walk.S += count;
        if (code < 0) {
            walk.settle(editBytes);
            break;
        }
        if (code == kGOPCode) {
            walk.settle(editBytes);
            // A GOP header met before a picture belongs to the GOP being planned; one met after a
            // picture starts the next GOP and ends the walk.
            if (planI + planP + planB > 0 || walk.pictures > 0) break;
            // The 25 bits of the time code stand in front of the closed_gop flag.
            bs.getBits(25);
            walk.closed = bs.getBits(1) != 0;
            walk.g = walk.c;
            continue;
        }
        if (code == kExtensionCode) {
            if (bs.getBits(4) == kPictureCodingExtension) {
                // The four f_code values and the intra DC precision come first; the structure bits
                // after them are 3 for a frame picture.
                bs.getBits(16);
                bs.getBits(2);
                if (bs.getBits(2) != 3) walk.fieldPicture = true;
            }
            continue;
        }
        if (code != kPictureCode) continue;
        if (!planPicture(state, walk, temporalOffset)) break;
    }
    if (walk.o > 0) placeHolesBeforeOut(state, walk, start);
    planMissedSpan = walk.restartMet && !walk.anyNotBefore;
    // Nothing needs re-coding when each picture lies in the span and none of them leans on a
    // picture outside it, so the plan is emptied.
    if (walk.allInRange && (walk.closed || (leadingB == 0 && trailingB == 0))) planI = planP = planB = 0;
    // A picture after OUT proves that OUT was reached. Without one, the planned pictures must end
    // at OUT: a GOP from frame 24 with 12 planned pictures reaches OUT 36 but not OUT 37.
    if (walk.o > 0) outReached = true;
    else outReached = planI + planP + walk.g + planB >= outFrame;
    if (planI == 0 && planP == 0) {
        onlyB = planB;
        trailingB = leadingB = 0;
    }
    bs.seek2(start);
    if (walk.fieldPicture && planI + planP + planB > 0) {
        QKZ_PUSH_ERROR(fileName + " has field pictures in the group of pictures at frame " + num(walk.g) +
                           "; they cannot be re-coded, so a cut there must fall on the first frame of a closed "
                           "group of pictures or be made GOP-accurate.",
                       kClass, "planGOP");
        return false;
    }
    return true;
}

// Closes the picture before this one, then places this one before, inside or after the span.
// Returns false when the walk can stop.
bool QKZ_FrmAccVidSegSrc::planPicture(int state, GOPWalk& walk, int& temporalOffset) {
    QKZ_VidRdBS& bs = *videoBS;
    const int64_t size = walk.S;
    // S now holds the whole size of the picture that just ended. These sizes outlive the walk and
    // serve as hints when a picture is written as another type.
    if (walk.previousType == QKZ_PICTURE_I) lastISize = int(size);
    if (walk.previousType == QKZ_PICTURE_P) lastPSize = int(size);
    if (walk.previousType == QKZ_PICTURE_B) lastBSize = int(size);
    const int tr = int(bs.getBits(10));
    int type = int(bs.getBits(3));
    // A coding type other than I, P or B is taken as 0: the header uses up a count but is not
    // planned.
    if (type != QKZ_PICTURE_I && type != QKZ_PICTURE_P && type != QKZ_PICTURE_B) type = 0;
    // A temporal reference met again in a damaged source: the next GOP's header went with
    // the damage. The GOP ends here; the copy takes the pictures after it.
    if (type != QKZ_PICTURE_I && type != 0 && tr != walk.lastTr && walk.met.test(size_t(tr)) &&
        (walk.damaged || lostTransportPackets() != 0)) {
        walk.restartMet = true;
        walk.settle(editBytes);
        return false;
    }
    if (type != 0) walk.met.set(size_t(tr));
    walk.lastTr = tr;
    walk.settle(editBytes);
    walk.previousType = type;
    if (type == 0) ++walk.unreadable;
    const int f = walk.g + tr;
    // The 13 bits read for temporal reference and type already took two bytes of this picture.
    walk.S = 2;
    ++walk.c;
    ++walk.pictures;
    if (type == QKZ_PICTURE_I && walk.firstI < 0) walk.firstI = f;
    // Leading B pictures whose references went with the damage: not planned, their places
    // stay empty.
    if (state == 2 && leadingLost && type == QKZ_PICTURE_B && walk.firstI >= 0 && f < walk.firstI) {
        // Their I picture keeps its temporal reference, so they leave their places empty
        // without moving the clock.
        const int64_t T = firstPTS + qkz_time::framesToTicks(f, frameRate);
        if (!before(T, startLimit) && before(T, endLimit)) {
            walk.held.set(size_t(tr));
            ++walk.leadingLeftOut;
        }
        return true;
    }
    const int64_t T = firstPTS + qkz_time::framesToTicks(f, frameRate);
    const bool afterOut = !before(T, endLimit);
    if (type != 0 && !before(T, startLimit)) walk.anyNotBefore = true;
    if (before(T, startLimit) || afterOut) {
        walk.allInRange = false;
        if (afterOut) {
            ++walk.o;
            if (type == QKZ_PICTURE_I || type == QKZ_PICTURE_P) ++walk.r;
        }
    } else {
        countPlannedPicture(state, type, walk);
        // Pictures come in coded order, so the first one shown may be read later: P5 sets m to 5
        // and the offset to -5, then B3 lowers them to 3 and -3.
        if (type != 0 && (walk.m < 0 || f < walk.m)) {
            walk.m = f;
            temporalOffset = -tr;
        }
        if (type != 0) walk.held.set(size_t(tr));
    }
    // B pictures behind the second reference after OUT are shown later than the first such
    // reference, so nothing of the span can follow.
    return walk.r < 2;
}

void QKZ_FrmAccVidSegSrc::countPlannedPicture(int state, int type, GOPWalk& walk) {
    // The span's first picture is re-coded as an I picture: it costs what the last I picture
    // did. False when a picture of the span came before.
    const auto firstCostsAnI = [&] {
        if (walk.t != 0) return false;
        editBytes += lastISize;
        walk.t = 1;
        return true;
    };
    if (type == QKZ_PICTURE_I) {
        ++planI;
        ++walk.t;
        walk.pending = true;
    } else if (type == QKZ_PICTURE_P) {
        ++planP;
        if (!firstCostsAnI()) walk.pending = true;
    } else if (type == QKZ_PICTURE_B) {
        ++planB;
        if (walk.r > 0) {
            ++trailingB;
            // The last B picture of a trailing run is written as a P picture, and the run is
            // charged for it once, at the size of the last P picture.
            if (trailingB == 1) editBytes += lastPSize;
            else walk.pending = true;
        } else if (planI + planP >= 2 || (planI != 0 && (state != 0 || walk.closed))) {
            walk.pending = true;
        } else {
            ++leadingB;
            if (!firstCostsAnI()) {
                walk.pending = true;
                walk.w = kWeightLeadingB;
            }
        }
    }
}

// Example: the GOP starts at frame 24, OUT is 30, and 24, 25, 27, 28 and 29 were read. Frame 26 is
// the one hole, and as it lies behind the first picture shown it goes into outGopHoles. Holes in
// front of the first picture shown are counted at once instead.
void QKZ_FrmAccVidSegSrc::placeHolesBeforeOut(int state, const GOPWalk& walk, const QKZ_Offset& start) {
    // A picture after OUT was read, so every picture of this GOP shown before OUT was read
    // too: a temporal reference of the span that none carried is a picture lost whole. No
    // copied picture follows whose stamp could show it, and it leaves its place empty.
    const int g = walk.g;
    int holes = 0, leading = 0, firstHole = -1;
    for (int tr = 0; tr < 1024; ++tr) {
        const int64_t T = firstPTS + qkz_time::framesToTicks(g + tr, frameRate);
        if (!before(T, endLimit)) break;
        if (walk.held.test(size_t(tr)) || before(T, startLimit)) continue;
        ++holes;
        if (firstHole < 0) firstHole = g + tr;
        // With no picture planned at all, each hole counts as leading.
        if (walk.m < 0 || g + tr < walk.m) ++leading;
    }
    // A header that reads as no picture already left its place (skipLostHeader).
    holes = std::max(0, holes - walk.unreadable);
    leading = std::min(leading, holes);
    if (holes > 0 && walk.unreadable == 0 && lostTransportPackets() == 0) {
        // No missing packet was noted: damage took the header, and the picture's data read
        // as the picture before it.
        TimeCode at;
        at.fromFrames(firstHole, frameRate, gop.timeCode.isDropFrame());
        QKZ_PUSH_WARNING(fileName + " is damaged near byte " + num(start.position()) + " (time code " +
                             at.toString() + "): the group of pictures there lacks " + num(holes) +
                             (holes == 1 ? " picture" : " pictures") +
                             " whose header the damage took; their places stay empty.",
                         kClass, "planGOP");
    }
    // The edited GOP's temporal references start at its first picture: holes in front of it
    // move the output's clock at its header instead, unless they lie before the output's
    // first picture.
    lostPlaces += leading;
    if (state == 0) lostPlacesClocked += leading;
    // These wait until the span is over, when fill adds them to the lost places.
    outGopHoles = holes - leading + walk.leadingLeftOut;
}

// ---------------------------------------------------------------------------- fill

bool QKZ_FrmAccVidSegSrc::fill() {
    // Calling again before the unit was taken returns the same unit, which must not be counted
    // twice.
    const bool fresh = unitWanted || !anyFilled;
    if (fillSpan()) {
        if (fresh && unitSize > 0) ++filledPictures;
        anyFilled = true;
        return true;
    }
    // Places lost in OUT's GOP count against the range; the span ends with its last picture,
    // so the output's clock does not move on by them.
    lostPlaces += outGopHoles;
    lostPlacesClocked += outGopHoles;
    // Cleared once counted, so that further calls after the end of the span add nothing.
    outGopHoles = 0;
    // The order matters: this may set dataEndedInSpan, which decides how endBeforeMissingPictures
    // books the missing places.
    endAtLastPicture();
    endBeforeMissingPictures();
    return false;
}

// Runs its check once per cut, and not at all if no picture was delivered. When the data ended
// early, OUT has been moved already and the gap is merely booked; otherwise OUT moves only if
// leaveMissingPlaces finds places to leave.
void QKZ_FrmAccVidSegSrc::endBeforeMissingPictures() {
    if (!anyDelivered || missingNoted) return;
    missingNoted = true;
    if (dataEndedInSpan) {
        leaveMissingPlaces(filledPictures, true);
        return;
    }
    const int64_t end = lastDisplayPTS + qkz_time::framesToTicks(1, frameRate);
    if (!before(end, endLimit) || leaveMissingPlaces(filledPictures, false) == 0) return;
    setEndPTS(end);
    dataEndedInSpan = true;
}

// After a noted loss, moves OUT to one frame behind the last picture shown, if that is earlier.
// Without signs of damage OUT stays as it was asked for.
void QKZ_FrmAccVidSegSrc::endAtLastPicture() {
    if (!anyDelivered || dataEndedInSpan || (lostPlaces == 0 && lostTransportPackets() == 0 && lastDamagedUnit < 0))
        return;
    const int64_t end = lastDisplayPTS + qkz_time::framesToTicks(1, frameRate);
    if (!before(end, endLimit)) return;
    setEndPTS(end);
    dataEndedInSpan = true;
}

// Makes the next unit and moves cutState on. Editing goes over to copying, or to the end, when the
// plan is used up; copying goes over to editing when a copied picture reaches copyLimit.
bool QKZ_FrmAccVidSegSrc::fillSpan() {
    if (!warmedUp || !videoBS) return false;
    // A unit not yet taken is delivered first: a span of one picture is over (state 3) as soon
    // as the warm-up has made that picture.
    if (!unitWanted) return true;
    if (cutState == 3) return false;
    // Taken before cutState can change below: the last re-coded picture may switch to copying, and
    // finishEditedUnit has already recorded it as edited.
    const bool copying = cutState == 1;
    const bool ok = copying ? fillByMode() : encodeEditGopfill();
    if (!ok) {
        // The data ended inside the span: OUT follows the last picture shown.
        if (anyDelivered && before(lastDisplayPTS, endPTS) && atEndOfData()) {
            setEndPTS(lastDisplayPTS + qkz_time::framesToTicks(1, frameRate));
            dataEndedInSpan = true;
        }
        cutState = 3;
        return false;
    }
    if (planI + planP + planB == 0) {
        if (cutState == 0) {
            cutState = 1;
            handOverToCopy();
            rateController->startSegment(sourceBitRate, false);
        } else if (cutState == 2) {
            cutState = 3;
        }
    }
    // A copied picture less than 50 ticks before the limit, or exactly 50, counts as having
    // reached it.
    if (cutState != 1 || before(unitPTS + timeOffset, copyLimit - 50)) {
        if (copying) {
            deliveredTypes += char('0' + curPicture->picture_coding_type);
            deliveredKinds += 'c';
        }
        noteDelivered();
        return true;
    }

    // The copied picture belongs to the GOP that holds OUT: it goes back out of the models and
    // that GOP is edited from its header.
    cutState = 2;
    // The frames in the ring date from before the copied GOPs, so they are no references for the
    // pictures to come.
    olderRefFrame = newerRefFrame = -1;
    rateController->undoPicture();
    rateController->restoreGOPState();
    vbv->undoPicture();
    rateController->startSegment(sourceBitRate, true);
    copyLimit = endPTS;
    QKZ_VidRdBS& bs = *videoBS;
    if (gopPosition.isNull()) {
        QKZ_PUSH_ERROR("Internal error: no GOP position to take back in " + fileName, kClass, "fill");
        cutState = 3;
        return false;
    }
    // gopPosition points at the code byte itself, behind the start code prefix, so reading one
    // byte checks the place and leaves the stream where planGOP has to begin.
    bs.seek2(gopPosition);
    if (bs.getByte() != kGOPCode) {
        QKZ_PUSH_ERROR("Failed to read GOP header in " + fileName, kClass, "fill");
        cutState = 3;
        return false;
    }
    // The header itself was read when the copy met it; the plan walks from behind it.
    gopPosition = QKZ_Offset();
    // The copy had counted this GOP's first picture. Plan and edit count them afresh from the
    // GOP's first frame, and decoding times follow from that count.
    unitCount = gopFirstFrame;
    // The copy was leaving pictures out up to this GOP's I picture: its leading B pictures
    // predict from one of them and go too.
    leadingLost = iAfterDropping;
    leadingIFrame = -1;
    requestUnit();
    int ignored = 0;
    bool reached = false;
    if (!planGOP(2, ignored, reached)) {
        cutState = 3;
        return false;
    }
    planState = 2;
    // This GOP is kept from its beginning, so its temporal references need no shift.
    trOffset = 0;
    doneI = doneP = doneB = 0;
    curPicture = ringPicture();
    if (planI + planP + planB == 0) {
        cutState = 3;
        return false;
    }
    const bool edited = encodeEditGopfill();
    // If that one picture used up the plan, the span is already over while its unit still waits to
    // be taken.
    if (!edited || planI + planP + planB == 0) cutState = 3;
    if (edited) noteDelivered();
    return edited;
}

// ---------------------------------------------------------------------------- helpers

void QKZ_FrmAccVidSegSrc::noteDelivered() {
    // Units come in coded order, so the latest display time is kept: after P5, a following B3 does
    // not move it back.
    if (!anyDelivered || before(lastDisplayPTS, unitPTS)) lastDisplayPTS = unitPTS;
    anyDelivered = true;
}

int QKZ_FrmAccVidSegSrc::stuffingMode() const { return copyRule.recodedStuffing; }

int QKZ_FrmAccVidSegSrc::pendingHeaderBytes() const {
    int bytes = gopHeaderSize + userDataSize(gopUserData);
    if (seqHeaderPending) bytes += seqHeaderSize + userDataSize(seqUserData);
    return bytes;
}

// Sets the size to aim at and, through bound, the most that can arrive in time; INT32_MAX means no
// bound. In IN's GOP an aim set by aimHeadAtCopy takes precedence; elsewhere the target is raised
// to the source's share if it is lower.
int QKZ_FrmAccVidSegSrc::pictureTarget(int type, int sizeHint, int headers, int& bound) {
    int target = rateController->targetBytes(type, sizeHint);
    // A controller out of budget still gets a picture near the source's size.
    if (target < 0) target = sizeHint;
    if (type == QKZ_PICTURE_I) target -= headers;
    if (headAimDelay >= 0 && cutState == 0) target = aimedHeadTarget(type, target, sizeHint, headers);
    else target = std::max(target, sourceShare(sizeHint));
    bound = INT32_MAX;
    const int delay = boundingDelay(*curPicture);
    if (copyRule.timed && delay != QKZ_VBVCalculator::kVariableDelay && targetBitRate > 0) {
        // The picture and the headers in front must have arrived by its decoding time.
        const int64_t fit = int64_t(delay) * targetBitRate / 720000 + 4 - headers;
        bound = int(std::clamp<int64_t>(fit, 0, INT32_MAX));
        if (target > bound) target = int(0.9 * bound);
    }
    return std::max(target, 0);
}

// Leaves a fifth more than the target plus 65536 bytes: a target of 100000 asks for 185536. A wish
// beyond the maximum is cut down to it, and the call fails only if the buffer is already that
// large.
bool QKZ_FrmAccVidSegSrc::ensureCapacity(int target) {
    const int64_t wanted = int64_t(target) * 12 / 10 + 65536;
    if (wanted <= unitCapacity) return true;
    if (unitCapacity >= kMaxUnitCapacity) {
        QKZ_PUSH_ERROR("Picture data too big for copy buffer", kClass, kEditOp);
        return false;
    }
    resizeUnitBuffer(int32_t(std::min<int64_t>(wanted, kMaxUnitCapacity)), true);
    // The writer works on the buffer, so it has to be made anew after a resize.
    makeUnitWriter();
    return true;
}

// Puts the picture's header and slices into the unit buffer and parses the slices from there. Also
// sets loadedClean, on which the exact marks of the ring depend. False means an error was raised.
bool QKZ_FrmAccVidSegSrc::loadPictureData(QKZ_Picture* p) {
    QKZ_VidRdBS& bs = *videoBS;
    QKZ_ErrorMark warned(qkzWarnings());
    loadedClean = false;
    secondFieldOffset = 0;
    unitWriter->rewind();
    // The header is written from the fields just read and then aligned, so that the slices begin
    // on a whole byte at unitHeaderSize.
    p->write(*unitWriter);
    unitWriter->alignByte();
    if (unitWriter->overflowed()) {
        QKZ_PUSH_ERROR("Failed to read picture header in " + fileName, kClass, kEditOp);
        return false;
    }
    unitHeaderSize = int(unitWriter->bytesWritten());
    int size = unitHeaderSize;
    unitGaps.clear();
    const int64_t lostBefore = lostTransportPackets();
    for (;;) {
        bool full = false;
        size += copyPictureData(bs, unitBuffer.get() + size, unitCapacity - size, full, &unitGaps, size);
        if (!full) break;
        if (unitCapacity >= kMaxUnitCapacity) {
            QKZ_PUSH_ERROR("Picture data too big for copy buffer near " + num(picturePosition), kClass, kEditOp);
            return false;
        }
        // The next pass goes on at size, so the bytes copied so far have to survive the resize.
        resizeUnitBuffer(std::min(unitCapacity * 2, kMaxUnitCapacity), true);
        makeUnitWriter();
    }
    unitSize = size;
    const bool made = madeHeaders();
    // Copied data starts at unitHeaderSize, so a gap there belongs in front of those found while
    // copying.
    if (made) unitGaps.insert(unitGaps.begin(), unitHeaderSize);
    if (made || lostTransportPackets() != lostBefore) noteLostPackets(*p, made);
    QKZ_ErrorMark mark;
    QKZ_ErrorMark parsed(qkzWarnings());
    QKZ_MemRdBS slices(unitBuffer.get() + unitHeaderSize, uint32_t(unitSize - unitHeaderSize));
    p->readPictureData(slices);
    if (!mark.failed() && unitGaps.empty() && lostTransportPackets() == 0 &&
        p->pictureStructure() == QKZ_STRUCTURE_FRAME && qkzSlicesDamaged(*p)) {
        // Slices that do not read (bit errors): their rows are written again and the picture
        // read once more, so that it is re-coded from records that all read.
        parsed.discard();
        // A negative result means that nothing was mended, and the records of the first reading
        // stand.
        if (mendUnreadRows(*p) >= 0) {
            QKZ_MemRdBS again(unitBuffer.get() + unitHeaderSize, uint32_t(unitSize - unitHeaderSize));
            p->readPictureData(again);
        }
    }
    // A warning, a gap or a newly lost packet is enough to make the picture unclean: it is still
    // re-coded, but what is decoded from it is not taken as exact.
    loadedClean = unitGaps.empty() && lostTransportPackets() == lostBefore && !warned.failed() && !mark.failed();
    return !mark.failed();
}

// Reads a picture header into the current place's picture and refuses what cannot be cut. For an
// unreadable coding type it returns false with skippedLostHeader set, which editPicture takes as a
// picture to pass over and not as a failure.
bool QKZ_FrmAccVidSegSrc::readRingPicture(const char* operation) {
    QKZ_VidRdBS& bs = *videoBS;
    QKZ_Picture* p = ringPicture();
    curPicture = p;
    const QKZ_Offset location = bs.getOffset();
    picturePosition = location.position();
    p->clear();
    QKZ_ErrorMark mark;
    p->read(bs);
    if (mark.failed() || !p->valid) {
        QKZ_PUSH_ERROR("Failed to read picture header in " + fileName, kClass, operation);
        return false;
    }
    if (p->picture_coding_type == 0) {
        skippedLostHeader = skipLostHeader();
        return false;
    }
    p->offset = location;
    p->setSequence(codingSequence());
    if (p->hasFlag(QKZ_Picture::kRepeatFirstField)) {
        QKZ_PUSH_ERROR_DETAIL(fileName + " repeats fields (3:2 pulldown); its pictures do not last one frame period "
                                         "each, so neither a frame number nor a time names the picture shown there: it cannot be cut.",
                              "repeat_first_field is set on frame " + num(gopFirstFrame + p->temporal_reference) +
                                  " near byte " + num(picturePosition) + ".",
                              kClass, operation);
        return false;
    }
    if (p->mpeg2 && p->pictureStructure() != 3) {
        QKZ_PUSH_ERROR(fileName + " has field pictures in the group of pictures at frame " + num(gopFirstFrame) +
                           "; they cannot be re-coded, so a cut there must fall on the first frame of a closed "
                           "group of pictures or be made GOP-accurate.",
                       kClass, "planGOP");
        return false;
    }
    return true;
}

// Asks the frame decoder for a frame and puts the stream back where it was, since both use the
// same one. The image is borrowed from the decoder; a caller that needs it beyond the next request
// copies it into the ring.
const QKZ_YbrImage* QKZ_FrmAccVidSegSrc::decodedFrame(int frame) {
    QKZ_VidRdBS& bs = *videoBS;
    const QKZ_Offset here = bs.getOffset();
    decoderRequests.push_back(frame);
    QKZ_ErrorMark mark;
    CachedYbrImage got = decoder ? decoder->getYbrImage(frame) : CachedYbrImage();
    bs.seek2(here);
    if (!got.picture || !got.image) {
        QKZ_PUSH_ERROR("Failed to decode frame " + num(frame) + " in " + fileName, kClass, kEditOp);
        return nullptr;
    }
    return got.image;
}

// Decodes B picture n from the ring when both references there are proven and n lies between them,
// which saves the frame decoder from decoding them again. With references 5 and 8, frames 6 and 7
// qualify. Otherwise, or if something goes wrong, the frame decoder does it.
const QKZ_YbrImage* QKZ_FrmAccVidSegSrc::bPictureImage(QKZ_Picture* p, int n) {
    const RingSlot& older = ring[(ringIndex + 1) % 3];
    const RingSlot& newer = ring[(ringIndex + 2) % 3];
    const bool exact = loadedClean && olderRefFrame >= 0 && olderRefFrame < n && n < newerRefFrame &&
                       older.exactFrame == olderRefFrame && newer.exactFrame == newerRefFrame && older.image &&
                       newer.image;
    if (!exact) return decodedFrame(n);
    QKZ_ErrorMark errors;
    QKZ_ErrorMark warned(qkzWarnings());
    keepRingImage(p);
    const QKZ_YbrImage* img = p->decodeB(older.image.get(), newer.image.get());
    if (!img || errors.failed() || warned.failed()) {
        // Left to the frame decoder, which reports what fails.
        errors.discard();
        warned.discard();
        return decodedFrame(n);
    }
    ++ringDecodeCount;
    return img;
}

bool QKZ_FrmAccVidSegSrc::takeSequenceHeaderHere(int code) {
    QKZ_VidRdBS& bs = *videoBS;
    // The header's reader expects the code byte, so it is put back. The position noted next goes
    // three bytes further back, to the prefix, and the header size counts those three bytes as
    // well.
    bs.ungetByte(code);
    const int64_t position = bs.getOffset().position() - 3;
    const QKZ_Sequence previous = srcSequence;
    QKZ_ErrorMark mark;
    const int n = srcSequence.read(bs);
    if (mark.failed() || n <= 0) {
        QKZ_PUSH_ERROR("Failed to read Sequence header in " + fileName, kClass, kEditOp);
        return false;
    }
    if (!refuseFormatChange(previous, position, kEditOp)) return false;
    seqHeaderSize = n + 3;
    outSequence.copyQuantMatrices(srcSequence);
    if (aspectCode > 0) outSequence.aspect_ratio_information = outputAspect();
    // User data belongs to the header in front of it, so the old text goes before the new header's
    // can follow.
    seqUserData.length = 0;
    seqHeaderPending = true;
    return true;
}

bool QKZ_FrmAccVidSegSrc::takeGOPHeaderHere(int code) {
    QKZ_VidRdBS& bs = *videoBS;
    bs.ungetByte(code);
    // Taken at the code byte, the same point that fillSpan seeks to when it takes a GOP back.
    gopPosition = bs.getOffset();
    QKZ_ErrorMark mark;
    const int n = gop.read(bs);
    if (mark.failed() || n <= 0) {
        QKZ_PUSH_ERROR("Failed to read GOP header in " + fileName, kClass, kEditOp);
        return false;
    }
    gopHeaderSize = n + 3;
    gopUserData.length = 0;
    // The pictures counted so far give the GOP's first frame; display numbers are that plus the
    // temporal reference.
    gopFirstFrame = unitCount;
    gopHeaderPending = true;
    trOffset = 0;
    lastReferenceTr = -1;
    closeGOPCount();
    trsMet.reset();
    lastTrMet = -1;
    trSeen.clear();
    // Records of IN's GOP are for that GOP alone, so a header met while re-coding it starts them
    // again.
    if (cutState == 0) recodedTrs.clear();
    return true;
}

// ---------------------------------------------------------------------------- edited GOP

bool QKZ_FrmAccVidSegSrc::encodeEditGopfill() {
    // Reads on until one picture of the plan has been written, passing over those that are not
    // delivered. A unit still waiting is left as it is. Returns false at the end of the data, on
    // an error, or at a GOP header when the plan is used up.
    if (!unitWanted) return true;
    if (!videoBS || !warmedUp) return false;
    QKZ_VidRdBS& bs = *videoBS;
    if (doneI + doneP + doneB == 0) {
        gopHeaderPending = true;
        gopUserData.length = 0;
        // A GOP edited from IN has no picture that predicts from before it; one re-planned
        // after copied GOPs keeps its leading B pictures and so the source's flags.
        if (planState == 0) {
            gop.closed_gop = true;
            gop.broken_link = false;
        }
        const int N = planI + planP + planB;
        int Np, Nb;
        if (planB == N) {
            Np = planB > 1 ? 1 : 0;
            Nb = planB - 1 - Np;
        } else {
            Np = planP + leadingB;
            Nb = planB - leadingB;
            if (trailingB > 0 && onlyB == 0) {
                ++Np;
                --Nb;
            }
        }
        if (N - Nb - Np == 0) --Np;
        rateController->startGOP(N, std::max(Np, 0), std::max(Nb, 0), editBytes);
    }
    // User data is kept only straight after a sequence or GOP header; that of a picture is passed
    // over.
    int userTarget = 0;  // 1 sequence, 2 GOP
    for (;;) {
        const QKZ_Offset position = bs.getOffset();
        const int code = bs.nextStartCode();
        if (code < 0) return false;
        if (code == kSequenceCode) {
            if (!takeSequenceHeaderHere(code)) return false;
            userTarget = 1;
        } else if (code == kGOPCode) {
            if (!takeGOPHeaderHere(code)) return false;
            userTarget = 2;
            if (planI + planP + planB < 1) return false;
            // With pictures still planned behind a new GOP header, the counts of written pictures
            // restart and the old references no longer apply.
            doneI = doneP = doneB = 0;
            olderRefFrame = newerRefFrame = -1;
        } else if (code == kUserDataCode && userTarget != 0) {
            bs.ungetByte(code);
            (userTarget == 1 ? seqUserData : gopUserData).read(bs);
            userTarget = 0;
        } else if (code == kPictureCode) {
            userTarget = 0;
            // Negative is a failure, zero means that the picture was used or skipped without
            // giving a unit, and positive means that a unit is ready.
            const int r = editPicture(position);
            if (r < 0) return false;
            if (r > 0) return unitSize >= 0;
        }
    }
}

// Takes one source picture through the edit: reads and numbers it, then decides whether to decode
// it as a mere reference, skip it or write it. position lies in front of its start code, so that
// convertTrailingB can come back to it.
int QKZ_FrmAccVidSegSrc::editPicture(const QKZ_Offset& position) {
    QKZ_VidRdBS& bs = *videoBS;
    bs.ungetByte(kPictureCode);
    QKZ_TimeStamp stamp;
    const bool stamped = stampAfterLoss(bs.getOffset(), stamp);
    skippedLostHeader = false;
    if (!readRingPicture(kEditOp)) return skippedLostHeader ? 0 : -1;
    QKZ_Picture* p = ringPicture();
    const int type = p->picture_coding_type;
    if (type == QKZ_PICTURE_I && dropLeading && gopHeaderPending) {
        dropLeading = false;
        trOffset = 0;
    }
    ++unitCount;
    ++picturesReadInSpan;
    noteHeadlessRestart(p->temporal_reference);
    if (cutState == 0) noteRecodedPicture(p->temporal_reference);
    if (stamped) countLostPictures(stamp, gopFirstFrame + p->temporal_reference);
    const int n = gopFirstFrame + p->temporal_reference;
    p->number = n;
    p->subNumber = n;
    unitPTS = firstPTS + qkz_time::framesToTicks(n, frameRate);
    // Decoding times follow the order in the stream, display times the temporal reference.
    unitDTS = firstDTS + qkz_time::framesToTicks(unitCount - 1, frameRate);
    const bool isReference = type == QKZ_PICTURE_I || type == QKZ_PICTURE_P;
    const bool decodeReference = isReference && planB + planP > 0;

    if (before(unitPTS, startLimit)) return decodeBeforeStart(p, n, type, decodeReference);
    if (cutState == 2 && leadingLost) {
        if (type == QKZ_PICTURE_I && leadingIFrame < 0) leadingIFrame = n;
        if (type == QKZ_PICTURE_B && leadingIFrame >= 0 && n < leadingIFrame) {
            skipToNextUnitStart(bs);
            return 0;
        }
    }

    const int tr = p->temporal_reference + trOffset;
    // A negative reference would be shown before the edited GOP's first picture: with an offset of
    // -3, a source reference of 1 gives -2. B pictures beyond the planned number are passed as
    // well.
    if (type == QKZ_PICTURE_B && (tr < 0 || planB == 0)) {
        skipToNextUnitStart(bs);
        return 0;
    }
    if (type != QKZ_PICTURE_I && type != QKZ_PICTURE_P && type != QKZ_PICTURE_B) {
        QKZ_PUSH_ERROR("NO PICTURE CODING TYPE", kClass, kEditOp);
        skipToNextUnitStart(bs);
        return 0;
    }
    if (!loadPictureData(p)) return -1;
    EditedPicture e{p, type, n, tr, unitSize, 0, type};
    if (tr != p->temporal_reference) {
        p->temporal_reference = tr;
        p->temporalReferenceChanged = true;
    }
    stampDelay(*p, delayAfterHeaders(vbv->vbvDelay(!copyRule.timed)));
    // convertTrailingB may read another header into this same picture, which overwrites the delay;
    // it puts this value back.
    savedVbvDelay = p->vbv_delay;
    unitWriter->rewind();
    e.stuffing = stuffingMode();

    if (isReference) {
        if (!writeReferencePicture(e, decodeReference)) return -1;
        // A reference after OUT ends here: decoded and placed in the ring for the trailing B
        // pictures, but not part of the output.
        if (!e.delivered) {
            unitSize = 0;
            return 0;
        }
    } else if (!writeBPicture(e, position)) {
        return -1;
    }
    return finishEditedUnit(e);
}

bool QKZ_FrmAccVidSegSrc::decodeRingReference(QKZ_Picture* p, int n, int type) {
    QKZ_ErrorMark errors;
    QKZ_ErrorMark warned(qkzWarnings());
    // A P picture is exact when the newer reference it predicts from is.
    const int forward = newerRefFrame;
    const bool exactForward = type == QKZ_PICTURE_I || (forward >= 0 && ring[(ringIndex + 2) % 3].exactFrame == forward);
    drawIntoRing();
    const QKZ_YbrImage* img = type == QKZ_PICTURE_I ? p->decodeI() : (newerImage() ? p->decodeP(newerImage()) : nullptr);
    if (!img) {
        QKZ_PUSH_ERROR("Failed to decode frame " + num(n) + " in " + fileName, kClass, kEditOp);
        return false;
    }
    ++ringDecodeCount;
    ringDecodedFrames.push_back(n);
    setRingImage(img);
    if (loadedClean && exactForward && !errors.failed() && !warned.failed() && !p->offset.isNull()) {
        RingSlot& s = ring[ringIndex];
        s.exactFrame = n;
        s.type = type;
        s.forward = forward;
        s.offset = p->offset;
    }
    return true;
}

// Lends out only images marked exact, with the stream offset and forward reference that identify
// them. The image stays with the ring; an empty result sends the decoder to its own decoding.
QKZ_ReferenceLender::Lent QKZ_FrmAccVidSegSrc::lendReference(int frame) const {
    for (const RingSlot& s : ring)
        if (frame >= 0 && s.exactFrame == frame && s.image) return {s.image.get(), s.offset, s.type, s.forward};
    return {};
}

// Pictures of the span predict from references before IN, so those are decoded and moved into the
// ring. B pictures before IN are no references and are skipped.
int QKZ_FrmAccVidSegSrc::decodeBeforeStart(QKZ_Picture* p, int n, int type, bool decodeReference) {
    if (!decodeReference) {
        skipToNextUnitStart(*videoBS);
        return 0;
    }
    if (!loadPictureData(p)) return -1;
    if (!decodeRingReference(p, n, type)) return -1;
    advanceRing(n);
    return 0;
}

bool QKZ_FrmAccVidSegSrc::writeReferencePicture(EditedPicture& e, bool decodeReference) {
    QKZ_Picture* p = e.picture;
    const int type = e.type;
    const int n = e.frame;
    const int tr = e.tr;
    const int s = e.stuffing;
    if (decodeReference && !decodeRingReference(p, n, type)) return false;
    const QKZ_YbrImage* ref = ring[ringIndex].image.get();
    if (type == QKZ_PICTURE_I && planI > 0) {
        const int target = pictureTarget(QKZ_PICTURE_I, e.sourceSize, pendingHeaderBytes(), e.bound);
        if (!ensureCapacity(target)) return false;
        e.written = requantiseOwn(p, tr, target, e.bound, e.sourceSize, QKZ_PICTURE_I, s);
        --planI;
        ++doneI;
        e.outType = QKZ_PICTURE_I;
        e.delivered = true;
    } else if (type == QKZ_PICTURE_P && planP > 0 && doneI == 0) {
        char line[512];
        std::snprintf(line, sizeof line, "Writing frame P %d as an I picture in file %s", n, openName.c_str());
        log.write(line, 1);
        if (!ref) {
            QKZ_PUSH_ERROR("Failed to decode frame " + num(n) + " in " + fileName, kClass, kEditOp);
            return false;
        }
        const int hint = lastISize > 0 ? lastISize : weighted(e.sourceSize, kWeightAsI);
        const int target = pictureTarget(QKZ_PICTURE_I, hint, pendingHeaderBytes(), e.bound);
        if (!ensureCapacity(target)) return false;
        e.written = writeIntraStart(p, tr, target, e.bound, pendingHeaderBytes(), ref, s);
        setGOPTimeCode(gop, unitCount, frameRate, gop.timeCode.isDropFrame());
        --planP;
        ++doneI;
        e.outType = QKZ_PICTURE_I;
        e.delivered = true;
    } else if (type == QKZ_PICTURE_P && planP > 0) {
        const int target = pictureTarget(QKZ_PICTURE_P, e.sourceSize, 0, e.bound);
        if (!ensureCapacity(target)) return false;
        e.written = requantiseOwn(p, tr, target, e.bound, e.sourceSize, QKZ_PICTURE_P, s);
        --planP;
        ++doneP;
        e.outType = QKZ_PICTURE_P;
        e.delivered = true;
    }
    // The ring moves on even if nothing was written, so that a reference after OUT becomes the
    // newer one for the trailing B pictures. If it was not decoded, exactFrame does not match its
    // number and the image is not taken for it.
    advanceRing(n);
    return true;
}

// Chooses by what is left of the plan. For trailing B pictures 6, 7 and 8, planB and trailingB are
// both 3 at frame 6, so frame 8 is written first, as P. Frame 6 is then read again with planB at 2
// and, like frame 7, written as a B picture against that P. For a span of B pictures alone the
// first becomes I, the last P and the ones between B.
bool QKZ_FrmAccVidSegSrc::writeBPicture(EditedPicture& e, const QKZ_Offset& position) {
    QKZ_Picture* p = e.picture;
    const int n = e.frame;
    const int tr = e.tr;
    const int sourceSize = e.sourceSize;
    const int s = e.stuffing;
    char line[512];
    if (doneI + doneP + doneB == 0) {
        const QKZ_YbrImage* img = bPictureImage(p, n);
        if (!img) return false;
        // The image goes into the ring because this picture is now the reference for what follows.
        setRingImage(img);
        std::snprintf(line, sizeof line, "Writing frame B %d as an I picture in file %s", n, openName.c_str());
        log.write(line, 1);
        const int hint = lastISize > 0 ? lastISize : 3 * sourceSize;
        const int target = pictureTarget(QKZ_PICTURE_I, hint, pendingHeaderBytes(), e.bound);
        if (!ensureCapacity(target)) return false;
        e.written = writeIntraStart(p, 0, target, e.bound, pendingHeaderBytes(), ring[ringIndex].image.get(), s);
        setGOPTimeCode(gop, unitCount, frameRate, gop.timeCode.isDropFrame());
        ++doneI;
        e.outType = QKZ_PICTURE_I;
        advanceRing(n);
    } else if (planB == trailingB || planB == onlyB - 1) {
        const int r = convertTrailingB(position, n, tr, sourceSize, e.outType);
        if (r < 0) return false;
        e.written = r;
        ++doneP;
        // The bound used inside convertTrailingB does not come back, so it is worked out again
        // here; no header bytes come off, since a P picture carries none.
        e.bound = INT32_MAX;
        const int delay = boundingDelay(*curPicture);
        if (copyRule.timed && delay != QKZ_VBVCalculator::kVariableDelay && targetBitRate > 0)
            e.bound = int(std::clamp<int64_t>(int64_t(delay) * targetBitRate / 720000 + 4, 0, INT32_MAX));
    } else if (planB < trailingB || planB < onlyB - 1) {
        const QKZ_YbrImage* img = bPictureImage(p, n);
        if (!img) return false;
        std::snprintf(line, sizeof line, "Writing frame B %d with new backward motion vectors in file %s", n,
                      openName.c_str());
        log.write(line, 1);
        const int target = pictureTarget(QKZ_PICTURE_B, sourceSize, 0, e.bound);
        if (!ensureCapacity(target)) return false;
        p->setYbrImage(const_cast<QKZ_YbrImage*>(img));
        startNoCoarser(*p, rateController->fullness(QKZ_PICTURE_B));
        // The backward reference is now the P picture that convertTrailingB put into the newer
        // place, not the source's. With onlyB set, the forward one is a converted B picture too.
        e.written = p->writePictureWithNewRef(*unitWriter, QKZ_PICTURE_B, tr, target,
                                              rateController->fullness(QKZ_PICTURE_B), rateController->avgQuant(),
                                              olderImage(), onlyB > 0, newerImage(), true, chromaFormat, s);
        // The image was lent just for the writing; the picture must not keep a pointer to it.
        p->setYbrImage(nullptr);
        ++doneB;
        e.outType = QKZ_PICTURE_B;
    } else if (doneB >= leadingB) {
        const int target = pictureTarget(QKZ_PICTURE_B, sourceSize, 0, e.bound);
        if (!ensureCapacity(target)) return false;
        e.written = requantiseOwn(p, tr, target, e.bound, e.sourceSize, QKZ_PICTURE_B, s);
        ++doneB;
        e.outType = QKZ_PICTURE_B;
    } else {
        const QKZ_YbrImage* img = bPictureImage(p, n);
        if (!img) return false;
        if (!newerImage()) {
            QKZ_PUSH_ERROR("Failed to decode frame " + num(n) + " in " + fileName, kClass, kEditOp);
            return false;
        }
        std::snprintf(line, sizeof line, "Writing frame B %d without any forward motion vectors in file %s", n,
                      openName.c_str());
        log.write(line, 1);
        // The budget treats it as a P picture, since it predicts in one direction only; this
        // matches the count given to startGOP.
        const int target = pictureTarget(QKZ_PICTURE_P, weighted(sourceSize, kWeightLeadingB), 0, e.bound);
        if (!ensureCapacity(target)) return false;
        p->setYbrImage(const_cast<QKZ_YbrImage*>(img));
        startNoCoarser(*p, rateController->fullness(QKZ_PICTURE_P));
        e.written = p->writeAsBPicture(*unitWriter, tr, target, rateController->fullness(QKZ_PICTURE_P),
                                       rateController->avgQuant(), nullptr, newerImage(), chromaFormat, s);
        p->setYbrImage(nullptr);
        ++doneB;
        e.outType = QKZ_PICTURE_P;
    }
    --planB;
    // After the seek back and the writing of the others, the stream stands in front of the picture
    // already converted. With a single trailing B picture that is the same one again, which would
    // otherwise be read twice.
    if (planB == 0 && (onlyB > 0 || trailingB > 0)) {
        // The converted picture still stands next in the stream: pass it.
        int code;
        while ((code = videoBS->nextStartCode()) >= 0 && code != kPictureCode) {}
    }
    return true;
}

int QKZ_FrmAccVidSegSrc::finishEditedUnit(const EditedPicture& e) {
    unitWriter->alignByte();
    if (e.written < 0 || unitWriter->overflowed()) {
        if (unitWriter->overflowed()) QKZ_PUSH_ERROR("Picture data too big for copy buffer", kClass, kEditOp);
        return -1;
    }
    unitSize = int(unitWriter->bytesWritten());
    // From here the unit counts as ready, and fill hands it out until a new one is requested.
    unitWanted = false;
    padAgainstModelOverflow();
    const int headers = e.outType == QKZ_PICTURE_I ? pendingHeaderBytes() : 0;
    // Taken after the padding, so that bytes it adds to unitSize are counted in both models.
    const int accounting = unitSize + headers;
    // A picture over its bound is still delivered, with a warning that the decoder's buffer would
    // run dry.
    if (e.bound != INT32_MAX && unitSize > e.bound) {
        QKZ_PUSH_WARNING(underflowText(curPicture->number), kClass, kEditOp);
    }
    rateController->pictureDone(e.outType, accounting, rateController->avgQuant());
    vbv->addPicture(accounting, 0);
    deliveredTypes += char('0' + e.outType);
    deliveredKinds += 'e';
    return 1;
}

// Writes the last B picture of a run as a P picture ahead of the others, then returns the stream
// to the run's first. Example: n is 6 and k is 3, so frame 8 is written with temporal reference tr
// + 2, and frame 6 is read again on the next call. Returns the bytes written, or -1.
int QKZ_FrmAccVidSegSrc::convertTrailingB(const QKZ_Offset& position, int n, int tr, int sourceSize, int& outType) {
    QKZ_VidRdBS& bs = *videoBS;
    const int k = trailingB > 0 ? trailingB : onlyB - 1;
    const int frame = n + k - 1;
    const int newTr = tr + k - 1;
    char line[512];
    std::snprintf(line, sizeof line, "Writing frame B %d as P picture %s", frame, openName.c_str());
    log.write(line, 1);
    QKZ_Picture* p = ringPicture();
    const QKZ_YbrImage* newReference = nullptr;
    bool flag = false;
    if (olderRefFrame >= 0 && newerRefFrame >= 0 && onlyB == 0) {
        // The ring has both references. Two steps forward reach frame 8 from frame 6; with k equal
        // to 1 the picture already loaded is the one wanted.
        if (k > 1) {
            QKZ_Offset found;
            for (int i = 0; i < k - 1; ++i) {
                int type = 0;
                found = bs.findNextPicture(type, kQkzNoPosition, kQkzNoPosition);
                if (found.isNull()) {
                    QKZ_PUSH_ERROR("Failed to find B picture", nullptr, nullptr);
                    return -1;
                }
            }
            bs.seek2(found);
            if (!readRingPicture(kEditOp)) return -1;
            if (!loadPictureData(p)) return -1;
        }
        if (!p->decodeB(olderImage(), newerImage())) {
            QKZ_PUSH_ERROR("Failed to decode frame " + num(frame) + " in " + fileName, kClass, kEditOp);
            return -1;
        }
        newReference = olderImage();
    } else {
        const QKZ_Offset here = bs.getOffset();
        // Its place and references alone: the ring reads its picture data below, and records
        // of the frame decoder's own would hold a picture's worth of memory for the cut.
        CachedPicture* cp = decoder ? decoder->getPicture(frame, true) : nullptr;
        if (!cp || cp->picture_coding_type != QKZ_PICTURE_B) {
            bs.seek2(here);
            QKZ_PUSH_ERROR("Failed to find B picture", nullptr, nullptr);
            return -1;
        }
        // Numbers and offset are copied out before the decoder is asked for more frames, so that
        // nothing hangs on its cached entry.
        const int forward = cp->forwardRefNumber, backward = cp->backwardRefNumber;
        const QKZ_Offset at = cp->offset;
        const QKZ_YbrImage* fi = decodedFrame(forward);
        if (!fi) return -1;
        // The earlier reference of the run is what the output's decoder predicts from when it is
        // not the picture just re-coded as I: it takes the older place of the ring.
        if (onlyB == 0) {
            // setRingImage writes to the current place, so the index is turned to the older one
            // for this call and then set back.
            const int keep = ringIndex;
            ringIndex = (ringIndex + 1) % 3;
            setRingImage(fi);
            ringIndex = keep;
            olderRefFrame = forward;
        }
        const QKZ_YbrImage* bi = decodedFrame(backward);
        if (!bi) return -1;
        // Asked for after the backward frame, so that no pointer is carried across another request
        // to the decoder.
        fi = onlyB == 0 ? olderImage() : decodedFrame(forward);
        if (!fi) return -1;
        bs.seek2(at);
        if (!readRingPicture(kEditOp)) return -1;
        QKZ_ErrorMark mark;
        if (!loadPictureData(p) || mark.failed()) return -1;
        if (!p->decodeB(fi, bi)) {
            QKZ_PUSH_ERROR("Failed to decode frame " + num(frame) + " in " + fileName, kClass, kEditOp);
            return -1;
        }
        if (onlyB > 0) {
            newReference = newerImage();
            flag = true;
        } else {
            newReference = olderImage();
        }
    }
    if (!newReference) {
        QKZ_PUSH_ERROR("Failed to decode frame " + num(frame) + " in " + fileName, kClass, kEditOp);
        return -1;
    }
    p->number = frame;
    p->subNumber = frame;
    unitPTS = firstPTS + qkz_time::framesToTicks(frame, frameRate);
    p->vbv_delay = savedVbvDelay;
    // The decoded image goes into the current place, which swapRing then makes the newer
    // reference.
    setRingImage(p->image);
    int bound = INT32_MAX;
    const int hint = lastPSize > 0 ? lastPSize : weighted(sourceSize, kWeightAsI);
    const int target = pictureTarget(QKZ_PICTURE_P, hint, 0, bound);
    if (!ensureCapacity(target)) return -1;
    unitWriter->rewind();
    startNoCoarser(*p, rateController->fullness(QKZ_PICTURE_B));
    const int written = p->writePictureWithNewRef(*unitWriter, QKZ_PICTURE_P, newTr, target,
                                                  rateController->fullness(QKZ_PICTURE_B), rateController->avgQuant(),
                                                  newReference, flag, nullptr, false, chromaFormat, stuffingMode());
    bs.seek2(position);
    swapRing(frame, onlyB > 0);
    // finishEditedUnit passes avgQuant() on to pictureDone, so a converted picture reports 0
    // there.
    rateController->avgQuant() = 0;
    outType = QKZ_PICTURE_P;
    return written < 0 ? -1 : written;
}

QKZ_FrmAccVidSegSrcHndle createFrmAccVidSegSrc(const std::string& name, const TimeCode& in, const TimeCode& out,
                                               int32_t targetBitRate) {
    // The object is made on the heap and handed to the handle, so its address does not change
    // while the ring points into it.
    return QKZ_FrmAccVidSegSrcHndle(new QKZ_FrmAccVidSegSrc(name, in, out, targetBitRate));
}
