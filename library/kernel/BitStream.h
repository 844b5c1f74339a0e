// Bit-stream buffers, readers and writers.
//
// Every parser and writer of the MPEG syntax goes through these classes. A bit stream owns
// (or borrows) one byte buffer and keeps a window of stream bytes in it:
//
//     data            begin         cur                end            limit
//     |<- headroom ->|<------------ window ------------>|               |
//
// The reading side takes bits, bytes, big-endian words and start codes out of the window and
// calls the virtual fillBuffer() when it runs dry; the writing side assembles bits into bytes
// and calls the virtual flushBuffer() when the window is full. Owners (file and ring
// transports, packet readers) implement the two and write the window fields directly, so the
// fields are public.
//
// Refill contract (fillBuffer, implemented by the owner): replace the window by the next
// bytes of the stream. On return `cur` stands on the first new byte to read (a packet owner
// may leave a header between `begin` and `cur`), `end` follows the last byte, and `beginPos`
// / `endPos` are the stream positions of `begin` / `end`. A plain byte stream continues at
// `endPos` (so a seek that emptied the window refills from the position sought). Return the
// number of bytes loaded; when none can be loaded set `eof` and return 0. A result of 0
// without `eof` makes the reader call fillBuffer again. The reading state (`curByte`,
// `bitPos`) is the reader's and a refill leaves it alone: a bit read or a peek can be halfway
// through a byte when the window runs out. The bytes in front of `begin` (the headroom) must
// be left alone: the reader puts bytes back there.
//
// A peek that runs past the window's end puts the bytes it took, and the byte in hand, back in
// front of the new cursor, where a packet owner keeps its header. Those few bytes do not stand
// at their stream places; the reader remembers where they came from, so that a start code
// found among them is marked (and ungetStartCode returns) at its true place.
//
// Drain contract (flushBuffer, implemented by a sink): hand the bytes from `begin` to `cur` to
// the sink, then `cur` = `begin`, `beginPos` += count, `endPos` = `beginPos` + (`end` -
// `begin`) (markDrained() does this accounting); return the count. A writer without a sink
// (the memory writer, the default flushBuffer) stops at the block's end instead: `cur` stays
// at `end`, later bytes are dropped and overflowed() becomes true.
//
// Reading state: `curByte` is the byte whose bits are being taken and `bitPos` the index (7
// = most significant .. 0) of its next bit, -1 when none is left (byte aligned). Byte reads
// (getByte) ignore and keep the partial byte; getBytes, skipBytes, get32, get64 discard it.
//
// End of data is not an error: `eof` is set, getByte and nextStartCode return -1, getBytes
// returns a short count, and bits past the end read as ones. Once `eof` is set, no further
// byte is taken (even from bytes still in the window) until `eof` is cleared by a QKZ_RdBS
// seek, ungetByte, ungetStartCode or the owner.
//
// A bit stream belongs to one thread.
#pragma once

#include "kernel/TimeStamp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace qkz_bits {

// (1 << n) - 1 for n = 0..32.
inline constexpr uint32_t lowMask(int n) { return n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u); }

inline uint32_t loadBE32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void storeBE32(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

}  // namespace qkz_bits

// The byte buffer of a bit stream.
class QKZ_BS {
public:
    uint8_t* data = nullptr;  // the buffer
    uint32_t size = 0;        // its length in bytes
    bool ownsBuffer = false;  // data is the block ownedData holds

    // Borrows a caller's block.
    QKZ_BS(uint8_t* block, uint32_t blockSize);
    // Allocates (and owns) a buffer of the given size.
    explicit QKZ_BS(uint32_t ownSize);
    virtual ~QKZ_BS();

    QKZ_BS(const QKZ_BS&) = delete;
    QKZ_BS& operator=(const QKZ_BS&) = delete;

protected:
    std::unique_ptr<uint8_t[]> ownedData;  // the buffer when this bit stream allocated it
};

