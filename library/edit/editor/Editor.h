// The editor: plans and runs one edit. It turns the edit decision list into queued segment
// sources (video, audio, private), opens the output, creates the packetizer of the output format
// and pulls units from the sources into the packetizer until every source is exhausted; then it
// writes its settings and statistics into its log and closes the output.
//
// The output file is never damaged by a run that fails: a file output is written to a temporary
// file beside it (".<name>.<random>") that replaces the output only when the whole run succeeded
// (no error record since generate began). UDP addresses, named pipes and existing paths that are
// not regular files (/dev/null, a FIFO) are written in place.
//
// Rates are bit/s, times 90 kHz ticks, sizes bytes. Failures push records (class "Editor",
// "EDL" for the list checks) and make generate return false. One editor runs one edit; the
// caller makes a new editor for another run. Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "decode/mpeg/audio/AudioParams.h"
#include "decode/mpeg/video/VidInfo.h"
#include "edit/editor/AudioLine.h"
#include "edit/editor/VideoPlanRule.h"
#include "edit/editor/MpegDescription.h"
#include "edit/editor/SharedNavigators.h"
#include "edit/segment/Packetizer.h"
#include "edit/segment/ProgressCallback.h"
#include "edit/segment/SegmentSrc.h"
#include "kernel/Log.h"
#include "kernel/TimeCode.h"

class QKZ_EDL;
class QKZ_EDLEntry;
struct QKZ_OverlayInfo;
class QKZ_UnaryYbrImgSrcHndle;
class QKZ_YbrImgSrcHndle;
class QKZ_RawWtBS;
class QKZ_VideoRateController;
class QKZ_VBVCalculator;

namespace qkz_editor {
class OutputFile;
}

class QKZ_Editor {
public:
    // A setting the user may give, with whether it was given.
    template <class T>
    struct Setting {
        bool set = false;
        T value{};
    };

    // For the output systems format code (1 audio only, 2 video only, 3 MPEG-1 system stream,
    // 4 MPEG-2 program stream, 5 transport stream, 6 VCD, 7 transport stream of 204-byte
    // packets, 8 VOB). Another code fails generate at warm-up ("Can't generate output format %d.").
    explicit QKZ_Editor(int32_t outputFormat);
    QKZ_Editor(const QKZ_Editor&) = delete;
    QKZ_Editor& operator=(const QKZ_Editor&) = delete;
    // finish() (a run that did not complete removes its temporary file), then the packetizer and
    // the queued sources go.
    ~QKZ_Editor();

    // Settings; the front end calls them only for the options the user gave.
    // A rate below 400 pushes "Can't set Video Bitrate to be less than 400. Value is N" and
    // keeps the setting; otherwise the rate is kept (rounded down to a multiple of 400 at warm-up).
    void setOutputVideoBitRate(int32_t bitsPerSecond);
    // VBV buffer size in bytes; the headers declare floor(bytes / 2048) units, at least 1.
    void setVBVBufferSize(int32_t bytes);
    // MPEG video version of the output (1 or 2).
    void setVideoFormat(const int32_t& version);
    // Aspect-ratio code every output sequence header carries.
    void setAspectRatio(int32_t code);
    void setRepeatSequenceHeader(bool repeat);
    // Program-stream sector sizes; not above 0 keeps the packetizer's default.
    void setVideoSectorSize(int32_t bytes);
    void setAudioSectorSize(int32_t bytes);
    // Transport-stream settings; the output format becomes 5 (188-byte packets).
    void setTSParameters(int32_t programNumber, int32_t pmtPID, int32_t pcrPID, int32_t videoPID, int32_t audioPID,
                         int32_t klvPID, float psiPerSecond);
    void setOutputFormat(int32_t format);
    int32_t getOutputFormat() const { return outputFormat; }

    // Runs the edit of `edl` into `outputName` (a file, a UDP address or a named pipe). The
    // callback (may be null) receives `arg` and the pictures written, every tenth picture; a
    // non-zero answer stops the run ("Edit aborted."). True when the output was written whole
    // and committed; false with records on the error stack, the output then untouched.
    bool generate(const std::string& outputName, QKZ_EDL& edl, ProgressCallback callback, void* arg);
    // Closes the run: the settings and statistics go into the log, the packetizer finishes, the
    // output is committed (only after a run that ended normally without a new error record) or
    // its temporary file removed, and the error and warning stacks are each folded into one
    // record. Nothing happens unless a warm-up succeeded and no finish ran since.
    void finish();

