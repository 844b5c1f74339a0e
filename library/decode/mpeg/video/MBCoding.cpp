// Writing macroblocks: quantisation of raster-order coefficients, the variable-length codes of
// modes, vectors and blocks, and the new content (intra blocks from pixels, residuals of a
// prediction) that re-coded macroblocks carry.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Requant.h"
#include "decode/pixel/BlockPlace.h"
#include "decode/pixel/Dct.h"
#include "decode/pixel/EncoderKernels.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

namespace {

// Writes the code of value, or pushes the no-code record and returns -1.
int encodeOrFail(const QKZ_Huffman& table, QKZ_BSBufferWriter& w, int32_t value, const char* operation) {
    const int n = table.encode(w, value);
    if (n < 0) {
        char text[160];
        std::snprintf(text, sizeof text, "Internal error: no code for value %d in %s.", value, table.getName().c_str());
        QKZ_PUSH_ERROR(text, "Macroblock", operation);
    }
    return n;
}

// Writes a macroblock's modes. Modes the picture type has no code for never come from a
// picture that parsed whole: the macroblock was left unread by damage in the source, so the
// record names a broken picture rather than a fault of this program.
int encodeModes(const QKZ_Huffman& table, QKZ_BSBufferWriter& w, int32_t value, char type) {
    const int n = table.encode(w, value);
    if (n < 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "Broken picture: a macroblock of this %c picture has modes (value %d) that the picture cannot "
                      "carry; the source is damaged there.",
                      type, value);
        QKZ_PUSH_ERROR(text, "Macroblock", "writeModes");
    }
    return n;
}

// Adds n to total unless either failed.
inline bool add(int& total, int n) {
    if (n < 0 || total < 0) {
        total = -1;
        return false;
    }
    total += n;
    return true;
}

inline int largestLevel(const QKZ_Macroblock& m) { return m.coding && m.coding->mpeg2 ? 2047 : 255; }

inline int dcComponent(int block) { return block < 4 ? 0 : (block & 1) ? 2 : 1; }

// The escape form of a run/level pair (or -1 when the table has no escape code).
int writeEscape(const QKZ_Huffman& table, QKZ_BSBufferWriter& w, int32_t run, int32_t level, int32_t magnitude,
                bool mpeg2) {
    int n = encodeOrFail(table, w, kDctEscape, "writeRunLevel");
    if (n < 0) return -1;
    w.putBits(6, uint32_t(run) & 63u);
    if (mpeg2) {
        w.putBits(12, uint32_t(level) & 0xFFFu);
        return n + 18;
    }
    if (magnitude > 127) {
        if (level > 0) {
            w.putBits(8, 0);
            w.putBits(8, uint32_t(level) & 0xFFu);
        } else {
            w.putBits(8, 128);
            w.putBits(8, uint32_t(level + 256) & 0xFFu);
        }
        return n + 22;
    }
    w.putBits(8, uint32_t(level) & 0xFFu);
    return n + 14;
}

// Run/level code of a coefficient table, or -1 when the pair has none. The code and the sign
// bit go out as one field.
inline int writeRunLevel(const QKZ_Huffman& table, QKZ_BSBufferWriter& w, int32_t run, int32_t level, bool mpeg2) {
    const int32_t magnitude = level < 0 ? -level : level;
    if (magnitude < 256 && run >= 0 && run < 64) {
        const int32_t value = run * 256 + magnitude;
        uint32_t code, length;
        if (value != kDctEscape && table.findCode(value, code, length) == 0) {
            if (__builtin_expect(length < 32, 1)) {
                w.putBits(int(length) + 1, (code << 1) | uint32_t(level < 0));
            } else {
                w.putBits(int(length), code);
                w.putBit(level < 0);
            }
            return int(length) + 1;
        }
    }
    return writeEscape(table, w, run, level, magnitude, mpeg2);
}

// Bit k set for every non-zero level k of the first last + 1 levels.
inline uint64_t nonZeroLevels(const int16_t* l, int last) {
    const uint64_t mask = qkzNonZeroMask64(l);
    return last >= 63 ? mask : mask & ((uint64_t(2) << last) - 1);
}

// The codes of one block, assembled in a 64-bit register that is stored eight bytes at a time
// straight into the writer's window, with no branch per code. That takes a window with room
// for the longest block and its eight-byte stores (kRoom bytes); with less, every code goes
// through the writer's putBits. The writer's state is handed back by store (and taken up
// again by load) around any write made through the writer itself.
class BlockBits {
public:
    static constexpr int64_t kRoom = 512;
    explicit BlockBits(QKZ_BSBufferWriter& writer) : w(writer) { load(); }
    // n = 1..25 low bits of value.
    void put(int n, uint32_t value) { putClean(n, value & qkz_bits::lowMask(n)); }
    // The same for a value that has no bits above its n.
    void putClean(int n, uint32_t value) {
        if (__builtin_expect(!direct, 0)) {
            w.putBits(n, value);
            return;
        }
        putDirect(cur, acc, count, n, value);
    }
    // putClean on state held by the caller (fields of a BlockBits that takes the direct path).
    static void putDirect(uint8_t*& cur, uint64_t& acc, int& count, int n, uint32_t value) {
        acc = (acc << n) | value;
        count += n;
        const uint64_t bytes = __builtin_bswap64(acc << (64 - count));
        std::memcpy(cur, &bytes, 8);
        cur += count >> 3;
        count &= 7;
    }
    void store() {
        if (!direct) return;
        w.cur = cur;
        w.curByte = uint32_t(acc << (8 - count)) & 0xFFu;
        w.bitPos = 7 - count;
    }
    void load() {
        direct = w.end - w.cur > kRoom;
        if (!direct) return;
        cur = w.cur;
        count = 7 - w.bitPos;
        acc = w.curByte >> (w.bitPos + 1);
    }

    // Whether the codes go straight into the window; the state a direct writer hands out
    // (take) and back (give).
    bool isDirect() const { return direct; }
    void take(uint8_t*& c, uint64_t& a, int& n) const {
        c = cur;
        a = acc;
        n = count;
    }
    void give(uint8_t* c, uint64_t a, int n) {
        cur = c;
        acc = a;
        count = n;
    }

private:
    QKZ_BSBufferWriter& w;
    bool direct = false;
    uint8_t* cur = nullptr;
    uint64_t acc = 0;  // the pending bits are its low count bits
    int count = 0;     // 0..7 between calls
};

// The codes of the pairs that make up most blocks (runs below 32, magnitudes below 64) of one
// coefficient table, packed for a single load from a table small enough to stay in the first
// cache level: the code with a sign bit of 0 appended, shifted left by 8, plus its length with
// the sign bit; 0 where findCode has no code shorter than 32 bits for the pair.
class RunLevelCodes {
public:
    static constexpr int kRuns = 32, kMagnitudes = 64;
    RunLevelCodes() = default;  // no pair: every one takes the general path
    explicit RunLevelCodes(const QKZ_Huffman& table) {
        for (int run = 0; run < kRuns; ++run)
            for (int magnitude = 0; magnitude < kMagnitudes; ++magnitude) {
                uint32_t code = 0, length = 0;
                const int32_t value = run * 256 + magnitude;
                uint32_t packed = 0;
                if (magnitude > 0 && value != kDctEscape && table.findCode(value, code, length) == 0 && length < 24)
                    packed = ((code << 1) << 8) | (length + 1);
                slot[run * kMagnitudes + magnitude] = packed;
                // The same code with its sign bit, for the level and for its negative.
                signedSlot[run * 2 * kMagnitudes + kMagnitudes + magnitude] = packed;
                if (packed) signedSlot[run * 2 * kMagnitudes + kMagnitudes - magnitude] = packed | (1u << 8);
            }
        // Escapes take the short way only when every pair of a block (runs below 64) that the
        // packed table lacks is one that writeRunLevel would escape.
        uint32_t code = 0, length = 0;
        if (table.findCode(kDctEscape, code, length) != 0 || length < 1 || length > 8) return;
        for (int run = 0; run < 64; ++run)
            for (int magnitude = 1; magnitude < 256; ++magnitude) {
                const int32_t value = run * 256 + magnitude;
                uint32_t c, l;
                if (find(run, magnitude) == 0 && value != kDctEscape && table.findCode(value, c, l) == 0) return;
            }
        escapeCode = code;
        escapeLength = int(length);
    }
    // The packed code of (run, magnitude), or 0 when the pair lies outside the table or has none.
    uint32_t find(int32_t run, int32_t magnitude) const {
        if (uint32_t(run) >= uint32_t(kRuns) || uint32_t(magnitude) >= uint32_t(kMagnitudes)) return 0;
        return slot[run * kMagnitudes + magnitude];
    }

