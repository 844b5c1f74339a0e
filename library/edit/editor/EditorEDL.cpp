// The edit decision list into segment sources: the checks, the identity of the output with the
// inputs, and the builders per entry kind.
#include "edit/editor/Editor.h"

#include "edit/audio/AC3SegmentSrc.h"
#include "edit/audio/AudioSegmentSrc.h"
#include "edit/audio/BlankMpaSegSrc.h"
#include "edit/editor/OutputFile.h"
#include "edit/edl/EDL.h"
#include "edit/klv/KLVSegSrc.h"
#include "edit/video/FrmAccVidSegSrc.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "edit/video/VideoSegmentSrc.h"
#include "kernel/ErrorStack.h"

namespace {

constexpr const char* kClass = "Editor";

// The name an entry's sources open: the name its facts were made for (the entry's own name may
// be the list's alias of it).
std::string sourceName(const QKZ_EDLEntry& entry) {
    if (entry.facts && !entry.facts->givenName.empty()) return entry.facts->givenName;
    return entry.fileName;
}

const QKZ_MpegFileInfo* mpegFacts(const QKZ_EDLEntry& entry) {
    return entry.facts && entry.facts->isMpeg() ? static_cast<const QKZ_MpegFileInfo*>(entry.facts.get()) : nullptr;
}

}  // namespace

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

bool QKZ_Editor::refuseEntry(const QKZ_EDLEntry& entry, const char* what) {
    QKZ_PUSH_ERROR_DETAIL(std::string("Can't perform ") + what + " edits in this version of the editor.",
                          entry.toString(), kClass, "processEDL");
    return false;
}

// ---------------------------------------------------------------------------- identity

bool QKZ_Editor::usedAsInput(const std::string& inputName, const std::string& output) const {
    return qkz_editor::sameFile(inputName, output);
}

