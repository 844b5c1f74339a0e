// 8×8 transforms: IEEE 1180 accuracy of the inverse, the forward transform against the exact
// formula, the pixel stores, and the agreement of the fast and the portable arithmetic.
#include "decode/pixel/CpuCaps.h"
#include "decode/pixel/Dct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Block = std::array<int16_t, 64>;

// The factor 1 / sqrt(2) for u = 0 makes the basis orthonormal, so the inverse uses the same
// numbers with the roles of u and x exchanged. Applied to rows and columns, a constant block of
// 100 gives a DC of 64 * 100 / 8 = 800.
double basis(int u, int x) { return (u == 0 ? 1 / std::sqrt(2.0) : 1.0) / 2 * std::cos((2 * x + 1) * u * M_PI / 16); }

// Exact transforms in double precision.
void fdctExact(const double* in, double* out) {
    // The transform is separable: the first pass works down each column into t, the second along
    // each row of t. That takes 16 sums of 8 products per row or column index instead of 64
    // products for every output.
    double t[64];
    for (int u = 0; u < 8; ++u)
        for (int c = 0; c < 8; ++c) {
            double s = 0;
            for (int x = 0; x < 8; ++x) s += basis(u, x) * in[x * 8 + c];
            t[u * 8 + c] = s;
        }
    for (int r = 0; r < 8; ++r)
        for (int v = 0; v < 8; ++v) {
            double s = 0;
            for (int y = 0; y < 8; ++y) s += basis(v, y) * t[r * 8 + y];
            // No rounding here; callers round for themselves, so the reference adds no error of
            // its own.
            out[r * 8 + v] = s;
        }
}

void idctExact(const double* in, double* out) {
    // Same two passes as the forward transform, but summed over the frequency u or v instead of
    // the position.
    double t[64];
    for (int x = 0; x < 8; ++x)
        for (int c = 0; c < 8; ++c) {
            double s = 0;
            for (int u = 0; u < 8; ++u) s += basis(u, x) * in[u * 8 + c];
            t[x * 8 + c] = s;
        }
    for (int r = 0; r < 8; ++r)
        for (int y = 0; y < 8; ++y) {
            double s = 0;
            for (int v = 0; v < 8; ++v) s += basis(v, y) * t[r * 8 + v];
            out[r * 8 + y] = s;
        }
}

// The random generator of the IEEE 1180 procedure (32-bit state).
class IeeeRandom {
public:
    // Takes low as a positive magnitude and returns a value from -low to high. For 256 and 255, x
    // is scaled by 512 and truncated to 0..511, and subtracting 256 gives -256..255.
    long next(long low, long high) {
        // Unsigned arithmetic wraps at 32 bits, which the generator relies on; a signed or wider
        // state would give another sequence.
        state_ = state_ * 1103515245u + 12345u;
        // The mask clears the top bit and the lowest one. The largest result, 0x7ffffffe, stays
        // below the divisor, so x is less than 1 and high is never exceeded.
        const long i = state_ & 0x7ffffffe;
        double x = static_cast<double>(i) / static_cast<double>(0x7fffffff);
        x *= (low + high + 1);
        return static_cast<long>(x) - low;
    }

private:
    // Every test instance builds its own generator from this seed, so a case and its negated twin
    // see the same pixels with opposite signs.
    uint32_t state_ = 1;
};

struct IeeeCase {
    long low, high;  // pixel range -low..high
    int sign;
};

// GoogleTest finds this by argument type and uses it to show the parameter in readable form.
void PrintTo(const IeeeCase& c, std::ostream* os) { *os << -c.low << ".." << c.high << " sign " << c.sign; }

class IdctIeee1180 : public ::testing::TestWithParam<IeeeCase> {};

