#include "kernel/Filler.h"

#include "kernel/ErrorStack.h"
#include "kernel/FileUtil.h"
#include "kernel/SharedReads.h"
#include "kernel/Worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

// ---- defaults of the interface ----

int64_t QKZ_BufferFiller::tell() {
    int64_t p = 0;
    getPosition(p);
    return p;
}

int QKZ_BufferFiller::seek(int64_t offset) { return rawSeek(offset); }

void QKZ_BufferFiller::rewind() { seek(0); }

uint32_t QKZ_BufferFiller::get16() {
    const uint32_t hi = static_cast<uint32_t>(getByte());
    const uint32_t lo = static_cast<uint32_t>(getByte());
    return (hi << 8) | lo;
}

uint32_t QKZ_BufferFiller::get32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint32_t>(getByte());
    return v;
}

bool QKZ_BufferFiller::skipPast(int v) {
    int b = getByte();
    if (b == v) return true;
    for (;;) {
        if (eof() || b == -1) return false;
        b = getByte();
        if (b == v) return true;
    }
}

int QKZ_BufferFiller::nextStartCode() {
    for (;;) {
        if (!skipPast(0)) return -1;
        if (getByte() != 0) continue;
        int b;
        while ((b = getByte()) == 0) {
        }
        if (eof()) return 0;
        if (b != 1) continue;
        return getByte();
    }
}

// ---- the file filler ----

namespace {

// What a jump reads in random access; windows hold at least 64 KiB.
constexpr int64_t kJumpRead = 16384;

}  // namespace

// One block at a time is read on a thread of the filler's own while its reader works through
// the window.
class QKZ_FileFiller::Ahead {
public:
    using Buffer = std::shared_ptr<unsigned char[]>;

    // The thread keeps one buffer of its own for its reads, block, made now (bytes long).
    Ahead(int fd, Buffer buffer, int64_t bytes) : fd(fd), block(std::move(buffer)), capacity(bytes) {}

    bool start() { return worker.start(); }
    int64_t blockSize() const { return capacity; }
    // Reads size bytes (at most the buffer's) at position on the thread; nothing may be in hand.
    void order(int64_t position, int64_t size) {
        at = position;
        wanted = size;
        inHand_ = true;
        worker.run([this] { read(); });
    }
    bool inHand() const { return inHand_; }
    // Waits for the read in hand: true when it is the read of size bytes at position, which
    // did not fail; window (a buffer of the caller's alone, as large as the thread's) then
    // takes the block and the thread keeps the caller's buffer for its next read. With the
    // count it read (fewer at the end of the data, 0 past it) and the file's state asked
    // before the read. Nothing is in hand after.
    bool take(int64_t position, int64_t size, Buffer& window, int64_t& count, qkz::SharedReads::Stamp& stamp) {
        worker.wait();
        inHand_ = false;
        if (at != position || wanted != size || failed) return false;
        std::swap(window, block);
        count = got;
        stamp = readStamp;
        return true;
    }

private:
    // On the thread.
    void read() {
        readStamp = qkz::SharedReads::stampOf(fd);
        // One read, as the filler's own: a short count is the end of the data for now.
        ssize_t r;
        do {
            readCount_.fetch_add(1, std::memory_order_relaxed);
            r = ::pread(fd, block.get(), static_cast<std::size_t>(wanted), static_cast<off_t>(at));
        } while (r < 0 && errno == EINTR);
        if (r > 0) bytesRead_.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
        got = r > 0 ? r : 0;
        failed = r < 0;
    }

    const int fd;
    Buffer block;  // the thread's own: read into while a read is in hand
    const int64_t capacity;
    bool inHand_ = false;
    int64_t at = 0;
    int64_t wanted = 0;
    int64_t got = 0;
    bool failed = false;  // the read failed: the filler reads again itself, to report it
    qkz::SharedReads::Stamp readStamp;
    QKZ_Worker worker;  // last: it ends (waiting for the read in hand) before the fields go
};

