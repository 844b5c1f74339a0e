// Program-stream writers: pack headers, system headers, PES headers of MPEG-1 and MPEG-2,
// padding, hold-back, VCD sectors, the AC-3 substream header and the mux-rate planning.
// Expected bytes are assembled from ISO/IEC 13818-1 2.5.3.3-2.5.3.6 and 2.4.3.7 and ISO/IEC
// 11172-1 2.4.3.
#include "edit/mux/PSPacket.h"
#include "edit/mux/PackClock.h"
#include "edit/mux/SystemHeader.h"
#include "edit/mux/mux_support.h"
#include "kernel/ErrorStack.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vantro::test;

namespace {

std::vector<uint8_t> counting(size_t n, int from = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(from + int(i) * 7);
    return v;
}

std::string ones(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "FF ";
    return s;
}

constexpr const char* kPTS3 = "31 00 05 BF 21 ";  // 90,000, prefix '0011'
constexpr const char* kPTS2 = "21 00 05 BF 21 ";  // 90,000, prefix '0010'
constexpr const char* kDTS1 = "11 00 05 A3 01 ";  // 86,400, prefix '0001'

class PSPacketTest : public ::testing::Test {
protected:
    void SetUp() override { depth = qkzErrors().size(); }
    void TearDown() override { qkzErrors().truncate(depth); }
    std::vector<QKZ_ErrorRecord> newRecords() {
        auto all = qkzErrors().threadStack();
        return std::vector<QKZ_ErrorRecord>(all.begin() + depth, all.end());
    }
    int depth = 0;
};

}  // namespace

TEST(PackClock, PackHeaders) {
    struct Row {
        int version;
        uint32_t rate;
        int64_t advance;
        const char* bytes;
    } rows[] = {
        // MPEG-2: '01' SCR (6 bytes) | program_mux_rate (22) 11 11111 000
        {2, 10080000, 0, "00 00 01 BA 44 00 04 00 04 01 01 89 C3 F8"},     // mux_rate 25,200
        {2, 10080001, 0, "00 00 01 BA 44 00 04 00 04 01 01 89 C7 F8"},     // rounded up: 25,201
        {2, 1411200, 0, "00 00 01 BA 44 00 04 00 04 01 00 37 23 F8"},      // 3,528
        {2, 10080000, 2048, "00 00 01 BA 44 00 04 04 94 AB 01 89 C3 F8"},  // SCR 2048 × 21.43 = 43,885
        // MPEG-1: '0010' SCR (33 bits with markers) | 1 mux_rate (22) 1
        {1, 1411200, 0, "00 00 01 BA 21 00 01 00 01 80 1B 91"},
        {1, 1411200, 2324, "00 00 01 BA 21 00 01 09 43 80 1B 91"},  // SCR 2324 × 0.5102 = 1,185
        {1, 10080001, 0, "00 00 01 BA 21 00 01 00 01 80 C4 E3"},
    };
    for (const Row& r : rows) {
        QKZ_PackClock clock(r.version, r.rate);
        clock.advance(r.advance);
        VecWtBS out;
        EXPECT_EQ(clock.writePackHeader(out), r.version == 2 ? 14 : 12);
        EXPECT_EQ(toHex(out.take()), toHex(hexBytes(r.bytes))) << r.rate << " " << r.advance;
    }
    EXPECT_EQ(QKZ_PackClock::rateField(1411200), 3528u);
    EXPECT_EQ(QKZ_PackClock::rateField(10080000), 25200u);
    EXPECT_EQ(QKZ_PackClock::rateField(10080001), 25201u);
    EXPECT_EQ(QKZ_PackClock::rateField(0xFFFFFFFFu), 0x3FFFFFu);
}

