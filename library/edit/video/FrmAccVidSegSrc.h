// The frame-accurate cut: the output starts with the picture shown at IN and ends with the last
// picture shown before OUT. The GOPs between the GOP that holds IN and the GOP that holds OUT are
// copied; only the pictures of those two GOPs that lie in [IN, OUT) are re-coded, and only as
// far as the cut breaks their references:
//   - the first delivered picture of an edited GOP becomes an I picture;
//   - B pictures whose earlier reference is not delivered are predicted backward only;
//   - of the B pictures that follow a reference at or after OUT, the last one shown becomes a P
//     picture and the others are predicted from it;
//   - every other picture is re-quantised to the rate controller's target, so the VBV model runs
//     on through the cut.
//
// Reference pictures of an edited GOP are decoded in stream order into a ring of three
// pictures; a B picture whose image is needed is drawn from its own records when the ring holds
// both its references as the stream's decoder draws them, else it comes from a frame decoder
// over the same stream (cache of 10 pictures), which restores the stream position after every
// call. The ring lends that decoder the references it holds decoded from clean data along the
// stream's own references, so that they are not decoded twice.
//
// States (`cutState`): 0 the IN GOP is edited, 1 whole GOPs are copied, 2 the OUT GOP is edited,
// 3 ended. A copied picture at or after the copy limit is taken back out of the models and the
// OUT GOP is edited from its header. Sizes are bytes, times 90 kHz ticks. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "edit/video/VideoSegmentSrc.h"

class QKZ_FrmAccVidSegSrc : public QKZ_VideoSegmentSrc, private QKZ_ReferenceLender {
public:
    QKZ_FrmAccVidSegSrc(const std::string& name, const TimeCode& in, const TimeCode& out, int32_t targetBitRate);
    ~QKZ_FrmAccVidSegSrc() override;

    // The copy's warm-up, then the plan of the IN GOP; the first unit is left in the unit buffer.
    // False with records pushed (a field picture in a GOP that would need re-coding, a picture
    // that cannot be decoded, the copy's refusals); no record when the span holds no picture.
    bool warmUp() override;
    // The base release, then the frame decoder.
    void release() override;
    // The navigator the frame decoder took over when the source holds none itself.
    QKZ_VidNavHndle fileNavigator() const override {
        return navigator.isValid() || !decoder ? navigator : decoder->getNavigator();
    }
    // The next picture (see the hand-over in SegmentSrc.h); false at the end of the span or on
    // an error (records pushed). Every false moves the source to state 3.
    bool fill() override;

    // Pictures decoded for the cut: ring decodes plus the frame decoder's.
    int picturesDecoded() const;
    int decoderDecodes() const { return decoder ? decoder->picturesDecoded() : 0; }

    int64_t copyLimit = 0;  // copied units stamped at or after this (less 50 ticks) are taken back
    int doneI = 0, doneP = 0, doneB = 0;
    int planI = 0, planP = 0, planB = 0;
    int trailingB = 0;
    int leadingB = 0;
    int onlyB = 0;
    int editBytes = 0;
    int lastBSize = 0, lastPSize = 0, lastISize = 0;
    int olderRefFrame = -1, newerRefFrame = -1;
    int cutState = 0;
    std::unique_ptr<QKZ_VidBSDecoder> decoder;

    // Coding types of the delivered pictures, in delivery order (1 I, 2 P, 3 B), for tests.
    std::string deliveredTypes;
    // Beside it: 'c' for a picture copied as it stands, 'e' for one of an edited GOP.
    std::string deliveredKinds;
    // Frames of the I and P pictures the ring decoded, in order, for tests.
    std::vector<int> ringDecodedFrames;
    // Frames whose decoded image was asked of the frame decoder, in order, for tests.
    std::vector<int> decoderRequests;

private:
    // readRingPicture passed a picture whose header went with missing packets (warned).
    bool skippedLostHeader = false;
    // One position of the reference ring: a picture and its decoded image, which the picture
    // shares when it drew it there (the rewriters may let go of a picture's own image).
    struct RingSlot {
        QKZ_Picture* picture = nullptr;
        std::unique_ptr<QKZ_YbrImage> image;
        // The source frame whose picture the image is exactly as a decoder of the whole stream
        // draws it (-1: none, the image was re-coded, taken from elsewhere or left over), with
        // what the frame decoder needs to take it.
        int exactFrame = -1;
        int type = 0;
        int forward = -1;
        QKZ_Offset offset;
    };
    Lent lendReference(int frame) const override;
    // Set by loadPictureData: the picture's data came whole, without a warning or an error.
    bool loadedClean = false;