// Window fields shared by the reader and the writer.
class QKZ_BSBufferIterator {
public:
    // Bytes kept in front of the window: 16 when the bit stream allocated its buffer, 0 over a
    // caller's block.
    static constexpr int32_t kOwnHeadroom = 16;

    int32_t headroom = 0;
    QKZ_BS* buffer = nullptr;  // the bit stream whose data and size hold the window
    uint8_t* begin = nullptr;  // first byte of the window
    uint8_t* cur = nullptr;    // next byte to read or write
    uint8_t* end = nullptr;    // reader: one past the last valid byte; writer: one past the last writable byte
    uint8_t* limit = nullptr;  // data + size
    int64_t beginPos = 0;      // stream position of begin
    int64_t endPos = 0;        // stream position of end
    int64_t markBasePos = 0;   // beginPos when the last start code was found
    int32_t markOffset = 0;    // that start code's first zero byte, from begin at that time
    uint32_t curByte = 0;      // reader: byte being read; writer: byte being assembled
    int32_t bitPos = -1;       // next bit of curByte (7..0); reader -1 = none left
    bool eof = false;          // reader: the end of data was reached

    QKZ_BSBufferIterator() = default;
    virtual ~QKZ_BSBufferIterator() = default;
    QKZ_BSBufferIterator(const QKZ_BSBufferIterator&) = delete;
    QKZ_BSBufferIterator& operator=(const QKZ_BSBufferIterator&) = delete;

    // Stream position of cur, and the same place as an offset {beginPos, cur - begin}.
    int64_t tell() const { return beginPos + (cur - begin); }
    QKZ_Offset offset() const { return QKZ_Offset(beginPos, int32_t(cur - begin)); }

protected:
    // Points the window fields at the buffer of bs: begin = cur = data + headroom.
    void attach(QKZ_BS& bs, int32_t room);
};

// The reading side: bits, bytes, words and start codes out of the window.
class QKZ_BSBufferReader : public QKZ_BSBufferIterator {
public:
    QKZ_BSBufferReader() = default;
    ~QKZ_BSBufferReader() override = default;

    // Loads the next window (refill contract above). Returns the number of bytes loaded.
    virtual int fillBuffer() = 0;

    // Next byte 0..255, or -1 at the end of data (eof set). Leaves curByte and bitPos alone.
    int getByte() {
        if (__builtin_expect(cur < end && !eof, 1)) return *cur++;
        return fetchSlow();
    }

    // Next bit, 0 or 1 (1 past the end of data).
    int getBit() {
        if (bitPos < 0) {
            int b = getByte();
            curByte = b < 0 ? 0xFFu : uint32_t(b);
            bitPos = 7;
        }
        return int((curByte >> bitPos--) & 1u);
    }

    // The next n bits (1..32), most significant first, right-aligned. n <= 0 returns 0 and
    // consumes nothing; n > 32 reads 32. Past the end of data the missing bits are ones and
    // eof is set.
    uint32_t getBits(int n) {
        int r = bitPos + 1;  // bits left in curByte
        if (__builtin_expect(unsigned(n - 1) < 32u, 1)) {
            if (n <= r) {
                bitPos -= n;
                return (curByte >> (bitPos + 1)) & qkz_bits::lowMask(n);
            }
            if (__builtin_expect(end - cur >= 4 && !eof, 1)) {
                uint64_t v = (uint64_t(curByte & qkz_bits::lowMask(r)) << 32) | qkz_bits::loadBE32(cur);
                int m = n - r;
                int k = (m + 7) >> 3;
                cur += k;
                curByte = cur[-1];
                bitPos = 8 * k - m - 1;
                return uint32_t(v >> (r + 32 - n));
            }
        }
        return getBitsSlow(n);
    }

