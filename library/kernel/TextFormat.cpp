/*
 * Formats into a small stack buffer, then into a heap buffer of the exact size if that was too
 * short, with the thread's locale switched meanwhile.
 */
#include "kernel/TextFormat.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>
#include <vector>

namespace {

// The C locale, made once; formatting switches the calling thread to it for the call only.
locale_t cLocale() {
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

namespace qkz {

std::string formatC(const char* format, ...) {
    const locale_t c = cLocale();
    const locale_t previous = c != static_cast<locale_t>(0) ? uselocale(c) : static_cast<locale_t>(0);
    char small[128];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    // n excludes the terminator: 127 characters fit, 128 take the second pass. A negative n leaves
    // out empty.
    if (n >= 0 && size_t(n) < sizeof small) {
        out.assign(small, size_t(n));
    } else if (n >= 0) {
        std::vector<char> big(size_t(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        out.assign(big.data(), size_t(n));
    }
    va_end(again);
    if (previous != static_cast<locale_t>(0)) uselocale(previous);
    return out;
}

}  // namespace qkz
