// A guard for the fast paths of the picture writers: every byte the re-quantising writer and the
// rewriters produce over the decoding fixtures is folded into one 64-bit hash per fixture and
// case, and compared with the value the straightforward writers gave. Any change of a single
// output bit (a code table, a quantiser division, the bit writer) shows here; the other rewrite
// tests say whether the output is right, this one says it did not move. Beside it, each fast
// path against its plain form: the divisions by multiplication over their whole input range,
// the dense code tables against their code lists, the quantisers' walk over non-zero
// coefficients against the walk along the scan, and the gathered block codes, in a window with
// room and in one without, against one run/level code at a time.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Requant.h"
#include "decode/pixel/CpuCaps.h"
#include "rewrite_support.h"

using namespace vantro::test::rewrite;

namespace {

struct Hash {
    uint64_t value = 1469598103934665603ull;
    void bytes(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) value = (value ^ p[i]) * 1099511628211ull;
    }
    void number(int64_t v) {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = uint8_t(uint64_t(v) >> (8 * i));
        bytes(b, 8);
    }
};

// Writes the picture's output (bytes and the writer's result) into the hash.
void fold(Hash& h, Out& out, int result) {
    h.number(result);
    out.bs.alignByte();
    h.bytes(out.buffer.data(), out.bs.bytesWritten());
    out.bs.rewind();
}

// Every picture re-quantised by `write` in stream order, the rate state carried on, at a target
// from size (the picture's bytes in the source); chroma -1 keeps the format.
uint64_t requantised(const Bytes& es, int (*target)(int size), int chroma, int stuffing) {
    const std::vector<EsPicture> layout = layoutOf(es);
    Walker walker;
    Hash h;
    Out out;
    double state = 0, q = 0;
    walker.run(
        es,
        [&](QKZ_Picture& p, int index, const QKZ_YbrImage*, const QKZ_YbrImage*) {
            const int size = int(layout[size_t(index)].end - layout[size_t(index)].start);
            fold(h, out, p.write(out.bs, p.temporal_reference, target(size), state, q, nullptr, chroma, stuffing));
        },
        false);
    return h.value;
}

// The rewriters on decoded pictures: P pictures as I and as B, B pictures predicted again from
// both references (both changed) and as P from the forward one.
uint64_t rewritten(const Bytes& es) {
    const std::vector<EsPicture> layout = layoutOf(es);
    Walker walker;
    Hash h;
    Out out;
    walker.run(es, [&](QKZ_Picture& p, int index, const QKZ_YbrImage* fwd, const QKZ_YbrImage* bwd) {
        const int size = int(layout[size_t(index)].end - layout[size_t(index)].start);
        double state = 0, q = 0;
        const QKZ_YbrImage source(*p.image, true);
        if (p.picture_coding_type == 2) {
            QKZ_Picture asI(p, true);
            asI.setYbrImage(const_cast<QKZ_YbrImage*>(&source));
            fold(h, out, asI.writeAsIPicture(out.bs, 0, 3 * size, state, q, &source, -1, 2));
            fold(h, out, p.writeAsBPicture(out.bs, 0, 1 << 21, state, q, nullptr, nullptr, -1, 2));
        } else if (p.picture_coding_type == 3 && fwd && bwd) {
            QKZ_Picture both(p, true);
            both.setYbrImage(const_cast<QKZ_YbrImage*>(&source));
            fold(h, out, both.writePictureWithNewRef(out.bs, 3, 1, size, state, q, fwd, true, bwd, true, -1, 2));
            fold(h, out, p.writePictureWithNewRef(out.bs, 2, 1, size, state, q, fwd, true, nullptr, false, -1, 2));
        }
    });
    return h.value;
}

// The first pictures of an elementary stream (everything before picture `count`).
Bytes firstPictures(const Bytes& es, size_t count) {
    const std::vector<EsPicture> layout = layoutOf(es);
    if (layout.size() <= count) return es;
    return Bytes(es.begin(), es.begin() + long(layout[count].start));
}

struct Expected {
    const char* fixture;
    uint64_t fixedTarget, twice, half, otherChroma, rewrites;
};

