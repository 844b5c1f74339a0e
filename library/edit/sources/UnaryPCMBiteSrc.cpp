/*
 * Delivers the sound of one time range of an MPEG file as bites of a fixed sample count. Opening a
 * file gathers its streams, navigator, decoder and time origin; init then turns the range into
 * 33-bit 90 kHz stamps and a sample count. A request for a bite either seeks or, for the next one
 * in sequence, goes on from the frame in hand. Both ways share the fill position, the pending
 * silence, the range position and the last frame's stamp, which a seek resets. The lead-in has to
 * be set before the first bite, because sequential bites do not look at it again.
 */
#include "edit/sources/UnaryPCMBiteSrc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/audio/PCMBite.h"
#include "decode/mpeg/navigate/AudBSDecoder.h"
#include "decode/mpeg/navigate/AudNavigator.h"
#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/video/VidInfo.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"
#include "kernel/TimeStamp.h"

namespace qkz_snd {

namespace {

// num / den of the eight MPEG frame_rate_code rates.
constexpr int64_t kCodeNum[8] = {24000, 24, 25, 30000, 30, 50, 60000, 60};
// Paired with kCodeNum by index, code - 1: code 4 is 30000 / 1001.
constexpr int64_t kCodeDen[8] = {1001, 1, 1, 1001, 1, 1, 1001, 1};

}  // namespace

// Adding half of c to the magnitude and restoring the sign afterwards keeps rounding symmetric: -3
// x 1 / 2 gives -((3 + 1) / 2) = -2, as 3 x 1 / 2 gives 2.
int64_t mulDivRound(int64_t a, int64_t b, int64_t c) {
    if (c <= 0) return 0;
    const __int128 p = static_cast<__int128>(a) * b;
    const __int128 h = c / 2;
    return static_cast<int64_t>(p >= 0 ? (p + h) / c : -((-p + h) / c));
}

// Starts from the nearest table entry and multiplies in its extension factors, (n + 1) / (d + 1).
// Each early return leaves num at 0, which sends the conversions below to floating point.
ExactRate exactRate(double rate) {
    ExactRate r;
    r.rate = rate;
    if (!(rate > 0.0) || !std::isfinite(rate)) return r;
    const QKZ_FrameRateEntry& e = qkz_time::nearestFrameRateEntry(static_cast<float>(rate), true);
    if (e.code < 1 || e.code > 8) return r;
    const int64_t num = kCodeNum[e.code - 1] * (e.extension_n + 1);
    const int64_t den = kCodeDen[e.code - 1] * (e.extension_d + 1);
    // The nearest entry may still be far from the rate asked for; using it then would make long
    // ranges drift.
    if (std::fabs(double(num) / double(den) - rate) > 0.01) return r;
    r.num = num;
    r.den = den;
    return r;
}

// At 30000/1001 one frame is 90000 x 1001 / 30000 = 3003 ticks. Convert whole frame counts rather
// than adding up rounded single frames.
int64_t framesToTicks(int64_t frames, const ExactRate& rate) {
    if (rate.num > 0) return mulDivRound(frames, 90000 * rate.den, rate.num);
    if (!(rate.rate > 0.0)) return 0;
    return std::llround(double(frames) * 90000.0 / rate.rate);
}

// At 48000 Hz and 30000/1001 one frame is 1601.6 samples and rounds to 1602, yet five frames are
// exactly 8008, not 5 x 1602 = 8010.
int64_t framesToSamples(int64_t frames, int64_t sampleRate, const ExactRate& rate) {
    if (rate.num > 0) return mulDivRound(frames, sampleRate * rate.den, rate.num);
    if (!(rate.rate > 0.0)) return 0;
    return std::llround(double(frames) * double(sampleRate) / rate.rate);
}

int64_t ticksToSamples(int64_t ticks, int64_t sampleRate) { return mulDivRound(ticks, sampleRate, 90000); }

// The remainder of a negative number is negative in C++, so the period is added and the remainder
// taken again: -1 becomes 2^33 - 1.
int64_t fold33(int64_t t) { return ((t % kQkzTimeStampPeriod) + kQkzTimeStampPeriod) % kQkzTimeStampPeriod; }

}  // namespace qkz_snd

namespace {

const char kClass[] = "UnaryPCMBiteSrc";
constexpr int kSeekFramesEarly = 3;
// Time-stamp differences within this many ticks of one frame's duration are no gap: stamps
// are whole ticks (2351/2352 steps at 44.1 kHz).
constexpr int64_t kGapTolerance = 2;

}  // namespace

