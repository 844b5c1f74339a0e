/*
 * Carries streams over Windows-style pipe names by mapping them to FIFOs in a folder private to
 * the user. The source makes the FIFO or reuses an existing one, opens it and starts its worker;
 * its read loop stages and publishes what arrives until the client closes, an error occurs or a
 * stop is requested. The sink opens a FIFO that must already exist and have a reader, and writes
 * pieces to it. Both use non-blocking descriptors with a poll of at most one second, so that
 * waiting does not hold up a stop.
 */
#include "kernel/NamedPipe.h"

#include "kernel/ErrorStack.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace {

const char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr size_t kPipePrefixLength = 9;
constexpr size_t kMaxPipeNameLength = 100;

bool goodRest(const std::string& rest) {
    // The rest becomes a file name inside the pipe folder. "." and ".." would name directories,
    // and the character list below leaves out "/", so "out_1.mpg" passes and "a/b" does not.
    if (rest.empty() || rest.size() > kMaxPipeNameLength || rest == "." || rest == "..") return false;
    for (char c : rest) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// "{tid}message" on one line of the standard error stream.
void stderrLine(const std::string& message) {
    std::fprintf(stderr, "{%ld}%s\n", static_cast<long>(gettid()), message.c_str());
    std::fflush(stderr);
}

}  // namespace

bool isPipeName(const std::string& name) { return name.compare(0, kPipePrefixLength, kPipePrefix) == 0; }

std::string qkz::pipeFolder() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is ignored, as the result would depend on the working directory.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/vantro-pipes";
    std::error_code ec;
    std::string tmp = std::filesystem::temp_directory_path(ec).string();
    if (ec || tmp.empty()) tmp = "/tmp";
    if (tmp.back() == '/') tmp.pop_back();
    // The temporary directory is shared between users, so the name ends in the user id, for
    // example -1000.
    return tmp + "/vantro-pipes-" + std::to_string(geteuid());
}

bool qkz::pipePathFor(const std::string& name, std::string& path) {
    if (!isPipeName(name)) return false;
    std::string rest = name.substr(kPipePrefixLength);
    if (!goodRest(rest)) return false;
    std::string folder = pipeFolder();
    // An existing folder is accepted here and checked below. The parent must exist, since mkdir
    // makes one level.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) return false;
    // lstat does not follow links, so a link to a directory is refused too. The folder must belong
    // to this user and be closed to others: mode 0755 leaves 055 under the mask and fails, 0700
    // leaves 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return false;
    path = folder + "/" + rest;
    return true;
}

void qkzIgnoreSigPipe() {
    static std::once_flag once;
    // Applies to the whole process: a write to a FIFO without a reader then fails with EPIPE
    // instead of ending the program.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// ---------------------------------------------------------------------------------------

QKZ_NamedPipeSourceCircBuf::QKZ_NamedPipeSourceCircBuf(const std::string& name)
    : QKZ_SourceCircBuf(kStagingSize), name_(name) {
    bool ok = qkz::pipePathFor(name, path_);
    if (ok) {
        if (mkfifo(path_.c_str(), 0600) == 0) {
            // Marks the FIFO as this object's to remove; one that already existed is left in
            // place.
            created_ = true;
        } else if (errno == EEXIST) {
            struct stat st;
            ok = lstat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid();
        } else {
            ok = false;
        }
    }
    if (ok) {
        // Opened here, so that a client may connect as soon as the ring exists. Without a
        // writer the descriptor reports nothing until a client comes.
        fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        struct stat st;
        // Checks what was really opened, as the path may have changed since the test above.
        if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode))) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0) ok = false;
    }
    if (!ok) {
        if (created_) unlink(path_.c_str());
        created_ = false;
        qkzErrors().push("Failed to create NamedPipe pipe" + name);
        return;
    }
    // A larger FIFO buffer lets the client write on while this reader is busy (best effort).
    fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
    // Comes last, when the descriptor the read loop needs is ready.
    startWorker();
}

QKZ_NamedPipeSourceCircBuf::~QKZ_NamedPipeSourceCircBuf() {
    // The worker must be finished before the descriptor closes, or it could read from a number
    // already reused.
    stopWorker();
    if (fd_ >= 0) close(fd_);
    if (created_) unlink(path_.c_str());
}

