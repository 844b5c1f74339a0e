// Program stream reader: payloads, time stamps and damaged input against ffmpeg's streams.
#include "decode/mpeg/systems/pkt_support.h"
#include "support/TempDir.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

using namespace vantro::test;

namespace {

std::vector<uint8_t> readStream(const std::string& fixture, int streamId, QKZ_SystemsFormat format) {
    std::unique_ptr<Reader> r(openFile(fixturePath(fixture), Kind::PS, streamId, format));
    return readAll(*r->bs);
}

std::vector<int64_t> factNumbers(const std::string& name) {
    std::vector<int64_t> out;
    std::ifstream in(fixturePath(name));
    for (int64_t v; in >> v;) out.push_back(v);
    return out;
}

}  // namespace

TEST(PSRd, PayloadsEqualTheMultiplexedElementaryStreams) {
    const auto video = readFixture("v_pal.m2v");
    const auto audio = readFixture("a48.mp2");
    for (auto [name, format] : {std::pair{"ps1.mpg", QKZ_SF_MPEG1}, std::pair{"ps2.mpg", QKZ_SF_MPEG2}}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(readStream(name, 0xE0, format) == video);
        EXPECT_TRUE(readStream(name, 0xC0, format) == audio);
    }
    EXPECT_TRUE(qkzErrors().empty());
}

TEST(PSRd, VideoTimeStampsEqualFfprobeInFileOrder) {
    for (const char* name : {"ps1.mpg", "ps2.mpg"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<Reader> r(openFile(fixturePath(name), Kind::PS, 0xE0));
        std::vector<std::string> ours;
        for (const Fill& f : walk(*r->bs))
            if (f.stamped) ours.push_back(std::to_string(f.pts) + "," + std::to_string(f.dts));
        EXPECT_EQ(ours, readFixtureLines(std::string(name) + ".video_pts.txt"));
    }
}

TEST(PSRd, AudioTimeStampsAreFfprobeFrameStamps) {
    for (const char* name : {"ps1.mpg", "ps2.mpg"}) {
        SCOPED_TRACE(name);
        const auto lines = readFixtureLines(std::string(name) + ".audio_pts.txt");
        std::unique_ptr<Reader> r(openFile(fixturePath(name), Kind::PS, 0xC0));
        std::vector<int64_t> stamps;
        for (const Fill& f : walk(*r->bs))
            if (f.stamped) stamps.push_back(f.pts);
        ASSERT_FALSE(stamps.empty());
        EXPECT_EQ(std::to_string(stamps.front()), lines.front());
        for (int64_t s : stamps)
            EXPECT_NE(std::find(lines.begin(), lines.end(), std::to_string(s)), lines.end()) << s;
    }
}

TEST(PSRd, DamagedStreamsLoseOnlyWhatIsDamaged) {
    const auto video = readFixture("v_pal.m2v");
    {
        // A packet followed by garbage is dropped whole; the next packet is read.
        auto lost = factNumbers("ps2_garbage.facts");
        ASSERT_EQ(lost.size(), 2u);
        auto expect = video;
        expect.erase(expect.begin() + lost[0], expect.begin() + lost[0] + lost[1]);
        EXPECT_TRUE(readStream("ps2_garbage.mpg", 0xE0, QKZ_SF_MPEG2) == expect);
    }
    // A header whose PES_header_data_length (and PTS) runs past its packet is dropped.
    EXPECT_TRUE(readStream("ps2_overrun.mpg", 0xE0, QKZ_SF_MPEG2) == video);
    // 00 00 01 B9 ends the stream although packets follow; cuts end it where they fall.
    for (const char* name : {"ps2_end", "ps2_cut_payload", "ps2_cut_header"}) {
        SCOPED_TRACE(name);
        auto n = factNumbers(std::string(name) + ".facts");
        ASSERT_EQ(n.size(), 1u);
        auto got = readStream(std::string(name) + ".mpg", 0xE0, QKZ_SF_MPEG2);
        EXPECT_EQ(got.size(), size_t(n[0]));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), video.begin()));
    }
    EXPECT_TRUE(qkzErrors().empty());
}

TEST(PSRd, PacketOfLengthZeroGivesNoBytesAndReadingGoesOn) {
    std::unique_ptr<Reader> r(openFile(fixturePath("ps2_len0.mpg"), Kind::PS, 0xE0));
    auto fills = walk(*r->bs);
    int empty = 0;
    for (const Fill& f : fills) empty += f.size == 0;
    EXPECT_EQ(empty, 1);
    EXPECT_TRUE(concat(fills) == readFixture("v_pal.m2v"));
}

