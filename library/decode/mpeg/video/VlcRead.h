// Inline forms of the variable-length decode and single-bit read used in the macroblock and
// slice loops. They behave exactly as QKZ_Huffman::decodeShort and QKZ_BSBufferReader::getBit
// but stay in the caller's loop while the bits come out of the byte in hand.
//
// The coefficient loops go one step further: QKZ_BitCache holds the next bits of the reader's
// window in a 64-bit register and QKZ_FlatVlc answers a code in at most two lookups. Both are
// only used while every bit they hand out lies inside the window (no refill, eof clear); the
// reader is then brought to exactly the state its own calls would have left. A code that
// straddles the window's end is read by the reader, which refills, and the cache opens again
// on the new window.
#pragma once

#include "decode/mpeg/video/VideoHuffman.h"
#include "kernel/BitStream.h"

#include <cstring>
#include <memory>
#include <vector>

namespace qkzvlc {

// Skips n bits (1 <= n <= 8).
inline void skipShort(QKZ_BSBufferReader& r, int n) {
    int left = r.bitPos + 1;
    if (n <= left) {
        r.bitPos -= n;
        return;
    }
    // The next byte is in the window: what skipShortBits does, without the call.
    if (__builtin_expect(n - left <= 8 && r.cur < r.end && !r.eof, 1)) {
        r.curByte = *r.cur++;
        r.bitPos = 7 - (n - left);
        return;
    }
    r.skipShortBits(n);
}

inline int getBit(QKZ_BSBufferReader& r) {
    if (r.bitPos >= 0) return int((r.curByte >> r.bitPos--) & 1u);
    return r.getBit();
}

inline int32_t decode(const QKZ_Huffman& table, QKZ_BSBufferReader& r) {
    const QKZ_Huffman* level = &table;
    for (;;) {
        if (__builtin_expect(r.eof, 0)) return kHuffmanError;
        const QKZ_HuffmanEntry& e = level->getTable()[r.peekBits(int(level->getWidth()))];
        if (__builtin_expect(e.length > 8, 0)) return kHuffmanError;
        if (e.length) skipShort(r, int(e.length));
        if (__builtin_expect(!e.sub, 1)) return e.value;
        level = e.sub.get();
    }
}

}  // namespace qkzvlc

// The value of a flat slot whose code the flat table cannot resolve (longer than its two
// levels); no video table has one, but a caller falls back to qkzvlc::decode on it.
inline constexpr int32_t kFlatVlcUnresolved = -99998;

// A code table flattened to two levels: the first indexed by the table's own width, the second
// (for first-level slots that open deeper levels) by the next 8 bits. Every slot gives what
// qkzvlc::decode gives for those bits: the value (kHuffmanError included) and the number of
// bits it consumes (for an error, the bits of the levels passed before it was found).
struct QKZ_FlatVlcSlot {
    int32_t value;
    uint16_t length;  // bits consumed from the code's first bit (0 for an unresolved slot)
    uint16_t next;    // first level: 0, or 1 + index of the second-level block to look in
};

class QKZ_FlatVlc {
public:
    explicit QKZ_FlatVlc(const QKZ_Huffman& table);
    ~QKZ_FlatVlc();
    QKZ_FlatVlc(const QKZ_FlatVlc&) = delete;
    QKZ_FlatVlc& operator=(const QKZ_FlatVlc&) = delete;

    // Looks up the code at the top of bits (left-aligned, at least width + 8 valid bits).
    const QKZ_FlatVlcSlot& lookup(uint64_t bits) const {
        const QKZ_FlatVlcSlot& s = first_[bits >> shift_];
        if (__builtin_expect(s.next == 0, 1)) return s;
        return second_[size_t(s.next - 1) * 256 + ((bits << width_) >> 56)];
    }

