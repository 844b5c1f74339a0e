// The editor's settings, warm-up, audio line and finish (the pull loop is EditorLoop.cpp).
#include "edit/editor/Editor.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/systems/SystemsFormat.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "edit/audio/AudioSegmentSrc.h"
#include "edit/editor/OutputFile.h"
#include "edit/editor/SegmentHandles.h"
#include "edit/editor/VideoPlanRule.h"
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

// Passed as the class name with the error and warning records pushed from these methods, so a
// reader of the stack can tell where a record came from.
constexpr const char* kClass = "Editor";

// The aspect setting names a display aspect (2: 4:3, 3: 16:9, 4: 2.21:1) as MPEG-2 codes do;
// MPEG-1 codes name the pel shape (height / width of a pel), so the code written is the one whose
// pels show a width x height picture nearest that aspect. Code 1 (square) means the same in both.
int mpeg1AspectCode(int code, int width, int height) {
    // Indexed by the MPEG-1 aspect code itself. Entry 0 is a filler, so code 12 reads
    // kPelShape[12], 1.0950, with no offset.
    static const double kPelShape[15] = {0.0,    1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                         0.9157, 0.9815, 1.0255, 1.0695, 1.0950, 1.1575, 1.2015};
    const double shown = code == 2 ? 4.0 / 3.0 : code == 3 ? 16.0 / 9.0 : code == 4 ? 2.21 : 0.0;
    // Any code other than 2, 3 or 4 leaves shown at 0.0 and comes back unchanged, as does any code
    // when the picture size is not positive. The size test also keeps the division below from a
    // zero height.
    if (!(shown > 0.0) || width <= 0 || height <= 0) return code;
    // For a 352 x 240 picture to be shown at 4:3, this gives 352 / (1.3333 * 240) = 1.1. The
    // nearest table entry is 1.0950, so code 12 is returned.
    const double pel = double(width) / (shown * double(height));
    int best = 1;
    // The strict comparison keeps the lower code when two shapes are equally near.
    for (int c = 2; c <= 14; ++c)
        if (std::fabs(kPelShape[c] - pel) < std::fabs(kPelShape[best] - pel)) best = c;
    return best;
}
}  // namespace

using qkz_editor::endSource;

// ---------------------------------------------------------------------------- construction

QKZ_Editor::QKZ_Editor(int32_t format) : outputFormat(format), log(QKZ_StackLogHndle::create()) {
    outVidInfo.chromaFormat = 1;
}

// finish() returns at once when the editor is not warmed up, so a packetizer left by a failed
// warm-up and any sources still queued are released here. After a warmed-up run, finish() has to
// come first, because it still writes through the packetizer and the output.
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
    // The lowest rate accepted is one 400 bit/s unit, the step in which rates are rounded here. A
    // refused value leaves an earlier override in force.
    if (bitsPerSecond < 400) {
        QKZ_PUSH_ERROR("Can't set Video Bitrate to be less than 400." + qkz::formatC(" Value is %d", bitsPerSecond),
                       kClass, "setOutputVideoBitRate");
        return;
    }
    // The flag records that a rate was given. chooseOutputVideo and gatherPlanFacts read it during
    // warm-up, so the setting has to be made before then to shape the output.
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
    // Giving transport parameters also selects the 188-byte transport format, replacing whatever
    // setOutputFormat chose. A setOutputFormat call made afterwards replaces it in turn.
    outputFormat = QKZ_SF_TS188;
}

const char* QKZ_Editor::outputFormatName(int32_t format) { return qkz_sf::traits(format).name; }

const char* QKZ_Editor::getOutputFormatName() const { return outputFormatName(outputFormat); }

// Rounds up to a multiple of 400: 1000001 / 400 is 2500.0025, which becomes 2501 units and so
// 1000400. Zero, negative and NaN rates give 0, since the test is written so that NaN fails it
// too.
int32_t QKZ_Editor::roundBitRate(double rate) {
    if (!(rate > 0.0)) return 0;
    // The small addition keeps the later truncation to an integer from landing one unit low.
    const double units = std::ceil(rate * 0.0025) + 0.00001;
    // Rates too large for an int32_t are held at 2147483600, the largest multiple of 400 that
    // fits, because converting an out-of-range double is undefined.
    if (units >= double(INT32_MAX / 400)) return INT32_MAX / 400 * 400;
    return int32_t(units) * 400;
}

void QKZ_Editor::print(const std::string& text) {
    if (!quietBuild) log.write(text, 0);
}

