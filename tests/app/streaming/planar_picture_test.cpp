// Decoded pictures as the streaming encoders take them (I420): the visible area out of coded
// planes, 4:2:2 and 4:4:4 chroma averaged down, and refusals that leave the buffer alone.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/streaming/PlanarPicture.h"
#include "decode/image/YbrImage.h"

namespace {

// A picture whose every byte tells its plane, row and column.
std::unique_ptr<QKZ_YbrImage> numbered(int w, int h, int codedW, int codedH, int chroma) {
    auto p = std::make_unique<QKZ_YbrImage>(w, h, codedW, codedH, chroma);
    for (int r = 0; r < codedH; ++r)
        for (int c = 0; c < codedW; ++c) p->yPlane[r * codedW + c] = uint8_t(r * 16 + c);
    for (int r = 0; r < p->chromaHeight(); ++r)
        for (int c = 0; c < p->chromaWidth(); ++c) {
            p->cbPlane[r * p->chromaWidth() + c] = uint8_t(100 + r * 8 + c);
            p->crPlane[r * p->chromaWidth() + c] = uint8_t(200 - r * 8 - c);
        }
    return p;
}

TEST(PlanarPicture, VisibleAreaOutOfCodedPlanes) {
    auto p = numbered(6, 4, 16, 16, QKZ_CHROMA_420);
    std::vector<uint8_t> out(6 * 4 * 3 / 2);
    ASSERT_TRUE(qkz_stream::copyToI420(*p, 6, 4, out.data()));
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 6; ++c) EXPECT_EQ(out[size_t(r * 6 + c)], r * 16 + c);
    const uint8_t* cb = out.data() + 24;
    const uint8_t* cr = cb + 6;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(cb[r * 3 + c], 100 + r * 8 + c);
            EXPECT_EQ(cr[r * 3 + c], 200 - r * 8 - c);
        }
}

TEST(PlanarPicture, OtherChromaFormatsAveragedDown) {
    {
        auto p = numbered(4, 4, 4, 4, QKZ_CHROMA_422);  // chroma 2 x 4
        std::vector<uint8_t> out(24);
        ASSERT_TRUE(qkz_stream::copyToI420(*p, 4, 4, out.data()));
        // Rows 2r and 2r + 1 of a column: 100 + 16r + c and 100 + 16r + 8 + c, rounded mean.
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.begin() + 20), (std::vector<uint8_t>{104, 105, 120, 121}));
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 20, out.end()), (std::vector<uint8_t>{196, 195, 180, 179}));
    }
    {
        auto p = numbered(4, 2, 4, 2, QKZ_CHROMA_444);  // chroma 4 x 2
        std::vector<uint8_t> out(12);
        ASSERT_TRUE(qkz_stream::copyToI420(*p, 4, 2, out.data()));
        // 2 x 2 blocks: (100 + 101 + 108 + 109 + 2) / 4 = 105, then 107.
        EXPECT_EQ(out[8], 105);
        EXPECT_EQ(out[9], 107);
        EXPECT_EQ(out[10], 196);
        EXPECT_EQ(out[11], 194);
    }
}

TEST(PlanarPicture, RefusalsLeaveTheBufferAlone) {
    auto p = numbered(6, 4, 16, 16, QKZ_CHROMA_420);
    std::vector<uint8_t> out(8 * 6 * 3 / 2, 7);
    EXPECT_FALSE(qkz_stream::copyToI420(*p, 8, 4, out.data()));  // wider than the picture
    EXPECT_FALSE(qkz_stream::copyToI420(*p, 5, 4, out.data()));  // an odd side
    for (uint8_t b : out) ASSERT_EQ(b, 7);
    qkz_stream::blackI420(out.data(), 4, 2);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 12),
              (std::vector<uint8_t>{16, 16, 16, 16, 16, 16, 16, 16, 128, 128, 128, 128}));
    EXPECT_TRUE(qkz_stream::planarSize(2, 2));
    EXPECT_FALSE(qkz_stream::planarSize(720, 575));
}

}  // namespace
