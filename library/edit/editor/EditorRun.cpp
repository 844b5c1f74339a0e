// The editor's settings, warm-up, pull loop and finish.
#include "edit/editor/Editor.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "decode/mpeg/video/VidRdBS.h"
#include "edit/audio/AC3SegmentSrc.h"
#include "edit/audio/AudioSegmentSrc.h"
#include "edit/audio/BlankMpaSegSrc.h"
#include "edit/audio/MpaSegmentSrc.h"
#include "edit/editor/OutputFile.h"
#include "edit/edl/EDL.h"
#include "edit/klv/KLVSegSrc.h"
#include "edit/mux/PSPacketizer.h"
#include "edit/mux/PacketizerCommon.h"
#include "edit/mux/PacketizerFactory.h"
#include "edit/mux/TSPacketizer.h"
#include "edit/video/VBVCalculator.h"
#include "edit/video/VideoRateController.h"
#include "edit/video/VideoSegmentSrc.h"
#include "kernel/ErrorStack.h"
#include "kernel/Flusher.h"
#include "kernel/RawBS.h"
#include "kernel/TextFormat.h"
#include "kernel/Udp.h"

namespace {

constexpr const char* kClass = "Editor";

// The aspect setting names a display aspect (2: 4:3, 3: 16:9, 4: 2.21:1) as MPEG-2 codes do;
// MPEG-1 codes name the pel shape (height / width of a pel), so the code written is the one whose
// pels show a width x height picture nearest that aspect. Code 1 (square) means the same in both.
int mpeg1AspectCode(int code, int width, int height) {
    static const double kPelShape[15] = {0.0,    1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                         0.9157, 0.9815, 1.0255, 1.0695, 1.0950, 1.1575, 1.2015};
    const double shown = code == 2 ? 4.0 / 3.0 : code == 3 ? 16.0 / 9.0 : code == 4 ? 2.21 : 0.0;
    if (!(shown > 0.0) || width <= 0 || height <= 0) return code;
    const double pel = double(width) / (shown * double(height));
    int best = 1;
    for (int c = 2; c <= 14; ++c)
        if (std::fabs(kPelShape[c] - pel) < std::fabs(kPelShape[best] - pel)) best = c;
    return best;
}
// An audio segment's first frame may start this many ticks before the end of the last frame
// written (the span's own tolerance and rounding) and still be kept.
constexpr int64_t kOverlapTolerance = QKZ_SegmentSrc::kPtsTolerance + 2;
// Passes of the pull loop in a row in which nothing was written.
constexpr int kMaxIdlePasses = 100000;

// The segment source behind a typed handle, as the base class.
template <class H>
QKZ_SegmentSrc* base(const H& handle) {
    return handle.isValid() ? static_cast<const QKZ_SegSrcHndle&>(handle).get() : nullptr;
}

// Ends a source the loop is done with: its files (and an encoder) are freed at once, even when
// another handle (an entry of the list) keeps the object.
template <class H>
void endSource(H& handle) {
    if (QKZ_SegmentSrc* s = base(handle)) s->release();
    handle = H();
}

}  // namespace

// ---------------------------------------------------------------------------- construction

QKZ_Editor::QKZ_Editor(int32_t format) : outputFormat(format), log(QKZ_StackLogHndle::create()) {
    outVidInfo.chromaFormat = 1;
}

QKZ_Editor::~QKZ_Editor() {
    finish();
    packetizer.reset();
    for (auto& h : videoList) endSource(h);
    for (auto& h : audioList) endSource(h);
    for (auto& h : privateList) endSource(h);
    videoList.clear();
    audioList.clear();
    privateList.clear();
}

void QKZ_Editor::setOutputVideoBitRate(int32_t bitsPerSecond) {
    if (bitsPerSecond < 400) {
        QKZ_PUSH_ERROR("Can't set Video Bitrate to be less than 400." + qkz::formatC(" Value is %d", bitsPerSecond),
                       kClass, "setOutputVideoBitRate");
        return;
    }
    videoBitRateOverride = {true, bitsPerSecond};
}

void QKZ_Editor::setVBVBufferSize(int32_t bytes) { vbvBufferSize = {true, bytes}; }
void QKZ_Editor::setVideoFormat(const int32_t& version) { mpegVersionOverride = {true, version}; }
void QKZ_Editor::setAspectRatio(int32_t code) { aspectRatioOverride = {true, code}; }
void QKZ_Editor::setRepeatSequenceHeader(bool repeat) { repeatSequenceHeader = {true, repeat}; }
void QKZ_Editor::setVideoSectorSize(int32_t bytes) { videoSectorSize = bytes; }
void QKZ_Editor::setAudioSectorSize(int32_t bytes) { audioSectorSize = bytes; }
void QKZ_Editor::setOutputFormat(int32_t format) { outputFormat = format; }

void QKZ_Editor::setTSParameters(int32_t programNumber, int32_t pmtPID, int32_t pcrPID, int32_t videoPID,
                                 int32_t audioPID, int32_t klvPID, float perSecond) {
    tsProgramNumber = programNumber;
    tsPMTPID = pmtPID;
    tsPCRPID = pcrPID;
    tsVideoPID = videoPID;
    tsAudioPID = audioPID;
    tsKLVPID = klvPID;
    psiPerSecond = perSecond;
    outputFormat = 5;
}