    // What getBits(n) would return; cur, curByte, bitPos and eof are left as they were. A
    // peek that needed a refill puts the bytes it took back in front of the new cursor (into
    // the headroom); otherwise it never writes into the buffer. peekBits(0) is 0.
    uint32_t peekBits(int n) {
        int r = bitPos + 1;
        if (__builtin_expect(unsigned(n - 1) < 32u, 1)) {
            if (n <= r) return (curByte >> (r - n)) & qkz_bits::lowMask(n);
            if (__builtin_expect(end - cur >= 4 && !eof, 1)) {
                uint64_t v = (uint64_t(curByte & qkz_bits::lowMask(r)) << 32) | qkz_bits::loadBE32(cur);
                return uint32_t(v >> (r + 32 - n));
            }
        }
        return peekBitsSlow(n);
    }

    // Skips n >= 0 bits: the rest of curByte, whole bytes through skipBytes, then at most one
    // more fetched byte.
    void skipBits(int64_t n);
    // Skips n bits fetching at most one byte (n at most bitPos + 9; longer skips fall back to
    // skipBits).
    void skipShortBits(int n);
    // Discards the partial byte and skips n bytes, refilling as needed; stops at the end of data.
    void skipBytes(int64_t n);
    // Discards the partial byte and copies up to n bytes; returns the count (0 for n < 1).
    int getBytes(void* dest, int n);
    // Discard the partial byte, then read four / eight bytes big-endian (missing bytes 0xFF).
    uint32_t get32();
    uint64_t get64();
    // Reads two bytes b1, b2; returns b1 * 4 + (b2 >> 6) and leaves curByte = b2, bitPos = 5,
    // so that the next three bits are an MPEG picture header's picture_coding_type.
    uint32_t getTemporalReference();
    // Discards the partial byte (bitPos = -1).
    void alignToByte() { bitPos = -1; }

    // Advances past the next 00 00 01 xx (any run of zeros in front belongs to it) and returns
    // xx, or -1 at the end of data. The place of the start code's first zero is remembered in
    // markBasePos / markOffset; bitPos becomes -1.
    int nextStartCode() {
        int64_t unused;
        return scanStartCode(unused);
    }
    // As nextStartCode, and sets count to the number of bytes passed, start code included.
    int nextStartCodeCount(int64_t& count) { return scanStartCode(count); }
    int nextStartCodeCount(int& count);
    // Goes back to the start code found last, so that the next nextStartCode finds it again:
    // cur stands on its first zero (the remembered place) afterwards, whether the start code
    // still lies in the window or the reader had to seek back and refill. Clears eof; returns
    // value (a negative value does nothing). Nothing is written into the buffer.
    int ungetStartCode(int value);
    // Puts byte b back in front of cur (into the headroom if need be) and clears eof. Returns
    // 0, or -1 (nothing changed) when cur is at the buffer's first byte. Two calls put back
    // two bytes. Over a borrowed block only a byte that differs from the one there is written.
    int ungetByte(int b);

    // Moves to a stream position: inside the window only cur moves; otherwise the window is
    // emptied at that position (beginPos = endPos = position, cur = end = begin), so that the
    // next fetch refills from there. bitPos, curByte and eof are not changed. Returns 0.
    int seek(int64_t position);

protected:
    // The bytes a peek put back in front of a refilled window (see the refill contract).
    struct MovedBytes {
        static constexpr int kMax = 5;  // the byte in hand and four peeked bytes
        int count = 0;                  // 0: none
        uint8_t* at = nullptr;          // first of them in the buffer
        uint8_t* windowBegin = nullptr; // begin and beginPos of the window they were put into
        int64_t windowPos = 0;
        uint8_t value[kMax] = {};
        int64_t basePos[kMax] = {};     // each byte's true place: window start and index
        int32_t index[kMax] = {};
    };

    // The true place of the byte at p as {window start, index}: a moved byte's origin, else
    // {beginPos, p - begin}.
    void placeOf(const uint8_t* p, int64_t& basePos, int32_t& index);

