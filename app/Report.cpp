#include "app/Report.h"

#include <string>
#include <vector>

namespace qkz_report {

void printStack(std::ostream& out, QKZ_ErrorStack& stack, const char* heading) {
    std::vector<QKZ_ErrorRecord> records = stack.threadStack();
    stack.truncate(0);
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

}  // namespace qkz_report
