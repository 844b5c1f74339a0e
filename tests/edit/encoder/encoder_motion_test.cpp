// Motion estimation and the coding of predicted macroblocks: the block searches on synthetic
// planes, the vector and block codes bit by bit, and the modes and vectors of whole streams as
// our decoder's parser reads them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg/video/DecodeDriver.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Slice.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/pixel/CpuCaps.h"
#include "decode/pixel/Memory.h"
#include "edit/support/VbvWalk.h"
#include "encoder_support.h"

// Counting allocator: counts operator new while a test asks for it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<bool> gCountAllocations{false};
std::atomic<long> gAllocations{0};
}  // namespace

void* operator new(size_t n) {
    if (gCountAllocations.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    if (gCountAllocations.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

using namespace vantro::test;
using namespace vantro::test::enc;

namespace {

// --- Searches on synthetic planes -------------------------------------------------------------

struct Plane {
    int w, h;
    std::vector<uint8_t> px;
    uint8_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

Plane randomPlane(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    Plane p{w, h, std::vector<uint8_t>(size_t(w) * h)};
    for (auto& v : p.px) v = uint8_t(rng());
    return p;
}

// Wide correlation: random samples under three passes of a 19-sample box filter each way.
Plane smoothPlane(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<double> a(size_t(w) * h), b(a.size());
    for (double& v : a) v = double(rng() % 256);
    const int r = 9;
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double s = 0;
                int n = 0;
                for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx, ++n) s += a[size_t(y) * w + xx];
                b[size_t(y) * w + x] = s / n;
            }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double s = 0;
                int n = 0;
                for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy, ++n) s += b[size_t(yy) * w + x];
                a[size_t(y) * w + x] = s / n;
            }
    }
    double lo = 1e9, hi = -1e9;
    for (double v : a) lo = std::min(lo, v), hi = std::max(hi, v);
    Plane out{w, h, std::vector<uint8_t>(a.size())};
    for (size_t i = 0; i < a.size(); ++i) out.px[i] = uint8_t((a[i] - lo) / (hi - lo) * 255.0 + 0.5);
    return out;
}

// A block of 16 x 16 predicted from the plane at half-sample position (x2, y2) by MPEG's rules,
// placed into a copy of the plane at (i, j) (the current picture).
Plane currentWith(const Plane& ref, int i, int j, int x2, int y2) {
    Plane cur = ref;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int ax = (x2 >> 1) + x, ay = (y2 >> 1) + y;
            const int a = ref.at(ax, ay);
            const int b = (x2 & 1) ? ref.at(ax + 1, ay) : a;
            const int c = (y2 & 1) ? ref.at(ax, ay + 1) : a;
            const int d = (x2 & 1) && (y2 & 1) ? ref.at(ax + 1, ay + 1) : (x2 & 1) ? b : c;
            int v;
            if (!(x2 & 1) && !(y2 & 1)) v = a;
            else if (!(y2 & 1)) v = (a + b + 1) >> 1;
            else if (!(x2 & 1)) v = (a + c + 1) >> 1;
            else v = (a + b + c + d + 2) >> 2;
            cur.px[size_t(j + y) * cur.w + i + x] = uint8_t(v);
        }
    return cur;
}

using SearchFn = uint32_t (*)(const uint8_t*, const uint8_t*, const uint8_t*, int, int, int, int, int, int, int, int,
                              int&, int&, qkz_enc::SearchTrace*);

TEST(EncoderSearch, BothSearchesFindWholeAndHalfSampleShifts) {
    QKZ_KernelLevelOverride level(2);
    const int W = 160, H = 128, i = 64, j = 48;
    struct Shift {
        int dx2, dy2;  // relative half samples
    };
    // The full search on random texture, over its whole range.
    const Shift full[] = {{0, 0}, {8, 4}, {-12, 6}, {1, 0}, {0, -1}, {7, -9}, {-21, 13}, {30, -30}, {-3, -3}, {-31, 31}};
    // The logarithmic search follows the error downhill: a texture of wide correlation.
    const Shift logarithmic[] = {{0, 0}, {8, 0}, {0, -8}, {14, 10}, {-20, 6}, {1, 0}, {0, 1}, {-5, 0}, {6, -3}, {13, 13}, {-9, -11}};
    const Plane random = randomPlane(W, H, 11), smooth = smoothPlane(W, H, 7);
    for (bool fast : {false, true}) {
        const Plane& ref = fast ? smooth : random;
        const SearchFn search = fast ? qkz_enc::logarithmicSearch : qkz_enc::fullSearch;
        const Shift* begin = fast ? std::begin(logarithmic) : std::begin(full);
        const Shift* end = fast ? std::end(logarithmic) : std::end(full);
        for (const Shift* sh = begin; sh != end; ++sh) {
            const Plane cur = currentWith(ref, i, j, 2 * i + sh->dx2, 2 * j + sh->dy2);
            int x2 = -1, y2 = -1;
            const uint32_t d = search(ref.px.data(), ref.px.data(), cur.px.data() + j * W + i, W, i, j, 15, 15, 16, W, H,
                                      x2, y2, nullptr);
            SCOPED_TRACE(testing::Message() << (fast ? "logarithmic " : "full ") << sh->dx2 << "," << sh->dy2);
            EXPECT_EQ(x2 - 2 * i, sh->dx2);
            EXPECT_EQ(y2 - 2 * j, sh->dy2);
            // The SIMD measure averages a four-point position in two steps, so only there the
            // distance of the exact position may stay above 0.
            if (!(sh->dx2 & 1) || !(sh->dy2 & 1)) {
                EXPECT_EQ(d, 0u);
            }
        }
    }
}

