/*
 * Checks three things: how a 33-bit tick count is packed into the five-byte PES field, how two
 * counts compare across the wrap, and how a stream offset is stored on disk. writeStamp and
 * readStamp turn a stamp into bytes and back, so the tests can compare whole fields. The last test
 * walks a real transport stream, collects its video stamps and compares them with a list reduced
 * to the same 33-bit range.
 */
#include "kernel/BitStream.h"
#include "kernel/TimeStamp.h"

#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// The clock wraps here: 2^33 = 8589934592 ticks, about 26.5 hours at 90 kHz.
constexpr int64_t P = int64_t(1) << 33;
constexpr int64_t kHour = 90000LL * 3600;

Bytes writeStamp(QKZ_TimeStamp ts, int prefix) {
    uint8_t out[8] = {};
    // The buffer is larger than the field, so up to three surplus bytes would show in the count.
    QKZ_MemWtBS w(out, sizeof out);
    ts.write(w, prefix);
    EXPECT_EQ(w.bytesWritten(), 5u);
    return Bytes(out, out + w.bytesWritten());
}

QKZ_TimeStamp readStamp(const Bytes& b) {
    // Starts from a nonzero count, so a read that left ticks untouched could not pass for a zero
    // stamp.
    QKZ_TimeStamp ts(12345);
    ts.read(b.data());
    return ts;
}

