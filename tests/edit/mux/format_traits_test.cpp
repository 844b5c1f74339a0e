// The systems-format table decides which packetizer an output gets and refuses every code it has
// no row for; a packetizer handed a code of another layer refuses its warm-up instead of writing
// some other format's packs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decode/mpeg/systems/SystemsFormat.h"
#include "edit/mux/ESPacketizers.h"
#include "edit/mux/PSPacketizer.h"
#include "edit/mux/PacketizerFactory.h"
#include "edit/mux/TSPacketizer.h"
#include "kernel/ErrorStack.h"
#include "mux_doubles.h"
#include "program_mux_support.h"
#include "support/TempDir.h"

namespace {

using namespace vantro::test;

enum class Kind { AO, VO, PS, TS };

Kind kindOf(const QKZ_Packetizer& p) {
    if (dynamic_cast<const QKZ_PSPacketizer*>(&p)) return Kind::PS;
    if (dynamic_cast<const QKZ_TSPacketizer*>(&p)) return Kind::TS;
    if (dynamic_cast<const QKZ_VOPacketizer*>(&p)) return Kind::VO;
    return Kind::AO;
}

TEST(FormatTraits, EveryOutputCodeGetsThePacketizerOfItsLayer) {
    struct Row {
        QKZ_SystemsFormat code;
        Kind kind;
    };
    for (const Row& row : {Row{QKZ_SF_AUDIO_ES, Kind::AO}, Row{QKZ_SF_VIDEO_ES, Kind::VO}, Row{QKZ_SF_MPEG1, Kind::PS},
                           Row{QKZ_SF_MPEG2, Kind::PS}, Row{QKZ_SF_TS188, Kind::TS}, Row{QKZ_SF_VCD, Kind::PS},
                           Row{QKZ_SF_TS204, Kind::TS}, Row{QKZ_SF_VOB, Kind::PS}}) {
        SCOPED_TRACE(row.code);
        QKZ_ErrorMark mark;
        std::unique_ptr<QKZ_Packetizer> p = createPacketizer(row.code, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(kindOf(*p), row.kind);
        EXPECT_EQ(p->format, row.code);
        EXPECT_FALSE(mark.failed());
        EXPECT_TRUE(qkz_sf::isOutputFormat(row.code));
    }
}

TEST(FormatTraits, CodesWithoutARowAreRefusedWithARecord) {
    for (QKZ_SystemsFormat code : {QKZ_SF_NONE, QKZ_SystemsFormat(9), QKZ_SystemsFormat(-1), QKZ_SystemsFormat(255)}) {
        SCOPED_TRACE(code);
        QKZ_ErrorMark mark;
        EXPECT_EQ(createPacketizer(code, nullptr), nullptr);
        ASSERT_TRUE(mark.failed());
        const auto stack = qkzErrors().threadStack();
        EXPECT_EQ(stack.back().message, "Can't generate output format " + std::to_string(code) + ".");
        EXPECT_EQ(stack.back().className, "PacketizerFactory");
        mark.discard();
        EXPECT_FALSE(qkz_sf::isOutputFormat(code));
        EXPECT_STREQ(qkz_sf::traits(code).name, "UNKNOWN");
    }
}

// The sizes the table states are the ones the writers use.
TEST(FormatTraits, PacketAndSectorSizesAgreeWithTheWriters) {
    EXPECT_EQ(qkz_sf::transportPacketSize(QKZ_SF_TS188), QKZ_TSPacket::kPacketSize);
    EXPECT_EQ(qkz_sf::transportPacketSize(QKZ_SF_TS204), QKZ_TSPacket::kPacketSize + QKZ_TSPacket::kParitySize);
    EXPECT_EQ(qkz_sf::traits(QKZ_SF_VCD).sectorSize, QKZ_PSPacket::kVCDSectorSize);
    EXPECT_EQ(qkz_sf::traits(QKZ_SF_VOB).sectorSize, 2048);
}

// A program-stream packetizer made by hand for a transport code writes nothing.
TEST(FormatTraits, ProgramPacketizerRefusesACodeOfAnotherLayer) {
    TempDir dir("otherlayer");
    for (QKZ_SystemsFormat code : {QKZ_SF_TS188, QKZ_SF_VIDEO_ES, QKZ_SystemsFormat(9)}) {
        SCOPED_TRACE(code);
        auto make = [](int32_t format, QKZ_RawWtBS* out) -> std::unique_ptr<QKZ_Packetizer> {
            return std::make_unique<QKZ_PSPacketizer>(format, out);
        };
        MuxSettings s;
        s.videoBitRate = 6000000;
        QKZ_ErrorMark mark;
        const QKZ_VidSegSrcHndle video(new FakeVideoSrc(std::vector<int32_t>(5, 20000)));
        const MuxRunResult r = muxToFile(dir / "out", code, video, audioHandle(fakeAudio(false, 20, 576, 2160.0, 1 << 30)),
                                         s, make);
        EXPECT_FALSE(r.ok);
        ASSERT_TRUE(mark.failed());
        const auto stack = qkzErrors().threadStack();
        EXPECT_EQ(stack.back().message, "Can't generate output format " + std::to_string(code) + ".");
        mark.discard();
    }
}

}  // namespace
