// The editor's pull loop: each pass chooses the next video, audio and private segment where the
// current one ended, fills one unit of each source that waits for one and hands the units to the
// packetizer, until every source is exhausted.
#include "edit/editor/Editor.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/systems/SystemsFormat.h"
#include "edit/audio/AudioSegmentSrc.h"
#include "edit/audio/SilentAC3SegSrc.h"
#include "edit/editor/SegmentHandles.h"
#include "edit/klv/KLVSegSrc.h"
#include "edit/mux/PacketizerCommon.h"
#include "edit/video/VideoPacketStaging.h"
#include "edit/video/VideoSegmentSrc.h"
#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"
#include "kernel/Saturate.h"

using qkz_editor::base;
using qkz_editor::endSource;

namespace {

constexpr const char* kClass = "Editor";
// An audio segment's first frame may start this many ticks before the end of the last frame
// written (the span's own tolerance and rounding) and still be kept.
constexpr int64_t kOverlapTolerance = QKZ_SegmentSrc::kPtsTolerance + 2;
// Passes of the pull loop in a row in which nothing was written.
constexpr int kMaxIdlePasses = 100000;
// Pictures filled ahead for the multiplexer's start rule, at most.
constexpr int kMaxOpeningPictures = 240;

// OUT of a private or audio source moves to where `video`'s pictures ended. A span placed on its
// source's own stamps ends at the video's own OUT stamp: the time code would convert on the
// picture count's clock, not the piece's.
template <class S>
void endWithVideo(S& source, QKZ_VideoSegmentSrc& video, bool placed) {
    if (placed)
        source.placeEnd(video.sourceEndPTS());
    else
        source.setSrcOut(video.getSrcOut());
}

}  // namespace

// The state of one run of the pull loop and its steps. A step answers whether the pass goes on,
// starts again, or the run ends with `result`.
class QKZ_Editor::Loop {
public:
    enum Step { kGoOn, kNextPass, kEnd };

    Loop(QKZ_Editor& editor, bool gopAccurate);

    Step checkProgress();
    Step endWhenExhausted();
    Step chooseVideo();
    Step chooseAudio();
    Step choosePrivate();
    Step waitForChoice();
    Step stopOnRecords();
    Step fillVideo();
    Step fillAudio();
    Step fillPrivate();
    Step waitForUnits();
    Step packetize();

    bool result = false;

private:
    Step end(bool ok) {
        result = ok;
        return kEnd;
    }
    void noteVideoStart(QKZ_VideoSegmentSrc& v);
    void placeByPictures(QKZ_VideoSegmentSrc& v, StartRecord& r);
    void aimCodedEnd(QKZ_VideoSegmentSrc& v, size_t segment);
    bool warmAtVideoIn(QKZ_AudioSegmentSrc& a);
    Step startAudio(QKZ_AudioSegmentSrc& a, bool atVideoIn);
    Step rewarmAtVideoStart(QKZ_AudioSegmentSrc& a, const StartRecord& r);
    void beginAudio(QKZ_AudioSegmentSrc& a, double lineTime);
    Step dropFailedAudio(QKZ_AudioSegmentSrc& a);
    Step silenceInstead(QKZ_AudioSegmentSrc& a);
    void startPrivate(QKZ_SegmentSrc& p, QKZ_PrivateSegmentSrc* placeable);
    void endEntryWithVideo(QKZ_VideoSegmentSrc& v);
    void lineLostPlaces();
    void clockLostPlacesAtEnd(QKZ_VideoSegmentSrc& v);
    bool dropOverlappingUnits(QKZ_AudioSegmentSrc& a, bool filled);
    enum SilenceTurn { kSilenceFills, kSilenceWaits, kSilenceEnds };
    SilenceTurn silenceForPictureLines(QKZ_AudioSegmentSrc& a) const;
    bool gopAudioExhausted(QKZ_AudioSegmentSrc& a);
    bool silenceAfterLast(QKZ_AudioSegmentSrc& a);
    QKZ_AudSegSrcHndle soundToDeclare() const;
    bool applyEnd(QKZ_AudioSegmentSrc& a, int32_t index);
    bool noVideoAhead() const { return !video.isValid() && !ed.videoAhead(); }
    // Frame-accurate cuts of one file share its navigator; GOP-accurate copies make their own. A
    // navigator kept for the run keeps its file's shared read blocks (SharedReads) alive between
    // the cuts, where the copies' own readers hand them back for the next cut to reuse: in a
    // GOP-accurate run that costs more memory than the probes it saves.
    bool shareNavigators() const { return !gop; }
    // Whether a source of the kind is current, queued or still to be built: a start record
    // nobody will take is not kept.
    bool audioToCome() const { return audio.isValid() || !ed.audioList.empty() || ed.audioToBuild > 0; }
    bool privateToCome() const { return priv.isValid() || !ed.privateList.empty() || ed.privateToBuild > 0; }
    void placeAfterLast(QKZ_SegmentSrc& a);
    template <class S>
    static void placeOnStarts(S& source, const std::deque<StartRecord>& starts);
    static bool findStart(std::deque<StartRecord>& queue, int32_t index, StartRecord& found);
    template <class Q>
    static const typename Q::value_type* queued(const Q& queue, int32_t index);

