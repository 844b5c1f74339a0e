// Helpers of the DUMP task shared with the program's start.
#pragma once

#include <string>

namespace qkz_dump {

// True when the destination is an image name pattern DUMP can format: at most one integer
// conversion (such as %02d), and that in the file-name part; "%%" for a percent sign anywhere.
bool isImagePattern(const std::string& pattern);

// The refusal printed for a pattern isImagePattern does not accept.
std::string patternMessage(const std::string& pattern);

}  // namespace qkz_dump
