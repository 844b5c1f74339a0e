/*
 * Keeps frame entries in ascending order and prints them as text.
 */
#include "app/scd/FrameList.h"

#include <cstdio>

void QKZ_FrameList::add(const Entry& entry) {
    if (entries.empty()) {
        entries.push_back(entry);
        return;
    }
    // Searching from the back makes appending in rising order quick. An entry goes before those of
    // the same frame: a new 5 added to 3, 5, 9 lands right after the 3.
    for (size_t i = entries.size(); i-- > 0;) {
        if (entries[i].first < entry.first) {
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(i + 1), entry);
            return;
        }
    }
}

bool QKZ_FrameList::remove(int32_t frame) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first == frame) {
            entries.erase(it);
            return true;
        }
    }
    return false;
}

void QKZ_FrameList::write(std::ostream& out) const {
    out << "#TYPE=" << "FrameList" << '\n' << std::flush;
    out << "#VERSION=" << "1.0" << '\n' << std::flush;
    out << "#SRC=" << source << '\n' << std::flush;
    for (const Entry& e : entries) {
        char number[16];
        // Six is a minimum width; longer numbers print in full and still fit.
        std::snprintf(number, sizeof number, "%6d", e.first);
        out << number << ' ' << e.second << '\n' << std::flush;
    }
}
