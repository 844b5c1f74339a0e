// Transport packets: header, adaptation field, PES header, the packet's payload rules, null
// packets and the 204-byte form. Expected bytes are assembled from ISO/IEC 13818-1 2.4.3.2
// (transport packet), 2.4.3.4 (adaptation field) and 2.4.3.6 (PES packet).
#include "decode/mpeg/systems/PSI.h"
#include "edit/mux/TSPacket.h"
#include "edit/mux/mux_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace vantro::test;

namespace {

std::vector<uint8_t> counting(size_t n, int from = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(from + int(i));
    return v;
}

// PTS 90,000 with prefix '0011' / '0010', DTS 86,400 with prefix '0001' (5-byte PES form).
constexpr const char* kPTS3 = "31 00 05 BF 21";
constexpr const char* kPTS2 = "21 00 05 BF 21";
constexpr const char* kDTS1 = "11 00 05 A3 01";

}  // namespace

TEST(TSPacket, HeaderFieldsAndCounterWrap) {
    // sync | TEI 0, PUSI, priority 0, PID (13) | scrambling 00, adaptation_field_control, counter
    for (int pid : {0, 0x1FFF}) {
        QKZ_TSPacket tp(pid, 0xE0, 5, 0);
        VecWtBS out;
        std::vector<uint8_t> data = counting(18 * 184);
        // PES start packet + 17 continuation packets: counters 0..15, 0, 1.
        int written = tp.writeData(out, data.data(), int(data.size()) - 9);
        ASSERT_EQ(written, 18 * 188);
        auto b = out.take();
        for (int k = 0; k < 18; ++k) {
            const uint8_t* h = &b[size_t(k) * 188];
            EXPECT_EQ(h[0], 0x47);
            EXPECT_EQ(h[1], uint8_t((k == 0 ? 0x40 : 0x00) | (pid >> 8))) << k;
            EXPECT_EQ(h[2], uint8_t(pid & 0xFF));
            EXPECT_EQ(h[3], uint8_t(0x10 | (k % 16))) << k;
        }
        EXPECT_EQ(tp.getContinuityCounter(), 2);
    }
}

TEST(TSPacket, FirstPacketRooms) {
    auto data = counting(1000);
    struct Row {
        const char* name;
        bool pcr, withPTS, withDTS;
        int consumed;
        const char* head;  // everything in front of the payload
    } rows[] = {
        // PCR 1 s in an adaptation field of length 7; PES_packet_length 1000 + 13 = 0x3F5;
        // 0x84, PTS_DTS_flags '11', header_data_length 10: 188 − 31 = 157.
        {"pcr+pts+dts", true, true, true, 157, "47 40 11 30 | 07 10 00 00 AF C8 7E 00 | 00 00 01 E0 03 F5 84 C0 0A"},
        // No adaptation field, PTS only: PES_packet_length 1008, 188 − 18 = 170.
        {"pts", false, true, false, 170, "47 40 11 10 | 00 00 01 E0 03 F0 84 80 05"},
        // No time stamps: PES_packet_length 1003, 188 − 13 = 175.
        {"bare", false, false, false, 175, "47 40 11 10 | 00 00 01 E0 03 EB 84 00 00"},
    };
    for (const Row& r : rows) {
        QKZ_TSPacket tp(0x11, 0xE0, 5, 0);
        VecWtBS out;
        if (r.pcr) tp.setPCR(QKZ_ClockRef(27000000));
        int consumed = -1;
        int n;
        if (r.withDTS) {
            n = tp.writePTSDTS(out, data.data(), 1000, 90000, 86400, true, consumed);
        } else if (r.withPTS) {
            n = tp.writePTS(out, data.data(), 1000, 90000, true, consumed);
        } else {
            n = tp.writeData(out, data.data(), 1000, true, consumed);
        }
        EXPECT_EQ(n, 188) << r.name;
        EXPECT_EQ(consumed, r.consumed) << r.name;
        std::string head = std::string(r.head) + " " + (r.withDTS ? std::string(kPTS3) + " " + kDTS1 : r.withPTS ? kPTS2 : "");
        auto b = out.take();
        auto want = hexBytes(head);
        EXPECT_EQ(toHex(slice(b, 0, want.size())), toHex(want)) << r.name;
        EXPECT_EQ(slice(b, want.size(), 188), slice(data, 0, size_t(r.consumed))) << r.name;
        EXPECT_FALSE(tp.ptsPending());
    }
    // A continuation packet carries 184 bytes.
    QKZ_TSPacket tp(0x11, 0xE0, 5, 0);
    VecWtBS out;
    int consumed = 0;
    EXPECT_EQ(tp.writeData(out, data.data(), 1000, false, consumed), 188);
    EXPECT_EQ(consumed, 184);
    EXPECT_EQ(toHex(out.take(), 0, 4), "47 00 11 10");
}

