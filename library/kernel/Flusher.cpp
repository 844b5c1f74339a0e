/*
 * Big-endian output and a file sink built on two primitives, putByte and write. The word and
 * start-code helpers reach the sink through putByte, which FileFlusher passes on to write, so its
 * byte count grows in one place. A failed open leaves the descriptor at -1, and later calls then
 * report failure.
 */
#include "kernel/Flusher.h"

#include "kernel/ErrorStack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int64_t QKZ_BufferFlusher::tell() {
    int64_t p = 0;
    // Folds status and position into one value: -1 stands for failure, so 0 is a valid start.
    if (getPosition(p) != 0) return -1;
    return p;
}

int QKZ_BufferFlusher::put16(uint32_t value) {
    putByte(static_cast<int>((value >> 8) & 0xFF));
    return putByte(static_cast<int>(value & 0xFF));
}

int QKZ_BufferFlusher::put32(uint32_t value) {
    putByte(static_cast<int>((value >> 24) & 0xFF));
    putByte(static_cast<int>((value >> 16) & 0xFF));
    putByte(static_cast<int>((value >> 8) & 0xFF));
    return putByte(static_cast<int>(value & 0xFF));
}

int QKZ_BufferFlusher::putStartCode(int value) {
    // Sends the prefix 00 00 01, then the low byte of value: 0xB3 gives 00 00 01 B3.
    putByte(0);
    putByte(0);
    putByte(1);
    return putByte(value & 0xFF);
}

void QKZ_BufferFlusher::setRate(uint32_t) {}

FileFlusher::FileFlusher(const std::string& name) : name_(name) {
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        qkzErrors().push(QKZ_ErrorRecord("Cannot open file " + name + " for writing.", "FileFlusher",
                                         "FileFlusher", 0, ""));
        return;
    }
    // A regular file, emptied here and written by this sink alone, stands at the count of bytes
    // written: no system call is needed to ask where it stands. Other files (a device, a pipe)
    // are asked.
    struct stat st {};
    countsPosition_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

FileFlusher::~FileFlusher() {
    if (fd_ >= 0) ::close(fd_);
}

int FileFlusher::getPosition(int64_t& position) {
    if (fd_ < 0) return -1;
    if (countsPosition_) {
        position = written_;
        return 0;
    }
    // Fails on a pipe, which has no offset.
    const off_t p = ::lseek(fd_, 0, SEEK_CUR);
    if (p < 0) return -1;
    position = p;
    return 0;
}

int FileFlusher::putByte(int byte) {
    const unsigned char b = static_cast<unsigned char>(byte);
    return write(&b, 1) == 1 ? 1 : 0;
}

int FileFlusher::write(const void* src, int n) {
    if (fd_ < 0 || n <= 0) return 0;
    const char* p = static_cast<const char*>(src);
    int done = 0;
    // The system may take part of the data, so the rest is offered again. An interrupted call is
    // repeated; another error ends the loop.
    while (done < n) {
        const ssize_t r = ::write(fd_, p + done, static_cast<std::size_t>(n - done));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        done += static_cast<int>(r);
    }
    // Partial output counts too: 6 of 10 bytes before an error adds 6 and returns 6.
    written_ += done;
    return done;
}
