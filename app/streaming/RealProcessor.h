// The two sample processors of a RealMedia encoding job. Each owns one reusable media sample,
// fills it from its source for the sample it has reached, stamps it with start and end times in
// milliseconds and hands it to its pin. The video processor sends the decoded pictures as I420
// (bottom-up BGR24 when a side is odd) and, under the audio clock, drops the frames that the
// sound's gaps stand for; the audio processor sends interleaved 16-bit PCM bites.
//
// Times are 64-bit: n x 1000 / rate for the nth kept picture never wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/streaming/RealSdk.h"
#include "app/streaming/SourceWatch.h"
#include "edit/sources/PCMBiteSrc.h"
#include "edit/sources/YbrImgSrc.h"

class QKZ_BGRImage;

// True when QKZ_REALSDK_REPORT is set: the per-sample trace lines are printed on stderr.
bool realSdkReport();

class Processor {
public:
    Processor(RealSdk& sdk, const QKZ_PCMBiteSrcHndle& sound, MediaInputPin* pin, int warningLimit);
    virtual ~Processor();
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // End time (ms) of the current sample.
    virtual int64_t endTime() { return startTime; }
    // Go on to the next sample.
    virtual void advance() {}
    virtual const char* kindText() const { return ""; }
    virtual const char* positionText() const { return ""; }
    // Sends the last-sample marker when the last sample never carried it.
    virtual void finish() {}
    // Ends the stream after the samples sent, at a shrunk source: the end marker goes on a
    // sample that adds nothing to the output (the last picture again at its own time; one
    // silent sound sample). Pushes finish's failure record when it cannot be sent.
    void endAtShrunkSource();
    virtual bool isValid() const { return sample && sample->hasInterface(); }

    // Fills, stamps and hands over the current sample; a failure is counted and warned about.
    // A read that failed because a watched source shrank sends nothing (sources->met()).
    void deliver();

    // The source files the samples come from; null: not watched.
    QKZ_SourceWatch* sources = nullptr;

    int64_t count = 0;      // samples delivered (video: including the dropped frames)
    int64_t total = 0;      // samples to deliver
    int64_t startTime = 0;  // ms, of the current sample
    int problems = 0;
    bool hasMore() const { return count < total; }

protected:
    virtual bool fillBufferWithData() { return false; }
    // Silence or a black picture in the sample's buffer.
    virtual void blankBuffer();
    void reportProblem();
    void finishWith(const char* warning, const char* failure);
    // The sample that carries the end marker at a shrunk source, with its start time (ms).
    virtual MediaSample* shrinkMarker(int64_t& at);
    // finish's failure record.
    virtual const char* endFailure() const { return ""; }
    // Whether the read of this sample failed because a watched source shrank (the records it
    // pushed are discarded).
    bool readStoppedByShrink(QKZ_ErrorMark& mark) { return sources && sources->readFailedByShrink(mark); }

    RealSdk& sdk;
    QKZ_PCMBiteSrcHndle soundSource;
    int warningLimit;
    uint32_t sampleBytes = 0;
    bool endOfStream = false;
    bool sentAny = false;  // a sample went to the pin
    int64_t sentStart = 0;  // ms, of the last sample sent
    std::unique_ptr<MediaSample> sample;
    MediaInputPin* pin;
};

class VideoProcessor : public Processor {
public:
    VideoProcessor(RealSdk& sdk, const QKZ_PCMBiteSrcHndle& sound, VideoPin* pin, const QKZ_YbrImgSrcHndle& pictures,
                   int warningLimit);
    ~VideoProcessor() override;

    int64_t endTime() override;
    void advance() override;
    const char* kindText() const override { return "video"; }
    const char* positionText() const override { return " for video frame"; }
    void finish() override;
    bool isValid() const override;

    // Under the audio clock: skips the frames the sound source's gap stands for and lowers the
    // audio processor's total to match.
    void syncToAudio(Processor& audio, double biteSeconds);

    int64_t numDroppedFrames = 0;

private:
    bool fillBufferWithData() override;
    void blankBuffer() override;
    MediaSample* shrinkMarker(int64_t& at) override;
    const char* endFailure() const override { return "The last video frame in the output may be corrupt."; }
    void computeStart();

    QKZ_YbrImgSrcHndle pictureSource;
    double frameRate = 0.0;
    double framePeriod = 0.0;
    bool haveFirst = false;
    bool planar = false;  // the pin takes I420 straight from the decoded planes
    std::unique_ptr<QKZ_BGRImage> bgr;
    int width = 0, height = 0;
};

class AudioProcessor : public Processor {
public:
    AudioProcessor(RealSdk& sdk, const QKZ_PCMBiteSrcHndle& sound, AudioPin* pin, int warningLimit);

    int64_t endTime() override { return startTime + biteMs; }
    void advance() override {
        ++count;
        startTime += biteMs;
    }
    const char* kindText() const override { return "audio"; }
    const char* positionText() const override { return " for audio near video frame"; }
    void finish() override;
    bool isValid() const override { return Processor::isValid() && !pcm.empty(); }

    bool audioClock = false;  // the sound source's continuousAudio
    int64_t biteMs = 0;
    // Samples per bite / sampling rate (0 without a sound source).
    double biteSeconds() const { return biteSecondsValue; }

private:
    bool fillBufferWithData() override;
    MediaSample* shrinkMarker(int64_t& at) override;
    const char* endFailure() const override { return "The end of the audio in the output may be corrupt."; }

    std::vector<int16_t> pcm;
    std::unique_ptr<MediaSample> marker;  // the end marker at a shrunk source
    int channels = 0;
    double biteSecondsValue = 0.0;
};