// Without a decoder and with bites at 0, only a lead-in can give this source any bites. It is
// usable only when its bite could be allocated.
QKZ_UnaryPCMBiteSrc::QKZ_UnaryPCMBiteSrc(int spb, float rate, int ch)
    : samplesPerBite(spb), sampleRate(rate), channels(ch) {
    if (spb > 0) bite.reset(new (std::nothrow) QKZ_PCMBite(2, spb, rate));
    if (bite && !bite->channelSamples[0]) bite.reset();
    if (sampleRate > 0.0f) biteTicks = spb * 90000.0 / sampleRate;
    usable = bite != nullptr;
}

namespace qkz_snd {

OpenSound::~OpenSound() {
    // The decoder reads the stream and shares the navigator: it goes first.
    decoder.reset();
    // Released here, ahead of the stream it was created over, which goes with the members
    // afterwards.
    navigator = QKZ_NavigatorHndle();
}

// Navigator and decoder each get a reader of their own on the same file. Until the end everything
// belongs to the local pointer, so each early return closes what was opened.
OpenSoundHndle openSound(const std::string& name) {
    QKZ_ErrorMark mark;
    std::unique_ptr<OpenSound> s(new (std::nothrow) OpenSound);
    if (!s) return OpenSoundHndle();
    s->fileName = name;
    s->navReader.reset(QKZ_AudRdBS::createAudRdBS(name, QKZ_STREAM_AUDIO));
    s->reader.reset(QKZ_AudRdBS::createAudRdBS(name, QKZ_STREAM_AUDIO));
    if (!s->navReader || !s->reader || mark.failed()) return OpenSoundHndle();
    // Assigns only the audio base of the navigator handle; the validity test below is qualified to
    // ask about that same base.
    static_cast<QKZ_AudNavHndle&>(s->navigator) = QKZ_AudNavHndle::create(s->navReader.get());
    if (!mark.failed() && s->navigator.QKZ_AudNavHndle::isValid())
        s->decoder.reset(new (std::nothrow) QKZ_AudBSDecoder(s->reader.get(), s->navigator));
    const bool decodable = !mark.failed() && s->decoder && s->decoder->isValid();
    // Null stands for anything that failed so far, so one test below covers both a failed set-up
    // and an unsupported layer.
    const QKZ_AudioParams* params = decodable ? &s->navigator.getAudNavigator()->getAudioParams() : nullptr;
    // Layer III and AC-3 have no PCM here. The records below may not say which file: one more
    // that does.
    if (!params || (params->format != QKZ_AUDIO_LAYER_I && params->format != QKZ_AUDIO_LAYER_II)) {
        QKZ_PUSH_ERROR_DETAIL("Unsupported audio format.", "The sound of " + name + " cannot be decoded.", kClass,
                              kClass);
        return OpenSoundHndle();
    }
    s->sampleRate = static_cast<float>(params->samplingFreq);
    s->samplesPerFrame = QKZ_MpaFrame::frameSize(*params);
    // init divides by the sampling rate and sizes bites by the frame, so neither may be zero.
    if (s->sampleRate <= 0.0f || s->samplesPerFrame <= 0) {
        QKZ_PUSH_ERROR("Unsupported audio format.", kClass, kClass);
        return OpenSoundHndle();
    }
    s->firstAudioPTS = s->navigator.getAudNavigator()->getAudioFirstPTS().ticks;
    // The time origin: the first GOP's time code sits at the first video PTS.
    QKZ_ErrorMark videoMark;
    {
        QKZ_VidInfo info;
        QKZ_VidRdBS video(*s->reader, -0xE0);
        if (!videoMark.failed() && video.getInfo(info, 0) >= 0 && !videoMark.failed() && info.frameRate > 0.0f) {
            s->firstVideoPTS = video.getFirstPTS(0).ticks;
            s->haveVideo = !videoMark.failed();
            s->videoRate = info.frameRate;
            s->gop0TimeCode = info.gop0TimeCode;
        }
    }
    // A file without video is still a usable sound: the records of the video probe are dropped,
    // and haveVideo stays false.
    videoMark.discard();
    return OpenSoundHndle(s.release());
}

}  // namespace qkz_snd

QKZ_UnaryPCMBiteSrc::QKZ_UnaryPCMBiteSrc(const std::string& name, const TimeCode& in, const TimeCode& out,
                                         float frameRate, int spb)
    : fileName(name), samplesPerBite(spb) {
    init(qkz_snd::openSound(name), in, out, frameRate);
}

