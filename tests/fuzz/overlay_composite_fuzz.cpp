// Fuzzes overlay compositing: the base and overlay sizes (1-64, odd ones included), both chroma
// formats, the eight words of the overlay record and the plane bytes all come from the input.
// The planes are exactly as large as the pictures' coded sizes, so any step outside them is an
// overflow the sanitizers report.
#include <cstring>

#include "decode/image/YbrImage.h"
#include "edit/sources/Overlay.h"
#include "fuzz_support.h"

namespace {
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return int32_t(v);
    }
    void fill(uint8_t* to, int64_t n) {
        for (int64_t i = 0; i < n; ++i) to[i] = byte();
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const int bw = in.byte() % 64 + 1, bh = in.byte() % 64 + 1, bf = in.byte() % 3 + 1;
    const int ow = in.byte() % 64 + 1, oh = in.byte() % 64 + 1, of = in.byte() % 3 + 1;
    QKZ_OverlayInfo info;
    const int32_t t = in.word();
    std::memcpy(&info.transparency, &t, sizeof t);
    info.position = in.word();
    info.y = in.word();
    info.cb = in.word();
    info.cr = in.word();
    info.r = in.word();
    info.g = in.word();
    info.b = in.word();
    QKZ_YbrImage base(bw, bh, bw, bh, bf);
    QKZ_YbrImage overlay(ow, oh, ow, oh, of);
    if (!base.allocFailed && !overlay.allocFailed) {
        in.fill(base.yPlane, base.lumaBytes());
        in.fill(base.cbPlane, base.chromaBytes());
        in.fill(base.crPlane, base.chromaBytes());
        in.fill(overlay.yPlane, overlay.lumaBytes());
        in.fill(overlay.cbPlane, overlay.chromaBytes());
        in.fill(overlay.crPlane, overlay.chromaBytes());
        compositeOverlay(&base, &overlay, &info);
    }
    qkzErrors().truncate(0);
    return 0;
}
