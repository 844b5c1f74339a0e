/*
 * Moves pictures and PCM bites from their sources to the pins, with one reusable sample buffer per
 * processor. For the sample at count, deliver has the derived class fill the buffer, stamps the
 * times, flags the last one and calls the pin; advance then moves count and startTime on. The
 * video side can skip frames to follow gaps in the sound, which changes its own count and the
 * audio processor's total. When no sample carried the end flag, finish sends a blank one, while
 * endAtShrunkSource closes a stream whose source files shrank. The constructors return early on
 * missing input and leave it to isValid to tell.
 */
#include "app/streaming/RealProcessor.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/streaming/PlanarPicture.h"
#include "app/streaming/StreamEncoder.h"
#include "decode/image/DisplayImage.h"
#include "decode/mpeg/audio/PCMBite.h"
#include "kernel/ErrorStack.h"

bool realSdkReport() { return std::getenv("QKZ_REALSDK_REPORT") != nullptr; }

// ---- Processor --------------------------------------------------------------------------------

Processor::Processor(RealSdk& s, const QKZ_PCMBiteSrcHndle& sound, MediaInputPin* p, int limit)
    : sdk(s), soundSource(sound), warningLimit(limit), pin(p) {}

Processor::~Processor() = default;

void Processor::deliver() {
    bool ok = fillBufferWithData();
    // A read stopped by a shrunk source leaves here before the problem count, so nothing is sent
    // and no warning is pushed.
    if (sources && sources->met()) return;
    ok = ok && sample->setTime(startTime, endTime());
    // total is read afresh because syncToAudio can change it between samples. If count has jumped
    // past total - 1, no sample is flagged here and finish has to send the marker.
    const bool last = count == total - 1;
    if (ok && last) {
        endOfStream = true;
        ok = sample->setSampleFlags(qkz_rm::kSampleEndOfStream);
    }
    if (ok) {
        ok = pin && pin->encodeSample(*sample) >= 0;
        // The pin refused the flagged sample, so the flag is taken back and finish will still try
        // to send a marker.
        if (!ok && last) endOfStream = false;
    }
    if (ok) {
        sentAny = true;
        sentStart = startTime;
    }
    if (!ok) reportProblem();
}

void Processor::reportProblem() {
    ++problems;
    // With a limit of 3, problems 1 to 3 get a warning each, the fourth gets the closing line and
    // later ones are only counted.
    if (problems <= warningLimit) {
        std::string text;
        if (sdk.getStatus() >= 0)
            text = "Problem encountered";
        else
            text = std::string("MPEG->REAL: encoding ") + kindText() + RealSdk::statusText(sdk.getStatus());
        text += positionText();
        text += ' ';
        text += std::to_string(count);
        qkzWarnings().push(text);
    } else if (problems == warningLimit + 1) {
        qkzWarnings().push(std::string("Further problem with ") + kindText() + ": no more separate warnings");
    }
}

// Zero bytes are silence in signed PCM and black in BGR24, but not black in I420, so
// VideoProcessor overrides this.
void Processor::blankBuffer() { std::memset(sample->buffer(), 0, sample->size()); }

void Processor::finishWith(const char* warning, const char* failure) {
    if (endOfStream || !sample || !sample->buffer()) return;
    blankBuffer();
    // Start and end are equal, so the marker claims no time of its own; after advance, startTime
    // lies just past the samples delivered.
    bool ok = sample->setSampleFlags(qkz_rm::kSampleEndOfStream) && sample->setTime(startTime, startTime);
    ok = ok && pin && pin->encodeSample(*sample) >= 0;
    if (ok) {
        endOfStream = true;
        qkzWarnings().push(warning);
    } else {
        qkzErrors().push(failure);
    }
}

MediaSample* Processor::shrinkMarker(int64_t& at) {
    at = startTime;
    if (!sample || !sample->buffer()) return nullptr;
    blankBuffer();
    return sample.get();
}

void Processor::endAtShrunkSource() {
    if (endOfStream) return;
    int64_t at = 0;
    MediaSample* last = shrinkMarker(at);
    // A null marker is treated like one the pin refuses: endOfStream stays false and the failure
    // is recorded.
    bool ok = last && last->setSampleFlags(qkz_rm::kSampleEndOfStream) && last->setTime(at, at);
    ok = ok && pin && pin->encodeSample(*last) >= 0;
    if (ok) endOfStream = true;
    else qkzErrors().push(endFailure());
}

// ---- VideoProcessor ---------------------------------------------------------------------------

