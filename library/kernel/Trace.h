// Whether the diagnostic trace lines that some sources write to standard error are shown. On
// until the program turns them off (the front end shows them only with /verbose).
#pragma once

namespace qkz {

void setTraceLines(bool shown);
bool traceLines();

}  // namespace qkz