TEST(PackClock, TimeFollowsTheByteCount) {
    QKZ_PackClock one(1, 1411200);
    one.setStartTime(1.0);
    EXPECT_EQ(one.getSCR(), 90000);
    one.advance(2324 * 10);
    EXPECT_EQ(one.getSCR(), 90000 + int64_t(23240 * (720000.0 / 1411200)));
    QKZ_PackClock two(2, 10080000);
    two.advance(1000);
    two.setStartTime(0.5);
    EXPECT_EQ(two.getSCR(), 13500000);
    two.advance(2048);
    EXPECT_EQ(two.getSCR(), two.getOffset() + int64_t(3048 * (216000000.0 / 10080000)));
    // Mux rate 0: no ticks per byte; the SCR stays at its offset.
    QKZ_PackClock idle(2, 0);
    idle.setStartTime(0.5);
    idle.advance(100000);
    EXPECT_EQ(idle.getSCR(), 13500000);
    VecWtBS out;
    idle.writePackHeader(out);
    EXPECT_EQ(toHex(out.take(), 10, 4), "00 00 03 f8");  // mux_rate 0
    idle.setMuxRate(10080000);
    idle.advance(0);
    EXPECT_GT(idle.getSCR(), 13500000);
    // Absurd start times are clamped, and the pack header still writes its 14 bytes.
    for (double t : {1e300, -1e300}) {
        QKZ_PackClock far(2, 10080000);
        far.setStartTime(t);
        far.advance(2048);
        EXPECT_EQ(far.writePackHeader(out), 14);
    }
}

TEST(SystemHeader, Layouts) {
    const int audio[] = {0xC0}, video[] = {0xE0};
    // 00 00 01 BB | header_length 12 | 1 rate_bound 1 | audio_bound 1, fixed 1, CSPS 1 |
    // locks 1 1, marker 1, video_bound 1 | packet_rate_restriction 1, 1111111 |
    // C0 '11' 0 32 | E0 '11' 1 video size
    struct Row {
        uint32_t rate;
        const char* bytes;
    } rows[] = {
        {1411200, "00 00 01 BB 00 0C 80 1B 91 07 E1 FF C0 C0 20 E0 E0 2E"},     // VCD: 3,528; 46
        {10080000, "00 00 01 BB 00 0C 80 C4 E1 07 E1 FF C0 C0 20 E0 E0 F9"},    // 25,200; 249
        {10080001, "00 00 01 BB 00 0C 80 C4 E3 07 E1 FF C0 C0 20 E0 E0 F9"},    // 25,201 as the pack
        {400000000, "00 00 01 BB 00 0C 9E 84 81 07 E1 FF C0 C0 20 E0 FF FF"},   // 1,000,000; 8,191
        {1856000, "00 00 01 BB 00 0C 80 24 41 07 E1 FF C0 C0 20 E0 E0 2E"},     // 4,640; 46 × 1 = 46
    };
    for (const Row& r : rows) {
        QKZ_SystemHeader h(r.rate, 1, 1, audio, video);
        VecWtBS out;
        EXPECT_EQ(h.write(out), 18);
        EXPECT_EQ(toHex(out.take()), toHex(hexBytes(r.bytes))) << r.rate;
        EXPECT_EQ(h.rateBound, QKZ_PackClock::rateField(r.rate));
    }
    QKZ_SystemHeader h(10080000, 1, 1, audio, video);
    EXPECT_EQ(h.audioBufferBytes(), 4096);
    EXPECT_EQ(h.videoBufferBytes(), 249 * 1024);
    EXPECT_EQ(QKZ_SystemHeader(1411200, 1, 1, audio, video).videoBufferBytes(), 47104);
    h.setStreamBound(0xE0, 1, 224);  // updates
    EXPECT_EQ(h.videoBufferBytes(), 229376);
    EXPECT_EQ(h.bounds.size(), 2u);
    h.setStreamBound(0xBD, 0, 58);  // appends
    ASSERT_EQ(h.bounds.size(), 3u);
    EXPECT_EQ(h.byteSize(), 21);
    VecWtBS out;
    EXPECT_EQ(h.write(out), 21);
    auto b = out.take();
    EXPECT_EQ(b.size(), 21u);
    EXPECT_EQ(toHex(b, 4, 2), "00 0f");
    EXPECT_EQ(toHex(b, 18, 3), "bd c0 3a");
    // Ids 0xB8 / 0xB9 stand for all audio / video streams.
    QKZ_SystemHeader none;
    EXPECT_EQ(none.audioBufferBytes(), 0);
    EXPECT_EQ(none.videoBufferBytes(), 0);
    none.setStreamBound(0xB9, 1, 10);
    none.setStreamBound(0xB8, 0, 20);
    EXPECT_EQ(none.videoBufferBytes(), 10240);
    EXPECT_EQ(none.audioBufferBytes(), 2560);
}

