// Arbitrary bytes as a video elementary stream cut frame-accurately: the first two bytes choose
// IN and OUT (frames); the whole input is the stream (bytes in front of the first start code are
// passed over), written under a fresh file name. The cut runs
// through the editor's video half with shared models. Nothing may crash or hang; a failing cut
// ends with records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "edit/support/VideoRun.h"
#include "edit/video/FrmAccVidSegSrc.h"
#include "fuzz_support.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int serial = 0;
    static const bool once = [] {
        QKZ_IndexNavigator::setIndexFolder("NULL");
        return true;
    }();
    (void)once;
    if (size < 3) return 0;
    const int in = data[0] % 48;
    const int out = in + 1 + data[1] % 48;
    const std::string name = "fc-fuzz-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".m2v";
    if (!writeFuzzInput(name, data, size)) return 0;
    const int errors = qkzErrors().size();
    const int warnings = qkzWarnings().size();
    {
        TimeCode a, b;
        a.fromFrames(in, 25.0f, false);
        b.fromFrames(out, 25.0f, false);
        QKZ_FrmAccVidSegSrcHndle src = createFrmAccVidSegSrc(name, a, b, 0);
        vantro::test::runVideoSources({src.get()});
    }
    std::remove(name.c_str());
    qkzErrors().truncate(errors);
    qkzWarnings().truncate(warnings);
    return 0;
}
