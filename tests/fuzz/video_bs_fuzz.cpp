// Arbitrary bytes as the video of a source: the probe picks the container, then the video bit
// stream answers its parameters, its picture count and the time facts of both ends (the
// end-of-stream search scans back from the end of the data). A filler in memory with a fresh
// name per input, so nothing comes from the cached facts of an earlier input.
#include "support/PktExercise.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/ErrorStack.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned long run = 0;
    const int errors = qkzErrors().size();
    const int warnings = qkzWarnings().size();
    {
        vantro::test::MemFiller filler(std::vector<uint8_t>(data, data + size), "mem:video-fuzz-" + std::to_string(run++));
        QKZ_VidRdBS bs(&filler, QKZ_STREAM_VIDEO);
        if (bs.getRd()) {
            QKZ_VidInfo info;
            bs.getInfo(info, 0);
            bs.countPictures();
            bs.getFirstPTS(0);
            bs.getLastPTS(0);
            bs.getMuxRate();
            bs.getLastTimeCode();
            int pictures = 0;
            bs.countFramesInRange(0, 0, pictures, true);
        }
    }
    qkzErrors().truncate(errors);
    qkzWarnings().truncate(warnings);
    return 0;
}
