#include "decode/mpeg/video/Slice.h"

#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/VlcRead.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

#include <cstring>

int qkzReadSliceHeader(QKZ_BSBufferReader& r, QKZ_Slice& slice, int verticalSize) {
    int bits = 0;
    uint32_t position = r.getBits(8);
    bits += 8;
    if (verticalSize > 2800) {
        position += r.getBits(3) * 128;
        bits += 3;
    }
    slice.verticalPosition = position;
    slice.quantiser_scale_code = uint8_t(r.getBits(5));
    bits += 5;
    while (qkzvlc::getBit(r) == 1 && !r.eof) {
        r.getBits(8);
        bits += 9;
    }
    bits += 1;
    return bits;
}

int decodeMBAddrIncrement(QKZ_BSBufferReader& r) {
    // The commonest increment, 1, is the one-bit code 1: taken from the byte in hand, as the
    // table would give it.
    if (__builtin_expect(!r.eof && r.bitPos >= 0 && ((r.curByte >> r.bitPos) & 1u) != 0, 1)) {
        --r.bitPos;
        return 1;
    }
    const MBaddrHuffman& table = MBaddrHuffman::instance();
    int sum = 0;
    for (;;) {
        int32_t v = qkzvlc::decode(table, r);
        if (v >= 1 && v <= 33) return v + sum;
        if (v == kMBAddrStuffing) continue;
        if (v == kMBAddrEscape) {
            sum += 33;
            continue;
        }
        if (v == kMBAddrStartCode) {
            // The byte in hand holds the last of the eight zero bits; go back to its start.
            if (r.ungetByte(int(r.curByte & 0xFF)) == 0) r.bitPos = -1;
            r.eof = false;
            return 0;
        }
        return -1;
    }
}

namespace {

// The record of macroblock index, primed for the layout's reading when it is not yet. Priming
// writes most of a record and the blocks it has to clear, and a skipped run reaches the next
// record after little work, so both are fetched ahead: the record kRecordsAhead on, and the
// blocks to clear of the one kBlocksAhead on (whose record an earlier call fetched).
constexpr int kRecordsAhead = 4;
constexpr int kBlocksAhead = 2;

inline QKZ_Macroblock& touch(QKZ_Macroblock* mbs, int index, int count, const QKZ_MacroblockLayout* layout) {
    QKZ_Macroblock& m = mbs[index];
    if (layout) {
        if (index + kRecordsAhead < count) {
            const char* ahead = reinterpret_cast<const char*>(&mbs[index + kRecordsAhead]);
            for (size_t line = 0; line < sizeof(QKZ_Macroblock); line += 64) __builtin_prefetch(ahead + line, 1);
        }
        if (index + kBlocksAhead < count) {
            const QKZ_Macroblock& next = mbs[index + kBlocksAhead];
            if (next.generation != layout->generation && next.store)
                for (uint32_t d = next.dirtyBlocks; d != 0; d &= d - 1) {
                    const uint8_t* block = next.store + 128 * __builtin_ctz(d);
                    __builtin_prefetch(block, 1);
                    __builtin_prefetch(block + 64, 1);
                }
        }
        if (m.generation != layout->generation) m.prime(*layout, index);
    }
    return m;
}

// The record of macroblock index in a ring of mask + 1 records (small enough to stay in the
// cache: nothing to fetch ahead), primed when it holds another macroblock.
inline QKZ_Macroblock& touchRing(QKZ_Macroblock* mbs, int index, uint32_t mask, const QKZ_MacroblockLayout& layout) {
    QKZ_Macroblock& m = mbs[uint32_t(index) & mask];
    if (m.generation != layout.generation) m.prime(layout, index);
    else if (m.address != index) m.primeAgain(layout, index);
    return m;
}

// A macroblock the address increment skips: no coefficients, the quantiser of the one before
// it, zero motion in a P picture and the motion of the one before it in a B picture.
inline void setUpSkipped(QKZ_Macroblock& m, QKZ_Macroblock* before) {
    m.skipped = 1;
    m.dcPredictor[0] = m.dcPredictor[1] = m.dcPredictor[2] = int16_t(m.dcReset);
    m.predecessor = before;
    m.quantiser_scale_code = before->quantiser_scale_code;
    m.quantiserScale = before->quantiserScale;
    const int codingType = m.coding ? m.coding->codingType : 0;
    if (codingType == QKZ_PICTURE_P) {
        std::memset(m.vectors, 0, sizeof(m.vectors));
    } else if (codingType == QKZ_PICTURE_B) {
        m.copyPredecessorMotion();
    } else {
        qkzWarnings().push(QKZ_ErrorRecord("Error: skipped block in I frame", 0, ""));
    }
}

// A step of `inc` to the next coded macroblock that no picture codes: past skipped macroblocks
// of an intra picture, or (MPEG-2) out of the row the slice began in. Such a step comes from
// damaged data; without the layout's coding nothing is judged.
bool strayStep(const QKZ_MacroblockLayout* layout, int first, int64_t next, int inc, uint32_t across) {
    const QKZ_PictureCoding* coding = layout ? layout->coding : nullptr;
    if (!coding || across == 0) return false;
    if (inc > 1 && coding->codingType == QKZ_PICTURE_I) return true;
    return coding->mpeg2 && next / int64_t(across) != int64_t(first) / int64_t(across);
}

}  // namespace

