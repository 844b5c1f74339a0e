// The copying video segment source: delivers the coded pictures of one span of one MPEG video
// stream, one picture a fill, into the unit buffer. A picture is copied as it stands with only
// its header rewritten (temporal reference, vbv_delay), or re-quantised to the rate
// controller's target when the output's rate, chroma format or header repetition differs. The
// sequence and GOP headers that go in front of a picture travel beside it as the pending flags
// and the header objects; the packetizer writes them.
//
// Base of the GOP-accurate cut (GOPAccVidSegSrc.h); the subclasses choose the first and last
// picture. Sizes are bytes, times 90 kHz ticks, rates bit/s. Main thread only.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/video/GOP.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/UserData.h"
#include "decode/mpeg/video/VidInfo.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "edit/segment/SegmentSrc.h"
#include "edit/segment/VideoPlan.h"
#include "edit/video/VBVCalculator.h"
#include "edit/video/VideoRateController.h"
#include "kernel/ErrorStack.h"
#include "kernel/Offset.h"

class QKZ_PktRd;

class QKZ_VideoSegmentSrc : public QKZ_SegmentSrc {
public:
    // The unit buffer doubles up to this size for a picture that does not fit; a larger
    // picture fails the fill.
    static constexpr int32_t kMaxUnitCapacity = 32 * 1024 * 1024;

    // A source over a named input (the first name the file-name factory yields for it).
    QKZ_VideoSegmentSrc(const std::string& name, const TimeCode& in, const TimeCode& out, int32_t targetBitRate);
    // A source without an input (the encoded kinds).
    QKZ_VideoSegmentSrc(const TimeCode& in, const TimeCode& out, int32_t targetBitRate);
    ~QKZ_VideoSegmentSrc() override;

    // Opens the input, reads its headers and time facts, sizes the unit buffer, makes the rate
    // controller and VBV model unless given, and positions the stream after the header of the
    // GOP that holds IN. True at once when already warmed up; false with records pushed.
    bool warmUp() override;
    // Frees the stream, the writer and the owned models; the source may be warmed up again.
    void release() override;
    int64_t inputPosition() override;
    const std::string& getFileName() override;

    // copyQuantizeFill when `requantise` is set, else copyFill.
    virtual bool fillByMode();
    virtual void setChromaFormat(int format);
    virtual void setEncodeParameter(int) {}
    // Adds n to the current picture's temporal reference and writes its header again in place
    // (same length); the slices behind it are untouched.
    virtual void shiftTemporalReference(int n);

    // The vbv_delay of the first picture the source will copy as it stands (behind the pictures
    // a frame-accurate cut re-codes first), read ahead of its warm-up (which it leaves to be
    // done as before); -1 when the source has no such picture (it re-quantises its pictures,
    // they carry no delay, it copies nothing after its re-coded pictures) or when asked after
    // warm-up or after the editor's models were handed over. Where no picture is copied after
    // the re-coded ones (the span ends inside IN's GOP), the delay is what those pictures need
    // to keep their file's sizes, and handOverAtLeast() says so: a floor, not a level to meet.
    virtual int32_t firstCopiedDelay();
    bool handOverAtLeast() const { return lookAheadAtLeast; }
    // Whether the source codes its pictures (a transition, a still, black) instead of copying a
    // file's: coded pictures take the rate the editor's models run at. False for a copy.
    virtual bool codesPictures() const { return false; }
    // The vbv_delay (ticks) the copy after a coded span starts at, which the span's last
    // pictures leave the buffer ready for; set before warm-up. With `atLeast` the buffer may end
    // fuller (re-coded pictures follow, not a copy). A copy has no aim and ignores it.
    virtual void aimHandOver(int32_t, bool /*atLeast*/) {}
    // The navigator over the source's file: its own, or the one its frame decoder took over;
    // empty without one.
    virtual QKZ_VidNavHndle fileNavigator() const { return navigator; }
    // The editor's shared models; an owned one is deleted first. Not owned afterwards.
    void setRateController(QKZ_VideoRateController* controller);
    void setVBVCalculator(QKZ_VBVCalculator* model);