TEST(EncoderSearch, StaticPlaneEdgesAndCollapsedWindows) {
    QKZ_KernelLevelOverride level(2);
    const Plane p = randomPlane(80, 64, 3);
    qkz_enc::SearchTrace trace;
    int x2 = -1, y2 = -1;
    // A static picture: distance 0 at ring 0, one position measured.
    EXPECT_EQ(qkz_enc::fullSearch(p.px.data(), p.px.data(), p.px.data() + 16 * 80 + 32, 80, 32, 16, 15, 15, 16, 80,
                                  64, x2, y2, &trace),
              0u);
    EXPECT_EQ(x2, 64);
    EXPECT_EQ(y2, 32);
    EXPECT_EQ(trace.positions, 1);

    // Windows clip at every edge: the best match lies outside the picture, the result inside.
    struct Edge {
        int i, j, dx, dy;
    };
    for (const Edge& e : {Edge{0, 24, -1, 0}, Edge{64, 24, 1, 0}, Edge{32, 0, 0, -1}, Edge{32, 48, 0, 1}}) {
        for (SearchFn search : {SearchFn(qkz_enc::fullSearch), SearchFn(qkz_enc::logarithmicSearch)}) {
            search(p.px.data(), p.px.data(), p.px.data() + e.j * 80 + e.i, 80, e.i, e.j, 15, 15, 16, 80, 64, x2, y2,
                   nullptr);
            EXPECT_GE(x2, 0);
            EXPECT_LE(x2, 2 * (80 - 16));
            EXPECT_GE(y2, 0);
            EXPECT_LE(y2, 2 * (64 - 16));
        }
    }
    // A plane of one block: the window collapses to one position, which both searches yield.
    const Plane one = randomPlane(16, 16, 4), other = randomPlane(16, 16, 5);
    for (SearchFn search : {SearchFn(qkz_enc::fullSearch), SearchFn(qkz_enc::logarithmicSearch)}) {
        x2 = y2 = -1;
        search(one.px.data(), one.px.data(), other.px.data(), 16, 0, 0, 15, 15, 16, 16, 16, x2, y2, nullptr);
        EXPECT_EQ(x2, 0);
        EXPECT_EQ(y2, 0);
    }
    // A 0..62 window starts the logarithmic search with half step 31.
    const Plane wide = randomPlane(78, 78, 6);
    trace = {};
    qkz_enc::logarithmicSearch(wide.px.data(), wide.px.data(), wide.px.data() + 31 * 78 + 31, 78, 31, 31, 31, 31, 16,
                               78, 78, x2, y2, &trace);
    EXPECT_EQ(trace.firstHalfStepX, 31);
    EXPECT_EQ(trace.firstHalfStepY, 31);
    EXPECT_LE(trace.positions, 9 * 6);  // at most nine points a step: 31, 16, 8, 4, 2, 1
}

// --- Vector and block codes -------------------------------------------------------------------

std::string bitsOf(const std::vector<uint8_t>& buf, const QKZ_WtBS& w) {
    const int64_t bytes = int64_t(w.tell());
    std::string s;
    for (int64_t i = 0; i < bytes * 8; ++i) s += ((buf[size_t(i / 8)] >> (7 - i % 8)) & 1) ? '1' : '0';
    for (int b = 7; b > w.bitPos; --b) s += ((w.curByte >> b) & 1) ? '1' : '0';  // the pending byte
    return s;
}

TEST(EncoderVectors, MotionCodesAndTheirWrap) {
    struct Row {
        int delta, fCode, wrapped, code, residual;
    };
    const Row rows[] = {
        {20, 1, -12, -12, 0}, {-17, 1, 15, 15, 0}, {15, 1, 15, 15, 0}, {-16, 1, -16, -16, 0},
        {3, 2, 3, 2, 0},      {-3, 2, -3, -2, 0},  {4, 2, 4, 2, 1},     {63, 3, 63, 16, 2},
        {64, 3, -64, -16, 3}, {0, 4, 0, 0, 0},
    };
    for (const Row& r : rows) {
        int code = 99, residual = 99, wrapped = 99;
        ASSERT_TRUE(qkz_enc::motionCodeOf(r.delta, r.fCode, code, residual, wrapped)) << r.delta;
        EXPECT_EQ(wrapped, r.wrapped) << r.delta;
        EXPECT_EQ(code, r.code) << r.delta;
        if (code) {
            EXPECT_EQ(residual, r.residual) << r.delta;
        }
        // The decoder's inverse gives the wrapped delta back.
        EXPECT_EQ(decodeMotionVectorComponent(1 << (r.fCode - 1), code, residual, 0), r.wrapped) << r.delta;
    }
    int code, residual, wrapped;
    EXPECT_FALSE(qkz_enc::motionCodeOf(48, 1, code, residual, wrapped));  // beyond one wrap
    std::vector<uint8_t> buf(64);
    QKZ_MemWtBS w(buf.data(), uint32_t(buf.size()));
    EXPECT_EQ(qkz_enc::writeMotionVector(w, 48, 1), -1);
    EXPECT_EQ(bitsOf(buf, w), "");
    EXPECT_EQ(qkz_enc::writeMotionVector(w, 20, 1), 11);
    EXPECT_EQ(bitsOf(buf, w), "00000100001");  // -12
}