// Ten pictures re-quantised four ways, and the rewriters on the first seven with the portable
// kernels, so the motion searches do not depend on the processor. The MPEG-1 stream carries the
// variable-rate marker: its quantisers stay the source's whatever the target.
const Expected kExpected[] = {
    {"dec_m2.m2v", 0x3fcd10a8c35d3a09ull, 0x392aff0bf7694beeull,
     0x922fcd96b6c42709ull, 0x45d4cc5052b6f7d0ull, 0xfe987aec505159d1ull},
    {"dec_m2_422.m2v", 0x1a4a9340f0b6ba11ull, 0x4acec59e289e85bdull,
     0x236cfc204b73d5e6ull, 0x0a438ea3eac7c9fcull, 0x63476360968a1dbdull},
    {"dec_m1.m1v", 0x8529f461cee04015ull, 0x8529f461cee04015ull,
     0x8529f461cee04015ull, 0xb6e2abb05646e958ull, 0x7ac7e250dab26db3ull},
    {"dec_enc.m2v", 0xc2cbd8fbc2157060ull, 0xbef4e3771aa1f9faull,
     0xa04f230e46743243ull, 0xd6ebb7fc685cf0eaull, 0x08132efed43910b7ull},
};

TEST(RewriteSpeedPaths, OutputOfEveryWriterIsUnchanged) {
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(e.fixture);
        const Bytes all = vantro::test::readFixture(e.fixture);
        ASSERT_FALSE(all.empty());
        const Bytes es = firstPictures(all, 10);
        const int d = qkzErrors().size();
        const int chroma = std::string(e.fixture) == "dec_m2_422.m2v" ? 1 : 2;
        const uint64_t got[5] = {
            requantised(es, [](int) { return 20000; }, -1, 2),
            requantised(es, [](int size) { return 2 * size; }, -1, 2),
            requantised(es, [](int size) { return size / 2; }, -1, 2),
            requantised(es, [](int size) { return size / 2; }, chroma, 1),
            [&] {
                QKZ_KernelLevelOverride pin(0);
                return rewritten(firstPictures(all, 7));
            }(),
        };
        const uint64_t want[5] = {e.fixedTarget, e.twice, e.half, e.otherChroma, e.rewrites};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], want[i]) << "case " << i << std::hex << " 0x" << got[i];
        EXPECT_TRUE(qkzErrors().sizeAtMost(d));
        qkzErrors().truncate(d);
    }
}

TEST(RewriteSpeedPaths, DivisionByReciprocalIsExactOverTheWholeRange) {
    // Every numerator below the limit for every divisor, the quotient counted along.
    for (uint32_t d = 1; d < 256; ++d) {
        uint32_t wrong = 0, quotient = 0, remainder = 0;
        for (uint32_t x = 0; x < kQkzDivideLimit; ++x) {
            wrong += qkzDivideSmall(x, d) != quotient;
            if (++remainder == d) {
                remainder = 0;
                ++quotient;
            }
        }
        ASSERT_EQ(wrong, 0u) << "divisor " << d;
    }
}

TEST(RewriteSpeedPaths, DenseCodeTablesMatchTheirCodeLists) {
    const QKZ_Huffman* tables[] = {&MBaddrHuffman::instance(),  &MBTypeIHuffman::instance(), &MBTypePHuffman::instance(),
                                   &MBTypeBHuffman::instance(), &CBPHuffman::instance(),     &MCodeHuffman::instance(),
                                   &DMVHuffman::instance(),     &DCTLumHuffman::instance(),  &DCTChromHuffman::instance(),
                                   &DCTfirstHuffman::instance(), &DCTtbl0Huffman::instance(), &DCTtbl1Huffman::instance()};
    for (const QKZ_Huffman* t : tables) {
        SCOPED_TRACE(t->getName());
        EXPECT_GT(t->getDenseCount(), 0u);
        const QKZ_HuffmanCode* list = t->getCodes();
        const int n = t->getCodeCount();
        std::vector<int64_t> values = {INT32_MIN, INT32_MAX, INT32_MIN + 1, -1, 0};
        for (int64_t v = int64_t(list[0].value) - 3; v <= int64_t(list[n - 1].value) + 3; ++v) values.push_back(v);
        for (int64_t v : values) {
            int want = -1;
            uint32_t wantCode = 77, wantLength = 88;
            for (int i = 0; i < n; ++i)
                if (list[i].value == int32_t(v)) {
                    want = 0;
                    wantCode = list[i].code;
                    wantLength = list[i].length;
                }
            uint32_t code = 77, length = 88;
            ASSERT_EQ(t->findCode(int32_t(v), code, length), want) << v;
            ASSERT_EQ(code, wantCode) << v;
            ASSERT_EQ(length, wantLength) << v;
        }
    }
}