TEST_F(PSPacketTest, MPEG1Headers) {
    auto data = counting(5000);
    QKZ_PackClock clock(1, 1411200);
    struct Row {
        const char* name;
        int id, size, pes;
        int stamps;    // 0 none, 1 PTS, 2 PTS and DTS
        bool second;   // a packet after the first (no STD field)
        int take;
        const char* header;  // PES header in front of the data
    } rows[] = {
        // 16 bytes: the STD field takes 2 of 9 stuffing bytes; 0x0F for no time stamp.
        {"std", 0xE0, 2324, 0, 0, false, 2296, "00 00 01 E0 09 02 FF FF FF FF FF FF FF 60 2E 0F"},
        {"plain", 0xE0, 2324, 0, 0, true, 2296, "00 00 01 E0 09 02 FF FF FF FF FF FF FF FF FF 0F"},
        {"pts", 0xE0, 2324, 0, 1, true, 2296, "00 00 01 E0 09 02 FF FF FF FF FF "},
        // PTS and DTS leave no stuffing: the STD field grows the header to 18.
        {"std+pts+dts", 0xE0, 2324, 0, 2, false, 2294, "00 00 01 E0 09 02 60 2E "},
        {"pts+dts", 0xE0, 2324, 0, 2, true, 2296, "00 00 01 E0 09 02 "},
        // 13 bytes hold the STD field (scale 0, 32) and a PTS.
        {"audio13", 0xC0, 2304, 13, 1, false, 2279, "00 00 01 C0 08 EE 40 20 "},
    };
    for (const Row& r : rows) {
        QKZ_PSPacket w(r.id, &clock, 1, 1, r.size, r.pes);
        VecWtBS out;
        int consumed = 0;
        if (r.second) {
            ASSERT_EQ(w.writeData(out, data.data(), 3000, false, consumed), r.size);
            out.clear();
        }
        int n = r.stamps == 2 ? w.writePTSDTS(out, data.data(), 3000, 90000, 86400, false, consumed)
                : r.stamps == 1 ? w.writePTS(out, data.data(), 3000, 90000, false, consumed)
                                : w.writeData(out, data.data(), 3000, false, consumed);
        EXPECT_EQ(n, r.size) << r.name;
        EXPECT_EQ(consumed, r.take) << r.name;
        std::string header = std::string(r.header) + (r.stamps == 2 ? std::string(kPTS3) + kDTS1 : r.stamps == 1 ? kPTS2 : "");
        auto want = hexBytes(header);
        auto b = out.take();
        EXPECT_EQ(toHex(b, 12, want.size()), toHex(want)) << r.name;
        EXPECT_EQ(slice(b, 12 + want.size(), size_t(r.take)), slice(data, 0, size_t(r.take))) << r.name;
        EXPECT_EQ(b.size(), size_t(r.size));
    }
}

TEST_F(PSPacketTest, MPEG2Headers) {
    auto data = counting(5000);
    QKZ_PackClock clock(2, 10080000);
    // 19 bytes: 00 00 01 id, length, '10' flags, PTS_DTS_flags, header_data_length 10, the
    // stamps, stuffing 0xFF behind them. Length = 2015 + 19 − 6 = 2028.
    struct Row {
        int stamps;
        bool aligned;
        std::string header;
    } rows[] = {
        {2, false, std::string("00 00 01 E0 07 EC 80 C0 0A ") + kPTS3 + kDTS1},
        {1, false, std::string("00 00 01 E0 07 EC 80 80 0A ") + kPTS2 + ones(5)},
        {0, false, "00 00 01 E0 07 EC 80 00 0A " + ones(10)},
        {1, true, std::string("00 00 01 E0 07 EC 84 80 0A ") + kPTS2 + ones(5)},  // buffering off
    };
    for (const Row& r : rows) {
        QKZ_PSPacket w(0xE0, &clock, 2, 1, 2048, 0);
        w.setBuffering(!r.aligned);
        VecWtBS out;
        int n = r.stamps == 2 ? w.writePTSDTS(out, data.data(), 2015, 90000, 86400)
                : r.stamps == 1 ? w.writePTS(out, data.data(), 2015, 90000)
                                : w.writeData(out, data.data(), 2015);
        EXPECT_EQ(n, 2048);
        auto b = out.take();
        EXPECT_EQ(toHex(b, 14, 19), toHex(hexBytes(r.header))) << r.stamps;
        EXPECT_EQ(slice(b, 33, 2015), slice(data, 0, 2015));
        EXPECT_FALSE(w.stdPending());
    }
}

