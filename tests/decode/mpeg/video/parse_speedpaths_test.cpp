// Macroblock parsing gives the same records whatever path the bits take: every picture of the
// decoding fixtures is parsed and every field that parsing sets (modes, quantiser, motion
// codes and vectors, pattern, coefficients, last indices, DC predictors, the reader's place
// after the picture) is folded into one 64-bit value per stream. The values were taken from
// the plain parser; the fast paths must reproduce them. The same holds with the stream handed
// over in small windows (every refill path of the bit reader) and on seeded damaged copies.
#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/VlcRead.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Hash {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    void add(uint64_t v) {
        h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
    }
    void bytes(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; i += 8) {
            uint64_t v = 0;
            std::memcpy(&v, b + i, std::min<size_t>(8, n - i));
            add(v);
        }
    }
};

// Hands the data out in windows of `step` bytes, through the reader's own buffer (headroom 16).
class ChunkRdBS : public QKZ_RdBS {
public:
    ChunkRdBS(const uint8_t* d, size_t n, int step) : QKZ_RdBS(uint32_t(step + 16)), src(d), size(n), step_(step) {}
    int fillBuffer() override {
        int64_t pos = endPos;
        if (pos >= int64_t(size)) {
            eof = true;
            return 0;
        }
        int n = int(std::min<int64_t>(step_, int64_t(size) - pos));
        begin = cur = data + headroom;
        std::memcpy(begin, src + pos, size_t(n));
        end = begin + n;
        beginPos = pos;
        endPos = pos + n;
        return n;
    }

private:
    const uint8_t* src;
    size_t size;
    int step_;
};

void hashMacroblock(Hash& h, const QKZ_Macroblock& m, const QKZ_Macroblock* base) {
    h.add(uint64_t(m.parsed) | uint64_t(m.skipped) << 8 | uint64_t(m.dct_type) << 16 | uint64_t(m.type) << 24 |
          uint64_t(uint32_t(m.motionType)) << 32);
    h.add(uint64_t(uint32_t(m.quantiser_scale_code)) | uint64_t(uint32_t(m.quantiserScale)) << 32);
    h.add(m.predecessor ? uint64_t(m.predecessor - base) : ~0ull);
    h.bytes(m.vectors, sizeof m.vectors);
    if (!m.parsed || m.skipped) return;
    h.bytes(m.motionCode, sizeof m.motionCode);
    h.bytes(m.residual, sizeof m.residual);
    h.bytes(m.dmvector, sizeof m.dmvector);
    h.bytes(m.fieldSelect, sizeof m.fieldSelect);
    h.add(uint64_t(m.codedBlockPattern) | uint64_t(m.patternExtension) << 8);
    h.bytes(m.blockCoded, size_t(m.blockCount));
    h.bytes(m.dcPredictor, sizeof m.dcPredictor);
    for (int b = 0; b < m.blockCount; ++b) {
        h.add(uint64_t(uint32_t(m.blocks[b].last)));
        h.bytes(m.blocks[b].coefficients, 128);
    }
}

// Parses every picture (no reconstruction) and folds the records into one value. The reader's
// place after each picture counts unless withPlace is false (a container's offsets are not the
// elementary stream's).
uint64_t parseHash(QKZ_RdBS& bs, bool withPlace = true) {
    QKZ_Sequence sequence;
    QKZ_Picture p;
    Hash h;
    int pictures = 0;
    int warnings = qkzWarnings().size();
    int errors = qkzErrors().size();
    for (int guard = 0; guard < 100000; ++guard) {
        int code = bs.nextStartCode();
        if (code < 0) break;
        if (code == 0xB3) {
            bs.ungetByte(code);
            sequence.read(bs);
            continue;
        }
        if (code != 0 || !sequence.valid) continue;
        p.clear();
        bs.ungetByte(code);
        p.read(bs);
        p.setSequence(&sequence);
        int rc = p.readPictureData(bs);
        h.add(uint64_t(uint32_t(rc)) | uint64_t(withPlace ? uint64_t(bs.tell()) : 0) << 32);
        h.add(uint64_t(uint32_t(bs.bitPos + 1)) | uint64_t(bs.eof) << 8);
        if (rc != 0) continue;
        ++pictures;
        h.add(uint64_t(uint32_t(p.picture_coding_type)) | uint64_t(uint32_t(p.macroblockCount)) << 32);
        const QKZ_Macroblock* base = p.getMacroblock(0);
        for (int i = 0; i < p.macroblockCount; ++i) hashMacroblock(h, *p.getMacroblock(i), base);
    }
    h.add(uint64_t(pictures));
    h.add(uint64_t(qkzWarnings().size() - warnings) << 32 | uint64_t(qkzErrors().size() - errors));
    qkzWarnings().truncate(warnings);
    qkzErrors().truncate(errors);
    return h.h;
}

