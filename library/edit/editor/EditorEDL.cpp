// The edit decision list into segment sources: the checks, the identity of the output with the
// inputs, and the builders per entry kind.
#include "edit/editor/Editor.h"

#include "decode/mpeg/systems/SystemsFormat.h"
#include "decode/mpeg/video/LevelLimits.h"
#include "edit/audio/AC3SegmentSrc.h"
#include "edit/audio/AudioSegmentSrc.h"
#include "edit/audio/BlankMpaSegSrc.h"
#include "edit/audio/SilentAC3SegSrc.h"
#include "edit/audio/MP3SegmentSrc.h"
#include "edit/audio/MpaSegmentSrc.h"
#include "edit/editor/OutputFile.h"
#include "edit/edl/EDL.h"
#include "edit/klv/KLVSegSrc.h"
#include "edit/mux/PacketizerCommon.h"
#include "edit/sources/FadeImgSrc.h"
#include "edit/sources/TransYbrImgSrc.h"
#include "edit/sources/UnaryYbrImgSrc.h"
#include "edit/sources/WipeTransition.h"
#include "edit/video/EncodedSegSrc.h"
#include "edit/video/FrmAccVidSegSrc.h"
#include "edit/video/StillVidSegSrc.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "edit/video/VideoSegmentSrc.h"
#include "kernel/ErrorStack.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char* kClass = "Editor";

// The name an entry's sources open: the name its facts were made for (the entry's own name may
// be the list's alias of it).
std::string sourceName(const QKZ_EDLEntry& entry) {
    // An entry without facts, or whose facts carry no given name, falls back to the name written
    // in the list, so the result is empty only if that name is.
    if (entry.facts && !entry.facts->givenName.empty()) return entry.facts->givenName;
    return entry.fileName;
}

// Null stands for an entry without facts as well as for a file that is not MPEG, such as a picture
// file. The builders take null to mean that the pictures cannot be copied and that the file has no
// time codes or sound of its own. The cast is sound only behind the isMpeg() test.
const QKZ_MpegFileInfo* mpegFacts(const QKZ_EDLEntry& entry) {
    return entry.facts && entry.facts->isMpeg() ? static_cast<const QKZ_MpegFileInfo*>(entry.facts.get()) : nullptr;
}

TimeCode atFrame(int frame, float rate, bool drop) {
    TimeCode t;
    t.fromFrames(frame, rate, drop);
    return t;
}

// A plain entry over one span of `entry`'s file (or of a transition's second file), as the
// builders of transitions use for their lead-in, tail and sound.
// "IN, OUT" of an entry (each time code's text is copied before the next is made).
std::string rangeText(const QKZ_EDLEntry& entry) {
    const std::string in = entry.srcIn.toString();
    const std::string out = entry.srcOut.toString();
    return in + ", " + out;
}

// Copies the base part of the entry, so the result no longer carries the second file or the two
// per-side overlays of a transition. With `second` set, the entry must really be a
// QKZ_TransitionEntry, because the cast below does not check it.
std::unique_ptr<QKZ_EDLEntry> spanEntry(const QKZ_EDLEntry& entry, bool second, int type, const TimeCode& in,
                                        const TimeCode& out) {
    auto span = std::make_unique<QKZ_EDLEntry>(entry);
    if (second) {
        const auto& t = static_cast<const QKZ_TransitionEntry&>(entry);
        span->fileName = t.fileName2;
        span->facts = t.facts2;
    }
    span->transitionType = type;
    span->duration = 0;
    span->srcIn = in;
    span->srcOut = out;
    // The entry's overlay must not leak into a span by default. The caller puts back the one that
    // belongs to this side of the transition.
    span->hasOverlay = false;
    span->overlayFileName.clear();
    return span;
}

}  // namespace

// The entry's own rate wins when it is stated (kind 1); otherwise the list's rate is used, which
// noteListFlags() must have stored by then. If neither is known the default record comes back, so
// callers that need a rate test kind or the rate itself before they use it.
QKZ_TCFrameRate QKZ_Editor::entryRate(const QKZ_EDLEntry& entry) const {
    if (entry.tcFrameRate.kind == 1) return entry.tcFrameRate;
    QKZ_TCFrameRate r;
    if (frameRate > 0.0f) {
        r.kind = 1;
        r.rate = frameRate;
        r.dropFrame = dropFrame;
    }
    return r;
}

// Returns false in every case, so that buildEntry() can record the refusal and fail in one
// statement.
bool QKZ_Editor::refuseEntry(const QKZ_EDLEntry& entry, const char* what) {
    QKZ_PUSH_ERROR_DETAIL(std::string("Can't perform ") + what + " edits in this version of the editor.",
                          entry.toString(), kClass, "processEDL");
    return false;
}

// ---------------------------------------------------------------------------- identity

bool QKZ_Editor::usedAsInput(const std::string& inputName, const std::string& output) const {
    return qkz_editor::sameFile(inputName, output);
}