// ---------------------------------------------------------------------------- generate

bool QKZ_Editor::generate(const std::string& name, QKZ_EDL& edl, ProgressCallback callback, void* arg) {
    committed = false;
    loopCompleted = false;
    // finish() compares the stack with this depth before it commits the file, so errors already
    // there when generate began do not stop a good output from being kept.
    errorDepthAtStart = qkzErrors().size();
    log.clear();
    print("Editor Log for " + name + "\n");
    const int mode = edl.getEditMode();
    print(std::string("Editing using mode ") +
          (mode == QKZ_EDL::kFrameAccurate ? "FRAME ACCURATE" : mode == QKZ_EDL::kGOPAccurate ? "GOP ACCURATE" : "?"));
    // Anything other than GOP accurate takes the frame-accurate path, including a mode that the
    // log shows as "?".
    if (mode == QKZ_EDL::kGOPAccurate) return generate_gopacc(name, edl, callback, arg);
    return generate_frmacc(name, edl, callback, arg);
}

bool QKZ_Editor::generate_frmacc(const std::string& name, QKZ_EDL& edl, ProgressCallback callback, void* arg) {
    // The caller may have warmed the editor up beforehand. In that case the name, list and
    // callback passed here go unused, and the output is the one prepared by that earlier warmUp
    // call.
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
    // Only the systems formats the editor writes are made.
    if (!checkOutputFormat()) return false;
    // The output's video parameters from the list and the settings; `changed` when the pictures
    // must be coded again.
    const QKZ_VidInfo listInfo = edl.getVideoSequence();
    // This has to run before decideAspect, because it tells a first run from a later one by
    // aspectChecked, which decideAspect sets.
    bool changed = chooseOutputVideo(edl, listInfo);
    // The list's frame rate, drop flag and sound.
    frameRate = edl.getFrameRate();
    dropFrame = edl.isDropFrame();
    audioParams = edl.getAudioInfo();
    audioParams.bitRate = edl.getAudioBitRate(1);
    // A VCD's own rules for its sound and pictures.
    if (qkz_sf::traits(outputFormat).vcdPacks && !applyVCDRules(listInfo, changed)) return false;
    // The list reshaped as it is built (record times, black in its gaps, contiguous cuts as
    // one), then the output's video plan decided from it once.
    edl.adjustRecordTimes();
    // The black put into gaps has to be in the list before the plan is decided, since codesStills
    // counts blank entries. The entry count is likewise taken after the reshaping, because
    // inserting and merging can change it.
    edl.insertBlankEntries();
    edl.mergeContiguousCuts();
    decideOutputPlan(edl);
    // The log names a transcoding, and the source aspect is decided on the first run.
    decideAspect(listInfo, changed);
    // An elementary-stream output with nothing to carry is no output.
    if (!outputHasContent()) return false;
    // The list into queued sources.
    entryCount = edl.getNumEntries();
    if (!processEDL(edl, name, changed)) return false;
    // The output file, then the packetizer of its format with the settings given.
    QKZ_ErrorMark mark;
    if (!openOutput(name) || !makePacketizer(edl, callback, arg)) return false;
    // The rate models every video source shares.
    makeRateModels();
    // A UDP output is paced at the mux rate.
    if (muxRate > 0.0 && isUDPAddress(name) && outputBS->getFlusher())
        outputBS->getFlusher()->setRate(uint32_t(std::min(muxRate, double(UINT32_MAX))));
    if (mark.failed()) {
        // outputBS points to a stream that belongs to output, so both are cleared together. The
        // output is dropped here without a commit.
        output.reset();
        outputBS = nullptr;
        return false;
    }
    warmedUp = true;
    return true;
}

bool QKZ_Editor::checkOutputFormat() {
    if (qkz_sf::isOutputFormat(outputFormat)) return true;
    QKZ_PUSH_ERROR(qkz::formatC("Can't generate output format %d.", outputFormat), kClass, "warmUp");
    return false;
}