    // Pass-through fill: the next picture copied into the unit buffer (true), or false at the
    // end of data or on an error (records pushed). True without reading while `unitWanted` is
    // clear.
    bool copyFill();
    // The requantising fill: as copyFill, the picture then kept (zero-padded to its target) or
    // re-encoded to it.
    bool copyQuantizeFill();

    // Scan helpers over the stream's cursor. A unit start is a sequence header, GOP, picture or
    // sequence-end start code; it is put back, never counted.
    // Copies the bytes up to the next unit start (or the end of data) into dest, at most room
    // bytes, and returns the bytes copied. `full` tells that room ran out before the unit
    // start; the stream then stands after the bytes copied, so a caller may go on copying.
    // With `gaps`, each place where the transport reader found packets missing is added as
    // gapBase plus the bytes copied in front of it.
    static int copyPictureData(QKZ_VidRdBS& bs, uint8_t* dest, int room, bool& full, std::vector<int>* gaps = nullptr,
                               int gapBase = 0);
    // Skips to the next unit start; the bytes skipped.
    static int64_t skipToNextUnitStart(QKZ_VidRdBS& bs);
    // Bytes from the cursor to the next GOP header (or the end) and the pictures, P and B
    // pictures among them; the cursor is restored.
    static int scanGOP(QKZ_VidRdBS& bs, int& pictures, int& pPictures, int& bPictures);
    // Frame of a stamp, rounded on the exact frame period from the navigator's first stamp.
    static int frameOfTimeStamp(const QKZ_VidNavHndle& nav, int64_t stamp);
    static void setGOPTimeCode(QKZ_GOP& gop, int frame, float rate, bool dropFrame);
    // Whether the first picture header at or after the reader's position carries vbv_delay
    // 0xFFFF, the mark of a variable-rate stream whatever rate its sequence header states
    // (false when no picture follows). The reader is left where it was.
    static bool firstPictureDelayVariable(QKZ_VidRdBS& bs);
    // The field the first picture at or after the reader's position shows first: 1 top, 0
    // bottom (a frame picture's top_field_first; a field picture's own parity), -1 without a
    // picture coding extension in front of its first slice (MPEG-1, or no picture). The reader
    // is left where it was.
    static int firstPictureTopFieldFirst(QKZ_VidRdBS& bs);

