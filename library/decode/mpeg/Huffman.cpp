/*
 * Builds lookup tables for variable-length codes and uses them in both directions. setCodes enters
 * each code into a tree of tables for decoding, then sorts the list by value for encoding. decode
 * and decodeShort walk the tree from the reader's next bits, and encode looks the value up and
 * writes its code. setCodes must run before either direction is used.
 */
#include "decode/mpeg/Huffman.h"

#include "kernel/BitStream.h"

#include <algorithm>

QKZ_HuffmanCode::QKZ_HuffmanCode(const char* bits, int32_t v) : value(v) {
    for (const char* p = bits; *p; ++p) {
        if (*p == ' ') continue;
        // Leading zeros survive only through length: "0001 01" becomes code 5 with length 6.
        code = (code << 1) | (*p == '1' ? 1u : 0u);
        ++length;
    }
}

QKZ_HuffmanCode::QKZ_HuffmanCode(const char* bits, const char* valueBits) : QKZ_HuffmanCode(bits, 0) {
    int32_t v = 0;
    for (const char* p = valueBits; *p; ++p) {
        if (*p == ' ') continue;
        v = (v << 1) | (*p == '1' ? 1 : 0);
    }
    value = v;
}

QKZ_Huffman::QKZ_Huffman(uint32_t w, const char* n) : width(w), table(std::make_unique<QKZ_HuffmanEntry[]>(size_t(1) << w)),
      name(n ? n : "No Name") {}

QKZ_Huffman::~QKZ_Huffman() = default;

void QKZ_Huffman::setCodes(QKZ_HuffmanCode* list, int count) {
    // Only the pointer is kept and the list is sorted in place below, so the caller's array must
    // outlive this object and keep its order.
    codes = list;
    codeCount = count;
    for (int i = 0; i < count; ++i) addCode(list[i].code, list[i].length, list[i].value);
    std::sort(list, list + count, [](const QKZ_HuffmanCode& a, const QKZ_HuffmanCode& b) { return a.value < b.value; });
    dense.reset();
    denseFirst = 0;
    denseCount = 0;
    if (count <= 0) return;
    // Computed in 64 bits because the values may lie far apart. Values from -3 to 4 give a span of
    // 8, and value -1 lands in slot 2.
    const int64_t span = int64_t(list[count - 1].value) - list[0].value + 1;
    if (span > kHuffmanDenseSpan) return;
    for (int i = 1; i < count; ++i)
        if (list[i].value == list[i - 1].value) return;  // the search decides between equal values
    dense.reset(new QKZ_HuffmanCodeSlot[size_t(span)]);
    for (int i = 0; i < count; ++i) {
        QKZ_HuffmanCodeSlot& slot = dense[size_t(int64_t(list[i].value) - list[0].value)];
        slot.code = list[i].code;
        slot.length = int32_t(list[i].length);
    }
    denseFirst = list[0].value;
    denseCount = uint32_t(span);
}

void QKZ_Huffman::addCode(uint32_t code, uint32_t length, int32_t value) {
    // A code longer than this table continues in a sub-table. With width 8, a 10-bit code uses its
    // top 8 bits as the index here and its last 2 bits below. The first long code under a prefix
    // fixes the sub-table's width.
    if (length > width) {
        uint32_t restLength = length - width;
        uint32_t prefix = code >> restLength;
        QKZ_HuffmanEntry& slot = table[prefix];
        if (!slot.sub) slot.sub = std::make_unique<QKZ_Huffman>(restLength, "No Name");
        slot.length = width;
        slot.sub->addCode(code & qkz_bits::lowMask(int(restLength)), restLength, value);
        return;
    }
    // A shorter code fills every entry that starts with it: in a table of width 4, code 01 takes
    // entries 4 to 7.
    uint32_t first = code << (width - length);
    uint32_t n = 1u << (width - length);
    for (uint32_t i = 0; i < n; ++i) {
        table[first + i].length = length;
        table[first + i].value = value;
    }
}

int32_t QKZ_Huffman::decode(QKZ_BSBufferReader& reader) const {
    const QKZ_Huffman* level = this;
    for (;;) {
        if (reader.eof) return kHuffmanError;
        const QKZ_HuffmanEntry& e = level->table[reader.peekBits(int(level->width))];
        // Only the code's own length is consumed, although width bits were peeked.
        if (e.length) reader.skipBits(e.length);
        if (!e.sub) return e.value;
        level = e.sub.get();
    }
}

int32_t QKZ_Huffman::decodeShort(QKZ_BSBufferReader& reader) const {
    const QKZ_Huffman* level = this;
    for (;;) {
        if (reader.eof) return kHuffmanError;
        const QKZ_HuffmanEntry& e = level->table[reader.peekBits(int(level->width))];
        // A step of more than 8 bits is refused before it is consumed; bits of earlier levels stay
        // consumed.
        if (e.length > 8) return kHuffmanError;
        if (e.length) reader.skipShortBits(int(e.length));
        if (!e.sub) return e.value;
        level = e.sub.get();
    }
}

// Binary search that relies on the order by value made in setCodes. When the value is absent, code
// and length are left untouched.
int QKZ_Huffman::searchCode(int32_t value, uint32_t& code, uint32_t& length) const {
    int lo = 0, hi = codeCount - 1;
    while (lo <= hi) {
        int mid = (lo + hi) >> 1;
        int32_t v = codes[mid].value;
        if (v == value) {
            code = codes[mid].code;
            length = codes[mid].length;
            return 0;
        }
        if (v < value) lo = mid + 1;
        else hi = mid - 1;
    }
    return -1;
}

int QKZ_Huffman::encode(QKZ_BSBufferWriter& writer, int32_t value) const {
    uint32_t code = 0, length = 0;
    // An unknown value returns -1 before anything is written.
    if (findCode(value, code, length) != 0) return -1;
    writer.putBits(int(length), code);
    return int(length);
}
