// The DC-image probe: sizes, DC values, motion-compensated values, the cache and its pins, and
// the pictures it must refuse, on hand-made macroblock records; then its images and prediction
// counts against ffmpeg's own decode of the cut stream.
#include "FakeSources.h"
#include "app/scd/MpegAnalyzer.h"
#include "app/scd/Probe.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

using namespace vantro::test;
using namespace vantro::test::scd;

TEST(Probe, SizesFollowTheSequence) {
    struct Case {
        int width, height;
        bool progressive;
        int columns, rows, values;
    };
    const Case kCases[] = {
        {720, 576, false, 45, 36, 6480},
        {720, 480, false, 45, 30, 5400},
        {1920, 1080, false, 120, 68, 240 * 136},
        {1920, 1080, true, 120, 68, 240 * 136},
        {352, 288, true, 22, 18, 44 * 36},
        {704, 482, true, 44, 31, 88 * 62},
    };
    for (const Case& c : kCases) {
        QKZ_Probe probe(nullptr, c.width, c.height, c.progressive);
        EXPECT_EQ(probe.macroblockColumns, c.columns) << c.width << "x" << c.height;
        EXPECT_EQ(probe.macroblockRows, c.rows) << c.width << "x" << c.height;
        EXPECT_EQ(probe.blockCount, c.values) << c.width << "x" << c.height;
        ASSERT_NE(probe.getCache(), nullptr);
        EXPECT_EQ(probe.getCache()->getEntrySize(), c.values);
    }
    QKZ_Probe none(nullptr);
    EXPECT_FALSE(none.hasSizes());
    EXPECT_EQ(none.getFrame(0), nullptr);
}

// A 32x32 stream: 2x2 macroblocks, 4x4 blocks.
class ProbeRecords : public ::testing::Test {
protected:
    void SetUp() override {
        decoder = FakeDecoder::make();
        probe = std::make_unique<QKZ_Probe>(decoder.get(), 32, 32, true);
        // I picture at 0: block (r, c) = 16 x (4r + c) + 16.
        HandPicture& i = decoder->add(0, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_I));
        for (int m = 0; m < 4; ++m) {
            const int r = 2 * (m / 2), c = 2 * (m % 2);
            auto dc = [&](int rr, int cc) { return 8 * (16 * (4 * (r + rr) + c + cc) + 16); };
            i.intra(m, dc(0, 0), dc(0, 1), dc(1, 0), dc(1, 1));
        }
    }
    static int reference(int r, int c) { return 16 * (4 * r + c) + 16; }

    std::unique_ptr<FakeDecoder> decoder;
    std::unique_ptr<QKZ_Probe> probe;
};

TEST_F(ProbeRecords, IntraValuesAreRoundedBlockMeans) {
    HandPicture& p = decoder->add(5, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_I));
    p.intra(0, 1024, -4, 1027, 1028);
    p.intra(1, 0, 0, 0, 0);
    p.mb(1).blockCoded[2] = 0;
    p.mb(1).blocks[2].coefficients[0] = 800;  // not coded: not taken
    const int32_t* image = probe->getFrame(5);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image[0], 128);
    EXPECT_EQ(image[1], 0);
    EXPECT_EQ(image[4], 128);  // (1027 + 4) >> 3
    EXPECT_EQ(image[5], 129);  // (1028 + 4) >> 3
    EXPECT_EQ(image[4 + 2], 0);
    const int32_t* base = probe->getFrame(0);
    ASSERT_NE(base, nullptr);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(base[r * 4 + c], reference(r, c));
}