    // A copy of the edit log handle (shares the log).
    QKZ_StackLogHndle getLogHndle() const { return log; }
    // The format's name from the systems-format table ("MPEG-2 Program Stream", "VCD", ...);
    // "UNKNOWN" for a code with no row.
    const char* getOutputFormatName() const;
    static const char* outputFormatName(int32_t format);
    // 0 when the rate is not positive, else the rate rounded up to a multiple of 400.
    static int32_t roundBitRate(double bitsPerSecond);
    // The advice on the mux rate and the VBV buffer size for a run whose packetizer ran at `rate`
    // (0: none chosen), needed `needed`, and whose video buffer model saw `underflow` bytes
    // missing with a buffer of `bufferSize` bytes. `least` (below 0: `needed`) is the lowest rate
    // that still delivers every picture in time: only a rate under it is too low, and the advice
    // then names the larger of the two. A low rate hides the buffer advice, except where the user
    // gave the buffer size and the packetizer chose the rate (`bufferOnlyGiven`): the rate advice
    // shows only for a rate the user gave, and a buffer too small for the pictures is never left
    // without a word. A run pushes these texts as warnings.
    static std::vector<std::string> adviceTexts(double rate, double needed, int32_t underflow, int32_t bufferSize,
                                                double least = -1.0, bool bufferOnlyGiven = false);
    // The last run replaced (or wrote in place) its output.
    bool outputCommitted() const { return committed; }

    // Written directly by the EDIT task.
    double muxRate = 0.0;       // bit/s; 0 lets the packetizer choose
    int64_t audioDelay = 0;     // ticks added to every audio unit's stamps
    int32_t videoStreamId = -1;  // PES stream ids; negative keeps the packetizer's
    int32_t audioStreamId = -1;
    Setting<int32_t> privateBitRate;  // bit/s planned for KLV data
    // When set, a run of a list with entries that wrote no unit of any kind (every span outside
    // its file's pictures and sound) fails with a record and commits nothing; when clear, such
    // a run commits an output that holds no frames.
    bool refuseEmptyOutput = false;

    // What the run decided, for the log and for callers that inspect a finished run.
    const QKZ_VidInfo& getOutputVideoInfo() const { return outVidInfo; }
    // The rate the rate models run at (the output video rate, or the measured rate of a source
    // whose header states none); 0 before warm-up.
    int32_t getModelBitRate() const { return videoPlan.modelBitRate; }
    // What the last run wrote: filled by finish; the defaults before a run reached its
    // packetizer. Name, size and time are the destination's; after a run that was not committed
    // the size is 0. Valid as long as the editor.
    const MpegDescription& getMpegDescription() const { return description; }
    // Places of the last run's pictures that its video sources lost whole or left out for damage
    // inside their spans: an output short by these is short by damage, not by its ranges.
    int32_t getLostPlaces() const { return lostPlaces; }
    // Spans of the last run whose source's pictures ran out before their OUT (GOP-accurate
    // runs): the output is shorter than its list asked.
    int32_t getSpansEndedEarly() const { return spansEndedEarly; }

private:
    // The start of a segment in the output: index, output time of its first picture (ticks),
    // and its IN time code (GOP-accurate runs) or 00:00:00:00.
    struct StartRecord {
        int32_t index = -1;
        int64_t time = 0;
        TimeCode timeCode;
        // A video span placed on its source's own stamps (after a splice): its audio and
        // private data are cut at these stamps of the source and searched as it says.
        bool placed = false;
        QKZ_SplicePlacement placement;
        double lineTime = -1.0;  // where its pictures start, ticks from the output's first picture
        // Frame accurate, the span starts after IN at timeCode (IN fell among pictures lost for
        // damage): its sound starts there too.
        bool moved = false;
    };
    struct EndRecord {
        int32_t index = -1;
        TimeCode timeCode;
        bool placed = false;  // the end is `stamp` on the source's own clock
        int64_t stamp = 0;
    };
    class Loop;

