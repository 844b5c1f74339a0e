// The program-stream packetizer's planning and layout: the mux rate it chooses, the delivery of
// every picture before its decoding time, the VCD sector structure against mplex's, and the
// AC-3 substream headers of VOB output.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "edit/mux/PSPacket.h"
#include "edit/mux/PSPacketizer.h"
#include "edit/mux/PackClock.h"
#include "edit/mux/PacketizerFactory.h"
#include "mux_support.h"
#include "program_mux_support.h"
#include "support/TempDir.h"

namespace {

using namespace vantro::test;

auto factory = [](int32_t format, QKZ_RawWtBS* out) { return createPacketizer(format, out); };

Bytes readPacks(const std::string& path, std::vector<Pack>& packs) {
    Bytes file = readFile(path);
    bool ok = false, ended = false;
    std::string why;
    packs = walkPacks(file, ok, ended, why);
    EXPECT_TRUE(ok) << why;
    return file;
}

// The rate the multiplex needs by the packet writers' own overhead formula.
double neededRate(int version, int32_t video, int32_t audio) {
    QKZ_PackClock clock(version, 18400);
    QKZ_PSPacket v(0xE0, &clock, version, 1, 2324, 0), a(0xC0, &clock, version, 1, 2324, 0);
    return v.rateWithOverhead(video) + a.rateWithOverhead(audio);
}

int64_t roundedTo400(double rate) { return int64_t(std::ceil(rate * 0.0025) + 0.00001) * 400; }

// With no rate given: 1.01 x needed, rounded up to 400 in the packs; ffmpeg's unstated header
// rate is replaced by the file's measured rate, so the packs stay near the file's own rate.
TEST(ProgramMuxRate, ChosenFromTheStreamsWithTheirOverhead) {
    TempDir dir("psrate");
    struct Row {
        const char* source;
        int32_t format;
        int version;
        int32_t videoRate;
    };
    for (const Row& row : {Row{"mx_cbr.mpg", 4, 2, 6000000}, Row{"mx_m1.mpg", 3, 1, 1500000}}) {
        SCOPED_TRACE(row.source);
        const MuxOutput m = muxSource(dir.path(), "out.mpg", fixturePath(row.source), row.format, 25.0f, 50, 100, {},
                                      factory);
        ASSERT_TRUE(m.result.ok) << lastError();
        const double needed = neededRate(row.version, row.videoRate, m.audio.bitRate);
        EXPECT_NEAR(m.result.muxRate, 1.01 * needed, 1e-6);
        EXPECT_EQ(m.result.packRate, roundedTo400(1.01 * needed));
        std::vector<Pack> packs;
        readPacks(m.path, packs);
        ASSERT_FALSE(packs.empty());
        EXPECT_EQ(int64_t(packs[0].muxRate) * 400, m.result.packRate);
    }
    // ps2.mpg states 104,857,200 bit/s (all ones): the measure plans it instead.
    const std::string ps2 = fixturePath("ps2.mpg");
    const MuxOutput m = muxSource(dir.path(), "ps2.mpg", ps2, 4, 25.0f, 0, 100000, {}, factory);
    ASSERT_TRUE(m.result.ok) << lastError();
    const double fileRate = std::atof(probeValue(ps2, "format=bit_rate").c_str());
    ASSERT_GT(fileRate, 0.0);
    EXPECT_GT(double(m.result.packRate), fileRate);
    EXPECT_LT(double(m.result.packRate), 1.3 * fileRate);
}

// At 1.3 x the chosen rate every picture has arrived by its decoding time (the SCR of the pack
// carrying its last byte is not later than its DTS), and the buffer model never underflows.
TEST(ProgramMuxRate, EveryPictureArrivesBeforeItsDecodingTime) {
    TempDir dir("psdeliver");
    struct Row {
        const char* source;
        int32_t format;
    };
    for (const Row& row : {Row{"mx_cbr.mpg", 4}, Row{"mx_m1.mpg", 3}}) {
        SCOPED_TRACE(row.source);
        const std::string source = fixturePath(row.source);
        const MuxOutput chosen = muxSource(dir.path(), "a.mpg", source, row.format, 25.0f, 50, 150, {}, factory);
        ASSERT_TRUE(chosen.result.ok);
        MuxSettings s;
        s.muxRate = 1.3 * chosen.result.muxRate;
        const MuxOutput m = muxSource(dir.path(), "b.mpg", source, row.format, 25.0f, 50, 150, s, factory);
        ASSERT_TRUE(m.result.ok) << lastError();
        EXPECT_EQ(m.result.videoUnderflow, 0);
        EXPECT_EQ(m.result.packRate, roundedTo400(s.muxRate));

        std::vector<Pack> packs;
        const Bytes file = readPacks(m.path, packs);
        // The video elementary stream with, for every byte run, the SCR of its pack (90 kHz).
        Bytes es;
        std::vector<std::pair<size_t, int64_t>> runs;  // ES offset where a pack's run starts, SCR
        for (const Pack& p : packs)
            for (const Pack::Pes& e : p.pes) {
                if (e.streamId != 0xE0) continue;
                runs.push_back({es.size(), p.mpeg2 ? p.scr / 300 : p.scr});
                es.insert(es.end(), file.begin() + long(e.offset + e.headerLength),
                          file.begin() + long(e.offset + e.headerLength + e.payloadLength));
            }
        const auto ends = pictureEnds(es);
        ASSERT_EQ(int(ends.size()), m.result.videoUnits);
        const int64_t period = int64_t(m.cut.period);
        size_t run = 0;
        for (size_t k = 0; k < ends.size(); ++k) {
            const size_t last = ends[k] - 1;
            while (run + 1 < runs.size() && runs[run + 1].first <= last) ++run;
            const int64_t dts = m.result.videoStart - period + int64_t(k) * period;
            EXPECT_LE(runs[run].second, dts) << "picture " << k;
        }
    }
}

// VCD: the sector structure mplex -f 1 writes, and vcdimager takes the track without a warning.
TEST(ProgramMuxVCD, SectorsAsMplexWritesThemAndVcdimagerAccepts) {
    TempDir dir("psvcd");
    std::vector<Pack> ref;
    const Bytes reference = readPacks(fixturePath("mx_vcd_mplex.mpg"), ref);
    ASSERT_GE(ref.size(), 2u);
    struct Row {
        const char* source;
        float rate;
    };
    for (const Row& row : {Row{"vcd.mpg", 25.0f}, Row{"mx_ntsc_vcd.mpg", float(30000.0 / 1001.0)}}) {
        SCOPED_TRACE(row.source);
        const MuxOutput m =
            muxSource(dir.path(), "vcd.mpg", fixturePath(row.source), 6, row.rate, 0, 100000, {}, factory);
        ASSERT_TRUE(m.result.ok) << lastError();
        std::vector<Pack> packs;
        const Bytes file = readPacks(m.path, packs);
        ASSERT_GE(packs.size(), 3u);
        EXPECT_EQ(file.size() % 2324, 0u) << "no program end code, whole sectors";
        // Sectors 0 and 1: pack, system header (video only, then audio only), padding; the
        // headers and padding byte for byte as mplex wrote them.
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_TRUE(packs[i].systemHeader) << "sector " << i;
            EXPECT_TRUE(packs[i].pes.empty()) << "sector " << i;
            const size_t at = packs[i].systemHeaderAt;
            const size_t refAt = ref[i].systemHeaderAt;
            EXPECT_TRUE(std::equal(file.begin() + long(at), file.begin() + long(packs[i].offset + 2324),
                                   reference.begin() + long(refAt)))
                << "sector " << i << " differs from mplex's after the pack header";
        }
        const auto bound = [&](size_t i) { return toHex(slice(file, packs[i].systemHeaderAt + 12, 3)); };
        EXPECT_EQ(bound(0), "e0 e0 2e");  // video, scale 1, 46
        EXPECT_EQ(bound(1), "c0 c0 20");  // audio, scale 0, 32
        EXPECT_EQ(toHex(slice(file, packs[0].systemHeaderAt + 6, 3)), "80 1b 91");  // rate_bound 3528
        EXPECT_EQ(file[packs[0].systemHeaderAt + 9] & 2, 0) << "fixed_flag";
        // Audio packets: 2,304 bytes with a 13-byte PES header, then 20 zero bytes.
        // (The last, flushed at the end, may leave the rest of its 2,304 bytes to a padding packet.)
        int audioPackets = 0;
        size_t lastAudio = 0;
        for (const Pack& p : packs)
            for (const Pack::Pes& e : p.pes)
                if (e.streamId == 0xC0) lastAudio = e.offset;
        for (const Pack& p : packs)
            for (const Pack::Pes& e : p.pes) {
                if (e.streamId != 0xC0) continue;
                ++audioPackets;
                EXPECT_EQ(p.size, 2324u);
                if (e.offset != lastAudio) {
                    EXPECT_EQ(e.offset - p.offset + 6 + be16(file, e.offset + 4), 2304u);
                }
                if (e.hasPTS) {
                    EXPECT_EQ(e.headerLength, 13u);
                }
                EXPECT_EQ(std::count(file.begin() + long(p.offset + 2304), file.begin() + long(p.offset + 2324), 0), 20);
            }
        EXPECT_GT(audioPackets, 0);

        int status = -1;
        const std::string log = sh("cd '" + dir.path() + "' && vcdimager -t vcd2 -c " + std::string(row.source) +
                                 ".cue -b " + std::string(row.source) + ".bin vcd.mpg 2>&1",
                             &status);
        EXPECT_EQ(status, 0) << log;
        EXPECT_NE(log.find("finished ok"), std::string::npos) << log;
        for (const std::string& l : lines(log)) {
            EXPECT_EQ(l.find("WARN"), std::string::npos) << l;
            EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
        }
    }
}

