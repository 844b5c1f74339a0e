#include "decode/mpeg/Huffman.h"

#include "kernel/BitStream.h"

#include <algorithm>

QKZ_HuffmanCode::QKZ_HuffmanCode(const char* bits, int32_t v) : value(v) {
    for (const char* p = bits; *p; ++p) {
        if (*p == ' ') continue;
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

QKZ_Huffman::QKZ_Huffman(uint32_t w, const char* n) : width(w), table(new QKZ_HuffmanEntry[size_t(1) << w]), name(n ? n : "No Name") {}

QKZ_Huffman::~QKZ_Huffman() {
    size_t slots = size_t(1) << width;
    for (size_t i = 0; i < slots; ++i) delete table[i].sub;
    delete[] table;
}

void QKZ_Huffman::setCodes(QKZ_HuffmanCode* list, int count) {
    codes = list;
    codeCount = count;
    for (int i = 0; i < count; ++i) addCode(list[i].code, list[i].length, list[i].value);
    std::sort(list, list + count, [](const QKZ_HuffmanCode& a, const QKZ_HuffmanCode& b) { return a.value < b.value; });
    dense.reset();
    denseFirst = 0;
    denseCount = 0;
    if (count <= 0) return;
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
    if (length > width) {
        uint32_t restLength = length - width;
        uint32_t prefix = code >> restLength;
        QKZ_HuffmanEntry& slot = table[prefix];
        if (!slot.sub) slot.sub = new QKZ_Huffman(restLength, "No Name");
        slot.length = width;
        slot.sub->addCode(code & qkz_bits::lowMask(int(restLength)), restLength, value);
        return;
    }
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
        if (e.length) reader.skipBits(e.length);
        if (!e.sub) return e.value;
        level = e.sub;
    }
}

int32_t QKZ_Huffman::decodeShort(QKZ_BSBufferReader& reader) const {
    const QKZ_Huffman* level = this;
    for (;;) {
        if (reader.eof) return kHuffmanError;
        const QKZ_HuffmanEntry& e = level->table[reader.peekBits(int(level->width))];
        if (e.length > 8) return kHuffmanError;
        if (e.length) reader.skipShortBits(int(e.length));
        if (!e.sub) return e.value;
        level = e.sub;
    }
}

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
    if (findCode(value, code, length) != 0) return -1;
    writer.putBits(int(length), code);
    return int(length);
}

// ---------------------------------------------------------------------------------------------
// The video tables (ISO/IEC 13818-2 Annex B).

