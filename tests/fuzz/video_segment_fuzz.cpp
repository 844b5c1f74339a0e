// Arbitrary bytes as a video elementary stream cut GOP-accurately: the first three bytes choose
// IN, OUT (frames, a span of at most 2,000) and pass-through or re-coding at 1.5 Mbit/s; the
// whole input is the stream (bytes in front of the first start code are passed over), written
// under a fresh file name. The cut runs through the editor's video half with shared models.
// Nothing may crash or hang; a failing cut ends with records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "edit/support/VideoRun.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "fuzz_support.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int serial = 0;
    static const bool once = [] {
        QKZ_IndexNavigator::setIndexFolder("NULL");
        return true;
    }();
    (void)once;
    if (size < 4) return 0;
    const int in = data[0] % 64;
    const int out = in + 1 + int(le16(data + 1) % 2000);
    const int32_t target = (data[0] & 0x80) ? 1500000 : 0;
    const std::string name = "vs-fuzz-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".m2v";
    if (!writeFuzzInput(name, data, size)) return 0;
    const int errors = qkzErrors().size();
    const int warnings = qkzWarnings().size();
    {
        TimeCode a, b;
        a.fromFrames(in, 25.0f, false);
        b.fromFrames(out, 25.0f, false);
        QKZ_GOPAccVidSegSrcHndle src = createGOPAccVidSegSrc(name, a, b, target);
        vantro::test::runVideoSources({src.get()}, target);
    }
    std::remove(name.c_str());
    qkzErrors().truncate(errors);
    qkzWarnings().truncate(warnings);
    return 0;
}
