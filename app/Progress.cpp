#include "app/Progress.h"

#include "app/FrontEnd.h"

#include <chrono>
#include <cstdio>
#include <ostream>

namespace {

// Written out at most ten times a second while a bar is shown, right after each redraw of the
// bar (whose trailing blanks the counter lands in on a shared terminal), and before standard
// output's buffer could split a counter: the callbacks come every few frames, and a write to a
// terminal for each cost a fast cut more than the bar itself.
struct CounterFlush {
    const ProgressBar* bar = nullptr;
    unsigned redrawsSeen = 0;
    int pending = 0;
    std::chrono::steady_clock::time_point last;
};
CounterFlush counterFlush;

constexpr int kMaxPendingCounters = 32;  // 448 bytes: within the smallest stdio buffer (1 KiB)
constexpr std::chrono::milliseconds kCounterInterval{100};

int32_t barUpdate(void* argument, int32_t count) {
    ProgressBar* bar = frontEnd().progress.get();
    return bar != nullptr ? bar->update(argument, count) : 0;
}

bool counterDue() {
    const ProgressBar* bar = frontEnd().progress.get();
    CounterFlush& f = counterFlush;
    auto now = std::chrono::steady_clock::now();
    bool due = bar == nullptr || bar != f.bar || bar->redraws() != f.redrawsSeen ||
               f.pending >= kMaxPendingCounters || now - f.last >= kCounterInterval;
    f.bar = bar;
    if (bar != nullptr) f.redrawsSeen = bar->redraws();
    if (!due) {
        ++f.pending;
        return false;
    }
    f.pending = 0;
    f.last = now;
    return true;
}

// A bar drawn on the terminal that standard output shows is the one progress display there:
// counters beside it would split its line.
bool barShowsProgress() {
    const ProgressBar* bar = frontEnd().progress.get();
    return bar != nullptr && bar->sharesTerminalWithStandardOutput();
}

void printCounter(int32_t count) {
    if (barShowsProgress()) return;
    std::printf("\b\b\b\b\b\b\b%7d", static_cast<int>(count));
    if (counterDue()) std::fflush(stdout);
}

}  // namespace

int32_t editProgress(void* argument, int32_t count) {
    int32_t result = barUpdate(argument, count);
    printCounter(count);
    return result;
}

int32_t frameCountProgress(void* argument, int32_t count) {
    int32_t result = barUpdate(argument, count);
    if (count == 0 && !barShowsProgress()) {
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