    QKZ_Editor& ed;
    QKZ_Packetizer& pk;
    const bool gop;
    const char* const op;
    QKZ_ErrorMark entryMark;
    QKZ_VidSegSrcHndle video;
    QKZ_AudSegSrcHndle audio;
    PrvSegSrcHndle priv;
    // Taken: the packetizer took the unit the source last filled (or there is none yet).
    // Needed: the source ended; the next segment of its kind is chosen.
    bool videoTaken = true, audioTaken = true, privateTaken = true;
    bool videoNeeded = true, audioNeeded = true, privateNeeded = true;
    bool audioFresh = false;     // the current audio segment has delivered no unit yet
    bool audioAfterLast = false; // the list's last audio segment ended: its source carries silence
    int32_t gopVideoIndex = -1;  // the index of the video segment being filled (GOP accurate)
    size_t videoSegmentsTaken = 0;  // video segments chosen so far: the place in the seam table
    double pictureLine = 0.0;    // ticks of the pictures filled so far, whether or not the output carries them
    int64_t linedLostTicks = 0;  // of the packetizer's lostPlaceTicks, those pictureLine holds
    int64_t audioLineEnd = -1;   // output time of the last finished audio segment's OUT; -1 unknown
    int idlePasses = 0;          // passes since a source delivered a unit or the packetizer wrote
    QKZ_VideoPacket packet;      // the video source's current picture as the packetizer takes it
    // Pictures of the first segment filled ahead for the multiplexer's start rule (its
    // openingSeconds), each with its own copy of the bytes; handed over in order before the
    // source fills again. The editor's own counts move as each is handed over, as if just filled.
    struct HeldPicture {
        QKZ_VideoPacket packet;
        std::vector<uint8_t> bytes;
    };
    std::deque<HeldPicture> ahead;
    HeldPicture held;            // the picture handed over last from `ahead`, or the one looked ahead from
    bool lookedAhead = false;
    bool aheadEnded = false;     // the look-ahead met the segment's end: its next fill is the end
    bool lookAhead();
    Step takeAhead();
};

bool QKZ_Editor::pullLoop(bool gopAccurate) {
    Loop loop(*this, gopAccurate);
    for (;;) {
        // A run in which no source can move for many passes is a fault of the plan: it ends with a record.
        Loop::Step step = loop.checkProgress();
        // Every source ended and every queue empty: the run ends, its output committed or removed.
        if (step == Loop::kGoOn) step = loop.endWhenExhausted();
        // The next video segment, warmed up, where the last one ended; its start is noted for its sound and data.
        if (step == Loop::kGoOn) step = loop.chooseVideo();
        // The next audio segment, warmed up and placed at its video's start (or after the last sound).
        if (step == Loop::kGoOn) step = loop.chooseAudio();
        // The next private data segment, placed at its video's start like the sound.
        if (step == Loop::kGoOn) step = loop.choosePrivate();
        // While every kind still waits for a segment, the choice runs again.
        if (step == Loop::kGoOn) step = loop.waitForChoice();
        // A record pushed since the loop began ends the run.
        if (step == Loop::kGoOn) step = loop.stopOnRecords();
        // One picture from the video source; at its end, its sound and data end with it.
        if (step == Loop::kGoOn) step = loop.fillVideo();
        // One frame from the audio source, placed on the audio line; at its end, the GOP-accurate rules say whether it waits.
        if (step == Loop::kGoOn) step = loop.fillAudio();
        // One unit from the private data source.
        if (step == Loop::kGoOn) step = loop.fillPrivate();
        // Without a unit to hand on, the next pass begins.
        if (step == Loop::kGoOn) step = loop.waitForUnits();
        // The packetizer writes what the sources filled.
        if (step == Loop::kGoOn) step = loop.packetize();
        if (step == Loop::kEnd) return loop.result;
    }
}

QKZ_Editor::Loop::Loop(QKZ_Editor& editor, bool gopAccurate)
    : ed(editor), pk(*editor.packetizer), gop(gopAccurate), op(gopAccurate ? "generate_gopacc" : "generate_frmacc") {
    ed.audioStarts.clear();
    ed.privateStarts.clear();
    ed.audioEnds.clear();
    ed.audioLine.reset();
    ed.audioRefusal.clear();
    ed.lostPlaces = 0;
    ed.spansEndedEarly = 0;
}

// ---------------------------------------------------------------------------- ending the run

QKZ_Editor::Loop::Step QKZ_Editor::Loop::checkProgress() {
    if (++idlePasses <= kMaxIdlePasses) return kGoOn;
    QKZ_PUSH_ERROR("The edit stopped making progress.", kClass, op);
    ed.finish();
    return end(false);
}

