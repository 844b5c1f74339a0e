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
    bool encode(const QKZ_PCMBiteSrcHndle& sound, const QKZ_YbrImgSrcHndle& pictures, bool trackCounts,
                ProgressCallback callback, void* argument);
    // The sample loop; false when the callback asked to stop.
    bool processSamples(AudioProcessor& a, VideoProcessor& v, bool trackCounts, ProgressCallback callback,
                        void* argument);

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
};