    // The packed code of (run, level) with the level's sign bit already in it, or 0 when the pair
    // lies outside the table or has none.
    uint32_t findSigned(int32_t run, int32_t level) const {
        const uint32_t at = uint32_t(level + kMagnitudes);
        // One test: run below 32 and at below 128.
        if ((uint32_t(run) | (at >> 2)) >= uint32_t(kRuns)) return 0;
        return signedSlot[size_t(run) * 2 * kMagnitudes + at];
    }

    // The escape code and its length (1..8), when every pair outside the packed table is an
    // escape; length 0 otherwise.
    uint32_t escapeCode = 0;
    int escapeLength = 0;

private:
    uint32_t slot[kRuns * kMagnitudes] = {};
    uint32_t signedSlot[kRuns * 2 * kMagnitudes] = {};  // levels -64..63 at level + 64
};

const RunLevelCodes& runLevelCodesOf(const QKZ_Huffman& table) {
    static const RunLevelCodes zero(DCTtbl0Huffman::instance());
    static const RunLevelCodes one(DCTtbl1Huffman::instance());
    static const RunLevelCodes none;
    if (&table == &DCTtbl0Huffman::instance()) return zero;
    return &table == &DCTtbl1Huffman::instance() ? one : none;
}

// The size codes of the DC differentials (sizes 0..11) of one table, packed as the code shifted
// left by 8 plus its length; 0 where the table has none.
struct DcSizeCodes {
    uint32_t slot[12] = {};
    explicit DcSizeCodes(const QKZ_Huffman& table) {
        for (int size = 0; size < 12; ++size) {
            uint32_t code = 0, length = 0;
            if (table.findCode(size, code, length) == 0 && length >= 1 && length < 24) slot[size] = (code << 8) | length;
        }
    }
};

// The tables of the block codes, found once.
struct BlockTables {
    const QKZ_Huffman& lumSize = DCTLumHuffman::instance();
    const QKZ_Huffman& chromSize = DCTChromHuffman::instance();
    const QKZ_Huffman& zero = DCTtbl0Huffman::instance();
    const QKZ_Huffman& one = DCTtbl1Huffman::instance();
    const DcSizeCodes lumCodes{lumSize}, chromCodes{chromSize};
    const RunLevelCodes& zeroCodes = runLevelCodesOf(zero);
    const RunLevelCodes& oneCodes = runLevelCodesOf(one);
};

inline const BlockTables& blockTables() {
    static const BlockTables tables;
    return tables;
}

// The run/level codes of levels first..last of a block; bits written, or -1. Pairs in the
// packed form of the table (codes) go through out; the rest (escapes) through writeRunLevel.
__attribute__((noinline)) int writeLevelsGeneral(const QKZ_Huffman& table, const RunLevelCodes& codes, BlockBits& out, QKZ_BSBufferWriter& w,
                       const int16_t* l, int first, int last, bool mpeg2) {
    if (last < first) return 0;
    uint64_t mask = nonZeroLevels(l, last) & (~uint64_t(0) << first);
    int bits = 0, next = first;  // next: the position a run of 0 would code
    while (mask) {
        const int k = __builtin_ctzll(mask);
        mask &= mask - 1;
        const int32_t level = l[k], run = k - next;
        const int32_t magnitude = level < 0 ? -level : level;
        next = k + 1;
        if (const uint32_t packed = codes.find(run, magnitude)) {
            const int n = int(packed & 0xFF);
            out.putClean(n, (packed >> 8) | uint32_t(level < 0));
            bits += n;
            continue;
        }
        if (codes.escapeLength) {
            // The escape of writeEscape, in the same bits.
            out.put(codes.escapeLength, codes.escapeCode);
            if (mpeg2) {
                out.put(18, (uint32_t(run & 63) << 12) | (uint32_t(level) & 0xFFFu));
                bits += codes.escapeLength + 18;
            } else if (magnitude > 127) {
                out.put(6, uint32_t(run & 63));
                out.put(16, level > 0 ? uint32_t(level) & 0xFFu : (128u << 8) | (uint32_t(level + 256) & 0xFFu));
                bits += codes.escapeLength + 22;
            } else {
                out.put(14, (uint32_t(run & 63) << 8) | (uint32_t(level) & 0xFFu));
                bits += codes.escapeLength + 14;
            }
            continue;
        }
        out.store();
        const int n = writeRunLevel(table, w, run, level, mpeg2);
        out.load();
        if (n < 0) return -1;
        bits += n;
    }
    return bits;
}

// The direct writer's bits over one block's codes: the pending bits at the top of a 64-bit
// register (at most 63 of them), stored eight bytes at a time only when the next code would
// not fit. Taken from a direct BlockBits and given back to it; the window's room for a
// whole block is BlockBits' to check.
class DirectBits {
public:
    explicit DirectBits(const BlockBits& out) {
        uint64_t acc;
        int count;
        out.take(cur, acc, count);
        free = 64 - count;
        buf = count ? acc << free : 0;
        start = cur;
        startUsed = count;
    }
    // n = 1..32 bits of value, which has nothing above them.
    void put(int n, uint64_t value) {
        if (__builtin_expect(n >= free, 0)) flush();
        free -= n;
        buf |= value << free;
    }
    // Bits put since the start.
    int bits() const { return int(cur - start) * 8 + 64 - free - startUsed; }
    void giveTo(BlockBits& out) {
        flush();
        const int used = 64 - free;
        out.give(cur, used ? buf >> free : 0, used);
    }

private:
    void flush() {
        const int whole = (64 - free) & ~7;  // bits of the whole bytes pending
        const uint64_t bytes = __builtin_bswap64(buf);
        std::memcpy(cur, &bytes, 8);
        cur += whole >> 3;
        buf <<= whole;
        free += whole;
    }
    uint8_t* cur;
    uint8_t* start;
    uint64_t buf;
    int free;  // bits still open below the pending ones, 1..64
    int startUsed;
};

// The escape of writeEscape, in the same bits.
__attribute__((always_inline)) inline void putEscape(DirectBits& d, const RunLevelCodes& codes, int32_t run,
                                                     int32_t level, bool mpeg2) {
    d.put(codes.escapeLength, codes.escapeCode);
    if (mpeg2) {
        d.put(18, (uint32_t(run & 63) << 12) | (uint32_t(level) & 0xFFFu));
    } else if (level > 127 || level < -127) {
        d.put(6, uint32_t(run & 63));
        d.put(16, level > 0 ? uint32_t(level) & 0xFFu : (128u << 8) | (uint32_t(level + 256) & 0xFFu));
    } else {
        d.put(14, (uint32_t(run & 63) << 8) | (uint32_t(level) & 0xFFu));
    }
}