// Starts from the list's own video parameters and lays the settings over them. It returns true
// when a setting calls for pictures to be coded again; a new bit rate does not do so by itself. A
// list with no video or images leaves outVidInfo as it was.
bool QKZ_Editor::chooseOutputVideo(QKZ_EDL& edl, const QKZ_VidInfo& listInfo) {
    listHasVideo = edl.hasVideo() || edl.hasImages();
    listHasAudio = edl.hasAudio();
    bool changed = false;
    if (!listHasVideo) return changed;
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
    // The sequence has to be brought into line with the fields above before the field order is
    // chosen, because that choice asks the sequence whether it is progressive.
    outVidInfo.applyToSequence();
    // Coded pictures show their fields in the order the copies beside them do.
    outVidInfo.topFieldFirst = !outVidInfo.sequence.isProgressive() && firstVideoTopFieldFirst(edl);
    return changed;
}

// Refuses sound that a VCD cannot hold but adapts the pictures instead, raising changed where they
// must be coded again. It does not lower a changed that is already true, so the answer from
// chooseOutputVideo is kept.
bool QKZ_Editor::applyVCDRules(const QKZ_VidInfo& listInfo, bool& changed) {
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
        QKZ_PUSH_ERROR(std::string("Can't generate VCD with an audio mode of ") + qkzAudioModeName(audioParams.mode) +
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
    // A rate of exactly 1152000 is kept, while 1152001 becomes 1151600, which is 2879 units of
    // 400.
    if (outVidInfo.bitRate > 1152000) outVidInfo.bitRate = 1151600;
    // The VCD picture size of the frame rate.
    const int height = outVidInfo.frameRate == 25.0f                                    ? 288
                       : outVidInfo.frameRate >= 29.0f && outVidInfo.frameRate < 30.0f ? 240
                                                                                       : 0;
    // Frame rates outside the two cases, such as 24, give a height of 0 and keep the size already
    // chosen.
    if (height > 0 && (outVidInfo.width != 352 || outVidInfo.height != height)) {
        outVidInfo.width = 352;
        outVidInfo.height = height;
        changed = true;
    }
    // The version and size were altered after chooseOutputVideo last did this, so the sequence has
    // to be updated again.
    outVidInfo.applyToSequence();
    return true;
}

// Collects all that the plan rule needs without changing the editor. One pass probes the first
// MPEG video file on disk, and a second describes the video entries from what the list already
// knows about them.
QKZ_VideoPlanFacts QKZ_Editor::gatherPlanFacts(QKZ_EDL& edl) const {
    QKZ_VideoPlanFacts facts;
    facts.hasVideo = listHasVideo;
    facts.output = outVidInfo;
    facts.rateGiven = videoBitRateOverride.set;
    facts.bufferGiven = vbvBufferSize.set;
    facts.bufferBytes = vbvBufferSize.value;
    facts.codesStills = codesStills(edl);
    if (!listHasVideo) return facts;
    // The list's first MPEG video file: whether it states a maximum rate and, where the list
    // states no rate at all (the only case the rule reads it), the rate it measures.
    const bool measure = !videoBitRateOverride.set && qkz_mux::rateUnstated(outVidInfo.bitRate / 400 * 400);
    for (int i = 0; i < edl.getNumEntries(); ++i) {
        const QKZ_EDLEntry* e = edl.getEntry(i);
        if (!e || !e->isValid() || !e->hasVideo() || !e->facts || !e->facts->isMpeg()) continue;
        // An unreadable file is refused with its own record when its segment is made.
        if (measure) {
            QKZ_ErrorMark mark;
            QKZ_VidRdBS bs(e->facts->resolvedName, QKZ_STREAM_VIDEO);
            const int measured = mark.failed() ? 0 : bs.getMuxRate();
            // Probing must leave no trace on the error stack, since a leftover record would count
            // against the run when finish() decides whether to commit.
            mark.discard();
            if (measured > 0) facts.firstMeasuredRate = measured;
        }
        QKZ_ErrorMark mark;
        // A second reader is opened so that the look at the first picture does not depend on how
        // far the measuring read the file.
        QKZ_VidRdBS bs(e->facts->resolvedName, QKZ_STREAM_VIDEO);
        facts.firstStatesMaximum = !mark.failed() && QKZ_VideoSegmentSrc::firstPictureDelayVariable(bs);
        mark.discard();
        break;
    }
    const auto statedRate = [](const std::shared_ptr<const QKZ_FileInfo>& info) {
        // -1 stands for a source that is not an MPEG file, which keeps it apart from an MPEG file
        // whose recorded rate is 0. The isMpeg test is also what makes the cast below valid.
        if (!info || !info->isMpeg()) return -1;
        return static_cast<const QKZ_MpegFileInfo*>(info.get())->videoInfo.bitRate;
    };
    for (int i = 0; i < edl.getNumEntries(); ++i) {
        const QKZ_EDLEntry* e = edl.getEntry(i);
        if (!e || !e->hasVideo()) continue;
        QKZ_VideoPlanFacts::Entry entry;
        // Invalid entries stay in the facts with this flag false, unlike in the probing pass,
        // which skips them.
        entry.valid = e->isValid();
        const QKZ_MpegFileInfo* mf =
            e->facts && e->facts->isMpeg() ? static_cast<const QKZ_MpegFileInfo*>(e->facts.get()) : nullptr;
        // An entry counts as coded if it is black, if it is joined by anything but a plain cut, or
        // if no MPEG file stands behind it to copy from.
        entry.coded = e->getKind() == QKZ_ENTRY_BLANK || e->transitionType != QKZ_TRANSITION_CUT || !mf;
        if (mf && mf->videoInfo.sequence.mpeg2) {
            const QKZ_Sequence& seq = mf->videoInfo.sequence;
            entry.mpeg2 = true;
            entry.vbvBufferSize = seq.vbv_buffer_size;
            entry.profileAndLevel = seq.profile_and_level_indication;
            entry.bitRateField = int32_t(seq.bit_rate);
        }
        // A transition copies its second file on after the coded span.
        if (e->getKind() == QKZ_ENTRY_CUT) entry.copiedRate = statedRate(e->facts);
        if (e->getKind() == QKZ_ENTRY_TRANSITION)
            entry.copiedRate = statedRate(static_cast<const QKZ_TransitionEntry*>(e)->facts2);
        facts.entries.push_back(entry);
    }
    return facts;
}

void QKZ_Editor::decideOutputPlan(QKZ_EDL& edl) {
    // The rate in outVidInfo is an input here and is then replaced by the plan's, so the settings
    // and VCD rules must have been applied before this point.
    videoPlan = decideVideoPlan(gatherPlanFacts(edl));
    // Every header of the output declares the plan's rate.
    outVidInfo.bitRate = videoPlan.bitRate;
}

bool QKZ_Editor::firstVideoTopFieldFirst(QKZ_EDL& edl) const {
    for (int i = 0; i < edl.getNumEntries(); ++i) {
        const QKZ_EDLEntry* e = edl.getEntry(i);
        if (!e || !e->isValid() || !e->hasVideo() || !e->facts || !e->facts->isMpeg()) continue;
        QKZ_ErrorMark mark;
        QKZ_VidRdBS bs(e->facts->resolvedName, QKZ_STREAM_VIDEO);
        const int top = mark.failed() ? -1 : QKZ_VideoSegmentSrc::firstPictureTopFieldFirst(bs);
        // An unreadable file is refused with its own record when its segment is made.
        mark.discard();
        // Only a clear answer of 0 means bottom field first. An unreadable file gives -1 and
        // counts as top field first, as does a list with no MPEG video.
        return top != 0;
    }
    return true;
}

// Tells whether some valid video entry is a held picture to be coded: black, a key, or a cut to a
// non-MPEG source with a count of 1. A non-MPEG source with a higher count does not qualify.
bool QKZ_Editor::codesStills(QKZ_EDL& edl) {
    for (int i = 0; i < edl.getNumEntries(); ++i) {
        const QKZ_EDLEntry* e = edl.getEntry(i);
        if (!e || !e->isValid() || !e->hasVideo()) continue;
        if (e->getKind() == QKZ_ENTRY_BLANK || e->transitionType == QKZ_TRANSITION_KEY) return true;
        if (e->getKind() == QKZ_ENTRY_CUT && e->facts && !e->facts->isMpeg() && e->facts->count == 1) return true;
    }
    return false;
}

void QKZ_Editor::decideAspect(const QKZ_VidInfo& listInfo, bool changed) {
    if (changed) {
        std::string from, to;
        listInfo.describe(from);
        outVidInfo.describe(to);
        print("Transcoding from " + from + " to " + to);
    }
    if (!aspectChecked) {
        // The first run settles whether source aspect is in use. Later runs through here can turn
        // it off but not on again, because aspectChecked stays true.
        useSrcAspectRatio = changed;
        aspectChecked = true;
    } else if (!changed && useSrcAspectRatio) {
        QKZ_PUSH_WARNING("Can't use src aspect ratio for all edits unless the editor needs to re-encode. Turning use "
                         "src aspect ratio off.",
                         kClass, "warmUp");
        useSrcAspectRatio = false;
    }
}

// Relies on the flags set by chooseOutputVideo. Only the two elementary-stream formats are tested;
// other formats pass even when the list has neither sound nor pictures.
bool QKZ_Editor::outputHasContent() {
    if (outputFormat == QKZ_SF_AUDIO_ES && !listHasAudio) {
        QKZ_PUSH_ERROR("Nothing to write: the edit has no audio for an audio-only output.", kClass, "warmUp");
        return false;
    }
    if (outputFormat == QKZ_SF_VIDEO_ES && !listHasVideo) {
        QKZ_PUSH_ERROR("Nothing to write: the edit has no video for a video-only output.", kClass, "warmUp");
        return false;
    }
    return true;
}

bool QKZ_Editor::openOutput(const std::string& name) {
    QKZ_ErrorMark mark;
    output = std::make_unique<qkz_editor::OutputFile>();
    // An open that returns true but leaves an error record is treated as failed too.
    if (!output->open(name) || mark.failed()) {
        QKZ_PUSH_ERROR("Failed to open output file " + name + ".", kClass, "warmUp");
        output.reset();
        outputBS = nullptr;
        return false;
    }
    outputBS = output->stream();
    return true;
}

bool QKZ_Editor::makePacketizer(QKZ_EDL& edl, ProgressCallback callback, void* arg) {
    // A packetizer left by an earlier failed warm-up is used again, which is why its stream and
    // settings are all assigned afresh below.
    if (!packetizer) packetizer = createPacketizer(outputFormat, outputBS);
    if (!packetizer) {
        QKZ_PUSH_ERROR(qkz::formatC("Can't generate output format %d.", outputFormat), kClass, "warmUp");
        output.reset();
        outputBS = nullptr;
        return false;
    }
    packetizer->out = outputBS;
    packetizer->videoBitRate = videoPlan.bitRate;
    packetizer->audioBitRate = audioParams.bitRate;
    if (hasPrivate) {
        // A private rate of 2000 becomes 17000, while 15000 and above stay as they are. The padded
        // flag tells the packetizer that its rate includes this addition.
        if (privateBitRate.value < 15000) {
            privateBitRate.value += 15000;
            privateBitRate.set = true;
            packetizer->privateRatePadded = true;
        }
        packetizer->privateBitRate = privateBitRate.value;
    }
    packetizer->multiplexRate = muxRate;
    packetizer->videoPlan = videoPlan;
    if (frameRate > 0.0f) packetizer->frameRate = frameRate;
    packetizer->progress = callback;
    packetizer->progressArg = arg;
    packetizer->progressInterval = 10;
    packetizer->startTimeCode = edl.getRecordStart();
    packetizer->startDropFrame = edl.getRecordStart().isDropFrame();
    const QKZ_SystemsFormatTraits& traits = qkz_sf::traits(outputFormat);
    if (traits.givenLayout && traits.layer == QKZ_SystemsLayer::PROGRAM) {
        auto* ps = static_cast<QKZ_PSPacketizer*>(packetizer.get());
        // A size of zero or less means none was given, so the packetizer keeps its own.
        if (videoSectorSize > 0) ps->setVideoSectorSize(videoSectorSize);
        if (audioSectorSize > 0) ps->setAudioSectorSize(audioSectorSize);
    } else if (traits.givenLayout && traits.layer == QKZ_SystemsLayer::TRANSPORT) {
        auto* ts = static_cast<QKZ_TSPacketizer*>(packetizer.get());
        // The setting is a count per second but the packetizer takes an interval, so 10 per second
        // is passed as 0.1. A count of 0 is passed as 0.0, which avoids a division by zero.
        ts->setTSParameters(tsProgramNumber, tsPMTPID, tsPCRPID, tsVideoPID, tsAudioPID, 0.0,
                            psiPerSecond > 0.0f ? 1.0 / double(psiPerSecond) : 0.0);
        ts->setPrivatePID(tsKLVPID);
    }
    // Here 0 counts as a given id; a negative value leaves the packetizer's own in place.
    if (videoStreamId >= 0) packetizer->videoStreamId = videoStreamId;
    if (audioStreamId >= 0) packetizer->audioStreamId = audioStreamId;
    return true;
}

void QKZ_Editor::makeRateModels() {
    if (!listHasVideo) return;
    // Both models start from the plan's model rate, not from the declared rate, and so need the
    // plan and the list's frame rate to be settled first.
    rateController = std::make_unique<QKZ_VideoRateController>(videoPlan.modelBitRate, frameRate);
    vbvModel = std::make_unique<QKZ_VBVCalculator>(videoPlan.modelBitRate, frameRate, outVidInfo.version == 2);
    if (videoPlan.vbvUnits > 0) vbvModel->setBufferSizeCode(videoPlan.vbvUnits);
}

// ---------------------------------------------------------------------------- the audio line

void QKZ_Editor::startAudioLine(QKZ_AudioSegmentSrc& audio, double videoStart, bool) {
    audioLine.beginSegment(audio, videoStart);
}

// depth is the stack size before the failing call. With a depth of 2 and four records, the last
// two messages are joined by a line break. If nothing was added, an earlier reason is kept.
void QKZ_Editor::noteAudioRefusal(int depth) {
    // The reason the source gave, not only that it failed: an empty output reports it.
    const std::vector<QKZ_ErrorRecord> records = qkzErrors().threadStack();
    std::string text;
    for (size_t i = size_t(std::max(0, depth)); i < records.size(); ++i)
        text += (text.empty() ? "" : "\n") + records[i].message;
    if (!text.empty()) audioRefusal = text;
}

// Readies the next sound unit and sets the offset that puts it at its place in the output. It
// returns false when the source runs out or the unit lies past the segment's end. A unit can be
// held back while silence goes out, so successive calls may place several silences before the held
// unit itself is restored and placed.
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
        // All three tests are repeated after each drop, since the next unit may pass the test that
        // failed and fail another. Units are dropped whole.
        while (audioLine.beforeStart(audio) || audioLine.overlapsAtJoint(audio) || audioLine.overrunsJoint(audio)) {
            audio.dropUnit();
            if (!audio.fill()) return false;
        }
        if (audioLine.pastEnd(audio)) return false;
        // The first rule that holds the unit stops the others from being asked, so their order is
        // their priority.
        const bool silenceFirst = audioLine.holdForSilence(audio) || audioLine.holdAtJoint(audio) || audioLine.holdAtGap(audio);
        at = silenceFirst ? audioLine.placeSilence(audio) : audioLine.place(audio);
    }
    // Output stamps count from the first picture's; before the packetizer has started, it adds
    // its start delay to the offset itself.
    const int64_t origin = packetizer->audioOrigin();
    // Makes unitPTS plus the offset equal origin plus at. With an origin of 1000, a place of 90000
    // and a unitPTS of 450000, the offset is -359000 and the unit is stamped 91000. It is worked
    // out last so that it uses the unit then in the source.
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
        // Tested after the packetizer has finished, so errors raised while the last data is
        // written also prevent the commit.
        const bool good = loopCompleted && qkzErrors().sizeAtMost(errorDepthAtStart);
        // The stack is checked again because closing can itself add a record. The short-circuit
        // means an output that is not good is abandoned without this close.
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
    // Folding empties the stacks down to a single record each, so it must wait until the depth
    // tests above are done.
    foldStack(true);
    foldStack(false);
    rateController.reset();
    vbvModel.reset();
    hasPrivate = false;
    nextSegmentIndex = 0;
    endLazyBuild();
    // Lets the next generate call warm up anew, with the settings and list in force at that time.
    warmedUp = false;
}

// The stack's records become one record: the messages, most recent first, each followed by its
// detail lines indented by four blanks, and the log lists the messages under a heading.
void QKZ_Editor::foldStack(bool errors) {
    QKZ_ErrorStack& stack = errors ? qkzErrors() : qkzWarnings();
    if (stack.empty()) return;
    print(errors ? "\n[*** ERRORS ***]" : "\n[*** WARNING ***]");
    std::string text;
    // Popping gives the newest record first. The combined record is pushed after the loop, as
    // pushing inside it would keep the stack from emptying.
    while (!stack.empty()) {
        QKZ_ErrorRecord r;
        stack.pop(r);
        print(r.message);
        text += r.message + "\n";
        size_t start = 0;
        while (start < r.detail.size()) {
            size_t end = r.detail.find('\n', start);
            if (end == std::string::npos) end = r.detail.size();
            // Blank detail lines are left out, so a detail of "a", an empty line and "b" gives two
            // indented lines. A last line without a line break is still taken, since end then
            // falls on the size.
            if (end > start) text += "    " + r.detail.substr(start, end - start) + "\n";
            start = end + 1;
        }
    }
    stack.push(QKZ_ErrorRecord(text, QKZ_HERE));
}
