// The scene-change task: finds the cuts in one source between its IN and OUT points, turns
// them into a frame list, thins it by the culling options and writes it as a ".cut" file.
#pragma once

#include "edit/segment/ProgressCallback.h"
#include "kernel/TimeCode.h"

#include <cstdint>
#include <optional>
#include <string>

class QKZ_VidBSDecoder;

// What the task reads of the command line and of the edit decision list's first entry.
struct QKZ_SceneChangeSettings {
    // False for an empty edit decision list: the task does nothing and reports nothing.
    bool hasEntry = true;
    std::string source;
    // The source IN and OUT time codes the user gave (OUT excluded); unset means the first
    // frame and the end of the stream. Frames are counted from the first GOP's time code. On a
    // source whose pictures repeat fields a time code does not name the picture shown at that
    // time, so a given IN or OUT is refused there (see runSceneChange).
    std::optional<TimeCode> in;
    std::optional<TimeCode> out;
    std::string destination;
    // Texts of /mindist, /maxdist and /removeblack, empty when not given, and which came
    // first: -1 none, 0 a distance option, 1 /removeblack.
    std::string minDistance;
    std::string maxDistance;
    std::string removeBlack;
    int32_t firstCulling = -1;
    bool verbose = false;
    // With verbose: the progress callback (percent) and its argument, and a hook that shows a
    // stage caption ("Vantro: ... analyzing video", then "Vantro: ... culling frames", before
    // which the counts restart).
    ProgressCallback progress = nullptr;
    void* progressArgument = nullptr;
    void (*showStage)(void* argument, const char* caption) = nullptr;
};

// Runs the task. Failures are left on the calling thread's error stack for the front end to
// report; the result is 0 when the run pushed no record, 1 otherwise, and 2 when the list was
// written but an OUT given past the last frame cut the analysis short (a warning naming the
// pictures asked and analysed is printed on standard error). The list
// is written (under a temporary name in the destination's folder, then renamed over it) also
// when detection left records; a destination that cannot be written pushes "Cannot open
// destination file <name>.  Please check pathname." and leaves an old file unchanged.
// With an IN or OUT given, a picture before the IN or OUT frame that repeats a field (it shifts
// every later picture off the time its time code names) refuses the task before any analysis,
// as a cut by time code is refused: "<name> repeats fields (3:2 pulldown); its pictures do not
// last one frame period each, so neither a frame number nor a time names the picture shown
// there: it cannot be cut." with the detail
// "repeat_first_field is set on frame <n> near byte <position>." (class "SceneChange",
// operation "runSceneChange"); no list is written then.
int32_t runSceneChange(const QKZ_SceneChangeSettings& settings);

namespace qkz_scd {
// Writes text to path through a temporary file in the same folder renamed over it; false when
// any step failed (nothing is left behind then).
bool replaceFile(const std::string& path, const std::string& text);

// The first frame in 0..through (display order) whose picture has repeat_first_field set,
// with its picture's byte position; -1 when there is none. Reads picture headers only, in
// one pass through the decoder; frames the decoder cannot give are stepped over and their
// records dropped (the analysis reports them).
int32_t firstRepeatedField(QKZ_VidBSDecoder& decoder, int32_t through, int64_t& position);
}  // namespace qkz_scd