QKZ_Editor::Loop::Step QKZ_Editor::Loop::endWhenExhausted() {
    if (!(videoTaken && audioTaken && privateTaken && videoNeeded && audioNeeded && privateNeeded &&
          !ed.videoAhead() && !ed.audioAhead() && !ed.privateAhead()))
        return kGoOn;
    // Records pushed by the last fills fail the run too: finish then removes the temporary file,
    // and generate answers whether the output was committed. A list whose every span lies
    // outside its files (sound past its end, a damaged file that gave no frame) would otherwise
    // leave an empty output as a success.
    const bool wroteNothing = ed.refuseEmptyOutput && ed.entryCount > 0 && pk.videoUnits == 0 && pk.audioUnits == 0 &&
                              pk.privateUnits == 0;
    if (wroteNothing && !ed.audioRefusal.empty()) QKZ_PUSH_ERROR(ed.audioRefusal, kClass, op);
    if (wroteNothing)
        QKZ_PUSH_ERROR("The edit wrote no frames: its ranges hold no pictures or sound of their files.", kClass, op);
    ed.loopCompleted = true;
    ed.finish();
    return end(ed.committed);
}

QKZ_Editor::Loop::Step QKZ_Editor::Loop::waitForChoice() {
    const bool allWait = videoTaken && audioTaken && privateTaken && videoNeeded && audioNeeded && privateNeeded;
    return allWait ? kNextPass : kGoOn;
}

QKZ_Editor::Loop::Step QKZ_Editor::Loop::stopOnRecords() {
    if (!entryMark.failed()) return kGoOn;
    ed.finish();
    return end(false);
}

QKZ_Editor::Loop::Step QKZ_Editor::Loop::waitForUnits() {
    if (!video.isValid() && !audio.isValid() && !priv.isValid()) return kNextPass;
    if (videoTaken && audioTaken && privateTaken) return kNextPass;  // every current source waits
    return kGoOn;
}

QKZ_Editor::Loop::Step QKZ_Editor::Loop::packetize() {
    QKZ_AudSegSrcHndle coming = soundToDeclare();
    QKZ_AudSegSrcHndle& sound = coming.isValid() ? coming : audio;
    // The multiplex plans its start with the first video segment's facts and its opening pictures.
    if (!pk.started() && video.isValid()) {
        packet.warmUp = qkz_video::videoWarmUp(*video.get(), sound.isValid() ? pk.audioBitRate : 0);
        if (!lookedAhead && !lookAhead()) {
            ed.finish();
            return end(false);
        }
    }
    const bool pictureHeld = !videoTaken;
    const int32_t n = pk.packetize(video.isValid() ? &packet : nullptr, &sound, &priv, &videoTaken, &audioTaken,
                                   &privateTaken);
    // A picture taken: its source moves on at its next fill.
    if (pictureHeld && videoTaken && video.isValid()) video->requestUnit();
    idlePasses = 0;
    if (n >= 0) return kGoOn;
    ed.finish();
    QKZ_PUSH_ERROR("Packetizer emit failed!", kClass, op);
    return end(false);
}

// Before the packetizer starts, sound that waits for its pictures (pictures without sound of
// their own come first, and no silent source stands in for them) is named to it with no unit
// to take, so that its stream is declared from the start; null otherwise.
QKZ_AudSegSrcHndle QKZ_Editor::Loop::soundToDeclare() const {
    if (pk.started() || audio.isValid() || !audioTaken || !ed.audioAhead()) return QKZ_AudSegSrcHndle();
    const QKZ_AudSegSrcHndle& next = ed.audioList.front();
    return next.isValid() && next->warmedUp ? next : QKZ_AudSegSrcHndle();
}

// ---------------------------------------------------------------------------- choosing

void QKZ_Editor::Loop::aimCodedEnd(QKZ_VideoSegmentSrc& v, size_t segment) {
    // A coded span hands the buffer over at both ends: it ends as full as the copy after it was
    // made for, as the seam table decided at warm-up. The segment after it is built now.
    if (!ed.videoAhead()) return;
    if (v.codesPictures()) v.aimHandOver(ed.videoSeams.handOverAfter(segment), ed.videoSeams.atLeastAfter(segment));
}

QKZ_Editor::Loop::Step QKZ_Editor::Loop::chooseVideo() {
    if (!videoNeeded || !ed.videoAhead()) return kGoOn;
    video = ed.videoList.front();
    ed.videoList.pop_front();
    QKZ_VideoSegmentSrc* v = video.get();
    aimCodedEnd(*v, videoSegmentsTaken++);
    v->setRateController(ed.rateController.get());
    v->setVBVCalculator(ed.vbvModel.get());
    if (shareNavigators()) ed.navigators.lend(*v);
    if (!v->warmUp()) {
        ed.log.append(v->log);
        endSource(video);
        QKZ_PUSH_ERROR("WarmUp of video src failed!", kClass, op);
        return end(false);
    }
    if (v->srcSequence.mpeg2 && qkz_sf::traits(ed.outputFormat).mpegVersion == 1) {
        QKZ_PUSH_ERROR(std::string(gop ? "Cannot repacketize MPEG-2 into " : "Cannot packetize MPEG-2 into ") +
                           ed.getOutputFormatName(),
                       kClass, op);
        endSource(video);
        return end(false);
    }
    if (shareNavigators()) ed.navigators.keep(*v);
    videoNeeded = false;
    ed.videoUnitTicks = v->unitTicks;
    if (v->segmentIndex >= 0) noteVideoStart(*v);
    return kGoOn;
}