    // Run steps.
    bool warmUp(const std::string& outputName, QKZ_EDL& edl, ProgressCallback callback, void* arg);
    bool generate_frmacc(const std::string& outputName, QKZ_EDL& edl, ProgressCallback callback, void* arg);
    bool generate_gopacc(const std::string& outputName, QKZ_EDL& edl, ProgressCallback callback, void* arg);
    bool pullLoop(bool gopAccurate);
    // Warm-up steps, in the order warmUp takes them; a false answer comes with a record.
    bool checkOutputFormat();
    // The output's video parameters (and whether the list has video and audio); true when the
    // pictures must be coded again.
    bool chooseOutputVideo(QKZ_EDL& edl, const QKZ_VidInfo& listInfo);
    // The VCD rules on the list's sound and the output pictures; sets `changed` when they differ.
    bool applyVCDRules(const QKZ_VidInfo& listInfo, bool& changed);
    // What the rule of the output's video plan reads of the list, its files and the settings
    // (reading the list's first MPEG video file).
    QKZ_VideoPlanFacts gatherPlanFacts(QKZ_EDL& edl) const;
    // Decides `videoPlan` once from the reshaped list; outVidInfo takes its rate.
    void decideOutputPlan(QKZ_EDL& edl);
    void decideAspect(const QKZ_VidInfo& listInfo, bool changed);
    bool outputHasContent();
    bool openOutput(const std::string& name);
    bool makePacketizer(QKZ_EDL& edl, ProgressCallback callback, void* arg);
    void makeRateModels();
    // The audio line, in both edit modes: a segment whose pictures start at `videoStart` on the
    // line (below 0: none of its own) begins.
    void startAudioLine(QKZ_AudioSegmentSrc& audio, double videoStart, bool gopAccurate);
    // Fills the source onto the audio line: units before the segment's first frame are dropped,
    // silent frames owed before that frame go out first, each unit is stamped one frame after
    // the one before it. False when the segment ends before the unit (or the source ran out).
    bool takeAudioUnit(QKZ_AudioSegmentSrc& audio);
    // Keeps the messages of the records above `depth` (an audio source's failed warm-up, about
    // to be discarded) as `audioRefusal`.
    void noteAudioRefusal(int depth);
    void writeSettingsLog();
    void writeStatisticsLog();
    void foldStack(bool errors);
    // The output description: filled from the packetizer before its finish resets the counts,
    // then the file's status once the output is closed.
    void fillDescription();
    void updateOutputFileInfo();

