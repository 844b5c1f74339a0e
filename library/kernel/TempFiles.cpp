#include "kernel/TempFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstring>
#include <mutex>
#include <vector>

namespace qkz {

namespace {

// Slots the signal handler reads without locks: a slot's path is complete before its state
// says so, and a slot being reused is not read.
constexpr int kSlots = 64;
enum SlotState : int { kFree = 0, kFilling = 1, kSet = 2 };
struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};
Slot slots[kSlots];

// The actions the handler replaced, put back before the signal goes on to them.
struct sigaction previous[_NSIG];

void removeAll() {
    for (Slot& slot : slots)
        if (slot.state.load(std::memory_order_acquire) == kSet) ::unlink(slot.path);
}

// Faults the processor raises: returning from the handler runs the faulting instruction again,
// which then reaches the action put back, with its own report.
bool isFault(int signal, const siginfo_t* info) {
    const bool synchronous = signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL ||
                             signal == SIGSYS;
    return synchronous && info != nullptr && info->si_code > 0;
}

void onSignal(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    removeAll();
    ::sigaction(signal, &previous[signal], nullptr);
    errno = saved;
    if (isFault(signal, info)) return;
    const struct sigaction& old = previous[signal];
    if ((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction != nullptr) {
        old.sa_sigaction(signal, info, context);
        return;
    }
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
        old.sa_handler(signal);
        return;
    }
    // The default action ends the process by the signal, as the shell expects.
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

// Every signal whose default action ends the process, but SIGKILL and SIGSTOP, which cannot be
// caught, and SIGTRAP, which belongs to debuggers.
std::vector<int> endingSignals() {
    std::vector<int> list = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
                             SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,   SIGXCPU, SIGXFSZ, SIGVTALRM,
                             SIGPROF, SIGSYS};
#ifdef SIGSTKFLT
    list.push_back(SIGSTKFLT);
#endif
#ifdef SIGIO
    list.push_back(SIGIO);
#endif
#ifdef SIGPWR
    list.push_back(SIGPWR);
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) list.push_back(signal);
#endif
    return list;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Six characters of [a-zA-Z0-9], from the system's random source (a counter mixed with the
// process and the clock when that fails).
std::string randomSuffix() {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<uint64_t> counter{0};
        uint64_t x = (uint64_t(::getpid()) << 32) ^ uint64_t(::time(nullptr)) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
        for (unsigned char& b : bytes) {
            x ^= x >> 29;
            x *= 0xBF58476D1CE4E5B9ull;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string s;
    for (unsigned char b : bytes) s += digits[b % (sizeof digits - 1)];
    return s;
}

// The longest file name the folder takes.
size_t nameLimit(const std::string& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : static_cast<size_t>(NAME_MAX);
}

}  // namespace

std::string outputTarget(const std::string& name) {
    std::string current = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> buffer(PATH_MAX + 1);
        const ssize_t n = ::readlink(current.c_str(), buffer.data(), PATH_MAX);
        if (n <= 0) return current;
        std::string link(buffer.data(), static_cast<size_t>(n));
        current = link[0] == '/' ? link : folderOf(current) + "/" + link;
    }
    return name;
}

bool isSpecialTarget(const std::string& target) {
    struct stat st;
    return ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

int rememberTemporary(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        slots[i].state.store(kSet, std::memory_order_release);
        return i;
    }
    return -1;
}

void forgetTemporary(const std::string& path) {
    for (Slot& slot : slots) {
        int expected = kSet;
        if (slot.state.load(std::memory_order_acquire) != kSet || path != slot.path) continue;
        if (slot.state.compare_exchange_strong(expected, kFilling)) {
            slot.path[0] = '\0';
            slot.state.store(kFree, std::memory_order_release);
        }
        return;
    }
}

int createTemporaryBeside(const std::string& target, std::string& tempName, int mode) {
    std::string folder = folderOf(target);
    if (isSpecialTarget(target)) {
        const char* tmp = std::getenv("TMPDIR");
        folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string base = baseOf(target);
    if (base.empty()) base = "out";
    // "." + base + "." + six characters stays within the folder's limit.
    const size_t limit = nameLimit(folder);
    if (limit > 8 && base.size() > limit - 8) base.resize(limit - 8);
    const std::string stem = folder + "/." + base + ".";
    int fd = -1;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && fd < 0 && error == EEXIST; ++attempt) {
        const std::string candidate = stem + randomSuffix();
        // Registered before it exists, so that a signal between its creation and the
        // registration cannot leave it behind.
        const int slot = rememberTemporary(candidate);
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            tempName = candidate;
        } else {
            error = errno;
            if (slot >= 0) forgetTemporary(candidate);
        }
    }
    if (fd < 0) {
        errno = error;
        return -1;
    }
    if (mode < 0) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = static_cast<int>(0666 & ~mask);
    }
    (void)::fchmod(fd, static_cast<mode_t>(mode) & 07777);
    return fd;
}

namespace {

// Copies the finished temporary into a target that is not a regular file; errno on failure.
bool copyInto(const std::string& tempName, const std::string& target) {
    const int in = ::open(tempName.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        errno = error;
        return false;
    }
    std::vector<char> buffer(size_t(1) << 16);
    bool ok = true;
    int error = 0;
    while (ok) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) ok = false, error = errno;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                error = w < 0 ? errno : EIO;
            } else {
                done += w;
            }
        }
    }
    ::close(in);
    if (::close(out) != 0 && ok) ok = false, error = errno;
    errno = error;
    return ok;
}

}  // namespace

bool commitTemporary(const std::string& tempName, const std::string& target) {
    const bool special = isSpecialTarget(target);
    if (special ? !copyInto(tempName, target) : ::rename(tempName.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(tempName.c_str());
        forgetTemporary(tempName);
        errno = error;
        return false;
    }
    if (special) ::unlink(tempName.c_str());
    forgetTemporary(tempName);
    return true;
}

void discardTemporary(const std::string& tempName) {
    ::unlink(tempName.c_str());
    forgetTemporary(tempName);
}

void removeTemporariesOnSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = onSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        ::sigfillset(&action.sa_mask);
        for (int signal : endingSignals()) {
            if (signal <= 0 || signal >= _NSIG) continue;
            struct sigaction old {};
            // A signal the caller's parent set to be ignored stays ignored.
            if (::sigaction(signal, nullptr, &old) != 0 || (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN))
                continue;
            previous[signal] = old;
            ::sigaction(signal, &action, nullptr);
        }
    });
}

}  // namespace qkz
