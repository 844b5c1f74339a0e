#include "app/Progress.h"

#include "app/FrontEnd.h"

#include <cstdio>
#include <ostream>

namespace {

int32_t barUpdate(void* argument, int32_t count) {
    ProgressBar* bar = frontEnd().progress.get();
    return bar != nullptr ? bar->update(argument, count) : 0;
}

void printCounter(int32_t count) {
    std::printf("\b\b\b\b\b\b\b%7d", static_cast<int>(count));
    std::fflush(stdout);
}

}  // namespace

int32_t editProgress(void* argument, int32_t count) {
    int32_t result = barUpdate(argument, count);
    printCounter(count);
    return result;
}

int32_t frameCountProgress(void* argument, int32_t count) {
    int32_t result = barUpdate(argument, count);
    if (count == 0) {
        std::ostream& log = frontEnd().logStream();
        log << "frame count =       ";
        log.flush();
    }
    printCounter(count);
    return result != 0 ? 1 : 0;
}

void indexingProgress(int32_t percent) {
    if (percent == 0) std::printf("indexing percent complete =    ");
    std::printf("\b\b\b%3d", static_cast<int>(percent));
    std::fflush(stdout);
}