namespace {

// A buffer of at least `bytes` for a filler's own: one its file's record has back
// (qkz::SharedReads::take), else a new one; null when memory runs out.
std::shared_ptr<unsigned char[]> freshBuffer(const std::shared_ptr<qkz::SharedReads>& shared, int64_t bytes) {
    return shared ? shared->take(bytes) : qkz::SharedReads::makeBuffer(bytes);
}

}  // namespace

std::atomic<uint64_t> QKZ_FileFiller::readCount_{0};
std::atomic<uint64_t> QKZ_FileFiller::bytesRead_{0};
std::atomic<uint64_t> QKZ_FileFiller::openCount_{0};

QKZ_FileFiller::QKZ_FileFiller(const std::string& name, int windowSize)
    : name_(name), windowSize_(std::max(windowSize, kMinWindowSize)), sizeRecord_(&qkz::getFileSizeRecord(name)) {
    // Non-blocking, so that a FIFO at the path cannot hang the open; only regular files and
    // block devices are read.
    fd_ = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    openCount_.fetch_add(1, std::memory_order_relaxed);
    if (fd_ >= 0) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    if (fd_ < 0)
        qkzErrors().push(QKZ_ErrorRecord("Cannot open file " + name + " for reading.", "FileFiller",
                                         "FileFiller", 0, ""));
    if (fd_ >= 0) {
        shared = qkz::SharedReads::join(fd_);
        reader = qkz::SharedReads::newReader();
    }
    // A buffer the file's other readers let go of, when there is one: each filler that opens
    // would otherwise add a buffer to those circulating among them, and over a long list of
    // cuts of one file the record would keep the most it may.
    window_ = freshBuffer(shared, windowSize_);
    if (!window_) qkzErrors().push(QKZ_ErrorRecord("Out of memory", "FileFiller", "FileFiller", 0, ""));
    cur_ = end_ = window_.get();
}

