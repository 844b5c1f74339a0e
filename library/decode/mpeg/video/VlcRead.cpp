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
        uint64_t index = w ? (window << pos) >> (64 - w) : 0;
        const QKZ_HuffmanEntry& e = level->getTable()[index];
        if (e.length > 8) return {kHuffmanError, uint16_t(pos), 0};
        pos += int(e.length);
        if (!e.sub) return {e.value, uint16_t(pos), 0};
        level = e.sub;
    }
}

}  // namespace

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
        first_[i] = {kFlatVlcUnresolved, 0, uint16_t(second.size() / 256 + 1)};
        for (uint64_t j = 0; j < 256; ++j)
            second.push_back(walk(table, (uint64_t(i) << shift_) | (j << (shift_ - 8)), width_ + 8));
    }
    second_ = std::make_unique<QKZ_FlatVlcSlot[]>(second.empty() ? 1 : second.size());
    for (size_t i = 0; i < second.size(); ++i) second_[i] = second[i];
}

QKZ_FlatVlc::~QKZ_FlatVlc() = default;

const QKZ_FlatVlc& QKZ_FlatVlc::dctFirst() {
    static const QKZ_FlatVlc t(DCTfirstHuffman::instance());
    return t;
}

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
