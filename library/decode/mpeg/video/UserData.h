// One user_data block of an MPEG video stream: the bytes after a user_data start code
// (00 00 01 B2) up to the next start code.
#pragma once

#include <cstdint>
#include <memory>

class QKZ_RdBS;
class QKZ_WtBS;

class QKZ_UserData {
public:
    // An empty block with a buffer of `capacity` bytes (at least 1).
    explicit QKZ_UserData(int capacity = 256);
    // A copy whose buffer is sized to the source's length (at least 1 byte).
    QKZ_UserData(const QKZ_UserData& other);
    QKZ_UserData& operator=(const QKZ_UserData& other);
    ~QKZ_UserData();

    // Reads the block from a reader whose cursor is on the start-code value byte 0xB2 and
    // returns its length. Replaces what the block held. The bytes 00 00 01 of the next start
    // code are put back in front of the cursor, so the reader's next start-code search finds
    // it. Zero bytes beyond two before that start code stay at the end of the data. At the end
    // of the data the block ends there.
    int read(QKZ_RdBS& bs);
    // Writes 00 00 01 B2 and the bytes; returns length + 4.
    int write(QKZ_WtBS& bs) const;
    // Replaces the contents with `count` bytes; a buffer smaller than that is replaced by one of
    // exactly `count` bytes.
    void assign(const uint8_t* bytes, int count);

    const uint8_t* data() const { return buffer_.get(); }
    int capacity() const { return capacity_; }
    bool operator==(const QKZ_UserData& other) const;

    // Stream position of the start-code value byte 0xB2 of the block last read.
    uint64_t position = 0;
    // Bytes in use; a caller empties the block by setting it to 0.
    int length = 0;

private:
    void grow(int needed);

    std::unique_ptr<uint8_t[]> buffer_;
    int capacity_ = 1;
};
