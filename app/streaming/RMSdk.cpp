/*
 * Builds one table that pairs status names with 32-bit codes and answers lookups in both
 * directions from it. The names come from an included list; table() numbers them on its first call
 * and keeps the result for the life of the program. Both lookups scan from the front, so the first
 * match wins.
 */
#include "app/streaming/RMSdk.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char* const kNames[] = {
#include "app/streaming/RMStatusNames.inc"
};
constexpr int kNameCount = int(sizeof kNames / sizeof kNames[0]);

struct Entry {
    const char* name;
    RMResult value;
};

// The codes that have a value of their own elsewhere keep it; the success states (from
// PNR_S_FALSE to PNR_PROP_DELETE_PENDING) are small positive values; every other name is
// numbered in list order from 0x80040100.
const std::vector<Entry>& table() {
    static const std::vector<Entry> entries = [] {
        static const Entry fixed[] = {
            {"PNR_NOTIMPL", int32_t(0x80004001u)},      {"PNR_NOINTERFACE", int32_t(0x80004002u)},
            {"PNR_POINTER", int32_t(0x80004003u)},      {"PNR_ABORT", int32_t(0x80004004u)},
            {"PNR_FAIL", int32_t(0x80004005u)},         {"PNR_UNEXPECTED", int32_t(0x8000FFFFu)},
            {"PNR_ACCESSDENIED", int32_t(0x80070005u)}, {"PNR_HANDLE", int32_t(0x80070006u)},
            {"PNR_OUTOFMEMORY", int32_t(0x8007000Eu)},  {"PNR_INVALID_PARAMETER", int32_t(0x80070057u)},
        };
        std::vector<Entry> out;
        bool inStates = false;
        int32_t state = 1;
        uint32_t next = 0x80040100u;
        for (int i = 0; i < kNameCount; ++i) {
            const char* name = kNames[i];
            if (std::strcmp(name, "PNR_S_FALSE") == 0) inStates = true;
            RMResult value = 0;
            bool found = false;
            for (const Entry& f : fixed)
                if (std::strcmp(f.name, name) == 0) {
                    value = f.value;
                    found = true;
                }
            // Only names without a fixed value use up a number: outside the states the first gets
            // 0x80040100, the next 0x80040101. Inserting a name in the list therefore renumbers
            // the counted ones after it in its group.
            if (!found) value = inStates ? state++ : int32_t(next++);
            // Cleared after the value is taken, so the closing name still counts as a state.
            if (std::strcmp(name, "PNR_PROP_DELETE_PENDING") == 0) inStates = false;
            out.push_back({name, value});
        }
        return out;
    }();
    return entries;
}

}  // namespace

namespace qkz_rm {

RMResult statusValue(const std::string& name) {
    for (const Entry& e : table())
        if (name == e.name) return e.value;
    // 0 is also kOK, so the value alone does not tell an unknown name from success.
    return 0;
}

std::string statusName(RMResult status) {
    for (const Entry& e : table())
        if (e.value == status) return e.name;
    return {};
}

int statusCount() { return kNameCount; }

const char* statusNameAt(int i) { return i >= 0 && i < kNameCount ? kNames[i] : ""; }

}  // namespace qkz_rm
