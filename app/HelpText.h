// The program's console texts: the banner and notices, "Invalid syntax.", the help hint and the
// help topics. Every text is an array of lines ended by a null entry, printed through
// MyGetOpt::printHelp, which expands the markup %N, %/, %: and %c.
#pragma once

#include "app/GetOpt.h"

#include <ostream>
#include <string>
#include <vector>

namespace qkz_help {

extern const char* const kBanner[];
extern const char* const kNotices[];
extern const char* const kInvalidSyntax[];
extern const char* const kHelpHint[];

// Topic names as /help selects them.
enum Topic { kSummary, kSyntax, kEdit, kDump, kScd, kExamples, kRange, kClockOff, kReal, kWmf, kXml };

// The topic a /help value selects (null: the summary followed by the examples).
Topic topicFor(const char* value);

// The lines of a topic, markup not yet expanded.
std::vector<std::string> topicLines(Topic topic);

// Prints the help a /help value selects.
void printTopic(const MyGetOpt& parser, const std::string& programName, const char* value, std::ostream& out);

}  // namespace qkz_help