// The run/level codes of levels first..last of a block (first <= last) on the direct path: a
// table whose pairs are all packed or escaped. Inlined into the block writers, its loop keeps
// the writer's state in registers rather than in memory that every byte store might alias.
__attribute__((always_inline)) inline void putLevels(DirectBits& d, const RunLevelCodes& codes, const int16_t* l,
                                                     uint32_t first, int last, bool mpeg2) {
    uint64_t mask = nonZeroLevels(l, last) & (~uint64_t(0) << first);
    uint64_t next = first;  // the position a run of 0 would code
    while (mask) {
        const uint64_t k = uint64_t(__builtin_ctzll(mask));
        mask &= mask - 1;
        const int32_t level = l[k], run = int32_t(k - next);
        next = k + 1;
        if (const uint32_t packed = codes.findSigned(run, level)) {
            d.put(int(packed & 0xFF), packed >> 8);
            continue;
        }
        putEscape(d, codes, run, level, mpeg2);
    }
}

// The packed size code of an intra block's DC differential diff and the size (bits of its
// magnitude); 0 when the size has no packed code.
inline uint32_t dcSizeCode(const BlockTables& t, int diff, bool luminance, int& size) {
    const int magnitude = diff < 0 ? -diff : diff;
    size = magnitude ? 32 - __builtin_clz(uint32_t(magnitude)) : 0;
    return size < 12 ? (luminance ? t.lumCodes : t.chromCodes).slot[size] : 0;
}

// The DC differential with its packed size code sizeCode (size its bits).
inline void putDc(DirectBits& d, uint32_t sizeCode, int diff, int size) {
    d.put(int(sizeCode & 0xFF), sizeCode >> 8);
    if (size > 0) {
        const uint32_t mask = (1u << size) - 1u;
        d.put(size, (diff < 0 ? uint32_t(diff - 1) : uint32_t(diff)) & mask);
    }
}

// A block's end on the direct path: the end-of-block code (length bits of code), the bits put
// since the start, and the writer's state handed back.
inline int endDirect(DirectBits& d, BlockBits& out, int length, uint32_t code) {
    d.put(length, code);
    const int bits = d.bits();
    d.giveTo(out);
    out.store();
    return bits;
}

using Place = qkz_pixel::BlockPlace;
using qkz_pixel::blockPlaceOf;

inline int formatOfCount(int count) { return count == 8 ? 2 : count == 12 ? 3 : 1; }

struct Area {
    int cs, cw, ch;  // chroma row length, chroma area width and height
};

inline Area areaOf(int format, int stride) {
    Area a;
    a.cs = format == QKZ_CHROMA_444 ? stride : stride / 2;
    a.cw = format == QKZ_CHROMA_444 ? 16 : 8;
    a.ch = format == QKZ_CHROMA_420 ? 8 : 16;
    return a;
}

}  // namespace

int writeRunLevelMPEG1(QKZ_BSBufferWriter& writer, int32_t run, int32_t level) {
    return writeRunLevel(DCTtbl0Huffman::instance(), writer, run, level, false);
}

namespace {

// The coefficient table the block writers use: the MPEG-2 writer's choice (table one for intra
// blocks under intra_vlc_format), table zero for MPEG-1.
const QKZ_Huffman& coefficientTable(const QKZ_Macroblock& m, bool mpeg2) {
    if (mpeg2 && (m.type & kMBIntra) && m.coding && m.coding->intraVlcFormat) return DCTtbl1Huffman::instance();
    return DCTtbl0Huffman::instance();
}

}  // namespace

int QKZ_Macroblock::writeRunLevelMPEG2(QKZ_BSBufferWriter& writer, int32_t run, int32_t level) {
    return writeRunLevel(coefficientTable(*this, true), writer, run, level, coding && coding->mpeg2);
}

// ---------------------------------------------------------------------------------------------
// Quantisation.

namespace {

// Scan position of every raster position, for the two standard scans, and after each the raster
// positions up to every scan position (bit p set when raster position p comes at or before it).
struct InverseScan {
    uint8_t zigzag[64];
    uint64_t zigzagUpTo[64];
    uint8_t alternate[64];
    uint64_t alternateUpTo[64];
    InverseScan() {
        uint64_t z = 0, a = 0;
        for (int k = 0; k < 64; ++k) {
            zigzag[kQkzZigzagScan[k] & 63] = uint8_t(k);
            alternate[kQkzAlternateScan[k] & 63] = uint8_t(k);
            zigzagUpTo[k] = z |= uint64_t(1) << (kQkzZigzagScan[k] & 63);
            alternateUpTo[k] = a |= uint64_t(1) << (kQkzAlternateScan[k] & 63);
        }
    }
};
const InverseScan inverseScans;

inline const uint8_t* inverseOf(const int32_t* scan) {
    if (scan == kQkzZigzagScan) return inverseScans.zigzag;
    if (scan == kQkzAlternateScan) return inverseScans.alternate;
    return nullptr;
}

// The raster positions of a standard scan (inverse from inverseOf) up to scan position last:
// none below 0, all from 63.
inline uint64_t rasterUpTo(const uint8_t* inverse, int last) {
    if (last < 0) return 0;
    if (last > 63) last = 63;
    return inverse == inverseScans.zigzag ? inverseScans.zigzagUpTo[last] : inverseScans.alternateUpTo[last];
}


// The non-intra level of a non-zero coefficient v (weight w, quantiser q) before the limit:
// ((32|v| + w/2) / w) / 2q, the divisions done as multiplications when 2q is small.
inline int nonIntraLevel(int a, int w, int q, bool small) {
    if (small) return int(qkzDivideSmall(qkzDivideSmall(uint32_t(32 * a + w / 2), uint32_t(w)), uint32_t(2 * q)));
    return ((32 * a + w / 2) / w) / (2 * q);
}

inline int intraLevel(int a, int w, int q, int bias, bool small) {
    if (small)
        return int(qkzDivideSmall(qkzDivideSmall(uint32_t(32 * a + w / 2), uint32_t(w)) + uint32_t(bias),
                                  uint32_t(2 * q)));
    return ((32 * a + w / 2) / w + bias) / (2 * q);
}

// The last raster position may carry the decoder's mismatch correction (its lowest bit
// toggled): when the level found does not reconstruct the value, the next smaller one whose
// toggled reconstruction does is the one that was coded.
inline int undoMismatch(int level, int v, int w, int q) {
    auto rebuilt = [&](int l) {
        const int r = l ? ((2 * l + 1) * w * q) / 32 : 0;
        return v < 0 ? -r : r;
    };
    const int r = rebuilt(level);
    if (r != v && (r ^ 1) != v) {
        const int smaller = rebuilt(level - 1);
        if (smaller == v || (smaller ^ 1) == v) --level;
    }
    return level;
}

}  // namespace

// Both quantisers visit only the non-zero coefficients (raster order, mapped to their scan
// positions) when the scan is a standard one; the result is that of the plain walk along the
// scan up to the source's last position.
void QKZ_Macroblock::quantiseIntraBlock(int block, int qcode, QKZ_MBBlock& out, const QKZ_MBBlock* source) {
    const int16_t* c = source ? source->coefficients : blocks[block].coefficients;
    const int last = source ? source->last : blocks[block].last;
    const int q = qscaleTable[qcode & 31] > 0 ? qscaleTable[qcode & 31] : 1;
    const int limit = largestLevel(*this);
    int16_t* o = out.coefficients;
    const int ci = dcComponent(block);
    const int dc = c[0] >> dcShift;
    const int bias = (3 * q + 2) / 4;
    const bool small = 2 * q < 256;  // divisions as multiplications
    const uint8_t* inverse = o != c ? inverseOf(scan) : nullptr;
    if (inverse && small) {
        // The non-zero coefficients up to the last scan position, one multiplication a
        // division, the level's sign put back without a branch.
        // The non-zero coefficients up to the last scan position, levels from the pixel layer's
        // kernel in raster order, the non-zero ones moved to their scan positions.
        std::memset(o + 1, 0, 63 * sizeof *o);
        const uint64_t ac = rasterUpTo(inverse, last) & ~uint64_t(1);  // a block of DC alone looks at nothing
        if (const uint64_t mask = ac ? qkzNonZeroMask64(c) & ac : 0) {
            alignas(32) int16_t levels[64];
            for (uint64_t m = qkz_pixel::weightedLevels(c, levels, intraMatrix, uint32_t(bias), uint32_t(2 * q), limit,
                                                        mask);
                 m; m &= m - 1) {
                const int p = __builtin_ctzll(m);
                o[inverse[p]] = levels[p];
            }
        }
    } else if (inverse) {
        std::memset(o + 1, 0, 63 * sizeof *o);
        for (uint64_t mask = nonZeroLevels(c, 63) & ~uint64_t(1); mask; mask &= mask - 1) {
            const int p = __builtin_ctzll(mask);
            const int k = inverse[p];
            if (k > last) continue;
            const int v = c[p];
            const int w = intraMatrix[p] ? intraMatrix[p] : 1;
            int level = intraLevel(v < 0 ? -v : v, w, q, bias, small);
            if (level > limit) level = limit;
            const int sign = v >> 31;
            o[k] = int16_t((level ^ sign) - sign);
        }
    } else {
        int k = 1;
        for (; k <= last && k < 64; ++k) {
            const int p = scan[k];
            const int v = c[p];
            if (v == 0) {
                o[k] = 0;
                continue;
            }
            const int w = intraMatrix[p] ? intraMatrix[p] : 1;
            int level = intraLevel(v < 0 ? -v : v, w, q, bias, small);
            if (level > limit) level = limit;
            o[k] = int16_t(v < 0 ? -level : level);
        }
        for (; k < 64; ++k) o[k] = 0;
    }
    o[0] = int16_t(dc - dcPredictor[ci]);
    dcPredictor[ci] = int16_t(dc);
    out.last = last < 0 ? 0 : last > 63 ? 63 : last;
}