TEST(TimeStamp, PesFormReadAndWrite) {
    const Bytes zero = {0x21, 0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(readStamp(zero).ticks, 0);
    EXPECT_EQ(writeStamp(0, 2), zero);
    // Marker bits and prefix are ignored when reading.
    EXPECT_EQ(readStamp({0xF0, 0x00, 0x00, 0x00, 0x00}).ticks, 0);
    EXPECT_EQ(readStamp({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).ticks, P - 1);

    struct Case {
        int64_t ticks;
        int64_t readBack;
    };
    // readBack is ticks reduced to 0..P-1, negatives included: -2P-7 gains 3P and becomes P-7.
    const Case cases[] = {
        {P - 1, P - 1}, {P, 0}, {-1, P - 1}, {3 * P + 5, 5}, {-2 * P - 7, P - 7},
        {0x123456789LL & (P - 1), 0x123456789LL & (P - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        for (int prefix : {1, 2, 3}) {
            Bytes b = writeStamp(c.ticks, prefix);
            EXPECT_EQ(b[0] >> 4, prefix);
            EXPECT_EQ(b[0] & 1, 1);
            EXPECT_EQ(b[2] & 1, 1);
            EXPECT_EQ(b[4] & 1, 1);
            EXPECT_EQ(readStamp(b).ticks, c.readBack);
        }
    }
}

TEST(TimeStamp, WrapAwareDifferenceAndOrder) {
    struct Case {
        int64_t a, b, diff;
    };
    // A gap of more than 24 hours (7776000000 ticks) counts as a wrap and is shortened by P. 100 -
    // (P-100) is 200-P, far beyond a day, so adding P gives 200.
    const Case cases[] = {
        {100, P - 100, 200},
        {P - 100, 100, -200},
        {10 * kHour, 0, 3240000000LL},
        {0, 3 * kHour, -972000000LL},
        {0, 24 * kHour, -7776000000LL},       // exactly one day: no wrap
        {0, 24 * kHour + 1, P - 7776000001LL},  // beyond it: a wrap
        {P - 1, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " - " << c.b);
        EXPECT_EQ(timeStampDiff(c.a, c.b), c.diff);
        EXPECT_EQ(timeStampDiff(c.b, c.a), -c.diff);
    }
    // 8589934000 lies 592 ticks before the wrap, so 100 is 692 ticks later, although its raw count
    // is smaller.
    EXPECT_LT(QKZ_TimeStamp(8589934000LL), QKZ_TimeStamp(100));
    EXPECT_GT(QKZ_TimeStamp(1000000000LL), QKZ_TimeStamp(100000000LL));
    EXPECT_FALSE(QKZ_TimeStamp(100) < QKZ_TimeStamp(8589934000LL));
    EXPECT_TRUE(QKZ_TimeStamp(100) >= QKZ_TimeStamp(8589934000LL));
    EXPECT_TRUE(QKZ_TimeStamp(5) >= QKZ_TimeStamp(5));
    EXPECT_FALSE(QKZ_TimeStamp(5) < QKZ_TimeStamp(5));
    EXPECT_FALSE(QKZ_TimeStamp(5) > QKZ_TimeStamp(5));
    EXPECT_TRUE(QKZ_TimeStamp(5) != QKZ_TimeStamp(5 + P));  // != compares the raw counts
    // Far outside the 33-bit range nothing overflows.
    EXPECT_EQ(timeStampDiff(INT64_MAX, INT64_MIN), -1);
}

TEST(StreamOffset, NullOffsetAndDiskForm) {
    EXPECT_TRUE(qkzNullOffset.isNull());
    EXPECT_EQ(QKZ_Offset(), qkzNullOffset);
    EXPECT_NE(QKZ_Offset(0, 0), qkzNullOffset);
    EXPECT_NE(QKZ_Offset(1, -1), qkzNullOffset);
    EXPECT_NE(QKZ_Offset(100, 4), QKZ_Offset(102, 2));  // same byte, different windows
    // Both positions are 104, the sum of the two parts, yet equality above looks at the parts
    // separately.
    EXPECT_EQ(QKZ_Offset(100, 4).position(), QKZ_Offset(102, 2).position());

    uint8_t block[32] = {};
    QKZ_MemWtBS w(block, sizeof block);
    QKZ_Offset(0x0102030405060708LL, 0x0A0B0C0D).write(w);
    qkzNullOffset.write(w);
    ASSERT_EQ(w.bytesWritten(), 2u * QKZ_Offset::kDiskSize);
    EXPECT_EQ(Bytes(block, block + 12), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D}));
    QKZ_MemRdBS r(block, 24);
    // b starts non-null, so isNull below proves that the null offset survived the trip through the
    // bytes.
    QKZ_Offset a, b(5, 5);
    a.read(r);
    b.read(r);
    EXPECT_EQ(a, QKZ_Offset(0x0102030405060708LL, 0x0A0B0C0D));
    EXPECT_TRUE(b.isNull());
}

// The PTS of every video PES header in a transport stream whose 33-bit clock wraps, against
// ffprobe's packet pts (which it prints unwrapped, possibly negative).
TEST(TimeStamp, TransportStreamPtsAcrossTheWrap) {
    Bytes ts = vantro::test::readFixture("ts_wrap.ts");
    std::vector<int64_t> expected;
    for (const std::string& line : vantro::test::readFixtureLines("ts_wrap.video_pts.txt")) {
        std::string value = line.substr(0, line.find(','));
        if (value.empty() || value == "N/A") continue;
        // The % operator keeps the sign of a negative pts, so such values still need P added to
        // land in 0..P-1.
        int64_t v = std::stoll(value) % P;
        expected.push_back(v < 0 ? v + P : v);
    }
    ASSERT_GT(expected.size(), 50u);

    std::vector<QKZ_TimeStamp> found;
    bool wrapped = false;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* p = ts.data() + at;
        ASSERT_EQ(p[0], 0x47) << "lost sync at " << at;
        if (!(p[1] & 0x40) || !(p[3] & 0x10)) continue;  // no payload unit start, no payload
        size_t payload = 4;
        if (p[3] & 0x20) payload += 1 + p[4];  // adaptation field
        // The PTS ends 14 bytes into the PES header; a packet too short to hold that much is
        // passed over.
        if (payload + 14 > 188) continue;
        const uint8_t* pes = p + payload;
        if (!(pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && pes[3] == 0xE0)) continue;
        ASSERT_TRUE(pes[7] & 0x80) << "video PES without PTS at " << at;
        const Bytes field(pes + 9, pes + 14);
        QKZ_TimeStamp pts;
        pts.read(field.data());
        // Writing the stamp back with its own prefix nibble must reproduce the field bit for bit,
        // markers included.
        EXPECT_EQ(writeStamp(pts, field[0] >> 4), field) << "at " << at;
        // Frames stored out of display order step back a little; only a drop of over 1000000
        // ticks, about 11 seconds, counts as the wrap.
        if (!found.empty() && pts.ticks < found.back().ticks - 1000000) wrapped = true;
        found.push_back(pts);
    }
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].ticks, expected[i]) << "packet " << i;
    EXPECT_TRUE(wrapped) << "the stream's clock was expected to wrap";
    for (const QKZ_TimeStamp& t : found) {
        // Measured from the first stamp, all must stay within five seconds, which raw subtraction
        // would break at the wrap.
        int64_t d = timeStampDiff(t, found.front());
        EXPECT_LE(d, 5 * 90000);
        EXPECT_GE(d, -5 * 90000);
    }
}

}  // namespace
