// Arbitrary bytes as a command line: split at NUL bytes into arguments and run through option
// handling and operand collection as the program does. Every refusal must come with a message
// (on the error stream or the error stack), help must print, and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/GetOpt.h"
#include "app/Options.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) words.emplace_back();
        else words.back() += static_cast<char>(data[i]);
    }
    std::vector<const char*> argv{"vantro"};
    for (const std::string& w : words) argv.push_back(w.c_str());

    qkzErrors().truncate(0);
    CommandLineSettings settings;
    std::ostringstream out, err;
    for (bool windowsStyle : {true, false}) {
        MyGetOpt parser(static_cast<int>(argv.size()), argv.data(), qkz_cli::optionTable(), qkz_cli::kOptionCount,
                        windowsStyle);
        int decision = qkz_cli::handleOptions(parser, settings, "vantro", out, err);
        if (decision == 0 && out.str().empty()) std::abort();  // help printed nothing
        if (decision > 0 && err.str().empty()) std::abort();   // a refusal without a message
        if (decision != qkz_cli::kGoOn) continue;
        while (parser.nextOperand() != nullptr) {
        }
        if (parser.hasError() && parser.errorMessage().empty()) std::abort();
    }
    for (const QKZ_ErrorRecord& record : qkzErrors().threadStack())
        if (record.message.empty()) std::abort();
    qkzErrors().truncate(0);
    return 0;
}
