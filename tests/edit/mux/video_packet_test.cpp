// The multiplexers over plain video packets, with no video source behind them: the headers staged
// in a packet go out in front of its picture, a GOP header begins the GOP and moves the output
// clock on by the packet's lost places, and every picture is taken whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "decode/mpeg/video/PictureCodes.h"
#include "edit/mux/PacketizerFactory.h"
#include "edit/segment/Packetizer.h"
#include "edit/segment/VideoPacket.h"
#include "kernel/RawBS.h"
#include "support/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A picture of `size` bytes: its start code, then `fill`.
Bytes picture(int32_t size, uint8_t fill) {
    Bytes b(size_t(size), fill);
    b[0] = 0;
    b[1] = 0;
    b[2] = 1;
    b[3] = 0;
    return b;
}

bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(VideoPacketMux, StagedHeadersGoInFrontAndTheGOPMovesTheClock) {
    const Bytes sequence = {0x00, 0x00, 0x01, 0xB3, 0x16, 0x01, 0x20, 0x13, 0x01, 0xD4, 0xC0, 0x00};
    const Bytes gop = {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x40};
    const std::vector<Bytes> pictures = {picture(3000, 0x11), picture(2000, 0x22), picture(2500, 0x33)};
    struct Row {
        int32_t format;
        const char* name;
    };
    for (const Row& row : {Row{2, "video only"}, Row{4, "program stream"}, Row{5, "transport stream"}}) {
        SCOPED_TRACE(row.name);
        vantro::test::TempDir dir("video_packet");
        auto out = std::make_unique<QKZ_RawWtBS>(dir / "out");
        std::unique_ptr<QKZ_Packetizer> p = createPacketizer(row.format, out.get());
        p->videoBitRate = 6000000;
        p->frameRate = 25.0f;
        QKZ_AudSegSrcHndle noSound;
        PrvSegSrcHndle noData;
        int64_t clockBefore = 0;
        for (size_t k = 0; k < pictures.size(); ++k) {
            QKZ_VideoPacket packet;
            packet.data = pictures[k].data();
            packet.size = int32_t(pictures[k].size());
            packet.codingType = k == 0 ? QKZ_PICTURE_I : QKZ_PICTURE_P;
            packet.temporalReference = int32_t(k);
            packet.vbvDelay = 0xFFFF;
            packet.unitTicks = 3600.0;
            packet.stamp = int64_t(k) * 3600;
            packet.warmUp.vbvBytes = 229376;
            if (k == 0) {
                packet.headers = sequence;
                packet.headers.insert(packet.headers.end(), gop.begin(), gop.end());
                packet.sequenceHeaderBytes = int32_t(sequence.size());
                packet.gopHeaderBytes = int32_t(gop.size());
                packet.lostPlaceTicks = 7200;  // two places lost in front of this GOP
            }
            bool videoTaken = false, audioTaken = true, privateTaken = true;
            for (int calls = 0; !videoTaken && calls < 1000; ++calls) {
                ASSERT_GE(p->packetize(&packet, &noSound, &noData, &videoTaken, &audioTaken, &privateTaken), 0);
                if (k == 0 && calls == 0) clockBefore = p->videoStart - p->lostPlaceTicks;
            }
            ASSERT_TRUE(videoTaken) << "picture " << k;
        }
        EXPECT_EQ(p->lostPlaceTicks, 7200);
        EXPECT_EQ(p->videoStart - clockBefore, 7200) << "the GOP moved the clock by its lost places";
        EXPECT_EQ(p->gopPictureBase, 0);
        EXPECT_EQ(p->videoUnits, 3);
        EXPECT_EQ(p->videoESBytes, int64_t(sequence.size() + gop.size() + 3000 + 2000 + 2500));
        p->writeEndCode(0);
        p->finish();
        p.reset();
        out.reset();
        std::ifstream in(dir / "out", std::ios::binary);
        const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Bytes front = sequence;
        front.insert(front.end(), gop.begin(), gop.end());
        front.insert(front.end(), pictures[0].begin(), pictures[0].begin() + 16);
        if (row.format == 2) {
            EXPECT_TRUE(std::equal(front.begin(), front.end(), written.begin())) << "the headers open the stream";
        } else {
            // In a multiplex the headers lead the picture's first payload.
            EXPECT_TRUE(contains(written, Bytes(front.begin(), front.begin() + 20)));
        }
    }
}

}  // namespace
