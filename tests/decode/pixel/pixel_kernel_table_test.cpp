// Every pixel kernel at every level this processor has (the portable C forms, SSE2, AVX2,
// AVX-512) against its C form, on random inputs and on the edges: saturating samples, extreme
// coefficients, odd sizes and strides. A kernel whose SIMD form computes something the C form
// only estimates is held to the exact value its contract names instead.
#include "decode/pixel/BgrRows.h"
#include "decode/pixel/BlockError.h"
#include "decode/pixel/ColorConvert.h"
#include "decode/pixel/CpuCaps.h"
#include "decode/pixel/Dct.h"
#include "decode/pixel/Dissolve.h"
#include "decode/pixel/EncoderKernels.h"
#include "decode/pixel/PlaneKernels.h"
#include "decode/pixel/Predict.h"
#include "decode/pixel/UnitScan.h"
#include "kernel/CpuFeatures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// One dispatch setting. The three SIMD levels share kernelLevel 2 and differ only in the two
// flags, so a level is told apart by all three values together.
struct Level {
    const char* name;
    int kernelLevel;
    bool avx2, avx512;
};

// The levels the kernels can run at here, the portable one first.
std::vector<Level> machineLevels() {
    // The portable entry is added unconditionally, so levels[0] exists on every machine and in
    // every build. The first test takes its reference values from it.
    std::vector<Level> levels = {{"portable", 0, false, false}};
#if QKZ_X86_SIMD
    const qkz::CpuFeatures& cpu = qkz::cpuFeatures();
    // Without the SSE flag or with the caps disabled the list stays at one entry. The tests then
    // still run the portable forms, but their comparing loops have nothing to compare.
    if (cpu.sse && qkzCpuCaps().enabled) {
        levels.push_back({"sse2", 2, false, false});
        if (cpu.avx2) levels.push_back({"avx2", 2, true, false});
        // Needs both flags because the level switches AVX2 on as well. The entries are pushed in
        // rising order, so sse2 is at index 1 whenever any SIMD level is present; the colour
        // conversion test relies on that index.
        if (cpu.avx2 && cpu.avx512bw) levels.push_back({"avx512", 2, true, true});
    }
#endif
    return levels;
}

// The dispatch set to one level for the lifetime of the object.
class AtLevel {
public:
    // The three overrides last exactly as long as this object, so it has to be a named local. An
    // unnamed temporary would be destroyed at the end of its own statement, and the kernels after
    // it would run outside the chosen level.
    explicit AtLevel(const Level& l) : level_(l.kernelLevel), avx2_(l.avx2), avx512_(l.avx512) {}

private:
    QKZ_KernelLevelOverride level_;
    QKZ_Avx2Override avx2_;
    QKZ_Avx512Override avx512_;
};

using Values = std::vector<int64_t>;

template <typename T>
void append(Values& v, const T* p, size_t n) {
    // Widening to 64 bits keeps the sign and value of every sample, coefficient and sum, so
    // results of different types can share one list and be compared position by position.
    for (size_t i = 0; i < n; ++i) v.push_back(int64_t(p[i]));
}

// Pixel rows: random, black, white, alternating extremes, a ramp.
std::vector<uint8_t> pixels(std::mt19937& rng, size_t n, int pattern) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Callers pass a round counter or a size; the remainder picks the pattern. Only the random
        // pattern draws from rng, but since the choice never depends on a kernel's result, the
        // sequence of draws is the same at every level.
        switch (pattern % 5) {
            case 0: v[i] = uint8_t(rng()); break;
            case 1: v[i] = 0; break;
            case 2: v[i] = 255; break;
            // The phase shifts with i / 7, so each run of seven is 0, 255, 0, 255, 0, 255, 0 and
            // two zeros meet at the seam (i = 6 and i = 7). The extremes thus don't always fall on
            // the same lanes of a vector.
            case 3: v[i] = (i ^ (i / 7)) & 1 ? 255 : 0; break;
            // Wraps modulo 256: i = 6 gives 233, i = 7 gives 270 - 256 = 14, so the ramp has sharp
            // drops too.
            default: v[i] = uint8_t(i * 37 + 11); break;
        }
    }
    return v;
}

