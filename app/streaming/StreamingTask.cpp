/*
 * Reshapes an edit list for a streaming output and works out the picture shape that output should
 * have. startTask edits the list in place first, so the window's frame total and the log both
 * describe the reshaped entries. The shape helpers are plain arithmetic with one shared tolerance:
 * fitDisplayAspect leaves a size alone wherever aspectDiffers finds the shapes close enough.
 */
#include "app/streaming/StreamingTask.h"

#include "app/streaming/AvLibs.h"

#include "edit/edl/EDLEntry.h"
#include "kernel/ErrorStack.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace qkz_stream {

double displayAspect(const QKZ_VidInfo& video) {
    if (video.width <= 0 || video.height <= 0) return 0.0;
    const double coded = double(video.width) / double(video.height);
    if (video.version == 2) {
        switch (video.aspectCode) {
            case 1: return coded;
            case 2: return 4.0 / 3.0;
            case 3: return 16.0 / 9.0;
            case 4: return 2.21;
            default: return 0.0;
        }
    }
    // Indexed by the aspect code itself, so entry 0 is a filler that the range check below keeps
    // out of the division. Code 8 on 352x288 gives 1.2222 / 0.9157, about 1.335.
    static const double kPelShape[15] = {0.0,    1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                         0.9157, 0.9815, 1.0255, 1.0695, 1.0950, 1.1575, 1.2015};
    if (video.aspectCode < 1 || video.aspectCode > 14) return 0.0;
    return coded / kPelShape[video.aspectCode];
}

bool aspectDiffers(double displayAspect, int width, int height) {
    // Written as a negation so that a NaN aspect is turned away along with 0 and negative ones.
    if (!(displayAspect > 0.0) || width <= 0 || height <= 0) return false;
    const double ratio = displayAspect / (double(width) / double(height));
    // The bounds are reciprocals, so too wide and too narrow count alike. A 4:3 display of 352x288
    // gives 1.333 / 1.222 = 1.09 and passes as equal.
    return ratio > 1.1 || ratio < 1.0 / 1.1;
}

void fitDisplayAspect(double displayAspect, int& width, int& height) {
    if (!aspectDiffers(displayAspect, width, height)) return;
    auto four = [](double v) { return std::max(16, int(std::lround(v / 4.0)) * 4); };
    // The wider shape keeps the width and lowers the height: 16:9 in 320x240 becomes 320x180.
    // Rounding to the nearest 4 can go up, and min stops it from exceeding the given box.
    if (displayAspect > double(width) / double(height))
        height = std::min(height, four(double(width) / displayAspect));
    else
        width = std::min(width, four(double(height) * displayAspect));
}

bool checkSourceStreams(QKZ_EDL& list, const char* kind) {
    // Sound is tested first, so a list with neither is reported as having no audio.
    const char* missing = !list.hasAudio() ? "audio" : !(list.hasVideo() || list.hasImages()) ? "video" : nullptr;
    if (missing == nullptr) return true;
    QKZ_PUSH_ERROR(std::string("Cannot make a ") + kind + " file: the source has no " + missing + ".", "Streaming",
                   "checkSourceStreams");
    return false;
}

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
        // A window that opened but also pushed an error counts as failed and is closed again.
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
