// The one-pass decode (readAndDecode: each macroblock reconstructed as soon as its record is
// final) against reading the picture data first and reconstructing afterwards: the same
// pixels, records and warnings on every stream of the corpus, straight from containers, and
// on damaged copies whose slices fail, repeat or go back over macroblocks already drawn.
#include "decode/mpeg/video/DecodeDriver.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "decode/pixel/CpuCaps.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using vantro::test::appendVisible;
using vantro::test::EsDecoder;

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
    std::vector<uint8_t> pixels;  // display order, visible area
    uint64_t records = 0;         // a fold of every decoded picture's macroblock records
    int pictures = 0;
    int warnings = 0;
    int errors = 0;
    int redrawn = 0;  // damaged pictures the draw-only way read again
};

void fold(uint64_t& h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
}

void foldBytes(uint64_t& h, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = 0;
        std::memcpy(&v, b + i, std::min<size_t>(8, n - i));
        fold(h, v);
    }
}

// How a picture is read and decoded.
enum class Way { kReadFirst, kOnePass, kDrawOnly };

Outcome decode(QKZ_RdBS& bs, Way way) {
    Outcome o;
    EsDecoder dec;
    dec.onePass = way != Way::kReadFirst;
    dec.drawOnly = way == Way::kDrawOnly;
    const int warnings = qkzWarnings().size();
    const int errors = qkzErrors().size();
    o.pictures = dec.run(bs, [&](const QKZ_YbrImage& img, const QKZ_Picture& pic) {
        appendVisible(img, o.pixels);
        if (way == Way::kDrawOnly) return;  // no records kept
        for (int i = 0; i < pic.macroblockCount; ++i) {
            QKZ_Macroblock* m = const_cast<QKZ_Picture&>(pic).getMacroblock(i);
            fold(o.records, uint64_t(m->parsed) | uint64_t(m->skipped) << 8 | uint64_t(m->type) << 16 |
                                uint64_t(uint32_t(m->motionType)) << 32);
            foldBytes(o.records, m->vectors, sizeof m->vectors);
            for (int b = 0; b < m->blockCount; ++b) foldBytes(o.records, m->blocks[b].coefficients, 128);
        }
    });
    o.redrawn = dec.redrawnCount;
    o.warnings = qkzWarnings().size() - warnings;
    o.errors = qkzErrors().size() - errors;
    qkzWarnings().truncate(warnings);
    qkzErrors().truncate(errors);
    return o;
}

Outcome decode(const std::vector<uint8_t>& es, Way way) {
    QKZ_MemRdBS bs(es.data(), uint32_t(es.size()));
    return decode(bs, way);
}

Outcome decode(const std::vector<uint8_t>& es, bool onePass) { return decode(es, onePass ? Way::kOnePass : Way::kReadFirst); }

void expectSame(const Outcome& onePass, const Outcome& twoPass, const std::string& what, bool records = true) {
    EXPECT_EQ(onePass.pictures, twoPass.pictures) << what;
    EXPECT_TRUE(onePass.pixels == twoPass.pixels) << what << ": other pixels";
    if (records) {
        EXPECT_EQ(onePass.records, twoPass.records) << what << ": other records";
    }
    EXPECT_EQ(onePass.warnings, twoPass.warnings) << what;
    EXPECT_EQ(onePass.errors, twoPass.errors) << what;
}

const char* const kStreams[] = {
    "dec_m1.m1v",  "dec_m1_matrix.m1v", "dec_m2.m2v",  "dec_m2_422.m2v",    "dec_m2_dc10.m2v",
    "dec_pan.m2v", "dec_prog.m2v",      "dec_enc.m2v", "dec_dualprime.m2v",
};

TEST(DecodeOnePass, SameAsReadingFirstOnEveryStreamAndBothKernelLevels) {
    for (const char* name : kStreams) {
        const std::vector<uint8_t> es = readFile(vantro::test::fixturePath(name));
        ASSERT_FALSE(es.empty()) << name;
        for (int level : {qkzCpuCaps().kernelLevel, 0}) {
            QKZ_KernelLevelOverride kernels(level);
            const Outcome one = decode(es, true);
            EXPECT_GT(one.pictures, 0) << name;
            const std::string what = std::string(name) + " kernel level " + std::to_string(level);
            expectSame(one, decode(es, false), what);
            if (level == qkzCpuCaps().kernelLevel) {
                // Drawing without records: the same kernels, so one level shows it.
                const Outcome drawn = decode(es, Way::kDrawOnly);
                expectSame(drawn, one, what + " drawn without records", false);
                EXPECT_EQ(drawn.redrawn, 0) << what;
            }
        }
    }
}