VideoProcessor::VideoProcessor(RealSdk& s, const QKZ_PCMBiteSrcHndle& sound, VideoPin* p,
                               const QKZ_YbrImgSrcHndle& pictures, int limit)
    : Processor(s, sound, p, limit), pictureSource(pictures) {
    QKZ_YbrImgSrc* src = pictureSource.src();
    if (!src || !p) return;
    total = src->getNumFrames();
    frameRate = p->frameRate();
    framePeriod = frameRate > 0.0 ? 1.0 / frameRate : 0.0;
    width = src->getWidth();
    height = src->getHeight();
    if (width <= 0 || height <= 0) return;
    planar = p->planar();
    sampleBytes = uint32_t(qkz_stream::pictureBytes(
        planar ? qkz_stream::PictureFormat::kI420 : qkz_stream::PictureFormat::kBGR24, width, height));
    if (sampleBytes == 0) return;
    sample = std::make_unique<MediaSample>(sdk, sampleBytes);
    if (!sample->hasInterface()) return;
    // Reading picture 0 up front shows that the source can deliver. For BGR it also makes the
    // image that later pictures are converted into; its size must match the source's, because
    // fillBufferWithData copies height rows of width * 3 bytes from it.
    QKZ_YbrImage* first = src->getImage(0);
    if (!first) {
        qkzErrors().push("QKZ->REAL:  missing first YbrImage");
        return;
    }
    haveFirst = true;
    if (planar) return;
    bgr = std::make_unique<QKZ_BGRImage>(*first, 1.0f, 0.0f, 0.5f, 0.5f);
    if (!bgr->pixels || bgr->width != width || bgr->height != height) {
        bgr.reset();
        qkzErrors().push("QKZ->REAL:  missing first BGRImage");
    }
}

VideoProcessor::~VideoProcessor() {
    if (realSdkReport()) std::cerr << "VideoProcessor.numDroppedFrames=" << numDroppedFrames << std::endl;
}

bool VideoProcessor::isValid() const { return Processor::isValid() && haveFirst && (planar || bgr != nullptr); }

void VideoProcessor::blankBuffer() {
    if (planar) qkz_stream::blackI420(sample->buffer(), width, height);
    else Processor::blankBuffer();
}

// Worked out from the number of kept pictures instead of adding a rounded period, so rounding does
// not build up. At 25 frames per second the fourth kept picture (n = 3) starts at 120 ms.
void VideoProcessor::computeStart() {
    const int64_t n = count - numDroppedFrames;
    startTime = frameRate > 0.0 ? int64_t(double(n) * 1000.0 / frameRate) : 0;
}

// One millisecond before the next kept picture starts: at 25 frames per second the first runs from
// 0 to 39 and the second from 40 to 79.
int64_t VideoProcessor::endTime() {
    const int64_t n = count - numDroppedFrames;
    return frameRate > 0.0 ? int64_t(double(n + 1) * 1000.0 / frameRate) - 1 : 0;
}

void VideoProcessor::advance() {
    ++count;
    computeStart();
}

bool VideoProcessor::fillBufferWithData() {
    if (realSdkReport()) std::cerr << "VideoProcessor::fillBufferWithData" << std::endl;
    uint8_t* out = sample ? sample->buffer() : nullptr;
    if (!out) return false;
    // Set before the read, so that mark.failed() speaks for errors pushed by this picture alone.
    QKZ_ErrorMark mark;
    QKZ_YbrImage* picture = pictureSource.src()->getImage(int(count));
    // Tested before the null and error cases, so that a shrunk source is not also reported as a
    // decoding failure.
    if (readStoppedByShrink(mark)) return false;
    if (!picture) {
        qkzErrors().push("getYbrImage() failed");
        return false;
    }
    if (mark.failed()) {
        // An undecodable picture becomes a black frame; its records stay for the report.
        blankBuffer();
        return true;
    }
    if (planar) {
        if (!qkz_stream::copyToI420(*picture, width, height, out)) blankBuffer();
        return true;
    }
    bgr->fromYbr(*picture, 0.5f, 0.5f);
    const size_t row = size_t(width) * 3;
    // Source row 0 goes to the last output row, as the pin takes BGR24 bottom-up; with 240 rows,
    // row 0 lands in row 239.
    for (int r = 0; r < height; ++r) std::memcpy(out + row * size_t(height - 1 - r), bgr->pixels + row * size_t(r), row);
    return true;
}

// Compares the sound's gap, in 90 kHz ticks, with one frame period and drops the whole frames that
// fit. At 25 frames per second a period is 3600 ticks: a gap of 9000 drops 2 frames, takes 7200
// off skippedTicks and leaves 1800 for a later call. A gap shorter than a period drops nothing.
void VideoProcessor::syncToAudio(Processor& audio, double biteSeconds) {
    QKZ_PCMBiteSrc* sound = soundSource.src();
    const int64_t gap = sound ? sound->skippedTicks : 0;
    const int64_t period = int64_t(framePeriod * 90000.0);
    int64_t d = period - gap;
    constexpr int64_t kWrap = int64_t(1) << 33;
    if (d > 7776000000LL) d -= kWrap;
    else if (d < -7776000000LL) d += kWrap;
    if (d > 0 || period <= 0) return;
    const int64_t n = int64_t(double(gap) / (framePeriod * 90000.0));
    // Both counters rise by the same n, so count - numDroppedFrames, and with it the current start
    // time, stays as it was. The kept pictures remain evenly spaced.
    count += n;
    numDroppedFrames += n;
    // Recomputed from the full number of bites and all frames dropped so far, so repeated calls do
    // not subtract the same frames twice.
    if (sound && biteSeconds > 0.0)
        audio.total = sound->getNumBites() - int64_t(double(numDroppedFrames) * framePeriod / biteSeconds);
    if (sound) sound->skippedTicks -= int64_t(double(n) * framePeriod * 90000.0);
}

