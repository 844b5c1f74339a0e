// Arbitrary bytes as a list file, loaded into a fresh list in a folder that holds files named
// a.mpg, b.mp2 and c.jpg (so that mutated lines often name real files), then brought up to
// date, reshaped and written back entry by entry.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "edit/edl/EDL.h"
#include "kernel/ErrorStack.h"

namespace {

// The three files are copied once into the current folder (the fuzzer's work folder) from
// the fixture folder (VANTRO_FIXTURES, else build/fixtures, else the repository's).
bool prepare() {
    const char* env = std::getenv("VANTRO_FIXTURES");
    std::filesystem::path fixtures = env ? env : "build/fixtures";
    if (!env && !std::filesystem::exists(fixtures / "ee_4m.mpg")) fixtures = "../../../fixtures";
    const std::filesystem::path work = std::filesystem::current_path();
    std::error_code ec;
    std::filesystem::copy_file(fixtures / "ee_4m.mpg", work / "a.mpg", std::filesystem::copy_options::skip_existing, ec);
    std::filesystem::copy_file(fixtures / "a48.mp2", work / "b.mp2", std::filesystem::copy_options::skip_existing, ec);
    std::filesystem::copy_file(fixtures / "ee_still.jpg", work / "c.jpg", std::filesystem::copy_options::skip_existing, ec);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = prepare();
    (void)ready;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    {
        QKZ_EDL list(true, true);
        list.load(in);
        list.update();
        list.adjustRecordTimes();
        list.insertBlankEntries();
        list.mergeContiguousCuts();
        for (int i = 0; i < list.getNumEntries(); ++i) (void)list.getEntry(i)->write(true);
    }
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
    return 0;
}
