/*
 * Reads and writes bits, bytes and start codes through a window on a byte buffer, refilled or
 * drained by a virtual call when the cursor reaches its end. Reader and writer share the window
 * (begin, cur, end), its place in the stream (beginPos, endPos) and a byte in hand: curByte with
 * bitPos. In the reader bitPos + 1 bits of that byte are still unread; in the writer bitPos is the
 * highest free bit. The streams over memory at the bottom make the whole block one window. A start
 * code can be handed back only after a scan has marked its place.
 */
#include "kernel/BitStream.h"

#include <algorithm>

#include "kernel/StartCodeScan.h"

using qkz_bits::lowMask;

namespace {

// The level the bit streams scan at, chosen once.
const qkz_bits::ScanLevel kScanLevel = qkz_bits::machineScanLevel();

}  // namespace

// ---------------------------------------------------------------- buffers

QKZ_BS::QKZ_BS(uint8_t* block, uint32_t blockSize) : data(block), size(block ? blockSize : 0) {}

QKZ_BS::QKZ_BS(uint32_t ownSize)
    : size(ownSize), ownsBuffer(true), ownedData(std::make_unique_for_overwrite<uint8_t[]>(ownSize ? ownSize : 1)) {
    // At least one byte is allocated, so data points at real storage even for a size of 0.
    data = ownedData.get();
    // Windows are read only where they were filled or written; the headroom in front of them is
    // where a peek that refilled puts bytes back, comparing before it writes: that part is zeroed.
    std::memset(data, 0, std::min<size_t>(ownSize ? ownSize : 1, QKZ_BSBufferIterator::kOwnHeadroom));
}

QKZ_BS::~QKZ_BS() = default;

// The window starts empty, so a first read has to fill it. The headroom shrinks to the buffer's
// size when the buffer is smaller.
void QKZ_BSBufferIterator::attach(QKZ_BS& bs, int32_t room) {
    buffer = &bs;
    headroom = std::min<int64_t>(room, bs.size);
    begin = cur = end = bs.data + headroom;
    limit = bs.data + bs.size;
}

// ---------------------------------------------------------------- reader

bool QKZ_BSBufferReader::refill() {
    while (cur >= end && !eof) fillBuffer();
    // True means that a byte stands at cur. A fill that brings nothing without setting eof is
    // asked again, so fillBuffer must in the end do one or the other.
    return !eof;
}

int QKZ_BSBufferReader::fetchSlow() {
    if (!refill()) return -1;
    return *cur++;
}

// Takes the rest of the byte in hand, then whole bytes, then the top of one more. With bitPos 2
// and n 13, 3 bits come from curByte, 8 from the next byte and 2 from the one after, which leaves
// bitPos 5. Bytes past the end of the stream read as ones.
uint32_t QKZ_BSBufferReader::getBitsSlow(int n) {
    if (n <= 0) return 0;
    if (n > 32) n = 32;
    int r = bitPos + 1;
    if (n <= r) {
        bitPos -= n;
        return (curByte >> (bitPos + 1)) & lowMask(n);
    }
    uint64_t v = curByte & lowMask(r);
    int m = n - r;
    for (; m >= 8; m -= 8) {
        int b = getByte();
        curByte = b < 0 ? 0xFFu : uint32_t(b);
        v = (v << 8) | curByte;
    }
    if (m > 0) {
        int b = getByte();
        curByte = b < 0 ? 0xFFu : uint32_t(b);
        v = (v << m) | (curByte >> (8 - m));
        bitPos = 7 - m;
    } else {
        bitPos = -1;
    }
    return uint32_t(v);
}

