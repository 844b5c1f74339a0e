#include "kernel/Worker.h"

#include <system_error>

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
