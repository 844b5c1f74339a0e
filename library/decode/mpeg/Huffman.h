// Variable-length code tables.
//
// QKZ_Huffman decodes the codes of one table through a multi-level lookup table (each level
// indexed by the next `width` bits) and encodes values back into codes through a dense table
// indexed by value (built by setCodes when the values span at most kHuffmanDenseSpan), or else
// by a binary search of its code list. Code lists are written as strings of the digits 0 and 1 ("0000 0101 11";
// blanks only group digits). The class carries nothing video-specific: the audio layer III
// decoder builds its tables with it as well.
//
// The video layer's tables are in decode/mpeg/video/VideoHuffman.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class QKZ_BSBufferReader;
class QKZ_BSBufferWriter;

// The error value of every decode: no code of any table has it.
inline constexpr int32_t kHuffmanError = -99999;

// One entry of a code list.
struct QKZ_HuffmanCode {
    uint32_t code = 0;    // the code's bits, right-aligned, first bit most significant
    uint32_t length = 0;  // number of bits
    int32_t value = 0;    // the decoded value

    QKZ_HuffmanCode() = default;
    // Every character but a blank is one bit: "1" a one, anything else a zero.
    QKZ_HuffmanCode(const char* bits, int32_t value);
    // The value written as bits too (read as a base-2 number), as the macroblock types are.
    QKZ_HuffmanCode(const char* bits, const char* valueBits);
};

// One slot of the dense encoding table: the code of one value, length -1 when it has none.
struct QKZ_HuffmanCodeSlot {
    uint32_t code = 0;
    int32_t length = -1;
};

// The widest span of values (largest - smallest + 1) that gets a dense encoding table.
inline constexpr int32_t kHuffmanDenseSpan = 1 << 16;

class QKZ_Huffman;

// One slot of a lookup level.
struct QKZ_HuffmanEntry {
    uint32_t length = 0;           // bits consumed when this slot is hit
    int32_t value = kHuffmanError;  // the decoded value
    std::unique_ptr<QKZ_Huffman> sub;  // the next level
};

class QKZ_Huffman {
public:
    QKZ_Huffman(uint32_t width, const char* name);
    virtual ~QKZ_Huffman();
    QKZ_Huffman(const QKZ_Huffman&) = delete;
    QKZ_Huffman& operator=(const QKZ_Huffman&) = delete;

    // Inserts every code of the list, then sorts the list in place by value. The list must
    // hold distinct values and outlive the table.
    void setCodes(QKZ_HuffmanCode* list, int count);
    // Inserts one code; longer codes than the width open deeper levels.
    void addCode(uint32_t code, uint32_t length, int32_t value);

    // The value of the next code, consuming exactly its bits; kHuffmanError at the end of the
    // data or when the bits form no code (nothing is consumed then).
    int32_t decode(QKZ_BSBufferReader& reader) const;
    // The same result for tables whose levels are at most 8 bits wide, using only peeks and
    // skips of at most 8 bits; a slot that would skip more gives kHuffmanError.
    int32_t decodeShort(QKZ_BSBufferReader& reader) const;

    // The code of a value: 0, or -1 when the value is not in the list (outputs untouched).
    int findCode(int32_t value, uint32_t& code, uint32_t& length) const {
        if (denseCount) {
            const uint32_t i = uint32_t(value) - uint32_t(denseFirst);
            if (i >= denseCount || dense[i].length < 0) return -1;
            code = dense[i].code;
            length = uint32_t(dense[i].length);
            return 0;
        }
        return searchCode(value, code, length);
    }
    // Writes the code of a value; returns its length, or -1 (nothing written) when the value
    // is not in the list.
    int encode(QKZ_BSBufferWriter& writer, int32_t value) const;

    uint32_t getWidth() const { return width; }
    const std::string& getName() const { return name; }
    const QKZ_HuffmanEntry* getTable() const { return table.get(); }
    const QKZ_HuffmanCode* getCodes() const { return codes; }
    int getCodeCount() const { return codeCount; }
    // Values covered by the dense encoding table; 0 when the table has none.
    uint32_t getDenseCount() const { return denseCount; }

protected:
    // findCode by a binary search of the sorted code list.
    int searchCode(int32_t value, uint32_t& code, uint32_t& length) const;

    uint32_t width;
    std::unique_ptr<QKZ_HuffmanEntry[]> table;
    std::string name;
    QKZ_HuffmanCode* codes = nullptr;
    int codeCount = 0;
    // The dense encoding table: slot i holds the code of value denseFirst + i. Empty (count 0)
    // when the values span too much or are not distinct.
    std::unique_ptr<QKZ_HuffmanCodeSlot[]> dense;
    int32_t denseFirst = 0;
    uint32_t denseCount = 0;
};
