/*
 * Keeps a byte stream in a ring addressed by stream offset, and moves its bytes to or from a
 * worker thread. On the input side the worker stages chunks and publishes them; fillBuffer swaps
 * the two staging halves under the lock and copies the full one into the ring, and read calls it
 * when the ring runs short. On the output side write fills the ring, flushBuffer copies a block
 * into writerBuffer_, and the worker sends it in paced pieces. The workers never touch the ring,
 * so lock_ guards just the hand-over state. Stopping goes through a shared control object that
 * also wakes sleeps and polls.
 */
#include "kernel/CircBuf.h"

#include "kernel/ErrorStack.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

// ---------------------------------------------------------------------------------------
// QKZ_Clock

QKZ_Clock::QKZ_Clock() : startTime_(std::chrono::steady_clock::now()) {}

// Milliseconds since construction, scaled, then shifted by the offset: 50 ms at scale 2 with
// offset 100 gives 200. The steady clock keeps changes of the system time out of the result.
uint32_t QKZ_Clock::elapsed() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    startTime_)
                  .count();
    return static_cast<uint32_t>(static_cast<double>(ms) * scale_) + offsetMs_;
}

// ---------------------------------------------------------------------------------------
// QKZ_CircBuf

QKZ_CircBuf::QKZ_CircBuf(uint32_t size)
    : size_(size),
      storage_(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size) + 2)),
      slots_(static_cast<uint64_t>(size) + 1) {}

QKZ_CircBuf::~QKZ_CircBuf() = default;

std::string QKZ_CircBuf::name() { return "Generic CircBuf"; }

// The stored bytes stay where they are; with totalWritten_ at 0 a read at any offset from 0 up
// counts as past the end.
int QKZ_CircBuf::reset() {
    oldestOffset_ = 0;
    totalWritten_ = 0;
    isEmpty_ = true;
    wrapped_ = false;
    return 0;
}

int QKZ_CircBuf::write(const void* src, int n) { return ringWrite(src, n); }

int QKZ_CircBuf::read(int64_t offset, void* dst, int n) { return ringRead(offset, dst, n); }

// The byte with stream offset o lives in slot o mod (size + 1): one slot more than the ring
// holds, so the next write position never coincides with the oldest byte.
int QKZ_CircBuf::ringWrite(const void* src, int n) {
    // A block larger than the ring would overwrite its own beginning, so it is refused whole and
    // nothing changes.
    if (n > 0 && static_cast<uint32_t>(n) > size_) {
        qkzErrors().push(QKZ_ErrorRecord("Internal error: can't write more bytes than size of CircBuf buffer.", "",
                                         "CircBuf", "write", 0, ""));
        return -1;
    }
    if (n <= 0) return 0;
    isEmpty_ = false;
    pastEnd_ = false;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    // With size 10 there are 11 slots. Writing 4 bytes at totalWritten_ 9 puts two into slots 9
    // and 10, and the second copy puts the other two into slots 0 and 1.
    uint64_t pos = static_cast<uint64_t>(totalWritten_) % slots_;
    uint64_t first = std::min<uint64_t>(static_cast<uint64_t>(n), slots_ - pos);
    std::memcpy(storage_.get() + pos, s, first);
    if (first < static_cast<uint64_t>(n)) std::memcpy(storage_.get(), s + first, n - first);
    totalWritten_ += n;
    // Continuing with size 10, a total of 13 makes offset 3 the oldest, so offsets 3 to 12 can be
    // read.
    if (totalWritten_ > static_cast<int64_t>(size_)) {
        wrapped_ = true;
        oldestOffset_ = totalWritten_ - size_;
    }
    return n;
}

// Copies what the ring holds from offset on, at most n bytes, and never waits. An offset at or
// after the write position sets pastEnd_; one already overwritten also returns 0 but leaves the
// flag false, which tells the two cases apart.
int QKZ_CircBuf::ringRead(int64_t offset, void* dst, int n) {
    pastEnd_ = false;
    if (offset >= totalWritten_) {
        pastEnd_ = true;
        return 0;
    }
    if (offset < oldestOffset_ || n <= 0) return 0;
    int64_t count = std::min<int64_t>(n, totalWritten_ - offset);
    uint8_t* d = static_cast<uint8_t*>(dst);
    uint64_t pos = static_cast<uint64_t>(offset) % slots_;
    uint64_t first = std::min<uint64_t>(static_cast<uint64_t>(count), slots_ - pos);
    std::memcpy(d, storage_.get() + pos, first);
    if (first < static_cast<uint64_t>(count)) std::memcpy(d + first, storage_.get(), count - first);
    return static_cast<int>(count);
}

