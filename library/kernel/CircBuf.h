// Circular buffers and the worker threads behind live transports.
//
// QKZ_CircBuf keeps the most recent `size` bytes of a stream, addressed by their 64-bit
// stream offset: write appends and never waits (the oldest bytes are overwritten), read
// copies what is still held. Without a thread it is the in-memory pipe of the audio decoder.
//
// QKZ_SourceCircBuf puts a reader thread behind the ring (UDP and named-pipe inputs): the
// thread stages what it receives, and the consuming thread moves the staging into the ring
// in fillBuffer, waiting with a time-out. QKZ_SinkCircBuf puts a writer thread behind it
// (UDP and named-pipe outputs): the producing thread writes into the ring and hands pending
// bytes over to the writer thread, which sends them in pieces of 8192 bytes, optionally
// paced to a bit rate.
//
// Worker threads are stopped cooperatively: stopWorker sets a stop flag, writes the wake-up
// descriptor (which every poll of a worker watches) and wakes every condition wait, then
// joins. Records that a worker pushes land on its own error and warning stacks; the partner
// thread moves them onto its own at every fillBuffer / flushBuffer and at destruction.
//
// Derived transports must call stopWorker (sources) or drainAndStop (sinks) from their own
// destructor, before their endpoint goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Milliseconds since construction on the monotonic clock.
class QKZ_Clock {
public:
    QKZ_Clock();
    virtual ~QKZ_Clock() = default;
    virtual uint32_t elapsed();

private:
    uint32_t offsetMs_ = 0;
    float scale_ = 1.0f;
    std::chrono::steady_clock::time_point startTime_;
};

class QKZ_CircBuf {
public:
    explicit QKZ_CircBuf(uint32_t size);
    virtual ~QKZ_CircBuf();
    QKZ_CircBuf(const QKZ_CircBuf&) = delete;
    QKZ_CircBuf& operator=(const QKZ_CircBuf&) = delete;

    virtual std::string name();
    // Forgets everything: both offsets 0; 0.
    virtual int reset();
    // Appends n bytes, overwriting the oldest; n, 0 for n = 0, -1 when n > size.
    virtual int write(const void* src, int n);
    // Copies min(n, totalWritten - offset) bytes of the stream from offset; 0 for an offset
    // no longer held or not yet written (the latter sets pastEnd). Never waits.
    virtual int read(int64_t offset, void* dst, int n);

    uint32_t getSize() const { return size_; }
    int64_t getOldestOffset() const { return oldestOffset_; }
    int64_t getTotalWritten() const { return totalWritten_; }
    bool isEmpty() const { return isEmpty_; }
    bool isWrapped() const { return wrapped_; }
    bool pastEnd() const { return pastEnd_; }

protected:
    // The plain ring operations, for derived rings that refuse the public ones.
    int ringWrite(const void* src, int n);
    int ringRead(int64_t offset, void* dst, int n);

    uint32_t size_;
    bool pastEnd_ = false;

private:
    // Slots: size + 1, so that head never meets the oldest byte held.
    std::unique_ptr<uint8_t[]> storage_;
    uint64_t slots_;
    int64_t oldestOffset_ = 0;
    int64_t totalWritten_ = 0;
    bool isEmpty_ = true;
    bool wrapped_ = false;
};

// Shared machinery of the worker threads: the stop flag and the wake-up descriptor.
class QKZ_WorkerControl {
public:
    QKZ_WorkerControl();
    ~QKZ_WorkerControl();
    QKZ_WorkerControl(const QKZ_WorkerControl&) = delete;
    QKZ_WorkerControl& operator=(const QKZ_WorkerControl&) = delete;

    bool stopRequested() const { return stop_.load(std::memory_order_acquire); }
    void requestStop();
    void clear();
    // Sleeps up to ms milliseconds; returns early (false) on a stop request.
    bool sleepFor(uint32_t ms);

    // Waits for events on fd, or for a stop request: 1 ready (revents set), 0 time-out,
    // -2 stopped, -1 a failure of poll (errno kept). timeoutMs < 0 waits without limit.
    int pollFd(int fd, short events, int timeoutMs, short* revents = nullptr);

private:
    std::atomic<bool> stop_{false};
    int wakeFd_ = -1;
    std::mutex sleepLock_;
    std::condition_variable sleepCond_;
};

class QKZ_SourceCircBuf : public QKZ_CircBuf {
public:
    static constexpr uint32_t kStagingSize = 4194304;

    explicit QKZ_SourceCircBuf(uint32_t size);
    ~QKZ_SourceCircBuf() override;

    std::string name() override;
    // Blocks through fillBuffer until the bytes arrive, the data end or a wait times out;
    // -1 for an offset already lost.
    int read(int64_t offset, void* dst, int n) override;

    // Wait limit of fillBuffer; 0 or below waits without limit.
    void setTimeout(int seconds) { timeoutSeconds_ = seconds; }
    int timeoutSeconds() const { return timeoutSeconds_; }

    // Starts the reader thread on readThrLoop; 0, or -1 when it cannot start.
    int startWorker();
    // Stops and joins the reader thread (nothing when it was never started).
    void stopWorker();