TEST(EncoderVectors, FieldAndDualPrimeVectorsAndIncrements) {
    QKZ_VideoEncoder e(flatSource(32, 32, 1, 2, 128));
    QKZ_EncoderState& s = e.state();
    std::vector<uint8_t> buf(256);
    QKZ_MemWtBS w(buf.data(), uint32_t(buf.size()));
    s.out = &w;
    s.framePredFrameDct = 0;
    s.fCode[0][0] = s.fCode[0][1] = 2;
    // Field vectors: select bit, horizontal delta, then the vertical in field units.
    QKZ_EncMacroblock mb;
    mb.macroblockType = qkz_enc::kMbForward;
    mb.motionType = 1;
    mb.MV[0][0][0] = 6, mb.MV[0][0][1] = 10, mb.mvFieldSel[0][0] = 1;
    mb.MV[1][0][0] = 2, mb.MV[1][0][1] = -6, mb.mvFieldSel[1][0] = 0;
    s.PMV[0][0][0] = 4, s.PMV[0][0][1] = 6;
    s.PMV[1][0][0] = 4, s.PMV[1][0][1] = 10;
    ASSERT_TRUE(e.writeMotionVectors(mb, 0));
    // 1 | +2: 010 1 | (5 - 3) = 2: 010 1 | 0 | -2: 011 1 | (-3 - 5) = -8: 0000111 1
    EXPECT_EQ(bitsOf(buf, w), "1" "0101" "0101" "0" "0111" "00001111");
    EXPECT_EQ(s.PMV[0][0][1], 10);
    EXPECT_EQ(s.PMV[1][0][1], -6);

    // Dual prime: horizontal, dmvector, vertical (field units), dmvector; codes 0, 10, 11.
    w.rewind();
    std::memset(s.PMV, 0, sizeof s.PMV);
    mb = QKZ_EncMacroblock();
    mb.macroblockType = qkz_enc::kMbForward;
    mb.motionType = 3;
    mb.MV[0][0][0] = 3, mb.MV[0][0][1] = 4;
    mb.dmvector[0] = 1, mb.dmvector[1] = -1;
    ASSERT_TRUE(e.writeMotionVectors(mb, 0));
    EXPECT_EQ(bitsOf(buf, w), "00100" "10" "0101" "11");
    EXPECT_EQ(s.PMV[1][0][0], 3);
    EXPECT_EQ(s.PMV[1][0][1], 4);
    w.rewind();
    mb.dmvector[0] = 0, mb.dmvector[1] = 0;
    ASSERT_TRUE(e.writeMotionVectors(mb, 0));
    EXPECT_EQ(bitsOf(buf, w), "1" "0" "1" "0");

    // A vector beyond its f_code: the internal-error record, and the picture fails.
    w.rewind();
    const int errors = qkzErrors().size();
    s.fCode[0][0] = s.fCode[0][1] = 1;
    mb.motionType = 2;
    mb.MV[0][0][0] = 200;
    EXPECT_FALSE(e.writeMotionVectors(mb, 0));
    ASSERT_FALSE(qkzErrors().sizeAtMost(errors));
    EXPECT_EQ(qkzErrors().threadStack().back().message, "Internal error: motion vector out of range for its f_code.");
    EXPECT_TRUE(s.pictureFailed);
    qkzErrors().truncate(errors);

    // Address increments: 34 is one escape and the code for 1, 67 two escapes and the code for 1.
    for (auto [increment, bits] : {std::pair{34, "00000001000" "1"}, std::pair{67, "00000001000" "00000001000" "1"},
                                   std::pair{33, "00000011000"}}) {
        w.rewind();
        writeMBAddrIncrement(w, increment);
        EXPECT_EQ(bitsOf(buf, w), bits) << increment;
    }
}