const char* QKZ_Editor::outputFormatName(int32_t format) {
    switch (format) {
        case 1: return "Audio-Only Stream";
        case 2: return "Video-Only Stream";
        case 3: return "MPEG-1 Systems Stream";
        case 4: return "MPEG-2 Program Stream";
        case 5: return "MPEG-2 Transport Stream";
        case 6: return "VCD";
        case 7: return "MPEG-2 Transport 204 Stream";
        case 8: return "VOB";
        default: return "UNKNOWN";
    }
}

const char* QKZ_Editor::getOutputFormatName() const { return outputFormatName(outputFormat); }

int32_t QKZ_Editor::roundBitRate(double rate) {
    if (!(rate > 0.0)) return 0;
    const double units = std::ceil(rate * 0.0025) + 0.00001;
    if (units >= double(INT32_MAX / 400)) return INT32_MAX / 400 * 400;
    return int32_t(units) * 400;
}

void QKZ_Editor::print(const std::string& text) { log.write(text, 0); }

// ---------------------------------------------------------------------------- generate

bool QKZ_Editor::generate(const std::string& name, QKZ_EDL& edl, ProgressCallback callback, void* arg) {
    committed = false;
    loopCompleted = false;
    errorDepthAtStart = qkzErrors().size();
    log.clear();
    print("Editor Log for " + name + "\n");
    const int mode = edl.getEditMode();
    print(std::string("Editing using mode ") +
          (mode == QKZ_EDL::kFrameAccurate ? "FRAME ACCURATE" : mode == QKZ_EDL::kGOPAccurate ? "GOP ACCURATE" : "?"));
    if (mode == QKZ_EDL::kGOPAccurate) return generate_gopacc(name, edl, callback, arg);
    return generate_frmacc(name, edl, callback, arg);
}

bool QKZ_Editor::generate_frmacc(const std::string& name, QKZ_EDL& edl, ProgressCallback callback, void* arg) {
    if (!warmedUp && !warmUp(name, edl, callback, arg)) {
        QKZ_PUSH_ERROR("WarmUp of Editor failed!", kClass, "generate_frmacc");
        return false;
    }
    return pullLoop(false);
}

bool QKZ_Editor::generate_gopacc(const std::string& name, QKZ_EDL& edl, ProgressCallback callback, void* arg) {
    if (!warmedUp && !warmUp(name, edl, callback, arg)) {
        QKZ_PUSH_ERROR("WarmUp of Editor failed!", kClass, "generate_gopacc");
        return false;
    }
    return pullLoop(true);
}

// ---------------------------------------------------------------------------- warm-up