namespace {

QKZ_HuffmanCode mbAddrCodes[] = {
    {"1", 1},             {"011", 2},           {"010", 3},           {"0011", 4},
    {"0010", 5},          {"0001 1", 6},        {"0001 0", 7},        {"0000 111", 8},
    {"0000 110", 9},      {"0000 1011", 10},    {"0000 1010", 11},    {"0000 1001", 12},
    {"0000 1000", 13},    {"0000 0111", 14},    {"0000 0110", 15},    {"0000 0101 11", 16},
    {"0000 0101 10", 17}, {"0000 0101 01", 18}, {"0000 0101 00", 19}, {"0000 0100 11", 20},
    {"0000 0100 10", 21}, {"0000 0100 011", 22}, {"0000 0100 010", 23}, {"0000 0100 001", 24},
    {"0000 0100 000", 25}, {"0000 0011 111", 26}, {"0000 0011 110", 27}, {"0000 0011 101", 28},
    {"0000 0011 100", 29}, {"0000 0011 011", 30}, {"0000 0011 010", 31}, {"0000 0011 001", 32},
    {"0000 0011 000", 33}, {"0000 0001 111", kMBAddrStuffing}, {"0000 0001 000", kMBAddrEscape},
    {"0000 0000", kMBAddrStartCode},
};

QKZ_HuffmanCode mbTypeICodes[] = {
    {"1", "000010"},
    {"01", "100010"},
};

QKZ_HuffmanCode mbTypePCodes[] = {
    {"1", "010100"},      {"01", "000100"},     {"001", "010000"},    {"0001 1", "000010"},
    {"0001 0", "110100"}, {"0000 1", "100100"}, {"0000 01", "100010"},
};

QKZ_HuffmanCode mbTypeBCodes[] = {
    {"10", "011000"},      {"11", "011100"},      {"010", "001000"},     {"011", "001100"},
    {"0010", "010000"},    {"0011", "010100"},    {"0001 1", "000010"},  {"0001 0", "111100"},
    {"0000 11", "110100"}, {"0000 10", "101100"}, {"0000 01", "100010"},
};

QKZ_HuffmanCode cbpCodes[] = {
    {"111", 60},         {"1101", 4},         {"1100", 8},         {"1011", 16},
    {"1010", 32},        {"1001 1", 12},      {"1001 0", 48},      {"1000 1", 20},
    {"1000 0", 40},      {"0111 1", 28},      {"0111 0", 44},      {"0110 1", 52},
    {"0110 0", 56},      {"0101 1", 1},       {"0101 0", 61},      {"0100 1", 2},
    {"0100 0", 62},      {"0011 11", 24},     {"0011 10", 36},     {"0011 01", 3},
    {"0011 00", 63},     {"0010 111", 5},     {"0010 110", 9},     {"0010 101", 17},
    {"0010 100", 33},    {"0010 011", 6},     {"0010 010", 10},    {"0010 001", 18},
    {"0010 000", 34},    {"0001 1111", 7},    {"0001 1110", 11},   {"0001 1101", 19},
    {"0001 1100", 35},   {"0001 1011", 13},   {"0001 1010", 49},   {"0001 1001", 21},
    {"0001 1000", 41},   {"0001 0111", 14},   {"0001 0110", 50},   {"0001 0101", 22},
    {"0001 0100", 42},   {"0001 0011", 15},   {"0001 0010", 51},   {"0001 0001", 23},
    {"0001 0000", 43},   {"0000 1111", 25},   {"0000 1110", 37},   {"0000 1101", 26},
    {"0000 1100", 38},   {"0000 1011", 29},   {"0000 1010", 45},   {"0000 1001", 53},
    {"0000 1000", 57},   {"0000 0111", 30},   {"0000 0110", 46},   {"0000 0101", 54},
    {"0000 0100", 58},   {"0000 0011 1", 31}, {"0000 0011 0", 47}, {"0000 0010 1", 55},
    {"0000 0010 0", 59}, {"0000 0001 1", 27}, {"0000 0001 0", 39}, {"0000 0000 1", 0},
};

QKZ_HuffmanCode mcodeCodes[] = {
    {"0000 0011 001", -16}, {"0000 0011 011", -15}, {"0000 0011 101", -14}, {"0000 0011 111", -13},
    {"0000 0100 001", -12}, {"0000 0100 011", -11}, {"0000 0100 11", -10},  {"0000 0101 01", -9},
    {"0000 0101 11", -8},   {"0000 0111", -7},      {"0000 1001", -6},      {"0000 1011", -5},
    {"0000 111", -4},       {"0001 1", -3},         {"0011", -2},           {"011", -1},
    {"1", 0},               {"010", 1},             {"0010", 2},            {"0001 0", 3},
    {"0000 110", 4},        {"0000 1010", 5},       {"0000 1000", 6},       {"0000 0110", 7},
    {"0000 0101 10", 8},    {"0000 0101 00", 9},    {"0000 0100 10", 10},   {"0000 0100 010", 11},
    {"0000 0100 000", 12},  {"0000 0011 110", 13},  {"0000 0011 100", 14},  {"0000 0011 010", 15},
    {"0000 0011 000", 16},
};

QKZ_HuffmanCode dmvCodes[] = {
    {"11", -1},
    {"0", 0},
    {"10", 1},
};

QKZ_HuffmanCode dcLumCodes[] = {
    {"100", 0},        {"00", 1},          {"01", 2},           {"101", 3},
    {"110", 4},        {"1110", 5},        {"1111 0", 6},       {"1111 10", 7},
    {"1111 110", 8},   {"1111 1110", 9},   {"1111 1111 0", 10}, {"1111 1111 1", 11},
};

QKZ_HuffmanCode dcChromCodes[] = {
    {"00", 0},          {"01", 1},           {"10", 2},            {"110", 3},
    {"1110", 4},        {"1111 0", 5},       {"1111 10", 6},       {"1111 110", 7},
    {"1111 1110", 8},   {"1111 1111 0", 9},  {"1111 1111 10", 10}, {"1111 1111 11", 11},
};

QKZ_HuffmanCode dctFirstCodes[] = {
    {"1", 1},  // run 0 level 1
    {"0100", 2},  // run 0 level 2
    {"0010 1", 3},  // run 0 level 3
    {"0000 110", 4},  // run 0 level 4
    {"0010 0110", 5},  // run 0 level 5
    {"0010 0001", 6},  // run 0 level 6
    {"0000 0010 10", 7},  // run 0 level 7
    {"0000 0001 1101", 8},  // run 0 level 8
    {"0000 0001 1000", 9},  // run 0 level 9
    {"0000 0001 0011", 10},  // run 0 level 10
    {"0000 0001 0000", 11},  // run 0 level 11
    {"0000 0000 1101 0", 12},  // run 0 level 12
    {"0000 0000 1100 1", 13},  // run 0 level 13
    {"0000 0000 1100 0", 14},  // run 0 level 14
    {"0000 0000 1011 1", 15},  // run 0 level 15
    {"0000 0000 0111 11", 16},  // run 0 level 16
    {"0000 0000 0111 10", 17},  // run 0 level 17
    {"0000 0000 0111 01", 18},  // run 0 level 18
    {"0000 0000 0111 00", 19},  // run 0 level 19
    {"0000 0000 0110 11", 20},  // run 0 level 20
    {"0000 0000 0110 10", 21},  // run 0 level 21
    {"0000 0000 0110 01", 22},  // run 0 level 22
    {"0000 0000 0110 00", 23},  // run 0 level 23
    {"0000 0000 0101 11", 24},  // run 0 level 24
    {"0000 0000 0101 10", 25},  // run 0 level 25
    {"0000 0000 0101 01", 26},  // run 0 level 26
    {"0000 0000 0101 00", 27},  // run 0 level 27
    {"0000 0000 0100 11", 28},  // run 0 level 28
    {"0000 0000 0100 10", 29},  // run 0 level 29
    {"0000 0000 0100 01", 30},  // run 0 level 30
    {"0000 0000 0100 00", 31},  // run 0 level 31
    {"0000 0000 0011 000", 32},  // run 0 level 32
    {"0000 0000 0010 111", 33},  // run 0 level 33
    {"0000 0000 0010 110", 34},  // run 0 level 34
    {"0000 0000 0010 101", 35},  // run 0 level 35
    {"0000 0000 0010 100", 36},  // run 0 level 36
    {"0000 0000 0010 011", 37},  // run 0 level 37
    {"0000 0000 0010 010", 38},  // run 0 level 38
    {"0000 0000 0010 001", 39},  // run 0 level 39
    {"0000 0000 0010 000", 40},  // run 0 level 40
    {"011", 257},  // run 1 level 1
    {"0001 10", 258},  // run 1 level 2
    {"0010 0101", 259},  // run 1 level 3
    {"0000 0011 00", 260},  // run 1 level 4
    {"0000 0001 1011", 261},  // run 1 level 5
    {"0000 0000 1011 0", 262},  // run 1 level 6
    {"0000 0000 1010 1", 263},  // run 1 level 7
    {"0000 0000 0011 111", 264},  // run 1 level 8
    {"0000 0000 0011 110", 265},  // run 1 level 9
    {"0000 0000 0011 101", 266},  // run 1 level 10
    {"0000 0000 0011 100", 267},  // run 1 level 11
    {"0000 0000 0011 011", 268},  // run 1 level 12
    {"0000 0000 0011 010", 269},  // run 1 level 13
    {"0000 0000 0011 001", 270},  // run 1 level 14
    {"0000 0000 0001 0011", 271},  // run 1 level 15
    {"0000 0000 0001 0010", 272},  // run 1 level 16
    {"0000 0000 0001 0001", 273},  // run 1 level 17
    {"0000 0000 0001 0000", 274},  // run 1 level 18
    {"0101", 513},  // run 2 level 1
    {"0000 100", 514},  // run 2 level 2
    {"0000 0010 11", 515},  // run 2 level 3
    {"0000 0001 0100", 516},  // run 2 level 4
    {"0000 0000 1010 0", 517},  // run 2 level 5
    {"0011 1", 769},  // run 3 level 1
    {"0010 0100", 770},  // run 3 level 2
    {"0000 0001 1100", 771},  // run 3 level 3
    {"0000 0000 1001 1", 772},  // run 3 level 4
    {"0011 0", 1025},  // run 4 level 1
    {"0000 0011 11", 1026},  // run 4 level 2
    {"0000 0001 0010", 1027},  // run 4 level 3
    {"0001 11", 1281},  // run 5 level 1
    {"0000 0010 01", 1282},  // run 5 level 2
    {"0000 0000 1001 0", 1283},  // run 5 level 3
    {"0001 01", 1537},  // run 6 level 1
    {"0000 0001 1110", 1538},  // run 6 level 2
    {"0000 0000 0001 0100", 1539},  // run 6 level 3
    {"0001 00", 1793},  // run 7 level 1
    {"0000 0001 0101", 1794},  // run 7 level 2
    {"0000 111", 2049},  // run 8 level 1
    {"0000 0001 0001", 2050},  // run 8 level 2
    {"0000 101", 2305},  // run 9 level 1
    {"0000 0000 1000 1", 2306},  // run 9 level 2
    {"0010 0111", 2561},  // run 10 level 1
    {"0000 0000 1000 0", 2562},  // run 10 level 2
    {"0010 0011", 2817},  // run 11 level 1
    {"0000 0000 0001 1010", 2818},  // run 11 level 2
    {"0010 0010", 3073},  // run 12 level 1
    {"0000 0000 0001 1001", 3074},  // run 12 level 2
    {"0010 0000", 3329},  // run 13 level 1
    {"0000 0000 0001 1000", 3330},  // run 13 level 2
    {"0000 0011 10", 3585},  // run 14 level 1
    {"0000 0000 0001 0111", 3586},  // run 14 level 2
    {"0000 0011 01", 3841},  // run 15 level 1
    {"0000 0000 0001 0110", 3842},  // run 15 level 2
    {"0000 0010 00", 4097},  // run 16 level 1
    {"0000 0000 0001 0101", 4098},  // run 16 level 2
    {"0000 0001 1111", 4353},  // run 17 level 1
    {"0000 0001 1010", 4609},  // run 18 level 1
    {"0000 0001 1001", 4865},  // run 19 level 1
    {"0000 0001 0111", 5121},  // run 20 level 1
    {"0000 0001 0110", 5377},  // run 21 level 1
    {"0000 0000 1111 1", 5633},  // run 22 level 1
    {"0000 0000 1111 0", 5889},  // run 23 level 1
    {"0000 0000 1110 1", 6145},  // run 24 level 1
    {"0000 0000 1110 0", 6401},  // run 25 level 1
    {"0000 0000 1101 1", 6657},  // run 26 level 1
    {"0000 0000 0001 1111", 6913},  // run 27 level 1
    {"0000 0000 0001 1110", 7169},  // run 28 level 1
    {"0000 0000 0001 1101", 7425},  // run 29 level 1
    {"0000 0000 0001 1100", 7681},  // run 30 level 1
    {"0000 0000 0001 1011", 7937},  // run 31 level 1
    {"0000 01", kDctEscape},
};
QKZ_HuffmanCode dctTable0Codes[] = {
    {"10", 0},  // end of block
    {"11", 1},  // run 0 level 1
    {"0100", 2},  // run 0 level 2
    {"0010 1", 3},  // run 0 level 3
    {"0000 110", 4},  // run 0 level 4
    {"0010 0110", 5},  // run 0 level 5
    {"0010 0001", 6},  // run 0 level 6
    {"0000 0010 10", 7},  // run 0 level 7
    {"0000 0001 1101", 8},  // run 0 level 8
    {"0000 0001 1000", 9},  // run 0 level 9
    {"0000 0001 0011", 10},  // run 0 level 10
    {"0000 0001 0000", 11},  // run 0 level 11
    {"0000 0000 1101 0", 12},  // run 0 level 12
    {"0000 0000 1100 1", 13},  // run 0 level 13
    {"0000 0000 1100 0", 14},  // run 0 level 14
    {"0000 0000 1011 1", 15},  // run 0 level 15
    {"0000 0000 0111 11", 16},  // run 0 level 16
    {"0000 0000 0111 10", 17},  // run 0 level 17
    {"0000 0000 0111 01", 18},  // run 0 level 18
    {"0000 0000 0111 00", 19},  // run 0 level 19
    {"0000 0000 0110 11", 20},  // run 0 level 20
    {"0000 0000 0110 10", 21},  // run 0 level 21
    {"0000 0000 0110 01", 22},  // run 0 level 22
    {"0000 0000 0110 00", 23},  // run 0 level 23
    {"0000 0000 0101 11", 24},  // run 0 level 24
    {"0000 0000 0101 10", 25},  // run 0 level 25
    {"0000 0000 0101 01", 26},  // run 0 level 26
    {"0000 0000 0101 00", 27},  // run 0 level 27
    {"0000 0000 0100 11", 28},  // run 0 level 28
    {"0000 0000 0100 10", 29},  // run 0 level 29
    {"0000 0000 0100 01", 30},  // run 0 level 30
    {"0000 0000 0100 00", 31},  // run 0 level 31
    {"0000 0000 0011 000", 32},  // run 0 level 32
    {"0000 0000 0010 111", 33},  // run 0 level 33
    {"0000 0000 0010 110", 34},  // run 0 level 34
    {"0000 0000 0010 101", 35},  // run 0 level 35
    {"0000 0000 0010 100", 36},  // run 0 level 36
    {"0000 0000 0010 011", 37},  // run 0 level 37
    {"0000 0000 0010 010", 38},  // run 0 level 38
    {"0000 0000 0010 001", 39},  // run 0 level 39
    {"0000 0000 0010 000", 40},  // run 0 level 40
    {"011", 257},  // run 1 level 1
    {"0001 10", 258},  // run 1 level 2
    {"0010 0101", 259},  // run 1 level 3
    {"0000 0011 00", 260},  // run 1 level 4
    {"0000 0001 1011", 261},  // run 1 level 5
    {"0000 0000 1011 0", 262},  // run 1 level 6
    {"0000 0000 1010 1", 263},  // run 1 level 7
    {"0000 0000 0011 111", 264},  // run 1 level 8
    {"0000 0000 0011 110", 265},  // run 1 level 9
    {"0000 0000 0011 101", 266},  // run 1 level 10
    {"0000 0000 0011 100", 267},  // run 1 level 11
    {"0000 0000 0011 011", 268},  // run 1 level 12
    {"0000 0000 0011 010", 269},  // run 1 level 13
    {"0000 0000 0011 001", 270},  // run 1 level 14
    {"0000 0000 0001 0011", 271},  // run 1 level 15
    {"0000 0000 0001 0010", 272},  // run 1 level 16
    {"0000 0000 0001 0001", 273},  // run 1 level 17
    {"0000 0000 0001 0000", 274},  // run 1 level 18
    {"0101", 513},  // run 2 level 1
    {"0000 100", 514},  // run 2 level 2
    {"0000 0010 11", 515},  // run 2 level 3
    {"0000 0001 0100", 516},  // run 2 level 4
    {"0000 0000 1010 0", 517},  // run 2 level 5
    {"0011 1", 769},  // run 3 level 1
    {"0010 0100", 770},  // run 3 level 2
    {"0000 0001 1100", 771},  // run 3 level 3
    {"0000 0000 1001 1", 772},  // run 3 level 4
    {"0011 0", 1025},  // run 4 level 1
    {"0000 0011 11", 1026},  // run 4 level 2
    {"0000 0001 0010", 1027},  // run 4 level 3
    {"0001 11", 1281},  // run 5 level 1
    {"0000 0010 01", 1282},  // run 5 level 2
    {"0000 0000 1001 0", 1283},  // run 5 level 3
    {"0001 01", 1537},  // run 6 level 1
    {"0000 0001 1110", 1538},  // run 6 level 2
    {"0000 0000 0001 0100", 1539},  // run 6 level 3
    {"0001 00", 1793},  // run 7 level 1
    {"0000 0001 0101", 1794},  // run 7 level 2
    {"0000 111", 2049},  // run 8 level 1
    {"0000 0001 0001", 2050},  // run 8 level 2
    {"0000 101", 2305},  // run 9 level 1
    {"0000 0000 1000 1", 2306},  // run 9 level 2
    {"0010 0111", 2561},  // run 10 level 1
    {"0000 0000 1000 0", 2562},  // run 10 level 2
    {"0010 0011", 2817},  // run 11 level 1
    {"0000 0000 0001 1010", 2818},  // run 11 level 2
    {"0010 0010", 3073},  // run 12 level 1
    {"0000 0000 0001 1001", 3074},  // run 12 level 2
    {"0010 0000", 3329},  // run 13 level 1
    {"0000 0000 0001 1000", 3330},  // run 13 level 2
    {"0000 0011 10", 3585},  // run 14 level 1
    {"0000 0000 0001 0111", 3586},  // run 14 level 2
    {"0000 0011 01", 3841},  // run 15 level 1
    {"0000 0000 0001 0110", 3842},  // run 15 level 2
    {"0000 0010 00", 4097},  // run 16 level 1
    {"0000 0000 0001 0101", 4098},  // run 16 level 2
    {"0000 0001 1111", 4353},  // run 17 level 1
    {"0000 0001 1010", 4609},  // run 18 level 1
    {"0000 0001 1001", 4865},  // run 19 level 1
    {"0000 0001 0111", 5121},  // run 20 level 1
    {"0000 0001 0110", 5377},  // run 21 level 1
    {"0000 0000 1111 1", 5633},  // run 22 level 1
    {"0000 0000 1111 0", 5889},  // run 23 level 1
    {"0000 0000 1110 1", 6145},  // run 24 level 1
    {"0000 0000 1110 0", 6401},  // run 25 level 1
    {"0000 0000 1101 1", 6657},  // run 26 level 1
    {"0000 0000 0001 1111", 6913},  // run 27 level 1
    {"0000 0000 0001 1110", 7169},  // run 28 level 1
    {"0000 0000 0001 1101", 7425},  // run 29 level 1
    {"0000 0000 0001 1100", 7681},  // run 30 level 1
    {"0000 0000 0001 1011", 7937},  // run 31 level 1
    {"0000 01", kDctEscape},
};
QKZ_HuffmanCode dctTable1Codes[] = {
    {"0110", 0},  // end of block
    {"10", 1},  // run 0 level 1
    {"110", 2},  // run 0 level 2
    {"0111", 3},  // run 0 level 3
    {"1110 0", 4},  // run 0 level 4
    {"1110 1", 5},  // run 0 level 5
    {"0001 01", 6},  // run 0 level 6
    {"0001 00", 7},  // run 0 level 7
    {"1111 011", 8},  // run 0 level 8
    {"1111 100", 9},  // run 0 level 9
    {"0010 0011", 10},  // run 0 level 10
    {"0010 0010", 11},  // run 0 level 11
    {"1111 1010", 12},  // run 0 level 12
    {"1111 1011", 13},  // run 0 level 13
    {"1111 1110", 14},  // run 0 level 14
    {"1111 1111", 15},  // run 0 level 15
    {"0000 0000 0111 11", 16},  // run 0 level 16
    {"0000 0000 0111 10", 17},  // run 0 level 17
    {"0000 0000 0111 01", 18},  // run 0 level 18
    {"0000 0000 0111 00", 19},  // run 0 level 19
    {"0000 0000 0110 11", 20},  // run 0 level 20
    {"0000 0000 0110 10", 21},  // run 0 level 21
    {"0000 0000 0110 01", 22},  // run 0 level 22
    {"0000 0000 0110 00", 23},  // run 0 level 23
    {"0000 0000 0101 11", 24},  // run 0 level 24
    {"0000 0000 0101 10", 25},  // run 0 level 25
    {"0000 0000 0101 01", 26},  // run 0 level 26
    {"0000 0000 0101 00", 27},  // run 0 level 27
    {"0000 0000 0100 11", 28},  // run 0 level 28
    {"0000 0000 0100 10", 29},  // run 0 level 29
    {"0000 0000 0100 01", 30},  // run 0 level 30
    {"0000 0000 0100 00", 31},  // run 0 level 31
    {"0000 0000 0011 000", 32},  // run 0 level 32
    {"0000 0000 0010 111", 33},  // run 0 level 33
    {"0000 0000 0010 110", 34},  // run 0 level 34
    {"0000 0000 0010 101", 35},  // run 0 level 35
    {"0000 0000 0010 100", 36},  // run 0 level 36
    {"0000 0000 0010 011", 37},  // run 0 level 37
    {"0000 0000 0010 010", 38},  // run 0 level 38
    {"0000 0000 0010 001", 39},  // run 0 level 39
    {"0000 0000 0010 000", 40},  // run 0 level 40
    {"010", 257},  // run 1 level 1
    {"0011 0", 258},  // run 1 level 2
    {"1111 001", 259},  // run 1 level 3
    {"0010 0111", 260},  // run 1 level 4
    {"0010 0000", 261},  // run 1 level 5
    {"0000 0000 1011 0", 262},  // run 1 level 6
    {"0000 0000 1010 1", 263},  // run 1 level 7
    {"0000 0000 0011 111", 264},  // run 1 level 8
    {"0000 0000 0011 110", 265},  // run 1 level 9
    {"0000 0000 0011 101", 266},  // run 1 level 10
    {"0000 0000 0011 100", 267},  // run 1 level 11
    {"0000 0000 0011 011", 268},  // run 1 level 12
    {"0000 0000 0011 010", 269},  // run 1 level 13
    {"0000 0000 0011 001", 270},  // run 1 level 14
    {"0000 0000 0001 0011", 271},  // run 1 level 15
    {"0000 0000 0001 0010", 272},  // run 1 level 16
    {"0000 0000 0001 0001", 273},  // run 1 level 17
    {"0000 0000 0001 0000", 274},  // run 1 level 18
    {"0010 1", 513},  // run 2 level 1
    {"0000 111", 514},  // run 2 level 2
    {"1111 1100", 515},  // run 2 level 3
    {"0000 0011 00", 516},  // run 2 level 4
    {"0000 0000 1010 0", 517},  // run 2 level 5
    {"0011 1", 769},  // run 3 level 1
    {"0010 0110", 770},  // run 3 level 2
    {"0000 0001 1100", 771},  // run 3 level 3
    {"0000 0000 1001 1", 772},  // run 3 level 4
    {"0001 10", 1025},  // run 4 level 1
    {"1111 1101", 1026},  // run 4 level 2
    {"0000 0001 0010", 1027},  // run 4 level 3
    {"0001 11", 1281},  // run 5 level 1
    {"0000 0010 0", 1282},  // run 5 level 2
    {"0000 0000 1001 0", 1283},  // run 5 level 3
    {"0000 110", 1537},  // run 6 level 1
    {"0000 0001 1110", 1538},  // run 6 level 2
    {"0000 0000 0001 0100", 1539},  // run 6 level 3
    {"0000 100", 1793},  // run 7 level 1
    {"0000 0001 0101", 1794},  // run 7 level 2
    {"0000 101", 2049},  // run 8 level 1
    {"0000 0001 0001", 2050},  // run 8 level 2
    {"1111 000", 2305},  // run 9 level 1
    {"0000 0000 1000 1", 2306},  // run 9 level 2
    {"1111 010", 2561},  // run 10 level 1
    {"0000 0000 1000 0", 2562},  // run 10 level 2
    {"0010 0001", 2817},  // run 11 level 1
    {"0000 0000 0001 1010", 2818},  // run 11 level 2
    {"0010 0101", 3073},  // run 12 level 1
    {"0000 0000 0001 1001", 3074},  // run 12 level 2
    {"0010 0100", 3329},  // run 13 level 1
    {"0000 0000 0001 1000", 3330},  // run 13 level 2
    {"0000 0010 1", 3585},  // run 14 level 1
    {"0000 0000 0001 0111", 3586},  // run 14 level 2
    {"0000 0011 1", 3841},  // run 15 level 1
    {"0000 0000 0001 0110", 3842},  // run 15 level 2
    {"0000 0011 01", 4097},  // run 16 level 1
    {"0000 0000 0001 0101", 4098},  // run 16 level 2
    {"0000 0001 1111", 4353},  // run 17 level 1
    {"0000 0001 1010", 4609},  // run 18 level 1
    {"0000 0001 1001", 4865},  // run 19 level 1
    {"0000 0001 0111", 5121},  // run 20 level 1
    {"0000 0001 0110", 5377},  // run 21 level 1
    {"0000 0000 1111 1", 5633},  // run 22 level 1
    {"0000 0000 1111 0", 5889},  // run 23 level 1
    {"0000 0000 1110 1", 6145},  // run 24 level 1
    {"0000 0000 1110 0", 6401},  // run 25 level 1
    {"0000 0000 1101 1", 6657},  // run 26 level 1
    {"0000 0000 0001 1111", 6913},  // run 27 level 1
    {"0000 0000 0001 1110", 7169},  // run 28 level 1
    {"0000 0000 0001 1101", 7425},  // run 29 level 1
    {"0000 0000 0001 1100", 7681},  // run 30 level 1
    {"0000 0000 0001 1011", 7937},  // run 31 level 1
    {"0000 01", kDctEscape},
};

}  // namespace