// Where the segment's first picture lands in the output, for the sound and data of its entry.
void QKZ_Editor::Loop::noteVideoStart(QKZ_VideoSegmentSrc& v) {
    StartRecord r;
    r.index = v.segmentIndex;
    r.time = pk.videoStart + int64_t(double(pk.videoUnits - 1) * v.unitTicks) + int64_t(v.unitTicks);
    r.lineTime = pictureLine;
    if (gop) r.timeCode = v.getSrcIn();
    if (!gop && v.startMovedPastDamage()) {
        r.timeCode = v.getSrcIn();
        r.moved = true;
    }
    if (v.placedOnOwnStamps()) {
        r.placed = true;
        r.placement = v.placement();
    }
    if (privateToCome()) ed.privateStarts.push_back(r);
    if (!audioToCome()) return;
    if (!r.placed) placeByPictures(v, r);
    ed.audioStarts.push_back(r);
}

// A span on the clock of its time codes in a file navigated by an index of its GOPs, as a file
// whose stamps start again at joints (recordings joined by cat) is: the stamps of its sound may
// repeat in every piece, where a search by time could land in another piece. The sound is
// searched from the GOP a second before IN instead, on the same stamps.
void QKZ_Editor::Loop::placeByPictures(QKZ_VideoSegmentSrc& v, StartRecord& r) {
    // A frame-accurate cut hands its navigator to its frame decoder.
    const QKZ_VidNavHndle navigator = v.fileNavigator();
    if (!navigator.isValid() || navigator.getKind() != QKZ_NAV_INDEX || !v.videoBS ||
        !(v.videoBS->isProgramStream() || v.videoBS->isTransportStream()) || v.frameRate <= 0.0f)
        return;
    const int64_t in = qkz_time::ticksToFrames(timeStampDiff(v.getStartPTS(), v.firstPTS), v.frameRate);
    const QKZ_GOP* g = navigator->getScannedGOP(int(std::max<int64_t>(0, in - int64_t(v.frameRate + 0.5f))));
    if (!g || g->offset.isNull()) return;
    r.placed = true;
    r.placement.start = v.getStartPTS();
    r.placement.end = v.getEndPTS();
    r.placement.searchFrom = g->offset.position();
}

QKZ_Editor::Loop::Step QKZ_Editor::Loop::chooseAudio() {
    if (!audioNeeded || !ed.audioAhead()) return kGoOn;
    audio = ed.audioList.front();
    QKZ_AudioSegmentSrc* a = audio.get();
    if (!a) {
        ed.audioList.pop_front();
        return kGoOn;
    }
    QKZ_ErrorMark mark;
    const int audioDepth = qkzErrors().size();
    // The line chooses the frames at both ends of the span itself.
    a->setSpanSlack(true);
    // A video span placed on its source's own stamps places its audio before the first warm-up
    // too: the stamps its time codes give may lie past the audio.
    if (!a->warmedUp && a->segmentIndex >= 0) placeOnStarts(*a, ed.audioStarts);
    const bool atVideoIn = warmAtVideoIn(*a);
    if (a->warmedUp || a->warmUp()) return startAudio(*a, atVideoIn);
    ed.noteAudioRefusal(audioDepth);
    mark.discard();
    return dropFailedAudio(*a);
}

// GOP accurate, with its video segment started: the audio is cut at the video's IN at once. A
// warm-up at its own IN would only learn what the one at the video's IN learns again (its first
// frame, its silence template), and be released. Should this warm-up fail, the one at its own
// IN decides as before.
bool QKZ_Editor::Loop::warmAtVideoIn(QKZ_AudioSegmentSrc& a) {
    if (!gop || a.warmedUp || a.segmentIndex < 0) return false;
    const StartRecord* s = queued(ed.audioStarts, a.segmentIndex);
    return s && a.warmUpAtVideoIn(s->timeCode, s->placed ? s->placement : QKZ_SplicePlacement());
}

// A warmed-up audio segment starts at its video's start, after the last sound when it has no
// video or its video will never come; a segment whose video has not started waits.
QKZ_Editor::Loop::Step QKZ_Editor::Loop::startAudio(QKZ_AudioSegmentSrc& a, bool atVideoIn) {
    if (a.hasSilenceTemplate()) a.setPadWithSilence(true);
    ed.audioUnitTicks = a.unitTicks;
    a.timeOffset = ed.audioDelay;
    StartRecord r;
    if (a.segmentIndex < 0) {
        placeAfterLast(a);
        beginAudio(a, -1.0);
    } else if (findStart(ed.audioStarts, a.segmentIndex, r)) {
        if ((gop || r.placed || r.moved) && !atVideoIn && rewarmAtVideoStart(a, r) == kEnd) return kEnd;
        pk.audioOffset = r.time - a.getStartPTS();
        beginAudio(a, r.lineTime);
    } else if (noVideoAhead()) {
        // Its video will never come: the wait ends, placed after the last unit.
        placeAfterLast(a);
        beginAudio(a, -1.0);
    } else {
        // Its video segment has not started: taken again at a later choice.
        audio = QKZ_AudSegSrcHndle();
        audioTaken = true;
    }
    return kGoOn;
}