TEST_F(ProbeRecords, PredictedValuesFollowTheVectors) {
    // P picture at 3 from frame 0; macroblock 0 (column 0, row 0) carries the vector.
    struct Case {
        const char* what;
        int vx, vy;
        bool fullPel;
        int residualDc;
        std::vector<int> expected;  // the four values of macroblock 0
    };
    const Case kCases[] = {
        {"zero vector copies", 0, 0, false, 0, {reference(0, 0), reference(0, 1), reference(1, 0), reference(1, 1)}},
        {"16 half samples shift one block", 16, 0, false, 0,
         {reference(0, 1), reference(0, 2), reference(1, 1), reference(1, 2)}},
        {"full-pel vectors are doubled", 8, 0, true, 0,
         {reference(0, 1), reference(0, 2), reference(1, 1), reference(1, 2)}},
        {"8 half samples average neighbours", 8, 0, false, 0,
         {(reference(0, 0) * 128 + reference(0, 1) * 128 + 128) >> 8, (reference(0, 1) * 128 + reference(0, 2) * 128 + 128) >> 8,
          (reference(1, 0) * 128 + reference(1, 1) * 128 + 128) >> 8, (reference(1, 1) * 128 + reference(1, 2) * 128 + 128) >> 8}},
        {"residual DC is added", 0, 16, false, 40, {reference(1, 0) + 5, reference(1, 1) + 5, reference(2, 0) + 5, reference(2, 1) + 5}},
        {"an area leaving the image adds only the residual", -2, 0, false, 40, {5, 5, 5, 5}},
    };
    int frame = 3;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        HandPicture& p = decoder->add(frame, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_P, 0));
        p.picture.full_pel_forward_vector = c.fullPel;
        p.predicted(0, kMBForward | (c.residualDc ? uint32_t(kMBPattern) : 0u), c.vx, c.vy);
        for (int b = 0; b < 4 && c.residualDc; ++b) {
            p.mb(0).blocks[b].coefficients[0] = static_cast<int16_t>(c.residualDc);
            p.mb(0).blockCoded[b] = 1;
        }
        for (int m = 1; m < 4; ++m) p.mb(m).skipped = 1;
        const int32_t* image = probe->getFrame(frame);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ((std::vector<int>{image[0], image[1], image[4], image[5]}), c.expected);
        // Skipped macroblocks copy the reference.
        EXPECT_EQ(image[15], reference(3, 3));
        ++frame;
    }
    // The last block column pointing right: only the residual.
    HandPicture& p = decoder->add(40, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_P, 0));
    p.predicted(1, kMBForward, 2, 0);
    const int32_t* image = probe->getFrame(40);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image[2], 0);
    EXPECT_EQ(image[3], 0);
}

TEST_F(ProbeRecords, VectorsOfEitherSignWeighTheNeighboursOnBothAxes) {
    // Macroblock 3 (column 1, row 1) carries the vector: its 2x2 group moves by floor(v / 16)
    // blocks with the remainder as the weight of the next block, on each axis.
    auto weighted = [](int vx, int vy, int i, int j) {
        const int bx = 2 + (vx >= 0 ? vx / 16 : -((-vx + 15) / 16)), fx = vx - 16 * (bx - 2);
        const int by = 2 + (vy >= 0 ? vy / 16 : -((-vy + 15) / 16)), fy = vy - 16 * (by - 2);
        const int x = bx + i, y = by + j;
        if (fx == 0 && fy == 0) return reference(y, x);
        int sum = reference(y, x) * (16 - fx) * (16 - fy) + (fy ? reference(y + 1, x) * (16 - fx) * fy : 0);
        if (fx) sum += reference(y, x + 1) * fx * (16 - fy) + (fy ? reference(y + 1, x + 1) * fx * fy : 0);
        return (sum + 128) >> 8;
    };
    struct Case {
        int vx, vy;
    };
    const Case kCases[] = {
        {-16, 0}, {-8, 0}, {-16, -8}, {-5, -3}, {-32, -32}, {-1, -17}, {-9, -16},
    };
    int frame = 50;
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "vector " << c.vx << "," << c.vy);
        HandPicture& p = decoder->add(frame, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_P, 0));
        p.predicted(3, kMBForward, c.vx, c.vy);
        for (int m = 0; m < 3; ++m) p.mb(m).skipped = 1;
        const int32_t* image = probe->getFrame(frame);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ((std::vector<int>{image[10], image[11], image[14], image[15]}),
                  (std::vector<int>{weighted(c.vx, c.vy, 0, 0), weighted(c.vx, c.vy, 1, 0), weighted(c.vx, c.vy, 0, 1),
                                    weighted(c.vx, c.vy, 1, 1)}));
        ++frame;
    }
}

