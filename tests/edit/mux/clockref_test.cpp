// Clock references: the PCR and MPEG-2 SCR byte forms, readPCR and the normal form.
#include "edit/mux/ClockRef.h"
#include "edit/mux/mux_support.h"

#include <gtest/gtest.h>

#include <climits>

using namespace vantro::test;

namespace {

constexpr int64_t kTop = (int64_t(1) << 33) * 300 - 1;  // base 2^33 − 1, extension 299

std::vector<uint8_t> pcrBytes(int64_t v) {
    VecWtBS out;
    QKZ_ClockRef(v).writePCR(out);
    return out.take();
}

std::vector<uint8_t> scrBytes(int64_t v) {
    VecWtBS out;
    QKZ_ClockRef(v).writeSCR(out, 1);
    return out.take();
}

}  // namespace

TEST(ClockRef, PCRForm) {
    // program_clock_reference_base (33) | reserved 111111 | program_clock_reference_extension (9)
    struct Row {
        int64_t value;
        const char* bytes;
    } rows[] = {
        {0, "00 00 00 00 7E 00"},           // base 0, ext 0: only the reserved ones
        {1, "00 00 00 00 7E 01"},           // ext 1
        {299, "00 00 00 00 7F 2B"},         // ext 299 = 1 0010 1011: its top bit in byte 4
        {300, "00 00 00 00 FE 00"},         // base 1: base bit 0 is the top bit of byte 4
        {27000000, "00 00 AF C8 7E 00"},    // 1 s: base 90,000 = 0x15F90, first 32 bits 0xAFC8
        {kTop, "FF FF FF FF FF 2B"},        // base 2^33 − 1, ext 299
    };
    for (const Row& r : rows) {
        auto got = pcrBytes(r.value);
        EXPECT_EQ(toHex(got), toHex(hexBytes(r.bytes))) << r.value;
        QKZ_ClockRef back;
        EXPECT_EQ(back.readPCR(got.data()), r.value) << r.value;
        EXPECT_EQ(back.value, r.value);
    }
}

TEST(ClockRef, MPEG2SCRForm) {
    // '01' | base 32..30 | 1 | base 29..15 | 1 | base 14..0 | 1 | extension (9) | 1
    struct Row {
        int64_t value;
        const char* bytes;
    } rows[] = {
        {0, "44 00 04 00 04 01"},
        {1, "44 00 04 00 04 03"},       // ext bit 0 just above the last marker
        {299, "44 00 04 00 06 57"},     // ext 0x12B: its top two bits under the third marker
        {300, "44 00 04 00 0C 01"},     // base bit 0 above the third marker
        {43885, "44 00 04 04 94 AB"},   // base 146, ext 85
        {kTop, "7F FF FF FF FE 57"},    // all base bits set
    };
    for (const Row& r : rows) EXPECT_EQ(toHex(scrBytes(r.value)), toHex(hexBytes(r.bytes))) << r.value;
}

TEST(ClockRef, NormalForm) {
    const int64_t p = QKZ_ClockRef::kPeriod;
    EXPECT_EQ(p, 2576980377812LL);
    EXPECT_EQ(p, (int64_t(1) << 33) * 300 + 212);
    struct Row {
        int64_t in, out;
    } rows[] = {
        {0, 0},
        {p, 0},
        {p - 1, p - 1},
        {-1, p - 1},
        {-p, 0},
        {2 * p + 5, 5},
        {-3 * p - 7, p - 7},
        {INT64_MAX, INT64_MAX % p},
    };
    for (const Row& r : rows) EXPECT_EQ(QKZ_ClockRef::normalise(r.in), r.out) << r.in;
    // INT64_MIN returns at once, in range and congruent.
    int64_t m = QKZ_ClockRef::normalise(INT64_MIN);
    EXPECT_GE(m, 0);
    EXPECT_LT(m, p);
    EXPECT_EQ((m - (INT64_MIN % p)) % p, 0);
}

TEST(ClockRef, WrittenBaseIsModulo2To33) {
    // Normal values of base 2^33 (2^33 × 300 .. period − 1) write base 0: the bytes of ext alone.
    const int64_t p = QKZ_ClockRef::kPeriod;
    EXPECT_EQ(toHex(pcrBytes(p - 1)), "00 00 00 00 7e d3");  // ext 211
    EXPECT_EQ(toHex(pcrBytes(kTop + 1)), "00 00 00 00 7e 00");
    EXPECT_EQ(toHex(pcrBytes(-1)), toHex(pcrBytes(p - 1)));
    // Extreme values write six bytes and no more.
    EXPECT_EQ(pcrBytes(INT64_MAX).size(), 6u);
    EXPECT_EQ(pcrBytes(INT64_MIN).size(), 6u);
    EXPECT_EQ(scrBytes(INT64_MAX).size(), 6u);
}
