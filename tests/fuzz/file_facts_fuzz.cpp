// Arbitrary bytes as a source file whose facts are gathered: written to a file of the work
// folder under a fresh name per input (sizes and stream properties are cached by name),
// named alternately as an MPEG stream and as a still, then QKZ_FileInfo::create on it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "edit/edl/FileInfo.h"
#include "fuzz_support.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint64_t serial = 0;
    ++serial;
    const std::string name =
        "facts-" + std::to_string(getpid()) + "-" + std::to_string(serial) + (serial % 2 ? ".mpg" : ".jpg");
    if (!writeFuzzInput(name, data, size)) return 0;
    { std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(name); }
    std::remove(name.c_str());
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
    return 0;
}