void QKZ_NamedPipeSourceCircBuf::readThrLoop() {
    bool wait = true;  // poll first; after a full read, try the next read at once
    bool received = false;
    for (;;) {
        if (wait) {
            int r = control_.pollFd(fd_, POLLIN, 1000);
            if (r == -2) return;
            // Nothing arrived within the second; poll again.
            if (r == 0) continue;
            if (r < 0) {
                qkzErrors().push(QKZ_ErrorRecord("Internal error: poll error. errno=" + std::to_string(errno), "",
                                                 "NamedPipeSourceCircBuf", "readThrLoop", 0, ""));
                return;
            }
        } else if (control_.stopRequested()) {
            return;
        }
        ssize_t k = ::read(fd_, readBuffer_.get(), static_cast<size_t>(chunkSize_));
        if (k > 0) {
            received = true;
            if (!stageChunk(readBuffer_.get(), static_cast<int>(k))) return;
            publish();
            // A full chunk suggests that more is waiting. A short one means the FIFO was emptied,
            // so the next round polls.
            wait = k < chunkSize_;
            continue;
        }
        // The chunk before was full but happened to be the last data so far: go back to polling.
        if (k < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait = true;
            continue;
        }
        if (k == 0) {
            // No writer holds the FIFO any more: the client has closed its end. After data
            // that is the normal end of the input; a client that sent nothing is a failure.
            if (!received) {
                qkzErrors().push(QKZ_ErrorRecord("Client disconnected from pipe", "", "NamedPipeSourceCircBuf",
                                                 "readThrLoop", 0, ""));
            }
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        qkzErrors().push(QKZ_ErrorRecord("Internal error: pipe read error. errno=" + std::to_string(errno), "",
                                         "NamedPipeSourceCircBuf", "readThrLoop", 0, ""));
        return;
    }
}

// ---------------------------------------------------------------------------------------

QKZ_NamedPipeSinkCircBuf::QKZ_NamedPipeSinkCircBuf(const std::string& name)
    : QKZ_SinkCircBuf(kSinkBufferSize), name_(name) {
    qkzIgnoreSigPipe();
    std::string path;
    if (qkz::pipePathFor(name, path)) {
        // Without O_CREAT a missing FIFO is an error, and a non-blocking open for writing fails
        // while no reader has it open. The source must therefore come first.
        fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        struct stat st;
        if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode))) {
            close(fd_);
            fd_ = -1;
        }
    }
    if (fd_ < 0) {
        stderrLine("Error could not create pipe sink " + name);
        qkzErrors().push("Error could not create pipe sink " + name);
        return;
    }
    fcntl(fd_, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups of the reader (best effort)
    setRate(0);
    startWorker();
}

QKZ_NamedPipeSinkCircBuf::~QKZ_NamedPipeSinkCircBuf() {
    // Runs before the close, because data still buffered needs the descriptor.
    drainAndStop();
    if (fd_ >= 0) close(fd_);
}

// Returns how many bytes the FIFO took, which may be fewer than n, so the caller has to send the
// rest; -1 means that sending is over.
int QKZ_NamedPipeSinkCircBuf::sendPiece(const uint8_t* data, int n) {
    int retries = 0;
    bool wait = false;  // write at once; wait for room only once the FIFO is full
    for (;;) {
        if (wait) {
            int r = control_.pollFd(fd_, POLLOUT, 1000);
            if (r == -2) return -1;
            if (r == 0) continue;
            if (r < 0) {
                qkzErrors().push(QKZ_ErrorRecord("Internal error: poll error. errno=" + std::to_string(errno), "",
                                                 "NamedPipeSinkCircBuf", "writeThrLoop", 0, ""));
                return -1;
            }
        } else if (control_.stopRequested()) {
            return -1;
        }
        // From here on a retry goes through the poll, which keeps a full FIFO from causing a busy
        // loop.
        wait = true;
        ssize_t k = ::write(fd_, data, static_cast<size_t>(n));
        if (k >= 0) return static_cast<int>(k);
        // Saved at once, since later calls may change errno.
        int e = errno;
        switch (e) {
        // The two names share one value on Linux, where a second case label would not compile.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
            continue;
        // The reader has closed its end; this is seen as an error code because the constructor
        // ignores SIGPIPE.
        case EPIPE:
            qkzErrors().push(QKZ_ErrorRecord("EOR or Client disconnected from pipe", "", "NamedPipeSinkCircBuf",
                                             "writeThrLoop", 0, ""));
            return -1;
        case ENOMEM:
            stderrLine("Error not enough memory");
            return -1;
        case EFAULT:
            stderrLine("Error invlaid user buffer");
            return -1;
        default:
            // Three unexpected errors in one call are retried and the fourth gives up. A full FIFO
            // or an interruption does not count.
            if (retries++ < 3) continue;
            qkzErrors().push(QKZ_ErrorRecord("Internal error: pipe write error. errno=" + std::to_string(e), "",
                                             "NamedPipeSinkCircBuf", "writeThrLoop", 0, ""));
            return -1;
        }
    }
}
