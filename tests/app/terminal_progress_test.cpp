// /verbose on a terminal that shows both standard output and standard error: the bar is the one
// progress display, drawn on one line that fits the terminal, and the lines written around it
// (the list's entries, the editor's log) stand whole on lines of their own.
#include "app/support/CliHarness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace vantro::test {
namespace {

struct TerminalRun {
    int exitCode = -1;
    std::string bytes;  // what the terminal received
};

// Runs the program with both output streams on one pseudo-terminal of the given width.
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& cwd, const std::string& home,
                          int columns) {
    TerminalRun run;
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return run;
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::setenv("VANTRO_HOME", home.c_str(), 1);
        std::vector<char*> argv;
        const std::string program = programUnderTest();
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    char buffer[4096];
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, 300000) <= 0) break;
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the program closed its side
        run.bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(master);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

// What the terminal shows: carriage returns, line feeds and backspaces move the cursor, other
// bytes overwrite the cell under it; a line that reaches the right edge wraps.
struct Screen {
    std::vector<std::string> lines{""};
};

Screen render(const std::string& bytes, int columns) {
    Screen s;
    size_t column = 0;
    for (char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            s.lines.emplace_back();
            column = 0;
        } else if (c == '\b') {
            if (column > 0) --column;
        } else {
            if (column >= static_cast<size_t>(columns)) {
                s.lines.emplace_back();
                column = 0;
            }
            std::string& target = s.lines.back();
            if (target.size() <= column) target.resize(column + 1, ' ');
            target[column++] = c;
        }
    }
    for (std::string& line : s.lines)
        while (!line.empty() && line.back() == ' ') line.pop_back();
    return s;
}

TEST(TerminalProgress, OneDisplayOnLinesOfItsOwn) {
    Cli cli("terminal");
    const std::string src = fixturePath("fe_src.mpg");
    for (int columns : {80, 132}) {
        SCOPED_TRACE(columns);
        TerminalRun run = runOnTerminal({"/verbose", "/in:0", "/out:50", src, "out.mpg"}, cli.folder(),
                                        cli.path("home"), columns);
        ASSERT_EQ(run.exitCode, 0) << run.bytes;
        // The counters' backspaces would step into the bar's line: none are written.
        EXPECT_EQ(run.bytes.find('\b'), std::string::npos);
        // Every drawing of the bar fits the terminal: a wrapped bar would leave a line per redraw.
        size_t from = 0;
        while (from < run.bytes.size()) {
            size_t to = run.bytes.find_first_of("\r\n", from);
            if (to == std::string::npos) to = run.bytes.size();
            const std::string segment = run.bytes.substr(from, to - from);
            if (segment.find("processing data") != std::string::npos || segment.rfind("[", 0) == 0) {
                EXPECT_LT(segment.size(), static_cast<size_t>(columns)) << segment;
            }
            from = to + 1;
        }
        Screen screen = render(run.bytes, columns);
        // The bar's last state stands alone on its line, the count of frames in it.
        const std::regex bar(R"(^(Vantro: \.\.\. processing data )?\[#+\] 100% 50 of 50 frames \d+:\d\d$)");
        int bars = 0;
        for (const std::string& line : screen.lines) {
            if (line.find("processing data") != std::string::npos || line.rfind("[", 0) == 0) {
                EXPECT_TRUE(std::regex_match(line, bar)) << '"' << line << '"';
                ++bars;
            }
        }
        EXPECT_EQ(bars, 1) << run.bytes;
        // The list's entry and the editor's log, whole.
        bool entry = false, log = false, generated = false;
        for (const std::string& line : screen.lines) {
            entry = entry || line == src + " [01:00:00:00, 01:00:02:00]";
            log = log || line == "Editor Log for out.mpg";
            generated = generated || line == "Generated output out.mpg";
        }
        EXPECT_TRUE(entry && log && generated) << run.bytes;
    }
}

}  // namespace
}  // namespace vantro::test