bool QKZ_Editor::checkOutputIdentity(QKZ_EDL& edl, const std::string& output) {
    std::vector<std::string> names;
    for (int i = 0; i < edl.getNumEntries(); ++i) {
        QKZ_EDLEntry* e = edl.getEntry(i);
        if (!e) continue;
        names.push_back(sourceName(*e));
        if (e->facts) names.push_back(e->facts->resolvedName);
        if (e->hasOverlay) names.push_back(e->overlayFileName);
        if (auto* t = dynamic_cast<QKZ_TransitionEntry*>(e)) {
            names.push_back(t->fileName2);
            if (t->facts2) names.push_back(t->facts2->givenName);
            if (t->facts2) names.push_back(t->facts2->resolvedName);
            if (t->hasOverlay1) names.push_back(t->overlay1FileName);
            if (t->hasOverlay2) names.push_back(t->overlay2FileName);
        }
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

bool QKZ_Editor::processEDL(QKZ_EDL& edl, const std::string& output, bool changed) {
    // 1. Reshape.
    nextSegmentIndex = 0;
    edl.adjustRecordTimes();
    edl.insertBlankEntries();
    edl.mergeContiguousCuts();

    // Nothing is opened for a list that would read the output.
    if (!checkOutputIdentity(edl, output)) return false;

    // 2-4. Checks.
    std::string reason;
    if (!edl.isConsistent(reason)) {
        QKZ_PUSH_ERROR(reason, kClass, "processEDL");
        return false;
    }
    if (edl.hasImageAVEdits() && !edl.hasAudio()) {
        QKZ_PUSH_ERROR("Can't process image source entries with audio (VA) unless there are also MPEG entries with "
                       "audio.",
                       kClass, "processEDL");
        return false;
    }
    const bool gopAccurate = edl.getEditMode() == QKZ_EDL::kGOPAccurate;
    if (gopAccurate) {
        if (edl.getNumEntries() > 2 && edl.hasAudioOnlyEdits() && edl.hasVideo()) {
            QKZ_PUSH_ERROR("Can't edit an EDL with Audio only edits with a GOP Accurate editor. Entries must be all VA "
                           "or all V or all A.",
                           kClass, "processEDL");
            return false;
        }
        for (int i = 0; i < edl.getNumEntries(); ++i) {
            QKZ_EDLEntry* e = edl.getEntry(i);
            if (e && e->isValid() && e->getKind() != QKZ_ENTRY_BLANK && e->transitionType != QKZ_TRANSITION_CUT) {
                QKZ_PUSH_ERROR(std::string("Can't perform a ") + transitionTypeName(e->transitionType) +
                                   " edit with a GOP Accurate editor",
                               kClass, "processEDL");
                return false;
            }
        }
    }

    // 5, 6. Flags and the audio template.
    listHasVideoAudioEdits = edl.hasVideoAudioEdits();
    listHasVideoOnlyEdits = edl.hasVideoOnlyEdits();
    listHasMP3 = edl.hasMP3Audio();
    frameRate = edl.getFrameRate();
    dropFrame = edl.isDropFrame();
    audioTemplate.clear();
    if (edl.hasAudio()) {
        for (int i = 0; i < edl.getNumEntries() && audioTemplate.empty(); ++i) {
            QKZ_EDLEntry* e = edl.getEntry(i);
            if (!e || !e->isValid() || !e->hasAudio() || e->getKind() == QKZ_ENTRY_BLANK) continue;
            if (e->facts && e->facts->isMpeg())
                audioTemplate = sourceName(*e);
            else if (auto* t = dynamic_cast<QKZ_TransitionEntry*>(e); t && t->facts2 && t->facts2->isMpeg())
                audioTemplate = t->facts2->givenName;
        }
        if (audioTemplate.empty()) QKZ_PUSH_WARNING("Didn't find audio template", kClass, "processEDL");
    }

    // 7.
    QKZ_ErrorMark mark;

    // 8. An edit of MP3 audio alone.
    if (listHasMP3 && !listHasVideoAudioEdits && !listHasVideoOnlyEdits) {
        QKZ_PUSH_ERROR("Can't perform MP3 only edits in this version of the editor.", "EDL", "processEDL");
        return false;
    }

    // 9. Entry by entry.
    bool result = true;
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
            return false;
        }
        bool ok = false;
        switch (e->getKind()) {
            case QKZ_ENTRY_BASE: ok = buildFadeEntry(*e, listHasVideoAudioEdits, audioTemplate, changed); break;
            case QKZ_ENTRY_CUT: ok = buildCutEntry(*e, gopAccurate, listHasVideoAudioEdits, audioTemplate, changed); break;
            case QKZ_ENTRY_TRANSITION:
                ok = buildTransitionEntry(*e, gopAccurate, listHasVideoAudioEdits, audioTemplate, changed);
                break;
            case QKZ_ENTRY_MUX: ok = buildMuxEntry(*e, gopAccurate, changed); break;
            case QKZ_ENTRY_BLANK:
                if ((e->hasAudio() && edl.hasAudio()) || (e->hasVideo() && (edl.hasVideo() || edl.hasImages())))
                    ok = buildBlankEntry(*e, audioTemplate, outVidInfo);
                else
                    ok = true;
                break;
            case QKZ_ENTRY_VIDEO: ok = addVideoSegSrcEntry(*e); break;
            case QKZ_ENTRY_AUDIO: ok = addAudioSegSrcEntry(*e); break;
            case QKZ_ENTRY_PRIVATE: ok = addPrivateSegSrcEntry(*e); break;
            default: ok = refuseEntry(*e, "unknown"); break;
        }
        if (!ok) result = false;
        if (mark.failed()) {
            QKZ_PUSH_ERROR("Failed to process EDL!", kClass, "processEDL");
            result = false;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------- shared steps

void QKZ_Editor::applyVideoSettings(QKZ_VideoSegmentSrc& video, const QKZ_EDLEntry& entry) {
    video.vidInfo = outVidInfo;
    video.vidInfoValid = true;
    video.targetBitRate = outVidInfo.bitRate;
    video.setChromaFormat(outVidInfo.chromaFormat);
    video.requantise = false;
    video.aspectCode = outVidInfo.aspectCode;
    if (vbvUnits > 0) video.setEncodeParameter(vbvUnits * 2048);
    video.relativeTimeCodes = false;
    const QKZ_MpegFileInfo* facts = mpegFacts(entry);
    video.startTimeCode = facts && facts->hasFirstTimeCode() ? facts->videoInfo.gop0TimeCode : TimeCode();
    if (repeatSequenceHeader.set) {
        video.repeatSequenceHeader = repeatSequenceHeader.value;
        if (repeatSequenceHeader.value) video.requantise = true;
    }
}

bool QKZ_Editor::makeEntryAudio(QKZ_EDLEntry& entry, const std::string& templateName, bool videoMade,
                                const TimeCode& startTimeCode, QKZ_AudSegSrcHndle& audio) {
    audio = QKZ_AudSegSrcHndle();
    if (!entry.hasAudio()) return true;
    QKZ_ErrorMark mark;
    const std::string name = sourceName(entry);
    const QKZ_MpegFileInfo* facts = mpegFacts(entry);
    if (facts) {
        if (facts->isAC3) {
            audio = createAC3SegSrc(name, entry.srcIn, entry.srcOut);
            audioStreamId = 0xBD;
            if (outputFormat == 4) setOutputFormat(8);
        } else {
            audio = makeAudioSegSrc(name, entry.transitionType, entry.srcIn, entry.srcOut, &entry.tcFrameRate);
        }
        if (!audio.isValid()) {
            if (!mark.failed())
                QKZ_PUSH_ERROR("Cannot make the audio segment of " + name + ".", kClass, "makeEntryAudio");
            return false;
        }
        audio->relativeTimeCodes = false;
        if (videoMade)
            audio->startTimeCode = startTimeCode;
        else
            audio->startTimeCode = facts->hasFirstTimeCode() ? facts->videoInfo.gop0TimeCode : TimeCode();
        // IN and OUT convert at the rate the list resolved them at.
        if (entry.tcFrameRate.kind == 1 || !facts->hasVideo) {
            const QKZ_TCFrameRate rate = entryRate(entry);
            if (rate.kind == 1) {
                audio->frameRateSpec = rate;
                audio->frameRate = rate.rate;
                audio->setSrcIn(entry.srcIn);
                audio->setSrcOut(entry.srcOut);
            }
        }
    } else if (!templateName.empty()) {
        const QKZ_TCFrameRate rate = entryRate(entry);
        audio = QKZ_BlankMpaSegSrc::getHndle(templateName, entry.srcIn, entry.srcOut, &rate, audioParams.bitRate);
        if (!audio.isValid()) {
            if (!mark.failed())
                QKZ_PUSH_ERROR("Cannot make silent audio from " + templateName + ".", kClass, "makeEntryAudio");
            return false;
        }
    }
    if (mark.failed()) {
        audio = QKZ_AudSegSrcHndle();
        return false;
    }
    if (audio.isValid()) audio->targetBitRate = audioParams.bitRate;
    return true;
}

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

// ---------------------------------------------------------------------------- builders

bool QKZ_Editor::buildCutEntry(QKZ_EDLEntry& entry, bool gopAccurate, bool hasVideoAudioEdits,
                               const std::string& templateName, bool changed) {
    print("*pre-processing cut\n  " + entry.toString());
    QKZ_VidSegSrcHndle video;
    const QKZ_MpegFileInfo* facts = mpegFacts(entry);
    if (entry.hasVideo()) {
        if (!facts || changed || entry.hasOverlay) return refuseEntry(entry, "coded cut");
        const std::string name = sourceName(entry);
        if (gopAccurate)
            video = createGOPAccVidSegSrc(name, entry.srcIn, entry.srcOut, 0);
        else
            video = createFrmAccVidSegSrc(name, entry.srcIn, entry.srcOut, 0);
        if (!video.isValid()) {
            QKZ_PUSH_ERROR("Cannot make the video segment of " + name + ".", kClass, "buildCutEntry");
            return false;
        }
        applyVideoSettings(*video, entry);
    }
    QKZ_AudSegSrcHndle audio;
    if (!makeEntryAudio(entry, templateName, video.isValid(),
                        video.isValid() ? video->startTimeCode : TimeCode(), audio))
        return false;
    PrvSegSrcHndle priv;
    bool paired = false;
    if (!makeEntryPrivate(entry, video, priv, paired)) return false;
    if (video.isValid()) videoList.push_back(video);
    if (audio.isValid()) audioList.push_back(audio);
    if (hasVideoAudioEdits && video.isValid() && audio.isValid()) {
        video->segmentIndex = nextSegmentIndex;
        audio->segmentIndex = nextSegmentIndex;
        ++nextSegmentIndex;
    } else if (paired) {
        ++nextSegmentIndex;
    }
    return true;
}

bool QKZ_Editor::buildFadeEntry(QKZ_EDLEntry& entry, bool, const std::string&, bool) {
    print("*pre-processing\n  " + entry.toString());
    return refuseEntry(entry, std::string(transitionTypeName(entry.transitionType)) == "UNKNOWN"
                                  ? "plain"
                                  : transitionTypeName(entry.transitionType));
}

bool QKZ_Editor::buildTransitionEntry(QKZ_EDLEntry& entry, bool gopAccurate, bool, const std::string&, bool) {
    print("*pre-processing transition\n  " + entry.toString());
    if (gopAccurate) {
        QKZ_PUSH_ERROR("Can't perform transition edits in GOP Accurate mode.", kClass, "buildTransitionEntry");
        return false;
    }
    return refuseEntry(entry, "transition");
}

bool QKZ_Editor::buildMuxEntry(QKZ_EDLEntry& entry, bool, bool) {
    print("*pre-processing mux\n  " + entry.toString());
    return refuseEntry(entry, "mux");
}

bool QKZ_Editor::buildBlankEntry(QKZ_EDLEntry& entry, const std::string&, const QKZ_VidInfo&) {
    return refuseEntry(entry, "blank");
}

bool QKZ_Editor::addVideoSegSrcEntry(QKZ_EDLEntry& entry) {
    print("*pre-processing VidSegSrc");
    return refuseEntry(entry, "video segment source");
}

bool QKZ_Editor::addAudioSegSrcEntry(QKZ_EDLEntry& entry) {
    print("*pre-processing AudSegSrc");
    return refuseEntry(entry, "audio segment source");
}

bool QKZ_Editor::addPrivateSegSrcEntry(QKZ_EDLEntry& entry) {
    print("*pre-processing PrvSegSrc");
    return refuseEntry(entry, "private segment source");
}
