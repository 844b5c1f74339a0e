/*
 * Delivers PCM sound in numbered bites: silence cut to a time range, a file's sound under a rising
 * or falling gain, and a transition from one faded file to another. A fade lets its base class
 * fetch the bite, asks its subclass's computeFraction for the gain and scales the samples in
 * place. The transition holds two fades behind handles, turns a bite number into a half and a
 * local number, and remembers that half, because fill position and completeness are asked for
 * after the fetch.
 */
#include "edit/sources/SilentFadePCMBiteSrc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <sstream>

#include "decode/mpeg/audio/PCMBite.h"
#include "kernel/Trace.h"

namespace {

std::string timeCodeText(const TimeCode& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d%c%02d", t.getHours(), t.getMinutes(), t.getSeconds(),
                  t.isDropFrame() ? ';' : ':', t.getPictures());
    return text;
}

// One line on the standard error stream, written whole.
void trace(const std::ostringstream& line) {
    std::cerr << line.str();
    std::cerr.flush();
}

}  // namespace

// ---- silence ------------------------------------------------------------------------------

QKZ_SilentPCMBiteSrc::QKZ_SilentPCMBiteSrc(int spb, float rate, int ch, const TimeCode& in, const TimeCode& out,
                                           const QKZ_TCFrameRate& conversionRate)
    : QKZ_UnaryPCMBiteSrc(spb, rate, ch) {
    // The negated comparisons turn away a NaN rate too, which rate <= 0 would let through.
    // Returning early here or below skips the length assignments, so the source has no bites.
    if (spb <= 0 || !(rate > 0.0f) || !(conversionRate.rate > 0.0f)) return;
    // Counted in frames at the exact rate, so that silence and sound of one range agree.
    const int64_t frames = int64_t(out.toFrames(conversionRate.rate)) - in.toFrames(conversionRate.rate);
    if (frames <= 0) return;
    // Whole samples are settled first and divided by spb afterwards, so bites can carry a
    // fraction: 48000 samples in bites of 1152 give about 41.67.
    rangeSamples = qkz_snd::framesToSamples(frames, std::llround(rate), qkz_snd::exactRate(conversionRate.rate));
    bites = double(rangeSamples) / spb;
}

QKZ_PCMBite* QKZ_SilentPCMBiteSrc::getPCMBite(int i) {
    // Cleared before the checks, so a refused bite number does not leave the previous bite's
    // answer standing.
    biteComplete = false;
    if (i < 0 || i >= getNumBites() || !bite) return nullptr;
    // With bites at 41.67, bite 41 still passes because 41.67 > 41: the bite in which the range
    // ends counts as complete, and its fill position is a whole bite.
    biteComplete = bites > i;
    fillPos = samplesPerBite;
    return bite.get();
}

// ---- fades --------------------------------------------------------------------------------

FadeInOutPCMBiteSrc::FadeInOutPCMBiteSrc(const std::string& name, const TimeCode& in, const TimeCode& out,
                                         float frameRate)
    : QKZ_UnaryPCMBiteSrc(name, in, out, frameRate, -1), debugTrace(std::getenv("DEBUG_FADEINOUTPCMBITESRC") != nullptr),
      frameRateGiven(frameRate) {}

QKZ_PCMBite* FadeInOutPCMBiteSrc::getPCMBite(int i) {
    if (debugTrace) {
        std::ostringstream line;
        line << "FadeInOutPCMBiteSrc.getPCMBite(" << i << ")\n";
        trace(line);
    }
    QKZ_PCMBite* b = QKZ_UnaryPCMBiteSrc::getPCMBite(i);
    if (!b) return nullptr;
    const float f = computeFraction(i);
    // At a gain of 1 the loop would write back the same values, since a float holds every 16-bit
    // integer exactly.
    if (f < 1.0f) {
        for (int c = 0; c < 2; ++c) {
            if (debugTrace) {
                std::ostringstream line;
                line << "FadeInOutPCMBiteSrc.adjustBufffer: nsamples=" << samplesPerBite << " fraction=" << f << "\n";
                trace(line);
            }
            int16_t* s = b->channelSamples[c];
            // No clamping is needed: fraction() keeps the gain of both fades within 0 to 1, so the
            // product stays in the 16-bit range. With f = 0.25 a sample of -1001 is stored as
            // -250.
            for (int k = 0; k < samplesPerBite; ++k) s[k] = static_cast<int16_t>(static_cast<float>(s[k]) * f);
        }
    }
    return b;
}

