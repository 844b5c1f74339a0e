// Byte fillers: the positioned byte source under every input.
//
// QKZ_BufferFiller is the interface the packet readers and the raw bit streams read through;
// QKZ_FileFiller reads a file through a window of its own. The filler for an input name is
// made by QKZ_BufferFiller::create (Transport.cpp).
//
// The file filler's nextStartCode returns 0 at the end of the data, and 0 is also the
// picture start code: callers test eof().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

struct QKZ_FileSizeRecord;

#include "kernel/SharedReads.h"

class QKZ_BufferFiller {
public:
    QKZ_BufferFiller() = default;
    virtual ~QKZ_BufferFiller() = default;
    QKZ_BufferFiller(const QKZ_BufferFiller&) = delete;
    QKZ_BufferFiller& operator=(const QKZ_BufferFiller&) = delete;

    // The filler for an input name, owned by the caller; null only when memory runs out. A
    // filler whose input did not open still comes back: callers note the error-stack depth
    // before the call and delete it when the depth grew.
    static std::unique_ptr<QKZ_BufferFiller> create(const std::string& name, uint32_t ringSize, uint32_t timeoutSeconds);

    // An independent source on the same input, with its own position; null only when memory
    // runs out.
    virtual std::unique_ptr<QKZ_BufferFiller> clone() = 0;
    virtual std::string name() = 0;
    // True for a source that can be positioned anywhere.
    virtual bool isFile() = 0;
    // The input's cached size (dataEnd false) or end of data (true).
    virtual int64_t& fileSize(bool dataEnd) = 0;
    // The end of the data was met.
    virtual bool eof() = 0;
    // Writes the stream offset of the next byte; 0.
    virtual int getPosition(int64_t& position) = 0;
    virtual int64_t tell();
    // Makes offset the next byte to read; 0, or -1 when refused.
    virtual int rawSeek(int64_t offset) = 0;
    virtual int seek(int64_t offset);
    virtual void rewind();
    // 0-255, or -1 at the end of the data.
    virtual int getByte() = 0;
    // Steps back one byte; 0, or -1 when impossible.
    virtual int ungetByte(int byte) = 0;
    // Bytes copied; fewer at the end of the data; -1 on a failure.
    virtual int read(void* dst, int n) = 0;
    // Big-endian words; a -1 from getByte enters the result: callers test eof().
    virtual uint32_t get16();
    virtual uint32_t get32();
    // The value byte after the next 00 00 01.
    virtual int nextStartCode();
    // Advances to just after the next byte equal to v; false when the data end first.
    virtual bool skipPast(int v);
    // The bytes already in memory from the cursor on, for a parser that looks at a run of them
    // in place: their count in n, 0 (and null) when the filler keeps none or has none left.
    // Nothing is read from the input. The bytes are the filler's: they are only read, and they
    // stay valid until the next call on the filler other than skipHeld.
    virtual const unsigned char* held(int& n) {
        n = 0;
        return nullptr;
    }
    // Moves the cursor on by n of the bytes held answered (0 <= n <= that count).
    virtual void skipHeld(int n) { (void)n; }

    // How a reader will move through the input, for a filler that reads a file through windows
    // whose reads it plans (QKZ_FileFiller); other fillers take no hint: false, and nothing.
    virtual bool takesReadHints() const { return false; }
    // The reader jumps about from now on (QKZ_FileFiller::setRandomAccess, its jumps shared).
    virtual void hintRandomAccess() {}
    // As hintRandomAccess, for a reader whose jumps serve searches of its own: the blocks they
    // read are not offered to the file's other readers (QKZ_FileFiller::setRandomAccess(false)).
    virtual void hintOwnJumps() {}
    // What a jump reads around its offset from now on (QKZ_FileFiller::setJumpBlock); (0, 0)
    // restores the default.
    virtual void hintJumpBlock(int before, int after) { (void)before, (void)after; }
    // The reader moves on through the rest of a large file (QKZ_FileFiller::setReadSize of
    // longReadSize).
    virtual void hintLongReads() {}
    // The open file's descriptor, owned by the filler; -1 for a filler that reads no open file.
    virtual int descriptor() const { return -1; }
};

class QKZ_FileFiller : public QKZ_BufferFiller {
public:
    // The window holds at least this many bytes, whatever the caller asks for: the file is
    // read in blocks this large, so that sequential reading costs few system calls.
    static constexpr int kMinWindowSize = 65536;