TEST_P(IdctIeee1180, MeetsTheAccuracyLimits) {
    const IeeeCase p = GetParam();
    IeeeRandom random;
    double sum[64] = {}, squares[64] = {};
    int peak = 0;
    for (int n = 0; n < 10000; ++n) {
        double pixels[64], coefficients[64], reference[64];
        Block in, out;
        for (double& v : pixels) v = p.sign * random.next(p.low, p.high);
        fdctExact(pixels, coefficients);
        for (int i = 0; i < 64; ++i) {
            // Rounded to the nearest integer and held to 12 bits. Both inverses then start from
            // these same integers, so the forward rounding does not count as an error of the
            // inverse.
            coefficients[i] = std::clamp(std::floor(coefficients[i] + 0.5), -2048.0, 2047.0);
            in[i] = static_cast<int16_t>(coefficients[i]);
        }
        idctExact(coefficients, reference);
        idctBlock(out.data(), in.data());
        for (int i = 0; i < 64; ++i) {
            const int ref = static_cast<int>(std::clamp(std::floor(reference[i] + 0.5), -256.0, 255.0));
            // Both sides are clamped to the 9-bit range before the comparison, so a difference
            // beyond it is not counted.
            const int err = std::clamp<int>(out[i], -256, 255) - ref;
            // The signed sum exposes a bias in one direction, the squares expose the overall
            // noise; errors of +1 and -1 cancel in the first but not in the second.
            sum[i] += err;
            squares[i] += err * err;
            peak = std::max(peak, std::abs(err));
        }
    }
    double totalSum = 0, totalSquares = 0;
    for (int i = 0; i < 64; ++i) {
        // Limits for one position over 10000 blocks. With errors of at most 1, a mean square of
        // 0.06 allows 600 wrong values there, and a mean of 0.015 allows a net drift of 150.
        EXPECT_LE(squares[i] / 10000, 0.06) << "position " << i;
        EXPECT_LE(std::fabs(sum[i] / 10000), 0.015) << "position " << i;
        totalSum += sum[i];
        totalSquares += squares[i];
    }
    EXPECT_LE(peak, 1);
    // Over all 640000 values the limits are tighter than for a single position: 12800 for the
    // squares and 960 for the net sum.
    EXPECT_LE(totalSquares / 640000, 0.02);
    EXPECT_LE(std::fabs(totalSum / 640000), 0.0015);
}

INSTANTIATE_TEST_SUITE_P(Ranges, IdctIeee1180,
                         ::testing::Values(IeeeCase{256, 255, 1}, IeeeCase{256, 255, -1}, IeeeCase{5, 5, 1},
                                           IeeeCase{5, 5, -1}, IeeeCase{300, 300, 1}, IeeeCase{300, 300, -1}),
                         [](const auto& info) {
                             const IeeeCase& c = info.param;
                             // Test names may not contain a minus sign, so it is spelled out, as
                             // in FromMinus256To255Negated.
                             return "From" + std::string(c.low ? "Minus" : "") + std::to_string(c.low) + "To" +
                                    std::to_string(c.high) + (c.sign < 0 ? "Negated" : "");
                         });

// Both bounds are included. The generator is passed by reference so that successive calls go on
// with its sequence; a copy would yield the same block each time.
Block randomBlock(std::mt19937& rng, int low, int high) {
    std::uniform_int_distribution<int> d(low, high);
    Block b;
    for (auto& v : b) v = static_cast<int16_t>(d(rng));
    return b;
}

Block checkerboard(int16_t a, int16_t b) {
    Block blk;
    // Cells whose row and column add up to an even number get a, so position 0 is always a.
    for (int i = 0; i < 64; ++i) blk[i] = ((i / 8 + i % 8) & 1) ? b : a;
    return blk;
}

TEST(Idct, ZeroBlockGivesZeros) {
    Block zero{}, out;
    // Filled with a nonzero value first, so that a transform which skips writing for an empty
    // block fails.
    out.fill(7);
    idctBlock(out.data(), zero.data());
    EXPECT_EQ(out, zero);
}

