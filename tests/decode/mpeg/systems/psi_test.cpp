// PAT and PMT sections: the packets the writers produce, byte for byte, and the readers over
// memory streams and over the PID payloads of an ffmpeg transport stream.
#include "decode/mpeg/systems/PSI.h"
#include "decode/mpeg/systems/TSRdBS.h"
#include "kernel/Crc32.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The buffer has the size of the largest packet written here and is prefilled with 0xAA, which is
// neither padding value (0xFF or 0x00), so a byte the writer skipped shows in a comparison.
// Trimming to the returned count lets callers check the packet length through size(); a writer
// that returns 0 gives an empty vector.
Bytes writePAT(QKZ_PAT& pat) {
    Bytes out(204, 0xAA);
    QKZ_MemWtBS w(out.data(), uint32_t(out.size()));
    int n = pat.writePacket(w);
    EXPECT_EQ(uint32_t(n), w.bytesWritten());
    EXPECT_FALSE(w.overflowed());
    out.resize(size_t(n));
    return out;
}

Bytes writePMT(QKZ_PMT& pmt, int pid) {
    Bytes out(204, 0xAA);
    QKZ_MemWtBS w(out.data(), uint32_t(out.size()));
    int n = pmt.writePacket(w, pid);
    EXPECT_EQ(uint32_t(n), w.bytesWritten());
    out.resize(size_t(n));
    return out;
}

// Call only after a failure: the size check records a test failure but does not return, and back()
// needs a record.
QKZ_ErrorRecord lastError() {
    QKZ_ErrorStack& s = qkzErrors();
    EXPECT_GT(s.size(), 0);
    return s.threadStack().back();
}

// A section reader over bytes, every byte taken as from a payload-unit start.
int readPAT(QKZ_PAT& pat, const Bytes& data, bool pusi = true) {
    QKZ_MemRdBS in(data.data(), uint32_t(data.size()));
    // With pusi true the data must begin with a pointer_field; with false it must begin at the
    // table_id itself.
    return pat.readHeader(in, 0, [pusi] { return pusi; });
}

int readPMT(QKZ_PMT& pmt, const Bytes& data, int pid = 0x1000) {
    QKZ_MemRdBS in(data.data(), uint32_t(data.size()));
    return pmt.readHeader(in, pid, [] { return true; });
}

// A section with its CRC, from table_id to the byte before the CRC.
Bytes withCRC(Bytes section) {
    uint32_t c = QKZ_CRC32::crc(section.data(), int64_t(section.size()));
    // Most significant byte first, so c = 0x9EA66496 is appended as 9E A6 64 96. In this order a
    // CRC run over the section and its CRC together comes to 0, which the packet tests use as
    // their check.
    for (int i = 3; i >= 0; --i) section.push_back(uint8_t(c >> (8 * i)));
    return section;
}

// The error and warning stacks outlive a test, so both are emptied before and after each one;
// otherwise counts and lastError() would pick up records of another test.
class PSITest : public ::testing::Test {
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

TEST_F(PSITest, GoldenPATPacketAndItsContinuityCounter) {
    QKZ_PAT pat(5);
    pat.init(5, 1);
    pat.addProgram(0, 0x10);
    pat.addProgram(1, 0x100);
    {
        uint8_t none[1];
        QKZ_MemWtBS w(none, 1);
        // The refused write must not use up a counter value either: the golden packet below still
        // has counter 0 in its fourth byte.
        EXPECT_EQ(pat.writePacket(w), 0) << "not valid: nothing written";
    }
    pat.setValid(true);
    // The length byte 0x11 is 4 * 2 + 9 for the two programs. Each entry is the program number and
    // then the PID under three set bits, so PID 0x100 becomes E1 00.
    Bytes expected = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x11, 0x00, 0x01, 0xC1, 0x00, 0x00,
                      0x00, 0x00, 0xE0, 0x10, 0x00, 0x01, 0xE1, 0x00, 0x9E, 0xA6, 0x64, 0x96};
    expected.resize(188, 0xFF);
    Bytes first = writePAT(pat);
    EXPECT_EQ(first, expected);
    // The first packet took counter 0. Sixteen more cover the wrap of the four-bit counter: n = 15
    // gives 0x1F and n = 16 is back at 0x10.
    for (int n = 1; n <= 16; ++n) {
        Bytes p = writePAT(pat);
        ASSERT_EQ(p.size(), 188u);
        EXPECT_EQ(p[3], 0x10 | (n % 16)) << "packet " << n;
    }
    // The section starts at offset 5, behind the 4-byte packet header and the pointer_field. Its
    // size is the 3 bytes up to and including section_length plus the 0x11 bytes that length
    // counts, CRC included.
    EXPECT_EQ(QKZ_CRC32::crc(first.data() + 5, 3 + 0x11), 0u);
}