    QKZ_FileFiller(const std::string& name, int windowSize);
    ~QKZ_FileFiller() override;

    std::unique_ptr<QKZ_BufferFiller> clone() override;
    std::string name() override { return name_; }
    bool isFile() override { return true; }
    int64_t& fileSize(bool dataEnd) override;
    bool eof() override { return cur_ < end_ ? false : eofSeen_; }
    int getPosition(int64_t& position) override;
    int64_t tell() override { return windowPos_ + (cur_ - window_.get()); }
    int rawSeek(int64_t offset) override;
    int getByte() override {
        if (cur_ == end_ && refill() < 1) return -1;
        return *cur_++;
    }
    int ungetByte(int byte) override;
    int read(void* dst, int n) override;
    int nextStartCode() override;
    bool skipPast(int v) override;
    const unsigned char* held(int& n) override {
        n = static_cast<int>(end_ - cur_);
        return n > 0 ? cur_ : nullptr;
    }
    void skipHeld(int n) override { cur_ += n; }

    // Random access from now on: a read after a jump takes the 16 KiB block around the offset,
    // reading on reads twice as much each time up to a whole window, and the window left last
    // is kept as a spare. A reader that steps back a little at a time (the
    // packet readers' backward searches), goes back into the window it left, or on into the
    // window after it again (a look-ahead and a return) then reads each window once. Only for
    // a reader of its own whose file is not rewritten in place while it reads (appending is
    // fine): a byte changed inside a kept window is not seen. The spare is made here, so the
    // reads that follow allocate nothing.
    // shareJumps false: the blocks jumps read are not offered to the file's other fillers (see
    // qkz::SharedReads), for a reader whose jumps serve searches of its own, such as the
    // packet-stamp probes of the navigator without index file; each such read then spares a
    // look at the file's size and time. What it reads on from a jump is offered as before.
    void setRandomAccess(bool shareJumps = true);

    // Random access, for a reader that knows where its next jumps lead it: a jump reads
    // `before` bytes before the offset and `after` bytes from it (together at most a window)
    // instead of the aligned 16 KiB block around it, and a jump that lands less than that many
    // bytes before the window it left (now the spare) reads the block that ends where that
    // window begins, so that a search stepping backwards from the offset reads each byte once.
    // (0, 0), as at the start, restores the aligned blocks. Reading on from a jump is unchanged.
    void setJumpBlock(int before, int after);

    // What a reader moving on through a whole file (the pictures or sound of a copy) asks of
    // setReadSize: a system call costs more on some machines than the bytes it brings, and a
    // block this size is still in the processor's cache while the reader copies out of it;
    // larger blocks gain nothing more, as the copies after the read then miss the cache.
    static constexpr int kLongReadSize = 256 * 1024;
    // The block size a reader moving on through a whole file asks for.
    static int longReadSize() { return kLongReadSize; }

    // Reads on from here in blocks of `bytes` (at least the window's size so far): the window grows
    // to that size, so that a reader moving on through a large file makes fewer system calls.
    // What random access reads after a jump, the blocks offered to the file's other fillers and
    // what they offer stay as they were (a block another filler read is still taken whatever its
    // size). The bytes held stay readable; the filler's own buffers are made anew at once (see
    // qkz::SharedReads::makeBuffer), and so are the file's shared spares, so that the reads that
    // follow allocate nothing. A thread reading ahead (see setReadAhead) gets blocks of the new
    // size. False, with everything as it was, when memory runs out.
    bool setReadSize(int bytes);

    // Reads ahead from now on, in blocks of the window's size: once the filler has read on a
    // whole window twice in a row, the block after the window is read on a thread of the
    // filler's own while the caller works through the window, and taken as the next window when
    // the reader comes to it (a block read ahead is dropped when the reader jumps, or when a
    // whole block could not be read there, which the reader then reads itself). The thread and
    // its buffer are made now, so that the reads that follow allocate nothing. The readers of
    // whole files do not ask for it: the thread costs the process more CPU than it saves wall
    // time, whether the file is in the page cache or not (the reader's copies out of a block
    // another core read miss the cache, every block costs hand-overs, and the kernel reads
    // ahead of sequential reads anyway). False, with the reader reading every block itself, when the process may
    // run on one CPU alone (see QKZ_Worker::pays), the file did not open, or no thread or
    // buffer can be made.
    bool setReadAhead();