TEST(TSPacket, OneByteShortAndClosingStuffing) {
    auto data = counting(300);
    QKZ_TSPacket tp(0x11, 0xE0, 5, 0);
    VecWtBS out;
    // PTS only: room 170. A 169-byte unit leaves one byte: the field gets its flags byte only
    // (adaptation_field_length 1), the room drops to 168 and the last byte opens the next packet.
    int consumed = 0;
    ASSERT_EQ(tp.writePTS(out, data.data(), 169, 90000, true, consumed), 188);
    EXPECT_EQ(consumed, 168);
    ASSERT_EQ(tp.writeData(out, data.data() + 168, 1, false, consumed), 188);
    EXPECT_EQ(consumed, 1);
    auto b = out.take();
    // PES_packet_length = 169 + 8 = 0xB1.
    EXPECT_EQ(toHex(b, 0, 20), toHex(hexBytes(std::string("47 40 11 30 01 00 00 00 01 E0 00 B1 84 80 05 ") + kPTS2)));
    EXPECT_EQ(slice(b, 20, 168), slice(data, 0, 168));
    // Continuation: adaptation_field_length 182 = flags + 181 stuffing bytes, then the byte.
    EXPECT_EQ(toHex(b, 188, 6), "47 00 11 31 b6 00");
    for (int i = 0; i < 181; ++i) ASSERT_EQ(b[188 + 6 + size_t(i)], 0xFF) << i;
    EXPECT_EQ(b[375], data[168]);

    // Two bytes short: a field of length 1 fills the packet exactly.
    VecWtBS out2;
    QKZ_TSPacket tp2(0x11, 0xE0, 5, 0);
    ASSERT_EQ(tp2.writePTS(out2, data.data(), 168, 90000, true, consumed), 188);
    EXPECT_EQ(consumed, 168);
    EXPECT_EQ(toHex(out2.take(), 0, 6), "47 40 11 30 01 00");
    // With a PCR present the stuffing takes the whole rest: 157 − 100 = 57 more stuffing bytes.
    VecWtBS out3;
    QKZ_TSPacket tp3(0x11, 0xE0, 5, 0);
    tp3.setPCR(0);
    ASSERT_EQ(tp3.writePTSDTS(out3, data.data(), 100, 90000, 86400, true, consumed), 188);
    EXPECT_EQ(consumed, 100);
    auto b3 = out3.take();
    EXPECT_EQ(toHex(b3, 0, 6), "47 40 11 30 40 10");  // length 7 + 57 = 64
    EXPECT_EQ(slice(b3, 88, 100), slice(data, 0, 100));
}

TEST(TSPacket, AdaptationFieldLengths) {
    struct Row {
        int stuffing;
        const char* bytes;
    } rows[] = {
        {0, "47 00 11 30 01 00"},     // length 1: the flags byte alone
        {1, "47 00 11 30 02 00 FF"},  // length 2: one stuffing byte
    };
    for (const Row& r : rows) {
        QKZ_TSPacket tp(0x11, 0xE0, 5, 0);
        VecWtBS out;
        tp.setStuffing(r.stuffing);
        EXPECT_EQ(tp.writeHeader(out), 4 + 1 + 1 + r.stuffing);
        EXPECT_EQ(toHex(out.take()), toHex(hexBytes(r.bytes)));
    }
    QKZ_TSPacket tp(0x11, 0xE0, 5, 0);
    VecWtBS out;
    tp.setStuffing(181);
    EXPECT_EQ(tp.writeHeader(out), 187);  // length 182: one payload byte left
    auto b = out.take();
    EXPECT_EQ(toHex(b, 0, 6), "47 00 11 30 b6 00");
    EXPECT_EQ(std::count(b.begin() + 6, b.end(), 0xFF), 181);
    // The field is gone after the header: the next header has none.
    EXPECT_EQ(tp.writeHeader(out), 4);
    EXPECT_EQ(toHex(out.take(), 187, 4), "47 00 11 11");
    // A PCR given to writeHeader directly rides in the field too.
    tp.setPCR(300);
    EXPECT_EQ(tp.writeHeader(out), 12);
    EXPECT_EQ(toHex(out.take(), 191, 12), "47 00 11 32 07 10 00 00 00 00 fe 00");
}

