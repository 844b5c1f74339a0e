// Rings, and source and sink rings driven by scripted worker threads.
#include "kernel/BitStream.h"
#include "kernel/CircBuf.h"
#include "kernel/ErrorStack.h"
#include "kernel/RawBS.h"
#include "kernel/StreamFiller.h"
#include "kernel/StreamFlusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Tests that check for the presence or absence of a record call this first, since a record left by
// an earlier test would satisfy or break those checks.
void clearStacks() {
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
}

// Matches the whole message exactly and looks only at what threadStack() returns to the caller. A
// record pushed by a worker thread is therefore found only once it has been passed on to the
// calling thread.
bool stackHas(QKZ_ErrorStack& stack, const std::string& message) {
    for (const auto& r : stack.threadStack())
        if (r.message == message) return true;
    return false;
}

// Measured on the steady clock, so a change of the system time cannot upset the time bounds in the
// tests.
double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The same n and seed give the same bytes on each run, as the output of mt19937 is fixed by the
// standard. Irregular data makes a dropped, repeated or shifted block show up in a comparison,
// which a constant fill would hide.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 g(seed);
    for (auto& b : v) b = static_cast<uint8_t>(g());
    return v;
}

// ---------------------------------------------------------------------------------------
// The plain ring against a model: a deque of everything written, of which the last `size`
// bytes are held.

TEST(CircBuf, MatchesModelOverRandomWritesAndReads) {
    std::mt19937 g(20261214);
    // Sizes 1 and 2 make nearly every write replace old data, and 1000 and 4097 are not powers of
    // two, so index arithmetic that relied on a mask would fail here.
    for (uint32_t size : {1u, 2u, 10u, 64u, 1000u, 4097u}) {
        clearStacks();
        QKZ_CircBuf ring(size);
        std::deque<uint8_t> model;  // every byte ever written (trimmed from the front)
        int64_t modelStart = 0;     // offset of model.front()
        int64_t total = 0;
        uint8_t next = 0;
        // The spare 8 bytes are needed: a write can ask for size + 1 bytes and a read for size +
        // 3, and out[got] is inspected even when got equals size.
        std::vector<uint8_t> buf(size + 8), out(size + 8);
        for (int step = 0; step < 4000; ++step) {
            if (g() % 2) {
                // Gives 0 to size bytes, and now and then one more. Only a first draw of exactly
                // size together with the extra 1 makes size + 1, the length that must be refused.
                int n = static_cast<int>(g() % (size + 1)) + (g() % 50 == 0 ? 1 : 0);
                for (int i = 0; i < n; ++i) buf[i] = next++;
                int r = ring.write(buf.data(), n);
                if (static_cast<uint32_t>(n) > size) {
                    ASSERT_EQ(r, -1);
                    ASSERT_TRUE(stackHas(qkzErrors(),
                                         "Internal error: can't write more bytes than size of CircBuf buffer."));
                    clearStacks();
                    // The refused bytes never entered the ring, so the counter goes back and the
                    // accepted stream keeps counting without a gap. The arithmetic is modulo 256:
                    // for n = 1001 both the advance and the step back amount to 233.
                    next -= static_cast<uint8_t>(n);
                    continue;
                }
                ASSERT_EQ(r, n);
                model.insert(model.end(), buf.begin(), buf.begin() + n);
                total += n;
                // Trimming keeps modelStart at max(0, total - size), the value expected from
                // getOldestOffset(). With size 10 and 13 bytes written, three are popped and
                // modelStart is 3.
                while (model.size() > size) {
                    model.pop_front();
                    ++modelStart;
                }
            }
            ASSERT_EQ(ring.getTotalWritten(), total);
            ASSERT_EQ(ring.getOldestOffset(), modelStart);
            // Ranges from 3 before the oldest held byte to size + 3 after it, so lost bytes, held
            // bytes, the exact end and offsets beyond it are all tried. Early in a run the lower
            // values would be negative and are raised to 0.
            int64_t offset = modelStart - 3 + static_cast<int64_t>(g() % (size + 7));
            if (offset < 0) offset = 0;
            int n = static_cast<int>(g() % (size + 4));
            std::fill(out.begin(), out.end(), 0xEE);
            int got = ring.read(offset, out.data(), n);
            int64_t want = 0;
            // Reading from a lost offset or from the end gives nothing, otherwise the count is cut
            // at the end. With offsets 3 to 12 held, a read of 5 at offset 11 gives 2.
            if (offset >= modelStart && offset < total) want = std::min<int64_t>(n, total - offset);
            ASSERT_EQ(got, want) << "size " << size << " offset " << offset << " n " << n;
            for (int i = 0; i < got; ++i) ASSERT_EQ(out[i], model[offset - modelStart + i]);
            ASSERT_EQ(out[got], 0xEE);  // nothing beyond the count
            // The flag follows from the offset alone. A read of 0 bytes at the end sets it, while
            // a read at a lost offset returns 0 and leaves it false.
            ASSERT_EQ(ring.pastEnd(), offset >= total);
        }
        EXPECT_TRUE(qkzErrors().empty());
    }
}

