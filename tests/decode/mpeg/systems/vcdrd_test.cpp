// VCD reader: tracks as raw sectors and as RIFF/CDXA files, against ffmpeg's extraction.
#include "decode/mpeg/systems/pkt_support.h"

using namespace vantro::test;

namespace {

// Each call opens its own reader, so no read position carries over between streams. The bytes are
// returned by value, because the `bs` they come from goes away with `r` on return.
std::vector<uint8_t> readTrack(const std::string& fixture, Kind kind, int streamId, int format = 0) {
    std::unique_ptr<Reader> r(openFile(fixturePath(fixture), kind, streamId, format));
    return readAll(*r->bs);
}

}  // namespace

TEST(VCDRd, TracksReadAsTheMultiplexedStreams) {
    const auto video = readFixture("vcd.ref.m1v");
    const auto audio = readFixture("vcd.ref.mp2");
    for (const char* name : {"vcd_track.bin", "vcd_track.dat"}) {
        SCOPED_TRACE(name);
        // The last audio sector is marked end-of-record (submode 0x65) and still counts.
        EXPECT_TRUE(readTrack(name, Kind::VCD, 0xE0) == video);
        EXPECT_TRUE(readTrack(name, Kind::VCD, 0xC0) == audio);
    }
    // The same system stream before it was put in sectors, through the program stream reader.
    EXPECT_TRUE(readTrack("vcd.mpg", Kind::PS, 0xE0, QKZ_SF_MPEG1) == video);
    EXPECT_TRUE(readTrack("vcd.mpg", Kind::PS, 0xC0, QKZ_SF_MPEG1) == audio);
    // This holds only if the error list was already empty on entry, which is why tests that
    // provoke errors truncate it before they finish.
    EXPECT_TRUE(qkzErrors().empty());
}

TEST(VCDRd, SectorGridOfRawAndRiffTracks) {
    std::unique_ptr<Reader> raw(openFile(fixturePath("vcd_track.bin"), Kind::VCD, 0xE0));
    std::unique_ptr<Reader> riff(openFile(fixturePath("vcd_track.dat"), Kind::VCD, 0xE0));
    auto* a = static_cast<QKZ_VCDRd*>(raw->rd.get());
    auto* b = static_cast<QKZ_VCDRd*>(riff->rd.get());
    // The RIFF wrapper puts 44 bytes in front of the first sector, so both bounds move by that
    // amount and the span between them stays equal.
    EXPECT_EQ(a->sectorStart() + 44, b->sectorStart());
    EXPECT_EQ(a->sectorsEnd() + 44, b->sectorsEnd());
    // The end bound must fall on a sector boundary, counted from the first sector and not from the
    // start of the file.
    EXPECT_EQ((a->sectorsEnd() - a->sectorStart()) % QKZ_VCDRd::kSectorSize, 0);
    EXPECT_EQ(a->submodeFilter(), 0x62);
    // Stream 0xC1 has no submode filter: every MPEG sector is searched, and there is none.
    std::unique_ptr<Reader> other(openFile(fixturePath("vcd_track.bin"), Kind::VCD, 0xC1));
    EXPECT_EQ(static_cast<QKZ_VCDRd*>(other->rd.get())->submodeFilter(), -1);
    EXPECT_TRUE(readAll(*other->bs).empty());
}

TEST(VCDRd, SeekBackIntoAnEarlierSectorAndSeek2Records) {
    const auto file = readFixture("vcd_track.bin");
    std::unique_ptr<Reader> r(openFile(fixturePath("vcd_track.bin"), Kind::VCD, 0xE0));
    // Walking to the end first makes the later seek go backwards, out of the sector currently
    // buffered.
    auto fills = walk(*r->bs);
    ASSERT_GT(fills.size(), 100u);
    const Fill& f = fills[20];
    // `f.start` is a file offset and `f.header` the bytes before the payload, so this is the
    // eleventh payload byte. Reading it advances the position to `f.header + 11`.
    const int64_t off = f.start + f.header + 10;
    ASSERT_EQ(r->bs->seek(off), 0);
    EXPECT_EQ(r->bs->getByte(), file[size_t(off)]);
    EXPECT_EQ(r->bs->getOffset(), QKZ_Offset(f.start, f.header + 11));

    // Cleared so that the stack below holds just the two failed seeks, oldest first.
    qkzErrors().truncate(0);
    EXPECT_EQ(r->bs->seek2(QKZ_Offset(f.start, f.size + 1)), -1);
    EXPECT_EQ(r->bs->seek2(QKZ_Offset(-3, 2)), -1);
    auto stack = qkzErrors().threadStack();
    ASSERT_EQ(stack.size(), 2u);
    for (const auto& rec : stack) {
        EXPECT_EQ(rec.message, "Internal error: seek2 out of range.");
        EXPECT_EQ(rec.className, "VCDRd");
        EXPECT_EQ(rec.operation, "seek2");
    }
    EXPECT_EQ(stack[0].detail, "seek2(" + std::to_string(f.start) + "," + std::to_string(f.size + 1) +
                                   ") out of range.  buf_size is " + std::to_string(f.size));
    EXPECT_EQ(stack[1].detail, "seek2(-3,2) out of range.  Cannot seek to file offset -3");
    qkzErrors().truncate(0);
    // A position equal to the buffer size is still valid; only `f.size + 1` is rejected above.
    EXPECT_EQ(r->bs->seek2(QKZ_Offset(f.start, f.size)), 0);
}

