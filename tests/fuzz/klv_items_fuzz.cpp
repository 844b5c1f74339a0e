// The KLV source's resynchronising loop over arbitrary bytes: skip to the next universal-label
// prefix one byte at a time, read an item, skip a damaged one from the byte after its key's
// start, stop at an item cut short by the end. Every step advances, and a damaged length is
// refused before any value is read, so the time stays linear in the input and no allocation
// exceeds the value limit plus the key.
#include <cstddef>
#include <cstdint>

#include "edit/klv/KLVItem.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QKZ_ErrorMark errors;
    QKZ_ErrorMark warnings(qkzWarnings());
    QKZ_KLVItem item;
    size_t pos = 0;
    while (pos < size) {
        QKZ_MemRdBS in(data + pos, uint32_t(size - pos));
        if (!isKLVKeyNext(in)) {
            ++pos;
            continue;
        }
        QKZ_ErrorMark itemWarnings(qkzWarnings());
        const int n = item.read(in);
        if (n > 0) {
            if (item.getSize() != n) __builtin_trap();
            pos += size_t(n);
        } else {
            const auto stack = qkzWarnings().threadStack();
            const bool damaged = !stack.empty() && stack.back().message == "Damaged KLV item skipped.";
            itemWarnings.discard();
            if (!damaged) break;  // cut short by the end of the input
            ++pos;
        }
    }
    errors.discard();
    warnings.discard();
    return 0;
}