int QKZ_Slice::parseMacroblocks(QKZ_BSBufferReader& r, QKZ_Macroblock* mbs, int count) {
    if (ringMask != 0 && layout && finished) return parseIntoRing(r, mbs, count);
    firstAddress = -1;
    if (verticalPosition < 1 || verticalPosition > macroblockRows) return -1;
    int inc = decodeMBAddrIncrement(r);
    if (inc == 0) return 0;
    if (inc < 0) return -1;
    int64_t first = int64_t(verticalPosition - 1) * macroblocksPerRow + inc - 1;
    if (first >= count) return -1;
    int addr = int(first);
    firstAddress = addr;
    QKZ_Macroblock* last = &touch(mbs, addr, count, layout);
    last->skipped = 0;
    last->dcPredictor[0] = last->dcPredictor[1] = last->dcPredictor[2] = int16_t(last->dcReset);
    last->quantiser_scale_code = quantiser_scale_code;
    last->quantiserScale = last->qscaleTable[quantiser_scale_code & 31];
    last->predecessor = last;
    if (last->parse(r)) return -1;
    if (finished) finished(finishedContext, addr);
    for (;;) {
        inc = decodeMBAddrIncrement(r);
        if (inc == 0) return addr;
        if (inc < 0) return -1;
        int64_t next = int64_t(addr) + inc;
        if (next >= count || strayStep(layout, firstAddress, next, inc, macroblocksPerRow)) return -1;
        QKZ_Macroblock* handled = last;
        for (int a = int(next) - 1; a > addr; --a) {
            QKZ_Macroblock& m = touch(mbs, a, count, layout);
            setUpSkipped(m, handled);
            handled = &m;
        }
        if (finished)
            for (int a = addr + 1; a < int(next); ++a) finished(finishedContext, a);
        QKZ_Macroblock* coded = &touch(mbs, int(next), count, layout);
        coded->skipped = 0;
        coded->predecessor = handled;
        if (handled != coded) std::memcpy(coded->dcPredictor, handled->dcPredictor, sizeof(coded->dcPredictor));
        if (coded->parse(r)) return -1;
        if (finished) finished(finishedContext, int(next));
        last = coded;
        addr = int(next);
    }
}