TEST(Idct, FastAndPortableArithmeticAgreeAndExtremesStaySane) {
    std::mt19937 rng(1180);
    std::vector<Block> blocks;
    for (int i = 0; i < 3000; ++i) blocks.push_back(randomBlock(rng, -2048, 2047));
    for (int i = 0; i < 3000; ++i) blocks.push_back(randomBlock(rng, -300, 300));
    // With the full 16-bit range the sums can outgrow what valid streams produce; fast and
    // portable code must still agree bit for bit.
    for (int i = 0; i < 300; ++i) blocks.push_back(randomBlock(rng, -32768, 32767));  // beyond MPEG's range
    for (int16_t a : {int16_t(-2048), int16_t(2047)})
        for (int16_t b : {int16_t(-2048), int16_t(2047), int16_t(0)}) blocks.push_back(checkerboard(a, b));
    Block dc{};
    dc[0] = 2047;
    blocks.push_back(dc);
    for (const Block& in : blocks) {
        Block fast, portable, inPlace = in;
        idctBlock(fast.data(), in.data());
        qkz_pixel::idctReference(portable.data(), in.data());
        // Works on a copy of the input, since source and destination are the same array here.
        idctBlockInPlace(inPlace.data());
        ASSERT_EQ(fast, portable);
        ASSERT_EQ(inPlace, fast);
    }
    // A checkerboard of +-2048 is the highest-frequency basis pattern: its inverse stays inside
    // the 16-bit range and matches the exact transform.
    Block board = checkerboard(-2048, 2047), out;
    idctBlock(out.data(), board.data());
    double in[64], exact[64];
    for (int i = 0; i < 64; ++i) in[i] = board[i];
    idctExact(in, exact);
    // The exact value is not rounded, so the tolerance of 1.0 covers the rounding to an integer as
    // well.
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(out[i], exact[i], 1.0) << i;
}

TEST(Idct, PutBlockStoresTheClampedInverse) {
    std::mt19937 rng(7);
    for (int n = 0; n < 500; ++n) {
        Block in = randomBlock(rng, -400, 400);
        // A DC of its own, wider range shifts the whole block by up to about 256 (2047 / 8), so
        // results fall below 0 and above 255 and both clamps get used.
        in[0] = static_cast<int16_t>(std::uniform_int_distribution<int>(-2048, 2047)(rng));
        const Block before = in;
        Block raw;
        idctBlock(raw.data(), in.data());
        // Put into the middle of a plane with a wider stride; the bytes around stay untouched.
        std::vector<uint8_t> plane(24 * 10, 0xA5);
        // The plane is 24 wide and 10 high; the offset 24 + 4 is row 1, column 4, so the block
        // covers rows 1 to 8 and columns 4 to 11 with a margin on every side.
        idctPutBlock(plane.data() + 24 + 4, in.data(), 24);
        // The put must not use the coefficient array as scratch space.
        EXPECT_EQ(in, before);
        for (int r = 0; r < 10; ++r)
            for (int c = 0; c < 24; ++c) {
                const bool inside = r >= 1 && r < 9 && c >= 4 && c < 12;
                const int expected = inside ? std::clamp<int>(raw[(r - 1) * 8 + c - 4], 0, 255) : 0xA5;
                ASSERT_EQ(plane[r * 24 + c], expected) << r << "," << c;
            }
    }
}

// The fused inverse-and-add gives exactly the inverse transform followed by the residual add,
// saturation and stride included.
TEST(Idct, AddBlockIsTheInverseAddedToThePixels) {
    std::mt19937 rng(11);
    for (int n = 0; n < 600; ++n) {
        // Every third block spans the full 12-bit range to provoke saturation, the others stay
        // small. Every fiftieth is replaced below by one from the whole 16-bit range.
        Block in = randomBlock(rng, n % 3 == 0 ? -2048 : -300, n % 3 == 0 ? 2047 : 300);
        if (n % 50 == 0) in = randomBlock(rng, -32768, 32767);
        std::vector<uint8_t> fused(24 * 10), twoSteps(24 * 10);
        // One random byte goes to both planes, so they start identical and any later difference
        // comes from the add, margins included.
        for (size_t i = 0; i < fused.size(); ++i) fused[i] = twoSteps[i] = uint8_t(rng());
        Block residual;
        idctBlock(residual.data(), in.data());
        addResidualBlock(twoSteps.data() + 24 + 4, residual.data(), 24);
        idctAddBlock(fused.data() + 24 + 4, in.data(), 24);
        ASSERT_EQ(fused, twoSteps) << n;
    }
}

