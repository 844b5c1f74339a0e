#include "decode/mpeg/video/DcBlocks.h"

#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/PictureCodes.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/VlcRead.h"
#include "kernel/BitStream.h"

#include <cstdint>

namespace qkz_dcblocks {

// The codes of a coefficient table that lie whole in the next 14 bits, passed over together:
// for each 14-bit pattern, the bits of the run of first-level coefficient codes (sign bits
// included) that it begins with, up to and with an end-of-block code, the scan positions they
// advance by, and whether the block ends there. A prefix code's first whole code within the 14
// bits is the stream's whatever follows, so each entry holds for every continuation. Entry:
// bits in 0..3 (0: the first code does not lie whole in the 14 bits, or is not a first-level
// coefficient or end of block), the end in bit 4, the positions in bits 8..15.
class RunTable {
public:
    static constexpr int kBits = 14;

    explicit RunTable(const QKZ_DctVlc& table) {
        for (uint32_t i = 0; i < (1u << kBits); ++i) {
            int used = 0, positions = 0;
            bool ended = false;
            while (!ended) {
                const uint64_t rest = (uint64_t(i) << (64 - kBits)) << used;
                const uint32_t w = table.firstWord(rest);
                const int length = int(w & 0xFF);
                const bool coefficient = w < QKZ_DctVlc::kFirstWordOther;
                const bool end = (w >> 24) == kDctSlotEnd;
                if ((!coefficient && !end) || length == 0 || used + length > kBits) break;
                used += length;
                if (end) ended = true;
                else positions += int((w >> 8) & 0xFF) + 1;
            }
            entries_[i] = uint16_t(used | (ended ? 16 : 0) | positions << 8);
        }
    }
    uint16_t at(uint64_t bits) const { return entries_[bits >> (64 - kBits)]; }

