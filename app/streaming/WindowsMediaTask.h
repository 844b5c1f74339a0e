// The ".wmv" task: renders the whole edit decision list through the picture and sound sources,
// encodes it with the Windows Media writer into a temporary file beside the destination, has
// the indexer check its seek index, and renames it over the destination. On failure the
// destination is left as it was, the temporary file is removed, and the task's own message is
// pushed on the error stack above the records of the step that failed.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "app/streaming/WmvIndexer.h"
#include "app/streaming/WmvWriter.h"

class QKZ_EDL;

// What the task reads of the command line and of the format option.
struct QKZ_WmvTaskSettings {
    std::string destination;
    int profileNumber = 11;         // 0 to 20
    std::string customProfilePath;  // the format option's path (W0,path); empty without one
    bool verbose = false;
    std::optional<std::string> author, copyright, title;
    int clockSource = 1;            // 1 audio, 0 video
    bool inGiven = false;
    bool outGiven = false;
    std::ostream* log = nullptr;    // the log stream (the /log file or the console)
    // With verbose: the frame-count and indexing progress callbacks, and the progress window
    // (opened with a caption and a frame total; false when it could not be made).
    ProgressCallback frameProgress = nullptr;
    IndexProgressCallback indexProgress = nullptr;
    std::function<bool(const std::string& caption, int totalFrames)> openProgressWindow;
    std::function<void()> closeProgressWindow;
    // Called when the conversion completed: the window shows the whole run done.
    std::function<void()> completeProgressWindow;
    // Filled, when given, after a written output whose source file shrank under the run: the
    // output ends where the source did; the pictures asked and written.
    struct Shortfall {
        bool sourceShrank = false;
        int asked = 0;
        int written = 0;
    };
    Shortfall* shortfall = nullptr;
};

// homeFolder: the install folder that holds "prx". Failures are reported on the error stack.
void runWindowsMedia(QKZ_EDL& list, const std::string& homeFolder, const QKZ_WmvTaskSettings& settings);

// The failure report: closes the progress window, removes the temporary file (when named) and
// pushes message as a message-only record.
void streamingCleanup(const QKZ_WmvTaskSettings& settings, const std::string& temporaryFile, const std::string& message);
