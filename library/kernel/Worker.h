// A thread of its own that runs one job at a time for its owner: the owner hands a job over,
// goes on with its own work, and waits for the job before it looks at what the job made or
// hands the next. What the job writes is the owner's to read once wait() has returned.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class QKZ_Worker {
public:
    QKZ_Worker() = default;
    // Waits for the job in hand and ends the thread.
    ~QKZ_Worker();
    QKZ_Worker(const QKZ_Worker&) = delete;
    QKZ_Worker& operator=(const QKZ_Worker&) = delete;

    // Starts the thread; false when none can be made (the owner then does its work itself).
    bool start();

    // Whether a worker that only overlaps system calls with its owner's work pays: false when
    // the process may run on one CPU alone (its affinity mask, asked on the first call and
    // kept for the process), where the thread cannot run beside its owner and each job costs
    // hand-overs and nothing more. Owners that would start such a worker ask first and do the
    // work on their own thread when it does not pay.
    static bool pays();
    // Fixes the answer of pays() (tests of both paths): 1 pays, 0 does not, -1 the affinity
    // mask decides again. For a process's start or a test's set-up, with no worker starting
    // meanwhile.
    static void forcePays(int answer);
    // Hands job over (after wait(), or first): it runs on the thread.
    void run(std::function<void()> job);
    // Returns once no job is in hand.
    void wait();

private:
    void loop();

    std::mutex lock;
    std::condition_variable work;
    std::condition_variable idle;
    std::thread thread;
    std::function<void()> job;
    bool busy = false;
    bool stopping = false;
};