bool QKZ_Editor::warmUp(const std::string& name, QKZ_EDL& edl, ProgressCallback callback, void* arg) {
    if (warmedUp) return true;
    outputName = name;
    if (outputFormat < 1 || outputFormat > 8) {
        QKZ_PUSH_ERROR(qkz::formatC("Can't generate output format %d.", outputFormat), kClass, "warmUp");
        return false;
    }

    // 1. The output video parameters.
    const QKZ_VidInfo listInfo = edl.getVideoSequence();
    listHasVideo = edl.hasVideo() || edl.hasImages();
    listHasAudio = edl.hasAudio();
    bool changed = false;
    if (listHasVideo) {
        outVidInfo = listInfo;
        const int32_t listRate = edl.getVideoBitRate(1);
        outVidInfo.bitRate = videoBitRateOverride.set ? videoBitRateOverride.value : listRate;
        if (mpegVersionOverride.set && mpegVersionOverride.value != listInfo.version) {
            outVidInfo.version = mpegVersionOverride.value;
            changed = true;
        }
        if (aspectRatioOverride.set) {
            if (!aspectChecked) {
                // A first run: the copies rewrite the code in every header they send.
                outVidInfo.aspectCode = aspectRatioOverride.value;
            } else if (useSrcAspectRatio) {
                outVidInfo.aspectCode = 1;
                if (aspectRatioOverride.value != 1) {
                    outVidInfo.aspectCode = aspectRatioOverride.value;
                    changed = true;
                }
            }
        }
        if (aspectRatioOverride.set && outVidInfo.version == 1)
            outVidInfo.aspectCode = mpeg1AspectCode(outVidInfo.aspectCode, outVidInfo.width, outVidInfo.height);
        outVidInfo.gop0TimeCode.setDropFrame(edl.isDropFrame());
        outVidInfo.frameRate = edl.getFrameRate();
        outVidInfo.applyToSequence();
    }

    // 2. Rate, drop flag and audio.
    frameRate = edl.getFrameRate();
    dropFrame = edl.isDropFrame();
    audioParams = edl.getAudioInfo();
    audioParams.bitRate = edl.getAudioBitRate(1);

    // 3. VCD.
    if (outputFormat == 6) {
        audioParams.bitRate = 224000;
        if (audioParams.samplingFreq != 44100) {
            QKZ_PUSH_ERROR(qkz::formatC("Can't generate VCD with an audio sampling frequency of %d , must be 44100",
                                        audioParams.samplingFreq),
                           kClass, "warmUp");
            return false;
        }
        if (audioParams.format != QKZ_AUDIO_LAYER_II) {
            QKZ_PUSH_ERROR(std::string("Can't generate VCD with an audio layer of ") +
                               qkzAudioFormatName(audioParams.format) + " , must be LAYER_II",
                           kClass, "warmUp");
            return false;
        }
        if (audioParams.mode != QKZ_MODE_STEREO && audioParams.mode != QKZ_MODE_JOINT_STEREO &&
            audioParams.mode != QKZ_MODE_DUAL_CHANNEL) {
            QKZ_PUSH_ERROR(std::string("Can't generate VCD with an audio mode of ") +
                               qkzAudioModeName(audioParams.mode) +
                               " , must be STEREO, JOINT_STEREO or DUAL_CHANNEL",
                           kClass, "warmUp");
            return false;
        }
        if (!listHasVideo) {
            QKZ_PUSH_ERROR("Can't generate VCD with no Video content", kClass, "warmUp");
            return false;
        }
        if (listInfo.version != 1) changed = true;
        outVidInfo.version = 1;
        outVidInfo.chromaFormat = 1;
        if (outVidInfo.bitRate > 1152000) outVidInfo.bitRate = 1151600;
        if (outVidInfo.frameRate == 25.0f) {
            if (outVidInfo.width != 352 || outVidInfo.height != 288) {
                outVidInfo.width = 352;
                outVidInfo.height = 288;
                changed = true;
            }
        } else if (outVidInfo.frameRate >= 29.0f && outVidInfo.frameRate < 30.0f) {
            if (outVidInfo.width != 352 || outVidInfo.height != 240) {
                outVidInfo.width = 352;
                outVidInfo.height = 240;
                changed = true;
            }
        }
        outVidInfo.applyToSequence();
    }

    // Rates, rounded once so that every header of the output declares one rate and one buffer:
    // the video rate a multiple of 400, the VBV size whole units of 2048 bytes.
    outVidInfo.bitRate = outVidInfo.bitRate / 400 * 400;
    listVideoBitRate = outVidInfo.bitRate;
    modelBitRate = outVidInfo.bitRate;
    if (listHasVideo && !videoBitRateOverride.set && qkz_mux::rateUnstated(outVidInfo.bitRate)) {
        // A header that states no rate (ffmpeg's all-ones value): the copies keep it, the rate
        // models run at the measured rate of the first video file.
        const int32_t fallback = outVidInfo.version == 2 ? qkz_mux::kMpeg2FallbackRate : qkz_mux::kMpeg1FallbackRate;
        modelBitRate = fallback;
        for (int i = 0; i < edl.getNumEntries(); ++i) {
            QKZ_EDLEntry* e = edl.getEntry(i);
            if (!e || !e->isValid() || !e->hasVideo() || !e->facts || !e->facts->isMpeg()) continue;
            QKZ_ErrorMark mark;
            QKZ_VidRdBS bs(e->facts->resolvedName, QKZ_STREAM_VIDEO);
            const int measured = mark.failed() ? 0 : bs.getMuxRate();
            mark.discard();
            if (measured > 0) modelBitRate = roundBitRate(measured);
            break;
        }
    }
    vbvUnits = vbvBufferSize.set ? std::max(1, vbvBufferSize.value / 2048) : 0;

    // 4, 5. The log and the aspect decision.
    if (changed) {
        std::string from, to;
        listInfo.describe(from);
        outVidInfo.describe(to);
        print("Transcoding from " + from + " to " + to);
    }
    if (!aspectChecked) {
        useSrcAspectRatio = changed;
        aspectChecked = true;
    } else if (!changed && useSrcAspectRatio) {
        QKZ_PUSH_WARNING("Can't use src aspect ratio for all edits unless the editor needs to re-encode. Turning use "
                         "src aspect ratio off.",
                         kClass, "warmUp");
        useSrcAspectRatio = false;
    }

    // An elementary-stream output with nothing to carry is no output.
    if (outputFormat == 1 && !listHasAudio) {
        QKZ_PUSH_ERROR("Nothing to write: the edit has no audio for an audio-only output.", kClass, "warmUp");
        return false;
    }
    if (outputFormat == 2 && !listHasVideo) {
        QKZ_PUSH_ERROR("Nothing to write: the edit has no video for a video-only output.", kClass, "warmUp");
        return false;
    }

    // 6. The list into sources.
    entryCount = edl.getNumEntries();
    if (!processEDL(edl, name, changed)) return false;

    // 7. The output.
    QKZ_ErrorMark mark;
    output = std::make_unique<qkz_editor::OutputFile>();
    if (!output->open(name) || mark.failed()) {
        QKZ_PUSH_ERROR("Failed to open output file " + name + ".", kClass, "warmUp");
        output.reset();
        outputBS = nullptr;
        return false;
    }
    outputBS = output->stream();

    // 8-12. The packetizer.
    if (!packetizer) packetizer = createPacketizer(outputFormat, outputBS);
    if (!packetizer) {
        QKZ_PUSH_ERROR(qkz::formatC("Can't generate output format %d.", outputFormat), kClass, "warmUp");
        output.reset();
        outputBS = nullptr;
        return false;
    }
    packetizer->out = outputBS;
    packetizer->videoBitRate = listVideoBitRate;
    packetizer->audioBitRate = audioParams.bitRate;
    if (hasPrivate) {
        if (privateBitRate.value < 15000) {
            privateBitRate.value += 15000;
            privateBitRate.set = true;
            packetizer->privateRatePadded = true;
        }
        packetizer->privateBitRate = privateBitRate.value;
    }
    packetizer->multiplexRate = muxRate;
    if (frameRate > 0.0f) packetizer->frameRate = frameRate;
    packetizer->progress = callback;
    packetizer->progressArg = arg;
    packetizer->progressInterval = 10;
    packetizer->startTimeCode = edl.getRecordStart();
    packetizer->startDropFrame = edl.getRecordStart().isDropFrame();
    if (outputFormat == 3 || outputFormat == 4 || outputFormat == 6) {
        auto* ps = static_cast<QKZ_PSPacketizer*>(packetizer.get());
        if (videoSectorSize > 0) ps->setVideoSectorSize(videoSectorSize);
        if (audioSectorSize > 0) ps->setAudioSectorSize(audioSectorSize);
    } else if (outputFormat == 5) {
        auto* ts = static_cast<QKZ_TSPacketizer*>(packetizer.get());
        ts->setTSParameters(tsProgramNumber, tsPMTPID, tsPCRPID, tsVideoPID, tsAudioPID, 0.0,
                            psiPerSecond > 0.0f ? 1.0 / double(psiPerSecond) : 0.0);
        ts->setPrivatePID(tsKLVPID);
    }
    if (videoStreamId >= 0) packetizer->videoStreamId = videoStreamId;
    if (audioStreamId >= 0) packetizer->audioStreamId = audioStreamId;

    // 13. The rate models every video source shares.
    if (listHasVideo) {
        rateController = std::make_unique<QKZ_VideoRateController>(modelBitRate, frameRate);
        vbvModel = std::make_unique<QKZ_VBVCalculator>(modelBitRate, frameRate, outVidInfo.version == 2);
        if (vbvUnits > 0) vbvModel->setBufferSizeCode(vbvUnits);
    }

    // 14. A UDP output is paced at the mux rate.
    if (muxRate > 0.0 && isUDPAddress(name) && outputBS->getFlusher())
        outputBS->getFlusher()->setRate(uint32_t(std::min(muxRate, double(UINT32_MAX))));

    if (mark.failed()) {
        output.reset();
        outputBS = nullptr;
        return false;
    }
    warmedUp = true;
    return true;
}

