#include "edit/editor/OutputFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/ErrorStack.h"
#include "kernel/Flusher.h"
#include "kernel/RawBS.h"
#include "kernel/TempFiles.h"
#include "kernel/Transport.h"

namespace qkz_editor {

namespace {

std::string systemText(int error) { return std::strerror(error); }

// A writer over a sink the output file brings.
class OwnSinkWtBS : public QKZ_RawWtBS {
public:
    // Windows of 1 MiB, written by the editing thread itself: handing them to a thread of
    // their own costs more CPU (the kernel's copy into the page cache, done on another core,
    // and the hand-overs) than it saves in wall time, and its second buffer grows with the
    // output.
    explicit OwnSinkWtBS(std::unique_ptr<QKZ_BufferFlusher> sink) : QKZ_RawWtBS(kBehindBufferSize, std::move(sink)) {}
};

}  // namespace

// The temporary file's sink: reports itself by the output's name, so messages and the log name
// the file the user asked for.
class OutputFile::Sink : public QKZ_BufferFlusher {
public:
    Sink(int fd, std::string shownName) : fd(fd), shown(std::move(shownName)) {}
    ~Sink() override { closeFile(); }
    std::string name() override { return shown; }
    bool isFile() override { return true; }
    int getPosition(int64_t& position) override {
        position = written;
        return 0;
    }
    int putByte(int byte) override {
        const unsigned char b = static_cast<unsigned char>(byte);
        return write(&b, 1) == 1 ? 1 : 0;
    }
    int write(const void* src, int n) override {
        if (fd < 0 || n <= 0) return 0;
        const char* p = static_cast<const char*>(src);
        int done = 0;
        while (done < n) {
            const ssize_t r = ::write(fd, p + done, static_cast<size_t>(n - done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                if (lostError == 0) lostError = r < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<int>(r);
        }
        written += done;
        return done;
    }
    // Closes the file; the first error of a write or of the close, 0 when none.
    int closeFile() {
        if (fd >= 0) {
            if (::close(fd) != 0 && lostError == 0) lostError = errno;
            fd = -1;
        }
        return lostError;
    }

private:
    int fd;
    std::string shown;
    int64_t written = 0;
    int lostError = 0;
};

bool isLiveName(const std::string& name) { return QKZ_DataSink::isLiveName(name); }

bool sameFile(const std::string& inputName, const std::string& outputName) {
    if (inputName.empty()) return false;
    if (inputName == outputName) return true;
    if (isLiveName(inputName) || isLiveName(outputName)) return false;
    struct stat in {}, out {};
    if (::stat(outputName.c_str(), &out) != 0) return false;
    if (::stat(inputName.c_str(), &in) != 0) return false;
    return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::open(const std::string& name) {
    abandon();
    outputName = name;
    targetName = name;
    tempName.clear();
    struct stat st {};
    const bool exists = !isLiveName(name) && ::stat(name.c_str(), &st) == 0;
    if (isLiveName(name) || (exists && !S_ISREG(st.st_mode))) {
        // Written in place: the transport chooses by the name.
        QKZ_ErrorMark mark;
        bs = std::make_unique<QKZ_RawWtBS>(name);
        if (mark.failed() || !bs->getFlusher()) {
            bs.reset();
            return false;
        }
        return true;
    }
    if (exists) {
        char resolved[PATH_MAX];
        if (::realpath(name.c_str(), resolved)) targetName = resolved;
    } else {
        // A link to a file not made yet: the file is made where the link points.
        targetName = qkz::outputTarget(name);
    }
    const int fd = qkz::createTemporaryBeside(targetName, tempName, exists ? int(st.st_mode & 07777) : -1);
    if (fd < 0) {
        const int error = errno;
        tempName.clear();
        QKZ_PUSH_ERROR_DETAIL("Cannot open file " + name + " for writing.", systemText(error), "OutputFile", "open");
        return false;
    }
    auto own = std::make_unique<Sink>(fd, name);
    sink = own.get();
    bs = std::make_unique<OwnSinkWtBS>(std::move(own));
    return true;
}

bool OutputFile::close() {
    if (!bs) return true;
    QKZ_ErrorMark mark;
    bs->flushBuffer();
    bs->finishWrites();
    int error = sink ? sink->closeFile() : 0;
    bs.reset();  // deletes the sink
    sink = nullptr;
    if (error != 0 && !mark.failed())
        QKZ_PUSH_ERROR_DETAIL("Attempting to write to " + outputName + " failed.", systemText(error), "OutputFile",
                              "close");
    return error == 0 && !mark.failed();
}

bool OutputFile::commit() {
    close();
    if (tempName.empty()) return true;
    if (::rename(tempName.c_str(), targetName.c_str()) != 0) {
        const int error = errno;
        ::unlink(tempName.c_str());
        qkz::forgetTemporary(tempName);
        tempName.clear();
        QKZ_PUSH_ERROR_DETAIL("Failed to write output file " + outputName + ".", systemText(error), "Editor",
                              "finish");
        return false;
    }
    qkz::forgetTemporary(tempName);
    tempName.clear();
    return true;
}

void OutputFile::abandon() {
    if (bs) {
        // Nothing written is kept: drop the errors of the last flush with the file.
        QKZ_ErrorMark mark;
        bs->flushBuffer();
        bs->finishWrites();
        if (sink) sink->closeFile();
        bs.reset();
        sink = nullptr;
        mark.discard();
    }
    if (!tempName.empty()) {
        ::unlink(tempName.c_str());
        qkz::forgetTemporary(tempName);
        tempName.clear();
    }
}

}  // namespace qkz_editor
