/*
 * Converts a syntax element to hexadecimal text and back by running its own virtual read and write
 * over blocks of memory. Reading decodes the text, steps over the start-code prefix and hands the
 * rest to read. Writing goes through a scratch block whose used bytes become the text. Failures
 * that are detected here go to the shared error stack.
 */
#include "decode/mpeg/Layer.h"

#include <vector>

#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

QKZ_Layer::~QKZ_Layer() = default;

namespace qkz_hex {

// Maps 'B' to 11 and '7' to 7; only the upper-case digits that encode produces are catered for.
static int digitValue(char c) {
    const int code = static_cast<unsigned char>(c);
    return code < 'A' ? code - '0' : code - 'A' + 10;
}

std::string decode(const std::string& hex) {
    const size_t n = hex.size() / 2;
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // The first character is the high half: "B3" gives 11 * 16 + 3 = 179, which is 0xB3.
        const int value = digitValue(hex[2 * i]) * 16 + digitValue(hex[2 * i + 1]);
        bytes[i] = static_cast<char>(static_cast<unsigned char>(value & 0xFF));
    }
    return bytes;
}

std::string encode(const unsigned char* bytes, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace qkz_hex

int QKZ_Layer::readFromHexString(const std::string& hex) {
    std::string bytes = qkz_hex::decode(hex);
    // An empty block would give the reader no storage at all; one spare byte outside the
    // window keeps the pointer arithmetic well defined.
    std::vector<unsigned char> block(bytes.begin(), bytes.end());
    block.push_back(0);
    QKZ_MemRdBS bs(block.data(), static_cast<uint32_t>(bytes.size()));
    bs.skipBytes(3);  // the prefix 00 00 01; a shorter text leaves the reader at its end
    return read(bs);
}

int QKZ_Layer::deserialize(const std::string& hex) { return readFromHexString(hex); }

int QKZ_Layer::deserializeChecked(const std::string& hex, int startCode, const char* message) {
    // Eight characters are the four bytes of a start code; substr accepts a shorter text, which
    // the size test then rejects.
    const std::string bytes = qkz_hex::decode(hex.substr(0, 8));
    if (bytes.size() < 4 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 1 ||
        static_cast<unsigned char>(bytes[3]) != startCode) {
        qkzErrors().push(QKZ_ErrorRecord(message, "", "", "", 0, ""));
        return -1;
    }
    return readFromHexString(hex);
}

void QKZ_Layer::serialize(std::string& out) { writeToHexString(out, 1024); }

void QKZ_Layer::writeToHexString(std::string& out, int scratchSize) {
    if (scratchSize < 1) scratchSize = 1;
    std::vector<unsigned char> scratch(static_cast<size_t>(scratchSize));
    QKZ_MemWtBS bs(scratch.data(), static_cast<uint32_t>(scratch.size()));
    int n = write(bs);
    bs.alignByte();
    // The count is checked before encode, which would otherwise read past the scratch block.
    if (bs.overflowed() || n < 0 || n > scratchSize) {
        qkzErrors().push(QKZ_ErrorRecord("Internal error: element too large to serialize.", "", "Layer",
                                         "writeToHexString", __LINE__, qkzSourceName(__FILE__)));
        out.clear();
        return;
    }
    out = qkz_hex::encode(scratch.data(), static_cast<size_t>(n));
}