uint64_t parseHash(const std::vector<uint8_t>& es, int step = 0) {
    if (step > 0) {
        ChunkRdBS bs(es.data(), es.size(), step);
        return parseHash(bs);
    }
    QKZ_MemRdBS bs(es.data(), uint32_t(es.size()));
    return parseHash(bs);
}

struct Expected {
    const char* name;
    uint64_t value;
};

const Expected kStreams[] = {
    {"dec_m2.m2v", 0xa572cb3bcf68c0dfull},        {"dec_m2_422.m2v", 0xe7cf6ec2cbc62054ull},
    {"dec_m1.m1v", 0xb9ce52d4a69a676aull},        {"dec_m1_matrix.m1v", 0x6c35ae3809065216ull},
    {"dec_enc.m2v", 0x4203276b488f1adaull},       {"dec_dualprime.m2v", 0x5e09a4e13812721cull},
    {"dec_pan.m2v", 0x79f3bbb739a1b0f6ull},       {"dec_m2_dc10.m2v", 0x3b042a7e6ef7a092ull},
};

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, v);
    return text;
}

TEST(ParseSpeedPaths, RecordsOfEveryFixture) {
    for (const Expected& e : kStreams) {
        const std::vector<uint8_t> es = vantro::test::readFixture(e.name);
        uint64_t v = parseHash(es);
        EXPECT_EQ(v, e.value) << e.name << " " << hex(v);
    }
}

// Small windows: every code straddles refills somewhere; the records must not change.
TEST(ParseSpeedPaths, SmallWindowsGiveTheSameRecords) {
    for (const char* name : {"dec_m2.m2v", "dec_m1.m1v", "dec_m2_422.m2v"}) {
        const std::vector<uint8_t> es = vantro::test::readFixture(name);
        uint64_t whole = parseHash(es);
        for (int step : {5, 64}) EXPECT_EQ(parseHash(es, step), whole) << name << " step " << step;
    }
}

// Windows of the sizes a packet layer hands over (a few bytes, transport payloads): the bit
// cache reads up to each window's last bit, the reader takes the code that straddles the
// boundary, and the cache opens again on the next window.
TEST(ParseSpeedPaths, PacketSizedWindowsGiveTheSameRecords) {
    for (const char* name : {"dec_m2.m2v", "dec_m1.m1v", "dec_m2_dc10.m2v"}) {
        const std::vector<uint8_t> es = vantro::test::readFixture(name);
        uint64_t whole = parseHash(es);
        for (int step : {9, 23, 184}) EXPECT_EQ(parseHash(es, step), whole) << name << " step " << step;
    }
}

// The same records parsed straight from transport streams, among them copies whose video
// packets were cut again with adaptation fields of every length (packet boundaries at every
// offset of start codes and slice headers, runs of 1- to 4-byte payloads), as from the
// elementary stream the container carries.
TEST(ParseSpeedPaths, ContainersGiveTheRecordsOfTheirElementaryStream) {
    struct Case {
        const char* name;
        const char* sameVideoAs;  // the source of a recut copy: the same video bytes
    };
    const Case cases[] = {{"ts.ts", nullptr}, {"ts_af.ts", "ts.ts"}, {"ts_m1.ts", nullptr}, {"ts_m1_af.ts", "ts_m1.ts"}};
    auto videoOf = [](const std::string& path) {
        std::vector<uint8_t> es;
        QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
        bs.rewind();
        uint8_t chunk[4096];
        for (int n; (n = bs.getBytes(chunk, sizeof chunk)) > 0;) es.insert(es.end(), chunk, chunk + n);
        return es;
    };
    for (const Case& c : cases) {
        const std::string path = vantro::test::fixturePath(c.name);
        const std::vector<uint8_t> es = videoOf(path);
        ASSERT_FALSE(es.empty()) << c.name;
        if (c.sameVideoAs) {
            EXPECT_TRUE(es == videoOf(vantro::test::fixturePath(c.sameVideoAs))) << c.name;
        }
        QKZ_MemRdBS memory(es.data(), uint32_t(es.size()));
        const uint64_t fromEs = parseHash(memory, false);
        QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
        bs.rewind();
        EXPECT_EQ(parseHash(bs, false), fromEs) << c.name;
    }
}

