// Bit streams over named inputs and outputs.
//
// QKZ_RawRdBS reads an input (a file, later also a UDP address or a named pipe) as one plain
// byte stream through the filler that QKZ_BufferFiller::create chooses for its name.
// QKZ_RawWtBS writes an output through the sink that QKZ_DataSink::create chooses; deleting
// it drains the window and closes the output. An input or output that does not open leaves
// its records on the error stack and the bit stream without a transport: owners compare the
// error-stack depth around the construction and do not use such a stream (reads then meet
// the end of data at once and writes are dropped).
#pragma once

#include "kernel/BitStream.h"

#include <cstdint>
#include <string>

class QKZ_BufferFiller;
class QKZ_BufferFlusher;
class QKZ_RawRd;

class QKZ_RawRdBS : public QKZ_RdBS {
public:
    static constexpr uint32_t kBufferSize = 65552;  // a window of 65536 bytes after the headroom
    static constexpr int kChunkSize = 8192;         // bytes loaded per refill at most

    explicit QKZ_RawRdBS(const std::string& name);
    ~QKZ_RawRdBS() override;

    // Back to the filler's first byte; the window restarts there.
    virtual void rewind();

    // Loads the next chunk of the input at endPos (at most 8192 bytes, at most what the window
    // holds) through the elementary-stream reader. At the end of the input, or when it cannot
    // be read, sets eof and returns 0.
    int fillBuffer() override;

    QKZ_BufferFiller* getFiller() const { return filler; }

private:
    QKZ_RawRd* packetReader = nullptr;  // fills the window in chunks; null without a filler
    QKZ_BufferFiller* filler = nullptr;
    bool ownsPacketReader = false;
    bool ownsFiller = false;
};

class QKZ_RawWtBS : public QKZ_WtBS {
public:
    static constexpr uint32_t kBufferSize = 65552;  // a window of 65536 bytes after the headroom

    explicit QKZ_RawWtBS(const std::string& name);
    // Drains what the window holds and closes the output. A pending partial byte is not
    // written: writers align before they finish.
    ~QKZ_RawWtBS() override;

    // Hands the window to the sink; the window's stream positions follow the sink's count of
    // bytes written. A short write pushes "Attempting to write to X failed." and the unwritten
    // bytes are dropped. Returns the count written.
    int flushBuffer() override;

    // The sink (null when the output did not open); the editor sets its pacing rate.
    QKZ_BufferFlusher* getFlusher() const { return flusher; }

protected:
    QKZ_BufferFlusher* flusher = nullptr;
    bool ownsFlusher = false;
};

// Copies n bytes from a byte-aligned reader to a writer and returns n. A pending partial byte
// of the writer is written first (padded with zero bits), as putBytes does; bytes missing at
// the end of the input are copied as 0xFF. The copied bytes have reached the writer's sink
// when the call returns.
int copyBytes(QKZ_BSBufferReader& src, QKZ_BSBufferWriter& dst, int n);
