// Transport stream reader and directory over ffmpeg transport streams and damaged or
// rewrapped copies of them.
#include "decode/mpeg/PktRdFactory.h"
#include "decode/mpeg/TSDirectory.h"
#include "decode/mpeg/TSRd.h"
#include "decode/mpeg/TSRdBS.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using vantro::test::fixturePath;
using vantro::test::readFixture;
using vantro::test::readFixtureLines;

// Drains the stream into one array. getBytes giving zero or less ends the loop, so a failed read
// looks the same as the end of the data; callers tell them apart by comparing the bytes or looking
// at the error stack.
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

// Both texts must match exactly, down to trailing commas and spaces. Other records on the stack
// are ignored, so a test that allows no extra records has to check the stack's size as well.
bool hasRecord(QKZ_ErrorStack& s, const std::string& message, const std::string& detail) {
    for (const QKZ_ErrorRecord& r : records(s)) {
        if (r.message == message && r.detail == detail) return true;
    }
    return false;
}

class TSTest : public ::testing::Test {
protected:
    // The two stacks outlive a single test. Emptying them before and after keeps one test's
    // records out of the counts the next one asserts.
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
    // The order of the members matters: bs takes the filler's address and rd takes both bs and
    // filler, so they must be built in this order. They are destroyed in the reverse order.
    QKZ_FileFiller filler;
    QKZ_PktRdBS bs;
    QKZ_TSRd rd;
    Reader(const std::string& name, int pid, int streamId, int format)
        : filler(fixturePath(name), 65536), bs(&filler, nullptr), rd(bs, filler, pid, streamId, format) {
        // bs is built without a reader because rd does not exist yet; the link is closed here,
        // once both do.
        bs.setRd(&rd);
    }
    // rd is destroyed before bs, so the link is cut first and bs never holds a pointer to a dead
    // reader.
    ~Reader() { bs.setRd(nullptr); }
};

TEST_F(TSTest, PayloadOfEveryFormOfTheStreamEqualsTheElementaryStreams) {
    const Bytes video = readFixture("v_pal.m2v");
    const Bytes audio = readFixture("a48.mp2");
    for (const char* name : {"ts.ts", "ts204z.ts", "ts204r.ts", "ts_junk.ts", "ts_prefix.ts"}) {
        SCOPED_TRACE(name);
        QKZ_PktRdBS v(nullptr, nullptr);
        QKZ_PktRdFactory::open(v, fixturePath(name), QKZ_STREAM_VIDEO);
        // A failed open shows as a missing reader, so the test stops here before it reads through
        // it.
        ASSERT_NE(v.getRd(), nullptr);
        EXPECT_TRUE(v.isTransportStream());
        EXPECT_EQ(v.streamId(), 0xE0);
        Bytes got = readAll(v);
        EXPECT_EQ(got.size(), video.size());
        EXPECT_TRUE(got == video);
        QKZ_PktRdBS a(nullptr, nullptr);
        QKZ_PktRdFactory::open(a, fixturePath(name), QKZ_STREAM_AUDIO);
        ASSERT_NE(a.getRd(), nullptr);
        EXPECT_EQ(a.streamId(), 0xC0);
        EXPECT_TRUE(readAll(a) == audio);
        // The stack is not emptied between files, so a record left by one file also fails this
        // check for the files after it.
        EXPECT_EQ(qkzErrors().size(), 0);
    }
}

// Walks the video PID packet by packet and collects the stamps where a payload unit starts, then
// compares the whole list, order included, with the fixture's "pts,dts" lines.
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
        // The end is tested before n is used, so the result of the call that ran into the end is
        // not taken for a packet.
        if (r.bs.eof) break;
        if (n > 0 && r.rd.payloadUnitStart()) {
            ASSERT_TRUE(r.rd.hasPTS());
            got.emplace_back(r.rd.PTS().ticks, r.rd.DTS().ticks);
            QKZ_Offset start = r.rd.pesStart();
            EXPECT_EQ(start.basePos, r.bs.beginPos);
            // The start of the unit is given as the packet's place in the file plus an index into
            // the packet; the index is the length of the header, where the payload begins.
            EXPECT_EQ(start.index, r.rd.headerLength());
            lastStart = start.basePos;
        } else if (n > 0) {
            EXPECT_TRUE(r.rd.hasPTS()) << "stamps carry over to continuation packets";
            // Continuation packets keep pointing at the packet that opened their unit, not at
            // themselves.
            EXPECT_EQ(r.rd.pesStart().basePos, lastStart);
        }
    }
    EXPECT_EQ(got, expected);
    r.rd.rewind();
    // Rewinding forgets the current unit, so the position from the walk above must not survive it.
    EXPECT_TRUE(r.rd.pesStart().isNull());
    EXPECT_EQ(r.rd.getFirstPTS(0).ticks, expected.front().first);
    // The last stamp is that of the last unit in stream order, which need not be the highest one
    // when pictures are reordered.
    EXPECT_EQ(r.rd.getLastPTS(0).ticks, expected.back().first);
}