// ---------------------------------------------------------------------------- the pull loop

bool QKZ_Editor::pullLoop(bool gop) {
    const char* op = gop ? "generate_gopacc" : "generate_frmacc";
    QKZ_ErrorMark entryMark;
    QKZ_VidSegSrcHndle video;
    QKZ_AudSegSrcHndle audio;
    PrvSegSrcHndle priv;
    bool videoTaken = true, audioTaken = true, privateTaken = true;
    bool videoNeeded = true, audioNeeded = true, privateNeeded = true;
    bool audioFresh = false;     // the current audio segment has delivered no unit yet
    int32_t gopVideoIndex = -1;  // V: the index of the video segment being filled (GOP accurate)
    audioStarts.clear();
    privateStarts.clear();
    audioEnds.clear();
    audioLine.reset();
    audioRefusal.clear();
    double pictureLine = 0.0;  // ticks of the pictures filled so far, whether or not the output carries them
    QKZ_Packetizer& pk = *packetizer;

    // Takes the start record of `index` off a queue: records of smaller indices are dropped.
    auto findStart = [](std::deque<StartRecord>& queue, int32_t index, StartRecord& found) {
        while (!queue.empty() && queue.front().index < index) queue.pop_front();
        if (queue.empty() || queue.front().index != index) return false;
        found = queue.front();
        queue.pop_front();
        return true;
    };
    // The record of `index` when it heads a queue of start or end records (after records of
    // smaller indices), left where it is; null when there is none yet.
    auto queued = [](const auto& queue, int32_t index) {
        for (const auto& r : queue)
            if (r.index >= index) return r.index == index ? &r : nullptr;
        return decltype(&queue.front())(nullptr);
    };
    // The end record of the audio segment `index` becomes its OUT (GOP accurate).
    auto applyEnd = [&](QKZ_AudioSegmentSrc& a, int32_t index) {
        while (!audioEnds.empty() && audioEnds.front().index < index) audioEnds.pop_front();
        if (audioEnds.empty() || audioEnds.front().index != index) return false;
        if (audioEnds.front().placed)
            a.placeEnd(audioEnds.front().stamp);
        else
            a.setSrcOut(audioEnds.front().timeCode);
        audioEnds.pop_front();
        gopVideoIndex = -1;
        return true;
    };
    auto noVideoAhead = [&]() { return !video.isValid() && videoList.empty(); };
    // An audio segment placed after the last audio unit written, or at 0 before the first.
    // Frame accurate, where the previous audio segment ended at its OUT: the next one without a
    // partner starts at that point of the output, so its first frame lies where its own IN puts
    // it (the silent and fading sources start on a frame grid of their own) and no drift of a
    // part of a frame builds up over many segments.
    int64_t audioLineEnd = -1;  // output time of the last finished audio segment's OUT; -1 unknown
    auto placeAfterLast = [&](QKZ_SegmentSrc& a) {
        int64_t at = pk.lastAudioPTS != 0 ? pk.lastAudioPTS + int64_t(audioUnitTicks) : 0;
        if (!gop && audioLineEnd >= 0) at = audioLineEnd;
        pk.audioOffset = at - a.getStartPTS();
    };

    int idlePasses = 0;  // passes since a source delivered a unit or the packetizer wrote
    for (;;) {
        if (++idlePasses > kMaxIdlePasses) {
            // No source can move: a fault of the plan, reported instead of spinning.
            QKZ_PUSH_ERROR("The edit stopped making progress.", kClass, op);
            finish();
            return false;
        }
        // 2. Selection.
        if (videoTaken && audioTaken && privateTaken && videoNeeded && audioNeeded && privateNeeded &&
            videoList.empty() && audioList.empty() && privateList.empty()) {
            // Records pushed by the last fills fail the run too: finish then removes the
            // temporary file, and generate answers whether the output was committed.
            // A list whose every span lies outside its files (sound past its end, a damaged
            // file that gave no frame) would otherwise leave an empty output as a success.
            if (refuseEmptyOutput && entryCount > 0 && pk.videoUnits == 0 && pk.audioUnits == 0 &&
                pk.privateUnits == 0 && !audioRefusal.empty())
                QKZ_PUSH_ERROR(audioRefusal, kClass, op);
            if (refuseEmptyOutput && entryCount > 0 && pk.videoUnits == 0 && pk.audioUnits == 0 && pk.privateUnits == 0)
                QKZ_PUSH_ERROR("The edit wrote no frames: its ranges hold no pictures or sound of their files.",
                               kClass, op);
            loopCompleted = true;
            finish();
            return committed;
        }
        if (videoNeeded && !videoList.empty()) {
            video = videoList.front();
            videoList.pop_front();
            QKZ_VideoSegmentSrc* v = video.get();
            v->setRateController(rateController.get());
            v->setVBVCalculator(vbvModel.get());
            if (!v->warmUp()) {
                log.append(v->log);
                endSource(video);
                QKZ_PUSH_ERROR("WarmUp of video src failed!", kClass, op);
                return false;
            }
            if (v->srcSequence.mpeg2 && (outputFormat == 3 || outputFormat == 6)) {
                QKZ_PUSH_ERROR(std::string(gop ? "Cannot repacketize MPEG-2 into " : "Cannot packetize MPEG-2 into ") +
                                   getOutputFormatName(),
                               kClass, op);
                endSource(video);
                return false;
            }
            videoNeeded = false;
            videoUnitTicks = v->unitTicks;
            if (v->segmentIndex >= 0) {
                StartRecord r;
                r.index = v->segmentIndex;
                r.time = pk.videoStart + int64_t(double(pk.videoUnits - 1) * v->unitTicks) + int64_t(v->unitTicks);
                r.lineTime = pictureLine;
                if (gop) r.timeCode = v->getSrcIn();
                if (v->placedOnOwnStamps()) {
                    r.placed = true;
                    r.placement = v->placement();
                }
                audioStarts.push_back(r);
                privateStarts.push_back(r);
            }
        }
        if (audioNeeded && !audioList.empty()) {
            audio = audioList.front();
            QKZ_AudioSegmentSrc* a = audio.get();
            if (!a) {
                audioList.pop_front();
            } else {
                QKZ_ErrorMark mark;
                const int audioDepth = qkzErrors().size();
                // Frame accurate, the line chooses the frames at both ends of the span itself.
                if (!gop) a->setSpanSlack(true);
                // A video span placed on its source's own stamps places its audio before the
                // first warm-up too: the stamps its time codes give may lie past the audio.
                if (!a->warmedUp && a->segmentIndex >= 0)
                    for (const StartRecord& s : audioStarts)
                        if (s.index == a->segmentIndex && s.placed)
                            a->placeOnStamps(s.placement);
                // GOP accurate, with its video segment started: the audio is cut at the video's
                // IN at once. A warm-up at its own IN would only learn what the one at the
                // video's IN learns again (its first frame, its silence template), and be
                // released. Should this warm-up fail, the one at its own IN decides as before.
                bool atVideoIn = false;
                auto* mpa = dynamic_cast<QKZ_MpaSegmentSrc*>(a);
                if (gop && !a->warmedUp && a->segmentIndex >= 0 && (mpa || dynamic_cast<QKZ_AC3SegmentSrc*>(a))) {
                    if (const StartRecord* s = queued(audioStarts, a->segmentIndex)) {
                        const TimeCode ownIn = a->getSrcIn();
                        const QKZ_SplicePlacement ownPlacement = a->getPlacement();
                        const bool ownPad = mpa && mpa->padWithSilence;
                        a->setNextSrcIn(s->timeCode);
                        a->placeOnStamps(s->placed ? s->placement : QKZ_SplicePlacement());
                        // Padding asks for the template itself, so asking for it before the
                        // warm-up pads exactly when the template found then allows.
                        if (mpa) mpa->setPadWithSilence(true);
                        QKZ_ErrorMark direct;
                        atVideoIn = a->warmUp();
                        if (atVideoIn) {
                            if (mpa && !mpa->hasSilenceTemplate()) mpa->setPadWithSilence(ownPad);
                        } else {
                            direct.discard();
                            a->release();
                            a->setNextSrcIn(ownIn);
                            a->placeOnStamps(ownPlacement);
                            if (mpa) mpa->setPadWithSilence(ownPad);
                        }
                    }
                }
                const bool ok = a->warmedUp || a->warmUp();
                if (ok) {
                    if (mpa && a->hasSilenceTemplate()) mpa->setPadWithSilence(true);
                    audioUnitTicks = a->unitTicks;
                    a->timeOffset = audioDelay;
                    StartRecord r;
                    if (a->segmentIndex < 0) {
                        placeAfterLast(*a);
                        startAudioLine(*a, -1.0, gop);
                        audioList.pop_front();
                        audioNeeded = false;
                        audioFresh = true;
                    } else if (findStart(audioStarts, a->segmentIndex, r)) {
                        if ((gop || r.placed) && !atVideoIn) {
                            // After a splice the audio is cut at the video's own stamps.
                            a->release();
                            if (gop) a->setSrcIn(r.timeCode);
                            a->placeOnStamps(r.placed ? r.placement : QKZ_SplicePlacement());
                            QKZ_ErrorMark again;
                            if (!a->warmUp()) {
                                log.append(a->log);
                                audioList.pop_front();
                                endSource(audio);
                                QKZ_PUSH_ERROR("WarmUp of audio src failed!", kClass, op);
                                return false;
                            }
                        }
                        pk.audioOffset = r.time - a->getStartPTS();
                        startAudioLine(*a, r.lineTime, gop);
                        audioList.pop_front();
                        audioNeeded = false;
                        audioFresh = true;
                    } else if (noVideoAhead()) {
                        // Its video will never come: the wait ends, placed after the last unit.
                        placeAfterLast(*a);
                        startAudioLine(*a, -1.0, gop);
                        audioList.pop_front();
                        audioNeeded = false;
                        audioFresh = true;
                    } else {
                        // Its video segment has not started: taken again at a later selection.
                        audio = QKZ_AudSegSrcHndle();
                        audioTaken = true;
                    }
                } else {
                    noteAudioRefusal(audioDepth);
                    mark.discard();
                    audioList.pop_front();
                    qkzWarnings().push(QKZ_ErrorRecord("Failed to warmUp AudSegSrc.", QKZ_HERE));
                    if (gop) {
                        log.append(a->log);
                        endSource(audio);
                    } else if (!a->getFileName().empty() && !audioTemplate.empty()) {
                        const QKZ_TCFrameRate rate(frameRate, dropFrame);
                        QKZ_AudSegSrcHndle blank = QKZ_BlankMpaSegSrc::getHndle(
                            audioTemplate, a->getSrcIn(), a->getSrcOut(), &rate, audioParams.bitRate);
                        endSource(audio);
                        QKZ_SegmentSrc* b = base(blank);
                        if (blank.isValid()) blank->setSpanSlack(true);
                        if (!b || !b->warmUp()) {
                            if (b) log.append(b->log);
                            endSource(blank);
                            QKZ_PUSH_ERROR("WarmUp of blank audio src failed!", kClass, op);
                            return false;
                        }
                        audio = blank;
                        audioUnitTicks = b->unitTicks;
                        b->timeOffset = audioDelay;
                        placeAfterLast(*b);
                        startAudioLine(*blank.get(), -1.0, gop);
                        audioNeeded = false;
                        audioFresh = true;
                    } else {
                        endSource(audio);
                    }
                }
            }
        }
        if (privateNeeded && !privateList.empty()) {
            priv = privateList.front();
            QKZ_SegmentSrc* p = base(priv);
            QKZ_PrivateSegmentSrc* placeable = priv.get();
            // Placed like the audio: a video span on its source's own stamps takes its private
            // data from the same piece, at the same instants.
            if (p && placeable && !p->warmedUp && p->segmentIndex >= 0)
                for (const StartRecord& s : privateStarts)
                    if (s.index == p->segmentIndex && s.placed) placeable->placeOnStamps(s.placement);
            QKZ_ErrorMark mark;
            if (!p || !(p->warmedUp || p->warmUp())) {
                mark.discard();
                qkzWarnings().push(QKZ_ErrorRecord("Failed to warmUp PrvSegSrc.", QKZ_HERE));
                if (p) log.append(p->log);
                privateList.pop_front();
                endSource(priv);
            } else {
                StartRecord r;
                if (p->segmentIndex < 0) {
                    privateList.pop_front();
                    privateNeeded = false;
                } else if (findStart(privateStarts, p->segmentIndex, r)) {
                    bool warm = true;
                    if (r.placed && placeable && !placeable->isPlaced()) {
                        // Warmed before its video was placed: again, from the placement.
                        p->release();
                        placeable->placeOnStamps(r.placement);
                        QKZ_ErrorMark again;
                        warm = p->warmUp();
                        if (!warm) again.discard();
                    }
                    privateList.pop_front();
                    if (warm) {
                        pk.privateOffset = r.time - p->getStartPTS();
                        privateNeeded = false;
                    } else {
                        qkzWarnings().push(QKZ_ErrorRecord("Failed to warmUp PrvSegSrc.", QKZ_HERE));
                        log.append(p->log);
                        endSource(priv);
                    }
                } else if (noVideoAhead()) {
                    privateList.pop_front();
                    privateNeeded = false;
                } else {
                    priv = PrvSegSrcHndle();
                    privateTaken = true;
                }
            }
        }

        // 3.
        if (videoTaken && audioTaken && privateTaken && videoNeeded && audioNeeded && privateNeeded) continue;
        // 4.
        if (entryMark.failed()) {
            finish();
            return false;
        }

        // 5. Fills.
        if (video.isValid() && videoTaken) {
            QKZ_VideoSegmentSrc* v = video.get();
            gopVideoIndex = v->segmentIndex;
            if (v->fill()) {
                if (v->unitSize > 0) pictureLine += v->unitTicks;
                videoTaken = false;
            } else {
                log.append(v->log);
                const TimeCode out = v->getSrcOut();
                if (gop) {
                    if (audio.isValid())
                        audioEnds.push_back({v->segmentIndex, out, v->placedOnOwnStamps(), v->sourceEndPTS()});
                    endSource(video);
                    videoTaken = true;
                    videoNeeded = true;
                } else {
                    // The entry's private data end where its pictures do. A span placed on
                    // its source's own stamps ends at the video's own OUT stamp: the time code
                    // would convert on the picture count's clock, not the piece's.
                    const auto endWithVideo = [&](auto& s, bool placed) {
                        if (placed)
                            s.placeEnd(v->sourceEndPTS());
                        else
                            s.setSrcOut(out);
                    };
                    QKZ_PrivateSegmentSrc* p = priv.get();
                    if (p && p->segmentIndex >= 0 && p->segmentIndex == v->segmentIndex)
                        endWithVideo(*p, v->placedOnOwnStamps() && p->isPlaced());
                    // So does its sound when the source ended before the entry's OUT: sound
                    // padded with silence would otherwise run on to that OUT.
                    QKZ_AudioSegmentSrc* a = audio.get();
                    if (a && a->warmedUp && a->segmentIndex >= 0 && a->segmentIndex == v->segmentIndex &&
                        v->dataEndedInSpan) {
                        endWithVideo(*a, v->placedOnOwnStamps());
                        a->widenSpan();
                    }
                    endSource(video);
                    videoNeeded = true;
                    videoTaken = true;
                    if (!audio.isValid()) audioNeeded = true;
                    continue;
                }
            }
        }
        if (audio.isValid() && audioTaken) {
            QKZ_AudioSegmentSrc* a = audio.get();
            bool filled = audioLine.active() ? takeAudioUnit(*a) : a->fill();
            // A first unit that would overlap the last one written (an AC-3 segment keeps one
            // frame past its OUT) is dropped, so the output's audio stamps never overlap.
            while (filled && audioFresh && pk.audioUnits > 0 && !audioLine.active()) {
                const int64_t at = a->unitPTS + a->timeOffset + pk.audioOffset;
                const int64_t earliest = pk.lastAudioPTS + int64_t(audioUnitTicks) - kOverlapTolerance;
                if (qkz_mux::foldNear(at, pk.lastAudioPTS) >= earliest) break;
                a->requestUnit();
                filled = a->fill();
            }
            audioFresh = false;
            if (filled) {
                // Its video segment has ended (the record is queued): OUT moves to the video's
                // end now, before the audio runs on. A source shorter than the entry's OUT ends
                // its pictures there, and sound padded with silence would go on to the OUT.
                if (gop && queued(audioEnds, a->segmentIndex)) applyEnd(*a, a->segmentIndex);
                audioTaken = false;
            } else if (!gop) {
                log.append(a->log);
                audioLineEnd = a->getEndPTS() > a->getStartPTS() ? pk.audioOffset + a->getEndPTS() : -1;
                endSource(audio);
                audioNeeded = true;
                audioTaken = true;
                continue;
            } else {
                const int32_t A = a->segmentIndex;
                const int32_t V = gopVideoIndex;
                bool exhausted = false;
                if (!videoNeeded && V >= 0 && A > V) {
                    // 1. waits for its video
                } else if (!videoNeeded && V >= 0 && A == V) {
                    applyEnd(*a, A);  // 2.
                } else if (audioEnds.empty()) {
                    exhausted = true;  // 3.
                } else if (A > V) {
                    exhausted = noVideoAhead();  // 4.
                } else {
                    // 5. Its video segment has ended: OUT moves to the widened end once; when
                    // that was done already (the queue holds later segments only), the audio
                    // is exhausted instead of waiting for a record that never comes.
                    exhausted = !applyEnd(*a, A);
                }
                if (exhausted) {
                    log.append(a->log);
                    endSource(audio);
                    audioNeeded = true;
                    audioTaken = true;
                    continue;
                }
            }
        }
        if (priv.isValid() && privateTaken) {
            QKZ_SegmentSrc* p = base(priv);
            if (p->fill()) {
                privateTaken = false;
            } else {
                log.append(p->log);
                endSource(priv);
                privateNeeded = true;
                privateTaken = true;
                continue;
            }
        }
        if (!video.isValid() && !audio.isValid() && !priv.isValid()) continue;
        if (videoTaken && audioTaken && privateTaken) continue;  // every current source waits

        // 6.
        const int32_t n = pk.packetize(&video, &audio, &priv, &videoTaken, &audioTaken, &privateTaken);
        idlePasses = 0;
        if (n < 0) {
            finish();
            QKZ_PUSH_ERROR("Packetizer emit failed!", kClass, op);
            return false;
        }
    }
}

