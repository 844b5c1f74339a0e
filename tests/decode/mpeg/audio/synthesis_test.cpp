// The synthesis filter and the CRC-16 register: the fast matrixing against the defining sum,
// the whole filter against a plain rendering of the standard's flow, the output rule at its
// limits, the window table, the check value of the CRC and its byte steps.
#include "decode/mpeg/audio/CRC16.h"
#include "decode/mpeg/audio/SynthesisFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

const long double kPi = 3.141592653589793238462643383279502884L;

// The standard's flow with a shifting V array and the cosine matrix, in long double.
struct PlainFilter {
    long double v[1024] = {};
    void push(const double* s, long double* out) {
        std::memmove(v + 64, v, sizeof(long double) * 960);
        for (int i = 0; i < 64; ++i) {
            long double sum = 0;
            for (int k = 0; k < 32; ++k) sum += std::cos((16 + i) * (2 * k + 1) * kPi / 64) * s[k];
            v[i] = sum;
        }
        long double u[512];
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 32; ++j) {
                u[i * 64 + j] = v[i * 128 + j];
                u[i * 64 + 32 + j] = v[i * 128 + 96 + j];
            }
        for (int j = 0; j < 32; ++j) {
            long double sum = 0;
            for (int i = 0; i < 16; ++i) sum += u[j + 32 * i] * QKZ_SynthesisFilter::kWindow[j + 32 * i];
            out[j] = sum;
        }
    }
};

}  // namespace

TEST(SynthesisFilter, FastMatrixingEqualsTheDefiningSum) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    double worst = 0;
    for (int n = 0; n < 1000; ++n) {
        double s[32], x[32];
        for (double& v : s) v = value(rng);
        qkz_audio::dct32(s, x);
        for (int j = 0; j < 32; ++j) {
            long double sum = 0;
            for (int k = 0; k < 32; ++k) sum += s[k] * std::cos(j * (2 * k + 1) * kPi / 64);
            worst = std::max(worst, double(std::fabs(sum - x[j])));
        }
    }
    EXPECT_LT(worst, 1e-12);
}

TEST(SynthesisFilter, RowsMatchThePlainFlowOnBothChannels) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> value(-0.3, 0.3);
    auto filter = std::make_unique<QKZ_SynthesisFilter>();
    auto plain = std::make_unique<PlainFilter[]>(2);
    // Enough rows to wrap the ring several times; the channels get different rows.
    for (int n = 0; n < 100; ++n)
        for (int ch = 0; ch < 2; ++ch) {
            double s[32];
            for (double& v : s) v = value(rng) * (ch ? 0.5 : 1.0);
            int16_t out[32];
            long double ref[32];
            const int clipped = filter->synthesize(s, ch, out);
            plain[ch].push(s, ref);
            int expectClipped = 0;
            for (int j = 0; j < 32; ++j) {
                bool clip = false;
                ASSERT_EQ(out[j], qkz_audio::pcmSample(double(ref[j]), clip)) << n << " " << ch << " " << j;
                expectClipped += clip;
            }
            EXPECT_EQ(clipped, expectClipped);
        }
}

TEST(SynthesisFilter, RowBatchesEqualRowByRow) {
    // Loud rows, so that clipping is counted too; batches of every size up to 9.
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> value(-1.5, 1.5);
    std::vector<double> rows(40 * 32);
    for (double& v : rows) v = value(rng);
    auto one = std::make_unique<QKZ_SynthesisFilter>();
    auto batch = std::make_unique<QKZ_SynthesisFilter>();
    for (int round = 0; round < 3; ++round)
        for (int count = 0; count <= 9; ++count) {
            std::vector<int16_t> a(size_t(count) * 32), b(size_t(count) * 32);
            for (int ch = 0; ch < 2; ++ch) {
                int clippedOne = 0;
                for (int n = 0; n < count; ++n) clippedOne += one->synthesize(&rows[size_t(n + count) * 32], ch, &a[size_t(n) * 32]);
                EXPECT_EQ(batch->synthesizeRows(&rows[size_t(count) * 32], count, ch, b.data()), clippedOne);
                ASSERT_EQ(a, b) << count << " " << ch;
            }
        }
    EXPECT_EQ(std::memcmp(one->history, batch->history, sizeof one->history), 0);
    EXPECT_EQ(one->historyStart[0], batch->historyStart[0]);
}