// After a splice the audio is cut at the video's own stamps; GOP accurate, at the video's IN.
QKZ_Editor::Loop::Step QKZ_Editor::Loop::rewarmAtVideoStart(QKZ_AudioSegmentSrc& a, const StartRecord& r) {
    a.release();
    if (gop || r.moved) a.setSrcIn(r.timeCode);
    a.placeOnStamps(r.placed ? r.placement : QKZ_SplicePlacement());
    QKZ_ErrorMark again;
    if (a.warmUp()) return kGoOn;
    ed.log.append(a.log);
    ed.audioList.pop_front();
    endSource(audio);
    QKZ_PUSH_ERROR("WarmUp of audio src failed!", kClass, op);
    return end(false);
}

void QKZ_Editor::Loop::beginAudio(QKZ_AudioSegmentSrc& a, double lineTime) {
    ed.startAudioLine(a, lineTime, gop);
    ed.audioList.pop_front();
    audioNeeded = false;
    audioFresh = true;
}

// An audio segment that failed its warm-up is left out with a warning; frame accurate, silence
// of the output's audio form stands in for a file's sound.
QKZ_Editor::Loop::Step QKZ_Editor::Loop::dropFailedAudio(QKZ_AudioSegmentSrc& a) {
    ed.audioList.pop_front();
    qkzWarnings().push(QKZ_ErrorRecord("Failed to warmUp AudSegSrc.", QKZ_HERE));
    if (gop) {
        ed.log.append(a.log);
        endSource(audio);
        return kGoOn;
    }
    if (a.getFileName().empty() || ed.audioTemplate.empty()) {
        endSource(audio);
        return kGoOn;
    }
    return silenceInstead(a);
}

QKZ_Editor::Loop::Step QKZ_Editor::Loop::silenceInstead(QKZ_AudioSegmentSrc& a) {
    const QKZ_TCFrameRate rate(ed.frameRate, ed.dropFrame);
    QKZ_AudSegSrcHndle blank = makeSilentSegSrc(ed.audioTemplate, a.getSrcIn(), a.getSrcOut(), rate, ed.audioParams.bitRate,
                                                       ed.audioParams.format);
    endSource(audio);
    QKZ_SegmentSrc* b = base(blank);
    if (blank.isValid()) blank->setSpanSlack(true);
    if (!b || !b->warmUp()) {
        if (b) ed.log.append(b->log);
        endSource(blank);
        QKZ_PUSH_ERROR("WarmUp of blank audio src failed!", kClass, op);
        return end(false);
    }
    audio = blank;
    ed.audioUnitTicks = b->unitTicks;
    b->timeOffset = ed.audioDelay;
    placeAfterLast(*b);
    ed.startAudioLine(*blank.get(), -1.0, gop);
    audioNeeded = false;
    audioFresh = true;
    return kGoOn;
}

QKZ_Editor::Loop::Step QKZ_Editor::Loop::choosePrivate() {
    if (!privateNeeded || !ed.privateAhead()) return kGoOn;
    priv = ed.privateList.front();
    QKZ_SegmentSrc* p = base(priv);
    QKZ_PrivateSegmentSrc* placeable = priv.get();
    // Placed like the audio: a video span on its source's own stamps takes its private data from
    // the same piece, at the same instants.
    if (p && placeable && !p->warmedUp && p->segmentIndex >= 0) placeOnStarts(*placeable, ed.privateStarts);
    QKZ_ErrorMark mark;
    if (p && (p->warmedUp || p->warmUp())) {
        startPrivate(*p, placeable);
        return kGoOn;
    }
    mark.discard();
    qkzWarnings().push(QKZ_ErrorRecord("Failed to warmUp PrvSegSrc.", QKZ_HERE));
    if (p) ed.log.append(p->log);
    ed.privateList.pop_front();
    endSource(priv);
    return kGoOn;
}

// A warmed-up private segment starts at its video's start, or at once without a video; one
// whose video has not started waits.
void QKZ_Editor::Loop::startPrivate(QKZ_SegmentSrc& p, QKZ_PrivateSegmentSrc* placeable) {
    StartRecord r;
    if (p.segmentIndex < 0) {
        ed.privateList.pop_front();
        privateNeeded = false;
    } else if (findStart(ed.privateStarts, p.segmentIndex, r)) {
        bool warm = true;
        if (r.placed && placeable && !placeable->isPlaced()) {
            // Warmed before its video was placed: again, from the placement.
            p.release();
            placeable->placeOnStamps(r.placement);
            QKZ_ErrorMark again;
            warm = p.warmUp();
            if (!warm) again.discard();
        }
        ed.privateList.pop_front();
        if (warm) {
            pk.privateOffset = r.time - p.getStartPTS();
            privateNeeded = false;
        } else {
            qkzWarnings().push(QKZ_ErrorRecord("Failed to warmUp PrvSegSrc.", QKZ_HERE));
            ed.log.append(p.log);
            endSource(priv);
        }
    } else if (noVideoAhead()) {
        ed.privateList.pop_front();
        privateNeeded = false;
    } else {
        priv = PrvSegSrcHndle();
        privateTaken = true;
    }
}