MediaSample* VideoProcessor::shrinkMarker(int64_t& at) {
    // The buffer still holds the last picture sent: again at its own time, it is no new picture.
    if (!sentAny) return Processor::shrinkMarker(at);
    // This relies on fillBufferWithData returning before it writes to the buffer when a read is
    // stopped by a shrunk source.
    at = sentStart;
    return sample && sample->buffer() ? sample.get() : nullptr;
}

void VideoProcessor::finish() {
    finishWith("The last video frame in the output may be black due to corrupt data.", endFailure());
}

// ---- AudioProcessor ---------------------------------------------------------------------------

AudioProcessor::AudioProcessor(RealSdk& s, const QKZ_PCMBiteSrcHndle& sound, AudioPin* p, int limit)
    : Processor(s, sound, p, limit) {
    QKZ_PCMBiteSrc* src = soundSource.src();
    channels = p ? p->channels() : 0;
    if (src && src->getSampleRate() > 0.0f) {
        const float perBite = float(src->getSamplesPerBite());
        // Cut to whole milliseconds for the time stamps: 1152 samples at 44100 Hz last 26.12 ms
        // and give 26. The next line keeps the fraction, which syncToAudio uses to turn dropped
        // frames into bites.
        biteMs = int64_t(perBite / src->getSampleRate() * 1000.0f);
        biteSecondsValue = double(src->getSamplesPerBite()) / double(src->getSampleRate());
    }
    audioClock = src && src->continuousAudio;
    total = src ? src->getNumBites() : 0;
    if (realSdkReport()) std::cerr << "AudioProcessor() samplesReqd=" << total << std::endl;
    if (!src || channels < 1) return;
    // Two bytes for each sample of each channel: a stereo bite of 1152 samples takes 4608 bytes.
    // pcm holds the same amount as 2304 values, so the final copy in fillBufferWithData fits both.
    sampleBytes = uint32_t(channels * src->getSamplesPerBite() * 2);
    sample = std::make_unique<MediaSample>(sdk, sampleBytes);
    pcm.assign(size_t(channels) * size_t(src->getSamplesPerBite()), 0);
    if (pcm.empty()) qkzErrors().push("QKZ->REAL:  No memory for audio buffer");
}

bool AudioProcessor::fillBufferWithData() {
    const bool trace = realSdkReport();
    if (trace) std::cerr << "AudioProcessor.fillBufferWithData: calling getPCMBite" << std::endl;
    uint8_t* out = sample ? sample->buffer() : nullptr;
    if (!out) return false;
    QKZ_PCMBiteSrc* src = soundSource.src();
    QKZ_ErrorMark mark;
    QKZ_PCMBite* bite = src->getPCMBite(int(count));
    if (readStoppedByShrink(mark)) return false;
    if (trace) std::cerr << "AudioProcessor.fillBufferWithData: bite_ptr==" << (bite ? "OK" : "BAD") << std::endl;
    if (!bite) {
        qkzErrors().push("QKZ->REAL:  getPCMBite() failed");
        return false;
    }
    // A damaged bite goes out as silence and counts as filled, so the sound after it keeps its
    // place in time.
    if (mark.failed() || !bite->channelSamples[0]) {
        std::memset(out, 0, sampleBytes);
        return true;
    }
    const int n = src->getSamplesPerBite();
    const int16_t* left = bite->channelSamples[0];
    // A source without a second channel feeds its first one to both sides of a stereo pin; a mono
    // pin gets the left channel only.
    const int16_t* right = bite->channelSamples[1] ? bite->channelSamples[1] : left;
    for (int i = 0; i < n; ++i) {
        pcm[size_t(i) * size_t(channels)] = left[i];
        if (channels == 2) pcm[size_t(i) * 2 + 1] = right[i];
    }
    std::memcpy(out, pcm.data(), sampleBytes);
    return true;
}

MediaSample* AudioProcessor::shrinkMarker(int64_t& at) {
    // One silent sample: the sound stops where the last bite sent ends.
    at = startTime;
    if (channels < 1) return nullptr;
    // A sample of its own, 4 bytes for stereo, since the reusable one would add a whole bite of
    // silence. The member keeps it alive while endAtShrunkSource uses the returned pointer.
    marker = std::make_unique<MediaSample>(sdk, uint32_t(channels) * 2);
    if (!marker->buffer()) return nullptr;
    std::memset(marker->buffer(), 0, marker->size());
    return marker.get();
}

void AudioProcessor::finish() {
    finishWith("The very end of the output may be silent due to missing/corrupt data.", endFailure());
}
