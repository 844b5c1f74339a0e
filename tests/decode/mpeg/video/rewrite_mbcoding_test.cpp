// Macroblock writers: parsed pictures written again macroblock by macroblock, in the source's
// own slice structure, give the source's slice bytes back; the code-level cases of the writers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Slice.h"
#include "kernel/ErrorStack.h"
#include "rewrite_support.h"

using namespace vantro::test::rewrite;

namespace {

// The slices of one parsed picture written again with the record's own type, quantiser,
// motion codes and coefficients. Slice quantisers come from the source's slice headers.
Bytes rewriteSlices(QKZ_Picture& p, const Bytes& es, const EsPicture& where, int& failures) {
    // Slice headers of the source, in order: quantiser_scale_code of each.
    std::vector<int> sliceQ;
    // The fifth byte of a slice start holds the code in its top five bits: 00 00 01 01 42 gives
    // 0x42 >> 3 = 8. This holds while no vertical position extension comes before the quantiser.
    // The extra step of 3 moves past the start code.
    for (size_t i = where.slices; i + 4 < where.end; ++i) {
        if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
        sliceQ.push_back(es[i + 4] >> 3);
        i += 3;
    }
    Out out;
    QKZ_PictureData& pd = p.pictureData;
    int slice = -1, last = -1;
    QKZ_Macroblock* previous = nullptr;
    for (int i = 0; i < pd.count; ++i) {
        QKZ_Macroblock& m = pd.macroblocks[i];
        // A skipped macroblock has no bits of its own. Leaving `last` alone makes the next coded
        // one count it in its address increment.
        if (m.skipped) continue;
        // A record that is its own predecessor is the first macroblock of a slice, so the slice
        // header has to go out before it.
        if (m.predecessor == &m) {
            ++slice;
            QKZ_Slice s;
            s.verticalPosition = uint32_t(m.row + 1);
            // Slices are matched to the scanned headers by order alone. The fallback is 1 because
            // a quantiser code of 0 is forbidden.
            s.quantiser_scale_code = uint8_t(slice < int(sliceQ.size()) ? sliceQ[size_t(slice)] : 1);
            s.writeHeader(out.bs, p.sequence->vertical_size);
            // The first increment of a slice counts from the end of the row above. With 45
            // macroblocks across and row 2, last is 89, so macroblock 90 gets increment 1 and
            // macroblock 92 gets 3.
            last = m.row * pd.across - 1;
            m.dcPredictor[0] = m.dcPredictor[1] = m.dcPredictor[2] = int16_t(m.dcReset);
        } else if (previous && i - last == 1) {
            // With no skip between them the DC prediction runs on, so the predictors are taken
            // from the previous record as they stand after its own write.
            std::memcpy(m.dcPredictor, previous->dcPredictor, sizeof m.dcPredictor);
        } else {
            m.dcPredictor[0] = m.dcPredictor[1] = m.dcPredictor[2] = int16_t(m.dcReset);  // after a skip
        }
        // The increment comes first in the macroblock's bits, and `last` may only move on after it
        // has been written.
        writeMBAddrIncrement(out.bs, i - last);
        if (m.write(out.bs) < 0) ++failures;
        last = i;
        previous = &m;
    }
    return out.take();
}

struct Stream {
    const char* name;
    bool identical;  // byte-identical slice data expected; otherwise judged by decoding
    // Both the source and the rebuilt file are decoded to this format before they are compared.
    const char* pixelFormat;
};

class MacroblockRoundTrip : public ::testing::TestWithParam<Stream> {};

// Walks the fixture picture by picture, has rewriteSlices write the slices of each one, and
// splices them between the untouched headers of the source. The result is judged by its bytes or,
// for fixtures not marked identical, by decoding source and rebuilt stream and comparing the
// frames.
TEST_P(MacroblockRoundTrip, SlicesComeBack) {
    const Stream st = GetParam();
    const Bytes es = vantro::test::readFixture(st.name);
    const std::vector<EsPicture> layout = layoutOf(es);
    ASSERT_FALSE(layout.empty());
    Bytes rebuilt;
    size_t copied = 0;
    int failures = 0, differing = 0;
    Walker walker;
    // Errors are counted against this depth, so records left by earlier tests do not matter.
    const int depth = qkzErrors().size();
    const int n = walker.run(
        es,
        [&](QKZ_Picture& p, int index, const QKZ_YbrImage*, const QKZ_YbrImage*) {
            // The walker's index is used directly in the layout, so both must number the pictures
            // in the same stream order.
            const EsPicture& where = layout[size_t(index)];
            const Bytes slices = rewriteSlices(p, es, where, failures);
            const Bytes source(es.begin() + long(where.slices), es.begin() + long(where.end));
            if (slices != source) {
                ++differing;
                size_t k = 0;
                while (k < slices.size() && k < source.size() && slices[k] == source[k]) ++k;
                if (differing <= 3)
                    ADD_FAILURE() << "picture " << index << " type " << p.picture_coding_type << " differs at byte " << k
                                  << " of " << source.size() << " (written " << slices.size() << ")";
            }
            // Everything between the end of the last picture's slices and the start of this one's
            // (the headers) is copied as it is. The ranges join up only because pictures arrive in
            // stream order.
            rebuilt.insert(rebuilt.end(), es.begin() + long(copied), es.begin() + long(where.slices));
            rebuilt.insert(rebuilt.end(), slices.begin(), slices.end());
            copied = where.end;
        },
        false);
    // Whatever follows the last picture's slices, such as an end code, still has to be copied.
    rebuilt.insert(rebuilt.end(), es.begin() + long(copied), es.end());
    EXPECT_EQ(n, int(layout.size()));
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(qkzErrors().sizeAtMost(depth));
    if (st.identical) {
        EXPECT_EQ(differing, 0) << "pictures whose slices differ";
        return;
    }
    const std::string src = vantro::test::fixturePath(st.name);
    const std::string out = tempFile(std::string("roundtrip_") + st.name, rebuilt);
    const Bytes a = decodeRaw(src, st.pixelFormat), b = decodeRaw(out, st.pixelFormat);
    ASSERT_EQ(a.size(), b.size());
    const QKZ_Sequence& s = walker.sequence;
    // The factor 3 / 2 is the size of a 4:2:0 frame. It fits here because the one 4:2:2 fixture is
    // marked identical and has returned above.
    const size_t frame = size_t(s.horizontal_size) * s.vertical_size * 3 / 2;
    // With 8-bit samples 50 dB is a mean squared error of about 0.65, so even the worst frame may
    // differ by little more than rounding.
    EXPECT_GE(worstFramePsnr(a, b, frame), 50.0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MacroblockRoundTrip,
                         ::testing::Values(Stream{"dec_m2.m2v", true, "yuv420p"},
                                           Stream{"dec_m2_422.m2v", true, "yuv422p"},
                                           Stream{"dec_pan.m2v", true, "yuv420p"},
                                           Stream{"dec_m1.m1v", false, "yuv420p"},
                                           Stream{"dec_m1_matrix.m1v", false, "yuv420p"},
                                           Stream{"dec_enc.m2v", false, "yuv420p"},
                                           Stream{"dec_dualprime.m2v", false, "yuv420p"}),
                         [](const ::testing::TestParamInfo<Stream>& i) {
                             // Test names may hold only letters, digits and underscores, so
                             // dec_m1.m1v becomes dec_m1_m1v.
                             std::string n = i.param.name;
                             for (char& c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

// Bits of a memory writer as a string of 0 and 1.
std::string bitsOf(const std::function<int(QKZ_BSBufferWriter&)>& write, int* count = nullptr) {
    // The buffer starts as zeros and holds 512 bits, far more than any of the cases writes.
    uint8_t buffer[64] = {};
    QKZ_MemWtBS bs(buffer, sizeof buffer);
    const int n = write(bs);
    if (count) *count = n;
    // bitPos is the next free bit, 7 in an empty byte, so this is the number of bits in the
    // unfinished byte. It must be read before alignByte pads that byte. Eleven bits leave one
    // whole byte and bitPos 4: 1 * 8 + 3 = 11.
    const int pending = 7 - bs.bitPos;
    const int bytes = int(bs.bytesWritten());
    bs.alignByte();
    std::string s;
    for (int i = 0; i < bytes * 8 + pending; ++i) s += (buffer[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

TEST(MacroblockCoding, WorkedExamples) {
    QKZ_PictureCoding c2;
    c2.mpeg2 = true;
    c2.codingType = 3;
    c2.derive();
    c2.setMatrices(nullptr, nullptr);
    // The copy is taken after derive and setMatrices, so it keeps their results. Only the two
    // fields changed below differ, and MPEG-1 knows nothing but frame prediction and frame DCT.
    QKZ_PictureCoding c1 = c2;
    c1.mpeg2 = false;
    c1.framePredFrameDct = true;
    QKZ_Macroblock m2, m1;
    m2.bind(nullptr, &c2);
    m1.bind(nullptr, &c1);
    // The lambdas below share these levels through `block`, so each one that uses them clears them
    // first.
    alignas(64) int16_t levels[64] = {};
    QKZ_MBBlock block{levels, 0};

    struct Case {
        const char* what;
        std::function<int(QKZ_BSBufferWriter&)> write;
        const char* bits;
    };
    // Increments above 33 go out as an escape worth 33 and the code of the rest: 34 is 00000001000
    // and then 1 for the remaining 1. The level escapes hold a six-bit run and a two's complement
    // level: -2047 in twelve bits is 4096 - 2047 = 2049, and -200 in the long MPEG-1 form is
    // 10000000 followed by 256 - 200 = 56.
    const Case cases[] = {
        {"increment 33", [](QKZ_BSBufferWriter& w) { return writeMBAddrIncrement(w, 33); }, "00000011000"},
        {"increment 34", [](QKZ_BSBufferWriter& w) { return writeMBAddrIncrement(w, 34); }, "000000010001"},
        {"increment 66", [](QKZ_BSBufferWriter& w) { return writeMBAddrIncrement(w, 66); }, "0000000100000000011000"},
        {"MPEG-1 B zero motion both", [](QKZ_BSBufferWriter& w) { return writeZeroMVMacroblock(w, 3, true, true, nullptr); },
         "101111"},
        {"MPEG-2 escape -2047", [&](QKZ_BSBufferWriter& w) { return m2.writeRunLevelMPEG2(w, 0, -2047); },
         "000001" "000000" "100000000001"},
        {"MPEG-1 escape -200", [&](QKZ_BSBufferWriter& w) { return writeRunLevelMPEG1(w, 0, -200); },
         "000001" "000000" "10000000" "00111000"},
        {"intra DC -3", [&](QKZ_BSBufferWriter& w) {
             m2.type = kMBIntra;
             std::memset(levels, 0, sizeof levels);
             // A difference of -3 has size 2, whose luminance code is 01. A negative value is sent
             // as its magnitude with the bits inverted, so 3 becomes 00, and 10 ends the block.
             levels[0] = -3;
             block.last = 0;
             return m2.writeIntraBlock(w, 0, &block);
         },
         "01" "00" "10"},
        {"non-intra -1 alone", [&](QKZ_BSBufferWriter& w) {
             m2.type = kMBPattern;
             std::memset(levels, 0, sizeof levels);
             // A first level of 1 or -1 in a non-intra block has a short code: a 1 and then the
             // sign, here 11. The end of block 10 follows.
             levels[0] = -1;
             block.last = 0;
             return m2.writeNonIntraBlock(w, 0, &block);
         },
         "11" "10"},
    };
    for (const Case& c : cases) {
        int n = 0;
        const std::string bits = bitsOf(c.write, &n);
        EXPECT_EQ(bits, c.bits) << c.what;
        // The returned count is checked apart from the bits, because callers add it up without
        // looking at the buffer.
        EXPECT_EQ(n, int(std::strlen(c.bits))) << c.what;
    }
}

TEST(MacroblockCoding, QuantisersAndEmptyBlocks) {
    QKZ_PictureCoding c;
    c.mpeg2 = true;
    c.codingType = 2;
    c.derive();
    c.setMatrices(nullptr, nullptr);
    alignas(64) int16_t store[12][64] = {};
    QKZ_Macroblock m;
    m.blockCount = 6;
    m.setBlockPointers(reinterpret_cast<uint8_t*>(store));
    m.bind(nullptr, &c);
    alignas(64) int16_t out[12][64];
    QKZ_MBBlock slots[12];
    for (int i = 0; i < 12; ++i) slots[i] = QKZ_MBBlock{out[i], 0};

    // A coefficient of -1 quantises to the magnitude of +1.
    store[0][0] = 40;
    store[1][0] = -40;
    // A last index of 0 says that only the first coefficient is present.
    m.blocks[0].last = m.blocks[1].last = 0;
    m.quantiseNonIntraBlock(0, 1, slots[0]);
    m.quantiseNonIntraBlock(1, 1, slots[1]);
    // Quantising must be symmetric around zero, with no bias from shifting or rounding a negative
    // value.
    EXPECT_EQ(out[0][0], -out[1][0]);
    EXPECT_NE(out[0][0], 0);

    // Quantised so coarsely that nothing remains: pattern and quant flags go.
    uint32_t type = kMBForward | kMBPattern | kMBQuant;
    // Pattern bits run from the top: 0x20 is block 0 and 0x10 is block 1, the two that hold a
    // coefficient.
    uint8_t pattern = 0x30, extension = 0;
    m.requantiseNonIntra(31, type, pattern, extension, slots, nullptr, 6, false);
    // The quant flag has to go with the pattern, since no macroblock type carries a new quantiser
    // for a non-intra macroblock without coefficients.
    EXPECT_EQ(type, uint32_t(kMBForward));
    EXPECT_EQ(pattern, 0);
}

// Modes a picture type cannot carry come only from a damaged source picture: the record says so.
TEST(MacroblockCoding, ValueWithoutCodeIsABrokenPictureRecord) {
    QKZ_PictureCoding c;
    c.mpeg2 = true;
    c.codingType = 2;
    c.derive();
    c.setMatrices(nullptr, nullptr);
    QKZ_Macroblock m;
    m.bind(nullptr, &c);
    uint8_t buffer[16];
    QKZ_MemWtBS bs(buffer, sizeof buffer);
    const int depth = qkzErrors().size();
    EXPECT_EQ(m.writeModes(bs, kMBBackward), -1);  // no backward prediction in P pictures
    // Asserted, not just expected, because lastError below needs a record to look at.
    ASSERT_FALSE(qkzErrors().sizeAtMost(depth));
    EXPECT_EQ(lastError().message, "Broken picture: a macroblock of this P picture has modes (value 8) that the "
                                   "picture cannot carry; the source is damaged there.");
    EXPECT_EQ(lastError().className, "Macroblock");
    // The record was provoked on purpose and is removed, so that it does not count in later tests.
    qkzErrors().truncate(depth);
}

TEST(MacroblockCoding, ChromaBlocksOfAnotherFormat) {
    QKZ_PictureCoding c;
    c.mpeg2 = true;
    c.codingType = 1;
    c.chromaFormat = 2;
    c.derive();
    c.setMatrices(nullptr, nullptr);
    alignas(64) int16_t store[8][64] = {};
    QKZ_Macroblock m;
    m.blockCount = 8;
    m.setBlockPointers(reinterpret_cast<uint8_t*>(store));
    m.bind(nullptr, &c);
    m.type = kMBIntra;
    // In 4:2:2 blocks 4 and 6 are the upper and lower half of the same chroma component. With
    // equal DC values in both, the merged 4:2:0 block must keep 100.
    store[4][0] = 100;
    store[6][0] = 100;
    alignas(64) int16_t target[12][64];
    QKZ_MBBlock slots[12];
    for (int i = 0; i < 12; ++i) slots[i] = QKZ_MBBlock{target[i], 63};

    // An intra macroblock from 4:2:2 to 4:2:0 codes every block.
    uint8_t pattern = 0, extension = 0;
    m.computeNewChromaBlocks(1, pattern, extension, 6, slots);
    // Six blocks fill the six pattern bits, including blocks whose coefficients are all zero.
    EXPECT_EQ(pattern, 0x3F);
    EXPECT_EQ(extension, 0);
    EXPECT_EQ(target[4][0], 100);

    // A count that does not fit the format is reported, and the conversion goes on.
    const int depth = qkzErrors().size();
    // Format 1 (4:2:0) has six blocks, so a count of 8 contradicts it.
    m.computeNewChromaBlocks(1, pattern, extension, 8, slots);
    ASSERT_FALSE(qkzErrors().sizeAtMost(depth));
    EXPECT_EQ(lastError().message, "Incorrect number of blocks");
    EXPECT_EQ(lastError().line, 0);
    qkzErrors().truncate(depth);

    // 4:2:0 to 4:2:2 with field DCT repeats each chroma block.
    QKZ_PictureCoding c1 = c;
    c1.chromaFormat = 1;
    // derive runs again because c1 was copied with the values derived for 4:2:2.
    c1.derive();
    alignas(64) int16_t store1[6][64] = {};
    QKZ_Macroblock n;
    n.blockCount = 6;
    n.setBlockPointers(reinterpret_cast<uint8_t*>(store1));
    n.bind(nullptr, &c1);
    n.type = kMBIntra;
    n.dct_type = 1;
    // A ramp from -30 to 33 gives each position its own value, so a misplaced or scaled
    // coefficient would show.
    for (int k = 0; k < 64; ++k) store1[5][k] = int16_t(k - 30);
    n.computeNewChromaBlocks(2, pattern, extension, 8, slots);
    // In 4:2:2 with field DCT the blocks 5 and 7 each cover one field of the same component, so
    // both take the 4:2:0 block unchanged. 128 is 64 coefficients of two bytes.
    EXPECT_EQ(std::memcmp(target[5], store1[5], 128), 0);
    EXPECT_EQ(std::memcmp(target[7], store1[5], 128), 0);
    // Blocks 6 and 7, which 4:2:0 does not have, are flagged in the two extension bits.
    EXPECT_EQ(extension, 3);
}

// Block codes go straight into a writer's window when it has room for a whole block, and
// through putBits when it has not. Both ways must give the bits of the block written code by
// code (the size code, then each pair through the run/level writers, then the end of block),
// from every starting bit, with escapes of both forms, long runs and every DC size; and so must
// the writers that take the levels in raster order, in either scan, with zero levels among the
// positions they are told to read.
TEST(MacroblockCoding, BlockCodesAreTheSameBitsWhateverTheWindow) {
    std::mt19937 rng(5);
    QKZ_PictureCoding coding;
    coding.mpeg2 = true;
    coding.codingType = 1;
    coding.derive();
    coding.setMatrices(nullptr, nullptr);
    coding.intraVlcFormat = true;
    QKZ_Macroblock tableZero, tableOne;  // the run/level writers' choice of table
    tableZero.bind(nullptr, &coding);
    tableOne.bind(nullptr, &coding);
    // With intraVlcFormat set, being intra is what leads this macroblock's run/level writer to the
    // second coefficient table.
    tableOne.type = kMBIntra;
    struct Kind {
        const char* name;
        bool intra, luminance, mpeg2, vlc;
    };
    const Kind kinds[] = {
        {"intra MPEG-2 table one", true, true, true, true},   {"intra MPEG-2 chroma", true, false, true, false},
        {"intra MPEG-1", true, true, false, false},           {"non-intra MPEG-2", false, false, true, false},
        {"non-intra MPEG-1", false, false, false, false},
    };
    for (const Kind& kind : kinds) {
        for (int round = 0; round < 300; ++round) {
            int16_t levels[64] = {};
            // The largest magnitudes the escape forms can carry: 2047 in MPEG-2, 255 in MPEG-1.
            const int largest = kind.mpeg2 ? 2047 : 255;
            const int dcSize = round % 12;  // sizes 0..11 of the differential
            // The DC difference is drawn from the range of its size: size 3 gives 4 to 7, size 11
            // gives 1024 to 2047. In non-intra blocks every third round starts with a 1, which
            // takes the short first code.
            levels[0] = int16_t(kind.intra ? (dcSize ? (1 << (dcSize - 1)) + int(rng() % (1u << (dcSize - 1))) : 0)
                                           : (round % 3 == 0 ? 1 : 0));
            if (rng() % 2) levels[0] = int16_t(-levels[0]);
            int last = 0;
            for (int k = 1; k < 64; ++k) {
                const unsigned r = rng() % 100;
                if (round % 7 == 3 && k < 40) continue;  // runs of 32 and more
                if (r < 70) continue;
                // Of the 30 percent that are not zero, most are 1 to 3 and have table codes. The
                // rest go up to 60, or now and then to the limit, which brings in the escapes.
                const int magnitude = r < 90 ? 1 + int(rng() % 3) : r < 97 ? 1 + int(rng() % 60) : 1 + int(rng() % largest);
                levels[k] = int16_t(rng() % 2 ? -magnitude : magnitude);
                last = k;
            }
            // The reference writer: it builds the block from single codes only, so it shares no
            // block loop with the writers under test. It returns the number of bits, as they do.
            auto codeByCode = [&](QKZ_BSBufferWriter& w) {
                int bits = 0, first = 0;
                if (kind.intra) {
                    const int diff = levels[0], magnitude = diff < 0 ? -diff : diff;
                    // The size is the number of bits in the magnitude: 5 needs 3, and 0 needs
                    // none.
                    int size = 0;
                    while ((magnitude >> size) != 0) ++size;
                    bits += kind.luminance ? DCTLumHuffman::instance().encode(w, size)
                                           : DCTChromHuffman::instance().encode(w, size);
                    // Negative differences are sent as the inverted magnitude: -5 has size 3 and
                    // becomes 5 ^ 7 = 2, or 010.
                    if (size) w.putBits(size, diff < 0 ? uint32_t(magnitude) ^ ((1u << size) - 1) : uint32_t(diff));
                    bits += size;
                    first = 1;
                } else if (levels[0] == 1 || levels[0] == -1) {
                    w.putBit(1);
                    w.putBit(levels[0] < 0);
                    bits = 2;
                    // The loop below must start after the coefficient that has just been written.
                    first = 1;
                }
                QKZ_Macroblock& m = kind.intra && kind.vlc ? tableOne : tableZero;
                // `next` is the position after the last level written, so k - next is the run of
                // zeros. Levels at 1 and 5 with first = 1 give the runs 0 and 3.
                for (int k = first, next = first; k <= last; ++k) {
                    if (!levels[k]) continue;
                    bits += kind.mpeg2 ? m.writeRunLevelMPEG2(w, k - next, levels[k])
                                       : writeRunLevelMPEG1(w, k - next, levels[k]);
                    next = k + 1;
                }
                // The end of block depends on the table too: 0110 in table one, 10 in table zero.
                if (kind.intra && kind.vlc) w.putBits(4, 0x6);
                else w.putBits(2, 0x2);
                return bits + (kind.intra && kind.vlc ? 4 : 2);
            };
            // The same levels in raster order, in the scan the round picks; the positions to read
            // are the levels' and some zeros besides (the intra DC goes apart).
            const bool alternate = round % 4 >= 2;
            const int32_t* scan = alternate ? kQkzAlternateScan : kQkzZigzagScan;
            int16_t raster[64] = {};
            uint64_t mask = uint64_t(rng()) << 32 | rng();
            // Combining two random words with "and" leaves about a quarter of the bits set, which
            // are the zero positions the writers are told to read.
            mask &= uint64_t(rng()) << 32 | rng();
            for (int k = kind.intra ? 1 : 0; k < 64; ++k) {
                raster[scan[k]] = levels[k];
                // The mask is indexed by raster position, not by scan position. A level whose bit
                // is missing would not be among the positions to read.
                if (levels[k]) mask |= uint64_t(1) << scan[k];
            }
            // The intra DC goes in as an argument. The mask may still have bit 0 set, so a writer
            // that took the value from here would give other bits.
            if (kind.intra) raster[0] = 999;  // not read
            bool failed = false;
            const QKZ_RasterBlock block{raster, mask, alternate, largest, "Test", "raster", &failed};
            for (int offset = 0; offset < 8; ++offset) {
                // Room for the direct path, none, and the reference; then the raster writers with
                // room and without.
                std::vector<uint8_t> wide(4096), narrow(300), reference(300), rasterWide(4096), rasterNarrow(300);
                // Even 64 levels of 28 bits, the longest MPEG-1 escape, take only 224 bytes. The
                // 300-byte buffers therefore hold any block, though without the spare room that
                // the direct path asks for.
                QKZ_MemWtBS a(wide.data(), uint32_t(wide.size())), b(narrow.data(), uint32_t(narrow.size())),
                    c(reference.data(), uint32_t(reference.size())), d(rasterWide.data(), uint32_t(rasterWide.size())),
                    e(rasterNarrow.data(), uint32_t(rasterNarrow.size()));
                int bits[5];
                QKZ_MemWtBS* writers[5] = {&a, &b, &c, &d, &e};
                const std::vector<uint8_t>* bytes[5] = {&wide, &narrow, &reference, &rasterWide, &rasterNarrow};
                for (int i = 0; i < 5; ++i) {
                    QKZ_MemWtBS& w = *writers[i];
                    // Moves the start of the block to every bit position within a byte.
                    if (offset) w.putBits(offset, 0x55);
                    if (i == 2) bits[i] = codeByCode(w);
                    else if (i >= 3 && kind.intra)
                        bits[i] = qkzWriteIntraRasterCodes(w, block, levels[0], kind.luminance, kind.mpeg2, kind.vlc);
                    else if (i >= 3) bits[i] = qkzWriteNonIntraRasterCodes(w, block, kind.mpeg2);
                    else if (kind.intra) bits[i] = qkzWriteIntraBlockCodes(w, levels, last, kind.luminance, kind.mpeg2, kind.vlc);
                    else bits[i] = qkzWriteNonIntraBlockCodes(w, levels, last, kind.mpeg2);
                    w.putBits(5, 0x15);  // bits after the block join its last byte
                    w.alignByte();
                }
                ASSERT_GT(bits[0], 0) << kind.name;
                ASSERT_FALSE(failed) << kind.name << " round " << round;
                // Checks the returned count against what reached the buffer, rounded up to bytes:
                // offset 3 and 20 bits with the 5 that follow make 28 bits, (28 + 7) / 8 = 4
                // bytes.
                ASSERT_EQ(int(a.bytesWritten()), (offset + bits[0] + 5 + 7) / 8) << kind.name;
                const char* names[5] = {"direct", "narrow", "code by code", "raster", "raster narrow"};
                for (int i = 1; i < 5; ++i) {
                    ASSERT_EQ(bits[0], bits[i]) << kind.name << " round " << round << " " << names[i];
                    ASSERT_EQ(writers[i]->bytesWritten(), a.bytesWritten()) << kind.name << " round " << round;
                    // Compared after alignByte, so the last, partly filled byte counts as well.
                    ASSERT_EQ(std::memcmp(wide.data(), bytes[i]->data(), a.bytesWritten()), 0)
                        << kind.name << " round " << round << " offset " << offset << " (" << names[i] << ")";
                }
            }
        }
    }
}


// A level beyond the largest a raster writer may write is left out with its record (its scan
// position as the run, the form the encoder reports), and the run of the next level spans it;
// with room in the window and without.
TEST(MacroblockCoding, RasterLevelsBeyondTheLimitAreLeftOutWithARecord) {
    for (const bool intra : {false, true}) {
        for (const size_t room : {size_t(4096), size_t(40)}) {
            int16_t raster[64] = {}, expected[64] = {};
            // Scan positions 1, 2 and 5 (zig-zag): 3, 300 (beyond 255) and -2.
            raster[kQkzZigzagScan[1]] = 3;
            raster[kQkzZigzagScan[2]] = 300;
            raster[kQkzZigzagScan[5]] = -2;
            // The expected block simply lacks the 300, so -2 at position 5 follows 3 at position 1
            // with a run of 3.
            expected[1] = 3;
            expected[5] = -2;
            uint64_t mask = 0;
            for (int k : {1, 2, 5}) mask |= uint64_t(1) << kQkzZigzagScan[k];
            bool failed = false;
            // The limit of 255 lies between the levels: 3 and -2 pass, 300 does not.
            const QKZ_RasterBlock block{raster, mask, false, 255, "Test", "raster", &failed};
            std::vector<uint8_t> got(room), want(4096);
            QKZ_MemWtBS g(got.data(), uint32_t(got.size())), w(want.data(), uint32_t(want.size()));
            const int depth = qkzErrors().size();
            const int bits = intra ? qkzWriteIntraRasterCodes(g, block, 0, true, false, false)
                                   : qkzWriteNonIntraRasterCodes(g, block, false);
            const int wanted = intra ? qkzWriteIntraBlockCodes(w, expected, 5, true, false, false)
                                     : qkzWriteNonIntraBlockCodes(w, expected, 5, false);
            EXPECT_TRUE(failed);
            // Exactly one record for the one bad level; a second would mean that it was visited
            // twice.
            ASSERT_EQ(qkzErrors().size(), depth + 1);
            QKZ_ErrorRecord record;
            // Taking the record off the stack also brings the stack back to its old depth for the
            // next pass.
            qkzErrors().pop(record);
            // The run counts from the first coefficient the writer codes itself. Position 2 is
            // therefore run 2 in a non-intra block but 1 in an intra block, where the DC goes
            // apart.
            EXPECT_EQ(record.message,
                      std::string("AC value out of range (run=") + (intra ? "1" : "2") + ", signed_level=300)\n");
            g.alignByte();
            w.alignByte();
            // Equal counts show that the level left out added no bits to the total either.
            ASSERT_EQ(bits, wanted);
            ASSERT_EQ(g.bytesWritten(), w.bytesWritten());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), w.bytesWritten()), 0) << (intra ? "intra" : "non-intra");
        }
    }
}

}  // namespace
