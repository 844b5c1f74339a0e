/*
 * Turns progress counts into one line of text that each redraw overwrites by starting with a
 * carriage return. A count moves the bar's end in update, which redraws at most ten times a
 * second; draw gets text cut to the terminal from fitted, which lays it out through body, and
 * writes it straight to the descriptor. While the bar is on standard error, guards in the standard
 * streams call yieldLine before foreign text and textWritten after it, and the flags these set
 * tell the next draw where to start.
 */
#include "app/ProgressBar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <streambuf>

namespace {

// Bypasses the C++ streams, so the bar's own output does not pass through its guards. Short writes
// are continued; on an error other than EINTR the rest is dropped silently.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

int terminalColumns(int fd) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace

// Stands between a standard stream and its buffer while a bar draws on the terminal: text
// clears the bar's line before it is written, and is written out at once, so that it reaches
// the terminal before the bar's next redraw.
class ProgressBar::StreamGuard : public std::streambuf {
public:
    StreamGuard(std::ostream& stream, ProgressBar& bar) : stream(stream), inner(stream.rdbuf()), bar(bar) {
        // Text already buffered goes out through the old buffer first, so it lands above the bar.
        stream.flush();
        stream.rdbuf(this);
    }
    ~StreamGuard() override { stream.rdbuf(inner); }
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        if (n <= 0) return 0;
        // The order matters: clear the bar, write and sync the text, then note whether the cursor
        // was left inside a line.
        bar.yieldLine();
        const std::streamsize written = inner->sputn(text, n);
        inner->pubsync();
        bar.textWritten(text[n - 1] == '\n');
        return written;
    }
    int sync() override { return inner->pubsync(); }

private:
    std::ostream& stream;
    std::streambuf* inner;
    ProgressBar& bar;
};

ProgressBar::ProgressBar(const std::string& caption, int fd) : caption(caption) {
    filled = {leftMargin, topMargin, leftMargin, topMargin + barHeight};
    white = filled;
    if (fd >= 0 && ::isatty(fd)) this->fd = fd;
    else if (fd >= 0) finalFd = fd;
    if (this->fd < 0) return;
    columns = terminalColumns(this->fd);
    if (this->fd == 2) {
        standardOutputIsTerminal = ::isatty(1) != 0;
        if (standardOutputIsTerminal) outGuard = std::make_unique<StreamGuard>(std::cout, *this);
        errGuard = std::make_unique<StreamGuard>(std::cerr, *this);
    }
    draw();
}

ProgressBar::~ProgressBar() {
    // Gives the streams their own buffers back before the last line is drawn; the guards refer to
    // this bar and must not outlive it.
    outGuard.reset();
    errGuard.reset();
    // The counters of the progress callbacks wait in standard output's buffer between redraws;
    // they belong before the line ends and before any report that follows on standard error.
    std::fflush(stdout);
    if (fd < 0) {
        if (finalFd >= 0 && completed) writeAll(finalFd, line().substr(1) + "\n");
        return;
    }
    if (pending || !lineShown) draw();
    writeAll(fd, "\n");
}

void ProgressBar::yieldLine() {
    if (fd < 0 || !lineShown) return;
    // Blanks over exactly the width last drawn, then returns to column one for the other text.
    writeAll(fd, "\r" + std::string(shownLength, ' ') + "\r");
    lineShown = false;
    pending = true;
}

void ProgressBar::textWritten(bool endsLine) {
    midLine = !endsLine;
}

void ProgressBar::addTotal(int frames) {
    int64_t sum = int64_t{total} + frames;
    total = static_cast<int>(std::clamp<int64_t>(sum, 0, std::numeric_limits<int32_t>::max()));
}

int ProgressBar::update(void*, int count) {
    // A falling count means a new pass: after a pass ending at 100, a count of 20 stands for 120.
    if (count < lastCount) {
        int64_t carried = int64_t{carriedCount} + lastCount;
        carriedCount = static_cast<int>(std::min<int64_t>(carried, std::numeric_limits<int32_t>::max()));
    }
    lastCount = count;
    // 64-bit product: a long edit's frame count times the bar length passes the 32-bit range.
    int64_t x = leftMargin;
    // With total 200 and 50 done: 50 * 300 / 200 + 10 = 85.
    if (total >= 1) x = (int64_t{carriedCount} + count) * barLength / total + leftMargin;
    // Half the int range leaves room for the end + 1 below.
    int end = static_cast<int>(std::clamp<int64_t>(x, std::numeric_limits<int32_t>::min() / 2,
                                                   std::numeric_limits<int32_t>::max() / 2));
    filled.right = end;
    white.left = end + 1;
    if (white.right < end + 1) white.right = end + 1;
    if (fd >= 0) {
        pending = true;
        auto now = std::chrono::steady_clock::now();
        // A state skipped here stays pending for a later update, complete or the destructor.
        if (!drawnOnce || now - lastDraw >= std::chrono::milliseconds(100)) draw();
    }
    return 0;
}

int ProgressBar::complete() {
    completed = true;
    if (total >= 1) {
        const int64_t remaining = int64_t{total} - carriedCount;
        // With total 100, 40 carried and a last count of 55, this feeds 60. Only a higher count is
        // passed, since a lower one would start a new pass.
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
    // The blanks at the end clear what a longer earlier line left on the terminal.
    return "\r" + body(kCells, true) + std::string(7, ' ');
}

std::string ProgressBar::fitted() const {
    if (columns <= 0) return line();
    // One column stays free so that the line does not wrap, which would defeat the carriage
    // return.
    const size_t limit = static_cast<size_t>(columns - 1);
    constexpr int kFewestCells = 10;
    for (bool withCaption : {true, false}) {
        // Everything but the cells is measured first: with limit 79 and 45 fixed characters, 34
        // cells remain.
        const size_t fixed = body(0, withCaption).size();
        if (fixed + kFewestCells > limit) continue;
        const int cells = static_cast<int>(std::min<size_t>(kCells, limit - fixed));
        const std::string text = body(cells, withCaption);
        return "\r" + text + std::string(std::min<size_t>(7, limit - text.size()), ' ');
    }
    return "\r" + body(kFewestCells, false).substr(0, limit);
}

std::string ProgressBar::body(int width, bool withCaption) const {
    int64_t span = int64_t{filled.right} - leftMargin;
    // An end at 85 gives span 75, so 12 of 50 cells and 25%. The cells stop at the width, but the
    // percent may pass 100.
    int64_t cells = std::clamp<int64_t>(span * width / barLength, 0, width);
    int64_t percent = std::max<int64_t>(span * 100 / barLength, 0);
    std::string text = (withCaption ? caption + " [" : std::string("[")) +
                       std::string(static_cast<size_t>(cells), '#') +
                       std::string(static_cast<size_t>(width - cells), '.') + "] " + std::to_string(percent) + "%";
    if (showsFrames && total >= 1) {
        const int64_t done = std::clamp<int64_t>(int64_t{carriedCount} + lastCount, 0, total);
        text += " " + std::to_string(done) + " of " + std::to_string(total) + " frames";
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, " %lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text + elapsed;
}

void ProgressBar::draw() {
    std::string text = fitted();
    // Leaves out the carriage return, which takes no column; taken before a newline may be
    // prepended.
    shownLength = text.size() - 1;
    // Text that stopped inside a line keeps it: the bar starts below.
    if (midLine) text = "\n" + text;
    midLine = false;
    writeAll(fd, text);
    lineShown = true;
    lastDraw = std::chrono::steady_clock::now();
    drawnOnce = true;
    pending = false;
    ++drawCount;
}