// Gathers the names of the files the run could read, then compares each with the output. Entries
// are not tested for validity here, so the file of an entry that is skipped later still blocks the
// output. processEDL() calls this before it builds a source, since writing over an input would
// destroy it while it is being read.
bool QKZ_Editor::checkOutputIdentity(QKZ_EDL& edl, const std::string& output) {
    std::vector<std::string> names;
    for (int i = 0; i < edl.getNumEntries(); ++i) {
        QKZ_EDLEntry* e = edl.getEntry(i);
        if (!e) continue;
        names.push_back(sourceName(*e));
        // One file can be known by two names, the one given and the one it was resolved to, and
        // either may be what matches the output.
        if (e->facts) names.push_back(e->facts->resolvedName);
        if (e->hasOverlay) names.push_back(e->overlayFileName);
        if (auto* t = dynamic_cast<QKZ_TransitionEntry*>(e)) {
            names.push_back(t->fileName2);
            if (t->facts2) names.push_back(t->facts2->givenName);
            if (t->facts2) names.push_back(t->facts2->resolvedName);
            if (t->hasOverlay1) names.push_back(t->overlay1FileName);
            if (t->hasOverlay2) names.push_back(t->overlay2FileName);
        }
        if (auto* m = dynamic_cast<QKZ_MuxEntry*>(e)) {
            names.push_back(m->fileName2);
            if (m->facts2) names.push_back(m->facts2->givenName);
            if (m->facts2) names.push_back(m->facts2->resolvedName);
        }
        // An entry that carries a finished source may name no file itself, so the source is asked.
        // The casts go to the base handle because its get() yields the common QKZ_SegmentSrc
        // pointer for video, audio and private sources alike.
        QKZ_SegmentSrc* ready = nullptr;
        if (auto* v = dynamic_cast<QKZ_VidSegSrcEntry*>(e); v && v->source.isValid())
            ready = static_cast<const QKZ_SegSrcHndle&>(v->source).get();
        if (auto* a = dynamic_cast<QKZ_AudSegSrcEntry*>(e); a && a->source.isValid())
            ready = static_cast<const QKZ_SegSrcHndle&>(a->source).get();
        if (auto* p = dynamic_cast<PrvSegSrcEntry*>(e); p && p->source.isValid())
            ready = static_cast<const QKZ_SegSrcHndle&>(p->source).get();
        if (ready) names.push_back(ready->getFileName());
    }
    std::string listOverlay;
    QKZ_OverlayInfo info;
    if (edl.getListOverlay(listOverlay, info)) names.push_back(listOverlay);
    if (!audioTemplate.empty()) names.push_back(audioTemplate);
    // The first match ends the check with one error, however many entries read the output.
    for (const std::string& n : names) {
        if (usedAsInput(n, output)) {
            QKZ_PUSH_ERROR("Can't generate output file " + output + " because it is being used as input.", "EDL",
                           "processEDL");
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------- processEDL

bool QKZ_Editor::checkListKinds(QKZ_EDL& edl) {
    std::string reason;
    if (!edl.isConsistent(reason)) {
        QKZ_PUSH_ERROR(reason, kClass, "processEDL");
        return false;
    }
    // Picture files have no sound, so makeEntryAudio() fills their span with silence made from a
    // template, and noteListFlags() can take that template only from an MPEG file.
    if (edl.hasImageAVEdits() && !edl.hasAudio()) {
        QKZ_PUSH_ERROR("Can't process image source entries with audio (VA) unless there are also MPEG entries with "
                       "audio.",
                       kClass, "processEDL");
        return false;
    }
    if (edl.getEditMode() == QKZ_EDL::kGOPAccurate) {
        // Lists of one or two entries pass this test. A cut with both sound and pictures beside a
        // sound-only cut is accepted, and a third entry makes the same mix an error.
        if (edl.getNumEntries() > 2 && edl.hasAudioOnlyEdits() && edl.hasVideo()) {
            QKZ_PUSH_ERROR("Can't edit an EDL with Audio only edits with a GOP Accurate editor. Entries must be all VA "
                           "or all V or all A.",
                           kClass, "processEDL");
            return false;
        }
        for (int i = 0; i < edl.getNumEntries(); ++i) {
            QKZ_EDLEntry* e = edl.getEntry(i);
            // Blanks are exempt whatever their transition type, and invalid entries do not count
            // because processEDL() skips them. The first other entry that is not a cut ends the
            // check, and the error names its type.
            if (e && e->isValid() && e->getKind() != QKZ_ENTRY_BLANK && e->transitionType != QKZ_TRANSITION_CUT) {
                QKZ_PUSH_ERROR(std::string("Can't perform a ") + transitionTypeName(e->transitionType) +
                                   " edit with a GOP Accurate editor",
                               kClass, "processEDL");
                return false;
            }
        }
    }
    return true;
}

// Stores the list-wide facts the builders read later: entryRate() falls back on frameRate and
// dropFrame, and the three list flags steer the MP3 path and the numbering of pairs. It must
// therefore run before the first buildEntry().
void QKZ_Editor::noteListFlags(QKZ_EDL& edl) {
    listHasVideoAudioEdits = edl.hasVideoAudioEdits();
    listHasVideoOnlyEdits = edl.hasVideoOnlyEdits();
    listHasMP3 = edl.hasMP3Audio();
    frameRate = edl.getFrameRate();
    dropFrame = edl.isDropFrame();
    audioTemplate.clear();
    if (edl.hasAudio()) {
        // The search stops at the first entry that yields a name. Blanks are passed over because
        // they need a template themselves and cannot supply one.
        for (int i = 0; i < edl.getNumEntries() && audioTemplate.empty(); ++i) {
            QKZ_EDLEntry* e = edl.getEntry(i);
            if (!e || !e->isValid() || !e->hasAudio() || e->getKind() == QKZ_ENTRY_BLANK) continue;
            // A mux entry takes its sound from its second file, so its own file is not considered
            // even if it is MPEG. If the second file is not MPEG or was not opened, the template
            // stays empty and the search goes on to the next entry.
            if (auto* m = dynamic_cast<QKZ_MuxEntry*>(e)) {
                if (m->facts2 && m->facts2->isMpeg() && !m->facts2->notOpen) audioTemplate = m->soundName();
            } else if (e->facts && e->facts->isMpeg())
                audioTemplate = sourceName(*e);
            else if (auto* t = dynamic_cast<QKZ_TransitionEntry*>(e); t && t->facts2 && t->facts2->isMpeg())
                audioTemplate = t->facts2->givenName;
        }
        // Only a warning, because the list may still work: makeEntryAudio() leaves an entry that
        // is not MPEG without sound when the template name is empty, and reports success.
        if (audioTemplate.empty()) QKZ_PUSH_WARNING("Didn't find audio template", kClass, "processEDL");
    }
}

// Builds one source for the whole list and pastes each cut into it as a range, instead of one
// source per entry. The source goes straight into audioList and stays there. buildList is still
// null on this path, so nothing is built later in the loop.
bool QKZ_Editor::buildMP3List(QKZ_EDL& edl, const std::string& output) {
    // The nothrow form turns a lack of memory into a null pointer, which the handle then reports
    // as invalid, so the failure reaches the error stack instead of leaving as an exception.
    QKZ_MP3SegSrcHndle mp3(new (std::nothrow) QKZ_MP3SegmentSrc());
    if (!mp3.isValid()) {
        QKZ_PUSH_ERROR("Out of memory for the MP3 segment.", kClass, "processEDL");
        return false;
    }
    // The cuts make one line: the frames lost at each join must not add up.
    mp3->continuousRanges = true;
    // The rate is in place before the first pasteCut() hands over time codes. A list without a
    // rate leaves the source's own settings alone.
    if (frameRate > 0.0f) {
        mp3->frameRateSpec = QKZ_TCFrameRate(frameRate, dropFrame);
        mp3->frameRate = mp3->frameRateSpec.rate;
    }
    for (int i = 0; i < edl.getNumEntries(); ++i) {
        QKZ_EDLEntry* e = edl.getEntry(i);
        if (!e || !e->isValid()) continue;
        // The picture line's blank of a list without pictures is built by nobody.
        if (e->getKind() == QKZ_ENTRY_BLANK && !e->hasAudio() && !edl.hasVideo() && !edl.hasImages()) continue;
        if (e->getKind() == QKZ_ENTRY_CUT) {
            if (sourceName(*e) == output) {
                QKZ_PUSH_ERROR("Can't generate output file " + output + " because it is being used as input.",
                               "EDL", "processEDL");
                return false;
            }
            print("*pre-processing cut\n  " + e->toString());
            mp3->pasteCut(sourceName(*e), e->srcIn, e->srcOut);
        } else {
            QKZ_PUSH_ERROR_DETAIL("Can't process non Cut entries in an MP3 only edit", e->toString(), "EDL", "processEDL");
        }
    }
    audioList.push_back(mp3);
    return true;
}

// Returns true when the list can be run. On the ordinary path the queues are then empty, the
// counters say how many sources of each kind are to come, and videoAhead(), audioAhead() and
// privateAhead() build them on demand. After a failure the lazy build is switched off, so these
// find nothing to build.
bool QKZ_Editor::processEDL(QKZ_EDL& edl, const std::string& output, bool changed) {
    // 1. A fresh build (the list was reshaped at warm-up).
    nextSegmentIndex = 0;
    // The counters must start at zero, because countEntrySources() only adds to them and what an
    // earlier run left would be counted again.
    endLazyBuild();

    // Nothing is opened for a list that would read the output.
    if (!checkOutputIdentity(edl, output)) return false;

    // 2-4. Checks.
    if (!checkListKinds(edl)) return false;
    const bool gopAccurate = edl.getEditMode() == QKZ_EDL::kGOPAccurate;

    // 5, 6. Flags and the audio template.
    noteListFlags(edl);

    // 7.
    QKZ_ErrorMark mark;

    // 8. An edit of MP3 audio alone.
    if (listHasMP3 && !listHasVideoAudioEdits && !listHasVideoOnlyEdits) return buildMP3List(edl, output);

    // 9. Entry by entry: every entry is built and checked now, so that a bad one fails the run
    // before the output exists, and what its sources settle for the output (AC-3 makes a VOB,
    // KLV data a private stream) is known before the packetizer is made. The sources themselves
    // go again at once: the loop builds each entry's anew when it reaches it, so a long list
    // holds the sources of a few entries at a time, not of all.
    buildList = &edl;
    // Kept in members because the second pass calls buildEntry() from the queue side, long after
    // the arguments of this call are gone. For the same reason the list itself has to outlive the
    // run: buildList only points to it.
    buildGopAccurate = gopAccurate;
    buildChanged = changed;
    // Parked past the last entry while the check pass runs, so that a call to buildNextEntry() in
    // the meantime finds nothing to build. startLazyBuild() rewinds it.
    nextBuild = edl.getNumEntries();
    bool result = true;
    std::vector<QKZ_VideoSeamFacts> seams;
    for (int i = 0; i < edl.getNumEntries(); ++i) {
        QKZ_EDLEntry* e = edl.getEntry(i);
        if (!e) continue;
        if (!e->isValid()) {
            QKZ_PUSH_WARNING("WARNING: Skipping invalid EDLEntry " + e->toString(), kClass, "processEDL");
            continue;
        }
        if (sourceName(*e) == output) {
            QKZ_PUSH_ERROR("Can't generate output file " + output + " because it is being used as input.", "EDL",
                           "processEDL");
            endLazyBuild();
            return false;
        }
        // A failed entry does not end the loop, so one run reports the errors of the later entries
        // too.
        if (!buildEntry(*e)) result = false;
        // The mark was taken before the loop, so an error pushed by a builder that nevertheless
        // returned true also fails the run.
        if (mark.failed()) {
            QKZ_PUSH_ERROR("Failed to process EDL!", kClass, "processEDL");
            result = false;
        }
        // Has to come before countEntrySources(), which empties the queue these facts are read
        // from. Once an entry has failed no seam will be played, and the look-ahead into the files
        // is spared.
        if (result) noteSeamFacts(seams);
        countEntrySources();
    }
    // Decided here because the facts of every video source are lined up in play order at this
    // point. In the loop the source behind a join may not have been built yet when the one before
    // it is being written.
    videoSeams.handOver = decideSeamHandOvers(seams);
    videoSeams.atLeast = decideSeamFloors(seams);
    if (result)
        startLazyBuild();
    else
        endLazyBuild();
    return result;
}

// Both passes go through here with the same members, so an entry yields the same number of sources
// each time and the counters of the first pass hold for the second. buildList must be set, as it
// is used without a test.
bool QKZ_Editor::buildEntry(QKZ_EDLEntry& e) {
    QKZ_EDL& edl = *buildList;
    switch (e.getKind()) {
        case QKZ_ENTRY_BASE: return buildFadeEntry(e, listHasVideoAudioEdits, audioTemplate, buildChanged);
        case QKZ_ENTRY_CUT:
            return buildCutEntry(e, buildGopAccurate, listHasVideoAudioEdits, audioTemplate, buildChanged);
        case QKZ_ENTRY_TRANSITION:
            return buildTransitionEntry(e, buildGopAccurate, listHasVideoAudioEdits, audioTemplate, buildChanged);
        case QKZ_ENTRY_MUX: return buildMuxEntry(e, buildGopAccurate, buildChanged);
        case QKZ_ENTRY_BLANK:
            // A blank is built if at least one line it fills exists in the list, and picture files
            // count as a picture line. A picture blank in a list of sound alone queues nothing and
            // still succeeds.
            if ((e.hasAudio() && edl.hasAudio()) || (e.hasVideo() && (edl.hasVideo() || edl.hasImages())))
                return buildBlankEntry(e, audioTemplate, outVidInfo);
            return true;
        case QKZ_ENTRY_VIDEO: return addVideoSegSrcEntry(e);
        case QKZ_ENTRY_AUDIO: return addAudioSegSrcEntry(e);
        case QKZ_ENTRY_PRIVATE: return addPrivateSegSrcEntry(e);
        default: return refuseEntry(e, "unknown");
    }
}

// ---------------------------------------------------------------------------- building in the loop

void QKZ_Editor::countEntrySources() {
    // Turns what the check pass has just queued into counts and then drops the handles. A
    // transition with sound, pictures, a lead-in and a tail adds 3 to the video count (lead-in,
    // transition, tail) and 4 to the audio count (lead-in, fade-out, fade-in, tail).
    videoToBuild += int32_t(videoList.size());
    audioToBuild += int32_t(audioList.size());
    privateToBuild += int32_t(privateList.size());
    videoList.clear();
    audioList.clear();
    privateList.clear();
}

void QKZ_Editor::noteSeamFacts(std::vector<QKZ_VideoSeamFacts>& seams) {
    // The queue holds the sources of the current entry, while `seams` grows over the whole list,
    // so seams.back() can be the last source of an earlier entry. A source at the start, or behind
    // one that is copied, keeps the default facts.
    for (QKZ_VidSegSrcHndle& video : videoList) {
        QKZ_VideoSeamFacts facts;
        facts.coded = video->codesPictures();
        // The look-ahead opens the file: only a segment behind a coded one is asked.
        if (!seams.empty() && seams.back().coded) {
            facts.firstCopiedDelay = video->firstCopiedDelay();
            facts.atLeast = video->handOverAtLeast();
        }
        seams.push_back(facts);
    }
}

// Segment numbers start again at 0, so the second pass gives each pair the number it had in the
// first. The counters are left as they are, since they are the result of the first pass.
void QKZ_Editor::startLazyBuild() {
    nextBuild = 0;
    nextSegmentIndex = 0;
}

// With buildList null and the counters at zero, buildNextEntry() and sourceAhead() both stop at
// once. Sources already in the queues stay there and can still be used.
void QKZ_Editor::endLazyBuild() {
    buildList = nullptr;
    nextBuild = 0;
    videoToBuild = audioToBuild = privateToBuild = 0;
}

// Builds one valid entry and puts its sources behind those already queued. True means that an
// entry was built, not that it produced a source of the kind the caller waits for; false means the
// list is at its end or the build failed.
bool QKZ_Editor::buildNextEntry() {
    while (buildList && nextBuild < buildList->getNumEntries()) {
        // Advanced before the entry is built, so no entry is built twice in this pass.
        QKZ_EDLEntry* e = buildList->getEntry(nextBuild++);
        if (!e || !e->isValid()) continue;
        // The queues may still hold sources of earlier entries, so only their growth is taken off
        // the counters. If audioList goes from 2 to 3, audioToBuild falls by 1.
        const size_t video = videoList.size(), audio = audioList.size(), priv = privateList.size();
        // The first pass printed the entry and gave its warnings; they are not given twice.
        QKZ_ErrorMark warnings(qkzWarnings());
        quietBuild = true;
        const bool built = buildEntry(*e);
        quietBuild = false;
        warnings.discard();
        if (!built) {
            // The entry was good in the first pass (its file changed since): its record ends the
            // run, and nothing after it is built.
            QKZ_PUSH_ERROR("Failed to process EDL!", kClass, "processEDL");
            endLazyBuild();
            return false;
        }
        videoToBuild -= int32_t(videoList.size() - video);
        audioToBuild -= int32_t(audioList.size() - audio);
        privateToBuild -= int32_t(privateList.size() - priv);
        return true;
    }
    return false;
}

// The counter is taken by reference because buildNextEntry() lowers it inside the loop, and
// endLazyBuild() sets it to zero after a failure. A copy would keep the loop from seeing either.
template <class Q>
bool QKZ_Editor::sourceAhead(Q& queue, const int32_t& toBuild) {
    // The counter keeps a finished kind from dragging in the rest of the list. If the sound ends
    // at entry 3 of 50, audioToBuild is 0 after it, and asking for more sound returns false
    // without building the 47 entries behind it.
    while (queue.empty() && toBuild > 0 && buildNextEntry()) {
    }
    return !queue.empty();
}

// Asking for one kind can fill the other queues as well, since an entry is built as a whole:
// waiting for sound also queues the pictures of the entries passed on the way.
bool QKZ_Editor::videoAhead() { return sourceAhead(videoList, videoToBuild); }
bool QKZ_Editor::audioAhead() { return sourceAhead(audioList, audioToBuild); }
bool QKZ_Editor::privateAhead() { return sourceAhead(privateList, privateToBuild); }

// ---------------------------------------------------------------------------- shared steps

void QKZ_Editor::applyVideoSettings(QKZ_VideoSegmentSrc& video, const QKZ_EDLEntry& entry) {
    // Applied after the source is made, so these values replace whatever its factory set. Sources
    // that come ready-made in the list pass through here too.
    video.vidInfo = outVidInfo;
    video.vidInfoValid = true;
    // Copies keep the list's rate (an unstated rate included: their bytes pass unchanged);
    // coded pictures are coded at the rate the models run at, which an unstated list rate
    // leaves measured from the first video file.
    const bool coded = video.codesPictures();
    // With a stated rate of 0 and a model rate of 6000000, a coded source gets 6000000 and a
    // copying one gets 0.
    video.targetBitRate = coded && videoPlan.modelBitRate > 0 ? videoPlan.modelBitRate : videoPlan.bitRate;
    video.plan = videoPlan;
    video.setChromaFormat(outVidInfo.chromaFormat);
    video.requantise = false;
    video.aspectCode = outVidInfo.aspectCode;
    // Without a positive count the source keeps its own encode parameter. A count of 112 hands
    // over 229376.
    if (videoPlan.vbvUnits > 0) video.setEncodeParameter(videoPlan.vbvUnits * 2048);
    // IN and OUT are codes on the file's own time line, so the source needs the code that line
    // starts at. A file without a first time code, or one that is not MPEG, starts at the default
    // code.
    video.relativeTimeCodes = false;
    const QKZ_MpegFileInfo* facts = mpegFacts(entry);
    video.startTimeCode = facts && facts->hasFirstTimeCode() ? facts->videoInfo.gop0TimeCode : TimeCode();
    // Without an aspect set for the output, a source that changes its aspect keeps it.
    video.fileAspectCode = !aspectRatioOverride.set && facts && facts->hasVideo ? facts->videoInfo.aspectCode : -1;
    // Has to follow the line that clears requantise: repeating the header switches it on again. An
    // override that is not set leaves the source's own choice in place.
    if (repeatSequenceHeader.set) {
        video.repeatSequenceHeader = repeatSequenceHeader.value;
        if (repeatSequenceHeader.value) video.requantise = true;
    }
}

// Success with an invalid handle means there is no sound to queue: the entry has none, or its file
// is not MPEG and there is no template for silence. False means that an error is on the stack and
// the handle is empty. The caller does the queueing, so a failure here leaves audioList as it was.
bool QKZ_Editor::makeEntryAudio(QKZ_EDLEntry& entry, const std::string& templateName, bool videoMade,
                                const TimeCode& startTimeCode, QKZ_AudSegSrcHndle& audio) {
    audio = QKZ_AudSegSrcHndle();
    if (!entry.hasAudio()) return true;
    QKZ_ErrorMark mark;
    const std::string name = sourceName(entry);
    const QKZ_MpegFileInfo* facts = mpegFacts(entry);
    if (facts) {
        if (facts->isAC3) {
            // AC-3 travels in private stream 1, whose id is 0xBD, hence the change of stream id
            // and container. Only a plain MPEG-2 output is turned into a VOB; other formats stay
            // as chosen.
            audio = createAC3SegSrc(name, entry.srcIn, entry.srcOut);
            audioStreamId = 0xBD;
            if (outputFormat == QKZ_SF_MPEG2) setOutputFormat(QKZ_SF_VOB);
        } else {
            audio = makeAudioSegSrc(name, entry.transitionType, entry.srcIn, entry.srcOut, &entry.tcFrameRate);
        }
        if (!audio.isValid()) {
            // The factory may have recorded the exact cause already. The general message is added
            // only if it did not, so that one failure gives one record. The other builders use
            // their marks in the same way.
            if (!mark.failed())
                QKZ_PUSH_ERROR("Cannot make the audio segment of " + name + ".", kClass, "makeEntryAudio");
            return false;
        }
        audio->relativeTimeCodes = false;
        // When pictures were made for this entry, the sound takes over their start code, so that
        // both measure IN and OUT from the same origin and stay in step.
        if (videoMade)
            audio->startTimeCode = startTimeCode;
        else
            audio->startTimeCode = facts->hasFirstTimeCode() ? facts->videoInfo.gop0TimeCode : TimeCode();
        // IN and OUT convert at the rate the list resolved them at.
        if (entry.tcFrameRate.kind == 1 || !facts->hasVideo) {
            // A file with pictures whose entry states no rate is left to the source's own
            // conversion. A file of sound alone has no picture rate to count by, so it gets the
            // entry's or the list's.
            const QKZ_TCFrameRate rate = entryRate(entry);
            if (rate.kind == 1) {
                audio->frameRateSpec = rate;
                audio->frameRate = rate.rate;
                // Set again because the factory received them before the source had this start
                // code and rate.
                audio->setSrcIn(entry.srcIn);
                audio->setSrcOut(entry.srcOut);
            }
        }
    } else if (!templateName.empty()) {
        // Reached for files that are not MPEG, such as pictures: the silence covers the same IN to
        // OUT as the pictures.
        audio = makeSilentSegSrc(templateName, entry.srcIn, entry.srcOut, entryRate(entry), audioParams.bitRate,
                                 audioParams.format);
        if (!audio.isValid()) {
            if (!mark.failed())
                QKZ_PUSH_ERROR("Cannot make silent audio from " + templateName + ".", kClass, "makeEntryAudio");
            return false;
        }
    }
    // An error can be on the stack although the handle is valid. Such a source is dropped and not
    // queued.
    if (mark.failed()) {
        audio = QKZ_AudSegSrcHndle();
        return false;
    }
    if (audio.isValid()) audio->targetBitRate = audioParams.bitRate;
    return true;
}

// Succeeds without a source when the file has no KLV data. Unlike the audio maker, this one queues
// its source itself. `paired` tells the caller that nextSegmentIndex was used but not advanced, so
// that the sound of the same entry can still share the number.
bool QKZ_Editor::makeEntryPrivate(QKZ_EDLEntry& entry, const QKZ_VidSegSrcHndle& video, PrvSegSrcHndle& priv,
                                  bool& paired) {
    paired = false;
    priv = PrvSegSrcHndle();
    const QKZ_MpegFileInfo* facts = mpegFacts(entry);
    if (!facts || !facts->hasKLV) return true;
    // The entry's own rate record, or none: the source then counts like the file's video.
    const QKZ_TCFrameRate* rate = entry.tcFrameRate.kind == 1 ? &entry.tcFrameRate : nullptr;
    QKZ_TSKLVSegSrcHndle klv = createTSKLVSegSrc(sourceName(entry), entry.srcIn, entry.srcOut, rate);
    if (!klv.isValid()) {
        QKZ_PUSH_ERROR("Cannot make the KLV segment of " + sourceName(entry) + ".", kClass, "makeEntryPrivate");
        return false;
    }
    priv = klv;
    privateList.push_back(priv);
    hasPrivate = true;
    if (video.isValid()) {
        video->segmentIndex = nextSegmentIndex;
        klv->segmentIndex = nextSegmentIndex;
        paired = true;
    }
    return true;
}

// ---------------------------------------------------------------------------- coded pictures

QKZ_UnaryYbrImgSrcHndle QKZ_Editor::makePictureSource(QKZ_UnaryYbrImgSrcHndle src, const std::string& overlay,
                                                      const QKZ_OverlayInfo& info, bool changed) {
    // An empty handle goes back unchanged, and the caller's isValid() test reports it.
    QKZ_UnaryYbrImgSrc* u = src.unarySrc();
    if (!u) return src;
    u->setOutputSize(outVidInfo.width, outVidInfo.height);
    u->setOutputChromaFormat(outVidInfo.chromaFormat);
    // The aspect choice is passed on for MPEG sources only.
    if (u->isMPEG()) u->setUseSrcAspectRatio(useSrcAspectRatio);
    if (!changed) u->setFieldMode(0);
    // An empty name means that no overlay is wanted; callers pass one for entries without an
    // overlay.
    if (!overlay.empty()) u->setOverlay(overlay, info);
    return src;
}

QKZ_VidSegSrcHndle QKZ_Editor::makeCodedVideo(const QKZ_EDLEntry& entry, const QKZ_YbrImgSrcHndle& pictures,
                                              const TimeCode& in) {
    // An invalid result is returned without an error of its own, so callers have to test it. The
    // first PTS comes from the entry's own file and is left unset when that file is not MPEG.
    QKZ_EncodedSegSrcHndle coded = makeEncodedSegSrc(pictures, outVidInfo);
    if (coded.isValid()) {
        coded->setRange(in);
        if (const QKZ_MpegFileInfo* facts = mpegFacts(entry)) coded->setFirstPTS(facts->getFirstPTS().ticks);
    }
    return coded;
}

// ---------------------------------------------------------------------------- builders

bool QKZ_Editor::buildCutEntry(QKZ_EDLEntry& entry, bool gopAccurate, bool hasVideoAudioEdits,
                               const std::string& templateName, bool changed) {
    // Also serves the lead-in and the tail of a transition, which arrive here as plain spans.
    print("*pre-processing cut\n  " + entry.toString());
    QKZ_VidSegSrcHndle video;
    if (!makeCutVideo(entry, gopAccurate, changed, "buildCutEntry", video)) return false;
    return queueEntry(entry, video, templateName, hasVideoAudioEdits, QKZ_TRANSITION_CUT);
}

// Succeeds with an invalid handle when the entry has no pictures. The source is handed back and
// not queued, because its sound and KLV data must be made first. `operation` is the name of the
// calling builder and goes into the error records.
bool QKZ_Editor::makeCutVideo(QKZ_EDLEntry& entry, bool gopAccurate, bool changed, const char* operation,
                              QKZ_VidSegSrcHndle& video) {
    video = QKZ_VidSegSrcHndle();
    if (!entry.hasVideo()) return true;
    const QKZ_MpegFileInfo* facts = mpegFacts(entry);
    const std::string name = sourceName(entry);
    QKZ_ErrorMark mark;
    // Coded pictures can be copied only from an MPEG file whose format the output keeps. An
    // overlay changes the pictures, so it forces the entry through the decoder even if nothing
    // else differs.
    if (facts && !changed && !entry.hasOverlay) {
        if (gopAccurate)
            video = createGOPAccVidSegSrc(name, entry.srcIn, entry.srcOut, 0);
        else
            video = createFrmAccVidSegSrc(name, entry.srcIn, entry.srcOut, 0);
    } else {
        // Decoded and coded again.
        const QKZ_TCFrameRate rate = entryRate(entry);
        // A null rate leaves an MPEG file to its own. A picture file has none, so it needs the
        // entry's or the list's to turn IN and OUT into a number of pictures.
        const QKZ_TCFrameRate* at = facts && entry.tcFrameRate.kind != 1 ? nullptr : &rate;
        QKZ_UnaryYbrImgSrcHndle pictures =
            makePictureSource(createUnaryYbrImgSrc(name, entry.srcIn, entry.srcOut, at),
                              entry.hasOverlay ? entry.overlayFileName : std::string(), entry.overlay, changed);
        if (!pictures.isValid() || mark.failed()) {
            if (!mark.failed()) QKZ_PUSH_ERROR("Cannot make the pictures of " + name + ".", kClass, operation);
            return false;
        }
        // One picture file shown for the span is a still: one I picture a GOP between skipped
        // pictures, the encoder left out. A numbered series or a re-formatted file is coded.
        if (!facts && entry.facts && entry.facts->count == 1)
            video = makeStillVidSegSrc(outVidInfo, pictures, entry.srcIn, entry.srcOut);
        else
            video = makeCodedVideo(entry, pictures, entry.srcIn);
    }
    if (!video.isValid() || mark.failed()) {
        if (!mark.failed()) QKZ_PUSH_ERROR("Cannot make the video segment of " + name + ".", kClass, operation);
        video = QKZ_VidSegSrcHndle();
        return false;
    }
    applyVideoSettings(*video, entry);
    return true;
}

bool QKZ_Editor::queueEntry(QKZ_EDLEntry& entry, QKZ_VidSegSrcHndle video, const std::string& templateName,
                            bool hasVideoAudioEdits, int audioType) {
    QKZ_AudSegSrcHndle audio;
    const int type = entry.transitionType;
    // makeEntryAudio() reads the fade from the entry's transition type, so the type is swapped for
    // the length of the call. It is restored before the result is looked at, so a failure leaves
    // the entry unchanged as well; the second pass builds from the same entry.
    entry.transitionType = audioType;
    const bool made = makeEntryAudio(entry, templateName, video.isValid(),
                                     video.isValid() ? video->startTimeCode : TimeCode(), audio);
    entry.transitionType = type;
    if (!made) return false;
    return queueSources(entry, video, audio, hasVideoAudioEdits);
}

// Queues the sources of one entry and gives those that belong together the same segment number.
// The private source comes first, so that if it fails neither pictures nor sound have been queued.
bool QKZ_Editor::queueSources(QKZ_EDLEntry& entry, QKZ_VidSegSrcHndle video, QKZ_AudSegSrcHndle audio,
                              bool hasVideoAudioEdits) {
    PrvSegSrcHndle priv;
    bool paired = false;
    if (!makeEntryPrivate(entry, video, priv, paired)) return false;
    if (video.isValid()) videoList.push_back(video);
    if (audio.isValid()) audioList.push_back(audio);
    // With the number at 4, pictures, sound and KLV data all get 4 and the next entry gets 5. The
    // number moves on once even if both conditions hold. Pictures with KLV data but no sound take
    // the other branch and use up a number too.
    if (hasVideoAudioEdits && video.isValid() && audio.isValid()) {
        video->segmentIndex = nextSegmentIndex;
        audio->segmentIndex = nextSegmentIndex;
        ++nextSegmentIndex;
    } else if (paired) {
        ++nextSegmentIndex;
    }
    return true;
}

bool QKZ_Editor::buildFadeEntry(QKZ_EDLEntry& entry, bool hasVideoAudioEdits, const std::string& templateName,
                                bool changed) {
    print("*pre-processing\n  " + entry.toString());
    const int type = entry.transitionType;
    if (type == QKZ_TRANSITION_EFFECT) {
        QKZ_PUSH_ERROR("Unknown transition type.", kClass, "buildFadeEntry");
        return false;
    }
    if (type != QKZ_TRANSITION_FADE_IN && type != QKZ_TRANSITION_FADE_OUT && type != QKZ_TRANSITION_KEY) return true;
    QKZ_VidSegSrcHndle video;
    if (type == QKZ_TRANSITION_KEY) {
        // No key is drawn: the span keeps its place and its sound, its pictures are black.
        QKZ_PUSH_WARNING(std::string("Can't perform a ") + transitionTypeName(type) +
                             " edit; the entry is coded as black with its sound unfaded.",
                         kClass, "buildFadeEntry");
        if (entry.hasVideo()) {
            QKZ_ErrorMark mark;
            // Without a picture source the still segment is black, so the file's pictures are not
            // opened.
            video = makeStillVidSegSrc(outVidInfo, entry.srcIn, entry.srcOut);
            if (!video.isValid() || mark.failed()) {
                if (!mark.failed()) QKZ_PUSH_ERROR("Cannot make black pictures.", kClass, "buildFadeEntry");
                return false;
            }
            applyVideoSettings(*video, entry);
        }
        // Passing the cut type keeps the sound at its level, since the entry's own type would
        // reach the audio factory otherwise.
        return queueEntry(entry, video, templateName, hasVideoAudioEdits, QKZ_TRANSITION_CUT);
    }
    if (entry.hasVideo()) {
        const std::string name = sourceName(entry);
        const QKZ_MpegFileInfo* facts = mpegFacts(entry);
        const QKZ_TCFrameRate rate = entryRate(entry);
        // The rate is chosen as for a cut: an MPEG file without a rate on its entry counts at its
        // own.
        const QKZ_TCFrameRate* at = facts && entry.tcFrameRate.kind != 1 ? nullptr : &rate;
        QKZ_ErrorMark mark;
        QKZ_UnaryYbrImgSrcHndle pictures;
        if (type == QKZ_TRANSITION_FADE_IN)
            pictures = createFadeInImgSrc(name, entry.srcIn, entry.srcOut, at);
        else
            pictures = createFadeOutImgSrc(name, entry.srcIn, entry.srcOut, at);
        pictures = makePictureSource(pictures, entry.hasOverlay ? entry.overlayFileName : std::string(), entry.overlay,
                                     changed);
        if (!pictures.isValid() || mark.failed()) {
            if (!mark.failed()) QKZ_PUSH_ERROR("Cannot make the pictures of " + name + ".", kClass, "buildFadeEntry");
            return false;
        }
        video = makeCodedVideo(entry, pictures, entry.srcIn);
        if (!video.isValid() || mark.failed()) {
            if (!mark.failed())
                QKZ_PUSH_ERROR("Cannot make the video segment of " + name + ".", kClass, "buildFadeEntry");
            return false;
        }
        applyVideoSettings(*video, entry);
    }
    // The fade type goes along, so the sound fades in the same direction as the pictures.
    return queueEntry(entry, video, templateName, hasVideoAudioEdits, type);
}

bool QKZ_Editor::buildTransitionPictures(QKZ_EDLEntry& entry, const QKZ_TCFrameRate& at, const TimeCode& leadEndTC,
                                         const TimeCode& tailStartTC, bool changed, QKZ_VidSegSrcHndle& video) {
    // The caller has already proved the type with a dynamic_cast and checked facts2, which is
    // dereferenced just below.
    auto* t = static_cast<QKZ_TransitionEntry*>(&entry);
    const std::string name1 = sourceName(entry);
    const std::string name2 = t->facts2->givenName.empty() ? t->fileName2 : t->facts2->givenName;
    QKZ_ErrorMark mark;
    QKZ_TransYbrImgSrcHndle pictures;
    if (entry.transitionType == QKZ_TRANSITION_DISSOLVE) {
        // File 1 is given only a start. The length comes from file 2, whose span from in2 to the
        // start of the tail is exactly the transition's duration.
        pictures = createDissolveImgSrc(name1, leadEndTC, name2, t->in2, tailStartTC, &at);
    } else if (entry.transitionType == QKZ_TRANSITION_WIPE) {
        pictures = createWipeImgSrc(entry.effectCode, name1, leadEndTC, name2, t->in2, tailStartTC, &at);
    } else {
        QKZ_PUSH_ERROR("Unknown transition type.", kClass, "buildTransitionEntry");
        return false;
    }
    if (!pictures.isValid() || mark.failed()) {
        if (!mark.failed()) {
            // A factory that fails without an error of its own is taken, for a wipe, to have met
            // an effect code it does not know.
            char text[128];
            std::snprintf(text, sizeof text, "Unknown wipe code %d.", entry.effectCode);
            QKZ_PUSH_ERROR(entry.transitionType == QKZ_TRANSITION_WIPE ? std::string(text)
                                                                       : "Cannot make the transition's pictures.",
                           kClass, "buildTransitionEntry");
        }
        return false;
    }
    pictures.setOutputSize(outVidInfo.width, outVidInfo.height);
    pictures.setOutputChromaFormat(outVidInfo.chromaFormat);
    for (QKZ_UnaryYbrImgSrc* u : {pictures.transSrc()->unaryA(), pictures.transSrc()->unaryB()}) {
        if (!u) continue;
        if (u->isMPEG()) u->setUseSrcAspectRatio(useSrcAspectRatio);
        if (!changed) u->setFieldMode(0);
    }
    // Each side's own overlay goes on its side of the mix. The overlay of the entry as a whole is
    // used only if neither side has one.
    if (t->hasOverlay1) pictures.setOverlay1(t->overlay1FileName, t->overlay1);
    if (t->hasOverlay2) pictures.setOverlay2(t->overlay2FileName, t->overlay2);
    if (!t->hasOverlay1 && !t->hasOverlay2 && entry.hasOverlay)
        pictures.transSrc()->setOverlay(entry.overlayFileName, entry.overlay);
    // setOverlay1(), setOverlay2() and setOverlay() are not asked for a result here, so a failure
    // in them shows only through the mark.
    if (mark.failed()) return false;
    video = makeCodedVideo(entry, pictures, leadEndTC);
    if (!video.isValid() || mark.failed()) {
        if (!mark.failed()) QKZ_PUSH_ERROR("Cannot make the transition's video segment.", kClass, "buildTransitionEntry");
        return false;
    }
    applyVideoSettings(*video, entry);
    // Queued here and also handed back, so that buildTransitionSound() can still set its segment
    // number.
    videoList.push_back(video);
    return true;
}

// Makes both halves before it queues either, so a failure leaves audioList without half a
// transition. The fade-out runs from the end of the lead-in to middle1, the fade-in from middle2
// to the start of the tail.
bool QKZ_Editor::buildTransitionSound(QKZ_EDLEntry& entry, const std::string& templateName,
                                      const QKZ_VidSegSrcHndle& video, const TimeCode& leadEndTC,
                                      const TimeCode& middle1TC, const TimeCode& middle2TC,
                                      const TimeCode& tailStartTC) {
    auto out = spanEntry(entry, false, QKZ_TRANSITION_FADE_OUT, leadEndTC, middle1TC);
    // The entry's rate is removed for an MPEG file, so makeEntryAudio() lets a file with pictures
    // count by its own rate and gives a file of sound alone the list's. The fade-in is treated
    // alike.
    if (mpegFacts(*out)) out->tcFrameRate = QKZ_TCFrameRate();
    QKZ_AudSegSrcHndle fadeOut;
    if (!makeEntryAudio(*out, templateName, video.isValid(), video.isValid() ? video->startTimeCode : TimeCode(),
                        fadeOut))
        return false;
    auto in = spanEntry(entry, true, QKZ_TRANSITION_FADE_IN, middle2TC, tailStartTC);
    if (mpegFacts(*in)) in->tcFrameRate = QKZ_TCFrameRate();
    QKZ_AudSegSrcHndle fadeIn;
    // The transition's pictures carry file 1's start code. Passing false makes the sound of file 2
    // start from its own first time code instead.
    if (!makeEntryAudio(*in, templateName, false, TimeCode(), fadeIn)) return false;
    // The fade-out begins with the first picture of the transition, so these two share a number.
    // The fade-in gets none: it simply follows the fade-out in the queue.
    if (fadeOut.isValid()) {
        audioList.push_back(fadeOut);
        if (video.isValid()) {
            video->segmentIndex = nextSegmentIndex;
            fadeOut->segmentIndex = nextSegmentIndex;
            ++nextSegmentIndex;
        }
    }
    if (fadeIn.isValid()) audioList.push_back(fadeIn);
    return true;
}

// Splits the entry into up to three parts and queues them in play order: a cut of file 1, the
// mixed pictures with their two half fades, and a cut of file 2. The order of the steps is the
// order in the output.
bool QKZ_Editor::buildTransitionEntry(QKZ_EDLEntry& entry, bool gopAccurate, bool hasVideoAudioEdits,
                                      const std::string& templateName, bool changed) {
    print("*pre-processing transition\n  " + entry.toString());
    if (gopAccurate) {
        QKZ_PUSH_ERROR("Can't perform transition edits in GOP Accurate mode.", kClass, "buildTransitionEntry");
        return false;
    }
    auto* t = dynamic_cast<QKZ_TransitionEntry*>(&entry);
    // The helpers use facts2 without a test, so an entry without it has to stop here.
    if (!t || !t->facts2) {
        QKZ_PUSH_ERROR("A transition entry without its second file.", kClass, "buildTransitionEntry");
        return false;
    }
    // The rate the spans are split at.
    const QKZ_MpegFileInfo* facts1 = mpegFacts(entry);
    float r;
    bool drop;
    // File 1's measured rate is preferred when its pictures are used. Otherwise the entry's or the
    // list's rate serves, which may be unknown and is tested next.
    if (facts1 && facts1->hasVideo && entry.hasVideo() && facts1->videoInfo.frameRate > 0.0f) {
        r = facts1->videoInfo.frameRate;
        drop = facts1->dropFrame;
    } else {
        const QKZ_TCFrameRate rate = entryRate(entry);
        r = rate.rate;
        drop = rate.dropFrame;
    }
    // Written as a negation so that a rate that is not a number is refused as well.
    if (!(r > 0.0f)) {
        QKZ_PUSH_ERROR("Can't convert timecode without a TimeCode conversion frame rate", kClass,
                       "buildTransitionEntry");
        return false;
    }
    const int D = entry.duration;
    const int in1 = entry.srcIn.toFrames(r), out1 = entry.srcOut.toFrames(r);
    const int in2 = t->in2.toFrames(r), out2 = t->out2.toFrames(r);
    // Both edits must be at least as long as the transition. Equal length is allowed and just
    // leaves no lead-in or no tail.
    if (D < 1 || out1 - in1 < D || out2 - in2 < D) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Transition duration of %d frames does not fit the edits it joins (%d and %d frames).", D,
                      out1 - in1, out2 - in2);
        QKZ_PUSH_ERROR(text, kClass, "buildTransitionEntry");
        return false;
    }
    // With D = 15, out1 = 200 and in2 = 50: leadEnd is 185, middle1 is 193, middle2 is 58 and
    // tailStart is 65. The fade-out lasts 8 frames and the fade-in 7, together 15; taking D - D /
    // 2 for the second offset gives the odd frame to one half and keeps the sum right.
    const int leadEnd = out1 - D;        // the transition's first picture in file 1
    const int middle1 = out1 - D / 2;    // file 1's sound fades out up to here
    const int middle2 = in2 + (D - D / 2);  // file 2's sound fades in from here
    const int tailStart = in2 + D;       // file 2's first picture after the transition
    // Times in file 2 count as file 2's time codes do: read with file 1's counting, a drop-frame
    // file 2 after a non-drop file 1 would be cut seconds away from its pictures.
    const QKZ_MpegFileInfo* facts2 =
        t->facts2->isMpeg() ? static_cast<const QKZ_MpegFileInfo*>(t->facts2.get()) : nullptr;
    const bool drop2 = facts2 && facts2->hasVideo && facts2->videoInfo.frameRate > 0.0f ? facts2->dropFrame : drop;
    const TimeCode leadEndTC = atFrame(leadEnd, r, drop);
    const TimeCode tailStartTC = atFrame(tailStart, r, drop2);

    // 3. The lead-in, with the first overlay (or the entry's own).
    if (leadEnd > in1) {
        // Skipped when the transition starts at IN, as the cut would be empty. If only the second
        // side has an overlay, the lead-in gets none. A lead-in without an overlay can still be
        // copied; one with an overlay is coded again.
        auto lead = spanEntry(entry, false, QKZ_TRANSITION_CUT, entry.srcIn, leadEndTC);
        if (t->hasOverlay1) lead->setOverlay(t->overlay1FileName, t->overlay1);
        else if (entry.hasOverlay && !t->hasOverlay2) lead->setOverlay(entry.overlayFileName, entry.overlay);
        if (!buildCutEntry(*lead, false, hasVideoAudioEdits, templateName, changed)) return false;
    }

    // 4. The transition's pictures.
    QKZ_VidSegSrcHndle video;
    if (entry.hasVideo() && !buildTransitionPictures(entry, QKZ_TCFrameRate(r, drop), leadEndTC, tailStartTC, changed, video))
        return false;

    // 5. The sound: file 1 fades out over the first half, file 2 fades in over the second.
    if (entry.hasAudio() && !buildTransitionSound(entry, templateName, video, leadEndTC, atFrame(middle1, r, drop),
                                                  atFrame(middle2, r, drop2), tailStartTC))
        return false;

    // 6. The tail, with the second overlay (or the entry's own).
    if (out2 > tailStart) {
        // The mirror of the lead-in: file 2 from the first picture after the transition to its
        // OUT, with the second side's overlay or, if neither side has one, the entry's.
        auto tail = spanEntry(entry, true, QKZ_TRANSITION_CUT, tailStartTC, t->out2);
        if (t->hasOverlay2) tail->setOverlay(t->overlay2FileName, t->overlay2);
        else if (entry.hasOverlay && !t->hasOverlay1) tail->setOverlay(entry.overlayFileName, entry.overlay);
        if (!buildCutEntry(*tail, false, hasVideoAudioEdits, templateName, changed)) return false;
    }
    return true;
}

// Joins the pictures of the entry's own file with the sound of a second file over the same IN and
// OUT. The pictures are made just as for a cut, and KLV data of the picture file is queued with
// them by queueSources().
bool QKZ_Editor::buildMuxEntry(QKZ_EDLEntry& entry, bool gopAccurate, bool changed) {
    print("*pre-processing mux\n  " + entry.toString());
    auto* mux = dynamic_cast<QKZ_MuxEntry*>(&entry);
    if (!mux || !mux->facts2) {
        QKZ_PUSH_ERROR("A mux entry without its sound file.", kClass, "buildMuxEntry");
        return false;
    }
    QKZ_VidSegSrcHndle video;
    if (!makeCutVideo(entry, gopAccurate, changed, "buildMuxEntry", video)) return false;

    QKZ_AudSegSrcHndle audio;
    if (entry.hasAudio()) {
        const std::string name = mux->soundName();
        // Null when the sound file is not MPEG or was not opened. Such a file cannot be recognised
        // as AC-3 here and goes to the general audio factory.
        const QKZ_MpegFileInfo* sound =
            mux->facts2->isMpeg() && !mux->facts2->notOpen ? static_cast<const QKZ_MpegFileInfo*>(mux->facts2.get())
                                                           : nullptr;
        const QKZ_TCFrameRate rate = entryRate(entry);
        const TimeCode in = entry.srcIn, out = entry.srcOut;
        QKZ_ErrorMark mark;
        if (sound && sound->isAC3) {
            audio = createAC3SegSrc(name, in, out);
            audioStreamId = 0xBD;
            if (outputFormat == QKZ_SF_MPEG2) setOutputFormat(QKZ_SF_VOB);
        } else {
            audio = makeAudioSegSrc(name, QKZ_TRANSITION_CUT, in, out, nullptr);
        }
        if (!audio.isValid() || mark.failed()) {
            if (!mark.failed()) QKZ_PUSH_ERROR("Cannot make the audio segment of " + name + ".", kClass, "buildMuxEntry");
            return false;
        }
        audio->targetBitRate = audioParams.bitRate;
        // The sound lies as far from its own start as the range lies from the pictures' first
        // time code: the sound's time line starts at that code. (Counting the pictures' codes
        // from the sound's start would put a range of a file that starts at 10:00:00:00 ten
        // hours in; this way a GOP-accurate run can also move IN to the widened pictures.)
        audio->relativeTimeCodes = false;
        const QKZ_MpegFileInfo* pictures = mpegFacts(entry);
        audio->startTimeCode =
            pictures && pictures->hasFirstTimeCode() ? pictures->videoInfo.gop0TimeCode : TimeCode();
        // IN and OUT are set again after the start code and the rate, which they are converted
        // with. Without a known rate the range given to the factory stands.
        if (rate.kind == 1) {
            audio->frameRateSpec = rate;
            audio->frameRate = rate.rate;
            audio->setSrcIn(in);
            audio->setSrcOut(out);
        }
        // Padding is requested only if the source has a silence template to take the silence from.
        if (audio->hasSilenceTemplate())
            audio->setPadWithSilence(true);
    }
    return queueSources(entry, video, audio, listHasVideoAudioEdits);
}

// Builds black, silence or both for the span. The video settings are set here one by one instead
// of through applyVideoSettings(), as there is no file whose start code or aspect could be taken
// over.
bool QKZ_Editor::buildBlankEntry(QKZ_EDLEntry& entry, const std::string& templateName, const QKZ_VidInfo& videoInfo) {
    QKZ_VidSegSrcHndle video;
    if (entry.hasVideo()) {
        std::string description;
        videoInfo.describe(description);
        print(std::string("*inserting a blank video edit:") + " template=" + description + ", " + rangeText(entry));
        QKZ_ErrorMark mark;
        video = makeStillVidSegSrc(videoInfo, entry.srcIn, entry.srcOut);
        if (!video.isValid() || mark.failed()) {
            if (!mark.failed()) QKZ_PUSH_ERROR("Cannot make black pictures.", kClass, "buildBlankEntry");
            return false;
        }
        if (repeatSequenceHeader.set) {
            video->repeatSequenceHeader = repeatSequenceHeader.value;
            if (repeatSequenceHeader.value) video->requantise = true;
        }
        // Black is coded like every other coded span: at the rate the models run at, which a
        // list without a stated rate measured from its first video file.
        if (videoPlan.modelBitRate > 0) video->targetBitRate = videoPlan.modelBitRate;
        video->plan = videoPlan;
        videoList.push_back(video);
    }
    if (entry.hasAudio()) {
        print(std::string("*inserting a blank audio edit:") + " template=" + templateName + ", " + rangeText(entry));
        QKZ_ErrorMark mark;
        QKZ_AudSegSrcHndle audio =
            makeSilentSegSrc(templateName, entry.srcIn, entry.srcOut, entryRate(entry), audioParams.bitRate,
                                 audioParams.format);
        if (!audio.isValid() || mark.failed()) {
            if (!mark.failed()) QKZ_PUSH_ERROR("Cannot make silent audio from " + templateName + ".", kClass,
                                               "buildBlankEntry");
            return false;
        }
        audio->targetBitRate = audioParams.bitRate;
        audioList.push_back(audio);
        // The black and its silence start together.
        if (video.isValid()) {
            // The shared number ties the two together; a blank of one kind alone uses up no
            // number.
            video->segmentIndex = nextSegmentIndex;
            audio->segmentIndex = nextSegmentIndex;
            ++nextSegmentIndex;
        }
    }
    return true;
}

bool QKZ_Editor::addVideoSegSrcEntry(QKZ_EDLEntry& entry) {
    print("*pre-processing VidSegSrc");
    auto* e = dynamic_cast<QKZ_VidSegSrcEntry*>(&entry);
    if (!e || !e->source.isValid()) {
        QKZ_PUSH_ERROR("Invalid video segment source.", kClass, "addVideoSegSrcEntry");
        return false;
    }
    // The entry keeps its own handle, so a ready-made source survives when the check pass empties
    // the queues. Both passes then work on that same source and apply the settings twice, which
    // therefore must be safe to repeat.
    QKZ_VidSegSrcHndle video = e->source;
    applyVideoSettings(*video, entry);
    videoList.push_back(video);
    return true;
}

bool QKZ_Editor::addAudioSegSrcEntry(QKZ_EDLEntry& entry) {
    print("*pre-processing AudSegSrc");
    auto* e = dynamic_cast<QKZ_AudSegSrcEntry*>(&entry);
    if (!e || !e->source.isValid()) {
        QKZ_PUSH_ERROR("Invalid audio segment source.", kClass, "addAudioSegSrcEntry");
        return false;
    }
    QKZ_AudSegSrcHndle audio = e->source;
    audio->targetBitRate = audioParams.bitRate;
    const QKZ_TCFrameRate rate = entryRate(entry);
    // The rate is replaced only if one is known. IN and OUT are not set, so the range the source
    // came with stands.
    if (rate.kind == 1) {
        audio->frameRateSpec = rate;
        audio->frameRate = rate.rate;
    }
    audioList.push_back(audio);
    return true;
}

bool QKZ_Editor::addPrivateSegSrcEntry(QKZ_EDLEntry& entry) {
    print("*pre-processing PrvSegSrc");
    auto* e = dynamic_cast<PrvSegSrcEntry*>(&entry);
    // An entry without a source queues nothing and succeeds, whereas the video and audio
    // counterparts treat this as an error.
    if (!e || !e->source.isValid()) return true;
    PrvSegSrcHndle priv = e->source;
    // Set to count relative time codes, unlike the sources made from files above. The cast to the
    // base handle is what gives access to this common field.
    static_cast<const QKZ_SegSrcHndle&>(priv).get()->relativeTimeCodes = true;
    privateList.push_back(priv);
    // Set during the check pass already, so the need for a private stream is known before the
    // packetizer is made.
    hasPrivate = true;
    return true;
}