// ---------------------------------------------------------------------------------------
// QKZ_WorkerControl

QKZ_WorkerControl::QKZ_WorkerControl() { wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

QKZ_WorkerControl::~QKZ_WorkerControl() {
    if (wakeFd_ >= 0) close(wakeFd_);
}

// Wakes the worker wherever it waits on this object: the condition ends sleepFor, the eventfd ends
// pollFd. Waits on other conditions must be notified by the caller, as the stopWorker methods do.
void QKZ_WorkerControl::requestStop() {
    {
        // Setting the flag under the lock keeps a sleeper from testing it, finding it false and
        // then blocking after the notification has gone by.
        std::lock_guard<std::mutex> g(sleepLock_);
        stop_.store(true, std::memory_order_release);
    }
    sleepCond_.notify_all();
    // The eventfd stays readable until clear() reads it, so polls entered after the request return
    // at once too.
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t r = ::write(wakeFd_, &one, sizeof one);
        (void)r;
    }
}

// Must run before a new worker starts, or the previous stop request would end that worker
// immediately. The descriptor is non-blocking, so the read returns even when no stop was
// signalled.
void QKZ_WorkerControl::clear() {
    std::lock_guard<std::mutex> g(sleepLock_);
    stop_.store(false, std::memory_order_release);
    if (wakeFd_ >= 0) {
        uint64_t v;
        ssize_t r = ::read(wakeFd_, &v, sizeof v);
        (void)r;
    }
}

// Returns true when the whole time has passed and false when a stop request cut it short or was
// already there.
bool QKZ_WorkerControl::sleepFor(uint32_t ms) {
    std::unique_lock<std::mutex> lk(sleepLock_);
    return !sleepCond_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopRequested(); });
}

// Waits for events on fd. Returns 1 when poll reports something on fd (flags in revents if given),
// 0 on time-out, -1 on a poll error and -2 on a stop request, which takes precedence over ready
// data.
int QKZ_WorkerControl::pollFd(int fd, short events, int timeoutMs, short* revents) {
    for (;;) {
        if (stopRequested()) return -2;
        pollfd fds[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
        // Without an eventfd just the caller's descriptor is watched, and a stop request is
        // noticed when poll returns.
        int r = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, timeoutMs);
        if (r < 0) {
            // A signal is not an error; the loop tests the stop flag and waits again with the full
            // time-out.
            if (errno == EINTR) continue;
            return -1;
        }
        if (stopRequested() || (wakeFd_ >= 0 && (fds[1].revents & POLLIN))) return -2;
        if (r == 0) return 0;
        if (revents) *revents = fds[0].revents;
        return 1;
    }
}

// ---------------------------------------------------------------------------------------
// QKZ_SourceCircBuf

QKZ_SourceCircBuf::QKZ_SourceCircBuf(uint32_t size)
    : QKZ_CircBuf(size),
      chunkSize_(static_cast<int>(std::min<uint32_t>(size / 4, 65536))),
      readBuffer_(std::make_unique_for_overwrite<uint8_t[]>(std::max(chunkSize_, 1))),
      stagingCapacity_(std::min<uint32_t>(kStagingSize, size)) {}

// Members of a derived class are already gone here, so a readThrLoop that uses them needs
// stopWorker called from the derived destructor.
QKZ_SourceCircBuf::~QKZ_SourceCircBuf() {
    stopWorker();
    bool failed = false;
    moveWorkerRecords(failed);
}

std::string QKZ_SourceCircBuf::name() { return "Generic SourceCircBuf"; }

// False as soon as the read loop has returned, even if its thread is not joined yet or published
// bytes still wait for fillBuffer.
bool QKZ_SourceCircBuf::workerRunning() {
    std::lock_guard<std::mutex> g(lock_);
    return running_;
}

