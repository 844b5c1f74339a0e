#include "app/streaming/StreamingTask.h"

#include "app/streaming/AvLibs.h"

#include "edit/edl/EDLEntry.h"
#include "kernel/ErrorStack.h"

namespace qkz_stream {

bool startTask(QKZ_EDL& list, const TaskStart& start) {
    list.adjustRecordTimes();
    list.insertBlankEntries();
    list.mergeContiguousCuts();
    qkz_av::setVerboseLogs(start.verbose);
    if (!start.verbose) return false;

    bool window = false;
    if (start.openProgressWindow) {
        QKZ_ErrorMark mark;
        window = start.openProgressWindow(start.caption, list.getNumFrames());
        if (mark.failed() || !window) {
            // Only what making the window pushed is dropped; the task goes on without it.
            if (window && start.closeProgressWindow) start.closeProgressWindow();
            window = false;
            mark.discard();
        }
    }
    if (std::ostream* log = start.log) {
        // Entries name their files by alias; the listing shows the file.
        const auto& aliases = list.getAliases();
        for (int i = 0; i < list.getNumEntries(); ++i) {
            QKZ_EDLEntry* entry = list.getEntry(i);
            if (!entry) continue;
            *log << '\n' << std::flush;
            const auto alias = aliases.find(entry->fileName);
            *log << (alias != aliases.end() ? alias->second : entry->fileName);
            if (start.inGiven) *log << " [" << entry->srcIn.toString();
            else *log << " [stream start";
            if (start.outGiven) *log << ", " << entry->srcOut.toString() << "]";
            else *log << ", stream end]";
            *log << '\n' << std::flush;
        }
    }
    return window;
}

}  // namespace qkz_stream
