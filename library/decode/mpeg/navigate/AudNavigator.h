// The audio half of every navigator: where the audio frame that plays at a presentation time
// stamp begins. It is the second base of QKZ_Navigator and can also be built alone
// (QKZ_AudNavHndle::create) for the audio sources.
//
// A lookup estimates a byte position from the mean number of file bytes per 90 kHz tick, then
// corrects it: in an elementary stream by finding the next frame header after the estimate,
// in a program or transport stream by stepping back to a frame whose packet time stamp lies
// before the time and walking frames forward from there.
//
// Elementary MPEG audio whose bit rate changes cannot be navigated by byte estimates: every frame
// carries its own header, so the navigator walks the stream once and keeps where each frame
// starts (8 bytes a frame), and a lookup takes the frame by its number. Whether the rate changes
// is cached in the file's MPEG properties under "audnav_vbr" (0 or 1); a stream of more than
// kMaxIndexedFrames frames is refused on construction.
#pragma once

#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/audio/AudioParams.h"
#include "kernel/Offset.h"
#include "kernel/TimeStamp.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class QKZ_AudNavigator {
public:
    // An audio bit stream (kept by the caller) or null. With a stream the navigator makes its
    // own over the same source and the same stream (MPEG audio or AC-3) and runs init; its
    // failures are records on the error stack (class "AudNavigator", operation "init"):
    //   name + " does not contain proper MPEG audio."   no frame or parameters;
    //   "Cannot navigate STREAM based input yet."       the source is not a file;
    //   "Error in Audio Stream. Last PTS is less then first PTS value"
    //                                                   the stamps run backwards;
    //   "Unsupported audio format."                     neither MPEG audio nor AC-3;
    //   name + " has MPEG audio at a variable bit rate, which is not supported."
    //                                                   an elementary MPEG audio stream
    //                                                   whose bit rate changes, longer than
    //                                                   kMaxIndexedFrames frames.
    // A navigator that pushed one of them is meant to be discarded (the factory and
    // QKZ_AudNavHndle::create do); its lookups still end.
    explicit QKZ_AudNavigator(QKZ_AudRdBS* audioStream);
    virtual ~QKZ_AudNavigator();
    QKZ_AudNavigator(const QKZ_AudNavigator&) = delete;
    QKZ_AudNavigator& operator=(const QKZ_AudNavigator&) = delete;

    // Location of the header of the audio frame that plays at the time stamp (90 kHz ticks);
    // the null offset when the time lies after the stream's last PTS (no record), and without
    // an audio stream. Elementary streams answer the frame whose start lies nearest the time;
    // systems streams the first frame whose time is at or after it. A time before the first
    // frame answers the first frame. Times compare across the 33-bit wrap.
    virtual QKZ_Offset getAudioLocation(QKZ_TimeStamp pts);

    // Bytes of an MPEG audio frame of these parameters, padding not counted: samples per
    // frame / 8 x bit rate / sampling frequency, truncated; 0 for a sampling frequency of 0 or
    // less or a format that is not MPEG audio. Layer I's figure is an estimate that may be a
    // byte off the true length.
    static int audioFrameBytes(const QKZ_AudioParams& params);

    // The number (from 0) of the frame that starts at this byte of an elementary stream whose
    // bit rate changes; -1 for any other stream or a byte where no frame starts.
    int64_t frameNumberAt(int64_t position) const;
    // The most frames an index holds (about 16 hours of 48 kHz Layer II).
    static constexpr int64_t kMaxIndexedFrames = int64_t(1) << 21;

    // The stream's parameters (zero until read) and its first PTS (0 when none).
    const QKZ_AudioParams& getAudioParams() const { return audioParams; }
    QKZ_TimeStamp getAudioFirstPTS() const { return audioFirstPTS; }

    // The least distance in bytes a lookup steps back by while it looks for an earlier
    // stamped frame.
    static constexpr int64_t kMinBackStep = 4096;
    // Elementary lookups start reading at a multiple of this many bytes.
    static constexpr int64_t kChunkAlign = 8192;

protected:
    void init();
    // Walks an elementary MPEG audio stream frame by frame: true when a frame's bit rate
    // differs from the first's. The answer is cached per file.
    bool hasVariableRate();
    // Walks the stream from its start and notes where every frame begins; false (and no index)
    // when it holds more than kMaxIndexedFrames frames.
    bool indexFrames();
    // The lookup proper, under the mutex.
    QKZ_Offset locate(QKZ_TimeStamp pts);
    QKZ_Offset locateInSystems(QKZ_TimeStamp pts, int64_t estimate);
    // A frame that carries its packet's stamp, before t and near the estimate (a byte
    // position), found from the stamped packets at or before it: 1 with found and its time
    // in current; -1 when every stamped frame plays at or after t; 0 when the looks cannot
    // tell (kMaxProbes of them, or no stamped packet within kProbeReach): the caller then
    // walks back by steps.
    int stampedFrameBefore(QKZ_TimeStamp t, int64_t estimate, QKZ_Offset& found, QKZ_TimeStamp& current);
    static constexpr int kMaxProbes = 16;
    // How far back from a position a look for a stamped packet goes.
    static constexpr int64_t kProbeReach = int64_t(4) << 20;
    // A stamped frame this close (in bytes at the mean rate) before the time is walked from.
    static constexpr int64_t kNearEnough = 16384;

    // The half's own audio stream over the same source; null without audio.
    std::unique_ptr<QKZ_AudRdBS> audioStream;
    QKZ_AudioParams audioParams;
    QKZ_TimeStamp audioFirstPTS;
    QKZ_TimeStamp audioLastPTS;
    double frameBytes = 0.0;    // bytes per audio frame
    double frameTicks = 0.0;    // 90 kHz ticks per audio frame
    double bytesPerTick = 0.0;  // file bytes per 90 kHz tick over the whole stream
    // Bytes from a systems lookup's estimate to its answer, on the mean of the lookups so far.
    double estimateShift = 0.0;
    int64_t* fileSize = nullptr;  // the source's size entry (its filler's); null without audio
    std::vector<int64_t> framePositions;  // elementary streams whose rate changes: frame starts
    // Made only with an audio stream.
    std::unique_ptr<std::mutex> audioMutex;
    // Backward steps and backward looks for a stamped packet taken by the last lookup (for
    // tests).
    int64_t lastBackSteps = 0;
};
