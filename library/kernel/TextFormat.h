// Numbers written into texts the same way whatever the process locale is: a decimal point,
// never a comma, and no digit grouping.
#pragma once

#include <string>

namespace qkz {

// printf-style formatting in the C locale ("%d", "%f", "%.2f", ...), into a new string.
std::string formatC(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qkz
