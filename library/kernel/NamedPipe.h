// Named-pipe transport.
//
// A name that begins with the pipe prefix \\.\pipe\ (compared with case) names a pipe. Its
// rest, [A-Za-z0-9._-]{1,100} other than "." and "..", maps to a FIFO (mode 0600) in a private
// folder of this user (mode 0700): $XDG_RUNTIME_DIR/vantro-pipes when that variable is an
// absolute path, else vantro-pipes-<uid> in the system temporary folder. A name with the
// prefix and a bad rest is still a pipe name; opening it fails.
//
// An input is the server end: the source ring makes the FIFO (or reuses one of this user)
// and reads what one client writes, with back-pressure once 4 MiB are staged. An output is
// a client: the sink ring opens an existing FIFO that some reader holds open and writes the
// output into it.
#pragma once

#include "kernel/CircBuf.h"

#include <string>

// True for names that begin with \\.\pipe\.
bool isPipeName(const std::string& name);
// The FIFO path of a pipe name, making the private folder when needed; false when the name
// is bad or the folder is not private to this user.
namespace qkz {
bool pipePathFor(const std::string& name, std::string& path);
// The private folder of the FIFOs.
std::string pipeFolder();
}  // namespace qkz
// Broken pipes are reported by write (EPIPE) instead of the signal; set once per process.
void qkzIgnoreSigPipe();

class QKZ_NamedPipeSourceCircBuf : public QKZ_SourceCircBuf {
public:
    explicit QKZ_NamedPipeSourceCircBuf(const std::string& name);
    ~QKZ_NamedPipeSourceCircBuf() override;

    std::string name() override { return name_; }
    int write(const void*, int) override { return 0; }
    bool waitsForRoom() override { return true; }
    bool isOpen() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

protected:
    void readThrLoop() override;

private:
    std::string name_;
    std::string path_;
    int fd_ = -1;
    bool created_ = false;  // this ring made the FIFO and removes it at the end
};

class QKZ_NamedPipeSinkCircBuf : public QKZ_SinkCircBuf {
public:
    explicit QKZ_NamedPipeSinkCircBuf(const std::string& name);
    ~QKZ_NamedPipeSinkCircBuf() override;

    std::string name() override { return name_; }
    int read(int64_t, void*, int) override { return 0; }
    bool isOpen() const { return fd_ >= 0; }

protected:
    int sendPiece(const uint8_t* data, int n) override;

private:
    std::string name_;
    int fd_ = -1;
};