    // List processing.
    bool processEDL(QKZ_EDL& edl, const std::string& outputName, bool changed);
    bool checkOutputIdentity(QKZ_EDL& edl, const std::string& outputName);
    // processEDL's steps. checkListKinds: the list's kinds of entries go together and suit its
    // edit mode (false with a record). noteListFlags: the list's flags, frame rate and audio
    // template (a warning when it has sound and no template). buildMP3List: the one MP3 source of
    // a list of MP3 sound alone, queued (false with a record when an entry reads the output).
    bool checkListKinds(QKZ_EDL& edl);
    void noteListFlags(QKZ_EDL& edl);
    bool buildMP3List(QKZ_EDL& edl, const std::string& outputName);
    bool usedAsInput(const std::string& inputName, const std::string& outputName) const;
    bool buildFadeEntry(QKZ_EDLEntry& entry, bool hasVideoAudioEdits, const std::string& audioTemplate, bool changed);
    bool buildCutEntry(QKZ_EDLEntry& entry, bool gopAccurate, bool hasVideoAudioEdits,
                       const std::string& audioTemplate, bool changed);
    bool buildTransitionEntry(QKZ_EDLEntry& entry, bool gopAccurate, bool hasVideoAudioEdits,
                              const std::string& audioTemplate, bool changed);
    // buildTransitionEntry's steps, for a transition entry. buildTransitionPictures: the coded
    // pictures from the lead-in's end to the tail's start (at: the rate both count in), queued in
    // video. buildTransitionSound: file 1's sound fading out from leadEndTC to middle1TC and
    // file 2's fading in from middle2TC to tailStartTC, queued (the fade-out sharing the
    // pictures' segment index when there are pictures). Both false with a record.
    bool buildTransitionPictures(QKZ_EDLEntry& entry, const QKZ_TCFrameRate& at, const TimeCode& leadEndTC,
                                 const TimeCode& tailStartTC, bool changed, QKZ_VidSegSrcHndle& video);
    bool buildTransitionSound(QKZ_EDLEntry& entry, const std::string& templateName, const QKZ_VidSegSrcHndle& video,
                              const TimeCode& leadEndTC, const TimeCode& middle1TC, const TimeCode& middle2TC,
                              const TimeCode& tailStartTC);
    bool buildMuxEntry(QKZ_EDLEntry& entry, bool gopAccurate, bool changed);
    bool buildBlankEntry(QKZ_EDLEntry& entry, const std::string& audioTemplate, const QKZ_VidInfo& videoInfo);
    // One entry's sources, queued; false with a record.
    bool buildEntry(QKZ_EDLEntry& entry);
    // The first pass counts what the entry queued and lets its sources go.
    void countEntrySources();
    // The first pass notes the seam facts of the video segments the entry just queued (asking a
    // segment behind a coded one for its first copied delay).
    void noteSeamFacts(std::vector<QKZ_VideoSeamFacts>& seams);
    void startLazyBuild();
    void endLazyBuild();
    // Builds the sources of the list's next valid entry, without printing or warning again;
    // false when none is left or the entry failed (then with a record, and nothing more is built).
    bool buildNextEntry();
    // Whether a source of the kind waits in its queue, building entries until one does or none of
    // the kind is left to build.
    template <class Q>
    bool sourceAhead(Q& queue, const int32_t& toBuild);
    bool videoAhead();
    bool audioAhead();
    bool privateAhead();
    bool addVideoSegSrcEntry(QKZ_EDLEntry& entry);
    bool addAudioSegSrcEntry(QKZ_EDLEntry& entry);
    bool addPrivateSegSrcEntry(QKZ_EDLEntry& entry);
    bool makeEntryAudio(QKZ_EDLEntry& entry, const std::string& audioTemplate, bool videoMade,
                        const TimeCode& startTimeCode, QKZ_AudSegSrcHndle& audio);
    bool makeEntryPrivate(QKZ_EDLEntry& entry, const QKZ_VidSegSrcHndle& video, PrvSegSrcHndle& priv, bool& paired);
    void applyVideoSettings(QKZ_VideoSegmentSrc& video, const QKZ_EDLEntry& entry);
    // The field order of the list's first MPEG video file's first picture: true top first (also
    // without a picture coding extension to say otherwise).
    bool firstVideoTopFieldFirst(QKZ_EDL& edl) const;
    // Whether the list codes still pictures: a picture file shown for a span, or black (a blank
    // entry, a key coded as black).
    static bool codesStills(QKZ_EDL& edl);
    // The output geometry, aspect and field settings and the overlay on a picture source.
    QKZ_UnaryYbrImgSrcHndle makePictureSource(QKZ_UnaryYbrImgSrcHndle source, const std::string& overlay,
                                              const QKZ_OverlayInfo& info, bool changed);
    // The encoded segment over a picture source (a numbered series, a re-formatted span, a fade
    // or a transition) from IN, its frame count long.
    QKZ_VidSegSrcHndle makeCodedVideo(const QKZ_EDLEntry& entry, const QKZ_YbrImgSrcHndle& pictures,
                                      const TimeCode& in);
    // The entry's sound (made with `audioType`) and KLV beside `video`, all queued, with the
    // shared segment index.
    bool queueEntry(QKZ_EDLEntry& entry, QKZ_VidSegSrcHndle video, const std::string& audioTemplate,
                    bool hasVideoAudioEdits, int audioType);
    // The private source beside `video` and all of them queued, with the shared segment index.
    bool queueSources(QKZ_EDLEntry& entry, QKZ_VidSegSrcHndle video, QKZ_AudSegSrcHndle audio,
                      bool hasVideoAudioEdits);
    // A cut's pictures (modes V and VA): copied from an MPEG file, else decoded and coded again,
    // then the output settings. The empty handle without video; false with a record (class
    // "Editor", the given operation).
    bool makeCutVideo(QKZ_EDLEntry& entry, bool gopAccurate, bool changed, const char* operation,
                      QKZ_VidSegSrcHndle& video);
    // A kind this editor cannot build yet: the error record, false.
    bool refuseEntry(const QKZ_EDLEntry& entry, const char* what);
    // The conversion rate of an entry: its own record of kind 1, else the editor's rate.
    QKZ_TCFrameRate entryRate(const QKZ_EDLEntry& entry) const;
    void print(const std::string& text);

