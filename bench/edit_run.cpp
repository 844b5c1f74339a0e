// Runs one whole edit for the benchmark scripts: loads an edit decision list and runs the editor
// into the output, then prints the wall time of generate in seconds.
//   edit_run LIST OUTPUT MODE FORMAT      MODE 1 frame accurate, 2 GOP accurate
// With EDIT_RUN_LOG set, the edit's log goes to standard error after the run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "edit/editor/Editor.h"
#include "edit/edl/EDL.h"
#include "kernel/ErrorStack.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: edit_run LIST OUTPUT MODE FORMAT\n";
        return 2;
    }
    QKZ_IndexNavigator::setIndexFolder("NULL");
    std::ifstream in(argv[1], std::ios::binary);
    QKZ_EDL edl(true, true);
    if (!edl.load(in)) {
        printErrors(std::cerr);
        return 1;
    }
    QKZ_Editor editor(std::atoi(argv[4]));
    edl.setEditMode(std::atoi(argv[3]));
    const auto start = std::chrono::steady_clock::now();
    const bool ok = editor.generate(argv[2], edl, nullptr, nullptr);
    QKZ_StackLogHndle log = editor.getLogHndle();
    editor.finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (std::getenv("EDIT_RUN_LOG"))
        for (const auto& record : log.stackLog()->records()) std::cerr << record.message << "\n";
    if (!ok) {
        printErrors(std::cerr);
        return 1;
    }
    std::printf("%.3f\n", seconds);
    return 0;
}