QKZ_UnaryPCMBiteSrc::QKZ_UnaryPCMBiteSrc(const qkz_snd::OpenSoundHndle& opened, const TimeCode& in,
                                         const TimeCode& out, float frameRate, int spb)
    : samplesPerBite(spb) {
    if (opened.isValid()) fileName = opened->fileName;
    init(opened, in, out, frameRate);
}

// On an empty handle it returns with usable still false, and the source has 0 bites. With video,
// the first GOP's time code is subtracted from IN and OUT: at 25 frames per second, IN 01:00:10:00
// against a GOP at 01:00:00:00 is 250 frames, or 900000 ticks after the first video PTS.
void QKZ_UnaryPCMBiteSrc::init(const qkz_snd::OpenSoundHndle& opened, const TimeCode& in, const TimeCode& out,
                               float frameRate) {
    if (!opened.isValid() || !opened->decoder) return;
    // Holding the handle keeps the opened file alive for the plain decoder pointer taken next.
    sound = opened;
    decoder = sound->decoder.get();
    sampleRate = sound->sampleRate;
    samplesPerFrame = sound->samplesPerFrame;
    if (samplesPerBite < 0) samplesPerBite = samplesPerFrame;
    usable = true;
    if (samplesPerBite < samplesPerFrame) {
        QKZ_PUSH_ERROR("Can't return PCMBites of smaller size than the src MPEG", kClass, kClass);
        usable = false;
    }
    biteTicks = samplesPerBite * 90000.0 / sampleRate;
    frameTicks = samplesPerFrame * 90000.0 / sampleRate;
    if (usable) {
        bite.reset(new (std::nothrow) QKZ_PCMBite(2, samplesPerBite, sampleRate));
        if (!bite || !bite->channelSamples[0]) {
            bite.reset();
            usable = false;
        }
    }

    firstAudioPTS = sound->firstAudioPTS;
    // Without video the range counts from the first audio PTS.
    int64_t firstPTS = firstAudioPTS;
    int64_t gopFrames = 0;
    qkz_snd::ExactRate tickRate = qkz_snd::exactRate(frameRate);
    if (sound->haveVideo) {
        firstPTS = sound->firstVideoPTS;
        gopFrames = sound->gop0TimeCode.toFrames(sound->videoRate);
        tickRate = qkz_snd::exactRate(sound->videoRate);
    }
    const int64_t inFrames = in.toFrames(frameRate) - gopFrames;
    const int64_t outFrames = out.toFrames(frameRate) - gopFrames;
    startPTS = qkz_snd::fold33(firstPTS + qkz_snd::framesToTicks(inFrames, tickRate));
    endPTS = qkz_snd::fold33(firstPTS + qkz_snd::framesToTicks(outFrames, tickRate));
    // Order is judged on the frame counts, since the folded stamps can wrap between IN and OUT. A
    // reversed range gets span 0 and so no samples.
    const int64_t span = outFrames > inFrames ? timeStampDiff(endPTS, startPTS) : 0;
    rangeSamples = std::max<int64_t>(0, qkz_snd::ticksToSamples(span, static_cast<int64_t>(sampleRate)));
    // Kept as a fraction: 48000 samples in bites of 1152 are 41.67, which getNumBites rounds up to
    // 42.
    bites = double(rangeSamples) / double(samplesPerBite);
}

QKZ_UnaryPCMBiteSrc::~QKZ_UnaryPCMBiteSrc() = default;

int64_t QKZ_UnaryPCMBiteSrc::getNumBites() {
    if (!usable || samplesPerBite <= 0) return 0;
    const double x = double(leadIn) / samplesPerBite + std::max(bites, 0.0);
    if (!(x > 0.0)) return 0;
    // The small subtraction keeps a floating-point sum that lands just above a whole number from
    // adding an empty bite.
    return static_cast<int64_t>(std::ceil(x - 1e-9));
}

// Depends on what was decoded since the last seek, because skippedTicks starts again there. With
// 1152-sample bites at 48000 Hz, 2160 skipped ticks are 0.024 seconds, one bite less. The lead-in
// is not counted.
double QKZ_UnaryPCMBiteSrc::getNumBitesExact() {
    if (!usable || samplesPerBite <= 0 || !(sampleRate > 0.0f)) return 0.0;
    return std::max(bites, 0.0) - (double(skippedTicks) / 90000.0) / (samplesPerBite / double(sampleRate));
}

