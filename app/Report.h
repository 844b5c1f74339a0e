// The console report of the error and warning stacks.
#pragma once

#include "kernel/ErrorStack.h"

#include <ostream>

namespace qkz_report {

// Prints the calling thread's records of the stack, newest first: each message, and under it
// each non-empty line of its detail indented by four blanks; the heading (when not null) comes first,
// so a stack at its record limit still shows it. The printed records are removed.
void printStack(std::ostream& out, QKZ_ErrorStack& stack, const char* heading);

// True for a warning that says the output is damaged, shorter or other than asked, or late
// against its clock: the user hears it whether or not /verbose was given. Every other warning
// is a diagnostic for /verbose runs. A mux rate judged too low counts only where the user gave
// the rate (muxRateGiven); the rate the program picks for itself is its own to answer for.
bool shownAlways(const QKZ_ErrorRecord& warning, bool muxRateGiven = true);

// The warnings of the calling thread under "[*** WARNINGS ***]": all of them when verbose,
// else those shownAlways picks (nothing, not even the heading, when there are none). The
// stack is emptied either way.
void printWarnings(std::ostream& out, QKZ_ErrorStack& warnings, bool verbose, bool muxRateGiven = true);

}  // namespace qkz_report