int QKZ_Macroblock::quantiseNonIntraBlock(int block, int qcode, QKZ_MBBlock& out, const QKZ_MBBlock* source) {
    const int16_t* c = source ? source->coefficients : blocks[block].coefficients;
    const int last = source ? source->last : blocks[block].last;
    const int q = qscaleTable[qcode & 31] > 0 ? qscaleTable[qcode & 31] : 1;
    const int limit = largestLevel(*this);
    const bool mpeg2 = coding && coding->mpeg2;
    int16_t* o = out.coefficients;
    int count = 0, lastNonZero = 0;
    const bool small = 2 * q < 256;  // divisions as multiplications
    const uint8_t* inverse = o != c ? inverseOf(scan) : nullptr;
    if (inverse && small) {
        // As below, with the last scan position's test folded into the mask, one
        // multiplication a division, and the coded positions gathered as bits. Only raster
        // position 63 may carry the mismatch correction: it is taken on its own after the loop.
        std::memset(o, 0, 64 * sizeof *o);
        const uint8_t* matrix = nonIntraMatrix;
        uint64_t mask = qkzNonZeroMask64(c) & rasterUpTo(inverse, last);
        const uint64_t corner = mpeg2 ? mask & (uint64_t(1) << 63) : 0;
        mask ^= corner;
        uint64_t coded = 0;  // scan positions of the levels that stay
        if (mask) {
            alignas(32) int16_t levels[64];
            for (uint64_t m = qkz_pixel::weightedLevels(c, levels, matrix, 0, uint32_t(2 * q), limit, mask); m;
                 m &= m - 1) {
                const int p = __builtin_ctzll(m);
                const int k = inverse[p];
                o[k] = levels[p];
                coded |= uint64_t(1) << k;
            }
        }
        if (corner) {
            const int k = inverse[63];
            const int v = c[63];
            const int w = matrix[63] ? matrix[63] : 1;
            int level = nonIntraLevel(v < 0 ? -v : v, w, q, true);
            if (level > limit) level = limit;
            if (level > 0) level = undoMismatch(level, v, w, q);
            o[k] = int16_t(v < 0 ? -level : level);
            coded |= uint64_t(level != 0) << k;
        }
        out.last = coded ? 63 - __builtin_clzll(coded) : 0;
        return qkzBitCount(coded);
    }
    if (inverse) {
        std::memset(o, 0, 64 * sizeof *o);
        for (uint64_t mask = nonZeroLevels(c, 63); mask; mask &= mask - 1) {
            const int p = __builtin_ctzll(mask);
            const int k = inverse[p];
            if (k > last) continue;
            const int v = c[p];
            const int w = nonIntraMatrix[p] ? nonIntraMatrix[p] : 1;
            int level = nonIntraLevel(v < 0 ? -v : v, w, q, small);
            if (level > limit) level = limit;
            if (p == 63 && mpeg2 && level > 0) level = undoMismatch(level, v, w, q);
            // Without branches on the data: the level takes v's sign, a vanished one stores 0.
            const int sign = v >> 31;
            o[k] = int16_t((level ^ sign) - sign);
            count += level != 0;
            lastNonZero = (level != 0 && k > lastNonZero) ? k : lastNonZero;
        }
        out.last = lastNonZero;
        return count;
    }
    int k = 0;
    for (; k <= last && k < 64; ++k) {
        const int p = scan[k];
        const int v = c[p];
        int level = 0;
        if (v != 0) {
            const int w = nonIntraMatrix[p] ? nonIntraMatrix[p] : 1;
            level = nonIntraLevel(v < 0 ? -v : v, w, q, small);
            if (level > limit) level = limit;
            if (p == 63 && mpeg2 && level > 0) level = undoMismatch(level, v, w, q);
        }
        o[k] = int16_t(v < 0 ? -level : level);
        if (level) {
            ++count;
            lastNonZero = k;
        }
    }
    for (; k < 64; ++k) o[k] = 0;
    out.last = lastNonZero;
    return count;
}

void QKZ_Macroblock::requantiseIntra(int qcode, QKZ_MBBlock* out, const QKZ_MBBlock* source, int count,
                                     bool luminanceFromOwn) {
    if (count <= 0) count = blockCount;
    for (int b = 0; b < count && b < 12; ++b) {
        const QKZ_MBBlock* src = (source && !(luminanceFromOwn && b < 4)) ? &source[b] : nullptr;
        quantiseIntraBlock(b, qcode, out[b], src);
    }
}

void QKZ_Macroblock::requantiseNonIntra(int qcode, uint32_t& t, uint8_t& pattern, uint8_t& extension,
                                        QKZ_MBBlock* out, const QKZ_MBBlock* source, int count,
                                        bool luminanceFromOwn) {
    if (count <= 0) count = blockCount;
    bool remaining = false;
    for (int b = 0; b < count && b < 12; ++b) {
        const bool flagged = b < 6 ? ((pattern >> (5 - b)) & 1) : ((extension >> (count - 1 - b)) & 1);
        if (!flagged) {
            std::memset(out[b].coefficients, 0, 128);
            out[b].last = 0;
            continue;
        }
        const QKZ_MBBlock* src = (source && !(luminanceFromOwn && b < 4)) ? &source[b] : nullptr;
        if (quantiseNonIntraBlock(b, qcode, out[b], src) > 0) {
            remaining = true;
            continue;
        }
        if (b < 6) pattern = uint8_t(pattern & ~(1u << (5 - b)));
        else extension = uint8_t(extension & ~(1u << (count - 1 - b)));
    }
    if (!remaining) t &= ~uint32_t(kMBPattern | kMBQuant);
}

// ---------------------------------------------------------------------------------------------
// Blocks.