void QKZ_UnaryPCMBiteSrc::clearBite() {
    std::memset(bite->channelSamples[0], 0, sizeof(int16_t) * samplesPerBite);
    std::memset(bite->channelSamples[1], 0, sizeof(int16_t) * samplesPerBite);
}

// The same bite object is cleared and refilled on each successful request, so a caller must finish
// with it before asking again.
QKZ_PCMBite* QKZ_UnaryPCMBiteSrc::getPCMBite(int i) {
    biteComplete = false;
    if (i < 0 || i >= getNumBites() || !bite) return nullptr;
    clearBite();
    fillPos = 0;
    // lastIndex starts at -2, so bite 0 never passes as a successor. positioned is false after a
    // bite that was all lead-in, which forces a seek for the next one.
    if (i == lastIndex + 1 && positioned) {
        lastIndex = i;
        fillNext();
    } else {
        lastIndex = i;
        if (!seek(i)) {
            lastIndex = -2;
            return nullptr;
        }
    }
    biteComplete = fillPos >= samplesPerBite;
    // No sample position filled means the range or the data had already ended.
    return fillPos > 0 ? bite.get() : nullptr;
}

// Keeps pointers into the decoder's frame, not a copy, so the samples must be used up before the
// next decode. For a mono frame both pointers name the same channel, and the sound goes to both
// sides.
bool QKZ_UnaryPCMBiteSrc::takeFrame(QKZ_PCMBite* frame, int64_t t, int skip) {
    hand0 = hand1 = nullptr;
    handPos = handEnd = 0;
    if (!frame || !frame->channelSamples[0]) return false;
    int64_t end = std::min<int64_t>(samplesPerFrame, frame->samplesPerChannel);
    const int64_t toOut = timeStampDiff(endPTS, t);
    if (toOut <= 0) return false;
    end = std::min(end, qkz_snd::ticksToSamples(toOut, static_cast<int64_t>(sampleRate)));
    // Never more than what is left of the range.
    end = std::min(end, skip + std::max<int64_t>(0, rangeSamples - rangePos - pendingSilence));
    // With 1152 samples in the frame, skip 100 and 500 samples left in the range, end is 600 and
    // 500 samples are taken. Pending silence counts against the range because it is delivered
    // ahead of the frame.
    if (end <= skip) return false;
    channels = frame->numChannels;
    hand0 = frame->channelSamples[0];
    hand1 = (frame->numChannels > 1 && frame->channelSamples[1]) ? frame->channelSamples[1] : hand0;
    handPos = skip;
    handEnd = static_cast<int>(end);
    return true;
}

// Silence comes first, then the frame in hand, and only then a new decode. What a bite cannot hold
// stays in hand: a 1920-sample bite takes one 1152-sample frame and 768 samples of the next,
// leaving 384 for the following bite.
void QKZ_UnaryPCMBiteSrc::fillNext() {
    int16_t* out0 = bite->channelSamples[0];
    int16_t* out1 = bite->channelSamples[1];
    while (fillPos < samplesPerBite) {
        if (pendingSilence > 0) {
            // The bite is cleared: silence only moves the fill position.
            const int64_t n = std::min<int64_t>(pendingSilence, samplesPerBite - fillPos);
            fillPos += static_cast<int>(n);
            pendingSilence -= n;
            rangePos += n;
            continue;
        }
        if (handPos < handEnd) {
            const int n = std::min(handEnd - handPos, samplesPerBite - fillPos);
            std::memcpy(out0 + fillPos, hand0 + handPos, sizeof(int16_t) * n);
            std::memcpy(out1 + fillPos, hand1 + handPos, sizeof(int16_t) * n);
            fillPos += n;
            handPos += n;
            rangePos += n;
            continue;
        }
        if (ended || !decoder) break;
        QKZ_PCMBite* frame = decoder->getNextPCMBite(1);
        if (!frame) {
            ended = true;
            break;
        }
        ++framesDecoded;
        const int64_t t = decoder->currentPTS;
        if (timeStampDiff(endPTS, t) <= 0) {
            ended = true;
            break;
        }
        // expectedPTS holds the previous frame's stamp, -1 when there is none since the seek. At
        // 44100 Hz a frame of 1152 samples lasts 2351 ticks: a step of 2352 is within tolerance,
        // while one lost frame gives a step of about 4702, a gap of 2351 ticks or 1152 samples.
        if (expectedPTS >= 0) {
            const int64_t g = timeStampDiff(t, expectedPTS) - std::llround(frameTicks);
            if (g > kGapTolerance) {
                if (continuousAudio)
                    skippedTicks += g;
                else
                    pendingSilence = std::min(qkz_snd::ticksToSamples(g, static_cast<int64_t>(sampleRate)),
                                              std::max<int64_t>(0, rangeSamples - rangePos));
            } else if (g < -kGapTolerance) {
                // An overlap drops no samples; it only lowers the skipped time.
                skippedTicks += g;
            }
        }
        expectedPTS = t;
        if (!takeFrame(frame, t, 0)) {
            // Pending silence up to the end of the range is still delivered.
            if (pendingSilence == 0) ended = true;
        }
    }
}

