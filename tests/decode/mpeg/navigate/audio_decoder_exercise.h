// An audio frame decoder over arbitrary bytes, through an in-memory filler: every frame in
// sequence with its PCM, then seeded random requests by time and by step. Shared by the seeded
// mutation test and the libFuzzer target (no test framework here). Requests by time come
// after the sequential pass: a time can name an earlier frame, which would restart it.
#pragma once

#include "decode/mpeg/audio/MpaRdBS.h"
#include "decode/mpeg/navigate/AudBSDecoder.h"
#include "decode/mpeg/navigate/AudNavigator.h"
#include "kernel/ErrorStack.h"
#include "support/PktExercise.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vantro::test {

// False when a delivered frame lies outside the input or a bite is not the frame's size.
// frames, when given, counts the frames delivered in sequence. Leaves the error and warning
// stacks as it found them.
inline bool exerciseAudioDecoder(const uint8_t* data, size_t size, const std::string& name, uint32_t seed,
                                 int64_t* frames = nullptr) {
    const int errorDepth = qkzErrors().size();
    const int warningDepth = qkzWarnings().size();
    bool ok = true;
    {
        MemFiller filler(std::vector<uint8_t>(data, data + size), name);
        QKZ_MpaRdBS bs(&filler, QKZ_STREAM_AUDIO);
        QKZ_NavigatorHndle handle;
        static_cast<QKZ_AudNavHndle&>(handle) = QKZ_AudNavHndle::create(&bs);
        QKZ_AudBSDecoder decoder(&bs, handle);
        auto check = [&](CachedAudioFrame* f, QKZ_PCMBite* b) {
            if (f && (f->offset.position() < 0 || f->offset.position() >= int64_t(size))) ok = false;
            if (b && f && b->samplesPerChannel != (f->layer == QKZ_AUDIO_LAYER_I ? 384 : 1152)) ok = false;
        };
        for (int n = 0; n < 100000; ++n) {
            QKZ_PCMBite* bite = decoder.getNextPCMBite(1);
            if (!bite) break;
            if (frames) ++*frames;
            if (bite->samplesPerChannel != 384 && bite->samplesPerChannel != 1152) ok = false;
            CachedAudioFrame* f = decoder.getNextAudioFrame(1);
            if (!f) break;
            if (frames) ++*frames;
            QKZ_PCMBite* b = f->audioLayer ? f->audioLayer->reconPCMBite(decoder.synthesisFilter, nullptr) : nullptr;
            check(f, b);
        }
        std::mt19937 rng(seed);
        QKZ_AudNavigator* nav = handle.getAudNavigator();
        const int64_t first = nav ? nav->getAudioFirstPTS().ticks : 0;
        std::uniform_int_distribution<int64_t> time(first - 9000, first + 900000);
        std::uniform_int_distribution<int> step(-1, 4);
        for (int i = 0; i < 16; ++i) {
            CachedAudioFrame* f = decoder.getAudioFrame(QKZ_TimeStamp(time(rng)));
            check(f, f && f->audioLayer ? f->audioLayer->pcmBite.get() : nullptr);
            const int s = step(rng);
            QKZ_PCMBite* b = decoder.getNextPCMBite(s);
            if (b && (b->samplesPerChannel != 384 && b->samplesPerChannel != 1152)) ok = false;
        }
    }
    qkzErrors().truncate(errorDepth);
    qkzWarnings().truncate(warningDepth);
    return ok;
}

}  // namespace vantro::test
