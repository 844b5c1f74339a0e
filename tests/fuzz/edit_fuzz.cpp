// Arbitrary bytes as the source of a whole edit: the first byte chooses the container name
// (.mpg or .ts), the edit mode and the output format; the rest is the source file. A fixed list
// of three cuts runs into a folder of its own. Nothing may crash or hang; a run that fails
// leaves no output and no temporary file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "edit/editor/Editor.h"
#include "edit/edl/EDL.h"
#include "fuzz_support.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        QKZ_IndexNavigator::setIndexFolder("NULL");
        return true;
    }();
    (void)once;
    if (size < 2) return 0;
    const uint8_t choice = data[0];
    const bool transport = choice & 1;
    const int mode = (choice & 2) ? QKZ_EDL::kGOPAccurate : QKZ_EDL::kFrameAccurate;
    static const int formats[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int format = formats[(choice >> 2) % 8];

    const std::string folder = "edit-fuzz-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const std::string source = folder + (transport ? "/src.ts" : "/src.mpg");
    const std::string output = folder + "/out.mpg";
    if (!writeFuzzInput(source, data + 1, size - 1)) return 0;
    const int errors = qkzErrors().size();
    const int warnings = qkzWarnings().size();
    {
        std::string list = "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n";
        for (const char* span : {" 0 5\n", " 8 20\n", " 3 7\n"}) list += "\"" + source + "\" VA C" + span;
        std::istringstream in(list);
        QKZ_EDL edl(true, true);
        if (edl.load(in)) {
            QKZ_Editor editor(format);
            edl.setEditMode(mode);
            const bool ok = editor.generate(output, edl, nullptr, nullptr);
            editor.finish();
            struct stat st {};
            if (!ok && ::stat(output.c_str(), &st) == 0) std::abort();  // a failed run wrote its output
        }
    }
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name[0] == '.') std::abort();  // a temporary file survived its run
    }
    std::filesystem::remove_all(folder);
    qkzErrors().truncate(errors);
    qkzWarnings().truncate(warnings);
    return 0;
}