TEST_F(PSPacketTest, RestGrowsStuffingOrBecomesPadding) {
    auto data = counting(3000);
    for (int version : {1, 2}) {
        QKZ_PackClock clock(version, 10080000);
        const int k = version == 2 ? 14 : 12, p = version == 2 ? 19 : 16;
        const int room = 2048 - k - p;
        for (int rest : {0, 1, 6, 7, 8, 100}) {
            QKZ_PSPacket w(0xE0, &clock, version, 1, 2048, 0);
            VecWtBS out;
            int consumed = 0;
            if (version == 1) w.writeData(out, data.data(), 3000, true, consumed);  // past the STD field
            out.clear();
            ASSERT_EQ(w.writeData(out, data.data(), room - rest, true, consumed), 2048) << version << " " << rest;
            EXPECT_EQ(consumed, room - rest);
            auto b = out.take();
            ASSERT_EQ(b.size(), 2048u);
            const int grown = rest <= 6 ? rest : 0;
            const int pesLength = room - rest + p + grown - 6;
            EXPECT_EQ((b[k + 4] << 8) | b[k + 5], pesLength) << version << " " << rest;
            if (version == 2) {
                EXPECT_EQ(b[k + 8], 10 + grown);  // PES_header_data_length
            } else {
                EXPECT_EQ(std::count(b.begin() + k + 6, b.begin() + k + p + grown, 0xFF), 9 + grown);
                EXPECT_EQ(b[k + p + grown - 1], 0x0F);
            }
            if (rest >= 7) {
                // 00 00 01 BE, length rest − 6, MPEG-1: 0x0F then 0xFF; MPEG-2: 0xFF only.
                const size_t at = size_t(2048 - rest);
                std::string want = "00 00 01 be " + toHex({uint8_t((rest - 6) >> 8), uint8_t(rest - 6)}) +
                                   (version == 1 ? " 0f" : " ff");
                EXPECT_EQ(toHex(b, at, 7), want) << version << " " << rest;
                EXPECT_EQ(std::count(b.begin() + long(at) + 7, b.end(), 0xFF), rest - 7);
            }
        }
    }
    VecWtBS out;
    EXPECT_EQ(QKZ_PSPacket::writePadding(out, 7, false), 7);
    EXPECT_EQ(QKZ_PSPacket::writePadding(out, 6, true), 6);
    EXPECT_EQ(QKZ_PSPacket::writePadding(out, 6, false), 0);
    EXPECT_EQ(QKZ_PSPacket::writePadding(out, 5, true), 0);
    EXPECT_EQ(toHex(out.take()), "00 00 01 be 00 01 0f 00 00 01 be 00 00");
}

TEST_F(PSPacketTest, HoldBackAndFlush) {
    auto data = counting(3000);
    QKZ_PackClock clock(2, 10080000);
    QKZ_PSPacket w(0xE0, &clock, 2, 1, 2048, 0);
    VecWtBS out;
    EXPECT_EQ(w.flush(out), 0);  // nothing held
    EXPECT_EQ(w.writePTS(out, data.data(), 100, 90000), 0);
    EXPECT_EQ(w.writeData(out, data.data() + 100, 50), 0);
    EXPECT_EQ(w.heldBytes(), 150);
    EXPECT_TRUE(out.take().empty());
    EXPECT_EQ(clock.getByteCount(), 0);
    // Flush: one packet with the 150 bytes, the PTS, and a padding packet to the sector's end.
    EXPECT_EQ(w.flush(out), 2048);
    auto b = out.take();
    ASSERT_EQ(b.size(), 2048u);
    EXPECT_EQ(toHex(b, 14, 14), toHex(hexBytes(std::string("00 00 01 E0 00 a3 80 80 0a ") + kPTS2)));
    EXPECT_EQ(slice(b, 33, 150), slice(data, 0, 150));
    EXPECT_EQ(toHex(b, 183, 6), "00 00 01 be 07 43");  // 2048 − 183 − 6
    EXPECT_EQ(w.heldBytes(), 0);
    EXPECT_EQ(w.getPacketCount(), 1);
    EXPECT_EQ(clock.getByteCount(), 2048);
    EXPECT_EQ(w.flush(out), 0);
    // Held bytes go in front of the next data.
    w.writeData(out, data.data(), 10);
    int consumed = 0;
    EXPECT_EQ(w.writeData(out, data.data() + 10, 2990, false, consumed), 2048);
    EXPECT_EQ(consumed, 2015 - 10);
    EXPECT_EQ(slice(out.take(), 2048 + 33, 2015), slice(data, 0, 2015));
}