// Returns 0 when the worker runs or was already started, -1 when a buffer or the thread could not
// be had; after a failure it may be called again.
int QKZ_SourceCircBuf::startWorker() {
    if (workerStarted_) return 0;
    control_.clear();
    {
        std::lock_guard<std::mutex> g(lock_);
        staging_.reset(new (std::nothrow) uint8_t[std::max<uint32_t>(stagingCapacity_, 1)]);
        spare_.reset(new (std::nothrow) uint8_t[std::max<uint32_t>(stagingCapacity_, 1)]);
        if (!staging_ || !spare_) {
            staging_.reset();
            spare_.reset();
            return -1;
        }
        stagingFill_ = 0;
        // True means that nothing is on offer to the consumer; publish() turns it false.
        stagingTaken_ = true;
        overflowReported_ = false;
        // Set before the thread exists, so that a fillBuffer call arriving first waits for data
        // instead of reporting the end.
        running_ = true;
    }
    try {
        worker_ = std::thread(&QKZ_SourceCircBuf::threadMain, this);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> g(lock_);
        staging_.reset();
        spare_.reset();
        running_ = false;
        return -1;
    }
    // Kept separately because a joined std::thread no longer knows its id, and the worker's error
    // records are still fetched by it after the join.
    workerId_ = worker_.get_id();
    workerStarted_ = true;
    return 0;
}

void QKZ_SourceCircBuf::threadMain() {
    readThrLoop();
    endReader();
}

void QKZ_SourceCircBuf::readThrLoop() {}

