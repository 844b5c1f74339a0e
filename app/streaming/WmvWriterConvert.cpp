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
    for (int r = 0; r < height; ++r) std::memcpy(destination + row * size_t(height - 1 - r), source + row * size_t(r), row);
}

float QKZ_WmvWriter::biteDuration() {
    QKZ_PCMBiteSrc* sound = soundSource.src();
    if (!sound || !(sound->getSampleRate() > 0.0f)) return 0.0f;
    return float(sound->getSamplesPerBite()) / sound->getSampleRate();
}

void QKZ_WmvWriter::watchSourceFiles(const std::vector<std::string>& files) { sources.watch(files); }

void QKZ_WmvWriter::reportAudioProblem(int frame) {
    ++audioProblems;
    char text[160];
    if (audioProblems <= 5) {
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

// One run of convert: its sources, where each line stands, and the buffers it fills.
struct QKZ_WmvWriter::ConvertRun {
    QKZ_PCMBiteSrc* sound = nullptr;
    QKZ_YbrImgSrc* pictures = nullptr;
    int totalBites = 0;
    int audioLimit = 0;
    int videoCount = 0;
    int audioIndex = 0, videoIndex = 0;
    double audioTimeMs = 0.0, videoTimeMs = 0.0;
    double frameRate = 0.0;
    double frameSeconds = 0.0;
    int droppedFrames = 0;
    int audioBytes = 0;
    std::vector<int16_t> interleave;
    std::unique_ptr<QKZ_BGRImage> bgrImage;
    bool allocationFailed = false;
    int width = 0, height = 0, channels = 0;
    bool compensate = false;  // pictures are dropped where the sound skipped a gap
};

bool QKZ_WmvWriter::convert(ProgressCallback callback, void* argument) {
    ConvertRun run;
    run.sound = soundSource.src();
    run.pictures = pictureSource.src();
    run.totalBites = run.sound ? int(run.sound->getNumBites()) : 0;
    run.frameRate = double(videoRecord.frameRate);
    run.frameSeconds = run.frameRate > 0.0 ? 1.0 / run.frameRate : 0.0;
    run.width = run.pictures ? run.pictures->getWidth() : 0;
    run.height = run.pictures ? run.pictures->getHeight() : 0;
    run.channels = audioFormat ? audioFormat->channels : 0;
    beginConvert(run);
    if (callback) callback(argument, 0);

    bool failed = !ok;
    run.compensate = run.sound && run.sound->continuousAudio;
    while (!failed) {
        if (run.audioIndex >= run.audioLimit && run.videoIndex >= run.videoCount) break;
        if (!ok) {
            failed = true;
            break;
        }
        if (run.audioIndex < run.audioLimit &&
            (run.audioTimeMs - run.videoTimeMs < 0.00005 || run.videoIndex >= run.videoCount)) {
            const Turn turn = writeAudioTurn(run);
            if (turn == Turn::kFailed) {
                failed = true;
                break;
            }
            if (turn == Turn::kStop) break;
        }
        if (!ok) {
            failed = true;
            break;
        }
        if (run.videoIndex < run.videoCount &&
            (run.videoTimeMs - run.audioTimeMs < 0.00005 || run.audioIndex >= run.audioLimit)) {
            const Turn turn = writeVideoTurn(run, callback, argument);
            if (turn == Turn::kFailed) {
                failed = true;
                break;
            }
            if (turn == Turn::kStop) break;
        }
        if (!ok) failed = true;
    }

    picturesAsked = run.videoCount;
    picturesWritten = run.videoIndex - run.droppedFrames;
    return endConvert(run, failed);
}

void QKZ_WmvWriter::beginConvert(ConvertRun& run) {
    if (ok && videoFormat) {
        run.videoCount = run.pictures->getNumFrames();
        QKZ_YbrImage* first = run.pictures->getImage(0);
        ok = first != nullptr;
        if (ok && !planarInput) {
            run.bgrImage = std::make_unique<QKZ_BGRImage>(*first, 1.0f, 0.0f, 0.5f, 0.5f);
            ok = run.bgrImage->pixels != nullptr && run.bgrImage->width == run.width &&
                 run.bgrImage->height == run.height;
        }
    }
    if (audioFormat && ok) {
        run.audioLimit = run.totalBites;
        const int samplesPerBite = run.sound->getSamplesPerBite();
        run.audioBytes = samplesPerBite * audioFormat->blockAlign;
        run.interleave.assign(size_t(samplesPerBite) * size_t(run.channels), 0);
    }
    if (ok) {
        status = writer->BeginWriting();
        ok = status >= 0;
    }
}

uint8_t* QKZ_WmvWriter::allocateSample(ConvertRun& run, uint32_t bytes, INSSBuffer*& sample) {
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    status = writer->AllocateSample(bytes, &sample);
    ok = status >= 0;
    if (ok) {
        status = sample->GetBufferAndLength(&buffer, &length);
        ok = status >= 0;
    }
    if (!ok) run.allocationFailed = true;
    return buffer;
}

void QKZ_WmvWriter::writeSample(uint32_t input, double timeMs, INSSBuffer* sample) {
    const int64_t time = int64_t(timeMs * 10000.0);
    if (ok) {
        status = writer->WriteSample(input, time, 0, sample);
        ok = status >= 0;
    }
}

QKZ_WmvWriter::Turn QKZ_WmvWriter::writeAudioTurn(ConvertRun& run) {
    INSSBuffer* sample = nullptr;
    uint8_t* buffer = allocateSample(run, uint32_t(run.audioBytes), sample);
    QKZ_ErrorMark mark;
    QKZ_PCMBite* bite = nullptr;
    if (ok) {
        bite = run.sound->getPCMBite(run.audioIndex);
        ok = bite != nullptr;
    }
    if (sources.readFailedByShrink(mark)) {
        if (sample) sample->Release();
        return Turn::kStop;
    }
    if (ok) {
        if (mark.failed()) {
            std::memset(buffer, 0, size_t(run.audioBytes));
        } else {
            const int samples = run.sound->getSamplesPerBite();
            for (int i = 0; i < samples; ++i) {
                run.interleave[size_t(i) * size_t(run.channels)] = bite->channelSamples[0][i];
                if (run.channels == 2) run.interleave[size_t(i) * 2 + 1] = bite->channelSamples[1][i];
            }
            std::memcpy(buffer, run.interleave.data(), size_t(run.audioBytes));
        }
    }
    writeSample(audioInput, run.audioTimeMs, sample);
    if (run.allocationFailed) {
        if (sample) sample->Release();
        return Turn::kFailed;
    }
    if (!ok) reportAudioProblem(run.videoIndex);
    run.audioTimeMs += double(biteDuration()) * 1000.0;
    ++run.audioIndex;
    sample->Release();
    ok = true;
    return Turn::kNext;
}

QKZ_WmvWriter::Turn QKZ_WmvWriter::writeVideoTurn(ConvertRun& run, ProgressCallback callback, void* argument) {
    // A source cut short under the run ends the output with the pictures made so far (the
    // sound up to them is written): what follows would be stand-ins.
    if (sources.stopsHere()) return Turn::kStop;
    INSSBuffer* sample = nullptr;
    uint8_t* buffer = allocateSample(run, frameBytes, sample);
    QKZ_ErrorMark mark;
    QKZ_YbrImage* picture = ok ? run.pictures->getImage(run.videoIndex) : nullptr;
    ok = ok && picture != nullptr;
    if (sources.readFailedByShrink(mark)) {
        if (sample) sample->Release();
        return Turn::kStop;
    }
    if (ok) {
        if (planarInput) {
            // Decoded planes go as they are; an undecodable or short picture is black.
            if (mark.failed() || !qkz_stream::copyToI420(*picture, run.width, run.height, buffer))
                qkz_stream::blackI420(buffer, run.width, run.height);
        } else if (mark.failed()) {
            std::memset(buffer, 0, frameBytes);
        } else {
            run.bgrImage->fromYbr(*picture, 0.5f, 0.5f);
            copyFrameBottomUp(buffer, run.bgrImage->pixels, run.width, run.height, 3);
        }
    }
    writeSample(videoInput, run.videoTimeMs, sample);
    if (run.allocationFailed) {
        if (sample) sample->Release();
        return Turn::kFailed;
    }
    if (!ok) reportVideoProblem(run.videoIndex);
    if (run.compensate) dropForSoundGap(run);
    ++run.videoIndex;
    run.videoTimeMs = double(run.videoIndex - run.droppedFrames) / run.frameRate * 1000.0;
    sample->Release();
    ok = true;
    if (callback && run.videoIndex % 10 == 0 && callback(argument, run.videoIndex) != 0) return Turn::kStop;
    return Turn::kNext;
}

void QKZ_WmvWriter::dropForSoundGap(ConvertRun& run) {
    const int64_t gap = run.sound->skippedTicks;
    const int64_t frameTicks = int64_t(run.frameSeconds * 90000.0);
    if (frameTicks > 0 && gap >= frameTicks) {
        const int n = int((double(gap) / 90000.0) / run.frameSeconds);
        run.droppedFrames += n;
        run.videoIndex += n;
        const double bite = double(biteDuration());
        if (bite > 0.0) run.audioLimit = run.totalBites - int(double(run.droppedFrames) * run.frameSeconds / bite);
        run.sound->skippedTicks -= int64_t(double(n) * run.frameSeconds * 90000.0);
    }
}

bool QKZ_WmvWriter::endConvert(ConvertRun& run, bool failed) {
    if (!failed) {
        run.interleave.clear();
        run.bgrImage.reset();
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
    if (run.compensate && run.droppedFrames > 0) {
        std::snprintf(text, sizeof text, "Source had audio gaps; %d video frames dropped to deliver continuous audio.",
                      run.droppedFrames);
        qkzWarnings().push(text);
    }
    if (!ok) {
        if (run.allocationFailed) qkzErrors().push("MPEG->WMF:  check memory allocation");
        pushMessage("MPEG->WMF:  check conversion" + statusSuffix());
    }
    return ok;
}
