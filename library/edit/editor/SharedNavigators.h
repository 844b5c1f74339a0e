// The navigators of one run's source files, one for each file and shared by every copied video
// segment of it: a navigator opens its own stream, probes the file at five places and learns
// where its GOPs lie, which every segment of a long list would otherwise do again (and keep).
#pragma once

#include <map>
#include <string>

#include "decode/mpeg/navigate/NavigatorHndle.h"

class QKZ_VideoSegmentSrc;

namespace qkz_editor {

class SharedNavigators {
public:
    // Before the source's warm-up: gives it the navigator already made for its file, if any
    // that still answers.
    void lend(QKZ_VideoSegmentSrc& source);
    // After a warm-up that succeeded: keeps the navigator the source made (a frame-accurate
    // cut hands its own to its frame decoder) for the next segments of its file.
    void keep(const QKZ_VideoSegmentSrc& source);
    // Lets every navigator go (their streams and files with them).
    void clear() { byFile.clear(); }

private:
    std::map<std::string, QKZ_VidNavHndle> byFile;  // by the name the sources open
};

}  // namespace qkz_editor