// ---------------------------------------------------------------------------- filling

QKZ_Editor::Loop::Step QKZ_Editor::Loop::fillVideo() {
    if (!video.isValid() || !videoTaken) return kGoOn;
    QKZ_VideoSegmentSrc* v = video.get();
    gopVideoIndex = v->segmentIndex;
    lineLostPlaces();
    if (!ahead.empty()) return takeAhead();
    const bool filled = !aheadEnded && v->fill();
    aheadEnded = false;
    if (filled) {
        if (v->unitSize > 0) pictureLine += v->unitTicks;
        videoTaken = false;
        // The picture as the packetizer takes it, with the headers due in front of it.
        if (qkz_video::stageVideoPacket(*v, pk.nextPicturePlace(), pk.trShift, pk.takesVideo(), packet)) return kGoOn;
        ed.finish();
        return end(false);
    }
    ed.log.append(v->log);
    ed.lostPlaces += v->emptyPlaces();
    if (v->endedBeforeOut) ++ed.spansEndedEarly;
    clockLostPlacesAtEnd(*v);
    if (gop) {
        // Its audio's OUT moves to where the pictures ended once the audio reaches it. A picture
        // line without a partner (index -1) has none: silence of a -1 line runs on its own clock,
        // where the pictures' OUT time code would put its end hours away.
        if (audio.isValid() && v->segmentIndex >= 0)
            ed.audioEnds.push_back({v->segmentIndex, v->getSrcOut(), v->placedOnOwnStamps(), v->sourceEndPTS()});
        endSource(video);
        videoTaken = true;
        videoNeeded = true;
        return kGoOn;
    }
    endEntryWithVideo(*v);
    endSource(video);
    videoNeeded = true;
    videoTaken = true;
    if (!audio.isValid()) audioNeeded = true;
    return kNextPass;
}

// Empty places of a span's last GOP that no GOP header of the span clocked: the next span's
// pictures come after them, as they would after its own next GOP, and so does its sound.
namespace {

QKZ_OpeningPicture openingOf(const QKZ_VideoPacket& p) {
    QKZ_OpeningPicture o;
    o.size = p.size;
    o.codingType = p.codingType;
    o.temporalReference = p.temporalReference;
    o.vbvDelay = p.vbvDelay;
    o.unitTicks = p.unitTicks;
    o.sequenceHeaderBytes = p.sequenceHeaderBytes;
    o.gopHeaderBytes = p.gopHeaderBytes;
    o.lostPlaceTicks = p.lostPlaceTicks;
    return o;
}

void keepBytes(QKZ_VideoPacket& p, std::vector<uint8_t>& bytes) {
    if (p.data && p.size > 0)
        bytes.assign(p.data, p.data + p.size);
    else
        bytes.clear();
    p.data = bytes.data();
}

}  // namespace

// Before the multiplexer's warm-up: the segment's pictures from the one handed over on, as far
// as the multiplexer looks, filled and staged now (each at the output place it will take) and
// kept for the passes to come; their sizes and timing go to the warm-up. False after a record.
bool QKZ_Editor::Loop::lookAhead() {
    lookedAhead = true;
    const double horizon = pk.openingSeconds() * 90000.0;
    QKZ_VideoSegmentSrc* v = video.get();
    if (!(horizon > 0.0) || videoTaken || !v) return true;
    // The picture handed over now keeps its bytes here: the source's buffer takes the next one.
    keepBytes(packet, held.bytes);
    std::vector<QKZ_OpeningPicture>& opening = packet.warmUp.opening;
    opening.push_back(openingOf(packet));
    int32_t placed = pk.nextPicturePlace().picture + (packet.size > 0 ? 1 : 0);
    double ticks = packet.unitTicks;
    for (int n = 1; n < kMaxOpeningPictures && ticks < horizon; ++n, ticks += v->unitTicks) {
        v->requestUnit();
        if (!v->fill()) {
            aheadEnded = true;
            return true;
        }
        QKZ_OutputPicturePlace place = pk.nextPicturePlace();
        place.picture = placed;
        HeldPicture h;
        if (!qkz_video::stageVideoPacket(*v, place, pk.trShift, pk.takesVideo(), h.packet)) return false;
        keepBytes(h.packet, h.bytes);
        if (h.packet.size > 0) ++placed;
        opening.push_back(openingOf(h.packet));
        ahead.push_back(std::move(h));
    }
    v->requestUnit();
    return true;
}

// The next picture filled ahead, handed over as a fill would.
QKZ_Editor::Loop::Step QKZ_Editor::Loop::takeAhead() {
    held = std::move(ahead.front());
    ahead.pop_front();
    packet = held.packet;
    packet.data = held.bytes.data();
    if (packet.size > 0) pictureLine += packet.unitTicks;
    videoTaken = false;
    return kGoOn;
}