namespace {

// The size code and bits of an intra block's DC differential; bits written, or -1 (the writer's
// state then handed back to it).
__attribute__((always_inline)) inline int writeDcDifferential(const BlockTables& t, BlockBits& out,
                                                              QKZ_BSBufferWriter& w, int diff, bool luminance) {
    const int magnitude = diff < 0 ? -diff : diff;
    const int size = magnitude ? 32 - __builtin_clz(uint32_t(magnitude)) : 0;  // bits of the magnitude
    int bits;
    const uint32_t sizeCode = size < 12 ? (luminance ? t.lumCodes : t.chromCodes).slot[size] : 0;
    if (sizeCode) {
        bits = int(sizeCode & 0xFF);
        out.put(bits, sizeCode >> 8);
    } else {
        out.store();
        bits = encodeOrFail(luminance ? t.lumSize : t.chromSize, w, size, "writeIntraBlock");
        if (bits < 0) return -1;
        out.load();
    }
    if (size > 0) {
        const uint32_t mask = (1u << size) - 1u;
        out.put(size, diff < 0 ? (uint32_t(magnitude) ^ mask) : uint32_t(diff));
        bits += size;
    }
    return bits;
}

// An intra block's end of block after bits of codes (-1: failed); the writer's state handed back.
__attribute__((always_inline)) inline int endIntraBlock(BlockBits& out, int bits, bool intraVlcFormat) {
    if (bits < 0) {
        out.store();
        return -1;
    }
    if (intraVlcFormat) {
        out.put(4, 0x6);
        out.store();
        return bits + 4;
    }
    out.put(2, 0x2);
    out.store();
    return bits + 2;
}

}  // namespace

namespace {

// The block writers' general path, through the writer's own calls where a code is not packed or
// the window is short of room.
__attribute__((noinline)) int intraThroughWriter(const BlockTables& t, BlockBits& out, QKZ_BSBufferWriter& w,
                                                 const int16_t* l, int last, bool luminance, bool mpeg2,
                                                 bool intraVlcFormat) {
    int bits = writeDcDifferential(t, out, w, l[0], luminance);
    if (bits < 0) return -1;
    const bool one = mpeg2 && intraVlcFormat;
    add(bits, writeLevelsGeneral(one ? t.one : t.zero, one ? t.oneCodes : t.zeroCodes, out, w, l, 1, last, mpeg2));
    return endIntraBlock(out, bits, intraVlcFormat);
}

__attribute__((noinline)) int nonIntraThroughWriter(const BlockTables& t, BlockBits& out, QKZ_BSBufferWriter& w,
                                                    const int16_t* l, int last, bool mpeg2) {
    int bits = 0, k = 0;
    if (l[0] == 1 || l[0] == -1) {
        out.put(2, 2u | uint32_t(l[0] < 0));
        bits = 2;
        k = 1;
    }
    if (!add(bits, writeLevelsGeneral(t.zero, t.zeroCodes, out, w, l, k, last, mpeg2))) {
        out.store();
        return -1;
    }
    out.put(2, 0x2);
    out.store();
    return bits + 2;
}

}  // namespace

int qkzWriteIntraBlockCodes(QKZ_BSBufferWriter& w, const int16_t* l, int last, bool luminance, bool mpeg2,
                            bool intraVlcFormat) {
    const BlockTables& t = blockTables();
    const bool one = mpeg2 && intraVlcFormat;
    const RunLevelCodes& codes = one ? t.oneCodes : t.zeroCodes;
    if (last > 63) last = 63;
    BlockBits out(w);
    int size;
    const uint32_t sizeCode = dcSizeCode(t, l[0], luminance, size);
    if (__builtin_expect(!out.isDirect() || !codes.escapeLength || !sizeCode, 0))
        return intraThroughWriter(t, out, w, l, last, luminance, mpeg2, intraVlcFormat);
    DirectBits d(out);
    putDc(d, sizeCode, l[0], size);
    if (last >= 1) putLevels(d, codes, l, 1, last, mpeg2);
    return intraVlcFormat ? endDirect(d, out, 4, 0x6) : endDirect(d, out, 2, 0x2);
}

int qkzWriteNonIntraBlockCodes(QKZ_BSBufferWriter& w, const int16_t* l, int last, bool mpeg2) {
    const BlockTables& t = blockTables();
    if (last > 63) last = 63;
    BlockBits out(w);
    if (__builtin_expect(!out.isDirect() || !t.zeroCodes.escapeLength, 0))
        return nonIntraThroughWriter(t, out, w, l, last, mpeg2);
    DirectBits d(out);
    uint32_t first = 0;
    if (l[0] == 1 || l[0] == -1) {
        d.put(2, 2u | uint32_t(l[0] < 0));
        first = 1;
    }
    if (last >= int(first)) putLevels(d, t.zeroCodes, l, first, last, mpeg2);
    return endDirect(d, out, 2, 0x2);
}

// ---------------------------------------------------------------------------------------------
// Blocks in raster order.

namespace {

// Pushes the range record of a level left out (its scan position less the block's first as the run).
__attribute__((noinline, cold)) void levelOutOfRange(const QKZ_RasterBlock& b, int run, int level) {
    char text[80];
    std::snprintf(text, sizeof text, "AC value out of range (run=%d, signed_level=%d)\n", run, level);
    QKZ_PUSH_ERROR(text, b.owner, b.operation);
    *b.failed = true;
}

// Whether v lies outside +-limit.
inline bool beyond(int v, int limit) { return uint32_t(v + limit) > uint32_t(2 * limit); }

// The scan positions of the raster positions in mask from first on.
inline uint64_t scanMaskOf(uint64_t mask, const uint8_t* inverse, int first) {
    uint64_t scanned = 0;
    for (uint64_t m = mask & (~uint64_t(0) << first); m; m &= m - 1) scanned |= uint64_t(1) << inverse[__builtin_ctzll(m)];
    return scanned;
}

// The levels of b from scan position first on moved to their scan positions in levels (cleared
// first), those beyond the limit left out with their record; the last scan position placed, 0
// when none is.
int placeRasterLevels(const QKZ_RasterBlock& b, const uint8_t* inverse, int first, int16_t* levels) {
    std::memset(levels, 0, 64 * sizeof *levels);
    uint64_t placed = 0;
    for (uint64_t m = b.mask & qkzNonZeroMask64(b.block) & (~uint64_t(0) << first); m; m &= m - 1) {
        const int p = __builtin_ctzll(m);
        const int k = inverse[p];
        if (beyond(b.block[p], b.limit)) {
            levelOutOfRange(b, k - first, b.block[p]);
            continue;
        }
        levels[k] = b.block[p];
        placed |= uint64_t(1) << k;
    }
    return placed ? 63 - __builtin_clzll(placed) : 0;
}

// putLevels over a block in raster order: the levels at the scan positions in scanned, read
// through scan, runs counted from scan position next. A zero level is passed over; one beyond
// the limit is left out with its record (runBase: the block's first scan position).
__attribute__((always_inline)) inline void putRasterLevels(DirectBits& d, const RunLevelCodes& codes,
                                                           const QKZ_RasterBlock& b, const int32_t* scan,
                                                           uint64_t scanned, uint64_t next, int runBase,
                                                           bool mpeg2) {
    const int16_t* block = b.block;
    while (scanned) {
        const uint64_t k = uint64_t(__builtin_ctzll(scanned));
        scanned &= scanned - 1;
        const int32_t level = block[uint32_t(scan[k])], run = int32_t(k - next);
        if (const uint32_t packed = codes.findSigned(run, level)) {
            next = k + 1;
            d.put(int(packed & 0xFF), packed >> 8);
            continue;
        }
        if (level == 0) continue;
        if (__builtin_expect(beyond(level, b.limit), 0)) {
            levelOutOfRange(b, int(k) - runBase, level);
            continue;
        }
        next = k + 1;
        putEscape(d, codes, run, level, mpeg2);
    }
}

// The raster writers' general path: the levels moved to their scan positions, then the
// scan-order writer.
__attribute__((noinline)) int intraRasterThroughLevels(QKZ_BSBufferWriter& w, const QKZ_RasterBlock& b,
                                                       const uint8_t* inverse, int dcDifferential, bool luminance,
                                                       bool mpeg2, bool intraVlcFormat) {
    alignas(64) int16_t levels[64];
    const int last = placeRasterLevels(b, inverse, 1, levels);
    levels[0] = int16_t(dcDifferential);
    return qkzWriteIntraBlockCodes(w, levels, last, luminance, mpeg2, intraVlcFormat);
}

__attribute__((noinline)) int nonIntraRasterThroughLevels(QKZ_BSBufferWriter& w, const QKZ_RasterBlock& b,
                                                          const uint8_t* inverse, bool mpeg2) {
    alignas(64) int16_t levels[64];
    const int last = placeRasterLevels(b, inverse, 0, levels);
    return qkzWriteNonIntraBlockCodes(w, levels, last, mpeg2);
}

}  // namespace