// Ends and joins the reader. Staged bytes that fillBuffer has not taken are dropped; what is
// already in the ring stays readable.
void QKZ_SourceCircBuf::stopWorker() {
    if (!workerStarted_) return;
    control_.requestStop();
    {
        // Notifying under lock_ reaches a reader in stageChunk that has just tested the stop flag
        // and is about to block on roomReady_.
        std::lock_guard<std::mutex> g(lock_);
        dataReady_.notify_all();
        roomReady_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    {
        std::lock_guard<std::mutex> g(lock_);
        running_ = false;
        staging_.reset();
        spare_.reset();
        stagingFill_ = 0;
        stagingTaken_ = true;
    }
    workerStarted_ = false;
    bool failed = false;
    moveWorkerRecords(failed);
}

// Brings the worker's errors and warnings over under its thread id. The mark is set before the
// errors move, so failed reflects what came in with them; warnings do not count. The flag is set
// but never cleared here, so a caller's earlier failure survives.
void QKZ_SourceCircBuf::moveWorkerRecords(bool& failed) {
    if (workerId_ == std::thread::id()) return;
    QKZ_ErrorMark mark;
    qkzErrors().moveFrom(workerId_);
    if (mark.failed()) failed = true;
    qkzWarnings().moveFrom(workerId_);
}

// Called by the reader to append n bytes to the staging. Returns false when a stop request ended
// the wait for room; bytes lost to a full staging still return true.
bool QKZ_SourceCircBuf::stageChunk(const uint8_t* data, int n) {
    if (n <= 0) return true;
    std::unique_lock<std::mutex> lk(lock_);
    if (static_cast<int64_t>(stagingFill_) + n > stagingCapacity_) {
        if (waitsForRoom()) {
            // The staged bytes must be offered before waiting. Otherwise the consumer would wait
            // for data while the reader waits for the consumer to make room.
            if (stagingTaken_ && stagingFill_ > 0) {
                stagingTaken_ = false;
                dataReady_.notify_all();
            }
            // n must not exceed the staging capacity, since then even an empty staging has no room
            // and just a stop request ends the wait.
            roomReady_.wait(lk, [&] {
                return static_cast<int64_t>(stagingFill_) + n <= stagingCapacity_ || control_.stopRequested();
            });
            if (control_.stopRequested()) return false;
        } else {
            // A source that cannot wait keeps what fits: with capacity 1000, 900 bytes staged and
            // 300 arriving, 100 are stored and 200 lost. The warning is given once until the
            // consumer next takes the staging.
            n = static_cast<int>(stagingCapacity_) - stagingFill_;
            if (!overflowReported_) {
                qkzWarnings().push(QKZ_ErrorRecord(
                    "Data has been lost from the UDP port. Probably not processing the data fast enough", "",
                    "UDPSourceCircBuf", "readThrLoop", 0, ""));
                overflowReported_ = true;
            }
            if (n <= 0) return true;
        }
    }
    // Appending to a staging that is already published is fine: the consumer reads stagingFill_
    // under the same lock and takes these bytes as well.
    std::memcpy(staging_.get() + stagingFill_, data, n);
    stagingFill_ += n;
    return true;
}

void QKZ_SourceCircBuf::publish() {
    std::lock_guard<std::mutex> g(lock_);
    // Never an empty staging: the consumer would take it for the end of the data. (The
    // consumer may have taken the chunk just staged before this call.)
    if (stagingTaken_ && stagingFill_ > 0) {
        stagingTaken_ = false;
        dataReady_.notify_all();
    }
}

// Wakes a consumer that would otherwise wait for a reader that is gone. The read loop must publish
// its last bytes before returning, because fillBuffer takes nothing that is not published.
void QKZ_SourceCircBuf::endReader() {
    std::lock_guard<std::mutex> g(lock_);
    running_ = false;
    dataReady_.notify_all();
}

// Moves one published staging into the ring and returns its byte count. Returns 0 when the reader
// has ended with nothing published, and -1 when a wait brought no data and either timed out or
// left worker errors to report. A result of 1 can also mean that the reader ended during the wait
// with nothing added; the next call then returns 0.
int QKZ_SourceCircBuf::fillBuffer() {
    int result = 0;
    bool failed = false;
    bool wokenEmpty = false;
    int taken = -1;  // bytes taken out of the staging, moved into the ring after the lock
    {
        std::unique_lock<std::mutex> lk(lock_);
        // A published staging is taken without waiting, even after the reader has ended, so its
        // last bytes are not lost.
        if (stagingTaken_ && running_) {
            auto ready = [this] { return !stagingTaken_ || !running_; };
            bool ok = true;
            if (timeoutSeconds_ > 0) {
                ok = dataReady_.wait_until(
                    lk, std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_), ready);
            } else {
                dataReady_.wait(lk, ready);
            }
            if (!ok) {
                qkzWarnings().push(QKZ_ErrorRecord("SourceCircBuf::fillBuffer() timed out.", "", "SourceCircBuf",
                                                   "fillBuffer", 0, ""));
                failed = true;
            }
            if (stagingTaken_) {
                wokenEmpty = true;
                result = 1;
            }
        }
        if (!failed && !stagingTaken_) {
            // The reader goes on into the other half while the consumer copies this one.
            std::swap(staging_, spare_);
            taken = stagingFill_;
            stagingFill_ = 0;
            stagingTaken_ = true;
            overflowReported_ = false;
            // The swap has left the reader an empty half, so a chunk waiting in stageChunk now
            // fits.
            if (waitsForRoom()) roomReady_.notify_all();
        }
    }
    // The copy runs without the lock, so the reader can stage meanwhile. The staging capacity is
    // capped at the ring size, so ringWrite never refuses the block for its length.
    if (taken >= 0) {
        // Only this thread touches the ring itself.
        int n = ringWrite(spare_.get(), taken);
        result = n;
        if (n < 1) {
            qkzWarnings().push(QKZ_ErrorRecord("SourceCircBuf::fillBuffer() wrote 0 out of " + std::to_string(taken) +
                                                   " bytes",
                                               "", "SourceCircBuf", "fillBuffer", 0, ""));
        }
    }
    moveWorkerRecords(failed);
    if (failed && wokenEmpty) return -1;
    return result;
}

// Reads n bytes, waiting for the worker as needed. Returns a short count with pastEnd_ set when no
// more data comes, whether by end, time-out or error, and -1 when offset has already been
// overwritten.
int QKZ_SourceCircBuf::read(int64_t offset, void* dst, int n) {
    if (offset < getOldestOffset()) {
        qkzWarnings().push(QKZ_ErrorRecord(
            "SourceCircBuf::read() try to read data before the current first byte in stream buffer", "",
            "SourceCircBuf", "read", 0, ""));
        return -1;
    }
    if (n < 1) return 0;
    uint8_t* d = static_cast<uint8_t*>(dst);
    int total = 0;
    for (;;) {
        // For 50 bytes at offset 100 with 20 in the ring, the first pass copies 20, fillBuffer
        // loads more, and the next pass asks for 30 at offset 120.
        int c = ringRead(offset, d, n);
        d += c;
        total += c;
        if (c != n && fillBuffer() < 1) {
            pastEnd_ = true;
            return total;
        }
        n -= c;
        offset += c;
        if (n < 1) return total;
        if (offset < getOldestOffset()) return total;  // overtaken by the writer: cannot happen with
                                                      // staging no larger than the ring
    }
}

