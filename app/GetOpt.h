// The command-line parser: options written as a prefix of a table name after the option
// character ('/' or '-'), with an optional value after the separator (':'), mixed with
// operands.
//
// Windows style (the program's): '/' and '-' both start an option and ':' separates the
// value. An argument beginning with '/' is an option only when its word (up to the first ':')
// begins at least one option name, case aside; any other '/' argument is an operand (a path).
// An argument beginning with '-' is always an option, "--" ends the options, and "--help" and
// "-h" stand for the option "help" without a value.
// Dash style: '-' starts an option and a value is the next argument.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

enum MyGetOptValueKind : uint32_t { NO_VALUE = 0, REQUIRED_VALUE = 1, OPTIONAL_VALUE = 2 };

// One row of an option table. value is null until the option is met; then it points into the
// argument text after the separator (or at the next argument in dash style).
struct MyGetOptRecord {
    uint32_t id = 0;
    const char* name = nullptr;
    uint32_t valueKind = NO_VALUE;
    const char* value = nullptr;
};

class MyGetOpt {
public:
    // Copies count rows of table, sorted by name without regard to case. argv[0] is never
    // looked at; argv must outlive the parser (values point into it).
    MyGetOpt(int argc, const char* const* argv, const MyGetOptRecord* table, int count, bool windowsStyle);

    // The next option's record (owned by the parser, value set), or null at the end or on a
    // syntax error (hasError() then true, errorMessage() the text).
    const MyGetOptRecord* nextOption();
    // The next operand, or null at the end or on a syntax error.
    const char* nextOperand();
    // Index of the record the name (a prefix, case aside) matches; -1 ambiguous, -2 none.
    int lookup(const std::string& name) const;

    bool hasError() const { return error; }
    const std::string& errorMessage() const { return message; }

    // Prints a null-terminated array of lines, each followed by a newline and a flush, with
    // the markup "%N" (program name), "%/" (option character), "%:" (value separator) and
    // "%c" (the character c) expanded.
    void printHelp(std::ostream& out, const std::string& programName, const char* const* lines) const;

    char optionCharacter() const { return windowsStyle ? '/' : '-'; }
    char valueSeparator() const { return windowsStyle ? ':' : ' '; }
    int getCount() const { return static_cast<int>(records.size()); }

private:
    enum ArgKind { kOperand, kOption, kEndOfOptions };
    ArgKind classify(int index) const;
    // The option's word: after the option character, up to the first ':' in windows style.
    std::string wordOf(const char* arg) const;
    bool isHelpAlias(const char* arg) const;

    std::vector<MyGetOptRecord> records;
    int argc;
    const char* const* argv;
    int optionCursor = 0;
    int operandCursor = 0;
    MyGetOptRecord last;
    bool windowsStyle;
    bool error = false;
    std::string message;
};
