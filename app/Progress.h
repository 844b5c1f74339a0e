// The front end's progress callbacks (see ProgressCallback): each overwrites a counter in place
// on the console and keeps the progress bar, when a task made one, up to date.
#pragma once

#include <cstdint>

// Seven backspaces and the count right-aligned in 7 characters on standard output. The bar's
// answer (0) when there is a bar, else 0. Without a bar every counter is flushed at once; while
// a bar exists they are flushed after each of its redraws and at most ten times a second, and
// the bar's destructor writes out the rest. Nothing is printed while the bar draws on the
// terminal standard output also shows: the bar counts the frames there.
int32_t editProgress(void* argument, int32_t count);
// As editProgress; at count 0 first "frame count =" and seven blanks on the log stream (not
// while the bar draws on the terminal standard output shows).
// 1 when the bar asked to stop, else 0.
int32_t frameCountProgress(void* argument, int32_t count);
// At 0 first "indexing percent complete =" and four blanks; then three backspaces and the
// percent right-aligned in 3 characters, on standard output. Only prints.
void indexingProgress(int32_t percent);
