#include "kernel/TempFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

void removeAll() {
    for (Slot& slot : slots)
        if (slot.state.load(std::memory_order_acquire) == kSet) ::unlink(slot.path);
}

void onSignal(int signal) {
    const int saved = errno;
    removeAll();
    errno = saved;
    // The default action ends the process by the signal, as the shell expects.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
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
    const std::string base = baseOf(target);
    std::string pattern = folderOf(target) + "/." + (base.empty() ? std::string("out") : base) + ".XXXXXX";
    // Registered before it exists, so that a signal between its creation and the
    // registration cannot leave it behind.
    const int slot = rememberTemporary(pattern);
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (slot >= 0) slots[slot].state.store(kFree, std::memory_order_release);
        errno = error;
        return -1;
    }
    if (slot >= 0) {
        // The slot now names the file made (same length as the pattern).
        slots[slot].state.store(kFilling, std::memory_order_release);
        std::memcpy(slots[slot].path, pattern.c_str(), pattern.size() + 1);
        slots[slot].state.store(kSet, std::memory_order_release);
    }
    if (mode < 0) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = static_cast<int>(0666 & ~mask);
    }
    (void)::fchmod(fd, static_cast<mode_t>(mode) & 07777);
    tempName = pattern;
    return fd;
}

bool commitTemporary(const std::string& tempName, const std::string& target) {
    if (::rename(tempName.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(tempName.c_str());
        forgetTemporary(tempName);
        errno = error;
        return false;
    }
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
        action.sa_handler = onSignal;
        ::sigemptyset(&action.sa_mask);
        ::sigaddset(&action.sa_mask, SIGINT);
        ::sigaddset(&action.sa_mask, SIGTERM);
        ::sigaddset(&action.sa_mask, SIGHUP);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            // A signal the caller's parent set to be ignored stays ignored.
            if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            ::sigaction(signal, &action, nullptr);
        }
    });
}

}  // namespace qkz
