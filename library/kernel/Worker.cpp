#include "kernel/Worker.h"

#include <sched.h>

#include <atomic>
#include <system_error>

namespace {

// -1 not yet asked, 0 one CPU, 1 more.
std::atomic<int> paysAnswer{-1};

int askAffinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A mask that cannot be asked leaves the threads as they would be elsewhere.
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return CPU_COUNT(&set) > 1 ? 1 : 0;
}

}  // namespace

bool QKZ_Worker::pays() {
    int answer = paysAnswer.load(std::memory_order_relaxed);
    if (answer < 0) {
        answer = askAffinity();
        paysAnswer.store(answer, std::memory_order_relaxed);
    }
    return answer != 0;
}

void QKZ_Worker::forcePays(int answer) {
    paysAnswer.store(answer < 0 ? -1 : answer > 0 ? 1 : 0, std::memory_order_relaxed);
}

QKZ_Worker::~QKZ_Worker() {
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
    }
    work.notify_one();
    if (thread.joinable()) thread.join();
}

bool QKZ_Worker::start() {
    // Thread creation is the one place that reports by exception: no thread, no worker.
    try {
        thread = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void QKZ_Worker::run(std::function<void()> next) {
    {
        std::lock_guard<std::mutex> g(lock);
        job = std::move(next);
        busy = true;
    }
    work.notify_one();
}

void QKZ_Worker::wait() {
    std::unique_lock<std::mutex> g(lock);
    idle.wait(g, [this] { return !busy; });
}

void QKZ_Worker::loop() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        work.wait(g, [this] { return busy || stopping; });
        if (!busy) return;
        std::function<void()> now = std::move(job);
        g.unlock();
        now();
        g.lock();
        busy = false;
        idle.notify_all();
    }
}
