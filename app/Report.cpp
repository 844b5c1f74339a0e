#include "app/Report.h"

#include <string>
#include <string_view>
#include <vector>

namespace qkz_report {

namespace {

bool startsWith(const std::string& text, std::string_view head) {
    return text.compare(0, head.size(), head) == 0;
}

bool holds(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Newest first, each detail line indented under its message.
void printRecords(std::ostream& out, const std::vector<QKZ_ErrorRecord>& records, const char* heading) {
    if (heading != nullptr) out << heading << '\n';
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        out << record->message << '\n';
        size_t start = 0;
        const std::string& detail = record->detail;
        while (start < detail.size()) {
            size_t end = detail.find('\n', start);
            if (end == std::string::npos) end = detail.size();
            if (end > start) out << "    " << detail.substr(start, end - start) << '\n';
            start = end + 1;
        }
    }
    out.flush();
}

}  // namespace

void printStack(std::ostream& out, QKZ_ErrorStack& stack, const char* heading) {
    std::vector<QKZ_ErrorRecord> records = stack.threadStack();
    stack.truncate(0);
    printRecords(out, records, heading);
}

bool shownAlways(const QKZ_ErrorRecord& warning, bool muxRateGiven) {
    const std::string& m = warning.message;
    // Damage in a source that the output carries mended, played again, silent or left out.
    if (holds(m, " is damaged near byte ") || m == "Broken MPEG." || m == "Broken VCD." ||
        m == "Damaged KLV item skipped." || m == "KLV data stream terminates prematurely.")
        return true;
    // An output late against its clock, or whose decoder's buffer runs dry.
    if ((muxRateGiven && startsWith(m, "Mux rate too low")) || startsWith(m, "Video Buffer underflow") ||
        startsWith(m, "VBV buffer underflow in picture") || holds(m, " leaves the decoder's buffer "))
        return true;
    // Shorter than asked, or something other than what the list asked for in a place.
    if (holds(m, "shorter than asked") || startsWith(m, "End of file reached in ") ||
        startsWith(m, "WARNING: Skipping invalid EDLEntry") || startsWith(m, "Can't perform a ") ||
        (startsWith(m, "Image file ") && holds(m, " could not be read; ")) ||
        startsWith(m, "Scene detection skipped ") || startsWith(m, "Source had audio gaps; ") ||
        holds(m, " whose references lie before the file's start") ||
        holds(m, " after a broken link, whose references are not in the file"))
        return true;
    // Streaming outputs that could not encode some of their sound or pictures.
    return startsWith(m, "Total number of audio problems") || startsWith(m, "Total number problem video frames") ||
           startsWith(m, "Total number of problem video frames");
}

void printWarnings(std::ostream& out, QKZ_ErrorStack& warnings, bool verbose, bool muxRateGiven) {
    std::vector<QKZ_ErrorRecord> records = warnings.threadStack();
    warnings.truncate(0);
    if (verbose) {
        if (!records.empty()) printRecords(out, records, "[*** WARNINGS ***]");
        return;
    }
    // A record may hold a whole stack folded into its text (the editor folds its warnings when
    // an edit ends): each message line of it, with the indented detail lines under it, is
    // judged on its own.
    std::vector<QKZ_ErrorRecord> shown;
    for (const QKZ_ErrorRecord& r : records) {
        if (r.message.find('\n') == std::string::npos) {
            if (shownAlways(r, muxRateGiven)) shown.push_back(r);
            continue;
        }
        std::vector<QKZ_ErrorRecord> parts;
        size_t start = 0;
        while (start < r.message.size()) {
            size_t end = r.message.find('\n', start);
            if (end == std::string::npos) end = r.message.size();
            const std::string line = r.message.substr(start, end - start);
            start = end + 1;
            if (line.empty()) continue;
            if (startsWith(line, "    ") && !parts.empty()) {
                parts.back().detail += line.substr(4) + "\n";
            } else {
                parts.emplace_back();
                parts.back().message = line;
            }
        }
        // The folded text lists the newest first; the records print newest first from the end.
        for (auto part = parts.rbegin(); part != parts.rend(); ++part)
            if (shownAlways(*part, muxRateGiven)) shown.push_back(*part);
    }
    if (!shown.empty()) printRecords(out, shown, "[*** WARNINGS ***]");
}

}  // namespace qkz_report
