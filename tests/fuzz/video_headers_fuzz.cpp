// Arbitrary bytes through the readers of the video headers and the user data, each element
// written back, and the same bytes taken as the text form of each element.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/mpeg/video/GOP.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/UserData.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

namespace {

template <class Element>
void readWrite(const uint8_t* data, size_t size) {
    QKZ_MemRdBS in(data, static_cast<uint32_t>(size));
    Element element;
    const int n = element.read(in);
    if (n < 0 || static_cast<size_t>(n) > size) __builtin_trap();
    std::vector<uint8_t> block(size + 1024);
    QKZ_MemWtBS out(block.data(), static_cast<uint32_t>(block.size()));
    element.write(out);
    std::string text;
    element.serialize(text);
    Element back;
    back.deserialize(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int depth = qkzErrors().size();
    readWrite<QKZ_Sequence>(data, size);
    readWrite<QKZ_GOP>(data, size);
    readWrite<QKZ_Picture>(data, size);
    {
        QKZ_MemRdBS in(data, static_cast<uint32_t>(size));
        QKZ_UserData user;
        if (user.read(in) < 0) __builtin_trap();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    QKZ_Sequence s;
    QKZ_GOP g;
    QKZ_Picture p;
    s.deserialize(text);
    g.deserialize(text);
    p.deserialize(text);
    qkzErrors().truncate(depth);
    return 0;
}