    int fetchSlow();  // getByte when the window is empty or eof is set
    uint32_t getBitsSlow(int n);
    uint32_t peekBitsSlow(int n);
    int scanStartCode(int64_t& count);
    // Calls fillBuffer until a byte is in the window or eof is set; false at the end of data.
    bool refill();

    MovedBytes moved;
};

// The writing side: bits, bytes, words and start codes into the window.
class QKZ_BSBufferWriter : public QKZ_BSBufferIterator {
public:
    QKZ_BSBufferWriter() { bitPos = 7; }
    ~QKZ_BSBufferWriter() override = default;

    // Drains the window to the sink (drain contract above); returns the count handed on. The
    // default, for writers without a sink, drains nothing and returns 0.
    virtual int flushBuffer();

    // True once a byte was dropped because the window was full and could not be drained.
    bool overflowed() const { return overflow_; }

    // Writes the low n bits (1..32) of value, most significant first; n < 1 writes nothing,
    // n > 32 writes 32.
    void putBits(int n, uint32_t value) {
        int pending = 7 - bitPos;  // bits already in curByte
        if (__builtin_expect(unsigned(n - 1) < 32u, 1)) {
            if (n <= bitPos) {
                curByte |= (value & qkz_bits::lowMask(n)) << (bitPos + 1 - n);
                bitPos -= n;
                return;
            }
            int total = pending + n;  // 8 .. 39
            int full = total >> 3;
            if (__builtin_expect(end - cur > full, 1)) {
                uint64_t acc = (uint64_t(curByte >> (bitPos + 1)) << n) | (value & qkz_bits::lowMask(n));
                int rem = total & 7;
                for (int i = full - 1; i >= 0; --i) *cur++ = uint8_t(acc >> (8 * i + rem));
                curByte = uint32_t(acc << (8 - rem)) & 0xFFu;
                bitPos = 7 - rem;
                return;
            }
        }
        putBitsSlow(n, value);
    }
    // Writes one bit (any non-zero value is 1).
    void putBit(int bit) {
        if (bit) curByte |= 1u << bitPos;
        if (--bitPos < 0) {
            uint8_t b = uint8_t(curByte);
            curByte = 0;
            bitPos = 7;
            emit(b);
        }
    }
    // Writes out a pending partial byte padded with zero bits; returns the number of zero
    // bits added (0 when aligned).
    int alignByte();
    // Aligns, then writes 00 00 01 and the value.
    void putStartCode(int value);
    // Aligns, then copies n bytes, draining whenever the window fills. Returns n (0 for n < 0).
    // Inline when the bytes fit the window with room to spare, so that a copy of a constant
    // size (a transport packet's payload) is unrolled where it is called.
    int putBytes(const void* src, int n) {
        if (__builtin_expect(bitPos == 7 && n > 0 && end - cur > n, 1)) {
            std::memcpy(cur, src, size_t(n));
            cur += n;
            return n;
        }
        return putBytesSlow(src, n);
    }
    // Aligns, then writes n zero bytes, draining whenever the window fills, as n calls of
    // emit (0) would. Returns n (0 for n < 0).
    int putZeros(int n);
    // Big-endian words, written at cur without looking at curByte: byte boundary only.
    void put32(uint32_t value) {
        if (__builtin_expect(end - cur > 4, 1)) {
            qkz_bits::storeBE32(cur, value);
            cur += 4;
            return;
        }
        emit(uint8_t(value >> 24));
        emit(uint8_t(value >> 16));
        emit(uint8_t(value >> 8));
        emit(uint8_t(value));
    }
    void put64(uint64_t value) {
        put32(uint32_t(value >> 32));
        put32(uint32_t(value));
    }
    void putU16(uint32_t value) {
        emit(uint8_t(value >> 8));
        emit(uint8_t(value));
    }
    // Stores one byte at cur; drains when cur reaches end.
    void emit(uint8_t b) {
        if (__builtin_expect(end - cur > 1, 1)) {
            *cur++ = b;
            return;
        }
        emitSlow(b);
    }

protected:
    // The drain accounting for sinks: beginPos += cur - begin; cur = begin; endPos follows.
    void markDrained();
    // putBytes when the bytes reach the window's end or a partial byte is pending.
    int putBytesSlow(const void* src, int n);
    // n bytes from in, or n zero bytes when in is null, draining as the window fills.
    int putRun(const uint8_t* in, int n);
    void emitSlow(uint8_t b);
    void putBitsSlow(int n, uint32_t value);