// Returns what getBitsSlow would, but leaves the reading position where it was. That is easy while
// the window holds every bit; once a refill replaces the window, the bytes taken from the old one
// must be put in front of the new one.
uint32_t QKZ_BSBufferReader::peekBitsSlow(int n) {
    if (n <= 0) return 0;
    if (n > 32) n = 32;
    int r = bitPos + 1;
    if (n <= r) return (curByte >> (r - n)) & lowMask(n);
    if (!eof && (end - cur) * 8 + r >= n) {
        // Near the window's end but every bit still inside it (packet-sized windows meet this
        // often): no refill, nothing to put back.
        uint64_t v = curByte & lowMask(r);
        int m = n - r;
        const uint8_t* p = cur;
        for (; m >= 8; m -= 8) v = (v << 8) | *p++;
        if (m > 0) v = (v << m) | (uint32_t(*p) >> (8 - m));
        return uint32_t(v);
    }

    uint8_t* savedCur = cur;
    const bool savedEof = eof;
    const uint32_t savedByte = curByte;
    const int32_t savedBitPos = bitPos;
    // The bytes taken and their true places (the byte in hand first when there is one: it
    // lies at cur - 1 and goes back with them, so that it stays in front of the cursor).
    uint8_t taken[MovedBytes::kMax];
    int64_t takenBase[MovedBytes::kMax];
    int32_t takenIndex[MovedBytes::kMax];
    int count = 0;
    // The byte in hand counts only if it really lies in front of the cursor; curByte may be the
    // ones that stand for a missing byte.
    if (r > 0 && savedCur > begin && savedCur[-1] == uint8_t(savedByte)) {
        taken[0] = savedCur[-1];
        placeOf(savedCur - 1, takenBase[0], takenIndex[0]);
        count = 1;
    }
    const int held = count;
    bool refilled = false;
    auto take = [&]() -> uint32_t {
        if (cur >= end && !eof) {
            refilled = true;
            refill();
        }
        if (cur >= end || eof) return 0xFFu;  // missing: reads as ones, moves nothing back
        taken[count] = *cur;
        placeOf(cur, takenBase[count], takenIndex[count]);
        ++count;
        return *cur++;
    };

    uint64_t v = curByte & lowMask(r);
    int m = n - r;  // 1..32: at most four bytes
    for (; m >= 8; m -= 8) v = (v << 8) | take();
    if (m > 0) v = (v << m) | (take() >> (8 - m));

    if (!refilled) {
        cur = savedCur;
    } else {
        // The window was replaced: the bytes taken go back in front of the new cursor (over a
        // packet header or into the headroom), never below the buffer's first byte.
        uint8_t* first = buffer ? buffer->data : begin;
        int back = 0;
        // Goes backwards, so that the last byte taken lands next to the cursor. Say 4 bits are in
        // hand, 2 bytes are left and 32 bits are peeked: 5 bytes were taken, 2 of them from the
        // new window, so cur goes from begin + 2 to begin - 3, and the step past the byte in hand
        // leaves it at begin - 2.
        for (int i = count - 1; i >= 0 && cur > first; --i, ++back) {
            --cur;
            if (*cur != taken[i]) *cur = taken[i];
        }
        const int put = back;
        moved.count = put;
        moved.at = cur;
        moved.windowBegin = begin;
        moved.windowPos = beginPos;
        // If the buffer's front stopped the loop, only the last put bytes went back, so the places
        // are copied from that tail of the arrays.
        for (int i = 0; i < put; ++i) {
            const int k = count - put + i;
            moved.value[i] = taken[k];
            moved.basePos[i] = takenBase[k];
            moved.index[i] = takenIndex[k];
        }
        // Stand behind the byte in hand, on the first peeked byte.
        if (held && put == count) ++cur;
    }
    eof = savedEof;
    curByte = savedByte;
    bitPos = savedBitPos;
    return uint32_t(v);
}

// Gives the window position and index at which a byte was first read. A byte that a peek put back
// keeps its old place, but only while the same window is in use and the bytes still read as they
// were put; otherwise the record is dropped.
void QKZ_BSBufferReader::placeOf(const uint8_t* p, int64_t& basePos, int32_t& index) {
    if (moved.count && p >= moved.at && p < moved.at + moved.count) {
        if (moved.windowBegin == begin && moved.windowPos == beginPos &&
            std::memcmp(moved.at, moved.value, size_t(moved.count)) == 0) {
            const int i = int(p - moved.at);
            basePos = moved.basePos[i];
            index = moved.index[i];
            return;
        }
        moved.count = 0;  // the window was replaced since
    }
    basePos = beginPos;
    index = int32_t(p - begin);
}

// With bitPos 2 and n 21, 3 bits finish the byte in hand, 18 remain, 2 bytes are passed and 2 bits
// of the next are used, leaving bitPos 5.
void QKZ_BSBufferReader::skipBits(int64_t n) {
    if (n <= 0) return;
    int r = bitPos + 1;
    if (n <= r) {
        bitPos -= int32_t(n);
        return;
    }
    n -= r;
    skipBytes(n >> 3);
    int k = int(n & 7);
    if (k) {
        int b = getByte();
        curByte = b < 0 ? 0xFFu : uint32_t(b);
        bitPos = 7 - k;
    }
}