namespace {

// Called from the body of a fade's constructor, once the base classes are built and the counts can
// be read.
template <class Fade>
void traceBuilt(Fade& fade, const char* name, const char* blanks, const std::string& file, const TimeCode& in,
                const TimeCode& out, float rate) {
    std::ostringstream line;
    line << name << "(file=" << file << " in=" << timeCodeText(in) << " out=" << timeCodeText(out)
         << " frameRate=" << rate << "\n"
         << blanks << "samplesPerBite=" << fade.getSamplesPerBite() << " nBites=" << fade.getNumBites() << "\n";
    trace(line);
}

// With n = 4 a fade-in gives 0, 0.25, 0.5, 0.75 for bites 0 to 3 and a fade-out 1, 0.75, 0.5,
// 0.25. The last bite thus stops one step short of full gain or silence. Returning 1 for n below 1
// also keeps the division away from zero.
float fraction(int64_t n, int i, bool in) {
    if (n < 1) return 1.0f;
    const int64_t b = std::clamp<int64_t>(i, 0, n);
    return in ? static_cast<float>(b) / static_cast<float>(n) : static_cast<float>(n - b) / static_cast<float>(n);
}

}  // namespace

FadeInPCMBiteSrc::FadeInPCMBiteSrc(const std::string& name, const TimeCode& in, const TimeCode& out, float frameRate)
    : FadeInOutPCMBiteSrc(name, in, out, frameRate) {
    if (debugTrace) traceBuilt(*this, "FadeInPCMBiteSrc", "                 ", name, in, out, frameRate);
}

float FadeInPCMBiteSrc::computeFraction(int i) {
    const int64_t n = getNumBites();
    const float f = fraction(n, i, true);
    if (debugTrace) {
        std::ostringstream line;
        line << "FadeInPCMBiteSrc.computeFraction: " << " nb=" << n << " bitenum=" << std::clamp<int64_t>(i, 0, n)
             << " result=" << f << "\n\n";
        trace(line);
    }
    return f;
}

FadeOutPCMBiteSrc::FadeOutPCMBiteSrc(const std::string& name, const TimeCode& in, const TimeCode& out, float frameRate)
    : FadeInOutPCMBiteSrc(name, in, out, frameRate) {
    if (debugTrace) traceBuilt(*this, "FadeOutPCMBiteSrc", "                  ", name, in, out, frameRate);
}

float FadeOutPCMBiteSrc::computeFraction(int i) {
    const int64_t n = getNumBites();
    const float f = fraction(n, i, false);
    if (debugTrace) {
        std::ostringstream line;
        line << "FadeOutPCMBiteSrc: computeFraction :" << " nb=" << n << " bitenum=" << std::clamp<int64_t>(i, 0, n)
             << " result=" << f << "\n\n";
        trace(line);
    }
    return f;
}

// ---- transition ---------------------------------------------------------------------------

QKZ_TransPCMBiteSrc::QKZ_TransPCMBiteSrc(const std::string& fileName1, const TimeCode& in1, const TimeCode& out1,
                                         const std::string& fileName2, const TimeCode& in2, const TimeCode& out2,
                                         const QKZ_TCFrameRate& conversionRate, bool continuous) {
    first = createFadeOutPCMBiteSrc(fileName1, in1, out1, conversionRate.rate);
    // Set before the transition can hand out a bite. The test covers a handle left empty by a
    // failed allocation; that half counts as 0 bites.
    if (first.isValid()) first.mpegSrc()->continuousAudio = continuous;
    second = createFadeInPCMBiteSrc(fileName2, in2, out2, conversionRate.rate);
    if (second.isValid()) second.mpegSrc()->continuousAudio = continuous;
}

QKZ_TransPCMBiteSrc::~QKZ_TransPCMBiteSrc() {
    second = QKZ_MPEGPCMBiteSrcHndle();
    first = QKZ_MPEGPCMBiteSrcHndle();
}

int64_t QKZ_TransPCMBiteSrc::getNumBites() {
    const int64_t b1 = first.isValid() ? first.mpegSrc()->getNumBites() : 0;
    const int64_t b2 = second.isValid() ? second.mpegSrc()->getNumBites() : 0;
    std::ostringstream line;
    line << "TransPCMBiteSrc.nBites=" << (b1 + b2) << " (" << b1 << " + " << b2 << ")\n";
    // The text is built on every call but written only while qkz::traceLines() is true.
    if (qkz::traceLines()) trace(line);
    return b1 + b2;
}

double QKZ_TransPCMBiteSrc::getNumBitesExact() {
    // The second half starts on a bite boundary, so a partial last bite of the first takes a whole
    // place: 10.4 and 5.5 give 11 + 5.5 = 16.5.
    const double b1 = first.isValid() ? std::ceil(first.mpegSrc()->getNumBitesExact()) : 0.0;
    const double b2 = second.isValid() ? second.mpegSrc()->getNumBitesExact() : 0.0;
    return b1 + b2;
}

int QKZ_TransPCMBiteSrc::getSamplesPerBite() { return first.isValid() ? first.mpegSrc()->getSamplesPerBite() : 0; }
float QKZ_TransPCMBiteSrc::getSampleRate() { return first.isValid() ? first.mpegSrc()->getSampleRate() : 0.0f; }