// A block of 64 coefficients: sparse small, dense within -2048..2047, the 16-bit extremes, DC
// alone, or the DC with the mismatch bit.
void coefficients(std::mt19937& rng, int16_t* c, int pattern) {
    // 128 bytes are the 64 coefficients. Clearing first matters for the sparse cases, which write
    // only a few positions.
    std::memset(c, 0, 128);
    switch (pattern % 6) {
        case 0:
            // At most six nonzero values in -256..255; positions may repeat, and a drawn value may
            // be 0, so there can be fewer.
            for (int k = 0; k < 6; ++k) c[rng() % 64] = int16_t(int(rng() % 512) - 256);
            break;
        case 1:
            for (int k = 0; k < 64; ++k) c[k] = int16_t(int(rng() % 4096) - 2048);
            break;
        case 2: {
            static const int16_t extremes[] = {32767, -32768, 2047, -2048, 32766, -32767, 0, 1};
            for (int k = 0; k < 64; ++k) c[k] = extremes[rng() % 8];
            break;
        }
        case 3: c[0] = int16_t(int(rng() % 4096) - 2048); break;
        case 4:
            c[0] = int16_t(rng() % 2048);
            c[63] = 1;
            break;
        default:
            // The conversion keeps the low 16 bits of the draw, so the whole int16_t range occurs
            // at every position.
            for (int k = 0; k < 64; ++k) c[k] = int16_t(rng());
            break;
    }
}

// One table entry. Calling run at two levels is only meaningful if both calls see the same inputs,
// so each one creates its generator with a fixed seed inside the call, and nothing drawn may
// depend on what a kernel returned.
struct Row {
    const char* kernel;
    std::function<Values()> run;
    // Where the C form gives another value by its contract (an estimate), the exact value the
    // SIMD levels must give; the portable level is then not compared.
    std::function<Values()> exact;
};

// Loops over coefficient patterns use 6 * kRounds = 96 rounds, which gives each of the six
// patterns 16 turns.
constexpr int kRounds = 16;

