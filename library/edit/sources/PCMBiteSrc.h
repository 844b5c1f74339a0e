// The sound-source interface of an edit: a source of numbered blocks ("bites") of 16-bit PCM,
// each a fixed number of samples per channel and always two channels, and the counted handles
// its holders use. Concrete sources are made on the heap by their create functions.
#pragma once

#include <cstdint>

#include "kernel/Handle.h"

class QKZ_PCMBite;

class QKZ_PCMBiteSrc {
public:
    QKZ_PCMBiteSrc() = default;
    virtual ~QKZ_PCMBiteSrc() = default;
    QKZ_PCMBiteSrc(const QKZ_PCMBiteSrc&) = delete;
    QKZ_PCMBiteSrc& operator=(const QKZ_PCMBiteSrc&) = delete;

    // Number of bites the source delivers.
    virtual int64_t getNumBites() = 0;
    // The same as a real number: fractional when the last bite is partial.
    virtual double getNumBitesExact() = 0;
    // Samples per channel in each bite.
    virtual int getSamplesPerBite() = 0;
    // Samples per second per channel.
    virtual float getSampleRate() = 0;
    // Bite i (0-based), or null at or past the end or below 0. Owned by the source and valid
    // until the next getPCMBite on it.
    virtual QKZ_PCMBite* getPCMBite(int i) = 0;
    // Audio frames decoded for this source so far, its parts' included: the work its reads
    // cost (0 for a source that decodes nothing).
    virtual int64_t getFramesDecoded() { return 0; }

    // True: gaps between the time stamps of consecutive audio frames are skipped so that the
    // sound stays continuous; false: they are filled with silence. Written by the consumers.
    bool continuousAudio = true;
    // Net time, in 90 kHz ticks, by which the delivered sound has left the source's time
    // stamps (skipped gaps add, overlaps subtract).
    int64_t skippedTicks = 0;
};

// A sound source over MPEG audio, with a lead-in of silence and a fill position.
class QKZ_MPEGPCMBiteSrc : public QKZ_PCMBiteSrc {
public:
    // Silent samples that precede the source's own sound in its first bite; shifts the whole
    // bite grid by that many samples.
    virtual void setLeadIn(int samples) = 0;
    virtual int getLeadIn() = 0;
    virtual void setFillPosition(int samples) = 0;
    // Samples of the last returned bite that hold the source's sound.
    virtual int getFillPosition() = 0;
    // True when the last returned bite was filled to getSamplesPerBite.
    virtual bool isBiteComplete() = 0;
};

// Counted handles on sound sources; the same rules as the picture-source handles: one shared
// object and one count, typed views of that object, derived handles convert to their bases.
class QKZ_PCMBiteSrcHndle : public QKZ_Handle<QKZ_PCMBiteSrc> {
public:
    QKZ_PCMBiteSrcHndle() = default;
    explicit QKZ_PCMBiteSrcHndle(QKZ_PCMBiteSrc* source) : QKZ_Handle<QKZ_PCMBiteSrc>(source) {}
    QKZ_PCMBiteSrc* src() const { return isValid() ? get() : nullptr; }
};

class QKZ_MPEGPCMBiteSrcHndle : public QKZ_PCMBiteSrcHndle {
public:
    QKZ_MPEGPCMBiteSrcHndle() = default;
    explicit QKZ_MPEGPCMBiteSrcHndle(QKZ_MPEGPCMBiteSrc* source) : QKZ_PCMBiteSrcHndle(source) {}
    QKZ_MPEGPCMBiteSrc* mpegSrc() const { return static_cast<QKZ_MPEGPCMBiteSrc*>(src()); }
};

// The handles of the sources over MPEG sound add no view of their own.
class QKZ_UnaryPCMBiteSrcHndle : public QKZ_MPEGPCMBiteSrcHndle {
public:
    using QKZ_MPEGPCMBiteSrcHndle::QKZ_MPEGPCMBiteSrcHndle;
};
class QKZ_SilentPCMBiteSrcHndle : public QKZ_UnaryPCMBiteSrcHndle {
public:
    using QKZ_UnaryPCMBiteSrcHndle::QKZ_UnaryPCMBiteSrcHndle;
};
class FadeInPCMBiteSrcHndle : public QKZ_UnaryPCMBiteSrcHndle {
public:
    using QKZ_UnaryPCMBiteSrcHndle::QKZ_UnaryPCMBiteSrcHndle;
};
class FadeOutPCMBiteSrcHndle : public QKZ_UnaryPCMBiteSrcHndle {
public:
    using QKZ_UnaryPCMBiteSrcHndle::QKZ_UnaryPCMBiteSrcHndle;
};
class QKZ_TransPCMBiteSrcHndle : public QKZ_MPEGPCMBiteSrcHndle {
public:
    using QKZ_MPEGPCMBiteSrcHndle::QKZ_MPEGPCMBiteSrcHndle;
};
