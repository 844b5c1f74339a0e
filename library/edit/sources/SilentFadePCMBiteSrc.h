// Sound sources built on the MPEG sound source: silence of the length of a time range, the
// sound of one file range under a gain that steps once per bite (fade-in, fade-out), and the
// sound of a dissolve as the fade-out of one file followed by the fade-in of another.
//
// The fades deliver one audio frame per bite. With DEBUG_FADEINOUTPCMBITESRC set (any value)
// when a fade is built, it traces its work on the standard error stream; the transition always
// traces its counts and choices there.
#pragma once

#include <string>

#include "edit/sources/PCMBiteSrc.h"
#include "edit/sources/UnaryPCMBiteSrc.h"
#include "kernel/TimeCode.h"

class QKZ_SilentPCMBiteSrc : public QKZ_UnaryPCMBiteSrc {
public:
    // Silence of [in, out) read at conversionRate's rate, in bites of samplesPerBite. No
    // bites for samplesPerBite or sampleRate of 0 or less, a rate of 0 or less or a reversed
    // range. Never pushes a record.
    QKZ_SilentPCMBiteSrc(int samplesPerBite, float sampleRate, int channels, const TimeCode& in,
                         const TimeCode& out, const QKZ_TCFrameRate& conversionRate);
    // The same cleared bite every time; complete for every bite, the last partial one too.
    QKZ_PCMBite* getPCMBite(int i) override;
};

class FadeInOutPCMBiteSrc : public QKZ_UnaryPCMBiteSrc {
public:
    // The file's sound of [in, out) at frameRate, one audio frame per bite.
    FadeInOutPCMBiteSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out, float frameRate);
    // The MPEG sound source's bite i with every sample scaled by computeFraction (i),
    // truncated toward zero, when that is below 1.
    QKZ_PCMBite* getPCMBite(int i) override;
    // The gain of bite i (1.0 when the source has no bites).
    virtual float computeFraction(int i) = 0;

protected:
    bool debugTrace = false;
    float frameRateGiven = 0.0f;
};

class FadeInPCMBiteSrc : public FadeInOutPCMBiteSrc {
public:
    FadeInPCMBiteSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out, float frameRate);
    // i / n, i clamped to 0 .. n, n the number of bites.
    float computeFraction(int i) override;
};

class FadeOutPCMBiteSrc : public FadeInOutPCMBiteSrc {
public:
    FadeOutPCMBiteSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out, float frameRate);
    // (n - i) / n, i clamped to 0 .. n.
    float computeFraction(int i) override;
};

class QKZ_TransPCMBiteSrc : public QKZ_MPEGPCMBiteSrc {
public:
    // first: the fade-out of file 1 over [in1, out1); second: the fade-in of file 2 over
    // [in2, out2); both read at the conversion rate and given continuousAudio.
    QKZ_TransPCMBiteSrc(const std::string& fileName1, const TimeCode& in1, const TimeCode& out1,
                        const std::string& fileName2, const TimeCode& in2, const TimeCode& out2,
                        const QKZ_TCFrameRate& conversionRate, bool continuousAudio);
    ~QKZ_TransPCMBiteSrc() override;

    // bites1 + bites2 (0 for an empty half).
    int64_t getNumBites() override;
    // ceil(first's exact count) + second's.
    double getNumBitesExact() override;
    // The first half's (0 without one).
    int getSamplesPerBite() override;
    float getSampleRate() override;
    // Bite i of the first half, or bite i - bites1 of the second. The halves' skipped ticks
    // move into this source's.
    QKZ_PCMBite* getPCMBite(int i) override;
    void setLeadIn(int samples) override;
    // The first half's lead-in.
    int getLeadIn() override;
    void setFillPosition(int samples) override;
    // Of the half that delivered the last bite (the first before any bite).
    int getFillPosition() override;
    bool isBiteComplete() override;
    // The two halves'.
    int64_t getFramesDecoded() override;

    QKZ_MPEGPCMBiteSrcHndle first;
    QKZ_MPEGPCMBiteSrcHndle second;

private:
    QKZ_MPEGPCMBiteSrc* lastHalf() const;
    bool lastWasSecond = false;
};

QKZ_MPEGPCMBiteSrcHndle createSilentPCMBiteSrc(int samplesPerBite, float sampleRate, int channels, const TimeCode& in,
                                               const TimeCode& out, const QKZ_TCFrameRate& conversionRate);
QKZ_MPEGPCMBiteSrcHndle createFadeInPCMBiteSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                               float frameRate);
QKZ_MPEGPCMBiteSrcHndle createFadeOutPCMBiteSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                                float frameRate);
QKZ_TransPCMBiteSrcHndle createTransPCMBiteSrc(const std::string& fileName1, const TimeCode& in1, const TimeCode& out1,
                                               const std::string& fileName2, const TimeCode& in2, const TimeCode& out2,
                                               const QKZ_TCFrameRate& conversionRate, bool continuousAudio);