    // Moves what the reader thread staged into the ring: the count moved, 1 when woken
    // without data, 0 at the end of the data, -1 on a failure (time-out, reader failure).
    virtual int fillBuffer();
    // The pipe source waits for room in the staging instead of dropping data.
    virtual bool waitsForRoom() { return false; }

    bool workerRunning();

protected:
    // Body of the reader thread; the default ends at once.
    virtual void readThrLoop();

    // Reader-side helpers. stageChunk appends a chunk to the staging: when it does not fit,
    // a source that waitsForRoom waits for the consumer (false when stopped meanwhile),
    // another keeps what fits and pushes the data-loss warning once per overflow.
    bool stageChunk(const uint8_t* data, int n);
    // Wakes the consumer when something is staged and it has taken everything before.
    void publish();
    // The reader thread ends: running = 0, the consumer wakes.
    void endReader();

    int chunkSize_;
    std::unique_ptr<uint8_t[]> readBuffer_;
    QKZ_WorkerControl control_;

private:
    void threadMain();
    void moveWorkerRecords(bool& failed);

    int timeoutSeconds_ = -1;
    uint32_t stagingCapacity_;
    std::unique_ptr<uint8_t[]> staging_;
    std::unique_ptr<uint8_t[]> spare_;  // the consumer's half: swapped with staging_ under the lock
    int stagingFill_ = 0;
    bool stagingTaken_ = true;
    bool running_ = false;
    bool overflowReported_ = false;
    std::thread worker_;
    std::thread::id workerId_;
    bool workerStarted_ = false;
    std::mutex lock_;
    std::condition_variable dataReady_;
    std::condition_variable roomReady_;
};

class QKZ_SinkCircBuf : public QKZ_CircBuf {
public:
    static constexpr uint32_t kSinkBufferSize = 1048576;
    static constexpr int kWriteUnit = 8192;
    static constexpr int64_t kHandOverThreshold = 512;
    static constexpr int kPacingLeadMs = 100;
    // At high rates 100 ms is more than a receiving socket holds (Linux grants our 256 KiB
    // request as about 31 datagrams of 8192 bytes), so the lead is also bounded by the time of
    // this many bytes; below about 10 Mbit/s the 100 ms bound is the smaller.
    static constexpr int kPacingBurstBytes = 131072;
    // The lead, in whole milliseconds, past which the writer sleeps at msPerByte.
    static int pacingLeadLimit(float msPerByte);

    explicit QKZ_SinkCircBuf(uint32_t size);
    ~QKZ_SinkCircBuf() override;

    std::string name() override;
    // Takes bytes without overwriting those not yet handed over, handing over to the writer
    // thread as needed; the count taken (less than n when the writer stays busy past the
    // time-out, or has ended).
    int write(const void* src, int n) override;

    void setTimeout(int seconds) { timeoutSeconds_ = seconds; }
    int timeoutSeconds() const { return timeoutSeconds_; }

    int startWorker();
    void stopWorker();

    // Hands the pending bytes (up to 1 MiB) to the writer thread once it is idle; the count
    // handed over, 0 when none or on a time-out. Returns 0 at once when the writer has ended.
    virtual int flushBuffer();

    // Pacing of the writer thread: r bits per second, 0 for none. Taken under the lock.
    void setRate(int bitsPerSecond);
    int rate();
    float msPerByte();

    // Bytes written but not yet handed over.
    int64_t pending() const { return getTotalWritten() - takenOffset_; }
    // Bytes the writer thread has sent so far.
    int64_t sentTotal() const { return sent_.load(std::memory_order_acquire); }
    bool writerIdle() const { return writerIdle_.load(std::memory_order_acquire); }
    bool workerEnded() const { return workerEnded_.load(std::memory_order_acquire); }

    // Replaces the pacing clock (tests); takes ownership.
    void setClock(QKZ_Clock* clock) { clock_.reset(clock); }

protected:
    // Sends one piece of the hand-over: the count sent (0: try the same piece again), or -1
    // to end the writer thread (the rest of the hand-over is dropped).
    virtual int sendPiece(const uint8_t* data, int n);
    // Body of the writer thread: takes hand-overs and sends them piece by piece, pacing.
    virtual void writeThrLoop();
    // A pacing pause; ends at once on a stop request.
    virtual void sleepMillis(uint32_t ms);

    // For the destructors of derived sinks: sends what is pending (bounded in time), stops
    // the writer, and pushes "Could not send the last N bytes to NAME." when bytes are left.
    void drainAndStop();

    QKZ_WorkerControl control_;

private:
    void threadMain();
    void moveWorkerRecords();
    // Waits until the writer is idle or has ended: true when it is idle.
    bool waitIdle(std::unique_lock<std::mutex>& lk, int seconds, bool extendOnProgress, bool& timedOut);

    int timeoutSeconds_ = -1;
    int64_t takenOffset_ = 0;
    std::unique_ptr<uint8_t[]> writerBuffer_;
    int writerCount_ = 0;
    std::atomic<bool> writerIdle_{false};
    std::atomic<bool> workerEnded_{false};
    std::atomic<int64_t> sent_{0};
    std::thread worker_;
    std::thread::id workerId_;
    bool workerStarted_ = false;
    std::mutex lock_;
    std::condition_variable handOver_;
    std::unique_ptr<QKZ_Clock> clock_;
    int rate_ = 0;
    float msPerByte_ = 0.0f;
};