// Damaged copies (seeded): bytes changed, runs zeroed or cut short. The values were taken from
// the plain parser too (again since a slice that steps out of its row, or skips in an intra
// picture, fails there; the 7-byte window still gives the plain parser's records on every copy).
const uint64_t kDamaged[] = {0x12223e52c2d3dab2ull, 0x5014313878813033ull};

TEST(ParseSpeedPaths, DamagedStreamsGiveTheSameRecords) {
    const char* names[] = {"dec_m2.m2v", "dec_m1.m1v"};
    for (int f = 0; f < 2; ++f) {
        const std::vector<uint8_t> es = vantro::test::readFixture(names[f]);
        const size_t part = std::min<size_t>(es.size(), 160000);
        uint64_t seed = 0x5EEDull + uint64_t(f);
        auto next = [&]() {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return uint32_t(seed >> 33);
        };
        Hash h;
        for (int round = 0; round < 12; ++round) {
            std::vector<uint8_t> copy(es.begin(), es.begin() + std::ptrdiff_t(part));
            int edits = 1 + int(next() % 40);
            for (int i = 0; i < edits; ++i) {
                size_t at = next() % copy.size();
                switch (next() % 3) {
                    case 0: copy[at] = uint8_t(next()); break;
                    case 1: std::memset(copy.data() + at, 0, std::min<size_t>(copy.size() - at, 1 + next() % 6)); break;
                    default: copy[at] ^= uint8_t(1u << (next() % 8)); break;
                }
            }
            copy.resize(copy.size() - next() % 2000);
            h.add(parseHash(copy));
            if (round % 4 == 0) h.add(parseHash(copy, 7));
        }
        EXPECT_EQ(h.h, kDamaged[f]) << names[f] << " " << hex(h.h);
    }
}

// Bits consumed so far by a reader over a memory block.
int64_t bitsRead(const QKZ_BSBufferReader& r) { return r.tell() * 8 - (r.bitPos + 1); }

// Every 16-bit start of a code (followed by other bits): the flat table gives the value and the
// bit count that the table's own decode gives.
TEST(ParseSpeedPaths, FlatTablesDecodeAsTheirTables) {
    struct Case {
        const QKZ_Huffman& table;
        const QKZ_FlatVlc& flat;
    };
    const Case cases[] = {
        {DCTfirstHuffman::instance(), QKZ_FlatVlc::dctFirst()},
        {DCTtbl0Huffman::instance(), QKZ_FlatVlc::dctTable0()},
        {DCTtbl1Huffman::instance(), QKZ_FlatVlc::dctTable1()},
        {DCTLumHuffman::instance(), QKZ_FlatVlc::dcLuminance()},
        {DCTChromHuffman::instance(), QKZ_FlatVlc::dcChrominance()},
        {MBTypeIHuffman::instance(), QKZ_FlatVlc::macroblockTypeI()},
        {MBTypePHuffman::instance(), QKZ_FlatVlc::macroblockTypeP()},
        {MBTypeBHuffman::instance(), QKZ_FlatVlc::macroblockTypeB()},
        {CBPHuffman::instance(), QKZ_FlatVlc::codedBlockPattern()},
        {MCodeHuffman::instance(), QKZ_FlatVlc::motionCode()},
        {DMVHuffman::instance(), QKZ_FlatVlc::dualPrime()},
    };
    for (const Case& c : cases) {
        int mismatches = 0;
        for (uint32_t v = 0; v < 65536; ++v) {
            const uint8_t bytes[4] = {uint8_t(v >> 8), uint8_t(v), 0xA5, 0x5A};
            QKZ_MemRdBS bs(bytes, 4);
            const int32_t value = qkzvlc::decode(c.table, bs);
            const QKZ_FlatVlcSlot& slot = c.flat.lookup(uint64_t(v) << 48 | uint64_t(0xA55A) << 32);
            if (slot.value != value || slot.length != bitsRead(bs)) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0) << c.table.getName();
    }
}