    // Plans the GOP the stream stands in (after its header) for a state; the stream position is
    // restored. False with the field-picture record.
    bool planGOP(int state, int& temporalOffset, bool& outReached);
    // The steps of planGOP. GOPWalk: what the walk over the GOP's headers gathers.
    struct GOPWalk;
    // The picture whose start code the walk just met (its header next): counted into the plan
    // when shown in the span. False when the walk ends with it (a GOP restart in a damaged
    // source, or the second reference picture after OUT).
    bool planPicture(int state, GOPWalk& walk, int& temporalOffset);
    // A picture of the span, by its coding type, into the plan's counts and editBytes.
    void countPlannedPicture(int state, int type, GOPWalk& walk);
    // After a walk that read past OUT: the span's places no picture of the GOP took, counted as
    // lost (warned when no missing packet explains them); `start` is where the GOP's walk began.
    void placeHolesBeforeOut(int state, const GOPWalk& walk, const QKZ_Offset& start);
    bool encodeEditGopfill();
    // The picture whose start code was just met: treated and, when delivered, left in the unit
    // buffer. 1 delivered, 0 passed over, -1 failed (records pushed).
    int editPicture(const QKZ_Offset& before);
    // What the steps of editPicture share about the picture being written.
    struct EditedPicture {
        QKZ_Picture* picture;
        int type;        // its coding type in the source
        int frame;       // its number in the source
        int tr;          // its temporal reference in the output
        int sourceSize;  // its coded bytes in the source
        int stuffing;    // stuffingMode()
        int outType;     // the coding type it is written as
        int written = 0;
        int bound = INT32_MAX;  // largest size the VBV guard allows
        bool delivered = false;
    };
    // Decodes the ring's current picture as a reference image. False with a record.
    bool decodeRingReference(QKZ_Picture* p, int n, int type);
    // A picture before the start: decoded when a later picture refers to it, else passed over.
    // 0 or -1 as editPicture.
    int decodeBeforeStart(QKZ_Picture* p, int n, int type, bool decodeReference);
    // An I or P picture in the span: written as the plan says, or not delivered.
    bool writeReferencePicture(EditedPicture& e, bool decodeReference);
    // A B picture in the span: copied, re-coded with new references, or converted.
    bool writeBPicture(EditedPicture& e, const QKZ_Offset& position);
    // Closes the unit just written and charges it to the rate control and the VBV model.
    int finishEditedUnit(const EditedPicture& e);
    // B to P conversion of the run that starts with the current picture.
    int convertTrailingB(const QKZ_Offset& before, int n, int tr, int sourceSize, int& outType);
    // Copies the picture data behind the header just read into the unit buffer (header
    // rewritten first) and parses it into the picture. False with records.
    bool loadPictureData(QKZ_Picture* p);
    // Reads the picture header at the cursor (value byte next) into the ring's current picture.
    bool readRingPicture(const char* operation);
    // A decoded image from the frame decoder; the stream position is restored. Null with a
    // record.
    const QKZ_YbrImage* decodedFrame(int frame);
    // The image of the ring's B picture p (frame n, its data loaded): drawn from its records
    // when they read cleanly and the ring holds both its references exactly (older < n <
    // newer), else decodedFrame's. Null with a record.
    const QKZ_YbrImage* bPictureImage(QKZ_Picture* p, int n);
    bool takeSequenceHeaderHere(int code);
    bool takeGOPHeaderHere(int code);
    // IN on the B pictures that open a file whose first GOP is open: their references are not
    // in the file, so the span starts at the first picture that decodes (its sound with it),
    // with a warning naming them; they keep their frame numbers. False with a record when the
    // span holds no other picture.
    bool startAtDecodablePicture();
    // IN and OUT before the file's first time code both stand for its first frame, and such a
    // span holds no picture to copy or code. False with a record.
    bool spanHoldsPictures() const;
    // A picture lost whole in the GOP re-coded from IN shows only at the stamp of the first
    // picture copied after it. The re-coded GOP's temporal references are kept so that only
    // the places at or after IN, which the output shows as holes, move the clock; a place
    // before IN was never in the output.
    // Pictures left out for damage at the end of the span end it before OUT: the span ends
    // behind its last picture, and the entry's sound with it (an empty place inside the span
    // keeps its time, one at the end has no picture after it to keep).
    void endAtLastPicture();
    bool fillSpan();
    // IN among the empty places before a GOP the navigator answered for it (pictures lost
    // with the next GOP's header): the span starts at that GOP's I picture, with a warning; the
    // places before it are counted, off the output's clock.
    void startAfterEmptyPlaces();
    void noteRecodedPicture(int sourceTr);
    void handOverToCopy();
    int placesLostInSpan(int lost) override;
    std::vector<bool> recodedTrs;
    int recodedGopFirst = 0;
    bool recodedHolesPending = false;
    // Places lost whole before OUT in the GOP edited up to OUT (found by its plan): counted
    // among the span's empty places when the span ends, after its pictures kept their times.
    int outGopHoles = 0;
    // The GOP edited up to OUT after a copy that left pictures out to its I picture: its
    // leading B pictures are left out too (leadingIFrame: that I's frame, -1 before it).
    bool leadingLost = false;
    // The last plan read only pictures before IN, up to pictures that lost their GOP header.
    bool planMissedSpan = false;
    int leadingIFrame = -1;
    // Rate-control target for a picture, with the VBV guard; headers are the bytes in front.
    int pictureTarget(int type, int sizeHint, int headers, int& bound);
    // Grows the unit buffer so that a picture of target bytes fits.
    bool ensureCapacity(int target);
    // The bytes of the sequence and GOP headers an output I picture carries.
    int pendingHeaderBytes() const;
    int stuffingMode() const;

