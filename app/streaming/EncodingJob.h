// One RealMedia conversion on the runtime's encoding job: subscribes an event sink, describes
// the input (an audio and a video pin), the destination file, the media profile and the target
// audience, then starts the job, feeds the samples of both processors in time order, finishes
// and waits for the job to stop. Every step answers true on success and pushes its failures as
// "EncodingJob.<step>: ..." records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/streaming/RealProcessor.h"
#include "app/streaming/RealSdk.h"
#include "app/streaming/WmvWriter.h"  // ProgressCallback

class EncodingJob : public IRTA_wrapper {
public:
    explicit EncodingJob(RealSdk& sdk);
    ~EncodingJob() override;

    bool hasJob() const { return job != nullptr; }
    bool setupInput(const QKZ_AudioParams& audio, const QKZ_VidInfo& video);
    bool configureAudioPin(const QKZ_AudioParams& audio);
    bool configureVideoPin(const QKZ_VidInfo& video);
    bool setupDestination(const std::string& fileName);
    // The audience's frame size, narrowed to `displayAspect` (width / height as shown; 0: the
    // audience's own shape) when the source's shape differs from it (qkz_stream::fitDisplayAspect).
    bool setupMediaProfile(int videoQuality, int audioType, int audience, double displayAspect = 0.0);
    bool setMetadata(const std::string& author, const std::string& title, const std::string& copyright,
                     bool allowRecording);
    // With `sources`, the loop stops where one of the watched files is found shrunk (before a
    // sample, or by a read that failed on it): the streams end after the samples sent, the
    // file is finished and the answer is true (sources->met() tells).
    bool encode(const QKZ_PCMBiteSrcHndle& sound, const QKZ_YbrImgSrcHndle& pictures, bool trackCounts,
                ProgressCallback callback, void* argument, QKZ_SourceWatch* sources = nullptr);
    // The sample loop; false when the callback asked to stop. A processor's sources, when set,
    // end it at a shrunk source (still true).
    bool processSamples(AudioProcessor& a, VideoProcessor& v, bool trackCounts, ProgressCallback callback,
                        void* argument);
    // Of the last encode: the pictures the source held and those written (dropped ones aside).
    int picturesAsked() const { return asked; }
    int picturesWritten() const { return written; }

    // How long the waits for the started and stopped events last before they give up (seconds).
    static int& eventWaitLimit();
    // The letters of the last sample loop ("AVAV..."), kept for the sequence trace and tests.
    const std::string& sequence() const { return avSequence; }

private:
    bool waitFor(const std::atomic<bool>& flag, const char* where, const char* message);

    RealSdk& sdk;
    IRTAEncodingJob* job = nullptr;
    std::unique_ptr<Input> input;
    std::unique_ptr<AudioPin> audioPin;
    std::unique_ptr<VideoPin> videoPin;
    EventSink* sink = nullptr;
    std::string avSequence;
    int asked = 0;
    int written = 0;
};