TEST_F(TSTest, BadStartCodeOfAPayloadUnitIsReportedAndTheRestReads) {
    // The first line of the facts file holds the position just as the error text prints it.
    const std::string at = readFixtureLines("ts_badpusi.ts.facts").at(0);
    QKZ_PktRdBS v(nullptr, nullptr);
    QKZ_PktRdFactory::open(v, fixturePath("ts_badpusi.ts"), QKZ_STREAM_VIDEO);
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
    // Some payload has to be missing, but less than 2000 bytes of it: the reader may drop data
    // around the damage and must then pick up again.
    EXPECT_GT(got.size(), video.size() - 2000);
    // Compared from the ends backwards, because the dropped bytes shift every later position
    // counted from the front.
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
    // A PID has 13 bits: the low five of byte 1, then the eight of byte 2. Bytes 0x41 0x00 give
    // (0x01 << 8) | 0x00 = 0x100.
    EXPECT_EQ(any.rd.currentPID(), ((file[1] & 0x1F) << 8) | file[2]);

    // The first video packet, then a position inside a later one.
    const int64_t first = r.rd.findTSPacket(0x100, 0, -1);
    ASSERT_GE(first, 0);
    EXPECT_EQ(file[size_t(first)], 0x47);
    EXPECT_EQ(((file[size_t(first) + 1] & 0x1F) << 8) | file[size_t(first) + 2], 0x100);
    // Starts 40 packets of 188 bytes further on, at a packet boundary. Packets of other PIDs may
    // lie there, so the result can be further still.
    const int64_t later = r.rd.findTSPacket(0x100, first + 188 * 40, -1);
    ASSERT_GT(later, first);
    // Searching back from 100 bytes inside a packet gives that packet, not the one before it.
    EXPECT_EQ(r.rd.findTSPacketBackward(0x100, later + 100, 0), later);
    EXPECT_EQ(r.rd.findTSPacketForward(0x100, later - 10, -1), later);
    // The packet needs 188 bytes and the limit leaves it 100. This search wants the whole packet
    // before the limit, while findTSPacket below is content with the sync byte.
    EXPECT_EQ(r.rd.findTSPacketForward(0x100, later - 10, later + 100), -1) << "ends beyond the limit";
    // A sync byte at the limit itself is not taken.
    EXPECT_EQ(r.rd.findTSPacket(0x100, later, later), -1);
    EXPECT_EQ(r.rd.findTSPacket(0x100, later, later + 1), later);

    // seek to a payload byte: the cursor stands on that byte of the file.
    const int64_t target = later + 150;
    ASSERT_EQ(r.rd.seek(target), 0);
    // beginPos is the start of the packet that holds the target; only the cursor moves on to the
    // target itself.
    EXPECT_EQ(r.bs.beginPos, later);
    EXPECT_EQ(*r.bs.cur, file[size_t(target)]);
    // The seek lands in the middle of a unit whose start was not read, so no start may be
    // reported.
    EXPECT_TRUE(r.rd.pesStart().isNull());
    // seek inside the buffered window touches nothing else.
    ASSERT_EQ(r.rd.seek(target + 10), 0);
    EXPECT_EQ(*r.bs.cur, file[size_t(target + 10)]);
    // Past the last packet of the PID.
    int depth = qkzErrors().size();
    EXPECT_NE(r.rd.seek(int64_t(file.size()) - 2), 0);
    EXPECT_EQ(qkzErrors().size(), depth);
}

TEST_F(TSTest, A204ByteStreamWithSyncBytesInItsParityReadsEveryPacket) {
    // The parity of every third packet holds a 0x47; reading on by packet size never takes it.
    Reader r204("ts204r.ts", 0x100, 0xE0, 7);
    Reader r188("ts.ts", 0x100, 0xE0, 5);
    int packets = 0;
    for (;;) {
        int a = r204.rd.fillPESBuffer();
        int b = r188.rd.fillPESBuffer();
        // Both readers step together, one packet a turn, so they must also reach the end on the
        // same turn.
        ASSERT_EQ(r204.bs.eof, r188.bs.eof);
        if (r188.bs.eof) break;
        ASSERT_EQ(a, b);
        // Packet n starts at n x 188 in one file and at n x 204 in the other: 1880 / 188 * 204 =
        // 2040 for packet 10.
        EXPECT_EQ(r204.bs.beginPos, r188.bs.beginPos / 188 * 204);
        ++packets;
    }
    // Guards against a loop that ended early and so compared next to nothing.
    EXPECT_GT(packets, 2000);
    // After a seek into a packet the reader takes the packet there, then reads on.
    const int64_t p = r204.rd.findTSPacket(0x100, 204 * 300, -1);
    ASSERT_EQ(r204.rd.seek(p + 20), 0);
    EXPECT_EQ(r204.bs.beginPos, p);
}

