// The variable-length code tables of the video layer: every code round-trips, no code is a
// prefix of another, and the table-specific edge cases.
#include "decode/mpeg/video/VideoHuffman.h"
#include "kernel/BitStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Bytes from a string of 0 and 1 (blanks ignored), the last byte padded with `pad` bits.
std::vector<uint8_t> bitBytes(const std::string& bits, int pad = 0) {
    std::vector<uint8_t> out;
    int n = 0;
    // acc gathers bits most significant first and is emptied after every eighth one, so the first
    // character of the string becomes the top bit of the first byte.
    uint32_t acc = 0;
    for (char c : bits) {
        if (c == ' ') continue;
        acc = (acc << 1) | (c == '1');
        if (++n == 8) {
            out.push_back(uint8_t(acc));
            acc = 0;
            n = 0;
        }
    }
    // A partial last byte is moved up to the top bits. "0110 10" leaves n = 6 and acc = 0x1A,
    // which gives 0x68, or 0x6B when pad is set and fills the two low bits.
    if (n) out.push_back(uint8_t((acc << (8 - n)) | (pad ? ((1u << (8 - n)) - 1) : 0)));
    return out;
}

// Counts tell() as bytes already loaded and bitPos + 1 as loaded bits not yet read. With one byte
// loaded and bitPos at 4, five bits remain and 8 - 5 = 3 were consumed.
int64_t bitsConsumed(const QKZ_MemRdBS& r) { return r.tell() * 8 - (r.bitPos + 1); }

// What a table must report about itself: its number of codes and the value of getWidth().
struct TableCase {
    const QKZ_Huffman* table;
    int codes;
    uint32_t width;
};

// Shared by the round-trip test and the end-of-data test, so a table added here gets both. The
// first-coefficient table has one code fewer than table 0 because it has no end of block.
std::vector<TableCase> allTables() {
    return {
        {&MBaddrHuffman::instance(), 36, 8},    {&MBTypeIHuffman::instance(), 2, 2},
        {&MBTypePHuffman::instance(), 7, 6},    {&MBTypeBHuffman::instance(), 11, 6},
        {&CBPHuffman::instance(), 64, 8},       {&MCodeHuffman::instance(), 33, 8},
        {&DMVHuffman::instance(), 3, 2},        {&DCTLumHuffman::instance(), 12, 8},
        {&DCTChromHuffman::instance(), 12, 8},  {&DCTfirstHuffman::instance(), 112, 8},
        {&DCTtbl0Huffman::instance(), 113, 8},  {&DCTtbl1Huffman::instance(), 113, 8},
    };
}

TEST(VlcTables, EveryCodeRoundTripsAndNoCodeIsAPrefixOfAnother) {
    for (const TableCase& tc : allTables()) {
        const QKZ_Huffman& t = *tc.table;
        SCOPED_TRACE(t.getName());
        ASSERT_EQ(t.getCodeCount(), tc.codes);
        EXPECT_EQ(t.getWidth(), tc.width);
        const QKZ_HuffmanCode* codes = t.getCodes();
        for (int i = 0; i < t.getCodeCount(); ++i) {
            if (i > 0) {
                // Strictly less, so this also rules out two codes with the same value, which would
                // make encoding by value ambiguous.
                EXPECT_LT(codes[i - 1].value, codes[i].value) << "list sorted by value";
            }
            uint8_t buf[8] = {};
            QKZ_MemWtBS w(buf, sizeof buf);
            ASSERT_EQ(t.encode(w, codes[i].value), int(codes[i].length));
            // Without further bits behind it, a decoder that reads past the end of a code could go
            // unnoticed; the fill makes the consumed count below meaningful.
            w.putBits(16, 0xA5A5);  // something after the code
            w.alignByte();
            // Form 0 is decode and form 1 is decodeShort. Each starts on a fresh reader, and both
            // must return the same value and stop at the same bit.
            for (int form = 0; form < 2; ++form) {
                QKZ_MemRdBS r(buf, sizeof buf);
                int32_t v = form ? t.decodeShort(r) : t.decode(r);
                EXPECT_EQ(v, codes[i].value) << "form " << form;
                EXPECT_EQ(bitsConsumed(r), int64_t(codes[i].length)) << "form " << form;
            }
        }
        // A trie of the codes: walking each code, no earlier code may end on its path and no
        // code may end where another passes.
        struct Node {
            int child[2] = {-1, -1};
            bool end = false;
        };
        // Node 0 is the root, and a child of -1 means no code has gone that way yet. Codes arrive
        // in order of value, not of length, so a prefix clash must be caught from both sides.
        std::vector<Node> trie(1);
        for (int i = 0; i < t.getCodeCount(); ++i) {
            int node = 0;
            for (int b = int(codes[i].length) - 1; b >= 0; --b) {
                // Catches a shorter code entered earlier: with "01" present, "011" stops here
                // before its third bit.
                ASSERT_FALSE(trie[node].end) << "a shorter code is a prefix of value " << codes[i].value;
                int bit = (codes[i].code >> b) & 1;
                if (trie[node].child[bit] < 0) {
                    // The size before the append is the index the new node will get. Nodes are
                    // linked by index because emplace_back may move the vector's storage.
                    trie[node].child[bit] = int(trie.size());
                    trie.emplace_back();
                }
                node = trie[node].child[bit];
            }
            // Catches the opposite order: with "011" present, "01" ends on a node that already has
            // a child. An end mark here means the identical code was entered twice.
            ASSERT_FALSE(trie[node].end || trie[node].child[0] >= 0 || trie[node].child[1] >= 0)
                << "value " << codes[i].value << " is a prefix of another code";
            trie[node].end = true;
        }
    }
}

