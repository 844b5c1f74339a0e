// The console report of the error and warning stacks.
#pragma once

#include "kernel/ErrorStack.h"

#include <ostream>

namespace qkz_report {

// Prints the calling thread's records of the stack, newest first: each message, and under it
// each non-empty line of its detail indented by four blanks; the heading (when not null) comes first,
// so a stack at its record limit still shows it. The printed records are removed.
void printStack(std::ostream& out, QKZ_ErrorStack& stack, const char* heading);

}  // namespace qkz_report