TEST(EncoderVectors, NonIntraBlocksAndMpeg1Escapes) {
    QKZ_VideoEncoder e(flatSource(32, 32, 1, 2, 128));
    QKZ_EncoderState& s = e.state();
    std::vector<uint8_t> buf(256);
    QKZ_MemWtBS w(buf.data(), uint32_t(buf.size()));
    s.out = &w;
    alignas(64) int16_t block[64] = {};
    struct Row {
        bool mpeg1;
        int level;
        const char* bits;
    };
    const Row rows[] = {
        {false, 1, "10" "10"},                                       // first coefficient +1: short form, end of block
        {false, -1, "11" "10"},
        {true, 200, "000001" "000000" "00000000" "11001000" "10"},   // MPEG-1: 0 then the level
        {true, -200, "000001" "000000" "10000000" "00111000" "10"},  // MPEG-1: 128 then the level
        {false, 200, "000001" "000000" "000011001000" "10"},         // MPEG-2: 12 bits
    };
    for (const Row& r : rows) {
        w.rewind();
        s.mpeg1 = r.mpeg1;
        block[0] = int16_t(r.level);
        e.writeNonIntraBlock(block);
        EXPECT_EQ(bitsOf(buf, w), r.bits) << r.level;
    }
}

TEST(EncoderQuantisation, NonIntraQuantisersAndInverses) {
    alignas(64) int16_t in[64], out[64];
    uint8_t w16[64];
    std::memset(w16, 16, 64);
    struct Row {
        bool mpeg1;
        int x, q, level;
    };
    const Row rows[] = {
        {true, 7, 4, 1},  {true, 3, 4, 0},   {true, -7, 4, -1}, {true, 4000, 2, 255},
        {false, 7, 2, 3}, {false, 3, 2, 1},  {false, -9, 2, -4}, {false, 1, 2, 0},
        {false, 30000, 1, 2047}, {false, 0, 2, 0},
    };
    for (const Row& r : rows) {
        std::memset(in, 0, sizeof in);
        in[10] = int16_t(r.x);
        const bool any = qkz_enc::quantNonIntra(in, out, w16, r.q, r.mpeg1);
        EXPECT_EQ(out[10], r.level) << r.x << " q " << r.q;
        EXPECT_EQ(any, r.level != 0);
    }
    struct Inverse {
        bool mpeg1;
        int qf, q, value, last;  // value at position 10, then coefficient 63
    };
    const Inverse inverses[] = {
        {false, 1, 2, 3, 0},    // (3 * 16 * 2) >> 5 = 3: odd sum, no toggle
        {false, 2, 2, 5, 0},    // 5
        {false, 2, 4, 10, 1},   // 10: even sum, coefficient 63 toggled to 1
        {true, 2, 4, 9, 0},     // MPEG-1: 10 is even, goes to 9
        {true, -2, 4, -9, 0},
        {false, 0, 8, 0, 1},    // zero stays zero; the even sum 0 still toggles coefficient 63
    };
    for (const Inverse& r : inverses) {
        std::memset(in, 0, sizeof in);
        in[10] = int16_t(r.qf);
        qkz_enc::dequantNonIntra(in, out, w16, r.q, r.mpeg1);
        EXPECT_EQ(out[10], r.value) << r.qf << " q " << r.q;
        EXPECT_EQ(out[63], r.last) << r.qf << " q " << r.q;
    }
}

// The picture layer's non-intra quantiser (thresholds, then divisions of the survivors only)
// against the plain one, over every quantiser value, both matrices' kinds and random blocks.
TEST(EncoderQuantisation, MaskedNonIntraQuantiserEqualsThePlainOne) {
    std::mt19937 rng(8);
    alignas(64) int16_t in[64], plain[64], masked[64], thresholds[64];
    uint8_t w16[64];
    std::memset(w16, 16, 64);
    for (const uint8_t* matrix : {static_cast<const uint8_t*>(w16), kQkzDefaultIntraMatrix}) {
        for (int q = 1; q <= 112; ++q) {
            for (bool mpeg1 : {false, true}) {
                qkz_enc::nonIntraThresholds(matrix, q, mpeg1, thresholds);
                for (int round = 0; round < 100; ++round) {
                    const int spread = round % 2 ? 2047 : 3 * q;
                    for (int i = 0; i < 64; ++i) in[i] = int16_t(int(rng() % (2 * spread + 1)) - spread);
                    qkz_enc::quantNonIntra(in, plain, matrix, q, mpeg1);
                    const uint64_t mask = qkz_enc::quantNonIntraMasked(in, masked, matrix, q, mpeg1, thresholds);
                    ASSERT_EQ(std::memcmp(plain, masked, sizeof plain), 0) << "q " << q;
                    for (int i = 0; i < 64; ++i) ASSERT_EQ((mask >> i) & 1, uint64_t(plain[i] != 0)) << i;
                }
            }
        }
    }
}