// The 256-bit kernels (where the processor has them) and the 128-bit ones give the same
// blocks, puts and adds as the portable arithmetic, extremes that fall back included.
TEST(Idct, Avx2AndSse2KernelsAgree) {
    std::mt19937 rng(256);
    std::vector<Block> blocks;
    for (int i = 0; i < 2000; ++i) blocks.push_back(randomBlock(rng, -2048, 2047));
    for (int i = 0; i < 2000; ++i) blocks.push_back(randomBlock(rng, -200, 200));
    for (int i = 0; i < 200; ++i) blocks.push_back(randomBlock(rng, -32768, 32767));
    blocks.push_back(checkerboard(-2048, 2047));
    struct Out {
        Block block;
        std::vector<uint8_t> put, add;
    };
    auto run = [](const Block& in) {
        Out o;
        idctBlock(o.block.data(), in.data());
        // Sixteen bytes per row and nine rows: with the offset 16 + 3, the block takes rows 1 to 8
        // and columns 3 to 10. The put target has a constant fill, so stray writes show up.
        o.put.assign(16 * 9, 0x5A);
        o.add.resize(16 * 9);
        // A fixed pattern rather than random bytes, because both runs must add to the same pixels.
        for (size_t i = 0; i < o.add.size(); ++i) o.add[i] = uint8_t(i * 13);
        idctPutBlock(o.put.data() + 16 + 3, in.data(), 16);
        idctAddBlock(o.add.data() + 16 + 3, in.data(), 16);
        return o;
    };
    for (const Block& in : blocks) {
        Out wide, narrow;
        {
            // The braces end this override before the next one begins, so each run sees exactly
            // one setting.
            QKZ_Avx2Override on(true);
            wide = run(in);
        }
        {
            QKZ_Avx2Override off(false);
            narrow = run(in);
        }
        Block reference;
        qkz_pixel::idctReference(reference.data(), in.data());
        ASSERT_EQ(wide.block, reference);
        ASSERT_EQ(narrow.block, reference);
        // Puts and adds are compared only with each other; the portable transform serves as
        // reference for the plain blocks above.
        ASSERT_EQ(wide.put, narrow.put);
        ASSERT_EQ(wide.add, narrow.add);
    }
}

