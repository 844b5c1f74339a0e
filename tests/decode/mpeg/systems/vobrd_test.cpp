// VOB reader: substreams of private stream 1, video, and the records for bad input.
#include "decode/mpeg/systems/pkt_support.h"

using namespace vantro::test;

namespace {

std::vector<uint8_t> readVob(const std::string& fixture, int streamId, int substream) {
    std::unique_ptr<Reader> r(openFile(fixturePath(fixture), Kind::VOB, streamId, substream));
    return readAll(*r->bs);
}

}  // namespace

TEST(VOBRd, SubstreamsAndVideoEqualTheirSources) {
    const auto a = readFixture("a48.ac3");
    const auto b = readFixture("b48.ac3");
    EXPECT_TRUE(readVob("two.vob", 0xBD, 0x80) == a);
    EXPECT_TRUE(readVob("two.vob", 0xBD, 0x81) == b);
    // The AC-3 class selector takes the first AC-3 substream met: 0x81 comes first.
    EXPECT_TRUE(readVob("two.vob", 0xBD, QKZ_SUBSTREAM_AC3) == b);
    EXPECT_TRUE(readVob("two.vob", 0xE0, 0) == readFixture("v_pal.m2v"));
    // mplex's DVD stream with navigation packs, against ffmpeg's extraction of the same.
    EXPECT_TRUE(readVob("dvd.vob", 0xE0, 0) == readFixture("dvd.ref.m2v"));
    EXPECT_TRUE(readVob("dvd.vob", 0xBD, QKZ_SUBSTREAM_AC3) == readFixture("dvd.ref.ac3"));
    EXPECT_TRUE(qkzErrors().empty());
    EXPECT_TRUE(qkzWarnings().empty());
}

TEST(VOBRd, SelectorBecomesTheSubstreamMetAndFormatFollowsTheStream) {
    std::unique_ptr<Reader> r(openFile(fixturePath("two.vob"), Kind::VOB, 0xBD, QKZ_SUBSTREAM_AC3));
    auto* vob = static_cast<QKZ_VOBRd*>(r->rd.get());
    EXPECT_EQ(vob->format(), QKZ_SF_VOB);
    r->bs->getByte();
    EXPECT_EQ(vob->substream(), 0x81);
    // The cursor stands after the 4-byte substream header: the AC-3 sync word.
    EXPECT_EQ(r->bs->headerLength(), 9 + r->bs->begin[8] + 4);
    std::unique_ptr<Reader> v(openFile(fixturePath("two.vob"), Kind::VOB, 0xE0, 0));
    EXPECT_EQ(v->rd->format(), QKZ_SF_MPEG2);
}

TEST(VOBRd, SubstreamHeadersByClass) {
    for (auto [sub, len] : {std::pair{0x20, 1}, std::pair{0x3F, 1}, std::pair{0x80, 4}, std::pair{0x8F, 4},
                            std::pair{0xA0, 7}, std::pair{0xA7, 7}}) {
        EXPECT_EQ(QKZ_VOBRd::substreamHeaderLength(sub), len) << sub;
    }
    // A hand-made VOB: an LPCM packet (7 header bytes), a sub-picture packet (1), and an
    // AC-3 packet shorter than its substream header (dropped).
    std::vector<uint8_t> s = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
    auto packet = [&s](std::vector<uint8_t> body) {
        const size_t length = body.size() + 3;  // MPEG-2 header bytes without optional fields
        s.insert(s.end(), {0, 0, 1, 0xBD, uint8_t(length >> 8), uint8_t(length), 0x81, 0x00, 0x00});
        s.insert(s.end(), body.begin(), body.end());
    };
    packet({0xA0, 1, 0, 4, 0x80, 0, 0, 'L', 'P'});
    packet({0x21, 'S', 'P'});
    packet({0x80, 1});
    packet({0xA0, 1, 0, 4, 0x80, 0, 0, 'C', 'M'});
    auto read = [&s](int sub) {
        Reader r(new MemFiller(s, "mem:vob-classes"), Kind::VOB, 0xBD, sub);
        auto got = readAll(*r.bs);
        return std::string(got.begin(), got.end());
    };
    EXPECT_EQ(read(QKZ_SUBSTREAM_LPCM), "LPCM");
    EXPECT_EQ(read(0x21), "SP");
    EXPECT_EQ(read(QKZ_SUBSTREAM_AC3), "");
}

TEST(VOBRd, MpegOnePacketsAreWarnedAboutAndNotRead) {
    qkzWarnings().truncate(0);
    EXPECT_TRUE(readVob("ps1.mpg", 0xE0, 0).empty());
    auto warnings = messages(qkzWarnings());
    // One warning per packet met, until the stack is full.
    ASSERT_EQ(warnings.size(), 20u);
    for (size_t i = 0; i < 19; ++i) EXPECT_EQ(warnings[i], "Found MPEG-1 packets in VOB stream.");
    EXPECT_EQ(qkzWarnings().threadStack().front().line, 0);
    qkzWarnings().truncate(0);
}

TEST(VOBRd, NoPacketOfTheStreamIsReported) {
    qkzErrors().truncate(0);
    std::unique_ptr<Reader> r(openFile(fixturePath("v_pal.m2v"), Kind::VOB, 0xE0, 0));
    auto stack = qkzErrors().threadStack();
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack[0].message, "Cannot locate VOB packets.");
    EXPECT_EQ(stack[0].className, "VOBRd");
    EXPECT_EQ(stack[0].operation, "VOBRd");
    EXPECT_EQ(stack[0].file, "VOBRd");
    EXPECT_TRUE(readAll(*r->bs).empty());
    qkzErrors().truncate(0);
}