TEST(VCDRd, TimeStampsOfTheTrack) {
    std::unique_ptr<Reader> r(openFile(fixturePath("vcd_track.bin"), Kind::VCD, 0xE0));
    auto fills = walk(*r->bs);
    // -1 means no stamp seen yet. `last` is overwritten by each stamped fill, so it ends as the
    // final stamp in file order, not the largest.
    int64_t first = -1, last = -1;
    for (const Fill& f : fills) {
        if (!f.stamped) continue;
        if (first < 0) first = f.pts;
        last = f.pts;
    }
    EXPECT_EQ(r->bs->getFirstPTS(0).ticks, first);
    EXPECT_EQ(r->bs->getLastPTS(0).ticks, last);
}

TEST(VCDRd, InputWithoutSectorsIsBrokenAndReadsNothing) {
    qkzErrors().truncate(0);
    std::unique_ptr<Reader> r(openFile(fixturePath("ps2.mpg"), Kind::VCD, 0xE0));
    auto stack = qkzErrors().threadStack();
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack[0].message, "Broken VCD.");
    EXPECT_EQ(stack[0].detail, "Cannot locate the start VCD sector.");
    EXPECT_EQ(stack[0].className, "VCDRd");
    EXPECT_EQ(stack[0].line, 0);
    auto* vcd = static_cast<QKZ_VCDRd*>(r->rd.get());
    EXPECT_EQ(vcd->sectorStart(), -1);
    EXPECT_EQ(vcd->sectorsEnd(), -1);
    // Moving `cur` to `end` forces a real refill attempt each time; end of file has to persist
    // over repeated calls.
    for (int i = 0; i < 3; ++i) {
        r->bs->cur = r->bs->end;
        EXPECT_EQ(r->bs->fillBuffer(), 0);
        EXPECT_TRUE(r->bs->eof);
    }
    r->bs->seek(int64_t(5000));
    EXPECT_EQ(r->bs->getByte(), -1);
    qkzErrors().truncate(0);
}

TEST(VCDRd, PacketOfLengthZeroEndsTheDataAndEndCodeEndsTheSector) {
    // Two sectors: the first holds 00 00 01 B9 before a video packet, the second a video
    // packet then one of length 0.
    auto sector = [](std::vector<uint8_t> user) {
        // Bytes 0 and 11 stay zero around ten 0xFF bytes, forming the 12-byte sync pattern that
        // marks a sector start.
        std::vector<uint8_t> s(2352, 0);
        for (int i = 1; i <= 10; ++i) s[size_t(i)] = 0xFF;
        // The submode sits after 12 sync bytes, 4 header bytes and 2 subheader bytes. 0x62 matches
        // the filter used for stream 0xE0.
        s[18] = 0x62;
        s[19] = 0x0F;
        std::vector<uint8_t> pack = {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1};
        // User data starts at 24, after the 8-byte subheader. The 12-byte pack header fills 24 to
        // 35, so the caller's bytes begin at 36.
        std::copy(pack.begin(), pack.end(), s.begin() + 24);
        std::copy(user.begin(), user.end(), s.begin() + 36);
        return s;
    };
    std::vector<uint8_t> data;
    // A packet length of 3 covers 0x0F and two payload letters. "no" is skipped because the end
    // code precedes it, yet reading goes on to the next sector and yields "ok". The zero length
    // then stops everything, so "xx" is never reached.
    for (auto& s : {sector({0, 0, 1, 0xB9, 0, 0, 1, 0xE0, 0, 3, 0x0F, 'n', 'o'}),
                    sector({0, 0, 1, 0xE0, 0, 3, 0x0F, 'o', 'k', 0, 0, 1, 0xE0, 0, 0}),
                    sector({0, 0, 1, 0xE0, 0, 0}), sector({0, 0, 1, 0xE0, 0, 3, 0x0F, 'x', 'x'})})
        data.insert(data.end(), s.begin(), s.end());
    Reader r(new MemFiller(data, "mem:vcd-sectors"), Kind::VCD, 0xE0);
    auto got = readAll(*r.bs);
    EXPECT_EQ(std::string(got.begin(), got.end()), "ok");
}