// The same for the coefficient tables of the coefficient loop: one lookup for short codes, a
// second for long ones, every 16-bit start giving the table's own value and bit count.
TEST(ParseSpeedPaths, CoefficientTablesDecodeAsTheirTables) {
    struct Case {
        const QKZ_Huffman& table;
        const QKZ_DctVlc& flat;
    };
    const Case cases[] = {
        {DCTtbl0Huffman::instance(), QKZ_DctVlc::table0()},
        {DCTtbl1Huffman::instance(), QKZ_DctVlc::table1()},
    };
    for (const Case& c : cases) {
        int mismatches = 0;
        for (uint32_t v = 0; v < 65536; ++v) {
            const uint8_t bytes[4] = {uint8_t(v >> 8), uint8_t(v), 0xA5, 0x5A};
            QKZ_MemRdBS bs(bytes, 4);
            const int32_t value = qkzvlc::decode(c.table, bs);
            const QKZ_DctVlcSlot& slot = c.flat.lookup(uint64_t(v) << 48 | uint64_t(0xA55A) << 32);
            int32_t got = kFlatVlcUnresolved;
            switch (slot.kind) {
                case kDctSlotCoefficient: got = slot.run * 256 + slot.level; break;
                case kDctSlotEnd: got = kDctEndOfBlock; break;
                case kDctSlotEscape: got = kDctEscape; break;
                case kDctSlotError: got = kHuffmanError; break;
                default: break;
            }
            if (got != value || slot.length != bitsRead(bs)) ++mismatches;
            // The packed first-level word, where it claims a coefficient, says the same (its
            // length counting the sign bit).
            const uint32_t word = c.flat.firstWord(uint64_t(v) << 48 | uint64_t(0xA55A) << 32);
            if (word < QKZ_DctVlc::kFirstWordOther &&
                (slot.kind != kDctSlotCoefficient || (word & 0xFF) != slot.length + 1u || ((word >> 8) & 0xFF) != slot.run ||
                 (word >> 16) != slot.level))
                ++mismatches;
            if (word >= QKZ_DctVlc::kFirstWordOther && slot.kind == kDctSlotCoefficient && slot.length <= QKZ_DctVlc::kFirstBits)
                ++mismatches;
        }
        EXPECT_EQ(mismatches, 0) << c.table.getName();
    }
}

// Reads through the cache leave the reader where its own reads of the same bits leave it,
// from every starting bit and for runs that end on and off byte boundaries.
TEST(ParseSpeedPaths, BitCacheLeavesTheReaderAsItsOwnReads) {
    uint8_t data[64];
    for (int i = 0; i < 64; ++i) data[i] = uint8_t(i * 37 + 11);
    for (int skip = 0; skip < 8; ++skip) {
        for (int total = 0; total <= 90; ++total) {
            QKZ_MemRdBS own(data, sizeof data), viaCache(data, sizeof data);
            own.getBits(8);  // curByte and cur as after earlier reads
            viaCache.getBits(8);
            if (skip) {
                own.getBits(skip);
                viaCache.getBits(skip);
            }
            QKZ_BitCache cache;
            ASSERT_TRUE(cache.open(viaCache));
            uint64_t a = 0, b = 0;
            for (int left = total; left > 0;) {
                int step = std::min(left, 1 + (left * 7) % 13);
                a = a * 31 + own.getBits(step);
                ASSERT_TRUE(cache.ensure());
                b = b * 31 + cache.get(step);
                left -= step;
            }
            cache.close(viaCache);
            EXPECT_EQ(a, b) << skip << " " << total;
            EXPECT_EQ(own.cur, viaCache.cur) << skip << " " << total;
            EXPECT_EQ(own.bitPos, viaCache.bitPos) << skip << " " << total;
            EXPECT_EQ(own.curByte, viaCache.curByte) << skip << " " << total;
            EXPECT_EQ(own.eof, viaCache.eof);
        }
    }
    // Too few bytes left in the window: the cache is not opened and the reader is untouched.
    QKZ_MemRdBS shortData(data, 8);
    shortData.getBits(3);
    const uint8_t* at = shortData.cur;
    QKZ_BitCache cache;
    EXPECT_FALSE(cache.open(shortData));
    EXPECT_EQ(shortData.cur, at);
    EXPECT_EQ(shortData.bitPos, 4);
}

}  // namespace

// The records' row comes from the layout's reciprocal instead of a division: the same row for
// every address of the largest picture a row length allows (1,024 rows of up to 1,024
// macroblocks, 16,384 samples a side), at row lengths around the usual sizes and the edges.
TEST(ParseSpeedPaths, MacroblockRowsWithoutADivision) {
    const int32_t lengths[] = {1, 2, 3, 7, 22, 44, 45, 80, 90, 120, 121, 255, 256, 1000, 1023, 1024};
    for (int32_t across : lengths) {
        QKZ_MacroblockLayout layout;
        layout.setAcross(across);
        int wrong = 0;
        for (int32_t index = 0; index < across * 1024; ++index)
            if (layout.rowOf(index) != index / across) ++wrong;
        EXPECT_EQ(wrong, 0) << "across " << across;
    }
}