// Clears everything left from the previous position, since the old frame in hand and stamp would
// otherwise leak into the new bite.
bool QKZ_UnaryPCMBiteSrc::seek(int i) {
    pendingSilence = 0;
    fillPos = 0;
    ended = false;
    positioned = false;
    hand0 = hand1 = nullptr;
    handPos = handEnd = 0;
    expectedPTS = -1;
    skippedTicks = 0;
    // Sample position of the bite's start in the range; the lead-in lies before 0.
    const int64_t pos = int64_t(i) * samplesPerBite - leadIn;
    // With a lead-in of 3000 and bites of 1920, bite 0 is all silence; bite 1 starts at -1080, so
    // its sound begins at sample 1080 of the bite.
    const int64_t lead = std::max<int64_t>(0, -pos);
    if (lead >= samplesPerBite) {
        // All lead-in: the decoder is left where it is and the next bite seeks again.
        fillPos = samplesPerBite;
        return true;
    }
    fillPos = static_cast<int>(lead);
    const int64_t from = std::max<int64_t>(pos, 0);
    rangePos = from;
    positioned = true;
    // positioned stays true here: later sequential bites reach fillNext, which stops at once
    // because ended is set.
    if (!decoder || from >= rangeSamples) {
        ended = true;
        return true;
    }
    const int64_t rate = static_cast<int64_t>(sampleRate);
    const int64_t target = qkz_snd::fold33(startPTS + qkz_snd::mulDivRound(from, 90000, rate));
    // For 1152-sample frames at 48000 Hz this is 3 x 2160 = 6480 ticks ahead of the target.
    const int64_t early = qkz_snd::fold33(target - kSeekFramesEarly * std::llround(frameTicks));
    // Nothing lies before the first frame (and a time folded below it would read as hours on).
    const int64_t seekAt = timeStampDiff(early, firstAudioPTS) < 0 ? firstAudioPTS : early;
    QKZ_PCMBite* frame = decoder->getPCMBite(QKZ_TimeStamp(seekAt));
    if (frame) ++framesDecoded;
    int64_t t = decoder->currentPTS;
    // Decodes and drops frames that end at or before the target. With the frames above, a distance
    // of 2160 ticks is 1152 samples and the frame is dropped; 2159 ticks round to 1151 and it is
    // kept. A frame that starts after the target also stops the loop.
    while (frame && qkz_snd::ticksToSamples(timeStampDiff(target, t), rate) >= samplesPerFrame) {
        frame = decoder->getNextPCMBite(1);
        if (frame) ++framesDecoded;
        t = decoder->currentPTS;
    }
    if (!frame) {
        ended = true;
        return true;
    }
    // Positive when the target lies inside the frame: 1080 ticks at 48000 Hz skip its first 576
    // samples.
    const int64_t d = timeStampDiff(target, t);
    int skip = 0;
    if (d < 0)
        // The sound starts after the target: silence up to its first frame.
        pendingSilence = std::min(qkz_snd::ticksToSamples(-d, rate), rangeSamples - from);
    else
        skip = static_cast<int>(qkz_snd::ticksToSamples(d, rate));
    // Gives fillNext the stamp from which it measures the gap to the next frame.
    expectedPTS = t;
    if (!takeFrame(frame, t, skip) && pendingSilence == 0) ended = true;
    fillNext();
    return true;
}

// A file that cannot be used still yields a source, one that reports 0 bites, so callers should
// check the count.
QKZ_UnaryPCMBiteSrcHndle createUnaryPCMBiteSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                               float frameRate, int samplesPerBite) {
    return QKZ_UnaryPCMBiteSrcHndle(
        new (std::nothrow) QKZ_UnaryPCMBiteSrc(fileName, in, out, frameRate, samplesPerBite));
}