    bool takesReadHints() const override { return true; }
    void hintRandomAccess() override { setRandomAccess(); }
    void hintOwnJumps() override { setRandomAccess(false); }
    void hintJumpBlock(int before, int after) override { setJumpBlock(before, after); }
    void hintLongReads() override { setReadSize(longReadSize()); }

    bool isOpen() const { return fd_ >= 0; }
    // The open file's descriptor (-1 when it did not open), for size checks without a path
    // lookup (refreshFileSize); it stays owned by the filler.
    int descriptor() const override { return fd_; }

    // Reads from files made by all file fillers of the process so far (each pread counts
    // once), for checks that a cached answer costs no file access.
    static uint64_t readCount() { return readCount_.load(std::memory_order_relaxed); }
    // Bytes those reads brought in, for checks of what a lookup costs.
    static uint64_t bytesRead() { return bytesRead_.load(std::memory_order_relaxed); }
    // Files opened (or tried) by all file fillers of the process so far, for checks that a
    // cached answer opens nothing.
    static uint64_t openCount() { return openCount_.load(std::memory_order_relaxed); }

private:
    // Loads the next window from nextReadPos: the count, 0 at the end, -1 on a failure.
    int refill();
    // refill's steps. jumpPlace: the block a random access reads for offset at (base and size
    // in bytes; base stays at when it reads on from the window left, and size is set either
    // way); true when it is a jump, not a read on. readWindow: reads size bytes at base into the
    // window (the block read ahead when it is that one) and orders the next block read ahead;
    // the bytes read, 0 at the end of the file, -1 when the read failed.
    bool jumpPlace(int64_t at, int64_t& base, int64_t& size) const;
    ssize_t readWindow(int64_t base, int64_t size);
    // The next window from a block another filler of the file has just read (see
    // qkz::SharedReads); false when none holds nextReadPos, with the file offset where the
    // recorded blocks take over (INT64_MAX: nowhere).
    bool takeShared(int64_t& nextShared);
    // Makes the window a buffer of windowSize_ bytes that this filler alone holds, so that a
    // read from the file may go into it; false when memory runs out.
    bool ownWindow();
    // In random access: keepAsSpare makes the current window's data the spare and empties
    // the window (without: only empties it); takeSpare exchanges the two when the spare holds
    // p and puts the cursor there.
    void keepAsSpare();
    bool takeSpare(int64_t p);

    std::string name_;
    int fd_ = -1;
    bool eofSeen_ = false;
    std::shared_ptr<unsigned char[]> window_;
    int windowSize_;
    unsigned char* cur_ = nullptr;
    unsigned char* end_ = nullptr;
    int64_t windowPos_ = 0;    // file offset of window_[0]
    int64_t nextReadPos_ = 0;  // file offset of the next read from the file
    bool randomAccess_ = false;
    bool shareJumps_ = true;
    int jumpBefore = 0;  // setJumpBlock
    int jumpAfter = 0;
    std::shared_ptr<unsigned char[]> spare_;
    int64_t sparePos_ = 0;     // file offset of spare_[0]
    int64_t spareLength_ = 0;  // bytes the spare holds
    QKZ_FileSizeRecord* sizeRecord_;
    // The reads shared with the other fillers of the file (null when it did not open), and
    // this filler's name there. A window or spare that came from there, or was recorded there,
    // may be held by others and is never read into: windowOwned / spareOwned say whether
    // the buffer is this filler's own (windowSize_ bytes; read into only while nobody else
    // holds it).
    std::shared_ptr<qkz::SharedReads> shared;
    uint64_t reader = 0;
    bool windowOwned = true;
    bool spareOwned = true;
    // The last refill stopped short of a window because of the shared reads.
    bool windowCut = false;
    // The file's state as last asked, recorded with the blocks this filler publishes: asked
    // before a read once every kReadsPerStamp reads and after a short read, not at every read.
    // A state asked before a read is safe to record with it: a change after the asking makes
    // the readers behind refuse the block, never take one that differs from the file.
    static constexpr int kReadsPerStamp = 16;
    qkz::SharedReads::Stamp publishStamp;
    int readsLeftOnStamp = 0;

    // Reading ahead (see setReadAhead).
    class Ahead;
    std::unique_ptr<Ahead> ahead_;
    int64_t lastReadEnd_ = -1;  // where the last read from the file ended

    static std::atomic<uint64_t> readCount_;
    static std::atomic<uint64_t> bytesRead_;
    static std::atomic<uint64_t> openCount_;
};
