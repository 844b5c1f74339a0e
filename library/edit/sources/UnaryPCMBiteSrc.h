// The sound of one time range [IN, OUT) of one MPEG file as a sound source: 16-bit stereo in
// bites of a fixed number of samples, decoded frame by frame by the audio frame decoder. Time
// codes count from the file's first GOP time code placed at its first video PTS (at the first
// audio PTS in a file without video). Bite 0 is reached by a seek; following bites are filled
// sequentially across frame boundaries; any other bite seeks again (three frames early, so
// that the synthesis filter has settled).
//
// Gaps between the time stamps of consecutive frames: with continuousAudio they are skipped
// (skippedTicks grows by the gap); without it they become silence (at most what is left of
// the range). Differences of up to two ticks from one frame's duration are no gap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "edit/sources/PCMBiteSrc.h"
#include "kernel/TimeCode.h"

class QKZ_AudRdBS;
class QKZ_AudBSDecoder;
class QKZ_PCMBite;

// Frame rates as exact ratios, so that frame counts become ticks and samples without drift.
namespace qkz_snd {

struct ExactRate {
    int64_t num = 0;    // frames per second = num / den; 0 when the rate is not a legal one
    int64_t den = 1;
    double rate = 0.0;  // the rate as given
};

// The legal MPEG rate (MPEG-1 codes and the MPEG-2 extension rates) nearest to rate when it
// lies within 0.01 of it (29.97 gives 30000/1001); otherwise num 0 and the rate as a double.
ExactRate exactRate(double rate);
// round(frames x 90000 / rate) in 64-bit integers (0 without a rate above 0).
int64_t framesToTicks(int64_t frames, const ExactRate& rate);
// round(frames x sampleRate / rate) in 64-bit integers (0 without a rate above 0).
int64_t framesToSamples(int64_t frames, int64_t sampleRate, const ExactRate& rate);
// round(a x b / c), rounded half away from zero, with a 128-bit product; 0 for c <= 0.
int64_t mulDivRound(int64_t a, int64_t b, int64_t c);
// round(ticks x sampleRate / 90000).
int64_t ticksToSamples(int64_t ticks, int64_t sampleRate);
// t folded into 0 .. 2^33 - 1.
int64_t fold33(int64_t t);

// One file opened for its sound: the two audio bit streams, the navigator and the frame
// decoder a file-range source reads with, and the facts its time origin comes from. A source
// that is lent one by a holder (the whole-list source keeps one per file for its parts) seeks
// its decoder afresh before its first bite, so one may serve many sources, one at a time.
class OpenSound {
public:
    OpenSound() = default;
    ~OpenSound();
    OpenSound(const OpenSound&) = delete;
    OpenSound& operator=(const OpenSound&) = delete;

    std::string fileName;
    std::unique_ptr<QKZ_AudRdBS> navReader;  // the navigator's stream
    std::unique_ptr<QKZ_AudRdBS> reader;     // the decoder's stream
    QKZ_NavigatorHndle navigator;
    std::unique_ptr<QKZ_AudBSDecoder> decoder;  // Layer I or II
    float sampleRate = 0.0f;                    // samples per second per channel
    int samplesPerFrame = 0;
    int64_t firstAudioPTS = 0;  // 90 kHz ticks
    bool haveVideo = false;
    int64_t firstVideoPTS = 0;  // 90 kHz ticks, with video
    float videoRate = 0.0f;     // frames per second, with video
    TimeCode gop0TimeCode;      // the first GOP's time code, with video
};

class OpenSoundHndle : public QKZ_Handle<OpenSound> {
public:
    OpenSoundHndle() = default;
    explicit OpenSoundHndle(OpenSound* sound) : QKZ_Handle<OpenSound>(sound) {}
};

// Opens the sound of fileName; an empty handle, with records naming the file, when it has
// none that can be decoded here (no MPEG audio, AC-3, Layer III, a file that cannot be read).
OpenSoundHndle openSound(const std::string& fileName);

}  // namespace qkz_snd