TEST(VlcTables, DecodeEdgeCases) {
    struct Case {
        const char* what;
        const QKZ_Huffman* table;
        const char* bits;
        std::vector<int32_t> values;
    };
    // A string may hold several codes back to back, and blanks only group the bits. The address
    // escape comes back as its own value, 35, each time and is not summed by the table.
    // Coefficient values are run * 256 + level, so run 31 with level 1 is 31 * 256 + 1. The "1"
    // that means level 1 as a first coefficient needs a second bit in table 0, where "10" ends the
    // block.
    const std::vector<Case> cases = {
        {"escapes then 1", &MBaddrHuffman::instance(), "0000 0001 000 0000 0001 000 1", {35, 35, 1}},
        {"eight zero bits", &MBaddrHuffman::instance(), "0000 0000", {kMBAddrStartCode}},
        {"stuffing", &MBaddrHuffman::instance(), "0000 0001 111", {kMBAddrStuffing}},
        {"I types", &MBTypeIHuffman::instance(), "1 01", {2, 34}},
        {"P types", &MBTypePHuffman::instance(), "1 01 001 00011 00010 00001 000001", {20, 4, 16, 2, 52, 36, 34}},
        {"B types", &MBTypeBHuffman::instance(), "10 11 010 011 0010 0011 00011 00010 000011 000010 000001",
         {24, 28, 8, 12, 16, 20, 2, 60, 52, 44, 34}},
        {"motion code -16", &MCodeHuffman::instance(), "0000 0011 001", {-16}},
        {"motion code 16", &MCodeHuffman::instance(), "0000 0011 000", {16}},
        {"dmvector", &DMVHuffman::instance(), "0 10 11", {0, 1, -1}},
        {"pattern 0", &CBPHuffman::instance(), "0000 0000 1", {0}},
        {"table 0 end of block", &DCTtbl0Huffman::instance(), "10 11", {kDctEndOfBlock, 1}},
        {"first coefficient", &DCTfirstHuffman::instance(), "1", {1}},
        {"table 1 end of block", &DCTtbl1Huffman::instance(), "0110 10", {kDctEndOfBlock, 1}},
        {"escape first", &DCTfirstHuffman::instance(), "0000 01", {kDctEscape}},
        {"escape table 0", &DCTtbl0Huffman::instance(), "0000 01", {kDctEscape}},
        {"escape table 1", &DCTtbl1Huffman::instance(), "0000 01", {kDctEscape}},
        {"16-bit code", &DCTtbl0Huffman::instance(), "0000 0000 0001 1011", {31 * 256 + 1}},
        {"luminance DC 11", &DCTLumHuffman::instance(), "1111 1111 1", {11}},
        {"chrominance DC 11", &DCTChromHuffman::instance(), "1111 1111 11", {11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = bitBytes(c.bits);
        for (int form = 0; form < 2; ++form) {
            QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
            // One reader serves the whole list, so a code that consumed the wrong number of bits
            // would also spoil the values after it.
            for (int32_t expected : c.values) EXPECT_EQ(form ? c.table->decodeShort(r) : c.table->decode(r), expected);
        }
    }
}

TEST(VlcTables, NoCodeOrEndOfDataGivesTheErrorValue) {
    // No P macroblock type begins with six zero bits: nothing is consumed.
    std::vector<uint8_t> zeros = bitBytes("0000 0000");
    QKZ_MemRdBS r(zeros.data(), uint32_t(zeros.size()));
    // Both forms use the same reader. The second call sees the same zeros only because a failed
    // decode leaves the position alone.
    EXPECT_EQ(MBTypePHuffman::instance().decode(r), kHuffmanError);
    EXPECT_EQ(MBTypePHuffman::instance().decodeShort(r), kHuffmanError);
    EXPECT_EQ(bitsConsumed(r), 0);

    // The top bit alone is the code for address increment 1, which leaves seven bits in the only
    // byte.
    uint8_t one = 0x80;
    QKZ_MemRdBS end(&one, 1);
    EXPECT_EQ(MBaddrHuffman::instance().decode(end), 1);
    // Takes those seven bits, so that the next read is the one that runs out and sets eof.
    end.getBits(7);
    end.getBits(1);  // past the end
    EXPECT_TRUE(end.eof);
    // Once eof is set, every table must report the error in both forms rather than decode leftover
    // bits.
    for (const TableCase& tc : allTables()) {
        EXPECT_EQ(tc.table->decode(end), kHuffmanError) << tc.table->getName();
        EXPECT_EQ(tc.table->decodeShort(end), kHuffmanError) << tc.table->getName();
    }
}

TEST(VlcTables, EncodeAndFindCode) {
    uint8_t buf[4] = {};
    QKZ_MemWtBS w(buf, sizeof buf);
    EXPECT_EQ(DCTtbl1Huffman::instance().encode(w, kDctEndOfBlock), 4);
    // A value without a code gives -1 and writes no bits; the byte check below would show stray
    // ones.
    EXPECT_EQ(DCTfirstHuffman::instance().encode(w, kDctEndOfBlock), -1);
    w.alignByte();
    EXPECT_EQ(buf[0], 0x60);  // "0110" and nothing for the refused value
    // The 99s are markers: a failed lookup must leave both outputs as they were.
    uint32_t code = 99, length = 99;
    // The 33 motion codes cover -16 to 16, so 17 is the first value past the end.
    EXPECT_EQ(MCodeHuffman::instance().findCode(17, code, length), -1);
    EXPECT_EQ(code, 99u);
    EXPECT_EQ(MCodeHuffman::instance().findCode(-1, code, length), 0);
    // The code for -1 is "011", hence the number 3 with a length of 3.
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(length, 3u);
}

TEST(VlcTables, OwnTableSortsTheCallersListAndBuildsDeeperLevels) {
    // Given out of order, with codes of 12 and 10 bits against a width of 4, so one lookup of that
    // width cannot resolve them.
    QKZ_HuffmanCode list[] = {{"0000 0000 0001", 5}, {"1", 3}, {"01", -2}, {"0000 0000 01", 7}};
    QKZ_Huffman t(4, "Test");
    t.setCodes(list, 4);
    // setCodes sorts the array it is handed, by value, so the caller's own order is lost.
    EXPECT_EQ(list[0].value, -2);
    EXPECT_EQ(list[1].value, 3);
    EXPECT_EQ(list[2].value, 5);
    EXPECT_EQ(list[3].value, 7);
    std::vector<uint8_t> bytes = bitBytes("0000 0000 0001 0000 0000 01 1 01");
    QKZ_MemRdBS r(bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(t.decode(r), 5);
    EXPECT_EQ(t.decode(r), 7);
    EXPECT_EQ(t.decode(r), 3);
    EXPECT_EQ(t.decode(r), -2);
    // The value may also be written as bits: "100010" is 34. The blank in the code string does not
    // count towards its length of 5.
    QKZ_HuffmanCode typed("0001 1", "100010");
    EXPECT_EQ(typed.code, 3u);
    EXPECT_EQ(typed.length, 5u);
    EXPECT_EQ(typed.value, 34);
}

}  // namespace