// ---------------------------------------------------------------------------------------
// QKZ_SinkCircBuf

QKZ_SinkCircBuf::QKZ_SinkCircBuf(uint32_t size) : QKZ_CircBuf(size), clock_(std::make_unique<QKZ_Clock>()) {}

// Derived sinks drain in their own destructor (drainAndStop), while their endpoint exists.
QKZ_SinkCircBuf::~QKZ_SinkCircBuf() {
    stopWorker();
    moveWorkerRecords();
}

std::string QKZ_SinkCircBuf::name() { return "Generic SinkCircBuf"; }

// Returns 0 when the writer runs or was already started, -1 when the buffer or the thread could
// not be had.
int QKZ_SinkCircBuf::startWorker() {
    if (workerStarted_) return 0;
    control_.clear();
    {
        std::lock_guard<std::mutex> g(lock_);
        writerBuffer_.reset(new (std::nothrow) uint8_t[kSinkBufferSize]);
        if (!writerBuffer_) return -1;
        writerCount_ = 0;
        // This flag says who owns writerBuffer_ and writerCount_: the producer while it is true,
        // the worker while it is false.
        writerIdle_.store(true);
        workerEnded_.store(false);
    }
    try {
        worker_ = std::thread(&QKZ_SinkCircBuf::threadMain, this);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> g(lock_);
        writerBuffer_.reset();
        writerIdle_.store(false);
        return -1;
    }
    workerId_ = worker_.get_id();
    workerStarted_ = true;
    return 0;
}

// Marks the end under the lock and notifies, so that a producer in waitIdle does not go on waiting
// for a writer that has left.
void QKZ_SinkCircBuf::threadMain() {
    writeThrLoop();
    std::lock_guard<std::mutex> g(lock_);
    workerEnded_.store(true, std::memory_order_release);
    handOver_.notify_all();
}