TEST_F(ProbeRecords, BidirectionalValuesAreHalvedSums) {
    HandPicture& p1 = decoder->add(3, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_I));
    for (int m = 0; m < 4; ++m) p1.intra(m, 8 * 201, 8 * 201, 8 * 201, 8 * 201);
    HandPicture& b = decoder->add(1, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_B, 0, 3));
    b.predicted(0, kMBForward | kMBBackward);
    b.predicted(1, kMBBackward);
    b.predicted(2, 0);  // neither: both references, as the bidirectional case
    b.predicted(3, kMBForward);
    const int32_t* image = probe->getFrame(1);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image[0], (reference(0, 0) + 201 + 1) >> 1);
    EXPECT_EQ(image[2], 201);
    EXPECT_EQ(image[8], (reference(2, 0) + 201 + 1) >> 1);
    EXPECT_EQ(image[10], reference(2, 2));
    int32_t fwd = -1, bwd = -1;
    probe->countPredictions(1, fwd, bwd);
    EXPECT_EQ(fwd, 2);
    EXPECT_EQ(bwd, 2);
}

TEST_F(ProbeRecords, PredictionCountsLeaveSkippedPMacroblocksOut) {
    HandPicture& p = decoder->add(3, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_P, 0));
    p.predicted(0, kMBForward);
    p.predicted(1, kMBForward);
    p.mb(1).skipped = 1;  // a skipped P macroblock has no macroblock_type
    p.predicted(2, kMBIntra);
    HandPicture& b = decoder->add(1, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_B, 0, 3));
    b.predicted(0, kMBBackward);
    b.predicted(1, kMBBackward);
    b.mb(1).skipped = 1;  // carries its predecessor's direction
    int32_t fwd = -1, bwd = -1;
    probe->countPredictions(3, fwd, bwd);
    EXPECT_EQ(fwd, 1);
    EXPECT_EQ(bwd, 0);
    probe->countPredictions(1, fwd, bwd);
    EXPECT_EQ(fwd, 0);
    EXPECT_EQ(bwd, 2);
    probe->countPredictions(0, fwd, bwd);
    EXPECT_EQ(fwd + bwd, 0);
    probe->countPredictions(99, fwd, bwd);
    EXPECT_EQ(fwd + bwd, 0);
    qkzErrors().truncate(0);
}

// The decoder recycles a picture when asked for another: the probe reads the header first,
// builds the references, and only then asks for the picture's data.
TEST_F(ProbeRecords, ThePicturesHeaderIsReadBeforeItsReferencesAreBuilt) {
    decoder->add(3, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_P, 0));
    decoder->add(6, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_P, 3));
    decoder->add(4, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_B, 3, 6));
    const int32_t* image = probe->getFrame(4);
    ASSERT_NE(image, nullptr);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(image[r * 4 + c], reference(r, c));
    // Asked again, the cache answers without the decoder.
    const int calls = decoder->calls;
    EXPECT_EQ(probe->getFrame(4), image);
    EXPECT_EQ(decoder->calls, calls);
}

TEST_F(ProbeRecords, PicturesThatCannotBeMappedGiveNoImage) {
    decoder->add(1, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_I, -1, -1, QKZ_STRUCTURE_TOP_FIELD));
    decoder->add(2, std::make_unique<HandPicture>(48, 32, QKZ_PICTURE_I));   // a size change
    decoder->add(3, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_P, 1));  // reference is a field
    decoder->add(4, std::make_unique<HandPicture>(32, 32, QKZ_PICTURE_D));
    QKZ_ProbeCache& cache = *probe->getCache();
    ASSERT_NE(probe->getFrame(0), nullptr);
    std::vector<int> keys;
    for (int i = 0; i < cache.getCapacity(); ++i) keys.push_back(cache.keyAt(i));
    for (int f : {1, 2, 3, 4, 77}) EXPECT_EQ(probe->getFrame(f), nullptr) << f;
    qkzErrors().truncate(0);
    for (int i = 0; i < cache.getCapacity(); ++i) EXPECT_EQ(cache.keyAt(i), keys[static_cast<size_t>(i)]);
    // The wider picture is still counted over its own macroblocks.
    HandPicture& wide = *decoder->pictures[2];
    wide.type = QKZ_PICTURE_P;
    for (int m = 0; m < 6; ++m) wide.predicted(m, kMBForward);
    int32_t fwd = 0, bwd = 0;
    probe->countPredictions(2, fwd, bwd);
    EXPECT_EQ(fwd, 6);
    // A black test on such a frame is never black.
    EXPECT_FALSE(QKZ_MpegAnalyzer::isBlackImage(probe->getFrame(0), probe->blockCount, 0.0f));
}