#define QKZ_DEFINE_VIDEO_TABLE(Name, width, list)                                           \
    Name::Name() : QKZ_Huffman(width, #Name) { setCodes(list, int(sizeof(list) / sizeof(list[0]))); } \
    const Name& Name::instance() {                                                          \
        static const Name table;                                                            \
        return table;                                                                       \
    }

QKZ_DEFINE_VIDEO_TABLE(MBaddrHuffman, 8, mbAddrCodes)
QKZ_DEFINE_VIDEO_TABLE(MBTypeIHuffman, 2, mbTypeICodes)
QKZ_DEFINE_VIDEO_TABLE(MBTypePHuffman, 6, mbTypePCodes)
QKZ_DEFINE_VIDEO_TABLE(MBTypeBHuffman, 6, mbTypeBCodes)
QKZ_DEFINE_VIDEO_TABLE(CBPHuffman, 8, cbpCodes)
QKZ_DEFINE_VIDEO_TABLE(MCodeHuffman, 8, mcodeCodes)
QKZ_DEFINE_VIDEO_TABLE(DMVHuffman, 2, dmvCodes)
QKZ_DEFINE_VIDEO_TABLE(DCTLumHuffman, 8, dcLumCodes)
QKZ_DEFINE_VIDEO_TABLE(DCTChromHuffman, 8, dcChromCodes)
QKZ_DEFINE_VIDEO_TABLE(DCTfirstHuffman, 8, dctFirstCodes)
QKZ_DEFINE_VIDEO_TABLE(DCTtbl0Huffman, 8, dctTable0Codes)
QKZ_DEFINE_VIDEO_TABLE(DCTtbl1Huffman, 8, dctTable1Codes)