    std::string fileName;
    std::string openName;
    QKZ_VidNavHndle navigator;
    QKZ_VidInfo vidInfo;
    bool vidInfoValid = false;
    std::unique_ptr<QKZ_VidRdBS> videoBS;
    QKZ_Sequence outSequence;
    QKZ_Sequence srcSequence;
    QKZ_GOP gop;
    QKZ_Picture picture;
    QKZ_Picture* curPicture = &picture;
    int gopHeaderSize = 0;   // bytes the packetizer writes for the GOP header, start code included
    int seqHeaderSize = 0;   // the same for the sequence header
    std::unique_ptr<QKZ_MemWtBS> unitWriter;
    bool seqHeaderPending = false;
    bool gopHeaderPending = false;
    QKZ_UserData seqUserData{256};
    QKZ_UserData gopUserData{256};
    int gopFirstFrame = 0;
    QKZ_Offset gopPosition;
    // Systems streams: whether the current GOP's first picture with a time stamp of its own
    // has been held against its frame's place, and the packet whose stamps were last taken.
    bool gopStampChecked = false;
    QKZ_Offset stampPES{0, -1};
    // Systems streams: the source's own stamps less the stamps its picture count gives, in
    // ticks, measured on the GOP that holds IN at warm-up. 0 unless a splice before that GOP
    // restarted or moved the clock; the span is then placed on the source's own stamps (no
    // jump may lie inside it), and the audio tied to it is cut at sourceStartPTS() and
    // sourceEndPTS(), searched from the byte `audioSearchFrom` (-1 none). That byte lies a
    // second before IN's GOP, never before the splice, unless IN lies within a second after
    // it: the sound of IN may then lie before IN's GOP in the multiplex, and the search starts
    // a second before the splice, telling the pieces apart by `spliceClockAfter` (the stamp
    // of the splice's first picture on the clock after it) and `spliceClockBefore` (the stamp
    // of the search byte's GOP on the clock before it); both -1 when the search does not cross
    // the splice.
    int64_t stampShift = 0;
    int64_t audioSearchFrom = -1;
    // Systems streams: time-stamp joints met inside the span (recordings joined by cat, a
    // broadcast splice, stamps moved by lost packets), each at the first stamped picture of a
    // GOP whose stamp its picture count does not give. The pictures go on being numbered and
    // stamped by their count, so the output's stamps stay continuous; `runShift` is the shift
    // in force since the last joint (`stampShift` at warm-up). Each joint: the GOP's first
    // frame, the byte of the stamped picture and the new shift in ticks.
    struct StampJoint {
        int frame = 0;
        int64_t position = 0;
        int64_t shift = 0;
    };
    std::vector<StampJoint> stampJoints;
    int64_t runShift = 0;
    // Set when the source's pictures ran out before the span's OUT, or damage left out the last
    // ones (OUT then follows the last picture shown); cleared at each warm-up.
    bool dataEndedInSpan = false;
    // Set when the source's pictures ran out more than a picture before the span's OUT: the
    // span is shorter than its range asked; cleared at each warm-up.
    bool endedBeforeOut = false;
    int64_t spliceClockAfter = -1;
    int64_t spliceClockBefore = -1;
    bool placedOnOwnStamps() const { return stampShift != 0; }
    // Frame accurate: IN fell among places left empty by pictures lost for damage, and the span
    // starts at the first picture after them (getSrcIn tells where).
    bool startMovedPastDamage() const { return startMoved; }
    int64_t sourceStartPTS() const { return startPTS + stampShift; }
    int64_t sourceEndPTS() const { return endPTS + stampShift; }
    // The placement the sources of the file's other streams take (not placed: start -1).
    QKZ_SplicePlacement placement() const;
    bool dropLeading = false;
    int trOffset = 0;
    int chromaFormat = QKZ_CHROMA_420;
    bool chromaFormatSet = false;
    bool chromaChange = false;
    bool requantise = false;
    int aspectCode = -1;
    // The aspect code of the file's first sequence header where the output's headers keep their
    // source's aspect (no aspect was set for the output): a header whose source states another
    // one keeps it. -1: every header states aspectCode.
    int fileAspectCode = -1;
    // The aspect the output header of the source's current sequence header states.
    int outputAspect() const {
        const int source = srcSequence.aspect_ratio_information;
        return fileAspectCode > 0 && source != fileAspectCode ? source : aspectCode;
    }
    // The models in use: the source's own, or ones the editor lends it for the whole output.
    QKZ_VideoRateController* rateController = nullptr;
    QKZ_VBVCalculator* vbv = nullptr;
    std::unique_ptr<QKZ_VideoRateController> ownRateController;
    std::unique_ptr<QKZ_VBVCalculator> ownVBV;
    // The file's header states no rate (a fact of the file; the plan's copy rule reads it).
    bool vbrSource = false;
    // The plan's rule for this copy (plan.copyRule), decided at warm-up once the copy knows
    // whether it is re-coded to another rate; the default before.
    QKZ_CopyRule copyRule;
    // The output's video plan, as the editor decided it for every source; a source used on its
    // own keeps the default (each copy follows its file's own rule, zero stuffing).
    QKZ_VideoPlan plan;
    // Every picture goes out with vbv_delay 0xFFFF although the rate is stated: the plan says so
    // for the whole output, or the plan's copy rule keeps this copy's own (copyRule).
    bool variableDelays() const { return plan.variableDelays() || copyRule.keepsVariableDelays; }
    bool repeatSequenceHeader = false;
    // The video rate (bit/s) to plan a multiplex with when the pictures' rate is unstated: the
    // file's mean rate from its first GOP to its last picture, measured at warm-up, less
    // `audioRate`, the rate of the sound multiplexed beside it; at least what the source
    // measured of its own pictures, at most the file's mean. Without a file measure: the
    // pictures' own measure; 0 when there is none either.
    int32_t plannedRate(int32_t audioRate) const;
    // Measures the file's mean rate for plannedRate (kept in the file's properties, so a second
    // source of the file reads nothing); the stream's position is kept.
    void measurePlannedRate();
    int32_t fileMeanRate = 0;  // bit/s; 0 without a file or a measure