// Building the table runs no kernel. The work happens when the test calls run or exact, by which
// time an AtLevel has set the dispatch; a kernel called here directly would run at whatever level
// was set before.
std::vector<Row> rows() {
    std::vector<Row> t;

    t.push_back({"idctPutBlock / idctAddBlock / idctBlock / idctBlockInPlace", [] {
                     std::mt19937 rng(11);
                     Values v;
                     alignas(16) int16_t c[64], d[64];
                     for (int n = 0; n < 6 * kRounds; ++n) {
                         coefficients(rng, c, n);
                         const int stride = 8 + int(rng() % 9);  // odd strides too
                         // The whole buffers are compared, not just the 8 x 8 samples. With a
                         // stride of 11, three bytes follow each row of the block, and a form that
                         // writes them differently from the C form shows up.
                         std::vector<uint8_t> put(size_t(8 * stride), 0x5A), add = pixels(rng, size_t(8 * stride), n);
                         idctPutBlock(put.data(), c, stride);
                         idctAddBlock(add.data(), c, stride);
                         idctBlock(d, c);
                         append(v, put.data(), put.size());
                         append(v, add.data(), add.size());
                         append(v, d, 64);
                         // Last, because it overwrites c, which the three calls above still need
                         // as input.
                         idctBlockInPlace(c);
                         append(v, c, 64);
                     }
                     return v;
                 }, nullptr});

    t.push_back({"fdctBlock / fdctBlockInPlace / fdctBlockPairInPlace", [] {
                     std::mt19937 rng(12);
                     Values v;
                     // Two blocks back to back: fdctBlock reads the first, the pair form
                     // transforms both in one call.
                     alignas(32) int16_t c[128], d[64];
                     for (int n = 0; n < 6 * kRounds; ++n) {
                         coefficients(rng, c, n);
                         // Replaces the first block in rounds where its pattern was the sparse one
                         // or DC alone. The values lie in -255..255, the range of a difference of
                         // two 8-bit samples.
                         if (n % 3 == 0)  // residuals of pixels, as the encoder transforms them
                             for (int k = 0; k < 64; ++k) c[k] = int16_t(int(rng() % 511) - 255);
                         // The next pattern along, so the two halves of the pair differ in kind,
                         // for example dense values beside 16-bit extremes when n is 1.
                         coefficients(rng, c + 64, n + 1);
                         fdctBlock(d, c);
                         append(v, d, 64);
                         // Works in place, so it has to follow fdctBlock, which takes its input
                         // from the same c.
                         qkz_pixel::fdctBlockPairInPlace(c);
                         append(v, c, 128);
                     }
                     return v;
                 }, nullptr});

    t.push_back({"addResidualBlock", [] {
                     std::mt19937 rng(13);
                     Values v;
                     int16_t r[64];
                     for (int n = 0; n < 2 * kRounds; ++n) {
                         coefficients(rng, r, n);
                         const int stride = 8 + int(rng() % 5);
                         // Coefficients cycle with period 6 and pixels with period 5, so the first
                         // 30 of the 32 rounds bring every pairing of the two, including large
                         // residuals on black and on white.
                         std::vector<uint8_t> p = pixels(rng, size_t(8 * stride), n);
                         addResidualBlock(p.data(), r, stride);
                         append(v, p.data(), p.size());
                     }
                     return v;
                 }, nullptr});

    t.push_back({"predictBlock / averageBlock / qkzPredictKernels", [] {
                     std::mt19937 rng(14);
                     Values v;
                     constexpr int kStride = 41, kRows = 40;
                     for (int n = 0; n < kRounds; ++n) {
                         const std::vector<uint8_t> ref = pixels(rng, size_t(kStride * kRows), n);
                         for (int kind = 0; kind < 5; ++kind)
                             for (int half = 0; half < 4; ++half) {
                                 // Positions in half samples: bit 0 of half makes x2 odd, bit 1
                                 // makes y2 odd. With half = 3 and a draw of 5, x2 = 11, which is
                                 // five whole samples and a half.
                                 const int x2 = 2 * int(rng() % 8) + (half & 1), y2 = 2 * int(rng() % 8) + (half >> 1);
                                 // avg starts from pixels, not a constant, because averaging mixes
                                 // the prediction with what the destination already holds. put
                                 // starts from a plain fill, and all of it is compared.
                                 std::vector<uint8_t> put(size_t(kStride * kRows), 7), avg = pixels(rng, put.size(), n + 1);
                                 std::vector<uint8_t> viaTable = avg;
                                 predictBlock(ref.data(), put.data(), x2, y2, kStride, kind);
                                 averageBlock(ref.data(), avg.data(), x2, y2, kStride, kind);
                                 // The table's kernels take a pointer to the whole-sample start,
                                 // so the shifts drop the half that is passed separately as an
                                 // index. For x2 = 11, y2 = 6 this is row 3, column 5: 3 * 41 + 5
                                 // = 128.
                                 const uint8_t* a = ref.data() + (y2 >> 1) * kStride + (x2 >> 1);
                                 // Gets the same starting contents as averageBlock did. The two
                                 // results are not compared with each other here; each is compared
                                 // with its own counterpart from the portable run.
                                 qkzPredictKernels().kernel[1][kind][half](a, viaTable.data(), kStride);
                                 append(v, put.data(), put.size());
                                 append(v, avg.data(), avg.size());
                                 append(v, viaTable.data(), viaTable.size());
                             }
                     }
                     return v;
                 }, nullptr});

    // The C form estimates; the SIMD levels give the exact sum against the rounded averages.
    auto blockErrors = [](bool exact) {
        std::mt19937 rng(15);
        Values v;
        constexpr int kStride = 37;
        alignas(16) uint8_t block[16 * 16];
        for (int n = 0; n < kRounds; ++n) {
            // 18 rows cover the 16 of the block and the one below it that a vertical half position
            // reads.
            const std::vector<uint8_t> ref = pixels(rng, size_t(kStride * 18), n);
            const std::vector<uint8_t> b = pixels(rng, sizeof block, n + 2);
            std::memcpy(block, b.data(), sizeof block);
            for (int half = 0; half < 4; ++half)
                for (int h : {1, 2, 5, 8, 16}) {
                    const int xh = half & 1, yh = half >> 1;
                    if (!exact) {
                        v.push_back(computeBlockError(ref.data(), kStride, block, 16, xh, yh, h, 1u << 30));
                        continue;
                    }
                    uint32_t sum = 0;
                    for (int r = 0; r < h; ++r)
                        for (int c = 0; c < 16; ++c) {
                            // Two rounding steps, not one: for samples 0, 1 over 0, 0, ab = 1 and
                            // cd = 0, so p = (1 + 0 + 1) >> 1 = 1, whereas a single (sum + 2) >> 2
                            // would give 0. With xh and yh both 0 all four samples are the same
                            // one and p equals it.
                            const uint8_t* a = ref.data() + r * kStride + c;
                            const int ab = (a[0] + a[xh] + 1) >> 1, cd = (a[yh * kStride] + a[yh * kStride + xh] + 1) >> 1;
                            const int p = (ab + cd + 1) >> 1;
                            // The largest sum is 16 * 16 * 255 = 65280, well inside 32 bits.
                            sum += uint32_t(std::abs(p - block[16 * r + c]));
                        }
                    v.push_back(sum);
                }
        }
        return v;
    };
    // The captures must be by value: blockErrors is a local of rows(), and the returned entries
    // are called after it is gone.
    t.push_back({"computeBlockError (exact sums)", [=] { return blockErrors(false); }, [=] { return blockErrors(true); }});

    t.push_back({"halfSampleSads / wholeSampleSad", [] {
                     std::mt19937 rng(16);
                     Values v;
                     constexpr int kStride = 35;
                     alignas(16) uint8_t block[16 * 16];
                     for (int n = 0; n < kRounds; ++n) {
                         const std::vector<uint8_t> ref = pixels(rng, size_t(kStride * 19), n);
                         const std::vector<uint8_t> b = pixels(rng, sizeof block, n + 3);
                         std::memcpy(block, b.data(), sizeof block);
                         for (int h : {1, 3, 4, 8, 16}) {
                             // Left uninitialised, and all nine are compared, so the kernel has to
                             // write every one of them for any height.
                             uint32_t sums[9];
                             // Starts one row down and one column in, so that samples above and to
                             // the left of the block are still inside ref. The 19 rows hold that
                             // row, the 16 of the block and more below.
                             qkz_pixel::halfSampleSads(ref.data() + kStride + 1, kStride, block, h, sums);
                             append(v, sums, 9);
                         }
                         // Height 0 is included: the levels must also agree on the result for no
                         // rows at all.
                         for (int h : {0, 1, 4, 7, 8, 16}) v.push_back(qkz_pixel::wholeSampleSad(ref.data(), kStride, block, h));
                     }
                     return v;
                 }, nullptr});

    t.push_back({"halfSampleSquaredError / bidirectionalSquaredError", [] {
                     std::mt19937 rng(24);
                     Values v;
                     for (int n = 0; n < 2 * kRounds; ++n) {
                         const int stride = 17 + int(rng() % 9);
                         // Eighteen rows leave room for the start offsets below. At stride 17 the
                         // farthest sample of a 16-row block with both halves is 16 * 17 + 16 + 2
                         // = 290, which 17 rows (289 bytes) would not hold.
                         const std::vector<uint8_t> a = pixels(rng, size_t(18 * stride), n);
                         // Moves on only every fifth round while a changes each round, so the
                         // first 25 rounds pair every pattern of a with every pattern of b.
                         const std::vector<uint8_t> b = pixels(rng, size_t(18 * stride), n / 5 + 1);
                         const std::vector<uint8_t> cur = pixels(rng, size_t(18 * stride), n + 2);
                         for (int rows : {0, 1, 8, 16})
                             for (int flags = 0; flags < 16; ++flags) {
                                 const int x1 = flags & 1, y1 = (flags >> 1) & 1, x2 = (flags >> 2) & 1,
                                           y2 = (flags >> 3) & 1;
                                 // This kernel takes only x1 and y1, so flags from 4 up would
                                 // repeat the same calls. The halves go in as 3 and 5 instead of
                                 // 1: a form that uses the flag as a number would part from one
                                 // that only asks whether it is zero.
                                 if (flags < 4)
                                     v.push_back(qkz_pixel::halfSampleSquaredError(rows, cur.data() + 1, x1 ? 3 : 0,
                                                                                   a.data() + 2, stride, y1 ? 5 : 0));
                                 v.push_back(qkz_pixel::bidirectionalSquaredError(
                                     x2, x1, stride, a.data() + 1, b.data(), cur.data() + 2, y1, y2, rows));
                             }
                     }
                     return v;
                 }, nullptr});

    t.push_back({"variance16x16 / minimumSubblockVariance / minimumFieldVariance / sums8x8 / blockVariance", [] {
                     std::mt19937 rng(17);
                     Values v;
                     for (int n = 0; n < 2 * kRounds; ++n) {
                         const int stride = 16 + int(rng() % 7);
                         const std::vector<uint8_t> p = pixels(rng, size_t(16 * stride), n);
                         v.push_back(qkz_pixel::variance16x16(p.data(), stride));
                         v.push_back(blockVariance(p.data(), stride));
                         for (int kind = 0; kind < 3; ++kind) {
                             // Kinds 0 and 1 are the subblock minimum with its flag off and on,
                             // kind 2 is the field minimum.
                             const double m = kind < 2 ? qkz_pixel::minimumSubblockVariance(p.data(), stride, kind == 1)
                                                       : qkz_pixel::minimumFieldVariance(p.data(), stride);
                             // The bits of the double are compared, so the levels must agree
                             // exactly, not within a tolerance. Converting to an integer instead
                             // would drop the fraction and hide small differences.
                             int64_t bits;
                             std::memcpy(&bits, &m, sizeof bits);
                             v.push_back(bits);
                         }
                         int sum = 0, squares = 0;
                         // The offset of 3 gives the kernel a start address with no useful
                         // alignment.
                         qkz_pixel::sums8x8(p.data() + 3, stride, sum, squares);
                         v.push_back(sum);
                         v.push_back(squares);
                     }
                     return v;
                 }, nullptr});

    t.push_back({"fieldDctSums / differenceBlock8x8", [] {
                     std::mt19937 rng(18);
                     Values v;
                     for (int n = 0; n < 2 * kRounds; ++n) {
                         const int stride = 16 + int(rng() % 9);
                         const std::vector<uint8_t> cur = pixels(rng, size_t(16 * stride), n);
                         const std::vector<uint8_t> pred = pixels(rng, size_t(16 * stride), n / 5 + 2);
                         // With a stride of 0 every line is set against the same row of pred; the
                         // other value walks pred in step with cur.
                         for (int ps : {0, stride}) {
                             int64_t sums[5];
                             qkz_pixel::fieldDctSums(cur.data(), stride, pred.data(), ps, sums);
                             append(v, sums, 5);
                             int16_t d[64];
                             // The return value is compared as well as the differences. The
                             // offsets 1 and 5 keep both sources off aligned addresses.
                             v.push_back(qkz_pixel::differenceBlock8x8(cur.data() + 1, stride, pred.data() + 5, ps, d));
                             append(v, d, 64);
                         }
                     }
                     return v;
                 }, nullptr});

    t.push_back({"quantIntraMasked / quantNonIntraMasked / dequantIntraMasked", [] {
                     std::mt19937 rng(19);
                     Values v;
                     alignas(16) int16_t in[64], out[64], back[64];
                     int16_t thresholds[64];
                     uint8_t matrix[64];
                     for (int n = 0; n < 6 * kRounds; ++n) {
                         coefficients(rng, in, n);
                         for (int p = 0; p < 64; ++p) {
                             matrix[p] = uint8_t(n % 7 == 0 ? 16 : 1 + rng() % 255);
                             // From every magnitude kept to none but the largest.
                             thresholds[p] = int16_t(n % 5 == 0 ? 1 : n % 5 == 1 ? 32767 : 1 + int(rng() % 300));
                         }
                         // Every eleventh round puts one zero among weights that otherwise start
                         // at 1, so the forms must agree on that entry too.
                         if (n % 11 == 0) matrix[rng() % 64] = 0;
                         // Forces both ends of the range 1..112 in fixed rounds and draws from the
                         // whole range in the others.
                         const int mquant = n % 9 == 0 ? 112 : n % 9 == 1 ? 1 : 1 + int(rng() % 112);
                         const bool mpeg1 = n & 1;
                         const int dcPrecision = int(rng() % 4);
                         // The returned mask is both a result to compare and the input of the two
                         // inverse calls below, which read the levels left in out.
                         const uint64_t intra = qkz_pixel::quantIntraMasked(in, out, dcPrecision, matrix, mquant, mpeg1,
                                                                            thresholds);
                         v.push_back(int64_t(intra));
                         append(v, out, 64);
                         // The inverse, out of place and in place, of those levels.
                         qkz_pixel::dequantIntraMasked(out, back, dcPrecision, matrix, mquant, mpeg1, intra);
                         append(v, back, 64);
                         // Must come after the out-of-place call, since it overwrites the levels
                         // that call reads.
                         qkz_pixel::dequantIntraMasked(out, out, dcPrecision, matrix, mquant, mpeg1, intra);
                         append(v, out, 64);
                         // Levels of any magnitude, zero outside the mask, as the contract asks.
                         coefficients(rng, in, n + 2);
                         // Bit 0 is cleared, so the DC is never marked in the mask. That is why
                         // the loop below starts at 1 and in[0] gets a value of its own, 0..255.
                         const uint64_t mask = (uint64_t(rng()) << 32 | rng()) & ~uint64_t(1);
                         for (int p = 1; p < 64; ++p)
                             if (!(mask >> p & 1)) in[p] = 0;
                         in[0] = int16_t(rng() % 256);
                         qkz_pixel::dequantIntraMasked(in, back, dcPrecision, matrix, mquant, mpeg1, mask);
                         append(v, back, 64);
                         // Fresh coefficients for the non-intra quantiser; the matrix, thresholds
                         // and mquant of this round are reused.
                         coefficients(rng, in, n + 3);
                         const uint64_t nonIntra = qkz_pixel::quantNonIntraMasked(in, out, matrix, mquant, mpeg1, thresholds);
                         v.push_back(int64_t(nonIntra));
                         append(v, out, 64);
                     }
                     return v;
                 }, nullptr});

    t.push_back({"dequantNonIntraMasked", [] {
                     std::mt19937 rng(27);
                     Values v;
                     alignas(16) int16_t in[64], out[64];
                     uint8_t matrix[64];
                     for (int n = 0; n < 6 * kRounds; ++n) {
                         // Levels of any magnitude (the 16-bit extremes too), zero outside the mask.
                         coefficients(rng, in, n);
                         for (int p = 0; p < 64; ++p) matrix[p] = uint8_t(n % 7 == 0 ? 16 : 1 + rng() % 255);
                         const uint64_t random = uint64_t(rng()) << 32 | rng();
                         // Full, random, or confined to 0xFF00FF. The last leaves bits only in
                         // 0..7 and 16..23, the first and third rows of eight, so the other rows
                         // are wholly empty.
                         const uint64_t mask = n % 3 == 0 ? ~uint64_t(0) : n % 3 == 1 ? random : random & 0xFF00FF;
                         for (int p = 0; p < 64; ++p)
                             if (!(mask >> p & 1)) in[p] = 0;
                         const int mquant = n % 9 == 0 ? 112 : n % 9 == 1 ? 1 : 1 + int(rng() % 112);
                         const bool mpeg1 = n & 1;
                         // A position the kernel leaves unwritten keeps 0x5A5A = 23130, so the
                         // levels must also agree on what happens outside the mask.
                         std::memset(out, 0x5A, sizeof out);
                         qkz_pixel::dequantNonIntraMasked(in, out, matrix, mquant, mpeg1, mask);
                         append(v, out, 64);
                         // In place and last, because it destroys the levels the call above reads.
                         qkz_pixel::dequantNonIntraMasked(in, in, matrix, mquant, mpeg1, mask);
                         append(v, in, 64);
                     }
                     return v;
                 }, nullptr});

    t.push_back({"weightedLevels", [] {
                     std::mt19937 rng(26);
                     Values v;
                     alignas(16) int16_t in[64], out[64];
                     uint8_t matrix[64];
                     for (int n = 0; n < 8 * kRounds; ++n) {
                         coefficients(rng, in, n);
                         for (int p = 0; p < 64; ++p) matrix[p] = uint8_t(n % 7 == 0 ? 16 : rng() % 256);  // 0 too
                         // Every position, none, a random set, or rows alone.
                         const uint64_t random = uint64_t(rng()) << 32 | rng();
                         // The row case shifts eight set bits to a multiple of 8; a draw of 3
                         // marks positions 24..31 and nothing else.
                         const uint64_t mask = n % 4 == 0 ? ~uint64_t(0) : n % 4 == 1 ? 0
                                               : n % 4 == 2 ? random : uint64_t(0xFF) << (8 * (rng() % 8));
                         // The intra and non-intra biases, divisors and limits at their ends.
                         const uint32_t bias = n % 3 == 0 ? 0 : n % 3 == 1 ? 84 : 255;
                         const uint32_t twoQ = n % 5 == 0 ? 2 : n % 5 == 1 ? 255 : 1 + rng() % 255;
                         // n = 6 gives 32767, n = 3 gives 255 and n = 4 gives 2047: the first test
                         // takes every sixth round, and the others split into odd and even.
                         const int limit = n % 6 == 0 ? 32767 : n % 2 ? 255 : 2047;
                         std::memset(out, 0x5A, sizeof out);
                         v.push_back(int64_t(qkz_pixel::weightedLevels(in, out, matrix, bias, twoQ, limit, mask)));
                         append(v, out, 64);
                     }
                     return v;
                 }, nullptr});

    t.push_back({"dissolveRow", [] {
                     std::mt19937 rng(20);
                     Values v;
                     // Counts on both sides of 16 and 32 exercise whole vectors, the leftover
                     // samples and the two together. At 0 the vectors are empty, so their data
                     // pointers may be null.
                     for (int count : {0, 1, 15, 16, 17, 31, 32, 33, 65, 100}) {
                         for (float p : {0.0f, 0.25f, 0.5f, 0.999f, 1.0f, 0.3371f}) {
                             const std::vector<uint8_t> a = pixels(rng, size_t(count), count), b = pixels(rng, size_t(count), count + 3);
                             // Eight bytes behind the row are compared too, which exposes a form
                             // that stores past count.
                             std::vector<uint8_t> out(size_t(count) + 8, 0xEE);
                             qkz_pixel::dissolveRow(a.data(), b.data(), out.data(), count, p, 1.0f - p);
                             append(v, out.data(), out.size());
                         }
                     }
                     return v;
                 }, nullptr});

    t.push_back({"copyToUnitStart", [] {
                     std::mt19937 rng(21);
                     Values v;
                     static const uint8_t kCodes[] = {0xB3, 0xB8, 0x00, 0xB7, 0x01, 0xAF, 0xB5, 0xE0};
                     for (int size : {0, 3, 4, 5, 34, 35, 36, 64, 65, 66, 127, 130, 400, 1500}) {
                         for (int pattern = 0; pattern < 6; ++pattern) {
                             std::vector<uint8_t> in(size_t(size) + 64);
                             // The 64 bytes behind the end are filled as well. A zero is far more
                             // frequent than in plain random data, so there are many runs that
                             // only begin like a start code.
                             for (auto& b : in) b = pattern % 3 == 0 ? 0 : uint8_t(rng() % 4 == 0 ? 0 : rng());
                             // Start codes of units and of slices and extensions, at random places.
                             for (int k = 0; k < pattern * 2 && size >= 4; ++k) {
                                 // At most size - 4, so the four bytes written always end inside
                                 // the input. Later codes may land on earlier ones.
                                 const size_t at = rng() % size_t(size - 3);
                                 in[at] = 0;
                                 in[at + 1] = 0;
                                 in[at + 2] = 1;
                                 in[at + 3] = kCodes[rng() % 8];
                             }
                             for (int room : {0, 10, size, size + 64}) {
                                 std::vector<uint8_t> dest(size_t(size) + 128, 0xCC);
                                 // Starts at a value that is no valid count, so a form that fails
                                 // to set it differs from one that does.
                                 int copied = -1;
                                 const uint8_t* s =
                                     qkz_pixel::copyToUnitStart(in.data(), in.data() + size, dest.data(), room, copied);
                                 // An offset, because the buffers may lie at other addresses in
                                 // each run. Null becomes -1, which no position within the input
                                 // can give.
                                 v.push_back(s ? s - in.data() : -1);
                                 v.push_back(copied);
                                 // Only the bytes reported as copied are compared; a count of zero
                                 // or less adds none.
                                 append(v, dest.data(), size_t(copied > 0 ? copied : 0));
                             }
                         }
                     }
                     return v;
                 }, nullptr});

    t.push_back({"rowToBGR", [] {
                     std::mt19937 rng(23);
                     Values v;
                     for (int32_t width : {0, 1, 5, 6, 7, 11, 16, 31, 721}) {
                         for (int pattern = 0; pattern < 5; ++pattern) {
                             const std::vector<uint8_t> in = pixels(rng, size_t(width) * 4, pattern);
                             // Each order the writer uses, into a row with room to spare behind it.
                             std::vector<uint8_t> out(size_t(width) * 3 + 16, 0xEE);
                             qkz_pixel::rowToBGR<0, 1, 2, 3>(in.data(), out.data(), width);
                             append(v, out.data(), out.size());
                             qkz_pixel::rowToBGR<2, 1, 0, 3>(in.data(), out.data(), width);
                             append(v, out.data(), out.size());
                             qkz_pixel::rowToBGR<1, 2, 3, 4>(in.data(), out.data(), width);
                             append(v, out.data(), out.size());
                             qkz_pixel::rowToBGR<3, 2, 1, 4>(in.data(), out.data(), width);
                             append(v, out.data(), out.size());
                         }
                     }
                     return v;
                 }, nullptr});

    t.push_back({"scaleAreaColumn / scaleLinearColumn", [] {
                     std::mt19937 rng(22);
                     Values v;
                     // Read inside the function, so they reflect the level in force during this
                     // run. These two kernels take the choice as arguments; reading it while the
                     // table is built would pass the same choice at every level.
                     const bool simd = qkz_pixel::useSimd(), avx2 = qkz_pixel::useAvx2();
                     for (size_t count : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(31), size_t(64), size_t(70)}) {
                         for (int wholeCount : {0, 1, 3}) {
                             // whole is sized for the largest wholeCount, 3 columns of count
                             // values.
                             std::vector<int32_t> whole(count * 3), straddle(count), carry(count), a(count), b(count);
                             for (auto& x : whole) x = int32_t(rng() % 256);
                             for (size_t i = 0; i < count; ++i) {
                                 straddle[i] = int32_t(rng() % 256);
                                 carry[i] = int32_t(rng() % 65536);
                                 a[i] = int32_t(rng() % 65536);
                                 b[i] = int32_t(rng() % 65536);
                             }
                             std::vector<uint8_t> out(count);
                             // Covers the straddling column alone (wholeCount 0), whole columns
                             // without one (1, with a null pointer) and both together (3).
                             qkz_pixel::scaleAreaColumn(whole.data(), count, wholeCount, wholeCount == 1 ? nullptr : straddle.data(),
                                                        0.37f, carry.data(), out.data(), count, 1.0 / (256.0 * 3.37),
                                                        simd, avx2);
                             append(v, out.data(), count);
                             // carry is compared after the call as well, since it is passed in
                             // writable and may be changed for the next column.
                             append(v, carry.data(), count);
                             // The weight at its ends, next to the lower end, and in the middle of
                             // 0..255.
                             for (int f : {0, 1, 128, 255}) {
                                 qkz_pixel::scaleLinearColumn(a.data(), b.data(), f, out.data(), count, 1.0 / 65536.0, simd, avx2);
                                 append(v, out.data(), count);
                             }
                         }
                     }
                     return v;
                 }, nullptr});

    return t;
}