// ---------------------------------------------------------------------------- the audio line

void QKZ_Editor::startAudioLine(QKZ_AudioSegmentSrc& audio, double videoStart, bool gopAccurate) {
    if (!gopAccurate) audioLine.beginSegment(audio, videoStart);
}

void QKZ_Editor::noteAudioRefusal(int depth) {
    // The reason the source gave, not only that it failed: an empty output reports it.
    const std::vector<QKZ_ErrorRecord> records = qkzErrors().threadStack();
    std::string text;
    for (size_t i = size_t(std::max(0, depth)); i < records.size(); ++i)
        text += (text.empty() ? "" : "\n") + records[i].message;
    if (!text.empty()) audioRefusal = text;
}

bool QKZ_Editor::takeAudioUnit(QKZ_AudioSegmentSrc& audio) {
    int64_t at = 0;
    if (audioLine.holding() && audioLine.silenceOwed()) {
        // The source's unit waits while the silence before it goes out.
        at = audioLine.placeSilence(audio);
    } else if (audioLine.holding()) {
        audioLine.restoreHeld(audio);
        if (audioLine.pastEnd(audio)) return false;
        at = audioLine.place(audio);
    } else {
        if (!audio.fill()) return false;
        while (audioLine.beforeStart(audio)) {
            audio.requestUnit();
            if (!audio.fill()) return false;
        }
        if (audioLine.pastEnd(audio)) return false;
        at = audioLine.holdForSilence(audio) ? audioLine.placeSilence(audio) : audioLine.place(audio);
    }
    // Output stamps count from the first picture's; before the packetizer has started, it adds
    // its start delay to the offset itself.
    const int64_t origin = packetizer->state == 0 ? 0 : packetizer->videoStart;
    packetizer->audioOffset = origin + at - audio.unitPTS;
    return true;
}

