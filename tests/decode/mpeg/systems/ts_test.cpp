// Transport stream reader and directory over ffmpeg transport streams and damaged or
// rewrapped copies of them.
#include "decode/mpeg/systems/PktRdFactory.h"
#include "decode/mpeg/systems/TSDirectory.h"
#include "decode/mpeg/systems/TSRd.h"
#include "decode/mpeg/systems/TSRdBS.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "support/Fixtures.h"
#include "support/MemoryFillers.h"
#include "support/ProgramTables.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using vantro::test::fixturePath;
using vantro::test::readFile;
using vantro::test::readFixture;
using vantro::test::readFixtureLines;

Bytes readAll(QKZ_BSBufferReader& bs) {
    Bytes out;
    uint8_t chunk[65536];
    for (;;) {
        int n = bs.getBytes(chunk, int(sizeof chunk));
        if (n <= 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

std::vector<QKZ_ErrorRecord> records(QKZ_ErrorStack& s) { return s.threadStack(); }

// vb_ts.ts with each 188-byte packet handed to damage(bytes, at, rng) (rng seeded with seed),
// the last 1,077 bytes cut off so that the stream ends inside a packet, written to path.
template <class Damage>
void writeDamagedTS(const std::string& path, unsigned seed, Damage damage) {
    Bytes b = readFixture("vb_ts.ts");
    std::mt19937 rng(seed);
    for (size_t at = 0; at + 188 <= b.size(); at += 188) damage(b, at, rng);
    b.resize(b.size() - 1000 - 77);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

bool hasRecord(QKZ_ErrorStack& s, const std::string& message, const std::string& detail) {
    for (const QKZ_ErrorRecord& r : records(s)) {
        if (r.message == message && r.detail == detail) return true;
    }
    return false;
}

class TSTest : public ::testing::Test {
protected:
    void SetUp() override {
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
    void TearDown() override {
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
};

// A reader on its own bit stream over a file filler.
struct Reader {
    QKZ_FileFiller filler;
    QKZ_PktRdBS bs;
    QKZ_TSRd rd;
    Reader(const std::string& name, int pid, int streamId, int format)
        : filler(fixturePath(name), 65536), bs(&filler, nullptr), rd(bs, filler, pid, streamId, format) {
        bs.setRd(&rd);
    }
    ~Reader() { bs.setRd(nullptr); }
};

TEST_F(TSTest, PayloadOfEveryFormOfTheStreamEqualsTheElementaryStreams) {
    const Bytes video = readFixture("v_pal.m2v");
    const Bytes audio = readFixture("a48.mp2");
    for (const char* name : {"ts.ts", "ts204z.ts", "ts204r.ts", "ts_junk.ts", "ts_prefix.ts"}) {
        SCOPED_TRACE(name);
        QKZ_PktRdBS v(fixturePath(name), QKZ_STREAM_VIDEO);
        ASSERT_NE(v.getRd(), nullptr);
        EXPECT_TRUE(v.isTransportStream());
        EXPECT_EQ(v.streamId(), 0xE0);
        Bytes got = readAll(v);
        EXPECT_EQ(got.size(), video.size());
        EXPECT_TRUE(got == video);
        QKZ_PktRdBS a(fixturePath(name), QKZ_STREAM_AUDIO);
        ASSERT_NE(a.getRd(), nullptr);
        EXPECT_EQ(a.streamId(), 0xC0);
        EXPECT_TRUE(readAll(a) == audio);
        EXPECT_EQ(qkzErrors().size(), 0);
    }
}

TEST_F(TSTest, TimeStampsOfPayloadUnitStartsEqualFfprobes) {
    std::vector<std::pair<int64_t, int64_t>> expected;
    for (const std::string& line : readFixtureLines("ts.video_pts.txt")) {
        std::istringstream in(line);
        int64_t pts = 0, dts = 0;
        char comma = 0;
        in >> pts >> comma >> dts;
        expected.emplace_back(pts, dts);
    }
    ASSERT_EQ(expected.size(), 50u);
    Reader r("ts.ts", 0x100, 0xE0, 5);
    std::vector<std::pair<int64_t, int64_t>> got;
    int64_t lastStart = -1;
    for (;;) {
        int n = r.rd.fillPESBuffer();
        if (r.bs.eof) break;
        if (n > 0 && r.rd.payloadUnitStart()) {
            ASSERT_TRUE(r.rd.hasPTS());
            got.emplace_back(r.rd.PTS().ticks, r.rd.DTS().ticks);
            QKZ_Offset start = r.rd.pesStart();
            EXPECT_EQ(start.basePos, r.bs.beginPos);
            EXPECT_EQ(start.index, r.rd.headerLength());
            lastStart = start.basePos;
        } else if (n > 0) {
            EXPECT_TRUE(r.rd.hasPTS()) << "stamps carry over to continuation packets";
            EXPECT_EQ(r.rd.pesStart().basePos, lastStart);
        }
    }
    EXPECT_EQ(got, expected);
    r.rd.rewind();
    EXPECT_TRUE(r.rd.pesStart().isNull());
    EXPECT_EQ(r.rd.getFirstPTS(0).ticks, expected.front().first);
    EXPECT_EQ(r.rd.getLastPTS(0).ticks, expected.back().first);
}

TEST_F(TSTest, BadStartCodeOfAPayloadUnitIsReportedAndTheRestReads) {
    const std::string at = readFixtureLines("ts_badpusi.ts.facts").at(0);
    QKZ_PktRdBS v(fixturePath("ts_badpusi.ts"), QKZ_STREAM_VIDEO);
    ASSERT_NE(v.getRd(), nullptr);
    Bytes got = readAll(v);
    std::vector<QKZ_ErrorRecord> errors = records(qkzErrors());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Broken MPEG.");
    EXPECT_EQ(errors[0].detail, "Bad start code @ " + at);
    EXPECT_EQ(errors[0].className, "TSRd");
    EXPECT_EQ(errors[0].operation, "fillPESBuffer()");
    const Bytes video = readFixture("v_pal.m2v");
    EXPECT_LT(got.size(), video.size());
    EXPECT_GT(got.size(), video.size() - 2000);
    EXPECT_TRUE(std::equal(got.end() - 1000, got.end(), video.end() - 1000)) << "the end still reads";
}

TEST_F(TSTest, PacketSearchesAndPositioning) {
    const Bytes file = readFixture("ts.ts");
    Reader r("ts.ts", 0x100, 0xE0, 5);
    // Any PID in payload mode: the first packet of the file.
    Reader any("ts.ts", -1, -1, 5);
    any.filler.rawSeek(0);
    any.rd.fillRawBuffer();
    EXPECT_EQ(any.bs.beginPos, 0);
    EXPECT_EQ(any.rd.currentPID(), ((file[1] & 0x1F) << 8) | file[2]);

    // The first video packet, then a position inside a later one.
    const int64_t first = r.rd.findTSPacket(0x100, 0, -1);
    ASSERT_GE(first, 0);
    EXPECT_EQ(file[size_t(first)], 0x47);
    EXPECT_EQ(((file[size_t(first) + 1] & 0x1F) << 8) | file[size_t(first) + 2], 0x100);
    const int64_t later = r.rd.findTSPacket(0x100, first + 188 * 40, -1);
    ASSERT_GT(later, first);
    EXPECT_EQ(r.rd.findTSPacketBackward(0x100, later + 100, 0), later);
    EXPECT_EQ(r.rd.findTSPacketForward(0x100, later - 10, -1), later);
    EXPECT_EQ(r.rd.findTSPacketForward(0x100, later - 10, later + 100), -1) << "ends beyond the limit";
    // A sync byte at the limit itself is not taken.
    EXPECT_EQ(r.rd.findTSPacket(0x100, later, later), -1);
    EXPECT_EQ(r.rd.findTSPacket(0x100, later, later + 1), later);

    // seek to a payload byte: the cursor stands on that byte of the file.
    const int64_t target = later + 150;
    ASSERT_EQ(r.rd.seek(target), 0);
    EXPECT_EQ(r.bs.beginPos, later);
    EXPECT_EQ(*r.bs.cur, file[size_t(target)]);
    EXPECT_TRUE(r.rd.pesStart().isNull());
    // seek inside the buffered window touches nothing else.
    ASSERT_EQ(r.rd.seek(target + 10), 0);
    EXPECT_EQ(*r.bs.cur, file[size_t(target + 10)]);
    // Past the last packet of the PID.
    int depth = qkzErrors().size();
    EXPECT_NE(r.rd.seek(int64_t(file.size()) - 2), 0);
    EXPECT_EQ(qkzErrors().size(), depth);
}

// The stamped-packet search passes over continuation packets without filling them. It must
// answer as trying every packet in turn does (backwardSearch, then a fill and a look at the
// stamps): the same packet, the same stamps, and the reader left in the same place. Checked
// on clean streams, a 204-byte stream with sync bytes in its parity, a stream with a broken
// payload unit start, and a copy of vb_ts.ts damaged packet by packet (transport errors,
// packets without payload, adaptation fields too long, payload_unit_start flipped, false
// sync bytes, a cut in the middle of a packet).
TEST_F(TSTest, StampedPacketSearchAnswersAsFillingEveryPacketDoes) {
    vantro::test::TempDir dir("stampsearch");
    const std::string damaged = dir / "damaged.ts";
    writeDamagedTS(damaged, 19, [](Bytes& b, size_t at, std::mt19937& rng) {
        switch (rng() % 16) {
            case 0: b[at + 1] |= 0x80; break;                                  // transport error
            case 1: b[at + 3] = uint8_t((b[at + 3] & 0xCF) | 0x20); break;     // no payload
            case 2: b[at + 3] = uint8_t(b[at + 3] | 0x30), b[at + 4] = 190; break;  // field too long
            case 3: b[at + 3] = uint8_t(b[at + 3] | 0x30), b[at + 4] = 183; break;  // fills the packet
            case 4: b[at + 1] ^= 0x40; break;                                  // unit start flipped
            case 5: b[at + 4 + rng() % 184] = 0x47; break;                     // a false sync byte
            case 6:  // a false sync byte that the byte one packet before confirms
                if (at >= 188) b[at + 187] = 0x47, b[at - 1] = 0x47;
                break;
            default: break;
        }
    });
    struct Case {
        std::string path;
        int format;
    };
    const Case cases[] = {{fixturePath("vb_ts.ts"), 5},
                          {fixturePath("hot_vbr.ts"), 5},
                          {fixturePath("ts204r.ts"), 7},
                          {fixturePath("ts_badpusi.ts"), 5},
                          {damaged, 5}};
    struct Side {
        QKZ_FileFiller filler;
        QKZ_PktRdBS bs;
        QKZ_TSRd rd;
        Side(const std::string& path, int format)
            : filler(path, 65536), bs(&filler, nullptr), rd(bs, filler, 0x100, 0xE0, format) {
            bs.setRd(&rd);
        }
        ~Side() { bs.setRd(nullptr); }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Side quick(c.path, c.format), each(c.path, c.format);
        quick.filler.setRandomAccess(false);
        // Filling every packet from position down to lower, as the search did before.
        const auto reference = [&each](int64_t position, QKZ_TimeStamp& pts, int64_t lower) -> int64_t {
            lower = std::max<int64_t>(lower, 0);
            for (int64_t result = position; result >= lower;) {
                const int64_t r = each.rd.backwardSearch(result, lower);
                if (r < lower) return -1;
                each.bs.clearPTS();
                each.bs.seek2(QKZ_Offset(r, 0));
                if (each.bs.hasPTS()) {
                    pts = each.rd.PTS();
                    return r;
                }
                result = r - 1;
            }
            return -1;
        };
        // The unit starts of the stream: the packets just before them are where a search from
        // a little further on meets a damaged or odd packet first.
        const Bytes bytes = readFile(c.path);
        const int64_t size = int64_t(bytes.size());
        const size_t step = c.format == 7 ? 204 : 188;
        std::vector<int64_t> starts;
        for (size_t at = 0; at + 4 <= bytes.size(); at += step)
            if (bytes[at] == 0x47 && (bytes[at + 1] & 0x40) && ((bytes[at + 1] & 0x1F) << 8 | bytes[at + 2]) == 0x100)
                starts.push_back(int64_t(at));
        ASSERT_FALSE(starts.empty());
        std::mt19937_64 rng(7);
        int found = 0;
        for (int i = 0; i < 400; ++i) {
            // Positions anywhere, near the end and the start, around unit starts, and the same
            // one twice (a packet still buffered).
            int64_t position = int64_t(rng() % uint64_t(size + 400));
            if (i % 10 == 1) position = size - int64_t(rng() % 600);
            if (i % 10 == 2) position = int64_t(rng() % 600);
            if (i % 4 == 3) position = starts[rng() % starts.size()] - 1 - int64_t(rng() % step);
            const int64_t lower = i % 3 == 0 ? position - int64_t(rng() % 60000) : 0;
            for (int twice = 0; twice < (i % 7 == 0 ? 2 : 1); ++twice) {
                SCOPED_TRACE(testing::Message() << "position " << position << " lower " << lower);
                QKZ_TimeStamp a, b;
                const int64_t got = quick.bs.findPacketBackward(position, a, lower);
                const int64_t want = reference(position, b, lower);
                ASSERT_EQ(got, want);
                if (want < 0) continue;
                ++found;
                EXPECT_EQ(a.ticks, b.ticks);
                EXPECT_EQ(quick.bs.DTS().ticks, each.bs.DTS().ticks);
                EXPECT_EQ(quick.bs.getOffset(), each.bs.getOffset());
                for (int k = 0; k < 24; ++k) ASSERT_EQ(quick.bs.getByte(), each.bs.getByte()) << "byte " << k;
            }
        }
        EXPECT_GT(found, 150);
    }
    qkzErrors().truncate(0);
}

TEST_F(TSTest, A204ByteStreamWithSyncBytesInItsParityReadsEveryPacket) {
    // The parity of every third packet holds a 0x47. Scanning for the next 0x47 after the 188
    // bytes just read takes some of them as sync bytes and swallows the packet that follows;
    // reading on by packet size never does.
    const Bytes wide = readFixture("ts204r.ts");
    int misread = 0;
    for (size_t at = 0; at < wide.size();) {
        auto sync = std::find(wide.begin() + long(at), wide.end(), uint8_t(0x47));
        if (sync == wide.end()) break;
        size_t i = size_t(sync - wide.begin());
        if (i % 204 != 0) ++misread;
        at = i + 188;
    }
    EXPECT_GT(misread, 10);
    Reader r204("ts204r.ts", 0x100, 0xE0, 7);
    Reader r188("ts.ts", 0x100, 0xE0, 5);
    int packets = 0;
    for (;;) {
        int a = r204.rd.fillPESBuffer();
        int b = r188.rd.fillPESBuffer();
        ASSERT_EQ(r204.bs.eof, r188.bs.eof);
        if (r188.bs.eof) break;
        ASSERT_EQ(a, b);
        EXPECT_EQ(r204.bs.beginPos, r188.bs.beginPos / 188 * 204);
        ++packets;
    }
    EXPECT_GT(packets, 2000);
    // After a seek into a packet the reader takes the packet there, then reads on.
    const int64_t p = r204.rd.findTSPacket(0x100, 204 * 300, -1);
    ASSERT_EQ(r204.rd.seek(p + 20), 0);
    EXPECT_EQ(r204.bs.beginPos, p);
}

TEST_F(TSTest, PacketsPassedOverInTheFillersBytesFillAsReadingEachDoes) {
    // A file filler lets the reader pass over other PIDs' packets where the filler holds them;
    // a filler that holds nothing (the memory filler) has each read in turn. Both must fill
    // the same packets, with the filler at the same place after each, whatever the stream
    // holds at a window's edge: damaged packets, packets without payload, false sync bytes,
    // junk between packets, 204-byte packets and a stream cut inside a packet.
    vantro::test::TempDir dir("passheld");
    const std::string damaged = dir / "damaged.ts";
    writeDamagedTS(damaged, 23, [](Bytes& b, size_t at, std::mt19937& rng) {
        switch (rng() % 12) {
            case 0: b[at + 1] |= 0x80; break;                                  // transport error
            case 1: b[at + 3] = uint8_t((b[at + 3] & 0xCF) | 0x20); break;     // no payload
            case 2: b[at + 4 + rng() % 184] = 0x47; break;                     // a false sync byte
            case 3: b[at] = 0x46; break;                                       // a lost sync byte
            case 4: b[at + 1] = uint8_t(b[at + 1] | 0x1F), b[at + 2] = 0xFF; break;  // null packet
            default: break;
        }
    });
    struct Case {
        std::string path;
        int format;
    };
    const Case cases[] = {{fixturePath("vb_ts.ts"), 5},
                          {fixturePath("ts204r.ts"), 7},
                          {fixturePath("ts_junk.ts"), 5},
                          {damaged, 5}};
    struct Side {
        QKZ_PktRdBS bs;
        QKZ_TSRd rd;
        Side(QKZ_BufferFiller& filler, int pid, int format)
            : bs(&filler, nullptr), rd(bs, filler, pid, 0xE0, format) {
            bs.setRd(&rd);
        }
        ~Side() { bs.setRd(nullptr); }
    };
    for (const Case& c : cases) {
        const Bytes bytes = readFile(c.path);
        // The video, the audio (vb_ts.ts has none), every PID but the null one, and a PID no
        // stream has.
        for (const int pid : {0x100, 0x101, -1, 0x555}) {
            for (const bool payloadRequired : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.path << " pid " << pid << " payload " << payloadRequired);
                QKZ_FileFiller file(c.path, 65536);
                vantro::tstest::TSMemFiller memory(bytes, c.path + "#memory");
                Side held(file, pid, c.format), each(memory, pid, c.format);
                int packets = 0;
                for (;;) {
                    const int a = held.rd.fillTSPacket(pid, payloadRequired);
                    const int b = each.rd.fillTSPacket(pid, payloadRequired);
                    ASSERT_EQ(a, b) << "packet " << packets;
                    ASSERT_EQ(held.bs.eof, each.bs.eof) << "packet " << packets;
                    ASSERT_EQ(file.tell(), memory.tell()) << "packet " << packets;
                    if (each.bs.eof) break;
                    ASSERT_EQ(held.bs.beginPos, each.bs.beginPos) << "packet " << packets;
                    ASSERT_EQ(held.rd.currentPID(), each.rd.currentPID());
                    ASSERT_EQ(held.rd.payloadUnitStart(), each.rd.payloadUnitStart());
                    ASSERT_TRUE(std::equal(held.bs.cur, held.bs.end, each.bs.cur, each.bs.end)) << "packet " << packets;
                    ++packets;
                }
                if (pid == 0x100 || pid == -1) {
                    EXPECT_GT(packets, 50);
                }
            }
        }
    }
    qkzErrors().truncate(0);
}

struct ProgramFacts {
    int number, pmt, pcr;
    std::vector<int> pids;
};

std::vector<ProgramFacts> programFacts(const std::string& name) {
    std::vector<ProgramFacts> out;
    for (const std::string& line : readFixtureLines(name)) {
        std::istringstream in(line);
        ProgramFacts f{};
        in >> f.number >> f.pmt >> f.pcr;
        for (int pid; in >> pid;) f.pids.push_back(pid);
        out.push_back(f);
    }
    return out;
}

TEST_F(TSTest, DirectoryListsWhatFfprobeLists) {
    struct Case {
        const char* file;
        const char* facts;
        std::vector<std::vector<int>> types;
        std::vector<std::vector<int>> ids;
    };
    const Case cases[] = {
        {"ts.ts", "ts.programs.txt", {{2, 3}}, {{0xE0, 0xC0}}},
        {"ts_2prog.ts", "ts_2prog.programs.txt", {{2, 3}, {2, 0x81}}, {{0xE0, 0xC0}, {0xE0, 0xBD}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        QKZ_FileFiller filler(fixturePath(c.file), 65536);
        QKZ_TSRdBS source(&filler, -1, -1, 5);
        QKZ_TSDirectory dir(source, 0);
        EXPECT_EQ(qkzErrors().size(), 0);
        EXPECT_EQ(qkzWarnings().size(), 0);
        std::vector<ProgramFacts> facts = programFacts(c.facts);
        ASSERT_EQ(dir.programCount(), int(facts.size()));
        EXPECT_EQ(dir.getFirstProgram(), facts[0].number);
        for (size_t i = 0; i < facts.size(); ++i) {
            const ProgramFacts& f = facts[i];
            EXPECT_EQ(dir.programNumber(int(i)), f.number);
            EXPECT_EQ(dir.programPID(int(i)), f.pmt);
            EXPECT_TRUE(dir.hasPMT(f.number));
            EXPECT_EQ(dir.getPCRPid(f.number), f.pcr);
            ASSERT_EQ(dir.streamCount(f.number), int(f.pids.size()));
            for (size_t s = 0; s < f.pids.size(); ++s) {
                EXPECT_EQ(dir.streamPid(f.number, int(s)), f.pids[s]);
                EXPECT_EQ(dir.streamType(f.number, int(s)), c.types[i][s]);
                EXPECT_EQ(dir.streamIdOf(f.number, int(s)), c.ids[i][s]);
            }
            EXPECT_EQ(dir.videoPid(f.number), f.pids[0]);
            EXPECT_EQ(dir.videoStreamId(f.number), 0xE0);
            EXPECT_EQ(dir.pidOfStreamId(f.number, c.ids[i][1]), f.pids[1]);
        }
        EXPECT_EQ(dir.getPCRPid(99), -1);
        EXPECT_FALSE(dir.hasPMT(99));
        EXPECT_EQ(dir.programNumber(int(facts.size())), -1);
        dir.clear();
        EXPECT_EQ(dir.programCount(), 0);
    }
}

TEST_F(TSTest, DirectoryOfDamagedStreams) {
    {
        // Program 2's PMT is gone: a warning, program 1 usable.
        QKZ_FileFiller filler(fixturePath("ts_2prog_nopmt2.ts"), 65536);
        QKZ_TSRdBS source(&filler, -1, -1, 5);
        QKZ_TSDirectory dir(source, 0);
        EXPECT_EQ(qkzErrors().size(), 0);
        EXPECT_TRUE(hasRecord(qkzWarnings(), "Cannot locate any PMT tables for program(s) 2, ", ""));
        EXPECT_TRUE(dir.hasPMT(1));
        EXPECT_FALSE(dir.hasPMT(2));
        EXPECT_EQ(dir.getPCRPid(2), -1);
        EXPECT_EQ(dir.getFirstProgram(), 1);
    }
    qkzWarnings().truncate(0);
    {
        // Every PMT missing: the summary is an error, and no program is usable.
        QKZ_FileFiller filler(fixturePath("ts_nopmt.ts"), 65536);
        QKZ_TSRdBS source(&filler, -1, -1, 5);
        QKZ_TSDirectory dir(source, 0);
        EXPECT_TRUE(hasRecord(qkzErrors(), "Cannot locate any PMT tables for program(s) 1, ", ""));
        EXPECT_EQ(dir.getFirstProgram(), -1);
    }
    qkzErrors().truncate(0);
    {
        QKZ_FileFiller filler(fixturePath("ts_nopat.ts"), 65536);
        QKZ_TSRdBS source(&filler, -1, -1, 5);
        QKZ_TSDirectory dir(source, 0);
        EXPECT_TRUE(hasRecord(qkzErrors(), "Broken MPEG.", "Can't read PAT, no data for stream PID 0"));
        EXPECT_TRUE(hasRecord(qkzErrors(), "Broken MPEG.", "Error reading PAT."));
        EXPECT_EQ(dir.programCount(), 0);
        EXPECT_EQ(dir.getFirstProgram(), -1);
    }
    qkzErrors().truncate(0);
    {
        // The PAT's program 1 points at the video PID; program 0 counts as an entry, so the
        // one failure of two entries is a warning.
        QKZ_FileFiller filler(fixturePath("ts_gold.ts"), 65536);
        QKZ_TSRdBS source(&filler, -1, -1, 5);
        QKZ_TSDirectory dir(source, 0);
        EXPECT_EQ(qkzErrors().size(), 0);
        EXPECT_TRUE(hasRecord(qkzWarnings(), "Cannot locate any PMT tables for program(s) 1, ", ""));
        EXPECT_EQ(dir.programCount(), 2);
    }
}

TEST_F(TSTest, FactoryOnDamagedDirectories) {
    QKZ_PktRdBS gold(fixturePath("ts_gold.ts"), QKZ_STREAM_VIDEO);
    EXPECT_EQ(gold.getRd(), nullptr);
    EXPECT_TRUE(hasRecord(qkzErrors(), "Cannot locate any video packet.", ""));
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);

    QKZ_PktRdBS nopmt(fixturePath("ts_nopmt.ts"), QKZ_STREAM_VIDEO);
    EXPECT_EQ(nopmt.getRd(), nullptr);
    EXPECT_TRUE(hasRecord(qkzErrors(), "Cannot locate any PMT tables for program(s) 1, ", ""));
}

TEST_F(TSTest, StreamChoiceInATwoProgramStream) {
    struct Case {
        int request;
        int pid;
        int id;
    };
    const Case cases[] = {
        {QKZ_STREAM_ANY, 256, 0xE0},
        {QKZ_STREAM_VIDEO, 256, 0xE0},
        {QKZ_STREAM_AUDIO, 257, 0xC0},
        {0xBD, 259, 0xBD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        QKZ_PktRdBS bs(fixturePath("ts_2prog.ts"), c.request);
        ASSERT_NE(bs.getRd(), nullptr);
        auto* rd = dynamic_cast<QKZ_TSRd*>(bs.getRd());
        ASSERT_NE(rd, nullptr);
        EXPECT_EQ(rd->pid(), c.pid);
        EXPECT_EQ(bs.streamId(), c.id);
    }
    // The AC-3 of program 2 reads as the elementary stream.
    QKZ_PktRdBS ac3(fixturePath("ts_2prog.ts"), 0xBD);
    EXPECT_TRUE(readAll(ac3) == readFixture("a48.ac3"));
}

// One transport packet: header, optional adaptation field of af bytes (length byte
// included), then the payload bytes, padded with 0xFF.
Bytes packet(int pid, bool pusi, int afc, int af, const Bytes& payload, int cc = 0) {
    Bytes p = {0x47, uint8_t((pusi ? 0x40 : 0) | (pid >> 8)), uint8_t(pid), uint8_t((afc << 4) | (cc & 15))};
    if (af > 0) {
        p.push_back(uint8_t(af - 1));
        if (af > 1) p.push_back(0x00);
        while (int(p.size()) < 4 + af) p.push_back(0xFF);
    }
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(188, 0xFF);
    return p;
}

Bytes pesStart(uint8_t pts4) {
    // MPEG-2 PES header with a PTS, then payload bytes 0xAB.
    Bytes b = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, pts4};
    return b;
}

TEST_F(TSTest, PacketsWithoutPayloadAndHeadersBeyondThePacket) {
    Bytes data;
    auto add = [&data](const Bytes& p) { data.insert(data.end(), p.begin(), p.end()); };
    Bytes first(184, 0xAB);
    const Bytes head = pesStart(0x03);
    std::copy(head.begin(), head.end(), first.begin());
    add(packet(0x100, true, 1, 0, first));                    // PES start, PTS 1
    add(packet(0x100, false, 2, 184, {}));                    // adaptation field only
    add(packet(0x100, false, 1, 0, Bytes(184, 0xCD)));        // continuation
    add(packet(0x100, true, 3, 180, {0x00, 0x00, 0x01, 0xE0}));  // PES header cut by the packet end
    add(packet(0x100, false, 1, 0, Bytes(184, 0xEE)));        // continuation of that
    add(packet(0x1FFF, false, 1, 0, Bytes(184, 0x00)));       // null packet
    Bytes bad = first;
    bad[0] = 0x12;
    add(packet(0x100, true, 1, 0, bad));                      // no start code
    for (int i = 0; i < 4; ++i) add(packet(0x200, false, 1, 0, Bytes(184, 0x47)));

    vantro::tstest::TSMemFiller filler(data, "mem:synthetic.ts");
    QKZ_PktRdBS bs(&filler, nullptr);
    QKZ_TSRd rd(bs, filler, 0x100, 0xE0, 5);
    bs.setRd(&rd);
    struct Step {
        int bytes;
        bool pts;
        int64_t base;
    };
    const Step pes[] = {{184 - 14, true, 0}, {184, true, 376}, {0, false, 564}, {184, false, 752}, {0, false, 1128}};
    for (const Step& st : pes) {
        EXPECT_EQ(rd.fillPESBuffer(), st.bytes);
        EXPECT_FALSE(bs.eof);
        EXPECT_EQ(rd.hasPTS(), st.pts);
        EXPECT_EQ(bs.beginPos, st.base);
    }
    EXPECT_EQ(rd.PTS().ticks, 1);
    EXPECT_EQ(qkzErrors().size(), 1) << "only the missing start code is reported";
    EXPECT_EQ(rd.fillPESBuffer(), 0);
    EXPECT_TRUE(bs.eof);
    bs.setRd(nullptr);

    // Payload mode: the adaptation-only packet gives 0 bytes; the null packet never comes.
    QKZ_TSRdBS raw(&filler, 0x100, -1, 5);
    filler.rawSeek(0);
    const int sizes[] = {184, 0, 184, 4, 184, 184};
    for (int n : sizes) {
        EXPECT_EQ(raw.tsRd()->fillRawBuffer(), n);
        EXPECT_FALSE(raw.eof);
    }
    EXPECT_EQ(raw.tsRd()->fillRawBuffer(), 0);
    EXPECT_TRUE(raw.eof);
    // A file of one packet still reads.
    vantro::tstest::TSMemFiller one(packet(0x100, true, 1, 0, first), "mem:one.ts");
    QKZ_TSRdBS single(&one, 0x100, -1, 5);
    EXPECT_EQ(single.tsRd()->fillRawBuffer(), 184);
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST_F(TSTest, OurTablesInFrontOfAStreamAreListedByFfprobeAndTsinfo) {
    const Bytes src = readFixture("ts.ts");
    Bytes file = vantro::test::programTables({{2, 0x100}, {3, 0x101}});
    ASSERT_EQ(file.size(), 376u);
    for (size_t i = 0; i + 188 <= src.size(); i += 188) {
        int pid = ((src[i + 1] & 0x1F) << 8) | src[i + 2];
        if (pid != 0 && pid != 0x1000) file.insert(file.end(), src.begin() + long(i), src.begin() + long(i) + 188);
    }
    std::string path = ::testing::TempDir() + "/ours_" + std::to_string(::getpid()) + ".ts";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const std::string ours = run("ffprobe -v error -show_programs -of compact " + path + " 2>&1");
    const std::string theirs = run("ffprobe -v error -show_programs -of compact " + fixturePath("ts.ts") + " 2>&1");
    EXPECT_NE(ours.find("pmt_pid=4096|pcr_pid=256"), std::string::npos) << ours;
    auto streamsOf = [](const std::string& text) {
        std::string ids;
        for (size_t at = text.find("|id="); at != std::string::npos; at = text.find("|id=", at + 1))
            ids += text.substr(at, 10);
        return ids;
    };
    EXPECT_EQ(streamsOf(ours), streamsOf(theirs));
    const std::string info = run("tsinfo " + path + " 2>&1");
    EXPECT_NE(info.find("Program 1 -> PID 1000 (4096)"), std::string::npos) << info;
    EXPECT_NE(info.find("PCR PID 0100 (256)"), std::string::npos) << info;
    EXPECT_NE(info.find("PID 0100 ( 256) -> Stream type 02"), std::string::npos) << info;
    EXPECT_NE(info.find("PID 0101 ( 257) -> Stream type 03"), std::string::npos) << info;
    std::remove(path.c_str());
}

}  // namespace

// A programme change moves a program's streams to new PIDs (recordings.sh: rc_psi.ts under a PAT
// and PMT of a new version, rc_psi_same.ts under the same version): the directory, read at the
// file's start, names the PIDs that carry each stream later (the readers the factory makes
// follow them: the editor's SyncRecordings cases), and none for a file whose tables never change
// or a PID its PMT does not list.
TEST_F(TSTest, DirectoryFollowsAProgrammeChange) {
    struct Case {
        const char* file;
        std::vector<int> video, audio;  // laterPids of the first PMT's video and audio PIDs
    };
    const Case cases[] = {{"rc_base.ts", {}, {}}, {"rc_psi.ts", {0x140}, {0x141}}, {"rc_psi_same.ts", {0x140}, {0x141}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        QKZ_FileFiller filler(fixturePath(c.file), 65536);
        QKZ_TSRdBS source(&filler, -1, -1, 5);
        QKZ_TSDirectory dir(source, 0);
        const int program = dir.getFirstProgram();
        ASSERT_EQ(dir.videoPid(program), 0x100);
        ASSERT_EQ(dir.audioPid(program), 0x101);
        EXPECT_EQ(dir.laterPids(&filler, program, 0x100), c.video);
        EXPECT_EQ(dir.laterPids(&filler, program, 0x101), c.audio);
        EXPECT_TRUE(dir.laterPids(&filler, program, 0x1234).empty());
        EXPECT_EQ(qkzErrors().size(), 0);
        EXPECT_EQ(qkzWarnings().size(), 0);
    }
}

// The search for later PIDs samples the tables at a few points of the file: on a 10 MB capture
// whose tables come every 96 KB it reads a few of their periods a point, not a reader's window
// (it read the file 1.7 times over when each point went through a transport reader), and the
// filler it is given stays where it was.
TEST_F(TSTest, DirectorySearchForLaterPidsReadsLittle) {
    const std::string path = fixturePath("mx_klv.ts");
    QKZ_FileFiller filler(path, 65536);
    QKZ_TSRdBS source(&filler, -1, -1, 5);
    QKZ_TSDirectory dir(source, 0);
    const int program = dir.getFirstProgram();
    const int pid = dir.videoPid(program);
    ASSERT_GE(pid, 0);
    const int64_t at = filler.tell();
    const uint64_t before = QKZ_FileFiller::bytesRead();
    EXPECT_TRUE(dir.laterPids(&filler, program, pid).empty());
    const double read = double(QKZ_FileFiller::bytesRead() - before);
    const double size = double(std::filesystem::file_size(path));
    std::printf("laterPids read %.3f of the file\n", read / size);
    EXPECT_LT(read, 0.2 * size);
    EXPECT_EQ(filler.tell(), at);
    EXPECT_EQ(qkzErrors().size(), 0);
}