// The skip rules on a picture of 4 x 2 macroblocks whose prediction equals the source (so no
// predicted macroblock has coded blocks): each row's records in, the skipped ones out.
TEST(EncoderSkips, PAndBMacroblocksOfOneRow) {
    QKZ_VideoEncoder e(flatSource(64, 32, 1, 3, 128));
    ASSERT_EQ(e.init(), 0);
    QKZ_EncoderState& s = e.state();
    std::vector<uint8_t> buf(1 << 16);
    struct Mb {
        int type;      // qkz_enc::kMb* directions or intra
        int mv[2][2];  // [forward/backward][horizontal/vertical]
    };
    struct Row {
        const char* name;
        int pictType;
        Mb mbs[4];
        int skipped[4];
        int typeAfter[4];  // the macroblock_type flags coded (or kept by a skipped one), pattern and quantiser aside
    };
    constexpr int F = qkz_enc::kMbForward, B = qkz_enc::kMbBackward, I = qkz_enc::kMbIntra;
    const Row rows[] = {
        // No motion compensation and no blocks: skipped mid-row, forward with a zero vector at the ends.
        {"P without motion", QKZ_PICTURE_P, {{0, {}}, {0, {}}, {0, {}}, {0, {}}}, {0, 1, 1, 0}, {F, 0, 0, F}},
        // A forward vector is coded, never skipped.
        {"P with a vector", QKZ_PICTURE_P, {{0, {}}, {F, {{2, 0}}}, {0, {}}, {0, {}}}, {0, 0, 1, 0}, {F, F, 0, F}},
        // Same flags and vectors equal to the predictors: skipped; other flags: coded.
        {"B same flags", QKZ_PICTURE_B, {{F, {{2, 0}}}, {F, {{2, 0}}}, {F | B, {{2, 0}, {0, 0}}}, {F | B, {{2, 0}, {0, 0}}}},
         {0, 1, 0, 0}, {F, F, F | B, F | B}},
        // Same flags but another vector: coded.
        {"B other vector", QKZ_PICTURE_B, {{B, {{0, 0}, {4, 2}}}, {B, {{0, 0}, {4, 0}}}, {B, {{0, 0}, {4, 0}}}, {B, {{0, 0}, {4, 0}}}},
         {0, 0, 1, 0}, {B, B, B, B}},
        // After an intra macroblock the predictors are 0, but the flags differ: never skipped.
        {"B after intra", QKZ_PICTURE_B, {{F, {{2, 0}}}, {I, {}}, {F, {{0, 0}}}, {F, {{0, 0}}}}, {0, 0, 0, 0}, {F, I, F, F}},
    };
    for (const Row& r : rows) {
        for (int c = 0; c < 3; ++c) {
            const size_t n = size_t(c == 0 ? s.width * s.height : s.chromaWidth * s.chromaHeight);
            for (QKZ_EncFrame* f : {&s.newSrc, &s.oldRef, &s.newRef, &s.auxSrc, &s.newRef}) std::memset(f->plane[c], 128, n);
        }
        QKZ_MemWtBS w(buf.data(), uint32_t(buf.size()));
        s.out = &w;
        s.bitBase = s.writerStart = 0;
        e.rcInitSequence();
        e.rcInitGOP(1, 1);
        s.pictType = r.pictType;
        s.curSrc = r.pictType == QKZ_PICTURE_B ? &s.auxSrc : &s.newSrc;
        s.curRef = r.pictType == QKZ_PICTURE_B ? &s.auxRef : &s.newRef;
        s.framePredFrameDct = 1;
        s.fCode[0][0] = s.fCode[0][1] = s.fCode[1][0] = s.fCode[1][1] = 2;
        s.pictureFailed = false;
        for (int k = 0; k < s.mbCount; ++k) {
            const Mb& m = r.mbs[k % 4];
            QKZ_EncMacroblock& mb = s.mbinfo[k];
            mb = QKZ_EncMacroblock();
            mb.macroblockType = m.type;
            for (int d = 0; d < 2; ++d)
                for (int c = 0; c < 2; ++c) mb.MV[0][d][c] = m.mv[d][c];
        }
        // The references are flat: every prediction is the source.
        e.predictPicture();
        e.writePicture();
        ASSERT_FALSE(s.pictureFailed) << r.name;
        for (int k = 0; k < s.mbCount; ++k) {
            const QKZ_EncMacroblock& mb = s.mbinfo[k];
            EXPECT_EQ(mb.skipped, r.skipped[k % 4]) << r.name << " macroblock " << k;
            EXPECT_EQ(mb.macroblockType & ~(qkz_enc::kMbPattern | qkz_enc::kMbQuant), r.typeAfter[k % 4])
                << r.name << " macroblock " << k;
            // The quantiser goes with coded blocks only.
            if (!mb.cbp) {
                EXPECT_FALSE(mb.macroblockType & qkz_enc::kMbQuant) << r.name << " macroblock " << k;
            }
        }
    }
}

// --- Modes and vectors of whole streams -----------------------------------------------------

struct ParsedMb {
    uint32_t type;
    int motionType, dct, skipped;
    int fieldSelect[4];
    int vectors[8];
    int dmv[2];
};
struct ParsedPicture {
    int type = 0, number = 0;
    int fCode[2][2] = {};
    std::vector<ParsedMb> mbs;
};

