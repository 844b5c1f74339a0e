// Elementary-stream reader: chunks, positioning and identity with the file.
#include "decode/mpeg/systems/pkt_support.h"

#include <numeric>

using namespace vantro::test;

// No id is passed (-1), so the stream id follows from the format: video for the first file, audio
// for the second. With no packet headers to strip, the output must equal the file byte for byte.
TEST(RawRd, ElementaryStreamReadsAsItself) {
    std::unique_ptr<Reader> r(openFile(fixturePath("v_pal.m2v"), Kind::Raw, -1, QKZ_SF_VIDEO_ES));
    EXPECT_EQ(r->bs->streamId(), QKZ_STREAM_VIDEO);
    EXPECT_FALSE(r->bs->isProgramStream());
    EXPECT_TRUE(readAll(*r->bs) == readFixture("v_pal.m2v"));
    std::unique_ptr<Reader> a(openFile(fixturePath("a48.mp2"), Kind::Raw, -1, QKZ_SF_AUDIO_ES));
    EXPECT_EQ(a->bs->streamId(), QKZ_STREAM_AUDIO);
    EXPECT_EQ(a->bs->getFirstPTS(0).ticks, 0);
    EXPECT_EQ(a->bs->getLastPTS(0).ticks, 0);
}

TEST(RawRd, ChunksOf8192AndSeek2ToAChunk) {
    std::vector<uint8_t> bytes(20000);
    // The fill wraps at 256, so byte i holds i mod 256: bytes[8292] is 100 and bytes[19000] is 56.
    std::iota(bytes.begin(), bytes.end(), 0);
    Reader r(new MemFiller(bytes, "mem:chunks"), Kind::Raw, 0x33, QKZ_SF_VIDEO_ES);
    EXPECT_EQ(r.bs->streamId(), 0x33);
    auto fills = walk(*r.bs);
    ASSERT_EQ(fills.size(), 3u);
    EXPECT_EQ(fills[0].size, 8192);
    EXPECT_EQ(fills[1].size, 8192);
    // What is left after two full chunks: 20000 - 2 * 8192 = 3616.
    EXPECT_EQ(fills[2].size, 3616);
    EXPECT_EQ(fills[2].start, 16384);
    EXPECT_EQ(fills[1].header, 0);
    EXPECT_FALSE(fills[1].stamped);

    // The offset pairs a chunk start with a byte inside it, so the next read gives file byte 8192
    // + 100 = 8292.
    ASSERT_EQ(r.bs->seek2(QKZ_Offset(8192, 100)), 0);
    EXPECT_EQ(r.bs->getByte(), bytes[8292]);
    // seek outside the window starts a chunk at the offset itself.
    ASSERT_EQ(r.bs->seek(int64_t(19000)), 0);
    EXPECT_EQ(r.bs->getOffset(), QKZ_Offset(19000, 0));
    EXPECT_EQ(r.bs->getByte(), bytes[19000]);
    // Starts at 5 to show that the call overwrites it with 0.
    QKZ_TimeStamp pts(5);
    EXPECT_EQ(r.bs->findPacketBackward(12345, pts), 12345);
    EXPECT_EQ(pts.ticks, 0);
}

TEST(RawRd, SmallBufferGivesSmallerChunks) {
    MemFiller filler(std::vector<uint8_t>(5000, 7), "mem:small");
    struct Small : QKZ_RdBS {
        // A buffer of 1016 bytes must give chunks of 1000, far below the 8192 seen above.
        Small() : QKZ_RdBS(16 + 1000) {}
        int fillBuffer() override { return 0; }
    } small;
    QKZ_RawRd rd(small, filler, QKZ_SF_AUDIO_ES, -1);
    EXPECT_EQ(rd.chunkSize(), 1000);
    EXPECT_EQ(rd.fillPESBuffer(), 1000);
}