TEST(TSPacket, LongUnitHasPESLengthZero) {
    QKZ_TSPacket tp(0x11, 0xE0, 5, 0);
    VecWtBS out;
    auto data = counting(70000);
    int n = tp.writePTS(out, data.data(), 70000, 90000);
    auto b = out.take();
    EXPECT_EQ(n, int(b.size()));
    EXPECT_EQ(toHex(b, 4, 9), "00 00 01 e0 00 00 84 80 05");
    // 65,527 bytes of payload still fit the 16-bit field: 65,527 + 8 = 65,535.
    QKZ_TSPacket tp2(0x11, 0xE0, 5, 0);
    VecWtBS out2;
    tp2.writePTS(out2, data.data(), 65527, 90000);
    EXPECT_EQ(toHex(out2.take(), 8, 2), "ff ff");
    // The payload comes out whole, in order.
    std::vector<uint8_t> payload;
    for (size_t k = 0; k < b.size(); k += 188) {
        size_t at = 4;
        if (b[k + 3] & 0x20) at += 1 + b[k + 4];
        if (b[k + 1] & 0x40) at += 9 + b[k + at + 8];
        payload.insert(payload.end(), b.begin() + long(k + at), b.begin() + long(k + 188));
    }
    EXPECT_TRUE(payload == data);
}

TEST(TSPacket, PendingTimeStampsStayUntilAHeaderTakesThem) {
    auto data = counting(400);
    QKZ_TSPacket tp(0x11, 0xE0, 5, 0);
    VecWtBS out;
    // A PTS with nothing to write stays pending.
    EXPECT_EQ(tp.writePTS(out, data.data(), 0, 90000), 0);
    EXPECT_TRUE(tp.ptsPending());
    EXPECT_TRUE(out.take().empty());
    // A continuation packet does not take it, and a second PTS does not replace it.
    int consumed = 0;
    EXPECT_EQ(tp.writePTS(out, data.data(), 50, 12345, false, consumed), 188);
    EXPECT_TRUE(tp.ptsPending());
    EXPECT_EQ(tp.pendingPTS().ticks, 90000);
    // The next PES start (writeData's first packet) carries it.
    EXPECT_EQ(tp.writeData(out, data.data(), 10), 188);
    EXPECT_FALSE(tp.ptsPending());
    auto b = out.take();
    EXPECT_EQ(toHex(b, 188, 4), "47 40 11 31");
    // 10 bytes: room 170 − 10 = 160 → 158 stuffing in a field of length 159.
    EXPECT_EQ(b[188 + 4], 159);
    EXPECT_EQ(toHex(b, 188 + 164, 14), toHex(hexBytes(std::string("00 00 01 E0 00 12 84 80 05 ") + kPTS2)));
    // writePTSDTS stores both only when no PTS is pending.
    tp.writePTSDTS(out, data.data(), 0, 1000, 900);
    tp.writePTSDTS(out, data.data(), 0, 2000, 1900);
    EXPECT_EQ(tp.pendingPTS().ticks, 1000);
    EXPECT_EQ(tp.pendingDTS().ticks, 900);
    EXPECT_TRUE(tp.dtsPending());
    tp.writePTS(out, data.data(), 0, 3000);  // a PTS is pending: nothing changes
    EXPECT_TRUE(tp.dtsPending());
}

TEST(TSPacket, CarriedBytesGoFirst) {
    auto carried = std::vector<uint8_t>(300, 0xAA);
    auto data = counting(50, 1);
    QKZ_TSPacket tp(0x11, 0xE0, 5, 0);
    VecWtBS out;
    tp.carry(carried.data(), 300);
    int consumed = -1;
    // PES start, no time stamps: room 175 < 350; the carried bytes fill the packet.
    ASSERT_EQ(tp.writeData(out, data.data(), 50, true, consumed), 188);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(tp.carriedBytes(), 125);
    // PES_packet_length covers the carried bytes: 350 + 3 = 0x161.
    auto b = out.take();
    EXPECT_EQ(toHex(b, 0, 13), "47 40 11 10 00 00 01 e0 01 61 84 00 00");
    EXPECT_EQ(std::count(b.begin() + 13, b.begin() + 188, 0xAA), 175);
    // Next: 125 carried + 50 data = 175 in a room of 184: stuffing 7 in a field of length 8.
    ASSERT_EQ(tp.writeData(out, data.data(), 50, false, consumed), 188);
    EXPECT_EQ(consumed, 50);
    EXPECT_EQ(tp.carriedBytes(), 0);
    b = out.take();
    EXPECT_EQ(toHex(b, 188, 6), "47 00 11 31 08 00");
    EXPECT_EQ(std::count(b.begin() + 188 + 13, b.begin() + 188 + 138, 0xAA), 125);
    EXPECT_EQ(slice(b, 188 + 138, 50), data);
    // A carry larger than the first capacity grows the buffer and keeps every byte.
    std::vector<uint8_t> big = counting(5000, 7);
    tp.carry(big.data(), 3000);
    tp.carry(big.data() + 3000, 2000);
    EXPECT_EQ(tp.carriedBytes(), 5000);
    out.clear();
    std::vector<uint8_t> one = {0x42};
    tp.writeData(out, one.data(), 1);
    auto c = out.take();
    std::vector<uint8_t> payload;
    for (size_t k = 0; k < c.size(); k += 188) {
        size_t at = 4;
        if (c[k + 3] & 0x20) at += 1 + c[k + 4];
        if (c[k + 1] & 0x40) at += 9;
        payload.insert(payload.end(), c.begin() + long(k + at), c.begin() + long(k + 188));
    }
    big.push_back(0x42);
    EXPECT_TRUE(payload == big);
}