// Small hand-made system streams for the header forms.
namespace {

std::vector<uint8_t> pack1() {  // MPEG-1 pack header
    return {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1};
}

void packet(std::vector<uint8_t>& out, int id, const std::vector<uint8_t>& body) {
    out.insert(out.end(), {0, 0, 1, uint8_t(id), uint8_t(body.size() >> 8), uint8_t(body.size())});
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

TEST(PSRd, MpegOneHeaderForms) {
    // stuffing, STD field, PTS 0 (21 00 01 00 01) then payload "AB"; stuffing, STD, 0x0F then
    // "CD"; PTS+DTS (3x) then "EF"; MPEG-2 flags 0x40 (forbidden) then "GH".
    std::vector<uint8_t> s = pack1();
    packet(s, 0xE0, {0xFF, 0xFF, 0x40, 0x20, 0x21, 0, 3, 0, 5, 'A', 'B'});
    packet(s, 0xE0, {0xFF, 0x40, 0x20, 0x0F, 'C', 'D'});
    packet(s, 0xE0, {0x31, 0, 3, 0, 5, 0x11, 0, 1, 0, 1, 'E', 'F'});
    packet(s, 0xE0, {0x80, 0x40, 0x00, 'G', 'H'});
    s.insert(s.end(), {0, 0, 1, 0xB9});
    Reader r(new MemFiller(s, "mem:mpeg1-forms"), Kind::PS, 0xE0, QKZ_SF_MPEG1);
    auto fills = walk(*r.bs);
    ASSERT_EQ(fills.size(), 4u);
    EXPECT_EQ(std::string(fills[0].payload.begin(), fills[0].payload.end()), "AB");
    EXPECT_TRUE(fills[0].stamped);
    EXPECT_EQ(fills[0].pts, (1 << 15) + 2);
    EXPECT_EQ(fills[0].dts, fills[0].pts);
    EXPECT_EQ(fills[0].header, 15);
    EXPECT_EQ(std::string(fills[1].payload.begin(), fills[1].payload.end()), "CD");
    EXPECT_FALSE(fills[1].stamped);
    EXPECT_EQ(std::string(fills[2].payload.begin(), fills[2].payload.end()), "EF");
    EXPECT_TRUE(fills[2].stamped);
    EXPECT_EQ(fills[2].dts, 0);
    EXPECT_EQ(std::string(fills[3].payload.begin(), fills[3].payload.end()), "GH");
    EXPECT_FALSE(fills[3].stamped);
    // A packet without a time stamp leaves the previous values in place.
    EXPECT_EQ(fills[1].pts, fills[0].pts);
}

TEST(PSRd, StuffingZerosBetweenPacketsAndOtherStreamsAreSkipped) {
    std::vector<uint8_t> s = pack1();
    packet(s, 0xE0, {0x0F, '1', '2'});
    s.insert(s.end(), 7, 0);
    packet(s, 0xC0, {0x0F, 'x', 'y'});
    packet(s, 0xBB, {0, 0, 0});
    packet(s, 0xE0, {0x0F, '3'});
    Reader r(new MemFiller(s, "mem:stuffing"), Kind::PS, 0xE0, QKZ_SF_MPEG1);
    auto got = readAll(*r.bs);
    EXPECT_EQ(std::string(got.begin(), got.end()), "123");
}

TEST(PSRd, EmptyInputHasNoSizeAndNoTimeStamps) {
    const std::string path = fixtureDir() + "/ps_empty_test.mpg";
    { std::ofstream(path, std::ios::binary); }
    std::unique_ptr<Reader> r(openFile(path, Kind::PS, 0xE0));
    EXPECT_EQ(r->bs->getFirstPTS(0).ticks, 0);
    int before = qkzErrors().size();
    EXPECT_EQ(r->bs->getLastPTS(0).ticks, 0);
    auto stack = qkzErrors().threadStack();
    ASSERT_EQ(int(stack.size()), before + 1);
    EXPECT_EQ(stack.back().message, "Cannot determine MPEG file size.");
    EXPECT_EQ(stack.back().className, "PSRd");
    EXPECT_EQ(stack.back().operation, "getLastPTS");
    EXPECT_EQ(stack.back().line, 0);
    EXPECT_TRUE(readAll(*r->bs).empty());
    qkzErrors().truncate(0);
    std::remove(path.c_str());
}

TEST(PSRd, FirstAndLastTimeStampsAreCachedPerInput) {
    const std::string path = fixturePath("ps2.mpg");
    int64_t first = 0, last = 0;
    {
        std::unique_ptr<Reader> r(openFile(path, Kind::PS, 0xE0));
        first = r->bs->getFirstPTS(0).ticks;
        last = r->bs->getLastPTS(0).ticks;
    }
    // The first video packet carries the first decoded picture's PTS; the last stamped packet
    // the last picture's.
    auto lines = readFixtureLines("ps2.mpg.video_pts.txt");
    EXPECT_EQ(std::to_string(first), lines.front().substr(0, lines.front().find(',')));
    EXPECT_EQ(std::to_string(last), lines.back().substr(0, lines.back().find(',')));

    auto* counting = new CountingFiller(new QKZ_FileFiller(path, 8192));
    Reader again(counting, Kind::PS, 0xE0);
    counting->reads = 0;
    EXPECT_EQ(again.bs->getFirstPTS(0).ticks, first);
    EXPECT_EQ(again.bs->getLastPTS(0).ticks, last);
    EXPECT_EQ(counting->reads, 0);
}

namespace {

std::vector<uint8_t> pack2(int stuffing) {  // MPEG-2 pack header with stuffing bytes
    std::vector<uint8_t> p = {0, 0, 1, 0xBA, 0x44, 0, 0x04, 0, 0x04, 0x01, 0x01, 0x89, 0xC3, uint8_t(0xF8 | stuffing)};
    p.insert(p.end(), size_t(stuffing), 0xFF);
    return p;
}

std::vector<uint8_t> damaged(std::vector<uint8_t> pack, int at, uint8_t value) {
    pack[size_t(at)] = value;
    return pack;
}

}  // namespace

TEST(PSRd, PacketBeforeAPackHeaderWithADamagedStartCodeIsKept) {
    // The packet's length lands on a pack header whose start code lost one byte; its marker
    // bits and the start code after it show the length true, so the packet is kept and reading
    // goes on behind the pack header. A landing that is no pack header still loses the packet.
    struct Case {
        const char* name;
        QKZ_SystemsFormat format;
        std::vector<uint8_t> broken;  // what the first packet's length lands on
        int before;                   // stream of the first packet
        const char* expect;
        bool packPassed;  // warned as a damaged pack header (else as a lying length)
    };
    const std::vector<uint8_t> m1 = pack1();
    const std::vector<uint8_t> m2 = pack2(2);
    const Case cases[] = {
        {"MPEG-1, 00 00 15 BA", QKZ_SF_MPEG1, damaged(m1, 2, 0x15), 0xE0, "1234", true},
        {"MPEG-1, code byte", QKZ_SF_MPEG1, damaged(m1, 3, 0x3A), 0xE0, "1234", true},
        {"MPEG-2 with stuffing, 00 00 15 BA", QKZ_SF_MPEG2, damaged(m2, 2, 0x15), 0xE0, "1234", true},
        {"MPEG-2, after another stream", QKZ_SF_MPEG2, damaged(m2, 0, 0x40), 0xC0, "34", true},
        {"MPEG-2, marker bit gone too", QKZ_SF_MPEG2, damaged(damaged(m2, 2, 0x15), 12, 0xC0), 0xE0, "34", false},
        {"two bytes of the start code", QKZ_SF_MPEG2, damaged(damaged(m2, 2, 0x15), 1, 0x15), 0xE0, "34", false},
    };
    TempDir dir{"psrd-pack"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool two = c.format == QKZ_SF_MPEG2;
        auto body = [&](const char* text) {
            std::vector<uint8_t> b = two ? std::vector<uint8_t>{0x80, 0, 0} : std::vector<uint8_t>{0x0F};
            b.insert(b.end(), text, text + std::strlen(text));
            return b;
        };
        std::vector<uint8_t> s = two ? m2 : m1;
        packet(s, c.before, body("12"));
        s.insert(s.end(), c.broken.begin(), c.broken.end());
        packet(s, 0xE0, body("34"));
        s.insert(s.end(), {0, 0, 1, 0xB9});
        // A file of its own each: what is known of an input is kept by its name.
        const std::string path = dir / (std::to_string(&c - cases) + ".mpg");
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size()));
        }
        qkzWarnings().truncate(0);
        std::unique_ptr<Reader> r(openFile(path, Kind::PS, 0xE0, c.format));
        const auto got = readAll(*r->bs);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.expect);
        std::vector<std::string> details;
        for (const auto& w : qkzWarnings().threadStack())
            if (w.message == "Broken MPEG.") details.push_back(w.detail);
        ASSERT_EQ(details.size(), 1u);
        EXPECT_EQ(details[0].find("Pack header @ ") == 0, c.packPassed) << details[0];
        qkzWarnings().truncate(0);
    }
    EXPECT_TRUE(qkzErrors().empty());
}