TEST_F(PSITest, PMTPacketsAndTheirLengths) {
    QKZ_PMT pmt(5);
    pmt.init(1, 0x100, 5);
    pmt.addStream(2, 0x100, 0xE0);
    pmt.addStream(3, 0x101, 0xC0);
    pmt.setValid(true);
    Bytes p = writePMT(pmt, 0x1000);
    ASSERT_EQ(p.size(), 188u);
    // The second byte joins the unit-start bit 0x40 with the upper PID bits: 0x1000 >> 8 is 0x10,
    // giving 0x50.
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 5), (Bytes{0x47, 0x50, 0x00, 0x10, 0x00}));
    EXPECT_EQ(p[5], 0x02);
    // 9 fixed bytes after the length field, 5 for each of the two streams without descriptors, and
    // 4 of CRC: 9 + 10 + 4 = 23.
    EXPECT_EQ(p[7], 23) << "section_length";
    EXPECT_EQ(QKZ_CRC32::crc(p.data() + 5, 3 + 23), 0u);
    // The section ends at 5 + 3 + 23 = 31, which leaves 188 - 31 = 157 bytes of padding.
    EXPECT_EQ(Bytes(p.begin() + 31, p.end()), Bytes(157, 0xFF));

    // Format 7: 204 bytes, the last 16 zero.
    QKZ_PMT wide(7);
    wide.init(1, 0x100, 7);
    wide.addStream(2, 0x100, -1);
    wide.setValid(true);
    Bytes w = writePMT(wide, 0x20);
    ASSERT_EQ(w.size(), 204u);
    EXPECT_EQ(Bytes(w.begin() + 188, w.end()), Bytes(16, 0x00));
    QKZ_PAT widePat(7);
    widePat.addProgram(1, 0x20);
    widePat.setValid(true);
    EXPECT_EQ(writePAT(widePat).size(), 204u);
}

TEST_F(PSITest, SectionTooLongForOnePacketWritesNothing) {
    QKZ_PAT pat(5);
    for (int i = 0; i < 43; ++i) pat.addProgram(i + 1, 0x100 + i);  // 4 * 43 + 9 = 181
    pat.setValid(true);
    Bytes out(204, 0xAA);
    QKZ_MemWtBS w(out.data(), uint32_t(out.size()));
    EXPECT_EQ(pat.writePacket(w), 0);
    EXPECT_EQ(w.bytesWritten(), 0u);
    // A counter that moved without a packet being sent would look like a lost packet to a
    // receiver.
    EXPECT_EQ(pat.continuityCounter, 0);
    QKZ_ErrorRecord r = lastError();
    EXPECT_EQ(r.message, "PSI section too long for one transport packet.");
    EXPECT_EQ(r.detail, "section_length 181");
    EXPECT_EQ(r.className, "PAT");
    EXPECT_EQ(r.operation, "writePacket");

    QKZ_PAT fits(5);
    // After the 4-byte header, the pointer_field and the 3 bytes through section_length, 180 of
    // the 188 bytes are left. Entries add 4 bytes each, so 177 is the longest PAT section that
    // fits.
    for (int i = 0; i < 42; ++i) fits.addProgram(i + 1, 0x100 + i);  // 177
    fits.setValid(true);
    EXPECT_EQ(writePAT(fits).size(), 188u);
}

