// The progress callbacks' console counters and the progress bar's arithmetic and drawing.
#include "app/FrontEnd.h"
#include "app/Progress.h"
#include "app/ProgressBar.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSevenBackspaces(7, '\b');

// The time a bar shows is the whole seconds since it was made, as m:ss. Where the machine
// stalls the test, a bar made at `made` and last drawn before `drawn` may show any whole second
// from 0 to (drawn - made): the text that ends the final line (its fixed part `prefix`, then
// the time, then seven blanks) must show one of those, written as m:ss. Answers the time's text
// (empty when there is none).
std::string expectElapsed(const std::string& text, const std::string& prefix,
                          std::chrono::steady_clock::time_point made, std::chrono::steady_clock::time_point drawn) {
    const size_t at = text.rfind(prefix);
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return "";
    std::smatch m;
    const std::string rest = text.substr(at + prefix.size());
    EXPECT_TRUE(std::regex_search(rest, m, std::regex("^([0-9]+):([0-5][0-9]) {7}"))) << text;
    if (m.empty()) return "";
    const long long shown = std::stoll(m[1]) * 60 + std::stoll(m[2]);
    EXPECT_LE(shown, std::chrono::duration_cast<std::chrono::seconds>(drawn - made).count()) << text;
    return m[1].str() + ":" + m[2].str();
}

TEST(ProgressCallbacks, CountersOverwriteThemselves) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(editProgress(nullptr, 12345), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kSevenBackspaces + "  12345");

    std::ostringstream log;
    frontEnd().log = &log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(frameCountProgress(nullptr, 0), 0);
    EXPECT_EQ(frameCountProgress(nullptr, 7), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kSevenBackspaces + "      0" + kSevenBackspaces + "      7");
    EXPECT_EQ(log.str(), "frame count =       ");
    frontEnd().log = nullptr;

    testing::internal::CaptureStdout();
    indexingProgress(0);
    indexingProgress(42);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "indexing percent complete =    \b\b\b  0\b\b\b 42");
}

TEST(ProgressCallbacks, FeedTheBarWhenATaskMadeOne) {
    frontEnd().progress = std::make_unique<ProgressBar>("bar", -1);
    frontEnd().progress->addTotal(100);
    testing::internal::CaptureStdout();
    editProgress(nullptr, 50);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(frontEnd().progress->barEnd(), 160);
    frontEnd().progress.reset();
}

// While a bar exists the counters are not flushed one by one; by the time the bar goes they are
// all on standard output, in order, so that no report on standard error overtakes them.
TEST(ProgressCallbacks, CountersReachStandardOutputWhenTheBarGoes) {
    std::fflush(stdout);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const int savedStdout = ::dup(1);
    ASSERT_GE(savedStdout, 0);
    ASSERT_EQ(::dup2(pipeFds[1], 1), 1);
    std::string expected;
    frontEnd().progress = std::make_unique<ProgressBar>("bar", -1);
    frontEnd().progress->addTotal(1000);
    for (int count = 0; count < 100; ++count) {
        editProgress(nullptr, count);
        expected += kSevenBackspaces + std::string(6 - std::to_string(count).size() + 1, ' ') + std::to_string(count);
    }
    frontEnd().progress.reset();
    ::dup2(savedStdout, 1);
    ::close(savedStdout);
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    EXPECT_EQ(text, expected);
}