TEST(CircBuf, RingOfTenKeepsTheLastTenBytes) {
    clearStacks();
    QKZ_CircBuf ring(10);
    uint8_t a[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    uint8_t b[5] = {8, 9, 10, 11, 12};
    ASSERT_EQ(ring.write(a, 8), 8);
    ASSERT_EQ(ring.write(b, 5), 5);
    EXPECT_EQ(ring.getTotalWritten(), 13);
    EXPECT_EQ(ring.getOldestOffset(), 3);
    uint8_t out[16] = {};
    // Offset 2 has been overwritten. The read returns 0 and does not move on to offset 3 by
    // itself, unlike QKZ_StreamFiller further down.
    EXPECT_EQ(ring.read(2, out, 10), 0);
    ASSERT_EQ(ring.read(3, out, 10), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], 3 + i);

    // A write that ends in the last slot leaves the oldest byte at the storage start.
    QKZ_CircBuf wrap(10);
    uint8_t c[14];
    for (int i = 0; i < 14; ++i) c[i] = static_cast<uint8_t>(100 + i);
    ASSERT_EQ(wrap.write(c, 10), 10);
    ASSERT_EQ(wrap.write(c + 10, 4), 4);  // 14 written: offsets 4..13 held
    // An empty write is accepted and must not disturb the history, which the read below confirms.
    ASSERT_EQ(wrap.write(c, 0), 0);
    // Asks for 16 bytes but only 14 - 4 = 10 lie between the oldest offset and the end.
    EXPECT_EQ(wrap.read(4, out, 16), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], 104 + i);
}

TEST(CircBuf, WriteBeyondSizeIsRefusedAndPastEndClears) {
    clearStacks();
    QKZ_CircBuf ring(16);
    std::vector<uint8_t> v(17, 7);
    EXPECT_EQ(ring.write(v.data(), 17), -1);
    ASSERT_EQ(qkzErrors().size(), 1);
    auto rec = qkzErrors().threadStack().back();
    EXPECT_EQ(rec.message, "Internal error: can't write more bytes than size of CircBuf buffer.");
    EXPECT_EQ(rec.className, "CircBuf");
    EXPECT_EQ(rec.operation, "write");
    clearStacks();
    // Exactly the ring size is still allowed. The refused write before it stored nothing, so the
    // end is now at offset 16 and not at 33.
    EXPECT_EQ(ring.write(v.data(), 16), 16);
    uint8_t out[4];
    EXPECT_EQ(ring.read(16, out, 4), 0);
    EXPECT_TRUE(ring.pastEnd());
    // A read that finds data clears the flag set by the read before it.
    EXPECT_EQ(ring.read(12, out, 4), 4);
    EXPECT_FALSE(ring.pastEnd());
    EXPECT_EQ(ring.reset(), 0);
    EXPECT_EQ(ring.getTotalWritten(), 0);
    EXPECT_TRUE(ring.isEmpty());
}

// ---------------------------------------------------------------------------------------
// A source ring whose reader thread runs a script.

class ScriptedSource : public QKZ_SourceCircBuf {
public:
    using Script = std::function<void(ScriptedSource&)>;
    // The script runs on the worker thread, so whatever it captures by reference must outlive this
    // object. It starts with startWorker(), not here.
    ScriptedSource(uint32_t size, Script script) : QKZ_SourceCircBuf(size), script_(std::move(script)) {}
    // The worker has to be stopped here and not left to the base destructor: by then script_ would
    // be destroyed and the override of readThrLoop() gone while the thread might still use them.
    ~ScriptedSource() override { stopWorker(); }