void QKZ_BSBufferReader::skipShortBits(int n) {
    if (n <= 0) return;
    int r = bitPos + 1;
    if (n <= r) {
        bitPos -= n;
        return;
    }
    // One further byte covers at most 8 bits beyond those in hand; a longer skip takes the general
    // way.
    if (n - r > 8) {
        skipBits(n);
        return;
    }
    int b = getByte();
    curByte = b < 0 ? 0xFFu : uint32_t(b);
    bitPos = 7 - (n - r);
}

// Unread bits of the byte in hand are dropped even when n is 0. At the end of the stream the skip
// stops short without a sign of its own.
void QKZ_BSBufferReader::skipBytes(int64_t n) {
    bitPos = -1;
    while (n > 0) {
        if ((cur >= end || eof) && !refill()) return;
        int64_t step = std::min<int64_t>(n, end - cur);
        cur += step;
        n -= step;
    }
}

// Starts at the next whole byte and returns the number copied, which is below n when the stream
// ends first.
int QKZ_BSBufferReader::getBytes(void* dest, int n) {
    if (n < 1) return 0;
    bitPos = -1;
    uint8_t* out = static_cast<uint8_t*>(dest);
    int copied = 0;
    while (copied < n) {
        if ((cur >= end || eof) && !refill()) break;
        int step = int(std::min<int64_t>(n - copied, end - cur));
        std::memcpy(out + copied, cur, size_t(step));
        cur += step;
        copied += step;
    }
    return copied;
}

uint32_t QKZ_BSBufferReader::get32() {
    bitPos = -1;
    if (end - cur >= 4 && !eof) {
        uint32_t v = qkz_bits::loadBE32(cur);
        cur += 4;
        return v;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int b = getByte();
        v = (v << 8) | (b < 0 ? 0xFFu : uint32_t(b));
    }
    return v;
}

uint64_t QKZ_BSBufferReader::get64() {
    // A statement of its own, because the operands of | have no fixed order of evaluation and the
    // high half must be read first.
    uint64_t high = get32();
    return (high << 32) | get32();
}

// Reads ten bits from a byte boundary: all of the first byte and the top two bits of the second.
// The bytes 02 7F give 2 * 4 + 1 = 9, and six bits stay in hand.
uint32_t QKZ_BSBufferReader::getTemporalReference() {
    int b1 = getByte();
    int b2 = getByte();
    uint32_t first = b1 < 0 ? 0xFFu : uint32_t(b1);
    curByte = b2 < 0 ? 0xFFu : uint32_t(b2);
    bitPos = 5;
    return first * 4 + (curByte >> 6);
}

// Returns the byte after 00 00 01, or -1 at the end, and counts each byte passed, that value
// included. For 00 00 00 01 B3 the count is 5 and the mark stands on the first of the three zeros.
int QKZ_BSBufferReader::scanStartCode(int64_t& count) {
    count = 0;
    for (;;) {
        if (eof) return -1;
        const uint8_t* from = cur;
        const uint8_t* zero = qkz_bits::findZeroPair(from, end, kScanLevel);
        if (!zero) {
            count += end - from;
            cur = end;
            fillBuffer();
            continue;
        }
        // The first zero of the run is the start code's place.
        if (__builtin_expect(moved.count != 0, 0)) {
            // The place is marked before the next getByte, which may replace the window and make
            // the pointer meaningless.
            placeOf(zero, markBasePos, markOffset);
        } else {
            markBasePos = beginPos;
            markOffset = int32_t(zero - begin);
        }
        count += zero + 1 - from;
        cur = const_cast<uint8_t*>(zero) + 1;

        int b = getByte();
        if (b != 0) {
            if (b >= 0) ++count;
            continue;
        }
        do {
            ++count;
            if (!eof) {
                const uint8_t* nonZero = qkz_bits::skipZeros(cur, end, kScanLevel);
                count += nonZero - cur;
                cur = const_cast<uint8_t*>(nonZero);
            }
            b = getByte();
        } while (b == 0);
        // The stream has ended inside the zeros; the test of eof at the top of the loop returns
        // -1.
        if (b < 0) continue;
        ++count;
        if (b != 1) continue;
        bitPos = -1;
        b = getByte();
        if (b >= 0) ++count;
        return b;
    }
}

