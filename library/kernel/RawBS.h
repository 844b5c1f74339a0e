// Bit streams over named inputs and outputs.
//
// QKZ_RawRdBS reads an input (a file, a UDP address or a named pipe) as one plain
// byte stream through the filler that QKZ_BufferFiller::create chooses for its name.
// QKZ_RawWtBS writes an output through the sink that QKZ_DataSink::create chooses; deleting
// it drains the window and closes the output. An input or output that does not open leaves
// its records on the error stack and the bit stream without a transport: owners compare the
// error-stack depth around the construction and do not use such a stream (reads then meet
// the end of data at once and writes are dropped).
#pragma once

#include "kernel/BitStream.h"

#include <cstdint>
#include <memory>
#include <string>

class QKZ_BufferFiller;
class QKZ_BufferFlusher;

class QKZ_RawRdBS : public QKZ_RdBS {
public:
    static constexpr uint32_t kBufferSize = 65552;  // a window of 65536 bytes after the headroom
    static constexpr int kChunkSize = 8192;         // bytes loaded per refill at most

    explicit QKZ_RawRdBS(const std::string& name);
    ~QKZ_RawRdBS() override;

    // Back to the filler's first byte; the window restarts there.
    virtual void rewind();

    // Loads the next chunk of the input at endPos (at most 8192 bytes, at most what the window
    // holds) with qkz_bits::fillChunk. At the end of the input, or when it cannot
    // be read, sets eof and returns 0.
    int fillBuffer() override;

    QKZ_BufferFiller* getFiller() const { return filler; }

protected:
    // Over a filler the caller brings instead of a transport chosen by name (the reading end
    // of the in-memory pipe).
    QKZ_RawRdBS(uint32_t bufferSize, std::unique_ptr<QKZ_BufferFiller> ownFiller);

    QKZ_BufferFiller* filler = nullptr;  // null when the input did not open
    std::unique_ptr<QKZ_BufferFiller> ownedFiller;
};

class QKZ_RawWtBS : public QKZ_WtBS {
public:
    static constexpr uint32_t kBufferSize = 65552;  // a window of 65536 bytes after the headroom
    // The window of a writer into a file: each drain is a system call, so a file takes its
    // bytes in larger pieces than a live sink, whose ring sets the pace.
    static constexpr uint32_t kFileBufferSize = 262160;  // 262144 bytes after the headroom

    // A file name gets the file window, a live transport's name the smaller one.
    explicit QKZ_RawWtBS(const std::string& name);
    // Drains what the window holds and closes the output. A pending partial byte is not
    // written: writers align before they finish.
    ~QKZ_RawWtBS() override;

    // Hands the window to the sink; the window's stream positions follow the sink's count of
    // bytes written. A short write pushes "Attempting to write to X failed." and the unwritten
    // bytes are dropped. Returns the count written.
    // Writing behind (see writeBehind), the window goes to the writer's thread and the next one
    // is made in a second buffer meanwhile: the positions then count the bytes handed on, a
    // short write is reported by the drain after it (or by finishWrites), and the count
    // returned is the bytes handed on.
    int flushBuffer() override;

    // From now on the sink takes each window on a thread of this writer's own while the caller
    // fills the next, so that the system call's copy of the bytes overlaps the making of what
    // follows; for a sink whose writes only ever block briefly (a regular file), and only while
    // nothing else writes to it. False, with draining left on the caller's thread, when the
    // writer has no sink or own window, when the process may run on one CPU alone (see
    // QKZ_Worker::pays), or when no thread can be started.
    bool writeBehind();
    // The window a writer that writes behind takes when it starts with nothing written: each
    // hand-over to the thread costs a few system calls, so the windows are larger.
    static constexpr uint32_t kBehindBufferSize = 1048592;  // 1 MiB after the headroom
    // Once kLongBehindAfter bytes are handed on, the windows grow to kBehindLongBufferSize: a
    // hand-over wakes the thread and, more often than not, waits for it, which costs the caller
    // more on some machines than the bytes it moves; the first windows stay small, so that a
    // write that fails is still reported a few windows into the output.
    static constexpr uint32_t kBehindLongBufferSize = 4194320;  // 4 MiB after the headroom
    static constexpr int64_t kLongBehindAfter = 8 * 1024 * 1024;
    // Waits until the bytes handed on are written; a short write pushes "Attempting to write
    // to X failed." here. Draining stays behind. False when a write fell short.
    bool finishWrites();

    // The sink (null when the output did not open); the editor sets its pacing rate.
    QKZ_BufferFlusher* getFlusher() const { return flusher; }

protected:
    // Without a transport, for writers that bring their own sink: one this bit stream owns
    // (flushed into and deleted with it), or one lent for its lifetime.
    QKZ_RawWtBS(uint32_t bufferSize, std::unique_ptr<QKZ_BufferFlusher> ownFlusher);
    QKZ_RawWtBS(uint32_t bufferSize, QKZ_BufferFlusher* lentFlusher);

    QKZ_BufferFlusher* flusher = nullptr;
    std::unique_ptr<QKZ_BufferFlusher> ownedFlusher;

private:
    // The thread that drains behind the caller, and the second window.
    class Behind;
    std::unique_ptr<Behind> behind;
    // Ends writing behind: waits, reports, stops the thread.
    void stopBehind();
    // Pushes "Attempting to write to X failed." for the sink.
    void reportShortWrite();
};

class QKZ_CircBuf;
class QKZ_StreamFiller;
class QKZ_StreamFlusher;

// The writing end of an in-memory pipe: a window of exactly `size` bytes drained into a ring
// of `size` bytes, so one drain never exceeds the ring. The stream position counts the bytes
// written. Reading ends (QKZ_CircBufRdBS) must be deleted before it.
class QKZ_CircBufWtBS : public QKZ_RawWtBS {
public:
    explicit QKZ_CircBufWtBS(uint32_t size);
    ~QKZ_CircBufWtBS() override;

    QKZ_CircBuf* getRing() const { return ring.get(); }

private:
    friend class QKZ_CircBufRdBS;
    std::unique_ptr<QKZ_CircBuf> ring;
    std::unique_ptr<QKZ_StreamFlusher> streamFlusher;  // after the ring: destroyed before it
    int readers = 0;  // reading ends alive on this ring
};

// The reading end of an in-memory pipe: reads the writing end's ring by stream offset. When
// it has read everything drained so far it meets the end of data (eof); its owner clears that
// by seeking before reading what is written next. Any position the ring still holds can be
// sought.
class QKZ_CircBufRdBS : public QKZ_RawRdBS {
public:
    explicit QKZ_CircBufRdBS(QKZ_CircBufWtBS& writingEnd);
    ~QKZ_CircBufRdBS() override;

private:
    QKZ_CircBufWtBS& writer;
};

namespace qkz_bits {
// Loads the next chunk of at most `chunk` bytes (never more than the buffer holds after its
// headroom) from wherever the filler stands, and points buf's window at it: {filler position
// before the read, index} names its bytes. Sets eof when nothing came and the filler is at its
// end or failed outright. Returns the count loaded.
int fillChunk(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, int chunk);
}  // namespace qkz_bits

// Copies n bytes from a byte-aligned reader to a writer and returns n. A pending partial byte
// of the writer is written first (padded with zero bits), as putBytes does; bytes missing at
// the end of the input are copied as 0xFF. The copied bytes have reached the writer's sink
// when the call returns.
int copyBytes(QKZ_BSBufferReader& src, QKZ_BSBufferWriter& dst, int n);