    // Returns false when the chunk was not taken, which lets a script try the same chunk again.
    bool stage(const std::vector<uint8_t>& v) { return stageChunk(v.data(), static_cast<int>(v.size())); }
    void publishNow() { publish(); }
    // A script that loops must poll this, or the stop in the destructor would have nothing to end
    // the loop.
    bool stopped() { return control_.stopRequested(); }
    void idle(uint32_t ms) { control_.sleepFor(ms); }

protected:
    // The reader's life is the script's: when the script returns, the loop is over and the worker
    // ends.
    void readThrLoop() override { script_(*this); }

private:
    Script script_;
};

TEST(SourceCircBuf, EndedReaderEndsTheDataAtOnce) {
    clearStacks();
    // The empty script returns at once, so the reader ends without having delivered a byte.
    ScriptedSource src(4096, [](ScriptedSource&) {});
    ASSERT_EQ(src.startWorker(), 0);
    while (src.workerRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t0 = Clock::now();
    EXPECT_EQ(src.fillBuffer(), 0);
    uint8_t out[8];
    EXPECT_EQ(src.read(0, out, 8), 0);
    EXPECT_TRUE(src.pastEnd());
    // No time-out is set here. The bound shows that an ended reader is recognised as the end of
    // the data and not waited for.
    EXPECT_LT(secondsSince(t0), 0.5);
}

TEST(SourceCircBuf, SilentSourceTimesOut) {
    clearStacks();
    ScriptedSource src(4096, [](ScriptedSource& s) {
        while (!s.stopped()) s.idle(1000);
    });
    // The time-out is in seconds, as the bounds on the elapsed time below show. The lower bound
    // proves that the read really waited, the upper one that it waited about once.
    src.setTimeout(1);
    ASSERT_EQ(src.startWorker(), 0);
    auto t0 = Clock::now();
    uint8_t out[8];
    EXPECT_EQ(src.read(0, out, 8), 0);
    double took = secondsSince(t0);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(src.pastEnd());
    EXPECT_TRUE(stackHas(qkzWarnings(), "SourceCircBuf::fillBuffer() timed out."));
}

TEST(SourceCircBuf, DeliversStagedChunksThenTheReadersFailure) {
    clearStacks();
    std::vector<uint8_t> data = pattern(300000, 1);
    // data is captured by reference and declared before src, so it is destroyed only after the
    // destructor of src has stopped the reader.
    ScriptedSource src(65536, [&](ScriptedSource& s) {
        // 300000 bytes make 43 chunks: 42 of 7000 and a last one of 6000.
        for (size_t at = 0; at < data.size(); at += 7000) {
            std::vector<uint8_t> piece(data.begin() + at, data.begin() + std::min(data.size(), at + 7000));
            // This source drops what does not fit: pace the chunks to the consumer.
            while (!s.stopped() && !s.stage(piece)) {
            }
            s.publishNow();
            s.idle(1);
        }
        // Pushed after the last chunk, so the consumer has to receive both the remaining data and
        // the failure.
        QKZ_PUSH_ERROR("scripted failure", "Test", "readThrLoop");
    });
    src.setTimeout(5);
    ASSERT_EQ(src.startWorker(), 0);
    std::vector<uint8_t> got;
    int64_t offset = 0;
    uint8_t buf[5000];
    for (;;) {
        int n = src.read(offset, buf, sizeof buf);
        ASSERT_GE(n, 0);
        got.insert(got.end(), buf, buf + n);
        offset += n;
        // A read shorter than asked means the end. A complete stream is exactly 60 reads of 5000,
        // so it takes a 61st read, returning 0, to leave the loop.
        if (n < static_cast<int>(sizeof buf)) break;
    }
    // The reader thread pushed its record on its own stack; it arrives with the end.
    EXPECT_TRUE(src.pastEnd());
    EXPECT_TRUE(stackHas(qkzErrors(), "scripted failure"));
    // Bytes dropped by a full staging would show as a shorter, different stream.
    if (stackHas(qkzWarnings(),
                 "Data has been lost from the UDP port. Probably not processing the data fast enough")) {
        EXPECT_LT(got.size(), data.size());
    } else {
        EXPECT_EQ(got, data);
    }
}

// ---------------------------------------------------------------------------------------
// A sink ring whose writer thread "sends" through a script.

class ScriptedSink : public QKZ_SinkCircBuf {
public:
    // Collect accepts each piece, Stall blocks until a stop is requested and then fails, and Fail
    // refuses the first piece at once, which ends the writer.
    enum Mode { Collect, Stall, Fail };
    // The mirror gets a second copy of the sent bytes that survives the sink, for checks after its
    // destruction. It must therefore outlive the sink.
    ScriptedSink(uint32_t size, Mode mode, std::vector<uint8_t>* mirror = nullptr)
        : QKZ_SinkCircBuf(size), mode_(mode), mirror_(mirror) {}
    // Draining calls sendPiece() on the writer thread, which uses the mutex and vectors of this
    // class. It has to finish before those members are destroyed, so it cannot wait for the base
    // destructor.
    ~ScriptedSink() override { drainAndStop(); }

    // Returns a copy taken under the lock, as the writer thread may be appending at the same
    // moment. The two getters below do the same.
    std::vector<uint8_t> received() {
        std::lock_guard<std::mutex> g(m_);
        return got_;
    }
    std::vector<uint32_t> sleeps() {
        std::lock_guard<std::mutex> g(m_);
        return sleeps_;
    }
    std::vector<int> pieces() {
        std::lock_guard<std::mutex> g(m_);
        return pieces_;
    }
    // Also stops waiting when the worker has ended, since a writer that failed might never report
    // itself idle.
    void waitIdle() {
        while (!writerIdle() && !workerEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The pacing clock advances only by the pacing sleeps.
    class StepClock : public QKZ_Clock {
    public:
        // Atomic because the writer thread advances it in sleepMillis() without holding m_.
        std::atomic<uint32_t> now{0};
        uint32_t elapsed() override { return now.load(); }
    };
    // Call this before startWorker(): stepClock_ is a plain pointer that the writer thread reads
    // without a lock.
    StepClock* useStepClock() {
        auto* c = new StepClock;
        setClock(c);
        stepClock_ = c;
        return c;
    }

protected:
    // Called on the writer thread. The result is the number of bytes taken, or -1 for a failure.
    int sendPiece(const uint8_t* data, int n) override {
        if (mode_ == Fail) return -1;
        if (mode_ == Stall) {
            while (!control_.stopRequested()) control_.sleepFor(1000);
            return -1;
        }
        std::lock_guard<std::mutex> g(m_);
        got_.insert(got_.end(), data, data + n);
        if (mirror_) mirror_->insert(mirror_->end(), data, data + n);
        pieces_.push_back(n);
        return n;
    }
    // Records the requested pause and returns at once. With a step clock the time moves on by the
    // same amount, so the pacing sees its sleep as done and a schedule of seconds is tested
    // without waiting.
    void sleepMillis(uint32_t ms) override {
        {
            std::lock_guard<std::mutex> g(m_);
            sleeps_.push_back(ms);
        }
        if (stepClock_) stepClock_->now += ms;
    }

private:
    Mode mode_;
    std::vector<uint8_t>* mirror_;
    std::mutex m_;
    std::vector<uint8_t> got_;
    std::vector<int> pieces_;
    std::vector<uint32_t> sleeps_;
    // Null unless useStepClock() was called; sleeps are then recorded but move no clock.
    StepClock* stepClock_ = nullptr;
};

TEST(SinkCircBuf, HandsOverPastFiveHundredTwelvePendingBytes) {
    clearStacks();
    ScriptedSink sink(65536, ScriptedSink::Collect);
    sink.setTimeout(10);
    ASSERT_EQ(sink.startWorker(), 0);
    std::vector<uint8_t> data = pattern(1113, 2);
    ASSERT_EQ(sink.write(data.data(), 600), 600);
    EXPECT_EQ(sink.pending(), 0);  // handed over at once
    // Lets the writer finish the first 600 bytes, so that the next hand-over depends on the
    // threshold alone and not on a busy writer.
    sink.waitIdle();
    ASSERT_EQ(sink.write(data.data() + 600, 500), 500);
    EXPECT_EQ(sink.pending(), 500);  // kept until more than 512 are pending
    ASSERT_EQ(sink.write(data.data() + 1100, 12), 12);
    // 500 + 12 = 512 is not yet more than 512; the single byte that follows makes 513 and triggers
    // the hand-over.
    EXPECT_EQ(sink.pending(), 512);
    ASSERT_EQ(sink.write(data.data() + 1112, 1), 1);
    EXPECT_EQ(sink.pending(), 0);
    sink.waitIdle();
    EXPECT_EQ(sink.received(), data);
}

TEST(SinkCircBuf, SplitsHandOversIntoPiecesOf8192) {
    clearStacks();
    ScriptedSink sink(65536, ScriptedSink::Collect);
    ASSERT_EQ(sink.startWorker(), 0);
    std::vector<uint8_t> data = pattern(20000, 3);
    ASSERT_EQ(sink.write(data.data(), 20000), 20000);
    sink.waitIdle();
    // 2 * 8192 + 3616 = 20000: only the last piece is short.
    EXPECT_EQ(sink.pieces(), (std::vector<int>{8192, 8192, 3616}));
}

TEST(SinkCircBuf, StalledSenderBlocksTheProducerOnlyUntilTheTimeOut) {
    clearStacks();
    auto t0 = Clock::now();
    {
        // The inner scope destroys the sink before the final checks, so both the duration and the
        // error record of the destruction are covered.
        ScriptedSink sink(4096, ScriptedSink::Stall);
        sink.setTimeout(1);
        ASSERT_EQ(sink.startWorker(), 0);
        std::vector<uint8_t> data = pattern(10000, 4);
        ASSERT_EQ(sink.write(data.data(), 600), 600);  // handed over; the sender now stalls
        ASSERT_EQ(sink.write(data.data(), 3000), 3000);  // fits in the ring, stays pending
        auto t1 = Clock::now();
        // 3600 of the 4096 bytes are occupied, which leaves 496. The write is refused as a whole
        // and not cut to what fits.
        int took = sink.write(data.data(), 10000);
        double waited = secondsSince(t1);
        EXPECT_EQ(took, 0);  // no room, and the wait for the writer timed out
        EXPECT_GE(waited, 0.9);
        EXPECT_LT(waited, 2.5);
        EXPECT_TRUE(stackHas(qkzWarnings(), "SinkCircBuf::flushBuffer() timed out."));
    }
    EXPECT_LT(secondsSince(t0), 5.0);  // the destruction is bounded as well
    // 3600 is the 600 bytes handed over but never sent plus the 3000 still pending. The refused
    // 10000 do not count, as the producer was told that none were taken.
    EXPECT_TRUE(stackHas(qkzErrors(), "Could not send the last 3600 bytes to Generic SinkCircBuf."));
}

TEST(SinkCircBuf, DestroyingASinkWhoseWriterDiedReportsTheUnsentBytes) {
    clearStacks();
    auto t0 = Clock::now();
    {
        ScriptedSink sink(4096, ScriptedSink::Fail);
        // Deliberately long: the whole test must end within 1 second, so any wait for the dead
        // writer would show.
        sink.setTimeout(10);
        ASSERT_EQ(sink.startWorker(), 0);
        std::vector<uint8_t> data = pattern(3000, 5);
        EXPECT_EQ(sink.write(data.data(), 600), 600);
        while (!sink.workerEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Nothing is handed to a dead writer: the ring fills and write says so at once.
        EXPECT_EQ(sink.write(data.data(), 3000), 3000);
        // 3600 + 3000 exceeds 4096, and with the writer gone no room can appear, so 0 comes back
        // without a wait.
        EXPECT_EQ(sink.write(data.data(), 3000), 0);
    }
    EXPECT_LT(secondsSince(t0), 1.0);
    auto errors = qkzErrors().threadStack();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().message, "Could not send the last 3600 bytes to Generic SinkCircBuf.");
    EXPECT_EQ(errors.back().className, "SinkCircBuf");
    EXPECT_EQ(errors.back().operation, "drain");
}

TEST(SinkCircBuf, DestructionSendsEverythingPending) {
    clearStacks();
    std::vector<uint8_t> data = pattern(3000000, 6);
    std::vector<uint8_t> got;
    {
        // The ring holds about a third of the data, so the producer depends on the writer making
        // room along the way. got is declared outside the scope because it is compared after the
        // sink is gone.
        auto* sink = new ScriptedSink(1048576, ScriptedSink::Collect, &got);
        sink->setTimeout(10);
        ASSERT_EQ(sink->startWorker(), 0);
        for (size_t at = 0; at < data.size(); at += 65536) {
            int n = static_cast<int>(std::min<size_t>(65536, data.size() - at));
            ASSERT_EQ(sink->write(data.data() + at, n), n);
        }
        EXPECT_GT(sink->pending(), 0);
        // Destroyed through the base, as owners do: returns once every byte has been sent.
        delete static_cast<QKZ_SinkCircBuf*>(sink);
    }
    EXPECT_EQ(got, data);
    EXPECT_TRUE(qkzErrors().empty());
}

TEST(SinkCircBuf, PacingSleepsOnlyWhenMoreThan100MsAhead) {
    clearStacks();
    ScriptedSink sink(1048576, ScriptedSink::Collect);
    sink.useStepClock();
    sink.setRate(8000000);
    EXPECT_EQ(sink.rate(), 8000000);
    // 8000000 bit/s are 1000000 bytes per second, or 8000 / 8000000 = 0.001 ms per byte.
    EXPECT_FLOAT_EQ(sink.msPerByte(), 0.001f);
    ASSERT_EQ(sink.startWorker(), 0);
    std::vector<uint8_t> data = pattern(1048576, 7);
    ASSERT_EQ(sink.write(data.data(), 1048576), 1048576);
    sink.waitIdle();
    uint64_t total = 0;
    for (uint32_t ms : sink.sleeps()) {
        EXPECT_GT(ms, 100u);
        total += ms;
    }
    // 1048576 bytes take about 1048.6 ms at this rate. The writer may end up to 100 ms ahead
    // without sleeping, hence at least 948 ms; sleeping longer than the full duration would mean
    // the rate was undershot.
    EXPECT_GE(total, 948u);
    EXPECT_LE(total, 1049u);
    EXPECT_EQ(sink.received(), data);
    // Rate 0 switches pacing off and must give 0 ms per byte, not a division by zero.
    sink.setRate(0);
    EXPECT_EQ(sink.rate(), 0);
    EXPECT_EQ(sink.msPerByte(), 0.0f);
}

// Above about 10 Mbit/s the writer runs no further ahead than 128 KiB, which a receiving
// socket holds, instead of a 100 ms burst (1 MB at 80 Mbit/s, which overran one).
TEST(SinkCircBuf, PacingBurstIsBoundedAtHighRates) {
    struct Case {
        int rate;
        int limit;
    };
    // The limit is the time of 131072 bytes, capped at 100 ms. At 80 Mbit/s that is 131072 *
    // 0.0001 = 13.1, so 13; at 1 Gbit/s it is 1.05, so 1; at 8 Mbit/s it would be 131 and the cap
    // applies.
    for (Case c : {Case{1000000, 100}, Case{8000000, 100}, Case{80000000, 13}, Case{1000000000, 1}})
        EXPECT_EQ(QKZ_SinkCircBuf::pacingLeadLimit(8000.0f / static_cast<float>(c.rate)), c.limit) << c.rate;

    clearStacks();
    ScriptedSink sink(1048576, ScriptedSink::Collect);
    sink.useStepClock();
    sink.setRate(80000000);
    ASSERT_EQ(sink.startWorker(), 0);
    std::vector<uint8_t> data = pattern(1048576, 9);
    ASSERT_EQ(sink.write(data.data(), 1048576), 1048576);
    sink.waitIdle();
    uint64_t total = 0;
    for (uint32_t ms : sink.sleeps()) {
        EXPECT_GT(ms, 13u);
        EXPECT_LE(ms, 15u);  // 128 KiB plus one piece of 8192 bytes ahead at most
        total += ms;
    }
    // The data lasts about 104.9 ms. With at least 90 ms slept in steps of at most 15 ms, there
    // must be 6 sleeps or more.
    EXPECT_GE(sink.sleeps().size(), 6u);
    EXPECT_GE(total, 90u);
    EXPECT_LE(total, 105u);
    EXPECT_EQ(sink.received(), data);
}

TEST(SinkCircBuf, BackToBackHandOversKeepOneSchedule) {
    clearStacks();
    ScriptedSink sink(1048576, ScriptedSink::Collect);
    sink.useStepClock();
    sink.setRate(8000000);
    sink.setTimeout(10);
    ASSERT_EQ(sink.startWorker(), 0);
    std::vector<uint8_t> data = pattern(3 * 1048576, 11);
    // 48 writes of 64 KiB, three times the ring size, so the data reaches the writer in several
    // hand-overs.
    for (size_t at = 0; at < data.size(); at += 65536) ASSERT_EQ(sink.write(data.data() + at, 65536), 65536);
    while (sink.pending() > 0) sink.flushBuffer();
    sink.waitIdle();
    uint64_t total = 0;
    for (uint32_t ms : sink.sleeps()) total += ms;
    // 3 MiB at 1 byte per microsecond: the schedule lags by less than 100 ms at its end, not
    // by up to 100 ms per hand-over.
    EXPECT_GE(total, 3046u);
    EXPECT_LE(total, 3146u);
    EXPECT_EQ(sink.received(), data);
}

TEST(SinkCircBuf, RingWithoutWriterKeepsDataPending) {
    clearStacks();
    auto t0 = Clock::now();
    {
        // startWorker() is not called, so there is no thread to take the data.
        QKZ_SinkCircBuf sink(1000);
        sink.setTimeout(1);
        std::vector<uint8_t> data = pattern(1500, 8);
        EXPECT_EQ(sink.write(data.data(), 800), 800);
        EXPECT_EQ(sink.pending(), 800);
        EXPECT_EQ(sink.write(data.data(), 500), 0);  // no room, and nobody to hand over to
        EXPECT_EQ(sink.flushBuffer(), 0);
    }
    // The clock started before the scope, so this also bounds the destruction with 800 bytes still
    // pending.
    EXPECT_LT(secondsSince(t0), 2.0);
}

// ---------------------------------------------------------------------------------------
// The in-memory pipe and the stream filler and flusher over plain rings.

TEST(InMemoryPipe, CarriesTenThousandFramesByteExact) {
    clearStacks();
    std::mt19937 g(3263);
    std::vector<uint8_t> source = pattern(10000 * 1700, 9);
    QKZ_MemRdBS in(source.data(), static_cast<uint32_t>(source.size()));
    {
        // The reading end must be declared after the writing end: locals are destroyed in reverse
        // order, and destroying the writing end first aborts, as the death test below shows.
        QKZ_CircBufWtBS wt(3263);
        QKZ_CircBufRdBS rd(wt);
        size_t at = 0;
        std::vector<uint8_t> got(3263);
        for (int frame = 0; frame < 10000; ++frame) {
            // At most 3263, the ring size, so a whole frame fits in the ring and can be read back
            // after it has been written.
            int n = 1 + static_cast<int>(g() % 3263);
            // Frames average 1632 bytes, so 10000 of them need about 16.3 of the 17 million source
            // bytes. This check ends the loop early should the draws add up to more.
            if (at + n > source.size()) break;
            // Taken before the copy, this is the offset of the frame's first byte, to which the
            // reader returns.
            int64_t start = wt.tell();
            ASSERT_EQ(copyBytes(in, wt, n), n);
            ASSERT_EQ(wt.tell(), start + n);
            // Reader: back to the frame's first byte, still held by the ring.
            ASSERT_EQ(rd.seek(start), 0);
            ASSERT_EQ(rd.getBytes(got.data(), n), n) << "frame " << frame;
            ASSERT_EQ(std::memcmp(got.data(), source.data() + at, n), 0) << "frame " << frame;
            at += n;
        }
        // Everything drained has been read: the next byte meets the end of the data.
        EXPECT_EQ(rd.getByte(), -1);
        EXPECT_TRUE(rd.eof);
    }
    EXPECT_TRUE(qkzErrors().empty());
}

TEST(InMemoryPipe, FullRingDrainsOnceAndReadsBack) {
    clearStacks();
    std::vector<uint8_t> source = pattern(3263, 10);
    QKZ_MemRdBS in(source.data(), 3263);
    QKZ_CircBufWtBS wt(3263);
    QKZ_CircBufRdBS rd(wt);
    // One frame of exactly the ring size, the largest that can be read back without losing its
    // first byte.
    ASSERT_EQ(copyBytes(in, wt, 3263), 3263);
    EXPECT_EQ(wt.getRing()->getTotalWritten(), 3263);
    std::vector<uint8_t> got(3263);
    EXPECT_EQ(rd.getBytes(got.data(), 3263), 3263);
    EXPECT_EQ(got, source);
    EXPECT_EQ(rd.getByte(), -1);
    EXPECT_TRUE(rd.eof);
}

// GoogleTest runs suites whose name ends in DeathTest before the others, which matters here
// because the other tests start threads.
TEST(InMemoryPipeDeathTest, WritingEndBeforeReadingEndAborts) {
    // The statement runs in a child process, so the abort and the objects left behind do not
    // affect this one. The text is matched as a pattern against what the child writes to stderr.
    EXPECT_DEATH(
        {
            auto* wt = new QKZ_CircBufWtBS(64);
            new QKZ_CircBufRdBS(*wt);
            delete wt;
        },
        "before its 1 reading end");
}

TEST(StreamFiller, FollowsTheRingsHistory) {
    clearStacks();
    QKZ_CircBuf ring(10);
    QKZ_StreamFiller f(&ring);
    EXPECT_EQ(f.name(), "Generic CircBuf");
    EXPECT_FALSE(f.isFile());
    EXPECT_EQ(f.fileSize(false), 0);
    EXPECT_EQ(f.fileSize(true), 0);
    uint8_t a[13];
    for (int i = 0; i < 13; ++i) a[i] = static_cast<uint8_t>(i);
    ring.write(a, 8);
    ring.write(a + 8, 5);  // offsets 3..12 held
    uint8_t out[20];
    EXPECT_EQ(f.read(out, 4), 4);  // skips the lost bytes 0..2
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(f.tell(), 7);
    // Offset 2 is no longer held, so the seek fails and the position stays at 7.
    EXPECT_EQ(f.rawSeek(2), -1);
    EXPECT_EQ(f.tell(), 7);
    // A ring can still grow to this offset, so the seek itself succeeds; only the read that
    // follows meets the end.
    EXPECT_EQ(f.rawSeek(100), 0);  // no upper bound
    EXPECT_EQ(f.getByte(), -1);
    EXPECT_TRUE(f.eof());
    // Goes to the oldest byte still held, 3, and not to 0, and clears the end state.
    f.rewind();
    EXPECT_EQ(f.tell(), 3);
    EXPECT_EQ(f.getByte(), 3);
    EXPECT_FALSE(f.eof());
    EXPECT_EQ(f.ungetByte(3), 0);
    // The byte 3 that was put back is read again, followed by 4, with the high byte first.
    EXPECT_EQ(f.get16(), 0x0304u);
    std::unique_ptr<QKZ_BufferFiller> c(f.clone());
    // The clone shares the ring but not the position. It starts at 0, and its first read skips the
    // lost bytes and gets offsets 3 to 12.
    EXPECT_EQ(c->tell(), 0);
    EXPECT_EQ(c->read(out, 20), 10);
    QKZ_StreamFiller none(static_cast<QKZ_CircBuf*>(nullptr));
    EXPECT_EQ(none.name(), "Generic StreamFiller");
}

TEST(StreamFlusher, CountsWhatTheRingAcceptsAndIgnoresRates) {
    clearStacks();
    QKZ_StreamFlusher fl(std::make_unique<QKZ_CircBuf>(100));
    EXPECT_EQ(fl.name(), "Generic CircBuf");
    EXPECT_FALSE(fl.isFile());
    EXPECT_EQ(fl.put32(0x1B3), 1);
    EXPECT_NE(fl.putStartCode(0xBA), 0);
    uint8_t b[50] = {};
    EXPECT_EQ(fl.write(b, 50), 50);
    EXPECT_EQ(fl.write(b, 0), 0);
    int64_t pos = -1;
    EXPECT_EQ(fl.getPosition(pos), 0);
    // 4 bytes from put32, 4 from the start code and 50 from the write; the empty write adds
    // nothing.
    EXPECT_EQ(pos, 58);
    fl.setRate(8000000);  // a plain ring has no pacing
    uint8_t out[8];
    ASSERT_EQ(fl.ring()->read(0, out, 8), 8);
    // 0x1B3 is written with the high byte first, and putStartCode puts the prefix 0, 0, 1 before
    // its code.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{0, 0, 1, 0xB3, 0, 0, 1, 0xBA}));
    // Without a ring the name falls back to the generic one of the flusher, where above it came
    // from the ring.
    QKZ_StreamFlusher none(static_cast<QKZ_CircBuf*>(nullptr));
    EXPECT_EQ(none.name(), "Generic StreamFlusher");
}

}  // namespace