int QKZ_BSBufferReader::nextStartCodeCount(int& count) {
    int64_t passed = 0;
    int value = scanStartCode(passed);
    count = int(passed);
    return value;
}

// Goes back to the place the last scan marked, so that the same start code is found again. A
// negative value means that none was found, and nothing moves.
int QKZ_BSBufferReader::ungetStartCode(int value) {
    if (value < 0) return value;
    uint8_t* first = buffer ? buffer->data : begin;
    const int64_t base = markBasePos;
    const int32_t at = markOffset;
    // Cleared first, since seek leaves eof as it is and refill delivers nothing while it is set.
    eof = false;
    if (base == beginPos && at >= first - begin && at <= end - begin) {
        // Found in this window: the start code, with the zeros in front of it, is still in
        // the buffer; stand on its first zero.
        cur = begin + at;
        return value;
    }
    // Otherwise go back to the window that held it: seek to its start and take one byte,
    // which makes the window refill from there, then stand on the start code's first zero.
    seek(base);
    if (getByte() < 0) return value;
    if (beginPos == base && at >= first - begin && at <= end - begin) {
        cur = begin + at;
    } else {
        // The refilled window begins elsewhere than the old one, so the target is reached by its
        // stream position: back by a seek if it was passed, then forward byte by byte.
        const int64_t target = base + at;
        if (tell() > target) seek(target);
        while (tell() < target && getByte() >= 0) {
        }
    }
    return value;
}

// May step in front of begin into the headroom, but not below the buffer's first byte. Memory is
// written only if the byte differs, so handing back the byte just read leaves a const block
// untouched.
int QKZ_BSBufferReader::ungetByte(int b) {
    uint8_t* first = buffer ? buffer->data : begin;
    if (cur <= first) return -1;
    --cur;
    if (*cur != uint8_t(b)) *cur = uint8_t(b);
    eof = false;
    return 0;
}

int QKZ_BSBufferReader::seek(int64_t position) {
    if (position >= beginPos && position < endPos) {
        cur = begin + (position - beginPos);
    } else {
        // Outside the window nothing is read yet: the window is emptied and endPos tells the next
        // fill where to start.
        beginPos = endPos = position;
        cur = end = begin;
    }
    return 0;
}

// ---------------------------------------------------------------- writer

int QKZ_BSBufferWriter::flushBuffer() { return 0; }

// For a flush that has passed the window's bytes on: with 4096 bytes written from position 0,
// beginPos becomes 4096 and the whole window is free again.
void QKZ_BSBufferWriter::markDrained() {
    beginPos += cur - begin;
    cur = begin;
    endPos = beginPos + (end - begin);
}

void QKZ_BSBufferWriter::emitSlow(uint8_t b) {
    if (cur >= end) {
        flushBuffer();
        // A flush that frees no room, as the base one does, means that the byte is lost, and
        // overflow_ records it.
        if (cur >= end) {
            overflow_ = true;
            return;
        }
    }
    *cur++ = b;
    if (cur == end) flushBuffer();
}

// Fills curByte from the top. With bitPos 2, the five bits 10110 split: 101 completes the byte,
// which is emitted, and 10 goes to the top of the next, leaving bitPos 5.
void QKZ_BSBufferWriter::putBitsSlow(int n, uint32_t value) {
    if (n < 1) return;
    if (n > 32) n = 32;
    while (n > 0) {
        if (n <= bitPos) {
            curByte |= (value & lowMask(n)) << (bitPos + 1 - n);
            bitPos -= n;
            return;
        }
        int k = bitPos + 1;
        n -= k;
        curByte |= (value >> n) & lowMask(k);
        uint8_t b = uint8_t(curByte);
        curByte = 0;
        bitPos = 7;
        emit(b);
    }
}

// Pads with zero bits and returns how many: after three bits bitPos is 4, and five are added.
int QKZ_BSBufferWriter::alignByte() {
    if (bitPos == 7) return 0;
    int added = bitPos + 1;
    uint8_t b = uint8_t(curByte);
    curByte = 0;
    bitPos = 7;
    emit(b);
    return added;
}