class QKZ_UnaryPCMBiteSrc : public QKZ_MPEGPCMBiteSrc {
public:
    // The sound of [in, out) of the file, both read at frameRate; samplesPerBite below 0 means
    // one audio frame per bite. A file without usable MPEG audio (none, AC-3, Layer III) leaves
    // its records and a source without bites; so does a bite smaller than one audio frame
    // ("Can't return PCMBites of smaller size than the src MPEG").
    QKZ_UnaryPCMBiteSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out, float frameRate,
                        int samplesPerBite);
    // The same over a file already opened (an empty handle: no sound, no bites). The source
    // shares the opened file with its lender; it must not be read by another source while
    // this one is being read.
    QKZ_UnaryPCMBiteSrc(const qkz_snd::OpenSoundHndle& sound, const TimeCode& in, const TimeCode& out,
                        float frameRate, int samplesPerBite);
    ~QKZ_UnaryPCMBiteSrc() override;

    // ceil(leadIn / samplesPerBite + bites); 0 for a reversed range or an unusable source.
    int64_t getNumBites() override;
    // bites less the skipped time in bites.
    double getNumBitesExact() override;
    int getSamplesPerBite() override { return samplesPerBite; }
    float getSampleRate() override { return sampleRate; }
    // Bite i, null outside 0 .. getNumBites() - 1 and when no sound can be had for it. The last
    // bite of the range is partial (getFillPosition samples of sound, the rest silent).
    QKZ_PCMBite* getPCMBite(int i) override;

    void setLeadIn(int samples) override { leadIn = samples < 0 ? 0 : samples; }
    int getLeadIn() override { return leadIn; }
    void setFillPosition(int samples) override { fillPos = samples; }
    int getFillPosition() override { return fillPos; }
    bool isBiteComplete() override { return biteComplete; }
    int64_t getFramesDecoded() override { return framesDecoded; }

    // Time stamps of IN and OUT (90 kHz ticks, folded to 33 bits).
    int64_t getStartPTS() const { return startPTS; }
    int64_t getEndPTS() const { return endPTS; }

protected:
    // An empty source (no file): bites 0, one cleared bite of samplesPerBite samples.
    QKZ_UnaryPCMBiteSrc(int samplesPerBite, float sampleRate, int channels);

    // Takes the opened file and lays out [in, out).
    void init(const qkz_snd::OpenSoundHndle& opened, const TimeCode& in, const TimeCode& out, float frameRate);
    // Fills the bite from fillPos on (pending silence, the frame in hand, new frames) until it
    // is full or the range ends.
    void fillNext();
    // Positions the decoder for bite i and fills it.
    bool seek(int i);
    // Takes a decoded frame at time stamp t into hand from sample skip on, cut at OUT; false
    // when nothing of it lies before OUT.
    bool takeFrame(QKZ_PCMBite* frame, int64_t t, int skip);
    void clearBite();

    std::string fileName;
    double bites = 0.0;
    int samplesPerBite = 0;
    float sampleRate = 0.0f;
    int samplesPerFrame = 0;
    double biteTicks = 0.0;
    double frameTicks = 0.0;
    int channels = 2;
    int64_t startPTS = 0;
    int64_t endPTS = 0;
    int64_t rangeSamples = 0;  // samples from IN to OUT at the sampling rate
    int64_t firstAudioPTS = 0;

    qkz_snd::OpenSoundHndle sound;
    QKZ_AudBSDecoder* decoder = nullptr;  // the opened file's; null without sound
    int64_t framesDecoded = 0;
    std::unique_ptr<QKZ_PCMBite> bite;  // the bite handed out

    // The frame in hand: samples [handPos, handEnd) of its channels wait to be copied.
    const int16_t* hand0 = nullptr;
    const int16_t* hand1 = nullptr;
    int handPos = 0;
    int handEnd = 0;

    int fillPos = 0;
    int64_t pendingSilence = 0;
    int64_t rangePos = 0;  // samples of the range delivered (sound and silence, no lead-in)
    int lastIndex = -2;
    bool ended = false;       // OUT or the end of the data was reached
    bool positioned = false;  // the decoder stands where the next sequential bite goes on
    int64_t expectedPTS = -1;
    bool biteComplete = false;
    int leadIn = 0;
    bool usable = false;  // the bite size fits the source
};

QKZ_UnaryPCMBiteSrcHndle createUnaryPCMBiteSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                               float frameRate, int samplesPerBite);