TEST_F(PSPacketTest, FlushedSystemHeaderFillsItsSector) {
    // A due system header with no data: pack, system header and a padding packet that also
    // takes the unused PES header's room, so the pack is one whole sector.
    QKZ_PackClock clock(2, 10080000);
    const int audio[] = {0xC0}, video[] = {0xE0};
    QKZ_PSPacket w(0xE0, &clock, 2, 1, 2048, 0);
    w.setSystemHeader(QKZ_SystemHeader(10080000, 1, 1, audio, video));
    VecWtBS out;
    EXPECT_EQ(w.flush(out), 2048);
    auto b = out.take();
    ASSERT_EQ(b.size(), 2048u);
    EXPECT_EQ(toHex(b, 14, 4), "00 00 01 bb");
    EXPECT_EQ(toHex(b, 32, 6), "00 00 01 be 07 da");  // 2048 − 32 − 6 = 2010
    EXPECT_FALSE(w.systemHeaderPending());
    EXPECT_EQ(clock.getByteCount(), 2048);
    EXPECT_EQ(w.flush(out), 0);
}

TEST_F(PSPacketTest, OwnSectorSystemHeaderAndVCDClock) {
    auto data = counting(5000);
    QKZ_PackClock clock(1, 1411200);
    const int video[] = {0xE0};
    QKZ_PSPacket w(0xE0, &clock, 1, 1, 2324, 0);
    ASSERT_TRUE(w.setVCD());
    w.setSystemHeader(QKZ_SystemHeader(1411200, 0, 1, nullptr, video));
    VecWtBS out;
    int consumed = -1;
    // Pack (12) + system header (15) + padding (2297) = one sector; nothing consumed.
    EXPECT_EQ(w.writePTS(out, data.data(), 5000, 90000, false, consumed), 2324);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(w.getPacketCount(), 0);
    EXPECT_FALSE(w.systemHeaderPending());
    EXPECT_TRUE(w.ptsPending());
    auto b = out.take();
    ASSERT_EQ(b.size(), 2324u);
    EXPECT_EQ(toHex(b, 12, 15), "00 00 01 bb 00 09 80 1b 91 03 e1 ff e0 e0 2e");
    EXPECT_EQ(toHex(b, 27, 7), "00 00 01 be 08 f3 0f");
    EXPECT_EQ(clock.getByteCount(), 2324);
    // The next packet begins a pack again (SCR 1,185), with the STD field and the PTS.
    EXPECT_EQ(w.writePTS(out, data.data(), 5000, 90000, false, consumed), 2324);
    EXPECT_EQ(consumed, 2324 - 12 - 16);
    b = out.take();
    EXPECT_EQ(toHex(b, 2324, 12), "00 00 01 ba 21 00 01 09 43 80 1b 91");
    EXPECT_EQ(toHex(b, 2336, 16), toHex(hexBytes(std::string("00 00 01 E0 09 02 FF FF FF 60 2E ") + kPTS2)));
    EXPECT_EQ(w.getPacketCount(), 1);
    // A 2304-byte audio packet advances the clock by 2324 bytes.
    QKZ_PSPacket a(0xC0, &clock, 1, 1, 2304, 13);
    ASSERT_TRUE(a.setVCD());
    out.clear();
    EXPECT_EQ(a.writePTS(out, data.data(), 5000, 90000, false, consumed), 2304);
    EXPECT_EQ(consumed, 2304 - 12 - 13);
    EXPECT_EQ(clock.getByteCount(), 3 * 2324);
    EXPECT_EQ(out.take().size(), 2304u);
    // A short VCD packet (padding fills it) also counts 2324.
    EXPECT_EQ(a.writeData(out, data.data(), 10, true, consumed), 2304);
    EXPECT_EQ(clock.getByteCount(), 4 * 2324);
}

