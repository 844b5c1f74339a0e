/*
 * Walks a command line for options and, separately, for operands, matching option words as
 * case-blind prefixes against a sorted copy of the option table. nextOption() and nextOperand()
 * keep separate cursors into argv, so either can run first, and both rely on classify() to tell
 * the kinds apart. They share the error flag and message, which each call resets, so an error must
 * be read before the next call of either.
 */
#include "app/GetOpt.h"

#include <algorithm>
#include <cstring>

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-blind ordering of ASCII names.
bool lessNoCase(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char x = lower(a[i]);
        char y = lower(b[i]);
        // Compared as unsigned so that bytes above 127 sort after ASCII whether or not plain char
        // is signed.
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    // A name sorts before longer names that it begins, so lookup() meets an exact match first.
    return a.size() < b.size();
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

bool equalNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && startsWithNoCase(a, b);
}

}  // namespace

MyGetOpt::MyGetOpt(int argc, const char* const* argv, const MyGetOptRecord* table, int count, bool windowsStyle)
    : argc(argc < 0 ? 0 : argc), argv(argv), windowsStyle(windowsStyle) {
    for (int i = 0; i < count; ++i) {
        // Inserting at the lower bound keeps the rows sorted, as the binary search in lookup()
        // needs. Of two rows with equal names the later one lands in front.
        auto at = std::lower_bound(records.begin(), records.end(), table[i],
                                   [](const MyGetOptRecord& a, const MyGetOptRecord& b) {
                                       return lessNoCase(a.name, b.name);
                                   });
        records.insert(at, table[i]);
    }
}

int MyGetOpt::lookup(const std::string& name) const {
    auto at = std::lower_bound(records.begin(), records.end(), name,
                               [](const MyGetOptRecord& r, const std::string& n) { return lessNoCase(r.name, n); });
    if (at == records.end() || !startsWithNoCase(at->name, name)) return -2;
    auto next = at + 1;
    // Names sharing a prefix are neighbours, so one look at the next row settles ambiguity. With
    // rows "videoid" and "videopid", "video" gives -1 and "videoi" finds the first; with "xml" and
    // "xmlindent", "xml" is exact and wins.
    if (next != records.end() && !equalNoCase(at->name, name) && startsWithNoCase(next->name, name)) return -1;
    return static_cast<int>(at - records.begin());
}

std::string MyGetOpt::wordOf(const char* arg) const {
    std::string word(arg + 1);
    if (windowsStyle) {
        // Only the first colon separates: "/in:00:00:12:00" gives "in", and the later colons stay
        // in the value.
        size_t colon = word.find(':');
        if (colon != std::string::npos) word.erase(colon);
    }
    return word;
}

// Tested before lookup() because "--help" would give the word "-help", and "-h" would be ambiguous
// beside a name such as "height".
bool MyGetOpt::isHelpAlias(const char* arg) const {
    return windowsStyle && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0);
}

MyGetOpt::ArgKind MyGetOpt::classify(int index) const {
    const char* arg = argv[index];
    if (arg == nullptr) return kOperand;
    if (std::strcmp(arg, "--") == 0) return kEndOfOptions;
    if (arg[0] == '-') return kOption;
    // An ambiguous word (-1) still counts as an option, so that nextOption() reports it instead of
    // passing it on as a path.
    if (windowsStyle && arg[0] == '/') return lookup(wordOf(arg)) == -2 ? kOperand : kOption;
    return kOperand;
}

const MyGetOptRecord* MyGetOpt::nextOption() {
    error = false;
    message.clear();
    while (optionCursor + 1 < argc) {
        int index = ++optionCursor;
        ArgKind kind = classify(index);
        if (kind == kEndOfOptions) {
            // Moving the cursor to the end makes later calls return null too.
            optionCursor = argc;
            return nullptr;
        }
        if (kind == kOperand) continue;
        const char* arg = argv[index];
        if (isHelpAlias(arg)) {
            int found = lookup("help");
            if (found < 0) continue;
            last = records[found];
            last.value = nullptr;
            return &last;
        }
        int found = lookup(wordOf(arg));
        if (found == -2 || found == -1) {
            message = std::string(found == -2 ? "Syntax error: illegal option " : "Syntax error: ambiguous option ") + arg;
            error = true;
            return nullptr;
        }
        // The caller gets a pointer to this one member, so the next option found overwrites the
        // record.
        last = records[found];
        last.value = nullptr;
        if (last.valueKind == NO_VALUE) return &last;
        if (windowsStyle) {
            // "/xml:" yields an empty, non-null value, which satisfies REQUIRED_VALUE; "/xml"
            // leaves it null.
            const char* colon = std::strchr(arg, ':');
            if (colon != nullptr) last.value = colon + 1;
        } else if (optionCursor + 1 < argc && argv[optionCursor + 1] != nullptr && argv[optionCursor + 1][0] != '-') {
            const char* value = argv[++optionCursor];
            // A leading backslash is dropped, so "\-5" passes the value "-5", which would
            // otherwise be taken for an option.
            if (value[0] == '\\') ++value;
            last.value = value;
        }
        if (last.value == nullptr && last.valueKind == REQUIRED_VALUE) {
            message = std::string("Syntax error: option ") + last.name + " requires a value.";
            error = true;
            return nullptr;
        }
        return &last;
    }
    return nullptr;
}

const char* MyGetOpt::nextOperand() {
    error = false;
    message.clear();
    bool afterEnd = false;
    // Operands after "--" are taken as they stand; the cursor remembers where "--" was.
    for (int i = 1; i <= operandCursor && i < argc; ++i)
        if (classify(i) == kEndOfOptions) {
            afterEnd = true;
            break;
        }
    while (operandCursor + 1 < argc) {
        int index = ++operandCursor;
        if (argv[index] == nullptr) continue;
        if (afterEnd) return argv[index];
        ArgKind kind = classify(index);
        if (kind == kEndOfOptions) {
            afterEnd = true;
            continue;
        }
        if (kind == kOption) continue;
        // In dash style the argument after an option that takes a value belongs to that option,
        // matching what nextOption() consumes.
        if (!windowsStyle && index > 1 && classify(index - 1) == kOption) {
            const char* option = argv[index - 1];
            int found = lookup(wordOf(option));
            if (found < 0) {
                message = std::string(found == -2 ? "Syntax error: illegal option " : "Syntax error: ambiguous option ") +
                          option;
                error = true;
                return nullptr;
            }
            if (records[found].valueKind != NO_VALUE) continue;
        }
        return argv[index];
    }
    return nullptr;
}

void MyGetOpt::printHelp(std::ostream& out, const std::string& programName, const char* const* lines) const {
    for (; lines != nullptr && *lines != nullptr; ++lines) {
        std::string text;
        for (const char* p = *lines; *p; ++p) {
            // A lone '%' at the end of a line prints as itself. "%/in%:5" prints as "/in:5" or
            // "-in 5" by style, and "%%02d" as "%02d".
            if (*p != '%' || p[1] == '\0') {
                text += *p;
                continue;
            }
            ++p;
            if (*p == 'N') text += programName;
            else if (*p == '/') text += optionCharacter();
            else if (*p == ':') text += valueSeparator();
            else text += *p;
        }
        out << text << '\n';
        out.flush();
    }
}