namespace {

// Everything a walk of one stream shows: each fill, then the warnings and errors it pushed.
std::string walkRecord(QKZ_BufferFiller* filler, int streamId) {
    const int warnings = qkzWarnings().size();
    const int errors = qkzErrors().size();
    std::string out;
    {
        Reader r(filler, Kind::PS, streamId);
        for (const Fill& f : walk(*r.bs)) {
            out += std::to_string(f.start) + " " + std::to_string(f.header) + " " + std::to_string(f.size) + " " +
                   std::to_string(f.stamped) + " " + std::to_string(f.pts) + " " + std::to_string(f.dts) + " " +
                   std::string(f.payload.begin(), f.payload.end()) + "\n";
        }
    }
    for (QKZ_ErrorStack* stack : {&qkzWarnings(), &qkzErrors()}) {
        const auto records = stack->threadStack();
        for (size_t i = size_t(stack == &qkzWarnings() ? warnings : errors); i < records.size(); ++i)
            out += records[i].message + " / " + records[i].detail + "\n";
    }
    qkzWarnings().truncate(warnings);
    qkzErrors().truncate(errors);
    return out;
}

}  // namespace

TEST(PSRd, PacketsParsedInTheFillersWindowMatchByteWiseReading) {
    // The file filler lets the reader parse whole packets in its window; behind a filler that
    // shows no window every byte goes through the filler's calls. Both must deliver the same
    // fills and warnings, clean or damaged, across window edges, for every stream choice.
    TempDir dir{"psrd-held"};
    std::vector<std::string> paths;
    for (const char* name : {"ps1.mpg", "ps2.mpg", "ps2_garbage.mpg", "ps2_overrun.mpg", "ps2_end.mpg",
                             "ps2_cut_payload.mpg", "ps2_cut_header.mpg", "ps2_len0.mpg", "two.vob"})
        paths.push_back(fixturePath(name));
    // Seeded damage of the first 200 KB of ps2.mpg (three windows): flipped bytes, lying
    // packet lengths (some landing on other start codes), damaged start codes, zero runs in
    // front of start codes, truncation.
    auto source = readFixture("ps2.mpg");
    source.resize(std::min<size_t>(source.size(), 200000));
    std::vector<size_t> codes;
    for (size_t i = 0; i + 9 < source.size(); ++i)
        if (source[i] == 0 && source[i + 1] == 0 && source[i + 2] == 1 && source[i + 3] >= 0xB9) codes.push_back(i);
    ASSERT_FALSE(codes.empty());
    std::mt19937 rng(29);
    auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 24; ++round) {
        std::vector<uint8_t> bytes = source;
        for (int e = 0, edits = 1 + int(pick(6)); e < edits; ++e) {
            const size_t at = codes[pick(codes.size())];
            if (at + 9 >= bytes.size()) continue;  // cut off by an earlier edit
            switch (pick(6)) {
                case 0: bytes[pick(bytes.size())] = uint8_t(pick(256)); break;
                case 1: {
                    const uint16_t v = uint16_t(pick(65536) >> pick(16));
                    bytes[at + 4] = uint8_t(v >> 8);
                    bytes[at + 5] = uint8_t(v);
                    break;
                }
                case 2: bytes[at + 2] = uint8_t(pick(4)); break;
                case 3: {
                    // A length landing on a later start code of any kind (a slice's, a picture's).
                    size_t to = at + 6 + pick(4000);
                    while (to + 3 < bytes.size() && !(bytes[to] == 0 && bytes[to + 1] == 0 && bytes[to + 2] == 1)) ++to;
                    const size_t v = std::min<size_t>(to - at - 6, 65535);
                    bytes[at + 4] = uint8_t(v >> 8);
                    bytes[at + 5] = uint8_t(v);
                    break;
                }
                case 4: bytes.insert(bytes.begin() + std::ptrdiff_t(at), 1 + pick(4), 0); break;
                default: bytes.resize(std::min(bytes.size(), at + pick(16))); break;
            }
        }
        paths.push_back(dir / ("damaged" + std::to_string(round) + ".mpg"));
        std::ofstream(paths.back(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                            std::streamsize(bytes.size()));
    }
    for (const std::string& path : paths) {
        for (int id : {0xE0, 0xC0, int(QKZ_STREAM_ANY)}) {
            SCOPED_TRACE(path + " stream " + std::to_string(id));
            const std::string inWindow = walkRecord(new QKZ_FileFiller(path, 8192), id);
            const std::string byteWise = walkRecord(new CountingFiller(new QKZ_FileFiller(path, 8192)), id);
            if (id == 0xE0 && path.find("damaged") == std::string::npos) {
                EXPECT_FALSE(inWindow.empty());
            }
            EXPECT_TRUE(inWindow == byteWise);
        }
    }
}
