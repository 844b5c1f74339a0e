// The frame list that the scene-change task writes (".cut"): display frame numbers in
// ascending order, each with a short text saying why it is there ("clip start", "CUT", "new",
// ...), and a source text. Nothing in the system reads frame lists back.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

class QKZ_FrameList {
public:
    using Entry = std::pair<int32_t, std::string>;

    // Inserts after the last entry whose frame is smaller; an entry whose frame is not after
    // the first entry's is dropped (an empty list takes anything).
    void add(const Entry& entry);
    void addFrame(int32_t frame, const std::string& text) { add(Entry(frame, text)); }
    // Erases the first entry with that frame; false when there is none.
    bool remove(int32_t frame);
    Entry getEntry(int32_t index) const { return entries[static_cast<size_t>(index)]; }
    int32_t count() const { return static_cast<int32_t>(entries.size()); }
    // "#TYPE=FrameList", "#VERSION=1.0", "#SRC=" + source, then "%6d " + text per entry; every
    // line ends with one LF and is flushed.
    void write(std::ostream& out) const;

    std::vector<Entry> entries;
    std::string source;
};