TEST(SynthesisFilter, OutputRuleAtTheLimits) {
    auto filter = std::make_unique<QKZ_SynthesisFilter>();
    double zero[32] = {};
    int16_t out[32];
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(filter->synthesize(zero, 0, out), 0);
    for (int16_t v : out) EXPECT_EQ(v, 0);
    struct Case {
        double sum;
        int16_t sample;
        bool clipped;
    } cases[] = {
        {1.0, 32766, true},     {-1.0, -32767, false}, {-1.1, -32767, true}, {5.0, 32766, true},
        {0.5 / 32767, 1, false}, {-0.5 / 32767, -1, false}, {0.49 / 32767, 0, false},
        {32766.4 / 32767, 32766, false}, {32766.5 / 32767, 32766, true}, {NAN, -32767, true},
    };
    for (const Case& c : cases) {
        bool clipped = !c.clipped;
        EXPECT_EQ(qkz_audio::pcmSample(c.sum, clipped), c.sample) << c.sum;
        EXPECT_EQ(clipped, c.clipped) << c.sum;
    }
}

TEST(SynthesisFilter, WindowIsTheStandardsTable) {
    const double* d = QKZ_SynthesisFilter::kWindow;
    for (int i = 0; i < 512; ++i) {
        const double scaled = d[i] * 65536.0;
        EXPECT_LT(std::fabs(scaled - std::round(scaled)), 1e-3) << i;
    }
    EXPECT_EQ(d[0], 0.0);
    EXPECT_EQ(d[1], -0.000015259);
    EXPECT_EQ(d[256], 1.144989014);
    // The window is symmetric in magnitude about D[256].
    for (int i = 1; i < 256; ++i) EXPECT_EQ(std::fabs(d[i]), std::fabs(d[512 - i])) << i;
}

TEST(CRC16, CheckValue) {
    QKZ_CRC16 crc;
    for (const char* p = "123456789"; *p; ++p) crc.update(uint8_t(*p), 8);
    EXPECT_EQ(crc.reg, 0xAEE7);
    // Bit counts other than 8 feed the same bits: the digits as 4 + 4 bits give the same.
    QKZ_CRC16 split;
    for (const char* p = "123456789"; *p; ++p) {
        split.update(uint8_t(*p) >> 4, 4);
        split.update(uint8_t(*p) & 15, 4);
    }
    EXPECT_EQ(split.reg, 0xAEE7);
    QKZ_CRC16 wide;
    wide.update(0x3132, 16);
    wide.update(0x33, 8);
    wide.update(0x3435363738ull & 0xFFFF, 0);  // nothing
    for (const char* p = "456789"; *p; ++p) wide.update(uint8_t(*p), 8);
    EXPECT_EQ(wide.reg, 0xAEE7);
}

// Whole bytes a step give the register bit steps give, from any start: the check value, and
// seeded runs of every length a header and side information take.
TEST(CRC16, BytesAStepMatchBitsAStep) {
    QKZ_CRC16 check;
    check.updateBytes(reinterpret_cast<const uint8_t*>("123456789"), 9);
    EXPECT_EQ(check.reg, 0xAEE7);
    std::mt19937 rng(16);
    for (int n : {0, 1, 2, 9, 17, 19, 32, 34, 255}) {
        std::vector<uint8_t> bytes(size_t(n) + 1);
        for (uint8_t& b : bytes) b = uint8_t(rng());
        QKZ_CRC16 bits, whole;
        bits.reg = whole.reg = uint16_t(rng());
        for (int i = 0; i < n; ++i) bits.update(bytes[size_t(i)], 8);
        whole.updateBytes(bytes.data(), n);
        EXPECT_EQ(whole.reg, bits.reg) << n;
    }
}