    // After a coded span, the re-coded head of the IN GOP hands the buffer on to the copy behind
    // it: the head's pictures spend no more than leaves the buffer as full as the first copied
    // picture's own vbv_delay says it was made for. Sets `headCopyDelay` for any constant-rate
    // copy after the head, and `headAimDelay` (-1: no aim) to it after a coded span, from the
    // stream position behind the IN GOP's header, which it restores. A span re-coded to OUT
    // right behind a coded span sets `recodedSpanNeed` instead.
    void aimHeadAtCopy();
    // The vbv_delay of the first picture of the next GOP, read ahead and the position restored;
    // -1 when there is none or it cannot be read. `pictures` receives the pictures passed.
    int32_t nextGOPPictureDelay(int* pictures = nullptr);
    // The first copied picture's own vbv_delay, plus what the re-coded head in front of it
    // spends beyond what the channel brings while it is decoded: the fullness a coded span
    // before the copy is to leave.
    int32_t delayBehindRecodedHead(int passed) override;
    // That excess in ticks at the output's rate (0 when the head spends no more), with the
    // aim's margin; `nextGOP` is the first copied frame.
    int32_t headRefillTicks(int passed, int nextGOP);
    // The source's bytes of the pictures the head re-codes (those shown at or after IN up to
    // the next GOP), the first of them counted at the GOP's I picture's size; the cursor is
    // restored. `passed` as for delayBehindRecodedHead.
    // `firstShown` receives the source bytes of the first of them (-1: none), `shown` the
    // source bytes of them all.
    int64_t recodedHeadBytes(int passed, int64_t* firstShown = nullptr, int64_t* shown = nullptr);
    // aimHeadAtCopy's part for a span re-coded to OUT, and the bytes (at least a floor) its I
    // picture may take after `headers` so as to leave the picture after it `recodedSpanNeed`.
    void aimRecodedSpan();
    double recodedSpanRoom(int headers) const;
    // `target` (bytes) capped to the current head picture's share of what the aim leaves: its
    // source size `sizeHint` (bytes, as the rate control was asked) against the source bytes of
    // the pictures still to come, or, without them, the complexities of the types still to
    // come; `type` is the type it is coded as.
    int aimedHeadTarget(int type, int target, int sizeHint, int headers) const;
    // The least a picture of an edited GOP is given where the rate control keeps to the
    // source's sizes (its ratio mode): its source size `sizeHint` (bytes) scaled to the output's
    // rate where that is lower (the headers in front of an I picture were the source's too). A
    // GOP whose source spent more than its time's share would otherwise be re-quantised coarser
    // than the source coded it, each picture's error carried on by the pictures that predict
    // from it. 0 in the other modes.
    int sourceShare(int sizeHint) const;
    // Re-quantises the picture's own coefficients to `target` bytes as its `type` (1, 2, 3).
    // A target that holds the picture's `sourceSize` keeps every macroblock at the source's
    // quantiser, within `bound` (the VBV guard) and unpadded: the coefficients come out as the
    // source coded them, with no error of their own for the pictures that predict from them.
    // Returns the bytes written, -1 with a record.
    int requantiseOwn(QKZ_Picture* p, int tr, int target, int bound, int sourceSize, int type, int stuffing);
    int32_t headAimDelay = -1;
    // The fullness (vbv_delay ticks, with the aim's margin) the first copied picture after the
    // re-coded head needs at the output's rate; -1 when no kept copy follows the head.
    int32_t headCopyDelay = -1;
    // A span re-coded to OUT right behind a coded span keeps its pictures at the source's sizes
    // where the buffer holds them: the vbv_delay (ticks, with the aim's margin) the picture after
    // its first one needs for that, which the first one's I picture leaves; -1 otherwise.
    int32_t recodedSpanNeed = -1;

