// The program's start: command line, install folder, the program's edit decision list, task
// choice, the run of the task, and the report and exit code.
#pragma once

#include <string>

// Runs the whole program once on its arguments; the answer is the exit code (0 success or
// help, 1 usage and task failures, 2 list, log and same-file refusals, 3 an unreadable
// source). Prints to standard output and standard error; never exits itself.
int vantroMain(int argc, const char* const* argv);

namespace qkz_front {

// The extension of a path's file-name part (after its last '/' or '\'): the text after its
// last '.', empty when there is none.
std::string extensionOf(const std::string& path);
// The file-name part of argv[0] without its last '.' and what follows.
std::string programNameOf(const char* path);

// True when the two names are the same file on disk (same device and inode).
bool sameFile(const std::string& a, const std::string& b);

}  // namespace qkz_front
