// The program-wide values of the front end that the program's start fills and the task
// drivers read: names, task, log stream, progress bar, install folder and option settings.
#pragma once

#include "app/Options.h"
#include "app/ProgressBar.h"

#include <fstream>
#include <memory>
#include <ostream>
#include <string>

class QKZ_EDL;

enum QKZ_Task { QKZ_TASK_NONE = 0, QKZ_TASK_EDIT = 1, QKZ_TASK_DUMP = 2, QKZ_TASK_SCD = 3, QKZ_TASK_STREAM = 4 };
enum QKZ_ImageKind { QKZ_IMAGE_JPEG = 0, QKZ_IMAGE_TIFF = 1, QKZ_IMAGE_BMP = 2 };

struct QKZ_FrontEnd {
    std::string programName = "vantro";
    std::string sourceName;
    std::string destinationName;
    int task = QKZ_TASK_NONE;
    int imageKind = QKZ_IMAGE_JPEG;
    std::ostream* log = nullptr;             // the /log file or standard output (null: standard output)
    std::unique_ptr<std::ofstream> logFile;  // owned /log stream
    std::unique_ptr<ProgressBar> progress;   // the bar a task driver made, or null
    std::string installFolder;
    CommandLineSettings settings;
    // The task wrote its output but fell short of what was asked (a secondary output that could
    // not be written, fewer pictures than the range): the output stays and the exit code is 1.
    bool keptOutputFailed = false;

    std::ostream& logStream();
};

// The one front end of the process.
QKZ_FrontEnd& frontEnd();

namespace qkz_front {

// Replaces entry `index` of the list, a cut, by a cut of the same file, mode, rate record, IN and
// record times whose OUT is the file's end (a range asked past the end then ends with its
// source instead of being filled). The file's facts are shared, not read again. False, with the
// list unchanged and nothing left on the error stack, when the entry is no cut or the new one
// cannot be made.
bool cutToFileEnd(QKZ_EDL& list, int index);
// The same with IN moved to frame `frame` of the file (a frame number) and OUT kept.
bool cutFromFrame(QKZ_EDL& list, int index, int frame);

}  // namespace qkz_front
