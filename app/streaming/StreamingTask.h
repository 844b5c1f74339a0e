// The start shared by the streaming tasks (".wmv", ".rm"): the list reshaped for output, the
// progress window opened with /verbose, and each entry listed on the log.
#pragma once

#include "edit/edl/EDL.h"

#include <functional>
#include <ostream>
#include <string>

namespace qkz_stream {

struct TaskStart {
    const char* caption;  // the progress window's caption
    bool verbose = false;
    bool inGiven = false;
    bool outGiven = false;
    std::ostream* log = nullptr;
    std::function<bool(const std::string& caption, int totalFrames)> openProgressWindow;
    std::function<void()> closeProgressWindow;
};

// Reshapes the list (record times, blank entries, contiguous cuts). With verbose, opens the
// window (what opening it pushed is dropped and the task goes on without it) and lists every
// entry's file and range on the log. True when the window is open.
bool startTask(QKZ_EDL& list, const TaskStart& start);

}  // namespace qkz_stream