    // Writes the picture that starts an edited GOP as an I picture coded from `image` (a P or B
    // picture of the source, whose macroblock records are read). A first pass codes it to
    // `target` bytes; where that came out coarser than a step finer than the source coded the
    // picture itself (its mean quantiser_scale_code, scaled by how far the output's rate lies
    // below the source's), a second pass codes it again with the bytes the first pass's
    // complexity says that quantiser needs. The second pass keeps within `bound` (the VBV
    // guard, bytes) and leaves the source's bytes for the rest of the GOP: out of the GOP's
    // budget, or, in front of a kept copy, out of what the buffer holds beyond the fullness
    // the copy needs (`headers`: the bytes of the headers in front). Returns the bytes
    // written, -1 with a record.
    int writeIntraStart(QKZ_Picture* p, int tr, int target, int bound, int headers, const QKZ_YbrImage* image,
                        int stuffing);
    // Before a picture of the source (its macroblock records read) is coded again against new
    // references: the rate control's `fullness` (bits) lowered, where it stands higher, to start
    // the writer at the quantiser writeIntraStart wants; the writer then follows the target.
    void startNoCoarser(const QKZ_Picture& p, double& fullness) const;
    // A step finer than the source's mean quantiser_scale_code `own`, coarser by how far the
    // output's rate lies below the source's; 1 to 31.
    double wantedQuantiser(double own) const;

    // The current place's image becomes image's content (the image itself when it is the
    // place's picture's own); it is no longer an exact frame.
    void setRingImage(const QKZ_YbrImage* image);
    // Replaces a place's image; its picture forgets the old one when it was lent it.
    void setSlotImage(RingSlot& s, std::unique_ptr<QKZ_YbrImage> image);
    // The current place's picture is lent its place's image to decode into (no copy after).
    void drawIntoRing();
    // The current place's picture stops sharing its place's image before it draws a picture
    // that is not to become the place's reference.
    void keepRingImage(QKZ_Picture* p);
    const QKZ_YbrImage* olderImage() const { return olderRefFrame >= 0 ? ring[(ringIndex + 1) % 3].image.get() : nullptr; }
    const QKZ_YbrImage* newerImage() const { return newerRefFrame >= 0 ? ring[(ringIndex + 2) % 3].image.get() : nullptr; }
    QKZ_Picture* ringPicture() const { return ring[ringIndex].picture; }
    void advanceRing(int frame);
    // The picture just written becomes the newer reference; with rotate the old newer
    // reference becomes the older one (it was delivered before the picture just written).
    void swapRing(int frame, bool rotate);
    void resetRing();

    QKZ_Picture extraPictures[2];
    RingSlot ring[3];
    int ringIndex = 0;
    int planState = 0;     // the state the current plan was made for
    int outFrame = 0;      // OUT as a frame counted like the pictures
    int savedVbvDelay = 0;
    // Largest display stamp delivered, for OUT when the data ends inside the span.
    void noteDelivered();
    int64_t lastDisplayPTS = 0;
    bool anyDelivered = false;
    // Where the span's pictures run out before its places do in a source not known to be
    // damaged (a file cut after a reference picture whose B pictures it does not hold): at the
    // end of the data the empty places keep the pictures after them on their places; a span
    // that reaches OUT ends with its last picture instead, as its sound does. Once a span.
    void endBeforeMissingPictures();
    int64_t filledPictures = 0;  // pictures the fills delivered since the warm-up
    bool anyFilled = false;      // a fill has delivered a unit since the warm-up
    bool missingNoted = false;
    int ringDecodeCount = 0;
};

using QKZ_FrmAccVidSegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_FrmAccVidSegSrc, QKZ_VidSegSrcHndle>;

// A new source in a handle with a count of 1; the editor sets the options afterwards.
QKZ_FrmAccVidSegSrcHndle createFrmAccVidSegSrc(const std::string& name, const TimeCode& in, const TimeCode& out,
                                               int32_t targetBitRate);