TEST_F(PSITest, WrittenTablesReadBack) {
    QKZ_PMT pmt(5);
    pmt.init(7, 0x1FF, 5);
    const uint8_t reg[4] = {'A', 'C', '-', '3'};
    pmt.descriptors.push_back(std::make_unique<QKZ_Descriptor>(0x05, reg, 4));
    pmt.addStream(2, 0x100, 0xE0);
    pmt.addStream(0x81, 0x102, 0xBD);
    pmt.streams[1]->descriptors.push_back(std::make_unique<QKZ_Descriptor>(0x6A, reg, 1));
    pmt.setValid(true);
    Bytes p = writePMT(pmt, 0x30);
    QKZ_PMT back(5);
    // Dropping the 4-byte transport header leaves the pointer_field first, as the reader expects
    // at a unit start. The 0xFF padding behind the section stays in the input and must do no harm.
    ASSERT_EQ(readPMT(back, Bytes(p.begin() + 4, p.end())), 0);
    EXPECT_TRUE(back.isValid);
    EXPECT_EQ(back.getProgramNumber(), 7);
    EXPECT_EQ(back.getPCRPid(), 0x1FF);
    ASSERT_EQ(back.descriptors.size(), 1u);
    EXPECT_EQ(back.descriptors[0]->tag, 5);
    EXPECT_EQ(std::string(back.descriptors[0]->data.get(), back.descriptors[0]->data.get() + 4), "AC-3");
    ASSERT_EQ(back.getStreamCount(), 2);
    EXPECT_EQ(back.getStreamType(1), 0x81);
    EXPECT_EQ(back.getStreamPID(1), 0x102);
    EXPECT_EQ(back.getStreamId(1), -1) << "the stream id is not part of the section";
    ASSERT_EQ(back.streams[1]->descriptors.size(), 1u);
    EXPECT_EQ(back.streams[1]->descriptors[0]->tag, 0x6A);
    // With two streams, index 2 is the first one past the end. The getters answer -1 there, and
    // setStreamId has to tolerate the same indexes.
    for (int i : {-1, 2, 100}) {
        EXPECT_EQ(back.getStreamType(i), -1);
        EXPECT_EQ(back.getStreamPID(i), -1);
        EXPECT_EQ(back.getStreamId(i), -1);
        back.setStreamId(i, 5);
    }
    back.setStreamId(0, 0xE1);
    EXPECT_EQ(back.getStreamId(0), 0xE1);

    QKZ_PAT pat(5);
    pat.addProgram(0, 0x10);
    pat.addProgram(3, 0x30);
    pat.setValid(true);
    Bytes q = writePAT(pat);
    QKZ_PAT patBack(5);
    ASSERT_EQ(readPAT(patBack, Bytes(q.begin() + 4, q.end())), 0);
    EXPECT_EQ(patBack.getProgramCount(), 2);
    EXPECT_EQ(patBack.getProgramNumber(1), 3);
    EXPECT_EQ(patBack.getProgramPID(1), 0x30);
    for (int i : {-1, 2}) {
        EXPECT_EQ(patBack.getProgramNumber(i), -1);
        EXPECT_EQ(patBack.getProgramPID(i), -1);
    }
}