    // Pictures of the span lost whole or left out for damage leave their places empty: the
    // pictures of their own GOP keep their places by temporal reference, and from the next GOP
    // on the output's clock (the multiplexer's) moves on by them. Answers the places not yet
    // taken.
    int takeLostPlacesForClock() { return takeLostPlaces(lostPlacesClocked); }
    // All such places of the span so far.
    int emptyPlaces() const { return lostPlaces; }
    // Of those, the places a span of an undamaged source lacks where its data end inside it
    // (leaveMissingPlaces): the next span's pictures come after them, so the output's clock
    // moves on by those no GOP header took. Places lost for damage are clocked by GOP headers
    // only: the span ends with its last picture.
    int takeMissingPlacesForClock() {
        const int n = std::min(missingPlacesToClock, lostPlaces - lostPlacesClocked);
        missingPlacesToClock = 0;
        if (n <= 0) return 0;
        lostPlacesClocked += n;
        return n;
    }

protected:
    // Reads the picture whose start code stands in front of the cursor into curPicture and
    // copies its data into the unit buffer (header rewritten). 1 delivered, 0 dropped by
    // `trOffset`, -1 on an error (records pushed).
    int readPictureUnit(const char* operation, bool variableDelayLater);
    // Header bytes that go out in front of the current picture (I pictures carry the pending
    // GOP and sequence headers).
    int accountingSize() const;
    // The warning for a re-coded picture (its number in the file) larger than its vbv_delay lets
    // arrive at the output's video rate: the elementary stream's own timing, which a multiplex
    // that carries the video faster may still keep.
    std::string underflowText(int pictureNumber) const;
    // A vbv_delay from the model (which counts a picture's bytes from its start code) less the
    // time the pending sequence and GOP headers take to arrive in front of the picture.
    int delayAfterHeaders(int delay) const;
    // Gives a picture the output's vbv_delay for the model's `delay`: 0xFFFF under the
    // variable-rate rule (variableDelays), else the delay itself. The model's delay is kept
    // in `modelDelay`, which bounds the size of a re-coded picture under either rule.
    void stampDelay(QKZ_Picture& picture, int delay);
    // The delay that bounds a re-coded picture's size: the one its header carries, or under the
    // variable-rate rule the model's, so that both rules code the same pictures.
    int boundingDelay(const QKZ_Picture& picture) const {
        return variableDelays() || plan.fillWaits() ? modelDelay : picture.vbv_delay;
    }
    int modelDelay = 0;  // ticks, or 0xFFFF when the model cannot time
    // Zero stuffing behind the slices of a retimed copy (copyRule.retimed), as much as keeps the buffer from
    // overflowing before the next picture is decoded, with `margin` bytes of room left (as the
    // model counts, to the end of the next start code).
    void padCopyAgainstOverflow(double margin = kCopyOverflowMargin);
    // Where the plan's buffer waits while full (QKZ_FILL_WAITS), the model forgets `bytes`
    // (rounded up) that the buffer could not hold, in place of zero stuffing: true then; false
    // (nothing done) under the other rules or when nothing overflows.
    bool forgetOverflow(double bytes);
    static constexpr double kCopyOverflowMargin = 32.0;  // bytes
    static constexpr double kStartCodeBytes = 4.0;
    // The stuffing every picture of a constant-rate output gets where the model's buffer would
    // overflow: a copy made for an emptier buffer than the span before it left (a coded span
    // ends a little above its aim; a re-coded picture comes in under its target) fills up where
    // its source ran full. Nothing where the model is not timed or the buffer has room.
    void padAgainstModelOverflow();
    static constexpr double kCopyDelayCeiling = 65000.0;  // ticks, under the largest vbv_delay
    // The first copied picture after a coded span: a warning when the restamped vbv_delay is
    // shorter than the picture's own (`sourceDelay`) by more than kHandOverSlack ticks.
    void warnShortHandOver(int sourceDelay) const;
    static constexpr double kHandOverSlack = 900.0;  // ticks (10 ms)
    // The size (bytes) a kept picture of `copied` bytes goes out at when the channel runs faster
    // than the copy: zero stuffing only as far as keeps the model's buffer from overflowing
    // before the next picture is decoded, never past `bound`. `headers` are the bytes in front
    // of it. Without a timing model (variable rates) the picture is padded to `target`.
    int paddedSize(int copied, int target, int headers, int bound) const;
    // For firstCopiedDelay, the stream standing inside the GOP that holds IN with `passed` of
    // its pictures read: the vbv_delay of the first picture copied behind the pictures a cut
    // re-codes there, or -1 (this copy re-codes none, or copies none after them).
    virtual int32_t delayBehindRecodedHead(int passed);
    // The last firstCopiedDelay's answer is a floor (pictures re-coded to OUT follow).
    bool lookAheadAtLeast = false;
    // Bytes of the user data block as written (start code included); 0 when empty.
    static int userDataSize(const QKZ_UserData& data) { return data.length > 0 ? 4 + data.length : 0; }
    // The bit rate the models use for a rate field that is stated, else 0.
    bool headerRateUnstated(const QKZ_Sequence& seq) const;
    // The source's video rate from its first 300 pictures (bits per second; 0 when none), made
    // once per file and frame rate in a process and shared by every segment of it.
    int estimateBitRate();
    // The same, read from the file every time (moves the stream).
    int measureBitRate();
    // The stamp facts of the GOP a navigator record names (systems streams): the shift of its
    // first picture that carries a stamp of its own, that picture's frame and stamp (false when
    // none does), and, reading the whole GOP, whether any of its pictures repeats a field (else
    // the read stops at that picture). skipStamps: that many stamped pictures are passed over
    // first (the second stamped picture's facts for 1). Moves the stream.
    bool gopStampShift(const QKZ_GOP& record, int64_t& shift, bool& repeats, int& frame, int64_t& stamp,
                       bool wholeGOP, int skipStamps = 0);
    // Sets `stampShift` and `audioSearchFrom` for the GOP that holds IN: a shift is taken only
    // where the stamps jump between two GOPs without repeated fields (a splice); a shift that
    // repeated fields built up before the span is refused with the time-stamp record. Moves
    // the stream; false with a record pushed.
    bool placeAfterSplice(const QKZ_GOP& inRecord);
    // Holds the stamp of a GOP's first stamped picture (its frame by count) against `runShift`.
    // A jump of more than half a period after a GOP of this run that matched (`stampRunVerified`),
    // or of more than kJointTicks, is a joint: noted in `stampJoints`, it moves `runShift`. Any
    // other disagreement pushes the time-stamp record and answers false.
    // A stamp that fits neither is judged by the pictures after it first: when the next stamped
    // picture of its GOP fits the count, the stamp alone was damaged (a warning; true).
    bool noteStampJoint(const QKZ_TimeStamp& stamp, int frame, const char* operation);
    // Whether the next picture of the current GOP that carries a stamp of its own (within four
    // pictures) is stamped where its count puts it. The stream keeps its place.
    bool nextStampFitsCount();
    static constexpr int64_t kJointTicks = 90000;
    // After missing transport packets: a stamp a whole number of periods past the picture's
    // count means pictures were lost whole; the count (gopFirstFrame, unitCount) moves on by
    // them, so the pictures after keep their times. A stamp short of the count by no more
    // periods than places were left empty since the output's clock last moved on means headers
    // the loss pieced together were skipped as pictures: the count and those places go back by
    // them. True when it moved.
    // Without a continuity counter (a program stream) the pictures count instead: a stamp
    // exactly as many periods past the count as the GOP before lacked temporal references
    // (pictures whose headers damage took, their data read as the picture before) shows
    // those pictures lost, with a warning; any other disagreement is left to noteStampJoint.
    bool countLostPictures(const QKZ_TimeStamp& stamp, int frame);
    // At a GOP header, before trsMet is reset: the temporal references the GOP just read lacks
    // below its highest (gopHolesPending), for the next GOP's stamp.
    void closeGOPCount();
    int gopHolesPending = 0;
    // Of `lost` pictures a stamp shows went whole, those that leave empty places in the output:
    // none at the span's first picture, whose stamp shows losses before the span.
    virtual int placesLostInSpan(int lost) { return picturesReadInSpan > 1 ? lost : 0; }
    int64_t lostAtStampCheck = 0;
    // Pictures read so far, and the places lost whole after the first (those the first GOP's
    // stamp reveals lie before the span).
    int picturesReadInSpan = 0;
    int lostPlaces = 0;
    bool startMoved = false;  // startMovedPastDamage
    int lostPlacesClocked = 0;
    int missingPlacesToClock = 0;  // takeMissingPlacesForClock
    // In a source known to be damaged (lost transport packets, a damaged header), a reference
    // picture that went shows in the pictures after it: a B picture shown after the last
    // reference read, a temporal reference read twice in one GOP (the GOP header went too), or
    // a P picture with no reference before it. Every picture from there to the next I picture is
    // left out, and the B pictures leading that I, which predict from the last of them; each
    // leaves an empty place. True when the current picture is left out.
    bool dropAfterLostReference(int sourceTr);
    // Called with each picture's temporal reference after unitCount counted it: in a damaged
    // source, a temporal reference met again (not a second field, not an I picture) means the
    // GOP header before it went with the damage, and the GOP's first frame moves to this
    // picture's count.
    void noteHeadlessRestart(int tr);
    std::bitset<1024> trsMet;  // temporal references met since the last GOP header
    int lastTrMet = -1;
    int lastReferenceTr = -1;     // of the GOP being read; -1 before its first reference
    bool droppingToI = false;     // a reference was lost: pictures are left out up to the next I
    bool droppingLeading = false; // and then that I's leading B pictures
    bool iAfterDropping = false;  // the last I picture read ended such a run
    std::vector<bool> trSeen;     // temporal references read in the GOP being read
    int takeLostPlaces(int& taken) {
        const int n = lostPlaces - taken;
        taken = lostPlaces;
        return n;
    }
    // The stamp of the picture whose start code is at `location`, asked only when packets
    // went missing since the last count check (before its header is read). False otherwise.
    bool stampAfterLoss(const QKZ_Offset& location, QKZ_TimeStamp& stamp);
    // A picture header of a forbidden coding type (damaged, or what is left of a picture whose
    // start went with missing transport packets): warns, counts the picture as an empty place
    // and passes its bytes. True.
    bool skipLostHeader();
    bool stampRunVerified = false;
    // Pushes the warning that the source is damaged at the current picture (its byte and time
    // code) and what that costs, `what` without a final full stop.
    void warnDamage(const std::string& what) const;
    // The same for the damage at byte `position`, shown at `frame`.
    void warnDamageAt(int64_t position, int frame, bool dropFrame, const std::string& what,
                      const char* operation) const;
    // Transport streams: the video packets the reader found missing so far (0 otherwise).
    int64_t lostTransportPackets() const;
    // The span of a source not known to be damaged ended (at the end of its data, or at OUT)
    // with `delivered` pictures, which fall short of the places between IN and OUT: the file
    // was cut after a reference picture whose B pictures it does not hold. Pushes the damage
    // warning, and those places count as lost (emptyPlaces); places inside the span leave the
    // pictures after them on their places and move the output's clock on after the span
    // (`clocked`), places the span then ends before count only. Answers their number.
    int leaveMissingPlaces(int64_t delivered, bool clocked);
    int lastDamagedUnit = -2;  // unitCount of the last picture found damaged
    // The packet reader of a transport stream's video (null for other containers).
    const QKZ_PktRd* transportReader() const;
    // Where the copy into the unit buffer met missing transport packets: offsets in the
    // buffer in front of which bytes are lost. Cleared before each picture's copy.
    std::vector<int> unitGaps;
    // Writes again the rows of the picture in the unit buffer that the gaps damaged, so that
    // it stays a valid picture: the count of rows written again, -1 when nothing was lost or
    // the picture cannot be mended (it then stays as it arrived).
    int mendUnitGaps(QKZ_Picture& picture);
    // The picture just copied lost packets: mends it and warns at the first of a run.
    // `headersMade`: the loss took the picture's own headers, which the reader made again
    // (madeHeaders()); it is warned of in any case.
    void noteLostPackets(QKZ_Picture& picture, bool headersMade = false);
    // Whether the headers of the picture at `picturePosition` went with lost transport packets
    // and were made again by the reader (its first rows went with them: the unit's data then
    // lacks them from its start).
    bool madeHeaders() const;
    // For a picture whose slices were read into `picture` from the unit buffer and did not read
    // whole (bit errors; a program stream has no counter to show them): the rows that hold a
    // macroblock no slice read, and any row no whole slice covers, are written again as
    // mendUnitGaps writes them. The count of rows written again, 0 when the slices read whole,
    // -1 when the picture cannot be mended (it then stays as it arrived). Warns at the first of
    // a run of damaged pictures.
    int mendUnreadRows(QKZ_Picture& picture);
    // The copy's check of the picture just copied, in a source already found damaged: its
    // slices are read, and rows that do not read are mended (mendUnreadRows). Frame pictures
    // only.
    void checkCopiedSlices();
    // Puts `data` in the unit buffer in place of the picture data behind the header; false
    // when it cannot hold it (the unit is then unchanged).
    bool replaceUnitData(const std::vector<uint8_t>& data);
    void makeUnitWriter();
    // The picture's data copied into the unit buffer from byte `size` on, the buffer growing
    // until it fits: the unit's size after it, -1 (with its record) past the largest buffer.
    int copyPictureGrowing(QKZ_VidRdBS& bs, int size, const char* operation);
    void ownModelsFree();
    // Sets the file filler's long read size once the fills have moved on kLongReadAfter bytes
    // from where the warm-up left the stream (longReadFrom, -1 once set or before a warm-up).
    void readLongOnceMovedOn();
    static constexpr int64_t kLongReadAfter = 2 * 1024 * 1024;
    int64_t longReadFrom = -1;