// A macroblock record over its own coefficient store, as a picture binds one.
struct Record {
    QKZ_PictureCoding coding;
    alignas(64) int16_t store[12][64];
    alignas(64) int16_t out[2][64];
    QKZ_Macroblock m;
    explicit Record(bool mpeg2, bool nonLinear, bool alternate, std::mt19937& rng) {
        coding.mpeg2 = mpeg2;
        coding.qScaleType = nonLinear;
        coding.alternateScan = alternate;
        coding.intraVlcFormat = mpeg2 && (rng() & 1);
        coding.derive();
        for (int i = 0; i < 64; ++i) {
            coding.intraMatrix[i] = uint8_t(rng() % 256);     // 0 stands for 1
            coding.nonIntraMatrix[i] = uint8_t(rng() % 256);
        }
        m.coding = &coding;
        m.intraMatrix = coding.intraMatrix;
        m.nonIntraMatrix = coding.nonIntraMatrix;
        m.scan = coding.scan;
        m.qscaleTable = coding.qscaleTable;
        m.dcShift = 3 - coding.intraDcPrecision;
        for (int b = 0; b < 12; ++b) m.blocks[b] = QKZ_MBBlock{store[b], 63};
    }
};

// Random coefficients: mostly zero, some small, a few at the int16 extremes.
void fillBlock(int16_t* c, std::mt19937& rng) {
    const int density = int(rng() % 64);
    for (int i = 0; i < 64; ++i) {
        const uint32_t r = rng();
        if (int(r % 64) >= density) {
            c[i] = 0;
            continue;
        }
        switch ((r >> 6) % 8) {
            case 0: c[i] = int16_t((r >> 9) & 1 ? 32767 : -32768); break;
            case 1: c[i] = int16_t(int32_t(r >> 9) % 4096 - 2048); break;
            default: c[i] = int16_t(int32_t((r >> 9) % 121) - 60); break;
        }
    }
}

TEST(RewriteSpeedPaths, QuantisersEqualTheirWalkAlongTheScan) {
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 3000; ++trial) {
        Record r(trial & 1, (trial >> 1) & 1, (trial >> 2) & 1, rng);
        // The same scan at another address takes the plain walk.
        int32_t scanCopy[64];
        std::memcpy(scanCopy, r.coding.scan, sizeof scanCopy);
        const int block = int(rng() % 6);
        fillBlock(r.store[block], rng);
        r.m.blocks[block].last = int(rng() % 70) - 3;
        const int qcode = int(rng() % 32);
        for (int intra = 0; intra < 2; ++intra) {
            int16_t predictor[2][3];
            int counts[2] = {0, 0};
            QKZ_MBBlock results[2];
            for (int path = 0; path < 2; ++path) {
                r.m.scan = path ? scanCopy : r.coding.scan;
                r.m.dcPredictor[0] = r.m.dcPredictor[1] = r.m.dcPredictor[2] = 128;
                std::memset(r.out[path], 0x5A, sizeof r.out[path]);
                results[path] = QKZ_MBBlock{r.out[path], -7};
                if (intra) r.m.quantiseIntraBlock(block, qcode, results[path]);
                else counts[path] = r.m.quantiseNonIntraBlock(block, qcode, results[path]);
                std::memcpy(predictor[path], r.m.dcPredictor, sizeof predictor[path]);
            }
            ASSERT_EQ(std::memcmp(r.out[0], r.out[1], sizeof r.out[0]), 0) << trial << " intra " << intra;
            ASSERT_EQ(results[0].last, results[1].last) << trial;
            ASSERT_EQ(counts[0], counts[1]) << trial;
            ASSERT_EQ(std::memcmp(predictor[0], predictor[1], sizeof predictor[0]), 0) << trial;
        }
    }
}