TEST_F(PSITest, ReadingFailuresAndSectionsNotYetCurrent) {
    const Bytes body = {0x00, 0x00, 0xE0, 0x10, 0x00, 0x01, 0xE1, 0x00};
    // Only the version byte varies. Its lowest bit is current_next_indicator and the five bits
    // above it are the version: 0xC0 is version 0, not yet current, and 0xC3 is version 1,
    // current.
    auto section = [&](int versionByte) {
        Bytes s = {0x00, 0xB0, 0x11, 0x00, 0x09, uint8_t(versionByte), 0x00, 0x00};
        s.insert(s.end(), body.begin(), body.end());
        return withCRC(s);
    };
    const Bytes next = section(0xC0), current = section(0xC3);

    struct Case {
        const char* name;
        Bytes data;
        bool pusi;
        int result;
        std::string detail;
    };
    // The reader has to pass over the first section and go on to the second; the version 1
    // expected below proves which one was taken.
    Bytes both = {0x00};
    both.insert(both.end(), next.begin(), next.end());
    both.insert(both.end(), current.begin(), current.end());
    Bytes onlyNext = {0x00};
    onlyNext.insert(onlyNext.end(), next.begin(), next.end());
    Bytes pointer3 = {0x03, 0x11, 0x22, 0x33};
    pointer3.insert(pointer3.end(), current.begin(), current.end());
    Bytes noPointer(current);  // a continuation packet: the first byte is the table_id
    // The pointer_field is byte 0, so the wrong table_id is reported at position 1.
    Bytes badId = {0x00, 0x42, 0xB0};
    Bytes cut = {0x00};
    cut.insert(cut.end(), current.begin(), current.begin() + 12);
    // Of the 14 bytes, 5 are fixed fields and 4 the CRC, leaving 5 for entries: one whole entry
    // and a single byte of the next.
    Bytes crossing = {0x00, 0x00, 0xB0, 0x0E};  // section_length 14: an entry would overlap the CRC
    crossing.insert(crossing.end(), current.begin() + 3, current.end());
    const Case cases[] = {
        {"cni 0 then 1", both, true, 0, ""},
        {"pointer_field 3", pointer3, true, 0, ""},
        {"no payload-unit start", noPointer, false, 0, ""},
        {"only cni 0", onlyNext, true, -1, "Canot find valid PAT"},
        {"empty", {}, true, -1, "Can't read PAT, no data for stream PID 0"},
        {"bad table id", badId, true, -1, "Bad table id @ 1"},
        {"cut in the section", cut, true, -1, "Canot find valid PAT"},
        {"entry crossing the CRC", crossing, true, -1, "Canot find valid PAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qkzErrors().truncate(0);
        QKZ_PAT pat(5);
        ASSERT_EQ(readPAT(pat, c.data, c.pusi), c.result);
        EXPECT_EQ(pat.isValid, c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(pat.transportStreamId, 9);
            EXPECT_EQ(pat.version, 1);
            EXPECT_EQ(pat.getProgramPID(1), 0x100);
            EXPECT_EQ(qkzErrors().size(), 0);
        } else {
            ASSERT_EQ(qkzErrors().size(), 1);
            QKZ_ErrorRecord r = lastError();
            EXPECT_EQ(r.message, "Broken MPEG.");
            EXPECT_EQ(r.detail, c.detail);
            EXPECT_EQ(r.className, "PAT");
            EXPECT_EQ(r.operation, "readHeader");
            EXPECT_EQ(r.line, 0);
        }
    }
}

TEST_F(PSITest, PMTDescriptorLoopsStayInsideTheSection) {
    // program_info_length 4, but the descriptor claims 10 bytes.
    Bytes s = {0x02, 0xB0, 0x16, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x04, 0x05, 0x0A, 'A', 'B',
               0x02, 0xE1, 0x00, 0xF0, 0x00};
    // The CRC is computed over the damaged section, so a checksum mismatch cannot be what makes
    // this read fail.
    Bytes bad = {0x00};
    Bytes sec = withCRC(s);
    bad.insert(bad.end(), sec.begin(), sec.end());
    QKZ_PMT pmt(5);
    EXPECT_EQ(readPMT(pmt, bad), -1);
    EXPECT_EQ(lastError().detail, "Cannot find valid PMT.");
    EXPECT_EQ(pmt.getStreamCount(), 0);

    qkzErrors().truncate(0);
    // Two data bytes plus the tag and length bytes make 4, exactly program_info_length. The change
    // alters the section, so its CRC is computed again.
    s[13] = 0x02;  // now the descriptor fits
    sec = withCRC(s);
    Bytes good = {0x00};
    good.insert(good.end(), sec.begin(), sec.end());
    // The same object is used after its failed read: a failure must not keep a later good section
    // from being taken.
    ASSERT_EQ(readPMT(pmt, good), 0);
    EXPECT_EQ(pmt.getStreamCount(), 1);
    EXPECT_EQ(pmt.getStreamPID(0), 0x100);

    qkzErrors().truncate(0);
    // The table was valid a moment ago; a read without data must clear isValid, or the old
    // contents would pass for a fresh result. The PID in the message is hexadecimal without a
    // prefix.
    EXPECT_EQ(readPMT(pmt, {}, 0x1000), -1);
    EXPECT_EQ(lastError().detail, "Can't locate packet for PMT stream, PID 1000");
    EXPECT_FALSE(pmt.isValid);
}

TEST_F(PSITest, TablesOfAnFfmpegTransportStream) {
    std::string path = vantro::test::fixturePath("ts.ts");
    QKZ_FileFiller filler(path, 65536);
    {
        // Each table gets its own reader, since a reader delivers the payload of the one PID it
        // was given; the filler is shared between them.
        QKZ_TSRdBS bs(&filler, 0, -1, 5);
        QKZ_PAT pat(5);
        ASSERT_EQ(pat.readHeader(bs), 0);
        ASSERT_EQ(pat.getProgramCount(), 1);
        EXPECT_EQ(pat.getProgramNumber(0), 1);
        EXPECT_EQ(pat.getProgramPID(0), 0x1000);
    }
    {
        QKZ_TSRdBS bs(&filler, 0x1000, -1, 5);
        QKZ_PMT pmt(5);
        ASSERT_EQ(pmt.readHeader(bs), 0);
        EXPECT_EQ(pmt.getPCRPid(), 0x100);
        ASSERT_EQ(pmt.getStreamCount(), 2);
        EXPECT_EQ(pmt.getStreamType(0), 2);
        EXPECT_EQ(pmt.getStreamType(1), 3);
    }
    {
        // The SDT on PID 0x11 read as a PAT.
        QKZ_TSRdBS bs(&filler, 0x11, -1, 5);
        QKZ_PAT pat(5);
        EXPECT_EQ(pat.readHeader(bs), -1);
        // An SDT has table_id 0x42 where a PAT needs 0x00, so the first section is refused. The
        // reported position depends on where that packet lies in the stream, so it comes from a
        // fixture made for this stream.
        std::string at = vantro::test::readFixtureLines("ts.sdt_table_id.txt").at(0);
        EXPECT_EQ(lastError().detail, "Bad table id @ " + at);
    }
}

}  // namespace