// Blocks with the DC alone or the DC and a +-1 at position 63 (the mismatch coefficient) take
// a short path in put and add; those and their near neighbours (a second coefficient anywhere
// else, a larger value at 63, a DC past the short path's range) give exactly the portable
// transform's pixels, with the 256-bit kernels on and off and the short path on and off.
TEST(Idct, SparseBlocksGiveThePortableTransformsPixels) {
    std::vector<Block> blocks;
    std::vector<int> dcs;
    // Steps of 3 through the 12-bit range hit many remainders of the rounding, the coarse steps go
    // on past +-4096, and the list after them sits right on the edges of that range.
    for (int dc = -2048; dc <= 2047; dc += 3) dcs.push_back(dc);
    for (int dc = -4100; dc <= 4100; dc += 97) dcs.push_back(dc);
    for (int dc : {-4097, -4096, -4095, -1, 0, 1, 4094, 4095, 4096}) dcs.push_back(dc);
    for (int dc : dcs)
        for (int last : {0, 1, -1}) {
            Block b{};
            b[0] = static_cast<int16_t>(dc);
            b[63] = static_cast<int16_t>(last);
            blocks.push_back(b);
        }
    // The 16-bit extremes combined with values at 63 other than 0 and +-1, which must not be taken
    // for the mismatch coefficient.
    for (int dc : {-32768, -16384, -4097, -4096, 4095, 4096, 16383, 32767})
        for (int last : {0, 1, -1, 2, -2, 32767, -32768}) {
            Block b{};
            b[0] = static_cast<int16_t>(dc);
            b[63] = static_cast<int16_t>(last);
            blocks.push_back(b);
        }
    std::mt19937 rng(63);
    for (int i = 0; i < 2000; ++i) {
        Block b{};
        b[0] = static_cast<int16_t>(std::uniform_int_distribution<int>(-2048, 2047)(rng));
        b[63] = static_cast<int16_t>(std::uniform_int_distribution<int>(-1, 1)(rng));
        const int other = std::uniform_int_distribution<int>(1, 62)(rng);
        // Setting the low bit makes the value odd and thus never zero: 0 becomes 1 and -2 becomes
        // -1. The block really has a further coefficient, and its index from 1 to 62 keeps it off
        // the DC and position 63.
        b[other] = static_cast<int16_t>(std::uniform_int_distribution<int>(-3, 3)(rng) | 1);
        blocks.push_back(b);
    }
    std::vector<uint8_t> pixels(16 * 9);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 29 + 7);
    for (const Block& in : blocks) {
        Block reference;
        qkz_pixel::idctReference(reference.data(), in.data());
        std::vector<uint8_t> put(16 * 9, 0x5A), add = pixels;
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
                // The same place as the pointer offset 16 + 3 used in the calls below: row r + 1,
                // column c + 3.
                const size_t at = size_t(16 * (r + 1) + 3 + c);
                put[at] = static_cast<uint8_t>(std::clamp<int>(reference[r * 8 + c], 0, 255));
                // The sum is formed as int and clamped only then; narrowing first would wrap
                // instead of saturate.
                add[at] = static_cast<uint8_t>(std::clamp<int>(add[at] + reference[r * 8 + c], 0, 255));
            }
        // The expected buffers are computed once per block, and all four combinations of the two
        // switches must reproduce them.
        for (bool shortPath : {true, false})
            for (bool avx2 : {true, false}) {
                QKZ_IdctShortPathOverride paths(shortPath);
                QKZ_Avx2Override wide(avx2);
                std::vector<uint8_t> gotPut(16 * 9, 0x5A), gotAdd = pixels;
                idctPutBlock(gotPut.data() + 16 + 3, in.data(), 16);
                idctAddBlock(gotAdd.data() + 16 + 3, in.data(), 16);
                // Whole buffers are compared, so a write outside the 8x8 area fails as well.
                ASSERT_EQ(gotPut, put) << "dc " << in[0] << " last " << in[63] << " short " << shortPath;
                ASSERT_EQ(gotAdd, add) << "dc " << in[0] << " last " << in[63] << " short " << shortPath;
            }
    }
}

TEST(Fdct, WithinOneOfTheExactTransform) {
    std::mt19937 rng(1990);
    // The two ranges are those of signed differences and of plain pixels.
    for (auto [low, high] : {std::pair{-256, 255}, std::pair{0, 255}}) {
        for (int n = 0; n < 10000; ++n) {
            Block in = randomBlock(rng, low, high), out, inPlace = in;
            double pixels[64], exact[64];
            for (int i = 0; i < 64; ++i) pixels[i] = in[i];
            fdctExact(pixels, exact);
            fdctBlock(out.data(), in.data());
            fdctBlockInPlace(inPlace.data());
            ASSERT_EQ(inPlace, out);
            // Compared with the exact result rounded to nearest, not with the raw value, so an
            // output may be off by one whole step at most.
            for (int i = 0; i < 64; ++i) ASSERT_LE(std::abs(out[i] - std::floor(exact[i] + 0.5)), 1) << i;
        }
    }
}