// A run of continuation packets is the same bytes, counters and state as that many single ones,
// across the counter's wrap and in both sizes; a run of none writes nothing.
TEST(TSPacket, RunOfFullPacketsIsThatManySingleOnes) {
    for (int format : {5, 7})
        for (int count : {0, 1, 15, 40}) {
            SCOPED_TRACE(testing::Message() << "format " << format << ", " << count << " packets");
            const std::vector<uint8_t> data = counting(size_t(std::max(count, 1)) * 184, 3);
            QKZ_TSPacket single(0x44, 0xE0, format, 0), run(0x44, 0xE0, format, 0);
            VecWtBS a, b;
            for (QKZ_TSPacket* tp : {&single, &run}) {  // a PES start first: the counter moves on
                int consumed = 0;
                tp->writePTS(tp == &single ? a : b, data.data(), 184 + 7, QKZ_TimeStamp(90000), true, consumed);
            }
            int64_t n = 0;
            for (int k = 0; k < count; ++k) n += single.writeFullPacket(a, data.data() + size_t(k) * 184);
            EXPECT_EQ(run.writeFullPackets(b, data.data(), count), n);
            EXPECT_EQ(run.getContinuityCounter(), single.getContinuityCounter());
            EXPECT_EQ(b.take(), a.take());
            // The next packet after either starts from the same state.
            int ca = 0, cb = 0;
            single.writePTS(a, data.data(), 50, QKZ_TimeStamp(93600), true, ca);
            run.writePTS(b, data.data(), 50, QKZ_TimeStamp(93600), true, cb);
            EXPECT_EQ(b.take(), a.take());
        }
}

TEST(TSPacket, NullPacket) {
    VecWtBS out;
    EXPECT_EQ(QKZ_TSPacket::writeNullPacket(out, 5), 188);
    EXPECT_EQ(QKZ_TSPacket::writeNullPacket(out, 7), 204);
    auto b = out.take();
    std::vector<uint8_t> want = hexBytes("47 1F FF 10");
    want.resize(188, 0xFF);
    EXPECT_EQ(slice(b, 0, 188), want);
    want.resize(204, 0x00);
    EXPECT_EQ(slice(b, 188, 204), want);
}

TEST(TSPacket, Form204IsForm188AndSixteenZeros) {
    auto data = counting(5000, 3);
    auto run = [&](int format) {
        VecWtBS out;
        QKZ_TSPacket video(0x11, 0xE0, format, 0), audio(0x12, 0xC0, format, 0);
        QKZ_PAT pat(format);
        pat.init(format, 1);
        pat.addProgram(1, 0x10);
        pat.setValid(true);
        QKZ_PMT pmt(format);
        pmt.init(1, 0x11, format);
        pmt.addStream(2, 0x11, 0xE0);
        pmt.addStream(3, 0x12, 0xC0);
        pmt.setValid(true);
        pat.writePacket(out);
        pmt.writePacket(out, 0x10);
        video.setPCR(27000000);
        video.carry(data.data(), 12);
        video.writePTSDTS(out, data.data() + 12, 3000, 93600, 90000);
        audio.writePTS(out, data.data(), 576, 93600);
        QKZ_TSPacket::writeNullPacket(out, format);
        video.writePTS(out, data.data(), 169, 97200);  // the one-byte-short case
        return out.take();
    };
    auto narrow = run(5), wide = run(7);
    ASSERT_EQ(narrow.size() % 188, 0u);
    ASSERT_EQ(wide.size(), narrow.size() / 188 * 204);
    for (size_t k = 0; k < narrow.size() / 188; ++k) {
        auto expect = slice(narrow, k * 188, 188);
        expect.resize(204, 0);
        EXPECT_EQ(slice(wide, k * 204, 204), expect) << "packet " << k;
    }
}