std::vector<ParsedPicture> parse(const Bytes& stream, int* mismatches = nullptr, const EncodedRun* run = nullptr) {
    std::vector<ParsedPicture> out;
    const Bytes ended = withEndCode(stream);
    EsDecoder decoder;
    int shown = 0;
    decoder.run(ended.data(), ended.size(), [&](const QKZ_YbrImage& img, const QKZ_Picture& p) {
        ParsedPicture pp;
        pp.type = p.picture_coding_type;
        pp.number = shown;
        for (int s = 0; s < 4; ++s) pp.fCode[s / 2][s % 2] = p.f[s];
        for (int k = 0; k < p.macroblockCount; ++k) {
            QKZ_Macroblock* m = const_cast<QKZ_Picture&>(p).getMacroblock(k);
            ParsedMb mb{m->type, m->motionType, m->dct_type, m->skipped, {m->fieldSelect[0], m->fieldSelect[1], m->fieldSelect[2], m->fieldSelect[3]}, {}, {m->dmvector[0], m->dmvector[1]}};
            std::memcpy(mb.vectors, m->vectors, sizeof mb.vectors);
            pp.mbs.push_back(mb);
        }
        if (run && mismatches) {
            Bytes got;
            appendVisible(img, got);
            if (got != run->recon[size_t(shown)]) ++*mismatches;
        }
        out.push_back(std::move(pp));
        ++shown;
    });
    return out;
}

constexpr int kFwd = 0, kBwd = 1;
inline int vx(const ParsedMb& m, int s) { return m.vectors[QKZ_Macroblock::vi(0, s, 0)]; }
inline int vy(const ParsedMb& m, int s) { return m.vectors[QKZ_Macroblock::vi(0, s, 1)]; }

Config mpeg2(double rate, int N, int M) {
    Config c;
    c.bitRate = rate;
    c.N = N;
    c.M = M;
    return c;
}

// The full search: it measures the zero vector first (ring 0). The logarithmic search starts at
// the middle of its window, which at the picture's edges is not the zero vector, and in the
// clip's flat areas stops at once on any position of distance 0.
TEST(EncoderModes, StillClipTakesNoMotion) {
    QKZ_KernelLevelOverride level(2);
    Config c = mpeg2(4e6, 12, 3);
    c.fastSearch = false;
    const EncodedRun run = encodeAll(rawSource(fixturePath("enc_still.yuv"), 720, 576, 1, 12), c);
    ASSERT_EQ(run.pictureBytes.size(), 12u);
    int mismatches = 0;
    const auto pics = parse(run.stream, &mismatches, &run);
    EXPECT_EQ(mismatches, 0);
    const int mbw = 45;
    int skipped = 0, pMbs = 0;
    for (const ParsedPicture& p : pics) {
        for (size_t k = 0; k < p.mbs.size(); ++k) {
            const ParsedMb& m = p.mbs[k];
            if (m.type & kMBIntra) continue;
            if (p.type == 2) {
                ++pMbs;
                EXPECT_EQ(vx(m, kFwd), 0);
                EXPECT_EQ(vy(m, kFwd), 0);
                skipped += m.skipped;
                // Forward with a zero vector and no blocks only where a skip is not allowed.
                if (!m.skipped && (m.type & kMBForward) && !(m.type & kMBPattern)) {
                    const int i = int(k) % mbw;
                    EXPECT_TRUE(i == 0 || i == mbw - 1) << "picture " << p.number << " macroblock " << k;
                }
            } else if (p.type == 3) {
                for (int s = 0; s < 2; ++s) {
                    if (!(m.type & (s ? kMBBackward : kMBForward))) continue;
                    // Field vectors hold their vertical part in frame units: twice the field's.
                    const int fieldUnits = m.motionType == kMotionField ? 2 : 1;
                    for (int r = 0; r < (fieldUnits == 2 ? 2 : 1); ++r) {
                        // An opposite-parity field is a different picture: in flat areas any
                        // of its positions may match.
                        if (fieldUnits == 2 && m.fieldSelect[2 * r + s] != r) continue;
                        EXPECT_LE(std::abs(m.vectors[QKZ_Macroblock::vi(r, s, 0)]), 1);
                        EXPECT_LE(std::abs(m.vectors[QKZ_Macroblock::vi(r, s, 1)]), fieldUnits);
                    }
                }
            }
        }
    }
    EXPECT_GT(pMbs, 0);
    EXPECT_GT(skipped, pMbs / 2);
}

// The share of interior macroblocks whose vectors equal the pan of (8, 4) half samples a frame.
double panShare(const std::vector<ParsedPicture>& pics, int mbw, int mbh, int only = 0) {
    std::vector<int> refs;
    for (const ParsedPicture& p : pics)
        if (p.type != 3) refs.push_back(p.number);
    int good = 0, all = 0;
    for (const ParsedPicture& p : pics) {
        if (p.type == 1 || (only && p.type != only)) continue;
        int before = -1, after = -1;
        for (int r : refs) {
            if (r < p.number) before = r;
            if (r > p.number && after < 0) after = r;
        }
        for (int j = 2; j < mbh - 2; ++j)
            for (int i = 2; i < mbw - 2; ++i) {
                const ParsedMb& m = p.mbs[size_t(j * mbw + i)];
                ++all;
                if (m.type & kMBIntra) continue;
                bool ok = m.type & (kMBForward | kMBBackward);
                if (m.type & kMBForward) ok = ok && vx(m, kFwd) == 8 * (p.number - before) && vy(m, kFwd) == 4 * (p.number - before);
                if (m.type & kMBBackward) ok = ok && vx(m, kBwd) == -8 * (after - p.number) && vy(m, kBwd) == -4 * (after - p.number);
                good += ok;
            }
    }
    return all ? double(good) / all : 0;
}