    int32_t outputFormat;
    Setting<int32_t> videoBitRateOverride;
    Setting<int32_t> mpegVersionOverride;
    Setting<int32_t> aspectRatioOverride;
    std::unique_ptr<qkz_editor::OutputFile> output;
    QKZ_RawWtBS* outputBS = nullptr;  // the output file's stream, owned by `output`
    std::unique_ptr<QKZ_Packetizer> packetizer;
    std::unique_ptr<QKZ_VideoRateController> rateController;
    std::unique_ptr<QKZ_VBVCalculator> vbvModel;
    QKZ_StackLogHndle log;
    std::deque<QKZ_VidSegSrcHndle> videoList;
    std::deque<QKZ_AudSegSrcHndle> audioList;
    std::deque<PrvSegSrcHndle> privateList;
    // The list the loop builds its entries' sources from, the next entry to build and how many
    // sources of each kind the entries still to build queue.
    QKZ_EDL* buildList = nullptr;
    int32_t nextBuild = 0;
    int32_t videoToBuild = 0;
    int32_t audioToBuild = 0;
    int32_t privateToBuild = 0;
    bool buildGopAccurate = false;
    bool buildChanged = false;
    bool quietBuild = false;  // an entry is built again: its log lines were written
    int32_t nextSegmentIndex = 0;
    bool aspectChecked = false;
    bool useSrcAspectRatio = false;
    Setting<bool> repeatSequenceHeader;
    Setting<int32_t> vbvBufferSize;
    QKZ_VidInfo outVidInfo;
    QKZ_AudioParams audioParams;
    int32_t audioSectorSize = -1;
    int32_t videoSectorSize = -1;
    float frameRate = -1.0f;
    bool dropFrame = false;
    int32_t tsProgramNumber = 1;
    int32_t tsPMTPID = 0x10;
    int32_t tsPCRPID = 0x11;
    int32_t tsVideoPID = 0x11;
    int32_t tsAudioPID = 0x12;
    int32_t tsKLVPID = 0x13;
    float psiPerSecond = 10.0f;
    bool hasPrivate = false;
    bool warmedUp = false;
    double videoUnitTicks = 0.0;
    double audioUnitTicks = 0.0;
    std::string audioTemplate;

    // What a run learns of its list and output, kept while it lasts.
    std::string outputName;
    bool listHasVideo = false;
    bool listHasAudio = false;
    bool listHasVideoAudioEdits = false;
    bool listHasVideoOnlyEdits = false;
    bool listHasMP3 = false;
    // The output's video plan, decided once at warm-up (decideOutputPlan): every video source,
    // the rate models and the packetizer take it from here.
    QKZ_VideoPlan videoPlan;
    // Beside it, the hand-over at every seam of the output's video, decided in the same warm-up
    // from the list's video segments (noteSeamFacts, then decideSeamHandOvers); the loop hands
    // each coded segment its entry when it takes it.
    QKZ_VideoSeams videoSeams;
    bool loopCompleted = false;    // the pull loop ended with every source exhausted
    int32_t entryCount = 0;        // entries of the list the run was warmed up with (refuseEmptyOutput)
    bool committed = false;
    int32_t errorDepthAtStart = 0;
    std::deque<StartRecord> audioStarts;
    std::deque<StartRecord> privateStarts;
    std::deque<EndRecord> audioEnds;
    qkz_editor::AudioLine audioLine;
    std::string audioRefusal;  // why the last audio source that failed its warm-up failed
    int32_t lostPlaces = 0;    // getLostPlaces
    int32_t spansEndedEarly = 0;  // getSpansEndedEarly
    qkz_editor::SharedNavigators navigators;  // one for each file the copied video segments read
    MpegDescrImpl description;
};