QKZ_PCMBite* QKZ_TransPCMBiteSrc::getPCMBite(int i) {
    const int64_t b1 = first.isValid() ? first.mpegSrc()->getNumBites() : 0;
    const int64_t b2 = second.isValid() ? second.mpegSrc()->getNumBites() : 0;
    std::ostringstream line;
    line << "TransPCMBiteSrc.getPCMBite(" << i << "): comprised of " << b1 << ", " << b2 << "\n";
    QKZ_MPEGPCMBiteSrc* half;
    int local;
    // With halves of 10 and 5 bites, 9 stays in the first, 10 is bite 0 of the second and 14 its
    // bite 4. Range checks are left to the halves: a negative number goes to the first, and 15
    // becomes bite 5 of the second.
    if (i < b1) {
        line << "                          : using biteSrc1\n";
        half = first.mpegSrc();
        local = i;
        lastWasSecond = false;
    } else {
        line << "                          : using biteSrc2(" << (i - b1) << ")\n";
        half = second.mpegSrc();
        local = static_cast<int>(i - b1);
        lastWasSecond = true;
    }
    if (qkz::traceLines()) trace(line);
    // lastWasSecond is already set, so after a failed fetch the fill position and completeness are
    // also asked of the half chosen here.
    if (!half) return nullptr;
    QKZ_PCMBite* b = half->getPCMBite(local);
    // Zeroing the half's counter keeps the next call from adding the same ticks again. This
    // happens for a null bite too.
    skippedTicks += half->skippedTicks;
    half->skippedTicks = 0;
    return b;
}

int64_t QKZ_TransPCMBiteSrc::getFramesDecoded() {
    return (first.isValid() ? first.mpegSrc()->getFramesDecoded() : 0) +
           (second.isValid() ? second.mpegSrc()->getFramesDecoded() : 0);
}

void QKZ_TransPCMBiteSrc::setLeadIn(int samples) {
    if (first.isValid()) first.mpegSrc()->setLeadIn(samples);
    if (second.isValid()) second.mpegSrc()->setLeadIn(samples);
}

// setLeadIn gives both halves the same value, so the first can answer for both.
int QKZ_TransPCMBiteSrc::getLeadIn() { return first.isValid() ? first.mpegSrc()->getLeadIn() : 0; }

void QKZ_TransPCMBiteSrc::setFillPosition(int samples) {
    if (first.isValid()) first.mpegSrc()->setFillPosition(samples);
    if (second.isValid()) second.mpegSrc()->setFillPosition(samples);
}

// Null when the chosen half is empty; the two callers turn that into 0 and false.
QKZ_MPEGPCMBiteSrc* QKZ_TransPCMBiteSrc::lastHalf() const { return lastWasSecond ? second.mpegSrc() : first.mpegSrc(); }

int QKZ_TransPCMBiteSrc::getFillPosition() {
    QKZ_MPEGPCMBiteSrc* h = lastHalf();
    return h ? h->getFillPosition() : 0;
}

bool QKZ_TransPCMBiteSrc::isBiteComplete() {
    QKZ_MPEGPCMBiteSrc* h = lastHalf();
    return h && h->isBiteComplete();
}

// ---- create functions ---------------------------------------------------------------------

QKZ_MPEGPCMBiteSrcHndle createSilentPCMBiteSrc(int samplesPerBite, float sampleRate, int channels, const TimeCode& in,
                                               const TimeCode& out, const QKZ_TCFrameRate& conversionRate) {
    // If the object can't be allocated, the handle wraps null instead of an exception leaving the
    // function, so callers test isValid() first.
    QKZ_SilentPCMBiteSrcHndle h(
        new (std::nothrow) QKZ_SilentPCMBiteSrc(samplesPerBite, sampleRate, channels, in, out, conversionRate));
    return h;
}

QKZ_MPEGPCMBiteSrcHndle createFadeInPCMBiteSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                               float frameRate) {
    FadeInPCMBiteSrcHndle h(new (std::nothrow) FadeInPCMBiteSrc(fileName, in, out, frameRate));
    return h;
}

QKZ_MPEGPCMBiteSrcHndle createFadeOutPCMBiteSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                                float frameRate) {
    FadeOutPCMBiteSrcHndle h(new (std::nothrow) FadeOutPCMBiteSrc(fileName, in, out, frameRate));
    return h;
}

QKZ_TransPCMBiteSrcHndle createTransPCMBiteSrc(const std::string& fileName1, const TimeCode& in1, const TimeCode& out1,
                                               const std::string& fileName2, const TimeCode& in2, const TimeCode& out2,
                                               const QKZ_TCFrameRate& conversionRate, bool continuousAudio) {
    return QKZ_TransPCMBiteSrcHndle(new (std::nothrow) QKZ_TransPCMBiteSrc(fileName1, in1, out1, fileName2, in2, out2,
                                                                           conversionRate, continuousAudio));
}
