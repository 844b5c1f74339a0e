// Arbitrary bytes opened as a program stream (first byte even) or a transport stream (odd: the
// name ends in ".ts"; the readers still probe the bytes themselves) by
// the navigator without index file (mode 2) and by the automatic choice (mode 0), then 16
// lookups: nothing may crash or hang, and a picture location given lies on a picture start
// code. Each input is written under a name of its own from a small rotating set, so that no
// facts cached for an earlier input answer for it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/systems/MPEGProperties.h"
#include "kernel/ErrorStack.h"
#include "fuzz_support.h"

namespace {

struct Setup {
    Setup() {
        QKZ_IndexNavigator::setIndexFolder("NULL");
        QKZ_MPEGProperties::setDirectory("NULL");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    static unsigned serial = 0;
    if (size < 1 || size > (1u << 20)) return 0;
    const bool transport = data[0] & 1;
    const std::string name = "hot-fuzz-" + std::to_string(::getpid()) + "-" + std::to_string(serial++ % 256) +
                             (transport ? ".ts" : ".mpg");
    const uint8_t* body = data;
    const size_t n = size;
    if (!writeFuzzInput(name, body, n)) return 0;
    const int depth = qkzErrors().size();
    const int warnings = qkzWarnings().size();
    {
        QKZ_VidRdBS bs(name, QKZ_STREAM_VIDEO);
        for (int mode : {2, 0}) {
            QKZ_NavigatorHndle h = QKZ_Navigator::getVidNavigatorHndle(&bs, mode);
            QKZ_Navigator* nav = h.getNavigator();
            if (!nav) continue;
            for (int i = 0; i < 16; ++i) {
                const uint8_t b = n ? body[(size_t(i) * 7919) % n] : 0;
                const int frame = int(b) * (i + 1) - 2;
                switch (i % 4) {
                    case 0: {
                        const QKZ_Offset loc = nav->getPictureLocation(frame);
                        if (!loc.isNull()) {
                            const int64_t p = loc.position();
                            if (p < 3 || p >= int64_t(n) || body[p] != 0 || body[p - 1] != 1) __builtin_trap();
                        }
                        break;
                    }
                    case 1: nav->getScannedGOP(frame); break;
                    case 2: nav->getFrameAtOffset(int64_t(frame) * 97); break;
                    default: nav->getGOPFrameAtOffset(int64_t(frame) * 131); break;
                }
            }
        }
    }
    std::remove(name.c_str());
    qkzErrors().truncate(depth);
    qkzWarnings().truncate(warnings);
    return 0;
}
