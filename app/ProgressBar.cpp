#include "app/ProgressBar.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

ProgressBar::ProgressBar(const std::string& caption, int fd) : caption(caption) {
    filled = {leftMargin, topMargin, leftMargin, topMargin + barHeight};
    white = filled;
    if (fd >= 0 && ::isatty(fd)) this->fd = fd;
    else if (fd >= 0) finalFd = fd;
    if (this->fd >= 0) draw();
}

ProgressBar::~ProgressBar() {
    // The counters of the progress callbacks wait in standard output's buffer between redraws;
    // they belong before the line ends and before any report that follows on standard error.
    std::fflush(stdout);
    if (fd < 0) {
        if (finalFd >= 0 && completed) writeAll(finalFd, line().substr(1) + "\n");
        return;
    }
    if (pending) draw();
    writeAll(fd, "\n");
}

void ProgressBar::addTotal(int frames) {
    int64_t sum = int64_t{total} + frames;
    total = static_cast<int>(std::clamp<int64_t>(sum, 0, std::numeric_limits<int32_t>::max()));
}

int ProgressBar::update(void*, int count) {
    if (count < lastCount) {
        int64_t carried = int64_t{carriedCount} + lastCount;
        carriedCount = static_cast<int>(std::min<int64_t>(carried, std::numeric_limits<int32_t>::max()));
    }
    lastCount = count;
    // 64-bit product: a long edit's frame count times the bar length passes the 32-bit range.
    int64_t x = leftMargin;
    if (total >= 1) x = (int64_t{carriedCount} + count) * barLength / total + leftMargin;
    int end = static_cast<int>(std::clamp<int64_t>(x, std::numeric_limits<int32_t>::min() / 2,
                                                   std::numeric_limits<int32_t>::max() / 2));
    filled.right = end;
    white.left = end + 1;
    if (white.right < end + 1) white.right = end + 1;
    if (fd >= 0) {
        pending = true;
        auto now = std::chrono::steady_clock::now();
        if (!drawnOnce || now - lastDraw >= std::chrono::milliseconds(100)) draw();
    }
    return 0;
}

int ProgressBar::complete() {
    completed = true;
    if (total >= 1) {
        const int64_t remaining = int64_t{total} - carriedCount;
        if (remaining > lastCount) update(nullptr, static_cast<int>(remaining));
    }
    if (fd >= 0 && pending) draw();
    return 0;
}

void ProgressBar::setCaption(const std::string& text) {
    caption = text;
    if (fd >= 0) pending = true;
}

std::string ProgressBar::line() const {
    int64_t span = int64_t{filled.right} - leftMargin;
    int64_t cells = std::clamp<int64_t>(span * kCells / barLength, 0, kCells);
    int64_t percent = std::max<int64_t>(span * 100 / barLength, 0);
    std::string text = "\r" + caption + " [" + std::string(static_cast<size_t>(cells), '#') +
                       std::string(static_cast<size_t>(kCells - cells), '.') + "] " + std::to_string(percent) + "%";
    if (showsFrames && total >= 1) {
        const int64_t done = std::clamp<int64_t>(int64_t{carriedCount} + lastCount, 0, total);
        text += " " + std::to_string(done) + " of " + std::to_string(total) + " frames";
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, " %lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    // The blanks at the end clear what a longer earlier line left on the terminal.
    return text + elapsed + std::string(7, ' ');
}

void ProgressBar::draw() {
    writeAll(fd, line());
    lastDraw = std::chrono::steady_clock::now();
    drawnOnce = true;
    pending = false;
    ++drawCount;
}