// ---------------------------------------------------------------------------- finish

void QKZ_Editor::finish() {
    if (!warmedUp) return;
    if (packetizer) {
        writeSettingsLog();
        writeStatisticsLog();
        if (outputBS) print("Generated output " + (outputBS->getFlusher() ? outputBS->getFlusher()->name() : outputName));
        packetizer->writeEndCode(0);
        fillDescription();
        packetizer->finish();
    }
    // The output: committed only after a loop that ended normally with no new error record.
    if (output) {
        const bool good = loopCompleted && qkzErrors().sizeAtMost(errorDepthAtStart);
        if (good && output->close() && qkzErrors().sizeAtMost(errorDepthAtStart)) {
            committed = output->commit();
        } else {
            output->abandon();
        }
        // The packetizer refers to the stream, which goes with the output.
        packetizer.reset();
        output.reset();
        outputBS = nullptr;
    }
    updateOutputFileInfo();
    foldStack(true);
    foldStack(false);
    rateController.reset();
    vbvModel.reset();
    hasPrivate = false;
    nextSegmentIndex = 0;
    warmedUp = false;
}

// The stack's records become one record: the messages, most recent first, each followed by its
// detail lines indented by four blanks, and the log lists the messages under a heading.
void QKZ_Editor::foldStack(bool errors) {
    QKZ_ErrorStack& stack = errors ? qkzErrors() : qkzWarnings();
    if (stack.empty()) return;
    print(errors ? "\n[*** ERRORS ***]" : "\n[*** WARNING ***]");
    std::string text;
    while (!stack.empty()) {
        QKZ_ErrorRecord r;
        stack.pop(r);
        print(r.message);
        text += r.message + "\n";
        size_t start = 0;
        while (start < r.detail.size()) {
            size_t end = r.detail.find('\n', start);
            if (end == std::string::npos) end = r.detail.size();
            if (end > start) text += "    " + r.detail.substr(start, end - start) + "\n";
            start = end + 1;
        }
    }
    stack.push(QKZ_ErrorRecord(text, QKZ_HERE));
}