TEST(PixelKernelTable, EveryLevelGivesTheValuesOfTheCForm) {
    const std::vector<Level> levels = machineLevels();
    for (const Row& row : rows()) {
        Values want;
        {
            // The enclosing braces end this override before the loop below sets the next one.
            AtLevel at(levels[0]);
            // An exact list stands in for the portable run, so for such a row the C form itself is
            // not called here.
            want = row.exact ? row.exact() : row.run();
        }
        // An empty list would match another empty list and let a row that checks nothing pass.
        ASSERT_FALSE(want.empty()) << row.kernel;
        for (size_t l = 1; l < levels.size(); ++l) {
            AtLevel at(levels[l]);
            const Values got = row.run();
            // Has to stop the test on failure: the search below indexes want with positions taken
            // from got.
            ASSERT_EQ(got.size(), want.size()) << row.kernel << " at " << levels[l].name;
            size_t first = 0;
            while (first < got.size() && got[first] == want[first]) ++first;
            // Reports only the first difference instead of printing two long lists. The message is
            // built only on failure, when first is a valid index, and the loop then goes on to the
            // next level.
            EXPECT_EQ(first, got.size()) << row.kernel << " at " << levels[l].name << ": value " << first << " is "
                                         << got[first] << ", the C form gives " << want[first];
        }
    }
}

