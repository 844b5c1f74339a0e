// Arbitrary bytes as a file opened by name through createAudRdBS, as a user's audio input is:
// the probe picks the container (elementary stream, program stream, VOB, VCD, transport
// stream), the factory the kind of audio, then every frame is walked and read. The last byte
// chooses the stream requested: any audio, MPEG audio 0xC0, AC-3 substream 0x80, or the first
// AC-3 substream. Each input is written to a file of its own name (the factory keeps facts
// per name), removed afterwards.
#include "decode/mpeg/audio/AC3RdBS.h"
#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/audio/MpaRdBS.h"
#include "fuzz/fuzz_support.h"
#include "kernel/ErrorStack.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned long run = 0;
    const int ids[] = {QKZ_STREAM_AUDIO, 0xC0, 0x80, QKZ_AC3RdBS::kFirstSubstream};
    const int id = ids[size > 0 ? data[size - 1] & 3 : 0];
    const std::string name = "fuzz-audio-" + std::to_string(getpid()) + "-" + std::to_string(run++) + ".bin";
    if (!writeFuzzInput(name, data, size)) return 0;
    const int errors = qkzErrors().size();
    const int warnings = qkzWarnings().size();
    {
        std::unique_ptr<QKZ_AudRdBS> bs(QKZ_AudRdBS::createAudRdBS(name, id));
        if (bs) {
            int64_t from = 0;
            for (size_t steps = 0; steps <= size + 16; ++steps) {
                const QKZ_Offset loc = bs->findNextFrame(from, QKZ_AudRdBS::kNotGiven);
                if (loc.isNull()) break;
                if (loc.position() < from || loc.position() >= int64_t(size)) __builtin_trap();
                QKZ_MpaFrame m;
                QKZ_AC3Frame a;
                QKZ_AudioFrame& f = bs->isAC3() ? static_cast<QKZ_AudioFrame&>(a) : m;
                f.read(*bs);
                (void)f.duration();
                from = loc.position() + 1;
            }
            QKZ_AudioParams params;
            bs->getAudioParams(params, 0);
            (void)bs->getLastPTS(0);
        }
    }
    std::remove(name.c_str());
    qkzErrors().truncate(errors);
    qkzWarnings().truncate(warnings);
    return 0;
}
