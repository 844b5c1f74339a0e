/*
 * Flattens the linked Huffman tables into plain arrays, so that the decode loops index instead of
 * following pointers. Both constructors try every bit prefix, let walk() decode it as the
 * reader-based decoder would, and store the outcome. QKZ_FlatVlc splits at the source table's own
 * width plus 8 bits, while QKZ_DctVlc splits at 12 plus 4 and packs its first level into words.
 * The static accessors build each table on first call from the matching Huffman instance and then
 * share it read-only.
 */
#include "decode/mpeg/video/VlcRead.h"

#include <vector>

namespace {

// What qkzvlc::decode gives for the bits at the top of window (left-aligned, `valid` bits
// meaningful): the value and the bits consumed, or kFlatVlcUnresolved when a level would
// look past the valid bits.
QKZ_FlatVlcSlot walk(const QKZ_Huffman& table, uint64_t window, int valid) {
    const QKZ_Huffman* level = &table;
    int pos = 0;
    for (;;) {
        int w = int(level->getWidth());
        if (pos + w > valid) return {kFlatVlcUnresolved, 0, 0};
        // A width of 0 needs its own case, since shifting a 64-bit value by 64 is undefined; such
        // a level is read at entry 0.
        uint64_t index = w ? (window << pos) >> (64 - w) : 0;
        const QKZ_HuffmanEntry& e = level->getTable()[index];
        if (e.length > 8) return {kHuffmanError, uint16_t(pos), 0};
        // Advances by the entry's length, not by w: a code shorter than the index leaves its spare
        // bits to whatever follows.
        pos += int(e.length);
        if (!e.sub) return {e.value, uint16_t(pos), 0};
        level = e.sub.get();
    }
}

}  // namespace

// shift_ reads width_, which works because width_ is declared first in the class. The table's
// width must be at least 1, or shift_ would be 64.
QKZ_FlatVlc::QKZ_FlatVlc(const QKZ_Huffman& table) : width_(int(table.getWidth())), shift_(64 - width_) {
    const size_t slots = size_t(1) << width_;
    first_ = std::make_unique<QKZ_FlatVlcSlot[]>(slots);
    std::vector<QKZ_FlatVlcSlot> second;
    for (size_t i = 0; i < slots; ++i) {
        const QKZ_HuffmanEntry& e = table.getTable()[i];
        if (!e.sub) {
            first_[i] = walk(table, uint64_t(i) << shift_, width_);
            continue;
        }
        // Stored plus one so that 0 can mean "no second level". With two blocks present, size 512
        // gives next 3, and lookup() starts at (3 - 1) * 256 = 512.
        first_[i] = {kFlatVlcUnresolved, 0, uint16_t(second.size() / 256 + 1)};
        for (uint64_t j = 0; j < 256; ++j)
            second.push_back(walk(table, (uint64_t(i) << shift_) | (j << (shift_ - 8)), width_ + 8));
    }
    second_ = std::make_unique<QKZ_FlatVlcSlot[]>(second.empty() ? 1 : second.size());
    for (size_t i = 0; i < second.size(); ++i) second_[i] = second[i];
}

QKZ_FlatVlc::~QKZ_FlatVlc() = default;

namespace {

// The special values must be tested before unpacking: escape 7167 would otherwise pass for run 27,
// level 255. An ordinary value such as 770 splits into run 3, level 2.
QKZ_DctVlcSlot dctSlot(const QKZ_FlatVlcSlot& f) {
    if (f.value == kFlatVlcUnresolved) return {0, 0, 0, kDctSlotUnresolved};
    if (f.value == kHuffmanError) return {uint8_t(f.length), 0, 0, kDctSlotError};
    if (f.value == kDctEndOfBlock) return {uint8_t(f.length), 0, 0, kDctSlotEnd};
    if (f.value == kDctEscape) return {uint8_t(f.length), 0, 0, kDctSlotEscape};
    return {uint8_t(f.length), uint8_t(f.value >> 8), uint8_t(f.value & 255), kDctSlotCoefficient};
}

bool sameSlot(const QKZ_DctVlcSlot& a, const QKZ_DctVlcSlot& b) {
    return a.length == b.length && a.run == b.run && a.level == b.level && a.kind == b.kind;
}

}  // namespace