void QKZ_BSBufferWriter::putStartCode(int value) {
    alignByte();
    emit(0x00);
    emit(0x00);
    emit(0x01);
    emit(uint8_t(value));
}

int QKZ_BSBufferWriter::putBytesSlow(const void* src, int n) { return putRun(static_cast<const uint8_t*>(src), n); }

int QKZ_BSBufferWriter::putZeros(int n) { return putRun(nullptr, n); }

// A null source writes zeros. The result is n even if the room ran out, so only overflow_ tells of
// a run cut short.
int QKZ_BSBufferWriter::putRun(const uint8_t* in, int n) {
    alignByte();
    if (n < 1) return n < 0 ? 0 : n;
    int left = n;
    while (left > 0) {
        if (cur >= end) {
            flushBuffer();
            if (cur >= end) {
                overflow_ = true;
                break;
            }
        }
        int step = int(std::min<int64_t>(left, end - cur));
        if (in) {
            std::memcpy(cur, in, size_t(step));
            in += step;
        } else {
            std::memset(cur, 0, size_t(step));
        }
        cur += step;
        left -= step;
        if (cur == end) flushBuffer();
    }
    return n;
}

// ---------------------------------------------------------------- bit streams

QKZ_RdBS::QKZ_RdBS(uint8_t* block, uint32_t blockSize) : QKZ_BS(block, blockSize) { attach(*this, 0); }

QKZ_RdBS::QKZ_RdBS(uint32_t bufferSize) : QKZ_BS(bufferSize) { attach(*this, kOwnHeadroom); }

QKZ_RdBS::~QKZ_RdBS() = default;

QKZ_WtBS::QKZ_WtBS(uint8_t* block, uint32_t blockSize) : QKZ_BS(block, blockSize) {
    attach(*this, 0);
    // attach leaves an empty window, which a writer would take for a full one; all the room is
    // opened here.
    end = limit;
    endPos = end - begin;
}

QKZ_WtBS::QKZ_WtBS(uint32_t bufferSize) : QKZ_BS(bufferSize) {
    attach(*this, kOwnHeadroom);
    end = limit;
    endPos = end - begin;
}

QKZ_WtBS::~QKZ_WtBS() = default;

QKZ_MemRdBS::QKZ_MemRdBS(const void* block, uint32_t blockSize)
    : QKZ_RdBS(const_cast<uint8_t*>(static_cast<const uint8_t*>(block)), blockSize) {
    end = limit;
    endPos = end - begin;
}

QKZ_MemRdBS::~QKZ_MemRdBS() = default;

int QKZ_MemRdBS::fillBuffer() {
    if (cur < end) return int(end - cur);
    // Serves a seek that left the window: endPos holds the sought position. In a block of 100
    // bytes, seek(100) empties the window, and seek(10) then lets this map bytes 10 to 99. A
    // position outside the block ends the stream.
    if (endPos >= 0 && endPos < int64_t(size)) {
        begin = cur = data + endPos;
        end = limit;
        beginPos = endPos;
        endPos = size;
        return int(end - cur);
    }
    eof = true;
    return 0;
}

QKZ_MemWtBS::QKZ_MemWtBS(void* block, uint32_t blockSize) : QKZ_WtBS(static_cast<uint8_t*>(block), blockSize) {}

QKZ_MemWtBS::~QKZ_MemWtBS() = default;

// Drops the bits not yet emitted and clears the overflow, so the block can be written anew; its
// old bytes stay until overwritten.
void QKZ_MemWtBS::rewind() {
    cur = begin;
    curByte = 0;
    bitPos = 7;
    beginPos = 0;
    endPos = end - begin;
    overflow_ = false;
}

// ---------------------------------------------------------------- locations

void QKZ_Location::readNumber(QKZ_BSBufferReader& reader) { number = int32_t(reader.get32()); }
// Missing input reads as ones, so a number cut off entirely by the end of the stream comes out as
// -1.
void QKZ_Location::readSubNumber(QKZ_BSBufferReader& reader) { subNumber = int32_t(reader.get32()); }
void QKZ_Location::writeNumber(QKZ_BSBufferWriter& writer) const { writer.put32(uint32_t(number)); }
void QKZ_Location::writeSubNumber(QKZ_BSBufferWriter& writer) const { writer.put32(uint32_t(subNumber)); }