    // The requantising fill's treatment of the picture just copied: kept and padded, or
    // re-encoded to the rate controller's target; then accounted.
    bool quantizeUnit(const std::string& name);
    // True when the sequence header just read keeps the picture format of the previous one
    // (size, frame rate, chroma format, scan, MPEG version); else pushes the refusal.
    bool refuseFormatChange(const QKZ_Sequence& previous, int64_t position, const char* operation);
    // The sequence or GOP header whose start code the copy loop just met: read into the
    // source's state and marked pending for the output. false (with a record) when it does
    // not read or changes the format.
    bool takeSequenceHeader(int code, const char* operation);
    bool takeGOPHeader(int code, const char* operation);
    // The stream has no byte left.
    bool atEndOfData();
    // Parses the slices in the unit buffer into curPicture (records as the parse pushes them);
    // of a field pair, the first field's.
    void parseUnitSlices();
    // After a field picture's unit: when the next picture is the other field of the same
    // frame, its header (temporal reference shifted, vbv_delay following the first field's)
    // and data join the unit, so that a field pair is one frame and one unit. 1 done (joined
    // or not), -1 on an error (records pushed).
    int joinSecondField(const char* operation, int sourceTemporalReference);
    // True when the unit holds a field picture (the pair counts as one frame).
    bool unitIsFieldPicture() const;
    // The sequence a picture is read and written with. The picture writer's quantiser reacts
    // to its sequence's rate, so a source that states no rate (or one out of reach, 104.8
    // Mbit/s) gives its pictures a copy of the source's sequence stating the rate the models
    // run at; otherwise the source's own.
    QKZ_Sequence* codingSequence();

    int unitHeaderSize = 0;
    int32_t requestedTarget = 0;  // targetBitRate as the first warm-up found it
    bool requestedTargetKnown = false;  // bytes of the picture header part at the start of the unit
    // Picture whose unit is in the buffer: its stream position (for messages).
    int64_t picturePosition = 0;

    // The second field of the pair in the unit buffer: its header and where it starts (0 when
    // the unit holds no second field).
    QKZ_Picture secondField;
    int secondFieldOffset = 0;

private:
    // The steps of warmUp, in their order.
    bool openVideoStream(QKZ_ErrorMark& mark);
    bool readStreamHeaders(QKZ_ErrorMark& mark, bool& statedMaximum);
    void prepareUnits();
    void chooseTargetRate(bool statedMaximum);
    void prepareRateModels();
    bool placeAtIn();
    void settleOutputSequence();

    QKZ_Sequence ratedSequence;  // codingSequence's copy for sources without a stated rate
};