// VOB: every private-stream-1 packet carries the substream header of AC-3: 0x80, the number of
// frames that begin in it, and 1 + the offset of the first (0 and 0 for a frame's tail only).
TEST(ProgramMuxVOB, AC3SubstreamHeadersCountTheFrames) {
    TempDir dir("psvob");
    for (const char* source : {"mx_ac3.vob", "two.vob"}) {
        SCOPED_TRACE(source);
        const MuxOutput m = muxSource(dir.path(), "out.vob", fixturePath(source), 8, 25.0f, 0, 100000, {}, factory);
        ASSERT_TRUE(m.result.ok) << lastError();
        const size_t frameLength = size_t(m.audio.frames[0].size);
        std::vector<Pack> packs;
        const Bytes file = readPacks(m.path, packs);
        size_t offset = 0;  // AC-3 bytes before the packet
        int packets = 0, crossing = 0;
        for (const Pack& p : packs)
            for (const Pack::Pes& e : p.pes) {
                if (e.streamId != 0xBD) continue;
                ++packets;
                const size_t at = e.offset + e.headerLength;
                ASSERT_EQ(file[at], 0x80);
                const size_t n = e.payloadLength - 4;
                const size_t first = (offset + frameLength - 1) / frameLength * frameLength;
                int count = 0;
                for (size_t f = first; f < offset + n; f += frameLength) ++count;
                EXPECT_EQ(file[at + 1], count) << "packet at " << e.offset;
                EXPECT_EQ(be16(file, at + 2), count ? first - offset + 1 : 0u) << "packet at " << e.offset;
                if (first != offset) ++crossing;
                // The frames begin where the count says: the sync word.
                if (count) {
                    EXPECT_EQ(be16(file, at + 4 + first - offset), 0x0B77u);
                }
                offset += n;
            }
        EXPECT_GT(packets, 0);
        EXPECT_GT(crossing, 0) << "frames cross packet boundaries";
    }
}

}  // namespace