TEST(EncoderModes, PanClipVectorsEqualThePan) {
    QKZ_KernelLevelOverride level(2);
    for (bool fast : {false, true}) {
        Config c = mpeg2(6e6, 12, 3);
        c.fastSearch = fast;
        const EncodedRun run = encodeAll(rawSource(fixturePath("enc_pan.yuv"), 720, 576, 1, 13), c);
        ASSERT_EQ(run.pictureBytes.size(), 13u);
        const auto pics = parse(run.stream);
        const double share = panShare(pics, 45, 36);
        std::printf("[ pan ] %s search: %.1f %% of interior macroblocks carry the pan (P %.1f %%, B %.1f %%)\n",
                    fast ? "fast" : "full", 100 * share, 100 * panShare(pics, 45, 36, 2), 100 * panShare(pics, 45, 36, 3));
        // The nine-point search measures its first points half the window away (16 samples at
        // the P range of 31): on a texture correlated over a few samples, as this one, those
        // points see no slope toward the pan, and it finds the P pictures' 12-sample pan only by
        // luck. Its floor here is what it reaches, the full search's is the exact pan.
        if (fast) {
            EXPECT_GE(share, 0.30);
            EXPECT_GE(panShare(pics, 45, 36, 3), 0.40);
        } else {
            EXPECT_GE(share, 0.95);
        }
    }
}

struct ModeCounts {
    int field = 0, fieldDct = 0, dualPrime = 0, frame = 0, predicted = 0;
};
ModeCounts countModes(const std::vector<ParsedPicture>& pics) {
    ModeCounts c;
    for (const ParsedPicture& p : pics)
        for (const ParsedMb& m : p.mbs) {
            if (p.type == 1 || (m.type & kMBIntra) || m.skipped) continue;
            ++c.predicted;
            if (m.type & (kMBForward | kMBBackward)) {
                c.field += m.motionType == kMotionField;
                c.dualPrime += m.motionType == kMotionDualPrime;
                c.frame += m.motionType == kMotionFrame;
            }
            c.fieldDct += (m.type & kMBPattern) && m.dct;
        }
    return c;
}

TEST(EncoderModes, InterlacedFieldModesAndDualPrime) {
    QKZ_KernelLevelOverride level(2);
    const EncodedRun m3 = encodeAll(rawSource(fixturePath("enc_sd_i.yuv"), 720, 576, 1, 10), mpeg2(6e6, 12, 3));
    int mismatches = 0;
    ModeCounts c = countModes(parse(m3.stream, &mismatches, &m3));
    std::printf("[ interlaced M=3 ] %d predicted: %d field, %d frame, %d field DCT\n", c.predicted, c.field, c.frame,
                c.fieldDct);
    EXPECT_GT(c.field, 0);
    EXPECT_GT(c.fieldDct, 0);
    EXPECT_EQ(c.dualPrime, 0);
    EXPECT_EQ(mismatches, 0);

    const EncodedRun m1 = encodeAll(rawSource(fixturePath("enc_sd_i.yuv"), 720, 576, 1, 8), mpeg2(6e6, 12, 1));
    c = countModes(parse(m1.stream, &mismatches, &m1));
    std::printf("[ interlaced M=1 ] %d predicted: %d dual prime, %d field, %d frame\n", c.predicted, c.dualPrime,
                c.field, c.frame);
    EXPECT_GT(c.dualPrime, 0);
    EXPECT_EQ(mismatches, 0);
}

TEST(EncoderModes, Mpeg1HasFrameMotionOnly) {
    QKZ_KernelLevelOverride level(2);
    Config c = mpeg2(1150000, 12, 3);
    c.format = 1;
    const EncodedRun run = encodeAll(rawSource(fixturePath("enc_sif.yuv"), 352, 288, 1, 13), c);
    const ModeCounts m = countModes(parse(run.stream));
    EXPECT_GT(m.frame, 0);
    EXPECT_EQ(m.field, 0);
    EXPECT_EQ(m.dualPrime, 0);
    EXPECT_EQ(m.fieldDct, 0);
}