QKZ_FileFiller::~QKZ_FileFiller() {
    ahead_.reset();  // before the file closes
    if (shared) shared->leave();
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<QKZ_BufferFiller> QKZ_FileFiller::clone() {
    return std::unique_ptr<QKZ_BufferFiller>(new (std::nothrow) QKZ_FileFiller(name_, 8192));
}

int64_t& QKZ_FileFiller::fileSize(bool dataEnd) {
    if (dataEnd) return getFileSizeInfo(name_, true);
    return sizeRecord_->fileSize;
}

int QKZ_FileFiller::getPosition(int64_t& position) {
    position = tell();
    return 0;
}

bool QKZ_FileFiller::jumpPlace(int64_t at, int64_t& base, int64_t& size) const {
    // A jump back or far ahead reads only the small aligned block around the offset, since
    // a random access mostly wants a few bytes there; reading on from the window (or
    // skipping less than a window past its end, as the packet readers skip other streams'
    // packets) reads twice as much each time, up to a whole window.
    // The window left may already be the spare (a seek left it).
    const int64_t windowEnd = windowPos_ + (end_ - window_.get());
    const int64_t spareEnd = sparePos_ + spareLength_;
    const bool fromWindow = end_ > window_.get() && at >= windowEnd && at - windowEnd < windowSize_;
    const bool fromSpare = spare_ && spareLength_ > 0 && at >= spareEnd && at - spareEnd < windowSize_;
    if (fromWindow || fromSpare) {
        // Twice what the window read on from held, up to a whole window.
        const int64_t held = fromWindow ? end_ - window_.get() : spareLength_;
        size = std::clamp<int64_t>(2 * held, kJumpRead, windowSize_);
        return false;
    }
    if (jumpBefore + jumpAfter > 0) {
        size = std::min<int64_t>(int64_t(jumpBefore) + jumpAfter, windowSize_);
        const int64_t leftPos = end_ > window_.get() ? windowPos_ : sparePos_;
        const bool leftHeld = end_ > window_.get() || (spare_ && spareLength_ > 0);
        if (leftHeld && at < leftPos && leftPos - at <= size) {
            // A step back from the window left: the block before it.
            base = std::max<int64_t>(0, leftPos - size);
            size = leftPos - base;
        } else {
            base = std::max<int64_t>(0, at - std::min<int64_t>(jumpBefore, size - 1));
        }
        return true;
    }
    base = at - at % kJumpRead;
    size = kJumpRead;
    return true;
}

ssize_t QKZ_FileFiller::readWindow(int64_t base, int64_t size) {
    ssize_t n = -1;
    bool readAhead = false;
    if (ahead_ && ahead_->inHand()) {
        // The block read ahead becomes the window when it is this one; the window's buffer,
        // this filler's alone (see ownWindow), goes to the thread for the block after it.
        qkz::SharedReads::Stamp stamp;
        int64_t count = 0;
        readAhead = ahead_->take(base, size, window_, count, stamp);
        if (readAhead) {
            n = static_cast<ssize_t>(count);
            publishStamp = stamp;
        }
    }
    if (!readAhead) {
        do {
            readCount_.fetch_add(1, std::memory_order_relaxed);
            n = ::pread(fd_, window_.get(), static_cast<std::size_t>(size), static_cast<off_t>(base));
        } while (n < 0 && errno == EINTR);
        if (n > 0) bytesRead_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    if (n >= 0) {
        // A whole window read on from where the last read ended: the next one is read ahead.
        const bool readOn = base == lastReadEnd_;
        lastReadEnd_ = base + n;
        if (ahead_ && readOn && n == size && size == windowSize_ && size <= ahead_->blockSize())
            ahead_->order(base + n, size);
    }
    return n;
}

int QKZ_FileFiller::refill() {
    if (fd_ < 0 || !window_ || nextReadPos_ < 0) return -1;
    if (takeSpare(nextReadPos_)) return static_cast<int>(end_ - cur_);
    int64_t nextShared = INT64_MAX;
    windowCut = false;
    if (shared && takeShared(nextShared)) {
        windowCut = true;
        return static_cast<int>(end_ - cur_);
    }
    const int64_t keptPos = windowPos_;
    const int64_t at = nextReadPos_;
    int64_t base = at;
    int64_t size = windowSize_;
    bool jump = false;
    if (randomAccess_) {
        jump = jumpPlace(at, base, size);
        keepAsSpare();
    }
    // Where a block another filler read takes over, this read stops: the rest comes from there.
    if (nextShared - base < size) {
        size = nextShared - base;
        windowCut = true;
    }
    // A window others may hold is not read into; the one left stays for a failure.
    std::shared_ptr<unsigned char[]> left;
    if (!(windowOwned && window_.use_count() == 1)) left = window_;
    unsigned char* const leftCur = cur_;
    unsigned char* const leftEnd = end_;
    const bool leftOwned = windowOwned;
    if (!ownWindow()) {
        window_ = std::move(left);
        windowOwned = leftOwned;
        cur_ = leftCur;
        end_ = leftEnd;
        return -1;
    }
    // A filler whose jumps serve searches of its own keeps their blocks: no look at the file's
    // state on every step of a backward search.
    const bool publishes = shared && !(jump && !shareJumps_);
    if (publishes && readsLeftOnStamp-- <= 0) {
        publishStamp = qkz::SharedReads::stampOf(fd_);
        readsLeftOnStamp = kReadsPerStamp - 1;
    }
    const ssize_t n = readWindow(base, size);
    if (n < 0) {
        // The window stays as it was.
        if (left) {
            window_ = std::move(left);
            windowOwned = leftOwned;
            cur_ = leftCur;
            end_ = leftEnd;
        }
        if (randomAccess_ && takeSpare(keptPos)) cur_ = end_;
        return -1;
    }
    if (publishes && n > 0) {
        // A read that came up short may have met an end that moves (a file still written): the
        // next read asks for the state again.
        if (n < size) readsLeftOnStamp = 0;
        shared->publish({window_, base, static_cast<int64_t>(n), windowSize_, reader, publishStamp});
    }
    if (n <= at - base) {
        // The data end before the offset asked for.
        windowPos_ = at;
        eofSeen_ = true;
        cur_ = end_ = window_.get();
        return 0;
    }
    windowPos_ = base;
    eofSeen_ = false;
    cur_ = window_.get() + (at - base);
    end_ = window_.get() + n;
    nextReadPos_ = base + n;
    return static_cast<int>(end_ - cur_);
}

bool QKZ_FileFiller::takeShared(int64_t& nextShared) {
    qkz::SharedReads::Block block;
    if (!shared->find(nextReadPos_, reader, block, nextShared)) return false;
    // A file changed since the block was read is read again (a block further on that the read
    // stops at is checked when the read gets there).
    if (qkz::SharedReads::stampOf(fd_) != block.stamp) return false;
    const int64_t p = nextReadPos_;
    if (randomAccess_) keepAsSpare();
    window_ = std::move(block.data);
    windowOwned = false;
    windowPos_ = block.position;
    end_ = window_.get() + block.length;
    cur_ = window_.get() + (p - block.position);
    nextReadPos_ = block.position + block.length;
    eofSeen_ = false;
    return true;
}

bool QKZ_FileFiller::ownWindow() {
    if (windowOwned && window_ && window_.use_count() == 1) return true;
    std::shared_ptr<unsigned char[]> fresh = freshBuffer(shared, windowSize_);
    if (!fresh) return false;
    window_ = std::move(fresh);
    windowOwned = true;
    cur_ = end_ = window_.get();
    return true;
}

void QKZ_FileFiller::setRandomAccess(bool shareJumps) {
    randomAccess_ = true;
    shareJumps_ = shareJumps;
    if (!spare_) {
        spare_ = freshBuffer(shared, windowSize_);
        spareOwned = true;
    }
}

void QKZ_FileFiller::setJumpBlock(int before, int after) {
    jumpBefore = std::max(0, before);
    jumpAfter = std::max(0, after);
}

bool QKZ_FileFiller::setReadSize(int bytes) {
    if (bytes <= windowSize_) return true;
    // Both made first, so that a failure leaves everything as it was. Buffers of this filler's
    // own are replaced now, their bytes kept, so that the reads that follow allocate nothing;
    // a block another filler read stays as it was, never read into.
    std::shared_ptr<unsigned char[]> window, spare;
    if (window_ && windowOwned) {
        window = qkz::SharedReads::makeBuffer(bytes);
        if (!window) return false;
    }
    if (spare_ && spareOwned) {
        spare = qkz::SharedReads::makeBuffer(bytes);
        if (!spare) return false;
    }
    if (shared && !shared->growSpares(bytes)) return false;
    windowSize_ = bytes;
    // A thread reading ahead reads whole windows: it gets a buffer of the new size, or stops
    // (the reader then reads every block itself).
    if (ahead_ && ahead_->blockSize() < bytes) {
        ahead_.reset();
        setReadAhead();
    }
    if (window) {
        const std::ptrdiff_t held = end_ - window_.get();
        const std::ptrdiff_t at = cur_ - window_.get();
        if (held > 0) std::memcpy(window.get(), window_.get(), static_cast<std::size_t>(held));
        window_ = std::move(window);
        cur_ = window_.get() + at;
        end_ = window_.get() + held;
    }
    if (spare) {
        if (spareLength_ > 0) std::memcpy(spare.get(), spare_.get(), static_cast<std::size_t>(spareLength_));
        spare_ = std::move(spare);
    }
    return true;
}

bool QKZ_FileFiller::setReadAhead() {
    if (ahead_) return true;
    // On one CPU the thread would only take turns with the reader.
    if (fd_ < 0 || !QKZ_Worker::pays()) return false;
    auto block = qkz::SharedReads::makeBuffer(windowSize_);
    if (!block) return false;
    auto made = std::make_unique<Ahead>(fd_, std::move(block), windowSize_);
    if (!made->start()) return false;
    ahead_ = std::move(made);
    return true;
}

void QKZ_FileFiller::keepAsSpare() {
    const int64_t length = end_ - window_.get();
    if (length > 0 && randomAccess_) {
        if (!spare_) {
            spare_ = qkz::SharedReads::makeBuffer(windowSize_);
            spareOwned = true;
        }
        if (spare_) {
            std::swap(window_, spare_);
            std::swap(windowOwned, spareOwned);
            sparePos_ = windowPos_;
            spareLength_ = length;
        }
    }
    cur_ = end_ = window_.get();
}

bool QKZ_FileFiller::takeSpare(int64_t p) {
    if (!spare_ || spareLength_ <= 0 || p < sparePos_ || p >= sparePos_ + spareLength_) return false;
    const int64_t length = end_ - window_.get();
    const int64_t position = windowPos_;
    std::swap(window_, spare_);
    std::swap(windowOwned, spareOwned);
    windowPos_ = sparePos_;
    end_ = window_.get() + spareLength_;
    cur_ = window_.get() + (p - windowPos_);
    nextReadPos_ = windowPos_ + spareLength_;
    sparePos_ = position;
    spareLength_ = length;
    eofSeen_ = false;  // nothing has been read after the window yet
    return true;
}

int QKZ_FileFiller::read(void* dst, int n) {
    if (n <= 0) return 0;
    unsigned char* out = static_cast<unsigned char*>(dst);
    const int a = static_cast<int>(end_ - cur_);
    if (a >= n) {
        std::memcpy(out, cur_, static_cast<std::size_t>(n));
        cur_ += n;
        return n;
    }
    if (a > 0) std::memcpy(out, cur_, static_cast<std::size_t>(a));
    cur_ = end_;
    eofSeen_ = false;
    const int want = n - a;
    if (want < windowSize_) {
        // A short rest comes through the window, so that small sequential reads cost one
        // system call per window.
        // In random access a refill after a jump holds less than a window, and a window
        // from (or read up to) another filler's block may hold less: the rest comes from the
        // next.
        int got = 0;
        for (;;) {
            const int loaded = refill();
            if (loaded < 0) return got > 0 ? a + got : -1;
            const int take = std::min(loaded, want - got);
            std::memcpy(out + a + got, cur_, static_cast<std::size_t>(take));
            cur_ += take;
            got += take;
            if (got == want || loaded == 0 || !(randomAccess_ || windowCut)) break;
        }
        return a + got;
    }
    // A long rest goes straight into the caller's buffer.
    const int64_t from = nextReadPos_;
    if (fd_ < 0 || from < 0) return -1;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(want)) {
        readCount_.fetch_add(1, std::memory_order_relaxed);
        ssize_t r = ::pread(fd_, out + a + got, static_cast<std::size_t>(want) - got,
                            static_cast<off_t>(from + static_cast<int64_t>(got)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) {
            eofSeen_ = true;
            break;
        }
        bytesRead_.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
        got += static_cast<std::size_t>(r);
    }
    keepAsSpare();
    windowPos_ = nextReadPos_ = from + static_cast<int64_t>(got);
    return a + static_cast<int>(got);
}

int QKZ_FileFiller::rawSeek(int64_t p) {
    if (cur_ < end_ && p >= windowPos_ && p < windowPos_ + (end_ - window_.get())) {
        cur_ = window_.get() + (p - windowPos_);
        return 0;
    }
    // The window left is kept as the spare, so that coming back to it reads nothing.
    if (takeSpare(p)) return 0;
    keepAsSpare();
    if (takeSpare(p)) return 0;
    windowPos_ = nextReadPos_ = p;
    eofSeen_ = false;  // nothing has been read at the new offset yet
    return 0;
}

int QKZ_FileFiller::ungetByte(int) {
    if (cur_ > window_.get()) {
        --cur_;
        return 0;
    }
    if (windowPos_ <= 0) return -1;
    // Reload from the byte before the window on the next read.
    const int64_t before = windowPos_ - 1;
    keepAsSpare();
    windowPos_ = nextReadPos_ = before;
    eofSeen_ = false;
    return 0;
}

bool QKZ_FileFiller::skipPast(int v) {
    if (v < 0 || v > 255) return QKZ_BufferFiller::skipPast(v);
    for (;;) {
        if (cur_ < end_) {
            void* hit = std::memchr(cur_, v, static_cast<std::size_t>(end_ - cur_));
            if (hit) {
                cur_ = static_cast<unsigned char*>(hit) + 1;
                return true;
            }
            cur_ = end_;
        }
        if (refill() < 1) return false;
    }
}

int QKZ_FileFiller::nextStartCode() {
    for (;;) {
        if (!skipPast(0)) return 0;
        if (getByte() != 0) continue;
        int b;
        while ((b = getByte()) == 0) {
        }
        if (b != 1) continue;
        return getByte();
    }
}