    static const RunTable& table0() {
        static const RunTable t(QKZ_DctVlc::table0());
        return t;
    }
    static const RunTable& table1() {
        static const RunTable t(QKZ_DctVlc::table1());
        return t;
    }

private:
    uint16_t entries_[1u << kBits];
};

// Passes over a block's run/level codes after scan position k, through its end-of-block code:
// true with k its last position, false (k unchanged) when the window runs short, a code is not
// in the table or the positions run past 63. Positions only grow, so a block that runs past 63
// anywhere is past it at its end, where it is tested once.
//
// The cache's fields stay in registers. Away from the window's end every round fills the
// register from the next 8 bytes, after which all its 64 bits are the stream's (those past n
// are the next bytes' first bits): up to four runs of codes of the RunTable (14 bits each at
// most, 56 in all) are passed over from one fill. Any other code is read from a fresh fill (at least 32
// bits held, enough for a code of 16 bits and its sign or for an escape with its 18 or 22
// bits). Near the window's end the cache's own ensure() holds the bits (zeros past n) and one
// code is read a round.
template <bool Mpeg2>
inline bool passCoefficients(QKZ_BitCache& c, const QKZ_DctVlc& table, const RunTable& runs, int& k) {
    uint64_t bits = c.bits;
    int n = c.n;
    const uint8_t* ahead = c.next;
    const uint8_t* const lastLoad = c.lastLoad;
    int pos = k;
    auto pass = [&](int length) {
        bits <<= length;
        n -= length;
    };
    constexpr uint32_t kOther = QKZ_DctVlc::kFirstWordOther;
    for (;;) {
        uint32_t w;
        if (__builtin_expect(ahead <= lastLoad, 1)) {
            bits |= QKZ_BitCache::load64(ahead) >> n;
            const int take = (63 - n) >> 3;
            ahead += take;
            n += take * 8;
            uint32_t e = runs.at(bits);
            if (__builtin_expect((e & 15) != 0, 1)) {
                bool ended = false;
                for (int round = 0; round < 4 && (e & 15) != 0; ++round) {
                    pass(int(e & 15));
                    pos += int(e >> 8);
                    if (e & 16) {
                        ended = true;
                        break;
                    }
                    e = runs.at(bits);
                }
                if (ended) break;
                continue;
            }
            w = table.firstWord(bits);
        } else {
            c.bits = bits;
            c.n = n;
            c.next = ahead;
            if (!c.ensure()) return false;
            bits = c.bits;
            n = c.n;
            ahead = c.next;
            w = table.firstWord(bits);
        }
        if (w < kOther) {
            // A coefficient of the first level: its code and sign bit in one shift.
            pass(int(w & 0xFF));
            pos += int((w >> 8) & 0xFF) + 1;
            continue;
        }
        if ((w >> 24) == kDctSlotEnd) {
            pass(int(w & 0xFF));
            break;
        }
        const QKZ_DctVlcSlot s = table.lookup(bits);
        if (s.kind == kDctSlotCoefficient) {
            pass(s.length + 1);
            pos += s.run + 1;
            continue;
        }
        if (s.kind == kDctSlotEnd) {
            pass(s.length);
            break;
        }
        if (s.kind != kDctSlotEscape) return false;
        pass(s.length);
        // The run: the escape's next 6 bits; then 12 bits of level (MPEG-2), or 8, and 8 more
        // after 0 or 128 (MPEG-1).
        pos += int(bits >> 58) + 1;
        if constexpr (Mpeg2) {
            pass(18);
        } else {
            const uint32_t b = uint32_t((bits << 6) >> 56);
            pass(b == 0 || b == 128 ? 22 : 14);
        }
    }
    c.bits = bits;
    c.n = n;
    c.next = ahead;
    if (pos > 63) return false;
    k = pos;
    return true;
}

inline int16_t saturate(int32_t v) { return int16_t(v < -2048 ? -2048 : v > 2047 ? 2047 : v); }

// A non-intra level dequantised with wq (its weight times the quantiser scale), as the full
// reading does: the magnitude rounded toward zero, MPEG-1's oddification, the sign put back,
// saturation.
template <bool Mpeg2>
inline int16_t dequantiseNonIntra(int32_t level, int32_t wq) {
    const int32_t sign = level >> 31;
    const int32_t a = (level ^ sign) - sign;
    int32_t m = ((2 * a + 1) * wq) >> 5;
    if constexpr (!Mpeg2) {
        m -= (m & 1) ^ 1;
        m += m < 0;
    }
    return saturate((m ^ sign) - sign);
}

// The blocks' reads write each coded block's first coefficient straight into the record (its
// other coefficients are never written, so the store stays zero past it) and gather the last
// positions; the caller writes those and puts the record back as it was when a read fails.
template <bool Mpeg2>
bool readNonIntra(QKZ_Macroblock& mb, QKZ_BitCache& c, int* last) {
    const QKZ_FlatVlc& firstTable = QKZ_FlatVlc::dctFirst();
    const QKZ_DctVlc& rest = QKZ_DctVlc::table0();
    const RunTable& restRuns = RunTable::table0();
    const int32_t wq = int32_t(mb.nonIntraMatrix[mb.scan[0]]) * mb.quantiserScale;
    const int first = mb.scan[0];
    for (int b = 0; b < mb.blockCount; ++b) {
        if (!mb.blockCoded[b]) continue;
        if (!c.topUp()) return false;
        const QKZ_FlatVlcSlot& s = firstTable.lookup(c.bits);
        const int32_t v = s.value;
        if (v == kFlatVlcUnresolved || v == kHuffmanError) return false;
        c.skip(s.length);
        int32_t run = 0, level = 0;
        if (v != kDctEscape) {
            run = v >> 8;
            level = v & 255;
            if (c.getBit()) level = -level;
        } else {
            readEscapeCached(c, Mpeg2, run, level);
        }
        if (run > 63) return false;
        mb.blocks[b].coefficients[first] =
            run == 0 && level != 0 ? dequantiseNonIntra<Mpeg2>(int32_t(int16_t(level)), wq) : int16_t(0);
        int k = run;
        if (!passCoefficients<Mpeg2>(c, rest, restRuns, k)) return false;
        last[b] = k;
    }
    mb.dcPredictor[0] = mb.dcPredictor[1] = mb.dcPredictor[2] = int16_t(mb.dcReset);
    return true;
}

template <bool Mpeg2>
bool readIntra(QKZ_Macroblock& mb, QKZ_BitCache& c, int* last) {
    const bool one = mb.coding->intraVlcFormat;
    const QKZ_DctVlc& table = one ? QKZ_DctVlc::table1() : QKZ_DctVlc::table0();
    const RunTable& runs = one ? RunTable::table1() : RunTable::table0();
    const QKZ_FlatVlc& lum = QKZ_FlatVlc::dcLuminance();
    const QKZ_FlatVlc& chrom = QKZ_FlatVlc::dcChrominance();
    for (int b = 0; b < mb.blockCount; ++b) {
        if (!c.topUp()) return false;
        const QKZ_FlatVlcSlot& s = (b < 4 ? lum : chrom).lookup(c.bits);
        const int32_t size = s.value;
        if (size == kFlatVlcUnresolved || size == kHuffmanError || size >= 12) return false;
        c.skip(s.length);
        int32_t diff = 0;
        if (size != 0) {
            const int32_t bits = int32_t(c.get(size));
            diff = (bits & (1 << (size - 1))) ? bits : bits - (1 << size) + 1;
        }
        int k = 0;
        if (!passCoefficients<Mpeg2>(c, table, runs, k)) return false;
        last[b] = k;
        const int ci = b < 4 ? 0 : (b & 1) ? 2 : 1;
        const int32_t dc = diff + mb.dcPredictor[ci];
        mb.dcPredictor[ci] = int16_t(dc);
        mb.blocks[b].coefficients[0] = int16_t(dc << mb.dcShift);
    }
    return true;
}

// A record whose blocks may hold values besides a first coefficient (a macroblock read again
// after a failure) is left to the full reading, which keeps such values as it finds them.
template <bool Mpeg2>
bool readBlocks(QKZ_Macroblock& mb, QKZ_BSBufferReader& r) {
    if (mb.escapeReader != (Mpeg2 ? readRunLevelMPEG2 : readRunLevelMPEG1) || mb.dirtyBlocks != 0) return false;
    const bool intra = (mb.type & kMBIntra) != 0;
    QKZ_BitCache c;
    if (!c.open(r)) return false;
    int last[12];
    int16_t predictor[3];
    for (int i = 0; i < 3; ++i) predictor[i] = mb.dcPredictor[i];
    if (!(intra ? readIntra<Mpeg2>(mb, c, last) : readNonIntra<Mpeg2>(mb, c, last))) {
        for (int i = 0; i < 3; ++i) mb.dcPredictor[i] = predictor[i];
        return false;
    }
    c.close(r);
    for (int b = 0; b < mb.blockCount; ++b) {
        if (intra || mb.blockCoded[b]) mb.blocks[b].last = last[b];
    }
    return true;
}

}  // namespace qkz_dcblocks

bool qkzReadDcBlocks(QKZ_Macroblock& mb, QKZ_BSBufferReader& reader) {
    const QKZ_PictureCoding* coding = mb.coding;
    if (!coding || mb.blockCount > 12) return false;
    const int type = coding->codingType;
    if ((type == QKZ_PICTURE_I || type == QKZ_PICTURE_P || type == QKZ_PICTURE_B) &&
        (coding->mpeg2 ? qkz_dcblocks::readBlocks<true>(mb, reader) : qkz_dcblocks::readBlocks<false>(mb, reader)))
        return true;
    // The record as the full reading expects it: a block that is not dirty holds zeros (its
    // first coefficient may be this reading's or an earlier picture's).
    for (int b = 0; b < mb.blockCount; ++b) {
        if (!((mb.dirtyBlocks >> b) & 1)) mb.blocks[b].coefficients[0] = 0;
    }
    return false;
}
