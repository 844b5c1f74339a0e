// Layer III over arbitrary bytes, shared by the seeded mutation test and the libFuzzer target
// (no test framework here):
// - frames: a header from the input (sync and layer forced), then per frame readSideInfo,
//   readMainData from the bytes after it, setMainDataBegin with a value of the input, and
//   writeSideInfo in both forms into a writer of exactly sideInfoLength bytes;
// - the audio frame decoder over the bytes as an elementary stream, through an in-memory
//   filler: every frame in sequence, then seeded requests by time and by step.
#pragma once

#include "decode/mpeg/audio/AudioLayerIII.h"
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

// False when a frame's side information or its writing breaks its contract. Leaves the error
// stack as it found it.
inline bool exerciseLayer3Frames(const uint8_t* data, size_t size) {
    if (size < 4) return true;
    const int errors = qkzErrors().size();
    bool ok = true;
    std::vector<uint8_t> bytes(data, data + size);
    bytes[0] = 0xFF;
    bytes[1] = uint8_t(0xF2 | (bytes[1] & 0x09));  // Layer III, either ID and protection
    {
        QKZ_MemRdBS bs(bytes.data(), uint32_t(bytes.size()));
        QKZ_MpaFrame frame;
        AudioLayerIII layer(&frame);
        for (int n = 0; n < 64; ++n) {
            if (frame.read(bs) < 0) break;
            if (frame.layer != QKZ_AUDIO_LAYER_III) continue;
            const int64_t at = bs.tell();
            const int side = layer.readSideInfo(bs);
            if (side != layer.sideInfoLength() || bs.tell() - at > side || bs.bitPos != -1) ok = false;
            {
                const int64_t here = bs.tell();
                const uint32_t rest = uint32_t(std::max<int64_t>(0, int64_t(bytes.size()) - here));
                QKZ_MemRdBS main(bytes.data() + here, rest);
                layer.readMainData(main);
                for (int gr = 0; gr < 2; ++gr)
                    for (int ch = 0; ch < 2; ++ch)
                        if (layer.zeroStart[gr][ch] < 0 || layer.zeroStart[gr][ch] > 576) ok = false;
            }
            layer.setMainDataBegin(uint32_t(bytes[size_t(at) % bytes.size()]) * 3u);
            for (bool silent : {false, true}) {
                std::vector<uint8_t> out(size_t(layer.sideInfoLength()));
                QKZ_MemWtBS wt(out.data(), uint32_t(out.size()));
                const int written = layer.writeSideInfo(wt, silent);
                if (written != layer.sideInfoLength() || wt.overflowed() || wt.bytesWritten() != out.size()) ok = false;
            }
            layer.computeCRC(true);
            qkzErrors().truncate(errors);
        }
    }
    qkzErrors().truncate(errors);
    return ok;
}

// False when a delivered frame lies outside the input or its main data broke its bounds.
// frames, when given, counts the frames delivered in sequence. Leaves the error and warning
// stacks as it found them.
inline bool exerciseLayer3Decoder(const uint8_t* data, size_t size, const std::string& name, uint32_t seed,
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
        auto check = [&](CachedAudioFrame* f) {
            if (!f) return;
            if (f->offset.position() < 0 || f->offset.position() >= int64_t(size)) ok = false;
            auto* l = dynamic_cast<AudioLayerIII*>(f->audioLayer.get());
            if (!l) return;
            for (int gr = 0; gr < 2; ++gr)
                for (int ch = 0; ch < 2; ++ch)
                    if (l->zeroStart[gr][ch] < 0 || l->zeroStart[gr][ch] > 576) ok = false;
        };
        for (int n = 0; n < 100000; ++n) {
            CachedAudioFrame* f = decoder.getNextAudioFrame(1);
            if (!f) break;
            if (frames) ++*frames;
            check(f);
        }
        std::mt19937 rng(seed);
        QKZ_AudNavigator* nav = handle.getAudNavigator();
        const int64_t first = nav ? nav->getAudioFirstPTS().ticks : 0;
        std::uniform_int_distribution<int64_t> time(first - 9000, first + 900000);
        std::uniform_int_distribution<int> step(-1, 4);
        for (int i = 0; i < 16; ++i) {
            check(decoder.getAudioFrame(QKZ_TimeStamp(time(rng))));
            check(decoder.getNextAudioFrame(step(rng)));
            decoder.getPCMBite(QKZ_TimeStamp(time(rng)));
        }
    }
    qkzErrors().truncate(errorDepth);
    qkzWarnings().truncate(warningDepth);
    return ok;
}

}  // namespace vantro::test