    // The flat forms of the video tables that the macroblock loops read.
    static const QKZ_FlatVlc& dctFirst();
    static const QKZ_FlatVlc& dctTable0();
    static const QKZ_FlatVlc& dctTable1();
    static const QKZ_FlatVlc& dcLuminance();
    static const QKZ_FlatVlc& dcChrominance();
    // ... and the tables of a macroblock's header.
    static const QKZ_FlatVlc& macroblockTypeI();
    static const QKZ_FlatVlc& macroblockTypeP();
    static const QKZ_FlatVlc& macroblockTypeB();
    static const QKZ_FlatVlc& codedBlockPattern();
    static const QKZ_FlatVlc& motionCode();
    static const QKZ_FlatVlc& dualPrime();

private:
    int width_;
    int shift_;
    std::unique_ptr<QKZ_FlatVlcSlot[]> first_;
    std::unique_ptr<QKZ_FlatVlcSlot[]> second_;
};

// A run/level coefficient table (DCT table zero or one) in one lookup for codes of up to 12
// bits and two for longer ones, each slot holding what the coefficient loop needs unpacked.
// Every slot gives what qkzvlc::decode gives for those bits.
enum : uint8_t {
    kDctSlotCoefficient = 0,  // run and level (1..255, sign bit follows the code)
    kDctSlotEnd = 1,          // end of block
    kDctSlotEscape = 2,       // escape (the run and level bits follow)
    kDctSlotError = 3,        // no code (length: the bits decode passes before it finds that)
    kDctSlotDeeper = 4,       // first level only: run is the second-level block to look in
    kDctSlotUnresolved = 5,   // longer than 16 bits (no video table has one)
};

struct QKZ_DctVlcSlot {
    uint8_t length;  // bits of the code (without the sign bit)
    uint8_t run;
    uint8_t level;
    uint8_t kind;
};

class QKZ_DctVlc {
public:
    static constexpr int kFirstBits = 12;
    static constexpr int kSecondBits = 4;

    explicit QKZ_DctVlc(const QKZ_Huffman& table);
    QKZ_DctVlc(const QKZ_DctVlc&) = delete;
    QKZ_DctVlc& operator=(const QKZ_DctVlc&) = delete;

    // The code at the top of bits (left-aligned; bits past the valid ones are zero).
    QKZ_DctVlcSlot lookup(uint64_t bits) const {
        const uint32_t w = firstWord(bits);
        if (__builtin_expect((w >> 24) != kDctSlotDeeper, 1)) {
            // A coefficient's packed length counts its sign bit too.
            const uint8_t kind = uint8_t(w >> 24);
            return {uint8_t(uint8_t(w) - (kind == kDctSlotCoefficient ? 1 : 0)), uint8_t(w >> 8), uint8_t(w >> 16), kind};
        }
        return second_[(size_t((w >> 8) & 0xFF) << kSecondBits) + ((bits << kFirstBits) >> (64 - kSecondBits))];
    }

    // The first-level slot at the top of bits packed in one word: length in bits 0..7 (for a
    // coefficient, of the code and its sign bit together: the bits to pass over in one shift),
    // run in 8..15, level in 16..23, kind in 24..31. A word below kFirstWordOther is a
    // coefficient whose code lies in the first level; for any other word lookup() gives the code.
    static constexpr uint32_t kFirstWordOther = uint32_t(1) << 24;
    uint32_t firstWord(uint64_t bits) const { return firstWords_[bits >> (64 - kFirstBits)]; }

    static const QKZ_DctVlc& table0();
    static const QKZ_DctVlc& table1();

private:
    uint32_t firstWords_[size_t(1) << kFirstBits];  // the first level, packed as firstWord gives it
    std::vector<QKZ_DctVlcSlot> second_;
};

// The reader's next bits held in a register. open() takes over the reader's place, close()
// writes the place reached back. While open, the reader itself must not be used.
struct QKZ_BitCache {
    // Bits that every ensure() that returned true guarantees to hold.
    static constexpr int kGuaranteed = 32;