// The 4:2:0 converters' SIMD form is its own fixed-point formula, not the portable tables (the
// two differ where the tables clamp luma and chroma; its own test holds it to the formula): every
// SIMD level gives the same bytes.
TEST(PixelKernelTable, ColourConversionAgreesAcrossLevels) {
    const std::vector<Level> levels = machineLevels();
    std::mt19937 rng(23);
    for (int w : {8, 9, 16, 23}) {
        // Chroma width rounds up, so w = 9 gives cw = 5. The stride adds three bytes to the four
        // per pixel, 39 for w = 9, which puts a gap after each row and the rows at odd offsets.
        const int h = 4, cw = (w + 1) / 2, stride = 4 * w + 3;
        const std::vector<uint8_t> y = pixels(rng, size_t(w * h), w), cb = pixels(rng, size_t(cw * h / 2), w + 1),
                                   cr = pixels(rng, size_t(cw * h / 2), w + 2);
        std::vector<std::vector<uint8_t>> outs;
        for (const Level& l : levels) {
            AtLevel at(l);
            // The gaps keep this fill unless a converter writes into them, and they are part of
            // the comparison.
            std::vector<uint8_t> out(size_t(stride * h), 0x77);
            ybr420ToRGB(out.data(), y.data(), cb.data(), cr.data(), w, h, stride, w, cw);
            outs.push_back(out);
        }
        // outs[0] is the portable result and is left out; outs[1], the sse2 one, is the reference.
        // With fewer than three levels the loop body never runs, so outs[1] is not touched when it
        // doesn't exist.
        for (size_t l = 2; l < outs.size(); ++l) EXPECT_EQ(outs[l], outs[1]) << levels[l].name << " width " << w;
    }
}

}  // namespace