TEST(ProbeCache, RingEvictionSkipsPinnedEntries) {
    QKZ_ProbeCache cache(4, 3);
    EXPECT_EQ(cache.find(1), nullptr);
    int32_t* a = cache.allocate(10);  // entry 1
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cache.getCursor(), 1);
    a[0] = 5;
    cache.pinCurrent();
    int32_t* b = cache.allocate(11);  // entry 2
    cache.pinCurrent();
    int32_t* c = cache.allocate(12);  // entry 0
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cache.getCursor(), 0);
    cache.pin(12);
    EXPECT_EQ(cache.allocate(13), nullptr);  // all pinned
    cache.popPin();                          // entry 2 free again
    int32_t* d = cache.allocate(13);
    EXPECT_EQ(d, b);
    EXPECT_EQ(cache.find(11), nullptr);
    EXPECT_EQ(cache.find(10), a);
    EXPECT_EQ(a[0], 5);
    EXPECT_EQ(cache.getCursor(), 1);
    cache.unpin(12);
    cache.unpin(12);  // never below zero
    EXPECT_EQ(cache.pinCountAt(0), 0);
    for (int i = 0; i < 10; ++i) cache.popPin();  // an empty pin stack is fine
    EXPECT_EQ(cache.pinCountAt(1), 0);

    // A lookup of an older image does not make the next fill evict the newest one: entries are
    // refilled in the order they were filled.
    QKZ_ProbeCache ring(4, 4);
    for (int f = 0; f < 4; ++f) ring.allocate(f);
    ASSERT_NE(ring.find(0), nullptr);
    ring.allocate(4);  // replaces 0, the oldest
    EXPECT_EQ(ring.find(0), nullptr);
    for (int f = 1; f <= 4; ++f) EXPECT_NE(ring.find(f), nullptr) << f;
}

namespace {

// ffmpeg's decode of the first frames of a stream: Y planes, display order.
std::vector<std::vector<uint8_t>> ffmpegLuma(const std::string& path, int width, int height, int frames) {
    const std::string command = "ffmpeg -nostdin -v error -threads 1 -i '" + path + "' -frames:v " +
                                std::to_string(frames) + " -f rawvideo -pix_fmt yuv420p -";
    std::vector<std::vector<uint8_t>> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    const size_t luma = size_t(width) * height, frameBytes = luma * 3 / 2;
    std::vector<uint8_t> buffer(frameBytes);
    while (std::fread(buffer.data(), 1, frameBytes, pipe) == frameBytes) out.emplace_back(buffer.begin(), buffer.begin() + luma);
    ::pclose(pipe);
    return out;
}

}  // namespace