// One line of a facts file: the program's number, its PMT PID, its PCR PID, then the PIDs of its
// streams in order.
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
        // Reads until no number is left on the line, so a program may have any number of streams.
        for (int pid; in >> pid;) f.pids.push_back(pid);
        out.push_back(f);
    }
    return out;
}

TEST_F(TSTest, DirectoryListsWhatFfprobeLists) {
    // types and ids are indexed by program, then by stream, in the order of the facts file. In the
    // second case, program index 1 and stream index 1 give type 0x81 and id 0xBD.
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
        // The PAT and the PMTs travel on different PIDs, so the source is not tied to one PID or
        // stream id.
        QKZ_TSRdBS source(&filler, -1, -1, 5);
        QKZ_TSDirectory dir(source, 0);
        EXPECT_EQ(qkzErrors().size(), 0);
        EXPECT_EQ(qkzWarnings().size(), 0);
        std::vector<ProgramFacts> facts = programFacts(c.facts);
        // Must stop the test on a mismatch, since the loop below indexes facts and the tables of
        // the case by program.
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
            // Stream ids are looked up inside one program: 0xE0 occurs in both programs of the
            // second file.
            EXPECT_EQ(dir.pidOfStreamId(f.number, c.ids[i][1]), f.pids[1]);
        }
        // Unknown program numbers and an index one past the last entry give -1 or false and are no
        // fault of the caller.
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
        // The first program is the first one with a PMT, which is why the next file, with none,
        // gives -1.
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
    // The next block expects an empty error stack, so the PAT records have to go first.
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
    QKZ_PktRdBS gold(nullptr, nullptr);
    QKZ_PktRdFactory::open(gold, fixturePath("ts_gold.ts"), QKZ_STREAM_VIDEO);
    // The directory alone gave only a warning for this file; the open fails later, when no video
    // can be found, and leaves the stream without a reader.
    EXPECT_EQ(gold.getRd(), nullptr);
    EXPECT_TRUE(hasRecord(qkzErrors(), "Cannot locate any video packet.", ""));
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);

    QKZ_PktRdBS nopmt(nullptr, nullptr);
    QKZ_PktRdFactory::open(nopmt, fixturePath("ts_nopmt.ts"), QKZ_STREAM_VIDEO);
    EXPECT_EQ(nopmt.getRd(), nullptr);
    EXPECT_TRUE(hasRecord(qkzErrors(), "Cannot locate any PMT tables for program(s) 1, ", ""));
}

TEST_F(TSTest, StreamChoiceInATwoProgramStream) {
    // A request is either one of the general kinds or a plain stream id such as 0xBD.
    struct Case {
        int request;
        int pid;
        int id;
    };
    // 0xC0 and 0xBD each occur in one program only, so the request itself settles the program;
    // 0xE0 is in both, and PID 256 must win.
    const Case cases[] = {
        {QKZ_STREAM_ANY, 256, 0xE0},
        {QKZ_STREAM_VIDEO, 256, 0xE0},
        {QKZ_STREAM_AUDIO, 257, 0xC0},
        {0xBD, 259, 0xBD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        QKZ_PktRdBS bs(nullptr, nullptr);
        QKZ_PktRdFactory::open(bs, fixturePath("ts_2prog.ts"), c.request);
        ASSERT_NE(bs.getRd(), nullptr);
        // The PID is asked of the transport reader itself, so the cast also proves which kind of
        // reader the factory made.
        auto* rd = dynamic_cast<QKZ_TSRd*>(bs.getRd());
        ASSERT_NE(rd, nullptr);
        EXPECT_EQ(rd->pid(), c.pid);
        EXPECT_EQ(bs.streamId(), c.id);
    }
    // The AC-3 of program 2 reads as the elementary stream.
    QKZ_PktRdBS ac3(nullptr, nullptr);
    QKZ_PktRdFactory::open(ac3, fixturePath("ts_2prog.ts"), 0xBD);
    EXPECT_TRUE(readAll(ac3) == readFixture("a48.ac3"));
}

}  // namespace