void QKZ_Editor::Loop::clockLostPlacesAtEnd(QKZ_VideoSegmentSrc& v) {
    const int lost = v.takeMissingPlacesForClock();
    if (lost <= 0) return;
    pk.moveVideoClock(qkz_num::toInt64(double(lost) * v.unitTicks));
    lineLostPlaces();
}

// Places of pictures lost whole in a source that the output's clock passed are time of the
// pictures as much as the pictures filled.
void QKZ_Editor::Loop::lineLostPlaces() {
    pictureLine += double(pk.lostPlaceTicks - linedLostTicks);
    linedLostTicks = pk.lostPlaceTicks;
}

// Frame accurate: the entry's private data end where its pictures do; so does its sound when the
// source ended before the entry's OUT: sound padded with silence would otherwise run on to that OUT.
void QKZ_Editor::Loop::endEntryWithVideo(QKZ_VideoSegmentSrc& v) {
    QKZ_PrivateSegmentSrc* p = priv.get();
    if (p && p->segmentIndex >= 0 && p->segmentIndex == v.segmentIndex)
        endWithVideo(*p, v, v.placedOnOwnStamps() && p->isPlaced());
    QKZ_AudioSegmentSrc* a = audio.get();
    if (a && a->warmedUp && a->segmentIndex >= 0 && a->segmentIndex == v.segmentIndex && v.dataEndedInSpan) {
        endWithVideo(*a, v, v.placedOnOwnStamps());
        a->widenSpan();
    }
}

QKZ_Editor::Loop::Step QKZ_Editor::Loop::fillAudio() {
    if (!audio.isValid() || !audioTaken) return kGoOn;
    QKZ_AudioSegmentSrc* a = audio.get();
    // GOP accurate, the span ends where its pictures ended once that is known, before the line
    // judges the next frame against it.
    if (gop && ed.audioLine.active() && queued(ed.audioEnds, a->segmentIndex)) applyEnd(*a, a->segmentIndex);
    const SilenceTurn turn = silenceForPictureLines(*a);
    if (turn == kSilenceWaits) return kGoOn;
    bool filled = turn != kSilenceEnds && !audioAfterLast && (ed.audioLine.active() ? ed.takeAudioUnit(*a) : a->fill());
    filled = dropOverlappingUnits(*a, filled);
    audioFresh = false;
    if (filled) {
        // Its video segment has ended (the record is queued): OUT moves to the video's end now,
        // before the audio runs on. A source shorter than the entry's OUT ends its pictures
        // there, and sound padded with silence would go on to the OUT.
        if (gop && queued(ed.audioEnds, a->segmentIndex)) applyEnd(*a, a->segmentIndex);
        audioTaken = false;
        return kGoOn;
    }
    if (gop && turn != kSilenceEnds && !gopAudioExhausted(*a)) return kGoOn;
    if (!ed.audioAhead() && silenceAfterLast(*a)) return kGoOn;
    ed.log.append(a->log);
    if (!gop) audioLineEnd = a->getEndPTS() > a->getStartPTS() ? pk.audioOffset + a->getEndPTS() : -1;
    endSource(audio);
    audioNeeded = true;
    audioTaken = true;
    return kNextPass;
}

// In a list that mixes picture-only lines with lines with sound: the silence that stands for the
// sound of picture-only lines was made for their spans in the list, where their widened GOPs
// (GOP accurate) or a source that lacks pictures of the span hold more or fewer pictures. It
// keeps to the pictures instead: it ends where the next pictures with sound of their own start
// on the line, and while those have not started, no frame of it runs more than half a frame
// past the pictures filled so far (as the list's last sound, past its last picture).
QKZ_Editor::Loop::SilenceTurn QKZ_Editor::Loop::silenceForPictureLines(QKZ_AudioSegmentSrc& a) const {
    if (a.segmentIndex >= 0 || !ed.listHasVideoOnlyEdits || !ed.listHasVideoAudioEdits ||
        !ed.audioLine.active() || audioAfterLast || a.unitTicks <= 0.0)
        return kSilenceFills;
    if (!a.isSilence()) return kSilenceFills;
    const double frame = a.unitTicks;
    const double past = ed.audioLine.end() + frame - frame / 2.0 - 0.5;
    for (const StartRecord& r : ed.audioStarts)
        if (r.index >= 0) return past > r.lineTime ? kSilenceEnds : kSilenceFills;
    if (past <= pictureLine) return kSilenceFills;
    // Every picture filled: as the list's last sound, it ends with them.
    if (noVideoAhead()) return ed.audioAhead() ? kSilenceFills : kSilenceEnds;
    return kSilenceWaits;
}

// A first unit that would overlap the last one written (an AC-3 segment keeps one frame past its
// OUT) is dropped, so the output's audio stamps never overlap. Answers whether a unit is filled.
bool QKZ_Editor::Loop::dropOverlappingUnits(QKZ_AudioSegmentSrc& a, bool filled) {
    while (filled && audioFresh && pk.audioUnits > 0 && !ed.audioLine.active()) {
        const int64_t at = a.unitPTS + a.timeOffset + pk.audioOffset;
        const int64_t earliest = pk.lastAudioPTS + int64_t(ed.audioUnitTicks) - kOverlapTolerance;
        if (qkz_mux::foldNear(at, pk.lastAudioPTS) >= earliest) break;
        a.dropUnit();
        filled = a.fill();
    }
    return filled;
}