TEST(EncoderModes, CutsMakePredictedPicturesIntra) {
    QKZ_KernelLevelOverride level(2);
    const int W = 352, H = 288, frames = 50;
    const Bytes raw = readFile(fixturePath("enc_cuts.yuv"));
    const size_t fs = size_t(W) * H * 3 / 2;
    ASSERT_GE(raw.size(), fs * frames);
    // Cuts from the source itself: a large mean difference between neighbours.
    std::vector<bool> cutBefore(frames, false);
    for (int f = 1; f < frames; ++f) {
        double sum = 0;
        for (size_t i = 0; i < size_t(W) * H; ++i) sum += std::abs(int(raw[f * fs + i]) - int(raw[(f - 1) * fs + i]));
        cutBefore[size_t(f)] = sum / (W * H) > 20;
    }
    const EncodedRun run = encodeAll(rawSource(fixturePath("enc_cuts.yuv"), W, H, 1, frames), mpeg2(4e6, 12, 3));
    ASSERT_EQ(int(run.pictureBytes.size()), frames);
    const auto pics = parse(run.stream);
    int previousRef = 0, checked = 0;
    for (const ParsedPicture& p : pics) {
        if (p.type == 3) continue;
        bool cut = false;
        for (int f = previousRef + 1; f <= p.number; ++f) cut = cut || cutBefore[size_t(f)];
        if (p.type == 2 && cut) {
            int intra = 0;
            for (const ParsedMb& m : p.mbs) intra += (m.type & kMBIntra) != 0;
            EXPECT_GT(intra * 2, int(p.mbs.size())) << "P picture " << p.number;
            ++checked;
        }
        previousRef = p.number;
    }
    EXPECT_GT(checked, 0);
    const VbvWalk walk = walkVbv(run.stream);
    EXPECT_TRUE(walk.passes()) << walk.firstProblem;
}

TEST(EncoderModes, FastMotionStaysInsideItsFCodes) {
    for (int level : {2, 0}) {
        QKZ_KernelLevelOverride override(level);
        Config c = mpeg2(4e6, 12, 3);
        c.searchP = 64;
        c.searchB = 32;
        const int errors = qkzErrors().size();
        const EncodedRun run = encodeAll(rawSource(fixturePath("enc_fast.yuv"), 352, 288, 1, 50), c);
        EXPECT_TRUE(qkzErrors().sizeAtMost(errors));
        ASSERT_EQ(run.pictureBytes.size(), 50u);
        int mismatches = 0;
        const auto pics = parse(run.stream, &mismatches, &run);
        EXPECT_EQ(pics.size(), 50u);
        EXPECT_EQ(mismatches, 0);
        for (const ParsedPicture& p : pics) {
            if (p.type == 1) continue;
            EXPECT_EQ(p.fCode[0][0], p.type == 2 ? 8 : 4);  // f_codes 4 and 3
            for (const ParsedMb& m : p.mbs)
                for (int s = 0; s < 2; ++s) {
                    if (!(m.type & (s ? kMBBackward : kMBForward))) continue;
                    const int f = p.fCode[s][0];
                    EXPECT_GE(vx(m, s), -16 * f);
                    EXPECT_LE(vx(m, s), 16 * f - 1);
                }
        }
    }
}

// --- Memory -----------------------------------------------------------------------------------

TEST(EncoderMemory, NoAllocationPerPicture) {
    // The code tables are process-wide and built on first use.
    for (const QKZ_Huffman* table : {static_cast<const QKZ_Huffman*>(&MBTypePHuffman::instance()),
                                     static_cast<const QKZ_Huffman*>(&MBTypeBHuffman::instance()),
                                     static_cast<const QKZ_Huffman*>(&MCodeHuffman::instance()),
                                     static_cast<const QKZ_Huffman*>(&CBPHuffman::instance()),
                                     static_cast<const QKZ_Huffman*>(&DMVHuffman::instance()),
                                     static_cast<const QKZ_Huffman*>(&DCTtbl0Huffman::instance())})
        EXPECT_GT(table->getCodeCount(), 0);
    const Bytes raw = readFile(fixturePath("enc_sif.yuv"));
    for (bool fast : {false, true}) {
        Config c;
        c.bitRate = 1150000;
        c.format = 1;
        c.fastSearch = fast;
        QKZ_VideoEncoder e(memorySource(&raw, 352, 288, 1, 50));
        configure(e, c);
        ASSERT_EQ(e.init(), 0);
        std::vector<uint8_t> buffer(4 << 20);
        QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
        ASSERT_GT(e.encodePicture(w), 0);
        const int warnings = qkzWarnings().size(), errors = qkzErrors().size();
        gAllocations = 0;
        gCountAllocations = true;
        qkzFailNextAllocations(1);  // any aligned allocation from here fails, and shows below
        int pictures = 1;
        for (;; ++pictures) {
            w.rewind();
            if (e.encodePicture(w) < 0) break;
        }
        gCountAllocations = false;
        void* probe = qkzAlignedMalloc(64);
        EXPECT_EQ(probe, nullptr) << "an aligned allocation happened while pictures were coded";
        qkzFailNextAllocations(0);
        qkzAlignedFree(probe);
        EXPECT_EQ(pictures, 50);
        EXPECT_TRUE(qkzWarnings().sizeAtMost(warnings));
        EXPECT_TRUE(qkzErrors().sizeAtMost(errors));
        qkzWarnings().truncate(warnings);
        EXPECT_EQ(gAllocations.load(), 0) << (fast ? "fast" : "full") << " search";
    }
}

}  // namespace