int qkzWriteIntraRasterCodes(QKZ_BSBufferWriter& w, const QKZ_RasterBlock& b, int dcDifferential, bool luminance,
                             bool mpeg2, bool intraVlcFormat) {
    const BlockTables& t = blockTables();
    const bool one = mpeg2 && intraVlcFormat;
    const RunLevelCodes& codes = one ? t.oneCodes : t.zeroCodes;
    const uint8_t* inverse = b.alternateScan ? inverseScans.alternate : inverseScans.zigzag;
    BlockBits out(w);
    int size;
    const uint32_t sizeCode = dcSizeCode(t, dcDifferential, luminance, size);
    if (__builtin_expect(!out.isDirect() || !codes.escapeLength || !sizeCode, 0))
        return intraRasterThroughLevels(w, b, inverse, dcDifferential, luminance, mpeg2, intraVlcFormat);
    DirectBits d(out);
    putDc(d, sizeCode, dcDifferential, size);
    if (const uint64_t ac = b.mask & ~uint64_t(1)) {
        const int32_t* scan = b.alternateScan ? kQkzAlternateScan : kQkzZigzagScan;
        putRasterLevels(d, codes, b, scan, scanMaskOf(ac, inverse, 1), 1, 1, mpeg2);
    }
    return intraVlcFormat ? endDirect(d, out, 4, 0x6) : endDirect(d, out, 2, 0x2);
}

int qkzWriteNonIntraRasterCodes(QKZ_BSBufferWriter& w, const QKZ_RasterBlock& b, bool mpeg2) {
    const BlockTables& t = blockTables();
    const uint8_t* inverse = b.alternateScan ? inverseScans.alternate : inverseScans.zigzag;
    BlockBits out(w);
    if (__builtin_expect(!out.isDirect() || !t.zeroCodes.escapeLength, 0))
        return nonIntraRasterThroughLevels(w, b, inverse, mpeg2);
    DirectBits d(out);
    uint32_t first = 0;
    // Raster position 0 is scan position 0 in both scans.
    const int dc = (b.mask & 1) ? b.block[0] : 0;
    if (dc == 1 || dc == -1) {
        d.put(2, 2u | uint32_t(dc < 0));
        first = 1;
    }
    if (const uint64_t rest = b.mask & (~uint64_t(0) << first)) {
        const int32_t* scan = b.alternateScan ? kQkzAlternateScan : kQkzZigzagScan;
        putRasterLevels(d, t.zeroCodes, b, scan, scanMaskOf(rest, inverse, 0), first, 0, mpeg2);
    }
    return endDirect(d, out, 2, 0x2);
}

int QKZ_Macroblock::writeIntraBlock(QKZ_BSBufferWriter& w, int block, const QKZ_MBBlock* quantised) {
    alignas(64) int16_t levels[64];
    QKZ_MBBlock own{levels, 63};
    if (!quantised) {
        quantiseIntraBlock(block, quantiser_scale_code, own);
        quantised = &own;
    }
    // Only intra macroblocks reach here; MPEG-1 pictures never set intra_vlc_format.
    const bool mpeg2 = coding && coding->mpeg2;
    const bool vlc = (type & kMBIntra) && coding && coding->intraVlcFormat;
    return qkzWriteIntraBlockCodes(w, quantised->coefficients, quantised->last, block < 4, mpeg2, vlc);
}

int QKZ_Macroblock::writeNonIntraBlock(QKZ_BSBufferWriter& w, int block, const QKZ_MBBlock* quantised) {
    alignas(64) int16_t levels[64];
    QKZ_MBBlock own{levels, 63};
    if (!quantised) {
        quantiseNonIntraBlock(block, quantiser_scale_code, own);
        quantised = &own;
    }
    return qkzWriteNonIntraBlockCodes(w, quantised->coefficients, quantised->last, coding && coding->mpeg2);
}

// ---------------------------------------------------------------------------------------------
// Modes and vectors.

int qkzWriteMacroblockModes(QKZ_BSBufferWriter& w, int codingType, uint32_t ty, bool mpeg2, int pictureStructure,
                            bool framePredFrameDct, int mt, int dt) {
    int bits;
    switch (codingType) {
        case QKZ_PICTURE_I: bits = encodeModes(MBTypeIHuffman::instance(), w, int32_t(ty & 0x3E), 'I'); break;
        case QKZ_PICTURE_P: bits = encodeModes(MBTypePHuffman::instance(), w, int32_t(ty & 0x3E), 'P'); break;
        case QKZ_PICTURE_B: bits = encodeModes(MBTypeBHuffman::instance(), w, int32_t(ty & 0x3E), 'B'); break;
        case QKZ_PICTURE_D:
            w.putBit(1);
            bits = 1;
            break;
        default: {
            char text[96];
            std::snprintf(text, sizeof text, "Internal error: no macroblock types for picture_coding_type %d.", codingType);
            QKZ_PUSH_ERROR(text, "Macroblock", "writeModes");
            return -1;
        }
    }
    if (bits < 0) return -1;
    if (!mpeg2) return bits;
    const bool frame = pictureStructure == QKZ_STRUCTURE_FRAME;
    if ((ty & (kMBForward | kMBBackward)) && !(frame && framePredFrameDct)) {
        w.putBits(2, uint32_t(frame ? mt : mt - 4) & 3u);
        bits += 2;
    }
    if (frame && !framePredFrameDct && (ty & (kMBIntra | kMBPattern))) {
        w.putBit(dt);
        bits += 1;
    }
    return bits;
}

int QKZ_Macroblock::writeModes(QKZ_BSBufferWriter& w, int t, int motion, int dct) {
    const uint32_t ty = t < 0 ? type : uint32_t(t);
    const int mt = motion < 0 ? motionType : motion;
    const int dt = dct < 0 ? dct_type : dct;
    const int codingType = coding ? coding->codingType : 0;
    if (codingType < 1 || codingType > 4) return qkzWriteMacroblockModes(w, codingType, ty, false, 3, true, mt, dt);
    return qkzWriteMacroblockModes(w, codingType, ty, coding->mpeg2, coding->pictureStructure,
                                   coding->framePredFrameDct, mt, dt);
}

namespace {

int writeVector(QKZ_Macroblock& m, QKZ_BSBufferWriter& w, int r, int s) {
    int bits = 0;
    const bool dual = s == 0 && (m.motionType == kMotionDualPrime || m.motionType == kMotionDualPrimeInField);
    for (int t = 0; t < 2; ++t) {
        const int i = QKZ_Macroblock::vi(r, s, t);
        const int code = m.motionCode[i];
        if (!add(bits, encodeOrFail(MCodeHuffman::instance(), w, code, "writeMotionVectors"))) return -1;
        const int rs = m.coding->rSize[s][t];
        if (code != 0 && rs >= 1) {
            w.putBits(rs, uint32_t(m.residual[i]));
            bits += rs;
        }
        if (dual && !add(bits, encodeOrFail(DMVHuffman::instance(), w, m.dmvector[t], "writeMotionVectors")))
            return -1;
    }
    return bits;
}

int writeDirection(QKZ_Macroblock& m, QKZ_BSBufferWriter& w, int s) {
    int bits = 0;
    const int mt = m.motionType;
    if (mt == kMotionField || mt == kMotion16x8) {
        for (int r = 0; r < 2; ++r) {
            w.putBit(m.fieldSelect[2 * r + s]);
            bits += 1;
            if (!add(bits, writeVector(m, w, r, s))) return -1;
        }
        return bits;
    }
    if (mt != kMotionFrame && mt != kMotionDualPrime && mt != kMotionDualPrimeInField) {
        w.putBit(m.fieldSelect[s]);
        bits += 1;
    }
    if (!add(bits, writeVector(m, w, 0, s))) return -1;
    return bits;
}

}  // namespace

