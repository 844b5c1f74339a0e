// Arbitrary bytes as a video elementary stream under a fresh file name (no facts kept from an
// earlier input answer for it): an index navigator, a frame decoder with the usual pool of 10,
// 8 frames by number, 8 frames one after another and one RGB image. Frame numbers come from the
// input's last bytes. Nothing may crash or hang; failures are records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "fuzz_support.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int serial = 0;
    static const bool once = [] {
        QKZ_IndexNavigator::setIndexFolder("NULL");
        return true;
    }();
    (void)once;
    const std::string name = "fd-fuzz-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".m2v";
    if (!writeFuzzInput(name, data, size)) return 0;
    const int errors = qkzErrors().size();
    const int warnings = qkzWarnings().size();
    {
        QKZ_VidRdBS bs(name, QKZ_STREAM_VIDEO);
        QKZ_NavigatorHndle nav = QKZ_Navigator::getVidNavigatorHndle(&bs, 1);
        QKZ_VidBSDecoder dec(&bs, nav, 10);
        const int last = nav.isValid() ? nav.getVidNavigator()->getLastFrame() : -1;
        const int span = last + 3 > 1 ? last + 3 : 1;
        uint32_t pick = size >= 4 ? le32(data + size - 4) : 7u;
        for (int i = 0; i < 8; ++i) {
            pick = pick * 1103515245u + 12345u;
            dec.getYbrImage(int(pick % uint32_t(span)) - 1);
        }
        for (int i = 0; i < 8; ++i) dec.getNextYbrImage(1);
        dec.getRGBImage(int(pick % uint32_t(span)), 0.5f);
    }
    std::remove(name.c_str());
    qkzErrors().truncate(errors);
    qkzWarnings().truncate(warnings);
    return 0;
}