int QKZ_Slice::parseIntoRing(QKZ_BSBufferReader& r, QKZ_Macroblock* mbs, int count) {
    // parseMacroblocks with the records in a ring. A skipped run is set up in address order,
    // each one finished at once: each copies the motion of the one before it, which a run
    // shares with the coded macroblock in front of it, as the other order gives it.
    firstAddress = -1;
    if (verticalPosition < 1 || verticalPosition > macroblockRows) return -1;
    int inc = decodeMBAddrIncrement(r);
    if (inc == 0) return 0;
    if (inc < 0) return -1;
    int64_t first = int64_t(verticalPosition - 1) * macroblocksPerRow + inc - 1;
    if (first >= count) return -1;
    int addr = int(first);
    firstAddress = addr;
    QKZ_Macroblock* last = &touchRing(mbs, addr, ringMask, *layout);
    last->skipped = 0;
    last->dcPredictor[0] = last->dcPredictor[1] = last->dcPredictor[2] = int16_t(last->dcReset);
    last->quantiser_scale_code = quantiser_scale_code;
    last->quantiserScale = last->qscaleTable[quantiser_scale_code & 31];
    last->predecessor = last;
    if (last->parse(r)) return -1;
    finished(finishedContext, addr);
    for (;;) {
        inc = decodeMBAddrIncrement(r);
        if (inc == 0) return addr;
        if (inc < 0) return -1;
        int64_t next = int64_t(addr) + inc;
        if (next >= count || strayStep(layout, firstAddress, next, inc, macroblocksPerRow)) return -1;
        QKZ_Macroblock* handled = last;
        for (int a = addr + 1; a < int(next); ++a) {
            QKZ_Macroblock& m = touchRing(mbs, a, ringMask, *layout);
            setUpSkipped(m, handled);
            finished(finishedContext, a);
            handled = &m;
        }
        QKZ_Macroblock* coded = &touchRing(mbs, int(next), ringMask, *layout);
        coded->skipped = 0;
        coded->predecessor = handled;
        if (handled != coded) std::memcpy(coded->dcPredictor, handled->dcPredictor, sizeof(coded->dcPredictor));
        if (coded->parse(r)) return -1;
        finished(finishedContext, int(next));
        last = coded;
        addr = int(next);
    }
}

int QKZ_Slice::writeHeader(QKZ_BSBufferWriter& w, int verticalSize) const {
    int bits = w.alignByte();
    w.putStartCode(int(verticalSize > 2800 ? (verticalPosition & 127) : (verticalPosition & 0xFF)));
    bits += 32;
    if (verticalSize > 2800) {
        w.putBits(3, (verticalPosition >> 7) & 7);
        bits += 3;
    }
    w.putBits(5, quantiser_scale_code);
    w.putBits(1, 0);
    return bits + 6;
}

int writeMBAddrIncrement(QKZ_BSBufferWriter& w, int increment) {
    if (increment < 1) return 0;
    int e = increment / 33;
    int r = increment % 33;
    if (r == 0) {
        e -= 1;
        r = 33;
    }
    const MBaddrHuffman& table = MBaddrHuffman::instance();
    int bits = 0;
    for (int i = 0; i < e; ++i) bits += table.encode(w, kMBAddrEscape);
    bits += table.encode(w, r);
    return bits;
}

int qkzWriteZeroMVMacroblock(QKZ_BSBufferWriter& w, int codingType, bool backward, bool forward,
                             bool writeMotionType) {
    int bits = 0;
    bool b = codingType == QKZ_PICTURE_B;
    if (b) {
        uint32_t t = !backward ? kMBForward : forward ? (kMBForward | kMBBackward) : kMBBackward;
        bits += MBTypeBHuffman::instance().encode(w, int32_t(t));
    } else {
        bits += MBTypePHuffman::instance().encode(w, int32_t(kMBForward));
    }
    if (writeMotionType) {
        w.putBits(2, kMotionFrame);
        bits += 2;
    }
    int pairs = 1;
    if (b) pairs = ((forward || !backward) ? 1 : 0) + (backward ? 1 : 0);
    const MCodeHuffman& mcode = MCodeHuffman::instance();
    for (int i = 0; i < pairs; ++i) {
        bits += mcode.encode(w, 0);
        bits += mcode.encode(w, 0);
    }
    return bits;
}
