// Arbitrary bytes as a video elementary stream under a fresh file name: the scene-change
// analyzer with all five detection flags over at most 200 frames, the nth, pan and variance
// detectors through the registry, the culling options (mindist 2, maxdist 5, black 0.5) and
// the frame list written to memory. Nothing may crash or hang; failures are records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "app/scd/ScdHostile.h"
#include "decode/mpeg/navigate/IndexNavigator.h"
#include "fuzz_support.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int serial = 0;
    static const bool once = [] {
        QKZ_IndexNavigator::setIndexFolder("NULL");
        return true;
    }();
    (void)once;
    const std::string name = "scd-fuzz-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".m2v";
    if (!writeFuzzInput(name, data, size)) return 0;
    const int errors = qkzErrors().size();
    const int warnings = qkzWarnings().size();
    vantro::test::scd::runHostile(name);
    std::remove(name.c_str());
    qkzErrors().truncate(errors);
    qkzWarnings().truncate(warnings);
    return 0;
}
