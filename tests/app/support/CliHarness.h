// Runs the built vantro program as a user would: in a fresh scratch folder, with VANTRO_HOME
// pointing at an install folder inside it, capturing the exit code and both output streams.
// For the command-line tests of every task (EDIT, DUMP, scene changes, XML, streaming).
#pragma once

#include "support/Fixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#ifndef VANTRO_BIN
#error "the app tests are built with VANTRO_BIN, the path of the program"
#endif

namespace vantro::test {

// The program the front-end tests drive: the one built beside them, or another build of the same
// sources named by VANTRO_PROGRAM (an optimised tree's program, judged by these same tests).
inline const char* programUnderTest() {
    const char* other = std::getenv("VANTRO_PROGRAM");
    return other != nullptr && *other != '\0' ? other : VANTRO_BIN;
}

struct CliResult {
    int exitCode = -1;  // the exit status, or 128 + signal, or -1 when it could not run
    std::string out;    // standard output
    std::string err;    // standard error (the terminal's text when run on a terminal)
};

struct CliOptions {
    std::vector<std::pair<std::string, std::string>> env;  // set (or, with an empty value, unset)
    bool stderrOnTerminal = false;                         // standard error is a pseudo-terminal
    int timeoutSeconds = 300;
};

// Runs program with args (argv[0] is the program) in folder cwd.
inline CliResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                            const CliOptions& options = {}) {
    CliResult result;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return result;
    int master = -1, slave = -1;
    if (options.stderrOnTerminal) {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(options.stderrOnTerminal ? slave : errPipe[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        for (const auto& [name, value] : options.env) {
            if (value.empty()) ::unsetenv(name.c_str());
            else ::setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (slave >= 0) ::close(slave);
    if (pid < 0) return result;
    int errFd = options.stderrOnTerminal ? master : errPipe[0];
    if (options.stderrOnTerminal) ::close(errPipe[0]);
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    int open = 2;
    while (open > 0) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "the program ran longer than " << options.timeoutSeconds << " s";
            break;
        }
        if (::poll(fds, 2, left) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                // End of a pipe, or the terminal's EIO once the program closed its side.
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid)
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A scratch folder for one command-line test, holding an install folder ("home", with its prx
// folder) that VANTRO_HOME names for every run.
class Cli {
public:
    explicit Cli(const std::string& prefix = "cli") : dir(prefix) {
        std::filesystem::create_directories(dir / "home/prx");
    }

    // Runs vantro with args in the scratch folder.
    CliResult run(const std::vector<std::string>& args, CliOptions options = {}) const {
        bool homeSet = false;
        for (const auto& e : options.env) homeSet = homeSet || e.first == "VANTRO_HOME";
        if (!homeSet) options.env.emplace_back("VANTRO_HOME", dir / "home");
        return runProgram(programUnderTest(), args, dir.path(), options);
    }

    // The path of name inside the scratch folder.
    std::string path(const std::string& name) const { return dir / name; }
    const std::string& folder() const { return dir.path(); }

private:
    TempDir dir;
};

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The whole file as bytes; empty when it cannot be read.
inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes or replaces the file with exactly these bytes.
inline void putText(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vantro::test