int QKZ_Macroblock::writeForwardMotionVector(QKZ_BSBufferWriter& w, int r) { return writeVector(*this, w, r, 0); }

int QKZ_Macroblock::writeBackwardMotionVector(QKZ_BSBufferWriter& w, int r) { return writeVector(*this, w, r, 1); }

int QKZ_Macroblock::writeMotionVectors(QKZ_BSBufferWriter& w, int t) {
    const uint32_t ty = t < 0 ? type : uint32_t(t);
    const bool concealment = (ty & kMBIntra) && coding->concealmentMotionVectors;
    int bits = 0;
    if ((ty & kMBForward) || concealment) {
        // Concealment vectors are frame (or field) vectors of the picture's structure.
        const int saved = motionType;
        if (concealment) motionType = coding->pictureStructure == QKZ_STRUCTURE_FRAME ? kMotionFrame : kMotionFieldInField;
        const int n = writeDirection(*this, w, 0);
        motionType = saved;
        if (!add(bits, n)) return -1;
    }
    if ((ty & kMBBackward) && !add(bits, writeDirection(*this, w, 1))) return -1;
    if (concealment) {
        w.putBit(1);
        bits += 1;
    }
    return bits;
}

namespace {

// Codes of one direction of m against pred (field and dual-prime verticals halved).
void encodeDirection(QKZ_Macroblock& m, int s, const int32_t* pred, int motion) {
    const QKZ_PictureCoding& c = *m.coding;
    const int rh = c.rSize[s][0], rv = c.rSize[s][1];
    using M = QKZ_Macroblock;
    int32_t* v = m.vectors;
    auto one = [&](int r, bool halve) {
        encodeMotionVectorComponent(v[M::vi(r, s, 0)], 1 << rh, rh, pred[M::vi(r, s, 0)], m.motionCode[M::vi(r, s, 0)],
                                    m.residual[M::vi(r, s, 0)]);
        const int32_t vy = halve ? (v[M::vi(r, s, 1)] >> 1) : v[M::vi(r, s, 1)];
        const int32_t py = halve ? (pred[M::vi(r, s, 1)] >> 1) : pred[M::vi(r, s, 1)];
        encodeMotionVectorComponent(vy, 1 << rv, rv, py, m.motionCode[M::vi(r, s, 1)], m.residual[M::vi(r, s, 1)]);
    };
    if (motion == kMotionField || motion == kMotion16x8) {
        one(0, true);
        one(1, true);
    } else if (motion == kMotionDualPrime || motion == kMotionDualPrimeInField) {
        one(0, true);
        v[M::vi(1, s, 0)] = v[M::vi(0, s, 0)];
        v[M::vi(1, s, 1)] = v[M::vi(0, s, 1)];
    } else {
        one(0, false);
        v[M::vi(1, s, 0)] = v[M::vi(0, s, 0)];
        v[M::vi(1, s, 1)] = v[M::vi(0, s, 1)];
    }
}

}  // namespace

void QKZ_Macroblock::encodeVectorsP(int t) {
    const uint32_t ty = t < 0 ? type : uint32_t(t);
    const bool intra = (ty & kMBIntra) != 0;
    const bool concealment = intra && coding->concealmentMotionVectors;
    int32_t pred[8] = {};
    if (predecessor && predecessor != this) std::memcpy(pred, predecessor->vectors, sizeof pred);
    if (!intra && (ty & kMBForward)) {
        encodeDirection(*this, 0, pred, motionType);
    } else if (concealment) {
        encodeDirection(*this, 0, pred, coding->pictureStructure == QKZ_STRUCTURE_FRAME ? kMotionFrame : kMotionFieldInField);
    } else {
        std::memset(vectors, 0, sizeof vectors);
        std::memset(motionCode, 0, sizeof motionCode);
        std::memset(residual, 0, sizeof residual);
        return;
    }
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 2; ++k) vectors[vi(r, 1, k)] = 0;
}