TEST(Fdct, FastAndPortableArithmeticAgree) {
    std::mt19937 rng(3);
    for (int n = 0; n < 5000; ++n) {
        // Odd rounds use the 12-bit range, even ones go to +-9000, well past any pixel difference,
        // to check that both versions also agree there.
        Block in = randomBlock(rng, n % 2 ? -2048 : -9000, n % 2 ? 2047 : 9000), fast, portable;
        fdctBlock(fast.data(), in.data());
        qkz_pixel::fdctReference(portable.data(), in.data());
        ASSERT_EQ(fast, portable);
    }
    for (int16_t a : {int16_t(-2048), int16_t(2047)}) {
        // Negating a gives a board of -2048 and 2048, or of 2047 and -2047; the cast is needed
        // because the negation is done as int.
        Block board = checkerboard(a, static_cast<int16_t>(-a)), out;
        fdctBlock(out.data(), board.data());
        double in[64], exact[64];
        for (int i = 0; i < 64; ++i) in[i] = board[i];
        fdctExact(in, exact);
        for (int i = 0; i < 64; ++i) EXPECT_LE(std::abs(out[i] - std::floor(exact[i] + 0.5)), 1) << i;
    }
}

TEST(Fdct, ConstantBlockGivesOnlyTheDc) {
    Block in, out;
    in.fill(100);
    fdctBlock(out.data(), in.data());
    Block expected{};
    // The DC is the sum of all samples divided by 8, 6400 / 8 = 800. Any rounding residue in
    // another coefficient would fail the comparison.
    expected[0] = 800;
    EXPECT_EQ(out, expected);
}

TEST(Fdct, RoundTripReturnsTheBlock) {
    std::mt19937 rng(11);
    for (int n = 0; n < 1000; ++n) {
        Block in = randomBlock(rng, -256, 255), coefficients, back;
        fdctBlock(coefficients.data(), in.data());
        idctBlock(back.data(), coefficients.data());
        // Rounding the coefficients to integers loses a little, so the block need not return
        // exactly, only within 1.
        for (int i = 0; i < 64; ++i) ASSERT_LE(std::abs(back[i] - in[i]), 1);
    }
}

TEST(DctBasis, IsTheRoundedCosineTable) {
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(qkz_pixel::kDctBasis[u][x], std::lround(32768 * basis(u, x))) << u << "," << x;
}

TEST(AddResidual, SaturatesAndFollowsTheStride) {
    struct Case {
        int pixel, residual, expected;
    };
    // The residuals of -32768 and 32767 check the clamp at the ends of the 16-bit range; the last
    // case stays inside 0..255 and must be a plain sum.
    for (Case c : {Case{200, -300, 0}, Case{200, 100, 255}, Case{200, -32768, 0}, Case{0, 32767, 255},
                   Case{17, 3, 20}}) {
        uint8_t block[64];
        std::fill(std::begin(block), std::end(block), static_cast<uint8_t>(c.pixel));
        Block residual;
        residual.fill(static_cast<int16_t>(c.residual));
        addResidualBlock(block, residual.data(), 8);
        for (uint8_t v : block) ASSERT_EQ(v, c.expected) << c.pixel << " + " << c.residual;
    }
    // One field of a 16-row area: a stride of twice the plane stride writes every second row.
    const int stride = 16;
    std::vector<uint8_t> plane(stride * 16, 100);
    Block residual;
    // Each residual is different, so a swapped row or column would show. The largest sum is 163,
    // so nothing saturates here.
    for (int i = 0; i < 64; ++i) residual[i] = static_cast<int16_t>(i);
    // Starts on row 1 and advances 32 bytes at a time, so it writes rows 1, 3, 5 up to 15.
    addResidualBlock(plane.data() + stride, residual.data(), 2 * stride);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < stride; ++c) {
            const bool written = (r % 2 == 1) && c < 8;
            // Row r holds block row r / 2: at row 5, column 2 the value is 100 + 2 * 8 + 2 = 118.
            // Even rows and columns from 8 on must still be 100.
            ASSERT_EQ(plane[r * stride + c], written ? 100 + (r / 2) * 8 + c : 100) << r << "," << c;
        }
}

}  // namespace