TEST_F(PSPacketTest, AC3SubstreamHeader) {
    auto frame = counting(768, 3);
    QKZ_PackClock clock(2, 10080000);
    QKZ_PSPacket w(0xBD, &clock, 2, 1, 2048, 0);
    w.setAC3Substream(true);
    VecWtBS out;
    int consumed = 0;
    // Frames 1 and 2 are held back; frame 3 completes the packet: 0x80, 3 frame headers, the
    // first access unit at byte 1.
    EXPECT_EQ(w.writePTS(out, frame.data(), 768, 90000, false, consumed), 0);
    EXPECT_EQ(w.writePTS(out, frame.data(), 768, 92880, false, consumed), 0);
    EXPECT_EQ(w.writePTS(out, frame.data(), 768, 95760, false, consumed), 2048);
    EXPECT_EQ(consumed, 2011 - 1536);
    auto b = out.take();
    EXPECT_EQ(toHex(b, 14, 23), toHex(hexBytes(std::string("00 00 01 BD 07 EC 80 80 0A ") + kPTS2 + ones(5) + "80 03 00 01")));
    // The rest of frame 3 (293 bytes) is held; frames 4 and 5 follow, frame 6 closes: two
    // frame headers start here... three: 4, 5, 6; the first at byte 293 + 1.
    EXPECT_EQ(w.writeData(out, frame.data() + consumed, 768 - consumed, false, consumed), 0);
    EXPECT_EQ(w.writePTS(out, frame.data(), 768, 98640, false, consumed), 0);
    EXPECT_EQ(w.writePTS(out, frame.data(), 768, 101520, false, consumed), 0);
    EXPECT_EQ(w.writePTS(out, frame.data(), 768, 104400, false, consumed), 2048);
    b = out.take();
    EXPECT_EQ(toHex(b, 2048 + 14 + 9, 5), toHex(hexBytes("21 00 07 02 a1")));  // PTS 98,640
    EXPECT_EQ(toHex(b, 2048 + 33, 4), "80 03 01 26");
    // Rate: rate × S ÷ (S − P − K − 4).
    EXPECT_DOUBLE_EQ(w.rateWithOverhead(192000), 192000.0 * 2048 / 2011);
}

TEST_F(PSPacketTest, VCDMessages) {
    QKZ_PackClock two(2, 10080000), one(1, 1411200);
    QKZ_PSPacket m2(0xE0, &two, 2, 3, 2324, 0);
    EXPECT_FALSE(m2.setVCD());
    QKZ_PSPacket wrong(0xE0, &one, 1, 3, 2048, 0);
    EXPECT_FALSE(wrong.setVCD());
    auto records = newRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Cannot write VCD as MPEG-2 packets.");
    EXPECT_EQ(records[1].message, "VCD sector size must be set to 2324 for video and 2304 for audio.");
    for (const auto& r : records) {
        EXPECT_TRUE(r.className.empty());
        EXPECT_TRUE(r.operation.empty());
    }
    EXPECT_FALSE(m2.isVCD());
    EXPECT_EQ(m2.getPacketsPerPack(), 3);
    EXPECT_FALSE(wrong.isVCD());
    EXPECT_EQ(wrong.getPacketsPerPack(), 3);
}

TEST_F(PSPacketTest, PacketTooSmallForItsHeaders) {
    QKZ_PackClock clock(2, 10080000);
    const int audio[] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7}, video[] = {0xE0};
    QKZ_PSPacket w(0xE0, &clock, 2, 1, 64, 0);
    w.setSystemHeader(QKZ_SystemHeader(10080000, 8, 1, audio, video));  // 39 bytes: 64 − 14 − 39 − 19 < 1
    auto data = counting(1000);
    VecWtBS out;
    int consumed = -1;
    EXPECT_EQ(w.writeData(out, data.data(), 1000, false, consumed), -1);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(w.writeData(out, data.data(), 1000), -1);
    EXPECT_EQ(w.writePTS(out, data.data(), 1000, 5), -1);
    EXPECT_EQ(w.flush(out), -1);
    EXPECT_TRUE(out.take().empty());
    auto records = newRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].message, "Internal error: packet size too small for its headers.");
    EXPECT_EQ(records[0].className, "PSPacket");
    EXPECT_EQ(records[0].operation, "writePacket");
    // Without the system header the same 64 bytes hold a packet: 64 − 14 − 19 = 31 bytes.
    QKZ_PSPacket ok(0xE0, &clock, 2, 1, 64, 0);
    EXPECT_EQ(ok.writeData(out, data.data(), 1000), 32 * 64);  // 32 × 31 bytes; 8 held back
}