void QKZ_Macroblock::encodeVectorsB(int t) {
    const uint32_t ty = t < 0 ? type : uint32_t(t);
    const bool intra = (ty & kMBIntra) != 0;
    const bool concealment = intra && coding->concealmentMotionVectors;
    int32_t pred[8] = {};
    if (predecessor && predecessor != this) std::memcpy(pred, predecessor->vectors, sizeof pred);
    if (intra && !concealment) {
        std::memset(vectors, 0, sizeof vectors);
        std::memset(motionCode, 0, sizeof motionCode);
        std::memset(residual, 0, sizeof residual);
        return;
    }
    for (int s = 0; s < 2; ++s) {
        const uint32_t flag = s == 0 ? kMBForward : kMBBackward;
        if (((ty & flag) && !skipped) || (s == 0 && concealment)) {
            encodeDirection(*this, s, pred,
                            concealment ? (coding->pictureStructure == QKZ_STRUCTURE_FRAME ? kMotionFrame : kMotionFieldInField)
                                        : motionType);
        } else {
            for (int r = 0; r < 2; ++r)
                for (int k = 0; k < 2; ++k) vectors[vi(r, s, k)] = pred[vi(r, s, k)];
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Whole macroblocks.

int QKZ_Macroblock::write(QKZ_BSBufferWriter& w) {
    int bits = writeModes(w);
    if (bits < 0) return -1;
    if (type & kMBQuant) {
        w.putBits(5, uint32_t(quantiser_scale_code) & 31u);
        bits += 5;
    }
    quantiserScale = qscaleTable[quantiser_scale_code & 31];
    if (!add(bits, writeMotionVectors(w))) return -1;
    if (type & kMBPattern) {
        if (!add(bits, encodeOrFail(CBPHuffman::instance(), w, codedBlockPattern, "write"))) return -1;
        if (blockCount > 6) {
            w.putBits(blockCount - 6, patternExtension);
            bits += blockCount - 6;
        }
    }
    if (type & kMBIntra) {
        for (int b = 0; b < blockCount; ++b)
            if (!add(bits, writeIntraBlock(w, b))) return -1;
        return bits;
    }
    for (int b = 0; b < blockCount; ++b) {
        if (!(type & kMBPattern) || !blockCoded[b]) continue;
        if (!add(bits, writeNonIntraBlock(w, b))) return -1;
    }
    dcPredictor[0] = dcPredictor[1] = dcPredictor[2] = int16_t(dcReset);
    return bits;
}

int QKZ_Macroblock::writeWith(QKZ_BSBufferWriter& w, uint32_t t, int qcode, uint8_t pattern, uint8_t extension,
                              int count, const QKZ_MBBlock* quantised, bool luminanceFromOwn) {
    if (count <= 0) count = blockCount;
    for (int i = 0; i < 12; ++i)
        blockCoded[i] = uint8_t(i < count && (i < 6 ? (pattern >> (5 - i)) & 1 : (extension >> (count - 1 - i)) & 1));
    quantiser_scale_code = qcode;
    quantiserScale = qscaleTable[qcode & 31];
    int bits = writeModes(w, int(t));
    if (bits < 0) return -1;
    if (t & kMBQuant) {
        w.putBits(5, uint32_t(qcode) & 31u);
        bits += 5;
    }
    const uint32_t saved = type;
    type = t;
    if (coding->codingType == QKZ_PICTURE_P) encodeVectorsP(int(t));
    else if (coding->codingType == QKZ_PICTURE_B) encodeVectorsB(int(t));
    const int n = writeMotionVectors(w, int(t));
    if (!add(bits, n)) {
        type = saved;
        return -1;
    }
    if (t & kMBPattern) {
        if (!add(bits, encodeOrFail(CBPHuffman::instance(), w, pattern, "writeWith"))) return -1;
        if (count > 6) {
            w.putBits(count - 6, extension);
            bits += count - 6;
        }
    }
    if (t & kMBIntra) {
        for (int b = 0; b < count; ++b) {
            const QKZ_MBBlock* q = (quantised && !(luminanceFromOwn && b < 4)) ? &quantised[b] : nullptr;
            if (!add(bits, writeIntraBlock(w, b, q))) return -1;
        }
        codedBlockPattern = 0;
        patternExtension = 0;
        return bits;
    }
    codedBlockPattern = pattern;
    patternExtension = extension;
    for (int b = 0; b < count; ++b) {
        if (!(t & kMBPattern) || !blockCoded[b]) continue;
        const QKZ_MBBlock* q = (quantised && !(luminanceFromOwn && b < 4)) ? &quantised[b] : nullptr;
        if (!add(bits, writeNonIntraBlock(w, b, q))) return -1;
    }
    dcPredictor[0] = dcPredictor[1] = dcPredictor[2] = int16_t(dcReset);
    return bits;
}

void QKZ_Macroblock::markAllBlocksCoded() {
    for (int i = 0; i < 12; ++i) blockCoded[i] = uint8_t(i < blockCount);
    codedBlockPattern = 0x3F;
    patternExtension = uint8_t(blockCount > 6 ? (1u << (blockCount - 6)) - 1u : 0u);
}

// ---------------------------------------------------------------------------------------------
// New content.

namespace {

// The forward transforms of blocks from..end-1 (one or two) whose samples stand consecutively in
// work (64 values a block, overwritten), into the blocks' coefficients: the pair kernel gives
// each block exactly fdctBlock's coefficients.
void transformBlocks(QKZ_MBBlock* blocks, int from, int end, int16_t* work) {
    if (end - from == 2) {
        qkz_pixel::fdctBlockPairInPlace(work);
        std::memcpy(blocks[from].coefficients, work, 128);
        std::memcpy(blocks[from + 1].coefficients, work + 64, 128);
    } else {
        fdctBlock(blocks[from].coefficients, work);
    }
}

}  // namespace

void QKZ_Macroblock::encodeIntraFromImage(int count, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr,
                                          bool skipLuminance) {
    if (coding->pictureStructure == QKZ_STRUCTURE_FRAME || coding->framePredFrameDct) dct_type = 0;
    const int s = coding->codedWidth;
    const int format = formatOfCount(count);
    const Area a = areaOf(format, s);
    const uint8_t* base[3] = {luma, cb, cr};
    alignas(64) int16_t samples[128];
    const int first = skipLuminance ? 4 : 0, end = count < 12 ? count : 12;
    for (int b = first; b < end; ++b) {
        const Place p = blockPlaceOf(b, format, dct_type != 0, s, a.cs);
        const uint8_t* src = base[p.plane] + p.offset;
        int16_t* d = samples + 64 * ((b - first) & 1);
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) d[r * 8 + c] = src[r * p.stride + c];
        if (((b - first) & 1) || b + 1 == end) transformBlocks(blocks, b - ((b - first) & 1), b + 1, samples);
        dirtyBlocks = uint16_t(dirtyBlocks | (1u << b));
        blocks[b].last = 63;
    }
    blockCount = count;
}

void QKZ_Macroblock::computeResidual(int16_t* res, const QKZ_YbrImage* source, const QKZ_YbrImage* prediction,
                                    int stride, bool skipLuminance) {
    const int format = coding->chromaFormat;
    const Area a = areaOf(format, stride);
    const int count = coding->blockCount;
    const int lumaOrigin = (row * stride + column) * 16;
    const int chromaOrigin = row * a.cs * a.ch + column * a.cw;
    const uint8_t* src[3] = {source->yPlane + lumaOrigin, source->cbPlane + chromaOrigin,
                             source->crPlane + chromaOrigin};
    const uint8_t* pre[3] = {prediction->yPlane + lumaOrigin, prediction->cbPlane + chromaOrigin,
                             prediction->crPlane + chromaOrigin};
    for (int b = skipLuminance ? 4 : 0; b < count; ++b) {
        const Place p = blockPlaceOf(b, format, dct_type != 0, stride, a.cs);
        int16_t* d = res + 64 * b;
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                d[r * 8 + c] = int16_t(src[p.plane][p.offset + r * p.stride + c] - pre[p.plane][p.offset + r * p.stride + c]);
    }
}

void QKZ_Macroblock::transformResidual(int count, const int16_t* res, bool skipLuminance) {
    const int first = skipLuminance ? 4 : 0, end = count < 12 ? count : 12;
    alignas(64) int16_t pair[128];
    for (int b = first; b < end; b += 2) {
        const int n = b + 1 < end ? 2 : 1;
        std::memcpy(pair, res + 64 * b, size_t(n) * 128);
        transformBlocks(blocks, b, b + n, pair);
    }
    for (int b = first; b < end; ++b) {
        dirtyBlocks = uint16_t(dirtyBlocks | (1u << b));
        blocks[b].last = 63;
    }
    blockCount = count;
}

namespace {

// The prediction of one direction into scratch, as decoding forms it.
void predictOne(QKZ_Macroblock& m, QKZ_YbrImage* scratch, const QKZ_YbrImage* ref, int s, bool average, int stride) {
    const int scale = (s == 0 ? m.coding->fullPelForward : m.coding->fullPelBackward) ? 2 : 1;
    using M = QKZ_Macroblock;
    const int x0 = m.vectors[M::vi(0, s, 0)] * scale, y0 = m.vectors[M::vi(0, s, 1)] * scale;
    if (m.motionType == kMotionField || m.motionType == kMotion16x8) {
        const int x1 = m.vectors[M::vi(1, s, 0)] * scale, y1 = m.vectors[M::vi(1, s, 1)] * scale;
        if (average) {
            m.predictAverage(scratch, ref, x0, y0 >> 1, stride, 0, m.fieldSelect[s], true);
            m.predictAverage(scratch, ref, x1, y1 >> 1, stride, 1, m.fieldSelect[2 + s], true);
        } else {
            m.predict(scratch, ref, x0, y0 >> 1, stride, 0, m.fieldSelect[s], true);
            m.predict(scratch, ref, x1, y1 >> 1, stride, 1, m.fieldSelect[2 + s], true);
        }
    } else if (average) {
        m.predictAverage(scratch, ref, x0, y0, stride, 0, 0, false);
    } else {
        m.predict(scratch, ref, x0, y0, stride, 0, 0, false);
    }
}

}  // namespace

void QKZ_Macroblock::predictForwardResidual(int16_t* res, QKZ_YbrImage* scratch, const QKZ_YbrImage* source,
                                            const QKZ_YbrImage* forward, int stride, bool skipLuminance) {
    if (motionType == kMotionDualPrime) {
        // Dual prime is formed exactly as decoding does: decode the prediction alone.
        const uint8_t savedSkipped = skipped;
        skipped = 1;
        decodeForward(scratch, forward, stride);
        skipped = savedSkipped;
    } else {
        predictOne(*this, scratch, forward, 0, false, stride);
    }
    computeResidual(res, source, scratch, stride, skipLuminance);
}

void QKZ_Macroblock::predictBackwardResidual(int16_t* res, QKZ_YbrImage* scratch, const QKZ_YbrImage* source,
                                             const QKZ_YbrImage* backward, int stride, bool skipLuminance) {
    predictOne(*this, scratch, backward, 1, false, stride);
    computeResidual(res, source, scratch, stride, skipLuminance);
}

void QKZ_Macroblock::predictBidirectionalResidual(int16_t* res, QKZ_YbrImage* scratch, const QKZ_YbrImage* source,
                                                  const QKZ_YbrImage* forward, const QKZ_YbrImage* backward,
                                                  int stride, bool skipLuminance) {
    predictOne(*this, scratch, forward, 0, false, stride);
    predictOne(*this, scratch, backward, 1, true, stride);
    computeResidual(res, source, scratch, stride, skipLuminance);
}
