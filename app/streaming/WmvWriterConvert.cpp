/*
 * Merges sound and pictures into the writer in time order. An audio clock and a video clock decide
 * whose turn it is: the stream that lags goes first, and one that has run out leaves the turns to
 * the other. A turn takes a buffer from the writer, reads one item from its source, fills the
 * buffer, hands it over and releases it. Single bad items are counted and warned about while the
 * run goes on, but a failed allocation ends it. File sizes noted by watchSourceFiles before
 * convert let a shrunken source end the output early.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/streaming/PlanarPicture.h"
#include "app/streaming/StreamEncoder.h"
#include "app/streaming/WmvWriter.h"
#include "decode/image/DisplayImage.h"
#include "decode/mpeg/audio/PCMBite.h"
#include "kernel/ErrorStack.h"

void QKZ_WmvWriter::copyFrameBottomUp(uint8_t* destination, const uint8_t* source, int width, int height,
                                      int bytesPerPixel) {
    // Every row of the destination is written below, which clears it as well as a fill would.
    const size_t row = size_t(width) * size_t(bytesPerPixel);
    // Rows are packed without padding. With height 3, source row 0 lands on row 2, row 1 on row 1
    // and row 2 on row 0. The buffers must not overlap, since memcpy copies them.
    for (int r = 0; r < height; ++r) std::memcpy(destination + row * size_t(height - 1 - r), source + row * size_t(r), row);
}

float QKZ_WmvWriter::biteDuration() {
    QKZ_PCMBiteSrc* sound = soundSource.src();
    // The negated comparison refuses a NaN rate along with zero and negative ones, so the division
    // below is defined.
    if (!sound || !(sound->getSampleRate() > 0.0f)) return 0.0f;
    return float(sound->getSamplesPerBite()) / sound->getSampleRate();
}

namespace {

// The size of a file now; -1 when it cannot be asked.
int64_t fileSize(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

}  // namespace

void QKZ_WmvWriter::watchSourceFiles(const std::vector<std::string>& files) {
    watchedFiles.clear();
    for (const std::string& name : files) {
        bool known = false;
        for (const auto& watched : watchedFiles) known = known || watched.first == name;
        const int64_t size = fileSize(name);
        // Only regular files keep their size; a pipe or device says nothing by it.
        struct stat st {};
        // A name given twice is kept once, and a file whose size cannot be read is not watched at
        // all.
        if (!known && size >= 0 && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            watchedFiles.emplace_back(name, size);
    }
}

bool QKZ_WmvWriter::aSourceShrank() const {
    for (const auto& [name, size] : watchedFiles) {
        const int64_t now = fileSize(name);
        // A file that can no longer be asked (-1) is not taken for a shrunken one.
        if (now >= 0 && now < size) return true;
    }
    return false;
}

// Called right after a read, with a mark made before it. On true the caller must release its
// sample and leave the loop.
bool QKZ_WmvWriter::stopsAtShrunkSource(QKZ_ErrorMark& mark) {
    // A read that failed because its file was cut short under the run is the shrink itself, not
    // damage: its records go, and nothing of it (silence, a black stand-in) is written.
    if (!mark.failed() || !aSourceShrank()) return false;
    mark.discard();
    sourceShrank = true;
    return true;
}

void QKZ_WmvWriter::reportAudioProblem(int frame) {
    ++audioProblems;
    char text[160];
    // The first five problems are told one by one, the sixth brings the closing note, and later
    // ones are just counted for the total that convert reports.
    if (audioProblems <= 5) {
        // A negative status comes from a failed call of the writer; otherwise the source gave no
        // bite and there is no code to show.
        if (status < 0)
            std::snprintf(text, sizeof text, "MPEG->WMF:  encoding audio; WMFSDK status 0x%08x for audio near video frame %u",
                          unsigned(status), unsigned(frame));
        else
            std::snprintf(text, sizeof text, "Problem encountered for audio near video frame %u", unsigned(frame));
        warning = text;
        qkzWarnings().push(warning);
    } else if (audioProblems == 6) {
        warning = "Further problem with audio; no more separate warnings.  ";
        qkzWarnings().push(warning);
    }
}

void QKZ_WmvWriter::reportVideoProblem(int frame) {
    ++videoProblems;
    char text[160];
    if (videoProblems <= 10) {
        if (status < 0)
            std::snprintf(text, sizeof text, "MPEG->WMF:  encoding video; WMFSDK status 0x%08x for video frame %u",
                          unsigned(status), unsigned(frame));
        else
            std::snprintf(text, sizeof text, "Problem encountered for video frame %u", unsigned(frame));
        warning = text;
        qkzWarnings().push(warning);
    } else if (videoProblems == 11) {
        warning = "Further problem with video; no more separate warnings.  ";
        qkzWarnings().push(warning);
    }
}

bool QKZ_WmvWriter::convert(ProgressCallback callback, void* argument) {
    QKZ_PCMBiteSrc* sound = soundSource.src();
    QKZ_YbrImgSrc* pictures = pictureSource.src();
    const int totalBites = sound ? int(sound->getNumBites()) : 0;
    int audioLimit = 0;
    int videoCount = 0;
    int audioIndex = 0, videoIndex = 0;
    double audioTimeMs = 0.0, videoTimeMs = 0.0;
    const double frameRate = double(videoRecord.frameRate);
    // A rate of zero gives a frame length of 0, which switches the gap compensation in the loop
    // off.
    const double frameSeconds = frameRate > 0.0 ? 1.0 / frameRate : 0.0;
    int droppedFrames = 0;
    int audioBytes = 0;
    std::vector<int16_t> interleave;
    std::unique_ptr<QKZ_BGRImage> bgrImage;
    bool allocationFailed = false;
    const int width = pictures ? pictures->getWidth() : 0;
    const int height = pictures ? pictures->getHeight() : 0;
    const int channels = audioFormat ? audioFormat->channels : 0;

    // Set-up.
    if (ok && videoFormat) {
        videoCount = pictures->getNumFrames();
        // Fetched ahead of the loop to prove that the source delivers and to size the BGR image;
        // the loop asks for picture 0 again.
        QKZ_YbrImage* first = pictures->getImage(0);
        ok = first != nullptr;
        if (ok && !planarInput) {
            bgrImage = std::make_unique<QKZ_BGRImage>(*first, 1.0f, 0.0f, 0.5f, 0.5f);
            ok = bgrImage->pixels != nullptr && bgrImage->width == width && bgrImage->height == height;
        }
    }
    if (audioFormat && ok) {
        audioLimit = totalBites;
        const int samplesPerBite = sound->getSamplesPerBite();
        // blockAlign has to be two bytes for each channel, because the bytes are copied out of the
        // int16_t vector below. A bite of 4800 stereo samples is 4800 * 4 = 19200 bytes, or 9600
        // values.
        audioBytes = samplesPerBite * audioFormat->blockAlign;
        interleave.assign(size_t(samplesPerBite) * size_t(channels), 0);
    }
    if (ok) {
        status = writer->BeginWriting();
        ok = status >= 0;
    }
    if (callback) callback(argument, 0);

    bool failed = !ok;
    const bool compensate = sound && sound->continuousAudio;
    // At 25 pictures a second and 0.1-s bites, the first pass writes bite 0 and picture 0. The
    // clocks then stand at 100 and 40 ms, so pictures 1 and 2 follow, and at 120 ms the next bite
    // is due. The tolerance of 0.00005 ms lets equal times count as due despite rounding.
    while (!failed) {
        if (audioIndex >= audioLimit && videoIndex >= videoCount) break;
        if (!ok) {
            failed = true;
            break;
        }
        // Audio turn.
        if (audioIndex < audioLimit && (audioTimeMs - videoTimeMs < 0.00005 || videoIndex >= videoCount)) {
            INSSBuffer* sample = nullptr;
            uint8_t* buffer = nullptr;
            uint32_t length = 0;
            status = writer->AllocateSample(uint32_t(audioBytes), &sample);
            ok = status >= 0;
            if (ok) {
                status = sample->GetBufferAndLength(&buffer, &length);
                ok = status >= 0;
            }
            // Failing to get a buffer is fatal, unlike a bad bite: the flag ends the loop below
            // instead of reporting a problem and going on.
            if (!ok) allocationFailed = true;
            QKZ_ErrorMark mark;
            QKZ_PCMBite* bite = nullptr;
            if (ok) {
                bite = sound->getPCMBite(audioIndex);
                ok = bite != nullptr;
            }
            if (stopsAtShrunkSource(mark)) {
                if (sample) sample->Release();
                break;
            }
            if (ok) {
                // A bite whose read failed becomes silence of the same length, which keeps the
                // sound in step with the pictures.
                if (mark.failed()) {
                    std::memset(buffer, 0, size_t(audioBytes));
                } else {
                    const int samples = sound->getSamplesPerBite();
                    for (int i = 0; i < samples; ++i) {
                        interleave[size_t(i) * size_t(channels)] = bite->channelSamples[0][i];
                        if (channels == 2) interleave[size_t(i) * 2 + 1] = bite->channelSamples[1][i];
                    }
                    std::memcpy(buffer, interleave.data(), size_t(audioBytes));
                }
            }
            // The writer takes times in units of 100 ns, 10000 to a millisecond: 100 ms becomes
            // 1000000.
            const int64_t time = int64_t(audioTimeMs * 10000.0);
            if (ok) {
                status = writer->WriteSample(audioInput, time, 0, sample);
                ok = status >= 0;
            }
            if (allocationFailed) {
                if (sample) sample->Release();
                failed = true;
                break;
            }
            if (!ok) reportAudioProblem(videoIndex);
            audioTimeMs += double(biteDuration()) * 1000.0;
            ++audioIndex;
            // A failed allocation has already left the loop, so sample is set here. Resetting ok
            // afterwards lets the run go on past a bad bite.
            sample->Release();
            ok = true;
        }
        if (!ok) {
            failed = true;
            break;
        }
        // Video turn.
        if (videoIndex < videoCount && (videoTimeMs - audioTimeMs < 0.00005 || audioIndex >= audioLimit)) {
            // A source cut short under the run ends the output with the pictures made so far
            // (the sound up to them is written): what follows would be stand-ins.
            if (aSourceShrank()) {
                sourceShrank = true;
                break;
            }
            INSSBuffer* sample = nullptr;
            uint8_t* buffer = nullptr;
            uint32_t length = 0;
            status = writer->AllocateSample(frameBytes, &sample);
            ok = status >= 0;
            if (ok) {
                status = sample->GetBufferAndLength(&buffer, &length);
                ok = status >= 0;
            }
            if (!ok) allocationFailed = true;
            QKZ_ErrorMark mark;
            QKZ_YbrImage* picture = ok ? pictures->getImage(videoIndex) : nullptr;
            ok = ok && picture != nullptr;
            if (stopsAtShrunkSource(mark)) {
                if (sample) sample->Release();
                break;
            }
            if (ok) {
                if (planarInput) {
                    // Decoded planes go as they are; an undecodable or short picture is black.
                    if (mark.failed() || !qkz_stream::copyToI420(*picture, width, height, buffer))
                        qkz_stream::blackI420(buffer, width, height);
                } else if (mark.failed()) {
                    std::memset(buffer, 0, frameBytes);
                } else {
                    bgrImage->fromYbr(*picture, 0.5f, 0.5f);
                    copyFrameBottomUp(buffer, bgrImage->pixels, width, height, 3);
                }
            }
            const int64_t time = int64_t(videoTimeMs * 10000.0);
            if (ok) {
                status = writer->WriteSample(videoInput, time, 0, sample);
                ok = status >= 0;
            }
            if (allocationFailed) {
                if (sample) sample->Release();
                failed = true;
                break;
            }
            if (!ok) reportVideoProblem(videoIndex);
            if (compensate) {
                // Time skipped in the sound is made up by leaving out whole pictures. At 25
                // pictures a second a frame is 3600 ticks; a gap of 9000 is 2.5 frames, so two are
                // dropped, and the remaining 1800 ticks stay in skippedTicks for a later turn.
                const int64_t gap = sound->skippedTicks;
                const int64_t frameTicks = int64_t(frameSeconds * 90000.0);
                if (frameTicks > 0 && gap >= frameTicks) {
                    const int n = int((double(gap) / 90000.0) / frameSeconds);
                    droppedFrames += n;
                    videoIndex += n;
                    const double bite = double(biteDuration());
                    // The sound is shortened to match the dropped pictures, worked out from their
                    // sum so that rounding does not add up. Six frames at 25 a second are 0.24 s,
                    // thus two bites of 0.1 s fewer.
                    if (bite > 0.0) audioLimit = totalBites - int(double(droppedFrames) * frameSeconds / bite);
                    sound->skippedTicks -= int64_t(double(n) * frameSeconds * 90000.0);
                }
            }
            ++videoIndex;
            // Leaving the dropped frames out keeps the output times without a hole: after picture
            // 0 and two drops the index is 3 and the clock 40 ms.
            videoTimeMs = double(videoIndex - droppedFrames) / frameRate * 1000.0;
            sample->Release();
            ok = true;
            // A stop by the callback leaves failed unset, so EndWriting still runs. The count
            // passed includes dropped frames.
            if (callback && videoIndex % 10 == 0 && callback(argument, videoIndex) != 0) break;
        }
        if (!ok) failed = true;
    }

    picturesAsked = videoCount;
    picturesWritten = videoIndex - droppedFrames;
    // Ending.
    if (!failed) {
        interleave.clear();
        bgrImage.reset();
        status = writer->EndWriting();
        ok = status >= 0;
    } else {
        ok = false;
    }
    char text[160];
    if (audioProblems > 0) {
        std::snprintf(text, sizeof text, "Total number of audio problems = %u", audioProblems);
        qkzWarnings().push(text);
    }
    if (videoProblems > 0) {
        std::snprintf(text, sizeof text, "Total number of problem video frames = %u", videoProblems);
        qkzWarnings().push(text);
    }
    if (compensate && droppedFrames > 0) {
        std::snprintf(text, sizeof text, "Source had audio gaps; %d video frames dropped to deliver continuous audio.",
                      droppedFrames);
        qkzWarnings().push(text);
    }
    if (!ok) {
        if (allocationFailed) qkzErrors().push("MPEG->WMF:  check memory allocation");
        pushMessage("MPEG->WMF:  check conversion" + statusSuffix());
    }
    return ok;
}