TEST(RewriteSpeedPaths, BlockWritersEqualOneCodeAtATime) {
    std::mt19937 rng(99);
    // short: a window with less room than the writers' direct path takes (the general loop).
    std::vector<uint8_t> fast(4096), plain(4096), shortWindow(256);
    for (int trial = 0; trial < 3000; ++trial) {
        Record r(trial & 1, false, false, rng);
        r.m.type = (trial & 2) ? kMBIntra : kMBPattern;
        const bool intra = (r.m.type & kMBIntra) != 0;
        int16_t* l = r.out[0];
        for (int k = 0; k < 64; ++k) {
            const uint32_t v = rng();
            // Mostly zero; small levels; escapes (long runs, large levels, both signs).
            l[k] = int16_t(v % 3 ? 0 : (v >> 2) % 9 ? int32_t((v >> 8) % 21) - 10 : int32_t((v >> 8) % 4001) - 2000);
        }
        if (!r.coding.mpeg2)
            for (int k = 0; k < 64; ++k) l[k] = int16_t(std::max(-255, std::min(255, int(l[k]))));
        if (!intra && (rng() & 1)) l[0] = int16_t(rng() & 1 ? 1 : -1);
        if (intra) l[0] = int16_t(int(rng() % 200) - 100);
        const QKZ_MBBlock levels{l, int(rng() % 64)};
        QKZ_MemWtBS a(fast.data(), uint32_t(fast.size())), b(plain.data(), uint32_t(plain.size()));
        a.putBits(int(trial % 7) + 1, 0x55);  // any bit phase
        b.putBits(int(trial % 7) + 1, 0x55);
        const int bitsA = intra ? r.m.writeIntraBlock(a, 0, &levels) : r.m.writeNonIntraBlock(a, 0, &levels);
        QKZ_MemWtBS c(shortWindow.data(), uint32_t(shortWindow.size()));
        c.putBits(int(trial % 7) + 1, 0x55);
        const int bitsC = intra ? r.m.writeIntraBlock(c, 0, &levels) : r.m.writeNonIntraBlock(c, 0, &levels);
        // The plain form: the DC or first coefficient as the writer does, then one code per level.
        int bitsB = 0, k = 0;
        if (intra) {
            const int diff = l[0], magnitude = std::abs(diff);
            int size = 0;
            while ((magnitude >> size) != 0) ++size;
            bitsB = DCTLumHuffman::instance().encode(b, size);
            ASSERT_GT(bitsB, 0);
            if (size) b.putBits(size, diff < 0 ? uint32_t(magnitude) ^ ((1u << size) - 1u) : uint32_t(diff));
            bitsB += size;
            k = 1;
        } else if (l[0] == 1 || l[0] == -1) {
            b.putBits(2, l[0] < 0 ? 3 : 2);
            bitsB = 2;
            k = 1;
        }
        int run = 0;
        for (; k <= levels.last; ++k) {
            if (!l[k]) {
                ++run;
                continue;
            }
            const int n = r.coding.mpeg2 ? r.m.writeRunLevelMPEG2(b, run, l[k]) : writeRunLevelMPEG1(b, run, l[k]);
            ASSERT_GT(n, 0);
            bitsB += n;
            run = 0;
        }
        const bool tableOne = intra && r.coding.intraVlcFormat;
        b.putBits(tableOne ? 4 : 2, tableOne ? 0x6 : 0x2);
        bitsB += tableOne ? 4 : 2;
        ASSERT_EQ(bitsA, bitsB) << trial;
        a.alignByte();
        b.alignByte();
        ASSERT_EQ(a.bytesWritten(), b.bytesWritten()) << trial;
        ASSERT_EQ(std::memcmp(fast.data(), plain.data(), a.bytesWritten()), 0) << trial;
        ASSERT_EQ(bitsC, bitsA) << trial;
        c.alignByte();
        ASSERT_EQ(c.bytesWritten(), a.bytesWritten()) << trial;
        ASSERT_EQ(std::memcmp(shortWindow.data(), fast.data(), c.bytesWritten()), 0) << trial;
    }
}

}  // namespace