// Stops without sending the rest: what the worker has not sent is dropped. drainAndStop comes
// first when the data matters.
void QKZ_SinkCircBuf::stopWorker() {
    if (!workerStarted_) return;
    control_.requestStop();
    {
        std::lock_guard<std::mutex> g(lock_);
        handOver_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    {
        std::lock_guard<std::mutex> g(lock_);
        writerBuffer_.reset();
        writerCount_ = 0;
        workerEnded_.store(true);
    }
    workerStarted_ = false;
    moveWorkerRecords();
}

void QKZ_SinkCircBuf::moveWorkerRecords() {
    if (workerId_ == std::thread::id()) return;
    qkzErrors().moveFrom(workerId_);
    qkzWarnings().moveFrom(workerId_);
}

// Sends up to n bytes and returns how many went out. The write loop offers the remainder again
// after a short count or 0, and ends on a negative result. This base version accepts everything
// and sends nothing.
int QKZ_SinkCircBuf::sendPiece(const uint8_t*, int n) { return n; }

void QKZ_SinkCircBuf::sleepMillis(uint32_t ms) { control_.sleepFor(ms); }

// One byte takes 8 * 1000 / rate milliseconds, so 8,000,000 bits per second give 0.001 ms. Zero or
// less turns pacing off. A hand-over in progress keeps its old rate.
void QKZ_SinkCircBuf::setRate(int bitsPerSecond) {
    std::lock_guard<std::mutex> g(lock_);
    if (bitsPerSecond > 0) {
        rate_ = bitsPerSecond;
        msPerByte_ = 8000.0f / static_cast<float>(bitsPerSecond);
    } else {
        rate_ = 0;
        msPerByte_ = 0.0f;
    }
}

int QKZ_SinkCircBuf::rate() {
    std::lock_guard<std::mutex> g(lock_);
    return rate_;
}

float QKZ_SinkCircBuf::msPerByte() {
    std::lock_guard<std::mutex> g(lock_);
    return msPerByte_;
}

// How many milliseconds the writer may run ahead before it sleeps: the time the burst allowance
// takes at this rate, at least 1 and at most kPacingLeadMs. A burst lasting 2.7 ms gives 2.
int QKZ_SinkCircBuf::pacingLeadLimit(float msPerByte) {
    double burstMs = static_cast<double>(kPacingBurstBytes) * msPerByte;
    if (!(burstMs < kPacingLeadMs)) return kPacingLeadMs;
    return std::max(1, static_cast<int>(burstMs));
}

// Takes one hand-over at a time, sends it piece by piece and gives the buffer back. A stop request
// or a negative sendPiece result ends the loop, and with it the thread.
void QKZ_SinkCircBuf::writeThrLoop() {
    // The pacing schedule: its start and the bytes sent on it. Hand-overs continue it, so that
    // back-to-back hand-overs keep the rate; it restarts when the rate changes or when the
    // writer has fallen more than 100 ms behind it (it had nothing to send), so that a pause
    // is not made up for with a burst.
    uint32_t t0 = 0;
    int64_t sentHere = 0;
    int scheduleRate = 0;
    for (;;) {
        int count;
        int rate;
        float mpb;
        {
            std::unique_lock<std::mutex> lk(lock_);
            handOver_.wait(lk, [this] { return !writerIdle_.load() || control_.stopRequested(); });
            if (control_.stopRequested()) return;
            count = writerCount_;
            rate = rate_;
            mpb = msPerByte_;
        }
        // The hand-over belongs to this thread until writerIdle is set again; the lock is not
        // held while sending or sleeping.
        if (rate > 0) {
            uint32_t now = clock_->elapsed();
            // Time the sent bytes stand for, less the time passed. At 0.001 ms per byte, 500,000
            // bytes stand for 500 ms: after 450 ms the lead is 50, after 650 ms it is -150 and the
            // schedule restarts. The unsigned difference stays right when the clock value wraps.
            double lead = static_cast<double>(sentHere) * mpb - static_cast<double>(now - t0);
            if (rate != scheduleRate || lead < -kPacingLeadMs) {
                t0 = now;
                sentHere = 0;
            }
        }
        // An unpaced hand-over stores 0 here, so the next paced one starts a new schedule, as does
        // the first of all.
        scheduleRate = rate;
        const int leadLimit = pacingLeadLimit(mpb);
        int off = 0;
        bool end = false;
        const uint8_t* buf = writerBuffer_.get();
        while (off < count) {
            if (control_.stopRequested()) {
                end = true;
                break;
            }
            int k = sendPiece(buf + off, std::min(kWriteUnit, count - off));
            if (k < 0) {
                end = true;
                break;
            }
            off += k;
            // Counted per piece, so that waitIdle can see progress while a long hand-over is still
            // going out.
            sent_.fetch_add(k, std::memory_order_acq_rel);
            if (rate > 0 && k > 0) {
                sentHere += k;
                // In double: a schedule that spans many hand-overs outgrows a float's precision.
                double lead = static_cast<double>(sentHere) * mpb - static_cast<double>(clock_->elapsed() - t0);
                int leadMs = static_cast<int>(lead);
                // Sleeps off the whole lead, not just the part above the limit: with a limit of 20
                // and a lead of 25 it sleeps 25 ms and is about level with the schedule again.
                if (leadMs > leadLimit) sleepMillis(static_cast<uint32_t>(leadMs));
            }
        }
        {
            // Done after a stop or a failed send too, so a producer waiting for the buffer is
            // woken in every case.
            std::lock_guard<std::mutex> g(lock_);
            writerCount_ = 0;
            writerIdle_.store(true, std::memory_order_release);
            handOver_.notify_all();
        }
        if (end) return;
    }
}

// Waits with lk held on lock_ until the producer may fill writerBuffer_. False means the writer
// has ended, a stop was requested or, with timedOut set, the time ran out. Zero or fewer seconds
// wait without limit. With extendOnProgress each expired period in which bytes were sent starts
// another.
bool QKZ_SinkCircBuf::waitIdle(std::unique_lock<std::mutex>& lk, int seconds, bool extendOnProgress,
                               bool& timedOut) {
    timedOut = false;
    auto done = [this] { return writerIdle_.load() || workerEnded_.load() || control_.stopRequested(); };
    if (seconds <= 0) {
        handOver_.wait(lk, done);
    } else {
        int64_t seen = sent_.load();
        for (;;) {
            if (handOver_.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::seconds(seconds), done))
                break;
            int64_t now = sent_.load();
            if (extendOnProgress && now != seen) {
                seen = now;
                continue;
            }
            timedOut = true;
            return false;
        }
    }
    return writerIdle_.load() && !workerEnded_.load() && !control_.stopRequested();
}