TEST_F(PSPacketTest, RateWithOverhead) {
    QKZ_PackClock two(2, 0), one(1, 0);
    // 5,000,000 × 2048 ÷ (2048 − 19 − 14): 1.0 × 10^10 in 64 bits.
    EXPECT_NEAR(QKZ_PSPacket(0xE0, &two, 2, 1, 2048, 0).rateWithOverhead(5000000), 5081885.86, 0.005);
    // Two packets per pack: 2 × 2048 ÷ (2029 + 2015).
    EXPECT_DOUBLE_EQ(QKZ_PSPacket(0xE0, &two, 2, 2, 2048, 0).rateWithOverhead(5000000), 5e6 * 4096 / 4044);
    // VCD: rate × 2324 ÷ (S − P − K).
    QKZ_PSPacket v(0xE0, &one, 1, 1, 2324, 0);
    ASSERT_TRUE(v.setVCD());
    EXPECT_DOUBLE_EQ(v.rateWithOverhead(1150000), 1150000.0 * 2324 / 2296);
    QKZ_PSPacket a(0xC0, &one, 1, 1, 2304, 13);
    ASSERT_TRUE(a.setVCD());
    EXPECT_NEAR(a.rateWithOverhead(224000), 228423.0, 0.5);
    for (int rate : {1000000, 5000000, 15000000, 50000000, 400000000}) {
        for (QKZ_PSPacket* w : {&v, &a}) {
            double r = w->rateWithOverhead(rate);
            EXPECT_TRUE(std::isfinite(r) && r > rate) << rate;
        }
        double r = QKZ_PSPacket(0xE0, &two, 2, 1, 2048, 0).rateWithOverhead(rate);
        EXPECT_TRUE(std::isfinite(r) && r > rate) << rate;
        EXPECT_DOUBLE_EQ(r, double(rate) * 2048 / 2015);
    }
    // No room at all: 0, not a division by zero or a negative rate.
    EXPECT_EQ(QKZ_PSPacket(0xE0, &two, 2, 1, 30, 0).rateWithOverhead(5000000), 0.0);
}

TEST_F(PSPacketTest, DegenerateCalls) {
    QKZ_PackClock clock(2, 10080000);
    QKZ_PSPacket w(0xE0, &clock, 2, 1, 2048, 0);
    auto data = counting(16);
    VecWtBS out;
    int consumed = 9;
    EXPECT_EQ(w.writeData(out, data.data(), 0), 0);
    EXPECT_EQ(w.writeData(out, data.data(), -1), 0);
    EXPECT_EQ(w.writePTS(out, data.data(), -1, 1), 0);
    EXPECT_EQ(w.writePacket(out, data.data(), -1, true, false, consumed), 0);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(w.writeData(out, data.data(), -1, true, consumed), 0);
    EXPECT_EQ(w.writePTSDTS(out, data.data(), -3, 1, 1, true, consumed), 0);
    EXPECT_EQ(w.flush(out), 0);
    EXPECT_TRUE(out.take().empty());
    EXPECT_EQ(w.heldBytes(), 0);
    // A negative size stored its PTS as a size of 0 does; a fresh writer for the folding.
    EXPECT_TRUE(w.ptsPending());
    QKZ_PSPacket fresh(0xE0, &clock, 2, 1, 2048, 0);
    // PTS −1 and 2^33 + 5 folded.
    EXPECT_EQ(fresh.writePTSDTS(out, data.data(), 16, -1, (int64_t(1) << 33) + 5, true, consumed), 2048);
    EXPECT_EQ(toHex(out.take(), 23, 10), "3f ff ff ff ff 11 00 01 00 0b");
    // 10 MB in one call: whole packets, the tail held until the flush.
    std::vector<uint8_t> big(10 << 20, 0x5A);
    out.clear();
    int n = w.writeData(out, big.data(), int(big.size()));
    int f = w.flush(out);
    EXPECT_EQ(n % 2048, 0);
    EXPECT_EQ(f, 2048);
    EXPECT_EQ(size_t(n + f), out.take().size());
    EXPECT_EQ(n / 2048, int(big.size()) / 2015);
    EXPECT_TRUE(qkzErrors().size() == depth);
}
