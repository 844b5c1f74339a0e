// Arbitrary bytes as a time text, read at the common rates, start frames and player offsets:
// either exactly one record and the unset time code, or no record and a packed value whose
// fields lie within their widths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "edit/edl/EDLEntry.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    struct Rate {
        float rate;
        bool drop;
    } rates[] = {{25.0f, false}, {29.97f, true}, {23.976f, false}, {59.94f, true}};
    for (const Rate& r : rates) {
        for (int start : {0, 900000}) {
            for (float offset : {0.0f, 0.5f}) {
                const int depth = qkzErrors().size();
                const TimeCode tc = QKZ_EDLEntry::parseTimeCode(text, r.rate, r.drop, start, offset);
                const int pushed = qkzErrors().size() - depth;
                if (pushed > 0) {
                    if (pushed != 1 || tc.getValue() != TimeCode::kZero) std::abort();
                } else if (tc.getHours() > 31 || tc.getMinutes() > 63 || tc.getSeconds() > 63 || tc.getPictures() > 63) {
                    std::abort();
                }
                qkzErrors().truncate(0);
            }
        }
    }
    return 0;
}
