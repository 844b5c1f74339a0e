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

// What each output code's packetizer writes has the shape its row states: transport packets of
// the row's size, each starting on the sync byte (and, at 204 bytes, the parity after the 188);
// packs in sectors of the row's size where it fixes one, each starting on a pack header of the
// row's syntax (MPEG-1's '0010' or MPEG-2's '01' after 00 00 01 BA). A short stream of each
// from the test sources, read back byte by byte.
TEST(FormatTraits, TheWrittenBytesHaveTheRowsShape) {
    TempDir dir("shape");
    auto make = [](int32_t format, QKZ_RawWtBS* out) { return createPacketizer(format, out); };
    for (QKZ_SystemsFormat code : {QKZ_SF_MPEG1, QKZ_SF_MPEG2, QKZ_SF_TS188, QKZ_SF_VCD, QKZ_SF_TS204, QKZ_SF_VOB}) {
        const QKZ_SystemsFormatTraits& row = qkz_sf::traits(code);
        SCOPED_TRACE(row.name);
        MuxSettings s;
        s.videoBitRate = 1150000;
        if (row.dvdPacks) s.audioStreamId = 0xBD;  // its sound goes as a private stream 1 substream
        const auto video = fakeVideo(25, 4000);
        const std::string path = dir / ("out" + std::to_string(code));
        const MuxRunResult r =
            muxToFile(path, code, video, audioHandle(fakeAudio(false, 40, 576, 2160.0, 1 << 30)), s, make);
        ASSERT_TRUE(r.ok);
        const Bytes out = readFile(path);
        ASSERT_GT(out.size(), 8000u);
        if (row.layer == QKZ_SystemsLayer::TRANSPORT) {
            const size_t size = size_t(row.packetSize);
            EXPECT_EQ(size, qkz_sf::transportPacketSize(code));
            EXPECT_EQ(out.size() % size, 0u);
            for (size_t at = 0; at < out.size(); at += size) ASSERT_EQ(out[at], 0x47) << at;
            continue;
        }
        ASSERT_EQ(row.layer, QKZ_SystemsLayer::PROGRAM);
        std::vector<size_t> packs;
        for (size_t at = 0; at + 4 < out.size(); ++at)
            if (out[at] == 0 && out[at + 1] == 0 && out[at + 2] == 1 && out[at + 3] == 0xBA) packs.push_back(at);
        ASSERT_GE(packs.size(), 3u);
        EXPECT_EQ(packs[0], 0u);
        for (size_t at : packs) ASSERT_EQ(row.mpegVersion == 2 ? out[at + 4] >> 6 : out[at + 4] >> 4, row.mpegVersion == 2 ? 1 : 2) << at;
        if (row.sectorSize > 0) {
            const size_t size = size_t(row.sectorSize);
            for (size_t k = 0; k < packs.size(); ++k) ASSERT_EQ(packs[k], k * size) << k;
            EXPECT_GE(out.size(), packs.size() * size);
            EXPECT_LE(out.size(), packs.size() * size + 4);  // and at most the end code
        }
    }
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
        const auto video = fakeVideo(5, 20000);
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
