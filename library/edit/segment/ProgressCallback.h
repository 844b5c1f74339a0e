// The progress report that the editor's packetizers and the front end's long tasks share.
#pragma once

#include <cstdint>

// Called with the argument the caller was given and the progress so far in the caller's own
// unit (frames for an edit, percent for the scene-change analysis), starting at 0. A non-zero
// result asks the caller to stop as soon as it can. A null callback means no report.
using ProgressCallback = int32_t (*)(void* arg, int32_t progress);
