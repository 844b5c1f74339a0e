#include "app/streaming/SourceWatch.h"

#include <sys/stat.h>

#include "edit/edl/EDL.h"
#include "edit/edl/EDLEntry.h"

namespace {

// The size of a regular file now; -1 when it cannot be asked or the name is no regular file.
int64_t regularFileSize(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return int64_t(st.st_size);
}

}  // namespace

void QKZ_SourceWatch::watch(const std::vector<std::string>& names) {
    files.clear();
    shrinkMet = false;
    for (const std::string& name : names) {
        bool known = false;
        for (const auto& watched : files) known = known || watched.first == name;
        const int64_t size = regularFileSize(name);
        if (!known && size >= 0) files.emplace_back(name, size);
    }
}

std::vector<std::string> QKZ_SourceWatch::filesOf(QKZ_EDL& list) {
    std::vector<std::string> names;
    for (int i = 0; i < list.getNumEntries(); ++i) {
        const QKZ_EDLEntry* entry = list.getEntry(i);
        if (entry == nullptr) continue;
        names.push_back(entry->facts && !entry->facts->resolvedName.empty() ? entry->facts->resolvedName
                                                                            : entry->fileName);
    }
    return names;
}

bool QKZ_SourceWatch::shrank() const {
    for (const auto& [name, size] : files) {
        struct stat st {};
        if (::stat(name.c_str(), &st) == 0 && int64_t(st.st_size) < size) return true;
    }
    return false;
}

bool QKZ_SourceWatch::readFailedByShrink(QKZ_ErrorMark& mark) {
    // A read that failed because its file was cut short under the run is the shrink itself, not
    // damage: its records go.
    if (!mark.failed() || !shrank()) return false;
    mark.discard();
    shrinkMet = true;
    return true;
}

bool QKZ_SourceWatch::stopsHere() {
    if (!shrinkMet && shrank()) shrinkMet = true;
    return shrinkMet;
}