TEST(ProgressBar, Arithmetic) {
    ProgressBar bar("x", -1);
    EXPECT_FALSE(bar.isDrawing());
    bar.update(nullptr, 5);
    EXPECT_EQ(bar.barEnd(), 10);  // total 0: the bar stays at the margin
    bar.addTotal(200);
    bar.lastCount = 0;
    for (int count = 0; count <= 100; ++count) bar.update(nullptr, count);
    EXPECT_EQ(bar.barEnd(), 160);
    for (int count = 0; count <= 100; ++count) bar.update(nullptr, count);
    EXPECT_EQ(bar.carriedCount, 100);
    EXPECT_EQ(bar.barEnd(), 310);
    EXPECT_EQ(bar.white.left, 311);
    bar.update(nullptr, 150);
    EXPECT_EQ(bar.barEnd(), 385);  // past the total, past the nominal end
    // A grown total shrinks the bar; the white part keeps the farthest end drawn.
    bar.addTotal(250);
    bar.update(nullptr, 150);
    EXPECT_EQ(bar.barEnd(), 10 + 250 * 300 / 450);
    EXPECT_EQ(bar.white.right, 386);
    // Counts whose product with the bar length passes 32 bits.
    ProgressBar big("x", -1);
    big.addTotal(2000000000);
    big.update(nullptr, 1999999999);
    EXPECT_EQ(big.barEnd(), 309);
    EXPECT_EQ(big.update(nullptr, 2000000000), 0);
}

// A completed run fed every tenth frame ends at the full length; a pass that restarted, a bar
// already past its end and a bar without total keep their arithmetic.
TEST(ProgressBar, CompleteFillsTheBar) {
    struct Case {
        int total;
        std::vector<int> counts;
        int before;
        int after;
    } cases[] = {
        {25, {0, 10, 20}, 250, 310},
        {30, {0, 10, 20, 30}, 310, 310},
        {200, {0, 50, 100, 0, 50}, 235, 310},
        {20, {0, 10, 20, 30}, 460, 460},
        {0, {0, 10}, 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        ProgressBar bar("x", -1);
        bar.addTotal(c.total);
        for (int count : c.counts) bar.update(nullptr, count);
        EXPECT_EQ(bar.barEnd(), c.before);
        EXPECT_EQ(bar.complete(), 0);
        EXPECT_EQ(bar.barEnd(), c.after);
    }
}

TEST(ProgressBar, DrawsOneLineOnATerminalOnly) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const auto made = std::chrono::steady_clock::now();
    {
        ProgressBar bar("Vantro: ... processing data", slave);
        EXPECT_TRUE(bar.isDrawing());
        bar.addTotal(10);
        for (int i = 0; i <= 10; ++i) bar.update(nullptr, i);
    }
    const auto drawn = std::chrono::steady_clock::now();
    ::close(slave);
    std::string text;
    char buffer[4096];
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) break;
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(master);
    EXPECT_EQ(text.rfind("\rVantro: ... processing data [", 0), 0u) << text;
    // Percent, frames done of the total and the time taken, in one line.
    expectElapsed(text, std::string(50, '#') + "] 100% 10 of 10 frames ", made, drawn);
    // At most ten redraws a second: the first, the last, and none between in a quick run.
    size_t lines = 0;
    for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1))
        if (text.compare(at, 2, "\r\n") != 0) ++lines;
    EXPECT_LE(lines, 3u) << text;

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    {
        ProgressBar bar("quiet", pipeFds[1]);
        EXPECT_FALSE(bar.isDrawing());
        bar.addTotal(1);
        bar.update(nullptr, 1);
    }
    ::close(pipeFds[1]);
    EXPECT_EQ(::read(pipeFds[0], buffer, sizeof buffer), 0);
    ::close(pipeFds[0]);

    // Not a terminal: a completed bar writes its final line once, and nothing else.
    ASSERT_EQ(::pipe(pipeFds), 0);
    const auto madeQuiet = std::chrono::steady_clock::now();
    {
        ProgressBar bar("quiet", pipeFds[1]);
        bar.addTotal(4);
        for (int i = 0; i <= 3; ++i) bar.update(nullptr, i);
        bar.complete();
    }
    const auto drawnQuiet = std::chrono::steady_clock::now();
    ::close(pipeFds[1]);
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    ::close(pipeFds[0]);
    const std::string quiet(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    const std::string quietPrefix = "quiet [" + std::string(50, '#') + "] 100% 4 of 4 frames ";
    const std::string elapsed = expectElapsed(quiet, quietPrefix, madeQuiet, drawnQuiet);
    // One line, written once: nothing but the prefix, the time, seven blanks and the line feed.
    EXPECT_EQ(quiet, quietPrefix + elapsed + "       \n");
}

}  // namespace