TEST(DecodeOnePass, SameAsReadingFirstStraightFromContainers) {
    // Transport packets of 184 bytes or fewer split codes everywhere.
    for (const char* name : {"ps2.mpg", "vcd.mpg", "ts.ts", "ts204r.ts"}) {
        const std::string path = vantro::test::fixturePath(name);
        Outcome results[3];
        for (Way way : {Way::kReadFirst, Way::kOnePass, Way::kDrawOnly}) {
            QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
            ASSERT_TRUE(bs.getRd() != nullptr) << name;
            bs.rewind();
            results[int(way)] = decode(bs, way);
        }
        EXPECT_GT(results[1].pictures, 0) << name;
        expectSame(results[1], results[0], name);
        expectSame(results[2], results[0], std::string(name) + " drawn without records", false);
        EXPECT_EQ(results[2].redrawn, 0) << name;
    }
}

// Offsets of the slice start codes (values 0x01..0xAF) of an elementary stream.
std::vector<size_t> sliceOffsets(const std::vector<uint8_t>& es) {
    std::vector<size_t> at;
    for (size_t i = 0; i + 3 < es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] >= 0x01 && es[i + 3] <= 0xAF) at.push_back(i);
    return at;
}

TEST(DecodeOnePass, SameAsReadingFirstOnDamagedSlices) {
    const std::vector<uint8_t> clean = readFile(vantro::test::fixturePath("dec_m2.m2v"));
    ASSERT_FALSE(clean.empty());
    const std::vector<size_t> slices = sliceOffsets(clean);
    ASSERT_GT(slices.size(), 40u);
    const Outcome reference = decode(clean, false);
    std::mt19937 rng(1234);
    struct Damage {
        const char* what;
        int kind;  // 0 flip bytes inside slices, 1 repeat a slice, 2 a slice's row number lowered
    };
    for (const Damage d : {Damage{"bytes flipped inside slices", 0}, Damage{"a slice repeated", 1},
                           Damage{"a slice moved up a row", 2}}) {
        int damaged = 0;  // rounds the decoder found damage in
        int redrawn = 0;  // pictures the draw-only way read again
        for (int round = 0; round < 6; ++round) {
            std::vector<uint8_t> es = clean;
            for (int n = 0; n < 4; ++n) {
                const size_t k = 1 + rng() % (slices.size() - 2);
                const size_t at = slices[k];
                if (d.kind == 0) {
                    const size_t span = slices[k + 1] - at;
                    if (span > 8) es[at + 5 + rng() % (span - 6)] ^= uint8_t(1 + rng() % 255);
                } else if (d.kind == 2) {
                    if (es[at + 3] > 1) es[at + 3] = uint8_t(es[at + 3] - 1);
                }
            }
            if (d.kind == 1) {
                // A whole slice inserted again right after itself (the offsets above are the
                // clean stream's, so only one insertion per copy).
                const size_t k = 1 + rng() % (slices.size() - 2);
                const std::vector<uint8_t> copy(clean.begin() + long(slices[k]), clean.begin() + long(slices[k + 1]));
                es.insert(es.begin() + long(slices[k + 1]), copy.begin(), copy.end());
            }
            const std::string what = std::string(d.what) + " round " + std::to_string(round);
            const Outcome one = decode(es, true);
            expectSame(one, decode(es, false), what);
            const Outcome drawn = decode(es, Way::kDrawOnly);
            expectSame(drawn, one, what + " drawn without records", false);
            redrawn += drawn.redrawn;
            if (one.warnings > 0) ++damaged;
            // A slice read again finds its first macroblock parsed already and changes nothing.
            if (d.kind == 1) {
                EXPECT_TRUE(one.pixels == reference.pixels) << what;
            }
        }
        if (d.kind != 1) {
            EXPECT_GT(damaged, 0) << d.what;
        }
        // Every kind of damage sends pictures back to the way that keeps records.
        EXPECT_GT(redrawn, 0) << d.what;
    }
}

}  // namespace
