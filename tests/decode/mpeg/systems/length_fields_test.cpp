// Program and transport streams with one length field changed by a small or a large amount
// (made by the wrecked.sh recipe, listed in wr_len.facts): every payload byte that the damage
// did not touch still comes out of each stream, and each reader that meets the damaged place
// leaves exactly one "Broken MPEG." warning for it.
#include "decode/mpeg/systems/TSRd.h"
#include "pkt_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace vantro::test;

namespace {

struct Damage {
    std::string file;
    int id;          // stream id of the damaged packet; 0 when it is of neither stream
    size_t offset;   // its payload in the clean elementary stream
    size_t length;
};

std::vector<Damage> damages() {
    std::vector<Damage> out;
    for (const std::string& line : readFixtureLines("wr_len.facts")) {
        std::istringstream in(line);
        Damage d;
        in >> d.file >> d.id >> d.offset >> d.length;
        out.push_back(d);
    }
    return out;
}

int brokenWarnings() {
    int n = 0;
    for (const auto& r : qkzWarnings().threadStack()) n += r.message == "Broken MPEG.";
    return n;
}

std::vector<uint8_t> readPS(const std::string& file, int id) {
    std::unique_ptr<Reader> r(openFile(fixturePath(file), Kind::PS, id, QKZ_SF_MPEG2));
    return readAll(*r->bs);
}

std::vector<uint8_t> readTS(const std::string& file, int pid, int id) {
    QKZ_FileFiller filler(fixturePath(file), 65536);
    QKZ_PktRdBS bs(&filler, nullptr);
    QKZ_TSRd rd(bs, filler, pid, id, QKZ_SF_TS188);
    bs.setRd(&rd);
    bs.rewind();
    std::vector<uint8_t> out = readAll(bs);
    bs.setRd(nullptr);
    return out;
}

// got holds clean outside [offset, offset + length) and no more bytes than clean.
::testing::AssertionResult untouchedBytesComeOut(const std::vector<uint8_t>& got, const std::vector<uint8_t>& clean,
                                                 size_t offset, size_t length) {
    if (got.size() > clean.size())
        return ::testing::AssertionFailure() << got.size() << " bytes, more than the clean " << clean.size();
    if (!std::equal(clean.begin(), clean.begin() + long(offset), got.begin()))
        return ::testing::AssertionFailure() << "bytes before the damaged packet differ";
    const size_t tail = clean.size() - offset - length;
    if (got.size() < offset + tail || !std::equal(clean.end() - long(tail), clean.end(), got.end() - long(tail)))
        return ::testing::AssertionFailure() << "bytes after the damaged packet differ (" << got.size() << " of "
                                             << clean.size() << ")";
    return ::testing::AssertionSuccess();
}

TEST(LengthFields, UntouchedBytesComeOutWithOneWarningPerDamagedPlace) {
    const std::vector<uint8_t> video = readFixture("v_pal.m2v");
    const std::vector<uint8_t> audio = readFixture("a48.mp2");
    const std::vector<Damage> cases = damages();
    ASSERT_GE(cases.size(), 15u);
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.file);
        const bool ts = d.file.size() > 3 && d.file.compare(d.file.size() - 3, 3, ".ts") == 0;
        for (int id : {0xE0, 0xC0}) {
            SCOPED_TRACE(id);
            qkzErrors().truncate(0);
            qkzWarnings().truncate(0);
            const std::vector<uint8_t>& clean = id == 0xE0 ? video : audio;
            const std::vector<uint8_t> got = ts ? readTS(d.file, id == 0xE0 ? 0x100 : 0x101, id) : readPS(d.file, id);
            if (d.id == id) {
                EXPECT_TRUE(untouchedBytesComeOut(got, clean, d.offset, d.length));
            } else {
                EXPECT_TRUE(got == clean) << got.size() << " of " << clean.size() << " bytes";
            }
            EXPECT_TRUE(qkzErrors().empty());
            // The transport-stream reader takes the payload by transport packets and never
            // uses PES_packet_length: nothing of its output depends on the field.
            EXPECT_EQ(brokenWarnings(), ts ? 0 : 1);
        }
    }
    qkzWarnings().truncate(0);
}

}  // namespace