// Hands the next block of the ring to the worker and returns its size, after waiting for the
// previous block to leave. It does not wait for this block to be sent. Returns 0 without a running
// worker, on time-out or when nothing is left to hand over.
int QKZ_SinkCircBuf::flushBuffer() {
    int result = 0;
    if (workerStarted_ && !workerEnded_.load()) {
        std::unique_lock<std::mutex> lk(lock_);
        bool timedOut = false;
        if (waitIdle(lk, timeoutSeconds_, false, timedOut)) {
            int n = ringRead(takenOffset_, writerBuffer_.get(), static_cast<int>(kSinkBufferSize));
            takenOffset_ += n;
            writerCount_ = n;
            // An empty hand-over leaves the buffer with the producer, since the worker has nothing
            // to send.
            if (n > 0) writerIdle_.store(false, std::memory_order_release);
            handOver_.notify_all();
            result = n;
        } else if (timedOut) {
            qkzWarnings().push(QKZ_ErrorRecord("SinkCircBuf::flushBuffer() timed out.", "", "SinkCircBuf",
                                               "flushBuffer", 0, ""));
        }
    }
    moveWorkerRecords();
    return result;
}

// Queues n bytes, blocking when the ring is full. Blocks longer than the ring go through in parts.
// A count below n means that the worker is not running or did not free its buffer in time.
int QKZ_SinkCircBuf::write(const void* src, int n) {
    if (n <= 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(src);
    int remaining = n;
    int total = 0;
    while (remaining > 0) {
        // Bytes not yet handed over must not be overwritten. With size 1000, 900 pending and 300
        // to write, the room is 100; a hand-over of 900 raises it to 1000 and all 300 fit.
        int64_t room = static_cast<int64_t>(size_) - pending();
        int piece;
        if (room < remaining) {
            int h = flushBuffer();
            if (h < 1) break;
            piece = static_cast<int>(std::min<int64_t>(room + h, remaining));
        } else {
            piece = remaining;
        }
        int w = ringWrite(p, piece);
        if (w <= 0) break;
        p += w;
        remaining -= w;
        total += w;
    }
    // Keeps an idle writer supplied before the ring is full. The buffer is free at this point, so
    // the hand-over normally does not have to wait.
    if (writerIdle_.load(std::memory_order_acquire) && pending() > kHandOverThreshold) flushBuffer();
    return total;
}

// Sends what is still in the ring, then stops the worker. It must run while the endpoint used by
// sendPiece still exists.
void QKZ_SinkCircBuf::drainAndStop() {
    if (workerStarted_) {
        // A wait that passes the time-out while the writer still makes progress goes on; one
        // without progress, or a writer that has ended, ends the drain.
        int seconds = timeoutSeconds_ > 0 ? timeoutSeconds_ : 10;
        for (;;) {
            std::unique_lock<std::mutex> lk(lock_);
            bool timedOut = false;
            // Waiting comes before the pending test: an empty ring alone does not mean that the
            // last block has been sent.
            if (!waitIdle(lk, seconds, true, timedOut)) break;
            if (pending() <= 0) break;  // the last hand-over has left
            int n = ringRead(takenOffset_, writerBuffer_.get(), static_cast<int>(kSinkBufferSize));
            if (n <= 0) break;
            takenOffset_ += n;
            writerCount_ = n;
            writerIdle_.store(false, std::memory_order_release);
            handOver_.notify_all();
        }
        moveWorkerRecords();
    }
    stopWorker();
    // Counted after the join, when the sent total no longer changes. The difference covers bytes
    // still in the ring as well as the unsent part of the last hand-over.
    int64_t left = getTotalWritten() - sentTotal();
    if (left > 0) {
        QKZ_PUSH_ERROR("Could not send the last " + std::to_string(left) + " bytes to " + name() + ".",
                       "SinkCircBuf", "drain");
    }
}