    uint64_t bits = 0;           // next bits, first one most significant; zeros past n (but see topUp)
    int n = 0;                   // valid bits in `bits`
    const uint8_t* next = nullptr;   // next byte to load
    const uint8_t* lastLoad = nullptr;  // last place an 8-byte load may start (window end - 8)
    const uint8_t* end = nullptr;       // the window's end
    uint8_t* start = nullptr;    // the reader's cur at open
    int startBits = 0;           // bits left in the reader's curByte at open

    static uint64_t load64(const uint8_t* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return __builtin_bswap64(v);
    }

    // Takes over the reader's place; false (reader untouched) when eof is set or fewer than 8
    // bytes remain in the window.
    bool open(QKZ_BSBufferReader& r) {
        if (r.eof || r.end - r.cur < 8) return false;
        start = r.cur;
        startBits = r.bitPos + 1;
        bits = startBits ? uint64_t(r.curByte & qkz_bits::lowMask(startBits)) << (64 - startBits) : 0;
        n = startBits;
        next = r.cur;
        lastLoad = r.end - 8;
        end = r.end;
        fill();
        return true;
    }

    // Whole bytes from `next` until 56..63 bits are held.
    void fill() {
        bits |= load64(next) >> n;
        int take = (63 - n) >> 3;
        next += take;
        n += take * 8;
    }

    // At least kGuaranteed bits held: true, or false when they would come from past the window.
    // Near the window's end the last bytes are taken one by one, so that after false every bit
    // up to the window's end is held (n of them) and codes that fit in n can still be read.
    bool ensure() {
        if (n >= kGuaranteed) return true;
        if (next <= lastLoad) {
            fill();
            return true;
        }
        while (n <= 56 && next < end) {
            bits |= uint64_t(*next++) << (56 - n);
            n += 8;
        }
        return n >= kGuaranteed;
    }

    // ensure() without its test of the bits held: while 8 bytes lie ahead in the window the
    // cache is filled to 56..63 bits whatever it holds (a test of n would branch one way or
    // the other by the lengths of the codes read before, which no predictor foresees). Past
    // the bits counted in n the register may then hold the window's next bits rather than
    // zeros.
    bool topUp() {
        if (__builtin_expect(next <= lastLoad, 1)) {
            fill();
            return true;
        }
        return ensure();
    }

    uint32_t peek(int count) const { return uint32_t(bits >> (64 - count)); }
    void skip(int count) {
        bits <<= count;
        n -= count;
    }
    uint32_t get(int count) {
        uint32_t v = peek(count);
        skip(count);
        return v;
    }
    int getBit() {
        int v = int(bits >> 63);
        skip(1);
        return v;
    }

    // The reader as its own reads of the same bits would have left it.
    void close(QKZ_BSBufferReader& r) const {
        int consumed = startBits + int(next - start) * 8 - n;
        if (consumed <= startBits) {
            r.bitPos = startBits - 1 - consumed;
            return;
        }
        int m = consumed - startBits;
        int k = (m + 7) >> 3;
        r.cur = start + k;
        r.curByte = r.cur[-1];
        r.bitPos = 8 * k - m - 1;
    }
};

// The bits after an escape code, as readRunLevelMPEG2 (mpeg2) or readRunLevelMPEG1 reads them.
inline void readEscapeCached(QKZ_BitCache& c, bool mpeg2, int32_t& run, int32_t& level) {
    if (mpeg2) {
        uint32_t v = c.get(18);
        run = int32_t(v >> 12);
        int32_t l = int32_t(v & 0xFFF);
        level = (l & 0x800) ? l - 4096 : l;
        return;
    }
    run = int32_t(c.get(6));
    int32_t b = int32_t(c.get(8));
    if (b == 0) level = int32_t(c.get(8));
    else if (b == 128) level = int32_t(c.get(8)) - 256;
    else if (b > 128) level = b - 256;
    else level = b;
}