TEST(TSPacket, RateWithOverhead) {
    const double r = 6000000;
    EXPECT_DOUBLE_EQ(QKZ_TSPacket(0x11, 0xE0, 5, 0).rateWithOverhead(6000000), r * 188 / 184);
    EXPECT_DOUBLE_EQ(QKZ_TSPacket(0x11, 0xE0, 7, 0).rateWithOverhead(6000000), r * 204 / 184);
    // Hint 20,000: 1 + 107 + 1 = 109 packets (the 204-byte form lifts it above 1.03 × rate).
    EXPECT_DOUBLE_EQ(QKZ_TSPacket(0x11, 0xE0, 7, 20000).rateWithOverhead(6000000), r * 109 * 204 / 20000);
    EXPECT_DOUBLE_EQ(QKZ_TSPacket(0x11, 0xE0, 5, 20000).rateWithOverhead(6000000), r * 1.03);
    // A 96-byte frame fits one packet (two would be 7.83 × rate).
    EXPECT_DOUBLE_EQ(QKZ_TSPacket(0x12, 0xC0, 5, 96).rateWithOverhead(32000), 32000.0 * 188 / 96);
    // 157 bytes: one packet; 158: two; 157 + 184 = 341: two; 342: three.
    for (auto [hint, packets] : {std::pair{157, 1}, std::pair{158, 2}, std::pair{341, 2}, std::pair{342, 3}}) {
        EXPECT_DOUBLE_EQ(QKZ_TSPacket(0x12, 0xC0, 5, hint).rateWithOverhead(1000000), 1e6 * packets * 188 / hint) << hint;
    }
    // Large rates: no 32-bit overflow, results finite and at least 1.03 × rate.
    for (int rate : {1000000, 5000000, 15000000, 50000000, 400000000}) {
        for (int hint : {0, 96, 576, 20000, 150000}) {
            for (int format : {5, 7}) {
                double v = QKZ_TSPacket(0x11, 0xE0, format, hint).rateWithOverhead(rate);
                EXPECT_TRUE(std::isfinite(v) && v > rate) << rate << " " << hint;
                if (hint > 0) {
                    EXPECT_GE(v, 1.03 * rate) << rate << " " << hint;
                }
            }
        }
    }
}

TEST(TSPacket, DegenerateCalls) {
    QKZ_TSPacket tp(0x11, 0xE0, 5, 0);
    VecWtBS out;
    auto data = counting(16);
    int consumed = 7;
    EXPECT_EQ(tp.writeData(out, data.data(), 0), 0);
    EXPECT_EQ(tp.writeData(out, data.data(), -1), 0);
    EXPECT_EQ(tp.writePTS(out, data.data(), -1, 5), 0);
    EXPECT_EQ(tp.writePTSDTS(out, data.data(), -1, 5, 4), 0);
    EXPECT_EQ(tp.writePacket(out, data.data(), -1, true, consumed), 0);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(tp.writeData(out, data.data(), -5, true, consumed), 0);
    EXPECT_EQ(tp.flush(out), 0);
    EXPECT_TRUE(out.take().empty());
    EXPECT_EQ(tp.getContinuityCounter(), 0);
    // PTS −1 and 2^33 + 5 are folded into 33 bits: 2^33 − 1 and 5.
    QKZ_TSPacket a(0x11, 0xE0, 5, 0);
    auto wide = counting(400);
    a.writePTSDTS(out, wide.data(), 400, -1, (int64_t(1) << 33) + 5);
    auto b = out.take();
    EXPECT_EQ(toHex(b, 13, 10), "3f ff ff ff ff 11 00 01 00 0b");
    // A PCR at INT64_MAX is written normalised.
    a.setPCR(INT64_MAX);
    out.clear();
    a.writeData(out, data.data(), 16);
    b = out.take();
    VecWtBS ref;
    QKZ_ClockRef(QKZ_ClockRef::normalise(INT64_MAX)).writePCR(ref);
    EXPECT_EQ(slice(b, 6, 6), ref.take());
    // 10 MB in one call.
    std::vector<uint8_t> big(10 << 20, 0x5A);
    out.clear();
    int n = a.writeData(out, big.data(), int(big.size()));
    EXPECT_EQ(n, int(out.take().size()));
    EXPECT_EQ(n % 188, 0);
    EXPECT_EQ(n / 188, 1 + (int(big.size()) - 175 + 183) / 184);
}