// DC images against the means of ffmpeg's decoded 8x8 blocks: intra pictures within 1 for
// nearly every block, predicted pictures of a still stretch within 2.
TEST(ProbeAgainstFfmpeg, DcImagesMatchDecodedBlockMeans) {
    const std::string path = fixturePath("scd_cuts_b2.m2v");
    constexpr int kWidth = 720, kHeight = 576, kFrames = 72;
    const auto planes = ffmpegLuma(path, kWidth, kHeight, kFrames);
    ASSERT_EQ(planes.size(), size_t(kFrames));
    QKZ_MpegAnalyzer analyzer(path);
    ASSERT_TRUE(analyzer.isValid());
    QKZ_VidBSDecoder* decoder = analyzer.getInfo()->decoder.get();
    QKZ_Probe probe(decoder);
    ASSERT_EQ(probe.blockCount, 6480);
    int intraPictures = 0;
    for (int f = 0; f < kFrames; ++f) {
        const QKZ_Picture* p = decoder->getPicture(f, true);
        ASSERT_NE(p, nullptr);
        const int type = p->picture_coding_type;
        const bool still = f >= 45 && f <= 71;
        if (type != QKZ_PICTURE_I && !still) continue;
        const int32_t* image = probe.getFrame(f);
        ASSERT_NE(image, nullptr) << f;
        const int tolerance = type == QKZ_PICTURE_I ? 1 : 2;
        int within = 0;
        for (int r = 0; r < 72; ++r) {
            for (int c = 0; c < 90; ++c) {
                int sum = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) sum += planes[size_t(f)][size_t((r * 8 + y) * kWidth + c * 8 + x)];
                const int mean = (sum + 32) / 64;
                within += std::abs(mean - image[r * 90 + c]) <= tolerance ? 1 : 0;
            }
        }
        EXPECT_GE(within, 6480 * 99 / 100) << "frame " << f << " type " << type;
        intraPictures += type == QKZ_PICTURE_I ? 1 : 0;
    }
    EXPECT_GE(intraPictures, 6);
}

// Prediction counts of every B picture against ffmpeg's own macroblock types ('>' forward,
// '<' backward, 'X' both, 'S' skipped with its left neighbour's directions).
TEST(ProbeAgainstFfmpeg, PredictionCountsMatchTheMacroblockTypes) {
    const std::string path = fixturePath("scd_cuts_b2.m2v");
    constexpr int kPictures = 80;
    const std::string command = "ffmpeg -nostdin -v debug -threads 1 -debug mb_type -i '" + path + "' -frames:v " +
                                std::to_string(kPictures) + " -f null - 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Per picture: its type letter and its forward and backward counts.
    struct Counts {
        char type;
        int forward, backward, rows;
    };
    std::vector<Counts> coded;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string s(line);
        const size_t at = s.find("New frame, type: ");
        if (at != std::string::npos) {
            coded.push_back({s[at + 17], 0, 0, 0});
            continue;
        }
        if (coded.empty() || coded.back().rows >= 36) continue;
        const size_t close = s.find("] ");
        if (close == std::string::npos || s.find("mpeg2video") == std::string::npos) continue;
        const std::string row = s.substr(close + 2);
        if (row.size() < 45 * 3) continue;
        char previous = ' ';
        for (int m = 0; m < 45; ++m) {
            char c = row[size_t(m) * 3];
            if (c == 'S') c = previous;
            if (c == '>' || c == 'X') ++coded.back().forward;
            if (c == '<' || c == 'X') ++coded.back().backward;
            previous = c;
        }
        ++coded.back().rows;
    }
    ::pclose(pipe);
    ASSERT_GE(coded.size(), size_t(60));

    QKZ_MpegAnalyzer analyzer(path);
    ASSERT_TRUE(analyzer.isValid());
    QKZ_VidBSDecoder* decoder = analyzer.getInfo()->decoder.get();
    QKZ_Probe probe(decoder);
    int compared = 0;
    // ffmpeg prints each picture's grid as it outputs it: in display order.
    for (size_t k = 0; k < coded.size(); ++k) {
        if (coded[k].type != 'B' || coded[k].rows != 36) continue;
        const int frame = static_cast<int>(k);
        ASSERT_EQ(decoder->getPicture(frame, true)->picture_coding_type, QKZ_PICTURE_B) << frame;
        int32_t forward = 0, backward = 0;
        probe.countPredictions(frame, forward, backward);
        EXPECT_EQ(forward, coded[k].forward) << "frame " << frame;
        EXPECT_EQ(backward, coded[k].backward) << "frame " << frame;
        ++compared;
    }
    EXPECT_GE(compared, 40);
}