// Once the list's last audio segment ended: pictures that run on past its sound
// get silent frames as they are filled, so that the sound still lasts as long as the pictures.
// True while the source stays for them (a frame filled, or waiting for more pictures).
bool QKZ_Editor::Loop::silenceAfterLast(QKZ_AudioSegmentSrc& a) {
    if (!ed.listHasVideoAudioEdits || !ed.audioLine.tailPossible(a)) return false;
    audioAfterLast = true;
    if (!ed.audioLine.owesTail(a, pictureLine)) return !noVideoAhead();
    const int64_t at = ed.audioLine.placeSilence(a);
    // Stamped on the line as takeAudioUnit stamps the sound's own frames.
    const int64_t origin = pk.audioOrigin();
    pk.audioOffset = origin + at - a.unitPTS;
    audioTaken = false;
    return true;
}

// The GOP-accurate rules for an audio segment that delivered no unit: true when it is exhausted,
// false when it waits (its OUT may move to its video's end).
bool QKZ_Editor::Loop::gopAudioExhausted(QKZ_AudioSegmentSrc& a) {
    const int32_t A = a.segmentIndex;
    const int32_t V = gopVideoIndex;
    // A segment after the video being filled waits for its video.
    if (!videoNeeded && V >= 0 && A > V) return false;
    // The segment of the video being filled waits, its OUT at the video's end once that is known.
    if (!videoNeeded && V >= 0 && A == V) {
        applyEnd(a, A);
        return false;
    }
    // No video segment has ended since: nothing can move its OUT.
    if (ed.audioEnds.empty()) return true;
    // A segment after every video filled ends when no video is left to come.
    if (A > V) return noVideoAhead();
    // Its video segment has ended: OUT moves to the widened end once; when that was done already
    // (the queue holds later segments only), the audio is exhausted instead of waiting for a
    // record that never comes.
    return !applyEnd(a, A);
}

QKZ_Editor::Loop::Step QKZ_Editor::Loop::fillPrivate() {
    if (!priv.isValid() || !privateTaken) return kGoOn;
    QKZ_SegmentSrc* p = base(priv);
    if (p->fill()) {
        privateTaken = false;
        return kGoOn;
    }
    ed.log.append(p->log);
    endSource(priv);
    privateNeeded = true;
    privateTaken = true;
    return kNextPass;
}

// ---------------------------------------------------------------------------- start and end records

// The end record of the audio segment `index` becomes its OUT (GOP accurate); false when there
// is none (records of smaller indices are dropped).
bool QKZ_Editor::Loop::applyEnd(QKZ_AudioSegmentSrc& a, int32_t index) {
    if (index < 0) return false;  // a segment without a video partner keeps its own OUT
    std::deque<EndRecord>& ends = ed.audioEnds;
    while (!ends.empty() && ends.front().index < index) ends.pop_front();
    if (ends.empty() || ends.front().index != index) return false;
    if (ends.front().placed)
        a.placeEnd(ends.front().stamp);
    else
        a.setSrcOut(ends.front().timeCode);
    a.widenSpan();
    ends.pop_front();
    gopVideoIndex = -1;
    return true;
}

// An audio segment placed after the last audio unit written, or at 0 before the first. Frame
// accurate, where the previous audio segment ended at its OUT: the next one without a partner
// starts at that point of the output, so its first frame lies where its own IN puts it (the
// silent and fading sources start on a frame grid of their own) and no drift of a part of a frame
// builds up over many segments.
void QKZ_Editor::Loop::placeAfterLast(QKZ_SegmentSrc& a) {
    int64_t at = pk.lastAudioPTS != 0 ? pk.lastAudioPTS + int64_t(ed.audioUnitTicks) : 0;
    if (!gop && audioLineEnd >= 0) at = audioLineEnd;
    pk.audioOffset = at - a.getStartPTS();
}

// A source of an entry whose video span lies on its source's own stamps takes that placement.
template <class S>
void QKZ_Editor::Loop::placeOnStarts(S& source, const std::deque<StartRecord>& starts) {
    for (const StartRecord& s : starts)
        if (s.index == source.segmentIndex && s.placed) source.placeOnStamps(s.placement);
}

// Takes the start record of `index` off a queue: records of smaller indices are dropped.
bool QKZ_Editor::Loop::findStart(std::deque<StartRecord>& queue, int32_t index, StartRecord& found) {
    while (!queue.empty() && queue.front().index < index) queue.pop_front();
    if (queue.empty() || queue.front().index != index) return false;
    found = queue.front();
    queue.pop_front();
    return true;
}

// The record of `index` when it heads a queue of start or end records (after records of smaller
// indices), left where it is; null when there is none yet.
template <class Q>
const typename Q::value_type* QKZ_Editor::Loop::queued(const Q& queue, int32_t index) {
    for (const auto& r : queue)
        if (r.index >= index) return r.index == index ? &r : nullptr;
    return nullptr;
}
