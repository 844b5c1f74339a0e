// Byte flushers: the byte sink under every output.
//
// QKZ_RawWtBS drains its window into a QKZ_BufferFlusher; FileFlusher writes a file. The sink
// for an output name is made by QKZ_DataSink::create (Transport.h).
#pragma once

#include <cstdint>
#include <string>

class QKZ_BufferFlusher {
public:
    QKZ_BufferFlusher() = default;
    virtual ~QKZ_BufferFlusher() = default;
    QKZ_BufferFlusher(const QKZ_BufferFlusher&) = delete;
    QKZ_BufferFlusher& operator=(const QKZ_BufferFlusher&) = delete;

    virtual std::string name() = 0;
    virtual bool isFile() = 0;
    // The number of bytes written so far; 0, or -1 when it cannot be told.
    virtual int getPosition(int64_t& position) = 0;
    virtual int64_t tell();
    // Non-zero on success.
    virtual int putByte(int byte) = 0;
    // The number of bytes written.
    virtual int write(const void* src, int n) = 0;
    // Big-endian words and start codes, through putByte; the result of the last putByte.
    virtual int put16(uint32_t value);
    virtual int put32(uint32_t value);
    virtual int putStartCode(int value);
    // The pacing rate in bits per second of a live sink; files ignore it.
    virtual void setRate(uint32_t bitsPerSecond);
};

class FileFlusher : public QKZ_BufferFlusher {
public:
    // Creates the file, replacing an existing one. On failure pushes "Cannot open file X for
    // writing." and the sink writes nothing.
    explicit FileFlusher(const std::string& name);
    ~FileFlusher() override;

    std::string name() override { return name_; }
    bool isFile() override { return true; }
    int getPosition(int64_t& position) override;
    int putByte(int byte) override;
    int write(const void* src, int n) override;

    bool isOpen() const { return fd_ >= 0; }

private:
    std::string name_;
    int fd_ = -1;
    bool countsPosition_ = false;  // a regular file: the position is the count below
    int64_t written_ = 0;          // bytes written since the file was opened (and emptied)
};