    bool overflow_ = false;
};

// A readable bit stream: a buffer and a reader over it. Owners derive and implement fillBuffer.
class QKZ_RdBS : public QKZ_BS, public QKZ_BSBufferReader {
public:
    // Over a caller's block (headroom 0); the window starts empty at data.
    QKZ_RdBS(uint8_t* block, uint32_t blockSize);
    // With an own buffer of bufferSize bytes (16 of them headroom; packet streams pass 65552).
    explicit QKZ_RdBS(uint32_t bufferSize);
    ~QKZ_RdBS() override;

    // Clears eof, then seeks (QKZ_BSBufferReader::seek).
    int seek(int64_t position) {
        eof = false;
        return QKZ_BSBufferReader::seek(position);
    }
};

// A writable bit stream: a buffer and a writer over it. Without an overriding flushBuffer it
// keeps what fits in its window and drops the rest (overflowed()).
class QKZ_WtBS : public QKZ_BS, public QKZ_BSBufferWriter {
public:
    // Over a caller's block (headroom 0): the window is the whole block.
    QKZ_WtBS(uint8_t* block, uint32_t blockSize);
    // With an own buffer of bufferSize bytes, 16 of them headroom.
    explicit QKZ_WtBS(uint32_t bufferSize);
    ~QKZ_WtBS() override;
};

// Reads a memory block; the block's end is the end of data. The block is not copied and must
// outlive the reader; reading never writes into it (see ungetByte).
class QKZ_MemRdBS : public QKZ_RdBS {
public:
    QKZ_MemRdBS(const void* block, uint32_t blockSize);
    ~QKZ_MemRdBS() override;

    // At the end of the block sets eof and returns 0. After a seek that emptied the window at
    // a position inside the block, the window becomes the block from that position on.
    int fillBuffer() override;
};

// Writes into a caller's memory block (not owned). Bytes beyond the block are dropped and
// overflowed() becomes true; callers test it after each unit.
class QKZ_MemWtBS : public QKZ_WtBS {
public:
    QKZ_MemWtBS(void* block, uint32_t blockSize);
    ~QKZ_MemWtBS() override;

    // Back to the block's first byte, pending bits dropped, overflow flag cleared.
    void rewind();
    // Whole bytes written since construction or rewind (a pending partial byte not counted).
    uint32_t bytesWritten() const { return uint32_t(cur - begin); }
};

// Position of a parsed syntax element: base of the sequence, GOP, picture and audio frame
// records. A new location has number 0, sub-number -1 and the null offset.
class QKZ_Location {
public:
    int32_t number = 0;     // the element's index (picture, GOP or sequence number)
    int32_t subNumber = -1; // a second index
    QKZ_Offset offset;      // where the element starts; null until located

    QKZ_Location() = default;
    QKZ_Location(int32_t num, int32_t sub, const QKZ_Offset& off) : number(num), subNumber(sub), offset(off) {}
    virtual ~QKZ_Location() = default;
    QKZ_Location(const QKZ_Location&) = default;
    QKZ_Location& operator=(const QKZ_Location&) = default;

    // Index-file form: each number as a big-endian 32-bit word (get32 / put32).
    void readNumber(QKZ_BSBufferReader& reader);
    void readSubNumber(QKZ_BSBufferReader& reader);
    void writeNumber(QKZ_BSBufferWriter& writer) const;
    void writeSubNumber(QKZ_BSBufferWriter& writer) const;
};
