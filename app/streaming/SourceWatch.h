// The source files a streaming output reads, watched while it is written: a file found shorter
// than it was when watched was cut short under the run. The writers then end the output where
// the shrink is met, keeping what they wrote, instead of filling the rest with stand-in
// pictures and silence.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernel/ErrorStack.h"

class QKZ_EDL;

class QKZ_SourceWatch {
public:
    // Remembers the size of each regular file among `files` (a pipe or a device says nothing by
    // its size and is left out); a name given twice is watched once. Replaces what was watched.
    void watch(const std::vector<std::string>& files);
    // The files the list's entries read: the name an entry's facts resolved, else its own.
    static std::vector<std::string> filesOf(QKZ_EDL& list);

    // Whether a watched file is now shorter than when it was watched (one stat a file).
    bool shrank() const;
    // After a read: true when the read pushed records (since `mark`) and a watched file has
    // shrunk, so that the read failed because of the shrink. Those records are discarded and
    // the shrink counts as met; nothing of that read should be written. False otherwise, with
    // the records left as they are.
    bool readFailedByShrink(QKZ_ErrorMark& mark);
    // Before a read: true, and the shrink counts as met, when a watched file has shrunk.
    bool stopsHere();
    // Whether the shrink was met by one of the two calls above.
    bool met() const { return shrinkMet; }

private:
    std::vector<std::pair<std::string, int64_t>> files;  // name, size when watched
    bool shrinkMet = false;
};

// What a written output that ended at a shrunk source reports: the pictures asked and written.
struct QKZ_SourceShortfall {
    bool sourceShrank = false;
    int asked = 0;
    int written = 0;
};