QKZ_DctVlc::QKZ_DctVlc(const QKZ_Huffman& table) {
    constexpr int total = kFirstBits + kSecondBits;
    constexpr size_t extensions = size_t(1) << kSecondBits;
    std::vector<QKZ_DctVlcSlot> deeper(extensions);
    std::vector<QKZ_DctVlcSlot> first(size_t(1) << kFirstBits);
    for (size_t i = 0; i < (size_t(1) << kFirstBits); ++i) {
        // A prefix resolves at the first level when every continuation decodes to the same code
        // within the prefix's own bits.
        bool same = true;
        // A 5-bit code gives the same slot for all 16 extensions and stays in the first level; a
        // 14-bit code differs among them and needs a block.
        for (size_t j = 0; j < extensions; ++j) {
            const uint64_t window = (uint64_t(i) << (64 - kFirstBits)) | (uint64_t(j) << (64 - total));
            deeper[j] = dctSlot(walk(table, window, total));
            if (j > 0 && !sameSlot(deeper[j], deeper[0])) same = false;
        }
        if (same && deeper[0].kind != kDctSlotUnresolved && deeper[0].length <= kFirstBits) {
            first[i] = deeper[0];
            continue;
        }
        // The block number travels in the 8-bit run field, so only blocks 0 to 255 can be
        // addressed; further prefixes are marked unresolved instead of wrapping to a wrong block.
        if ((second_.size() >> kSecondBits) > 255) {
            first[i] = {0, 0, 0, kDctSlotUnresolved};
            continue;
        }
        first[i] = {0, uint8_t(second_.size() >> kSecondBits), 0, kDctSlotDeeper};
        second_.insert(second_.end(), deeper.begin(), deeper.end());
    }
    if (second_.empty()) second_.resize(1);
    for (size_t i = 0; i < first.size(); ++i) {
        const QKZ_DctVlcSlot& f = first[i];
        // Only first-level coefficients count the sign bit. Slots in second_ keep the bare code
        // length, and lookup() takes the 1 off again so that both levels report alike.
        const uint32_t length = f.kind == kDctSlotCoefficient ? f.length + 1u : f.length;
        firstWords_[i] = length | uint32_t(f.run) << 8 | uint32_t(f.level) << 16 | uint32_t(f.kind) << 24;
    }
}

const QKZ_DctVlc& QKZ_DctVlc::table0() {
    static const QKZ_DctVlc t(DCTtbl0Huffman::instance());
    return t;
}

const QKZ_DctVlc& QKZ_DctVlc::table1() {
    static const QKZ_DctVlc t(DCTtbl1Huffman::instance());
    return t;
}

const QKZ_FlatVlc& QKZ_FlatVlc::dctFirst() {
    static const QKZ_FlatVlc t(DCTfirstHuffman::instance());
    return t;
}

// Same source as QKZ_DctVlc::table0(), but these slots keep the value as run * 256 + level, with
// no sign bit counted.
const QKZ_FlatVlc& QKZ_FlatVlc::dctTable0() {
    static const QKZ_FlatVlc t(DCTtbl0Huffman::instance());
    return t;
}

const QKZ_FlatVlc& QKZ_FlatVlc::dctTable1() {
    static const QKZ_FlatVlc t(DCTtbl1Huffman::instance());
    return t;
}

const QKZ_FlatVlc& QKZ_FlatVlc::dcLuminance() {
    static const QKZ_FlatVlc t(DCTLumHuffman::instance());
    return t;
}

const QKZ_FlatVlc& QKZ_FlatVlc::dcChrominance() {
    static const QKZ_FlatVlc t(DCTChromHuffman::instance());
    return t;
}

const QKZ_FlatVlc& QKZ_FlatVlc::macroblockTypeI() {
    static const QKZ_FlatVlc t(MBTypeIHuffman::instance());
    return t;
}

const QKZ_FlatVlc& QKZ_FlatVlc::macroblockTypeP() {
    static const QKZ_FlatVlc t(MBTypePHuffman::instance());
    return t;
}

const QKZ_FlatVlc& QKZ_FlatVlc::macroblockTypeB() {
    static const QKZ_FlatVlc t(MBTypeBHuffman::instance());
    return t;
}

const QKZ_FlatVlc& QKZ_FlatVlc::codedBlockPattern() {
    static const QKZ_FlatVlc t(CBPHuffman::instance());
    return t;
}

const QKZ_FlatVlc& QKZ_FlatVlc::motionCode() {
    static const QKZ_FlatVlc t(MCodeHuffman::instance());
    return t;
}

const QKZ_FlatVlc& QKZ_FlatVlc::dualPrime() {
    static const QKZ_FlatVlc t(DMVHuffman::instance());
    return t;
}
