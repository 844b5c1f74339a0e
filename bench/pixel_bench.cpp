// Speed of the pixel kernels, each case next to its open-source peer when the peer's
// development files were found at configure time (see bench/CMakeLists.txt):
//   transforms        vs libavcodec AVDCT (default algorithm) and libmpeg2's IDCT
//   prediction        vs libmpeg2 mpeg2_mc put/avg
//   block error       vs mjpegtools psad_00 / psad_11
//   colour conversion vs libswscale yuv420p -> rgb24
//   plane scaling     vs libswscale SWS_AREA on rgb24
// Items per second count blocks (transforms, prediction, error) or pictures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "decode/pixel/BlockError.h"
#include "decode/pixel/ColorConvert.h"
#include "decode/pixel/CpuCaps.h"
#include "decode/pixel/Dct.h"
#include "decode/pixel/Plane.h"
#include "decode/pixel/Predict.h"

#if defined(VANTRO_BENCH_HAVE_LIBAVCODEC)
extern "C" {
#include <libavcodec/avdct.h>
}
#endif
#if defined(VANTRO_BENCH_HAVE_LIBSWSCALE)
extern "C" {
#include <libswscale/swscale.h>
}
#endif
#if defined(VANTRO_BENCH_HAVE_LIBMPEG2)
// Exported by libmpeg2 but declared only in its internal header.
extern "C" {
// The arguments are destination, reference, stride and height. These declarations must match the
// library's own exactly, since the linker does not compare C types.
typedef void mpeg2_mc_fct(uint8_t*, const uint8_t*, int, int);
typedef struct {
    // The low two bits of an index are the half flags (x + 2y). Entries 0 to 3 are for blocks 16
    // wide and 4 to 7 for blocks 8 wide.
    mpeg2_mc_fct* put[8];
    mpeg2_mc_fct* avg[8];
} mpeg2_mc_t;
extern mpeg2_mc_t mpeg2_mc;
void mpeg2_mc_init(uint32_t accel);
uint32_t mpeg2_accel(uint32_t accel);
// This is a pointer that mpeg2_idct_init fills in, so the init has to come before any call through
// it.
extern void (*mpeg2_idct_copy)(int16_t* block, uint8_t* dest, int stride);
void mpeg2_idct_init(uint32_t accel);
}
#endif
#if defined(VANTRO_BENCH_HAVE_MJPEGTOOLS)
#include <motionsearch.h>
#endif

namespace {

constexpr int kBlocks = 4096;

// 4096 coefficient blocks with 10 non-zero low-frequency coefficients each.
const std::vector<int16_t>& coefficientBlocks() {
    // Built on first use and kept, so the setup runs once. The fixed seed gives our transform and
    // its peer the same coefficients on every run.
    static const std::vector<int16_t> blocks = [] {
        std::mt19937 rng(10);
        std::uniform_int_distribution<int> pos(0, 20), val(-200, 200);
        std::vector<int16_t> b(kBlocks * 64, 0);
        for (int i = 0; i < kBlocks; ++i) {
            // The first coefficient lies between -800 and 800. The nine later draws land on
            // indices 1 to 21, and a position drawn twice keeps the last value.
            b[i * 64] = static_cast<int16_t>(val(rng) * 4);
            for (int k = 1; k < 10; ++k) b[i * 64 + 1 + pos(rng)] = static_cast<int16_t>(val(rng));
        }
        return b;
    }();
    return blocks;
}

// Input for the forward transforms: all 64 values are drawn from -255 to 255, the range of a
// difference between two 8-bit samples.
const std::vector<int16_t>& residualBlocks() {
    static const std::vector<int16_t> blocks = [] {
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> val(-255, 255);
        std::vector<int16_t> b(kBlocks * 64);
        for (auto& v : b) v = static_cast<int16_t>(val(rng));
        return b;
    }();
    return blocks;
}

// Every transform works on a fresh 16-byte-aligned copy of its block (the peers work in place).
template <typename F>
void runBlocks(benchmark::State& state, const std::vector<int16_t>& source, F transform) {
    // One buffer serves all the blocks, so the cache holds the work area while the source is
    // walked through. The copy is timed too, equally for our code and the peers.
    alignas(64) int16_t work[64];
    for (auto _ : state) {
        for (int i = 0; i < kBlocks; ++i) {
            std::memcpy(work, source.data() + i * 64, sizeof work);
            transform(work);
            benchmark::DoNotOptimize(work);
        }
    }
    // One iteration covers all 4096 blocks, so the rate reads as blocks per second.
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

void BM_Idct(benchmark::State& state) { runBlocks(state, coefficientBlocks(), [](int16_t* b) { idctBlockInPlace(b); }); }
BENCHMARK(BM_Idct);

void BM_Fdct(benchmark::State& state) { runBlocks(state, residualBlocks(), [](int16_t* b) { fdctBlockInPlace(b); }); }
BENCHMARK(BM_Fdct);

#if defined(VANTRO_BENCH_HAVE_LIBAVCODEC)
// The context is made once and kept for the life of the process. avcodec_dct_init fills in the
// idct and fdct pointers that the two benchmarks below call.
AVDCT* avdct() {
    static AVDCT* d = [] {
        AVDCT* x = avcodec_dct_alloc();
        avcodec_dct_init(x);
        return x;
    }();
    return d;
}
void BM_Idct_Peer_AvDct(benchmark::State& state) {
    AVDCT* d = avdct();
    runBlocks(state, coefficientBlocks(), [d](int16_t* b) { d->idct(b); });
}
BENCHMARK(BM_Idct_Peer_AvDct);
void BM_Fdct_Peer_AvDct(benchmark::State& state) {
    AVDCT* d = avdct();
    runBlocks(state, residualBlocks(), [d](int16_t* b) { d->fdct(b); });
}
BENCHMARK(BM_Fdct_Peer_AvDct);
#endif

// Inverse transform stored as pixels.
void BM_IdctPut(benchmark::State& state) {
    // Being static, the plane can be used in the lambda without a capture. The block covers
    // columns 8 to 15 of the first eight rows, and each call overwrites the same pixels.
    static uint8_t plane[16 * 720];
    runBlocks(state, coefficientBlocks(), [](int16_t* b) { idctPutBlock(plane + 8, b, 720); });
}
BENCHMARK(BM_IdctPut);

#if defined(VANTRO_BENCH_HAVE_LIBMPEG2)
constexpr uint32_t kAccelDetect = 0x80000000;
void initMpeg2() {
    // The static initialiser runs both inits once, however many benchmarks call this function.
    // They set the pointers in mpeg2_mc and mpeg2_idct_copy, so each libmpeg2 benchmark calls it
    // before its loop.
    static bool done = [] {
        mpeg2_idct_init(mpeg2_accel(kAccelDetect));
        mpeg2_mc_init(mpeg2_accel(kAccelDetect));
        return true;
    }();
    (void)done;
}
void BM_IdctPut_Peer_Libmpeg2(benchmark::State& state) {
    initMpeg2();
    static uint8_t plane[16 * 720];
    runBlocks(state, coefficientBlocks(), [](int16_t* b) { mpeg2_idct_copy(b, plane + 8, 720); });
}
BENCHMARK(BM_IdctPut_Peer_Libmpeg2);
#endif

// Prediction: argument 0 kind (0 16×16, 3 8×8), 1 half flags (x + 2y), 2 average.
constexpr int kStride = 720;
// Random samples, 64 rows of 720. The blocks start at column 8, row 8, and a 16x16 block with both
// half flags reads up to row 24, well inside the plane.
std::vector<uint8_t>& referencePlane() {
    static std::vector<uint8_t> p = [] {
        std::mt19937 rng(12);
        std::vector<uint8_t> v(kStride * 64);
        for (auto& x : v) x = static_cast<uint8_t>(rng());
        return v;
    }();
    return p;
}

// Registers 2 kinds x 4 half flags x 2 modes = 16 cases. Both prediction benchmarks use this list,
// so each of our rows has a peer row with the same arguments.
void predictArgs(benchmark::internal::Benchmark* b) {
    for (int kind : {0, 3})
        for (int flags = 0; flags < 4; ++flags)
            for (int average : {0, 1}) b->Args({kind, flags, average});
}

void BM_Predict(benchmark::State& state) {
    // Set before the loop so that the timed calls run at kernel level 2.
    QKZ_KernelLevelOverride simd(2);
    const int kind = static_cast<int>(state.range(0)), flags = static_cast<int>(state.range(1));
    const bool average = state.range(2) != 0;
    std::vector<uint8_t>& ref = referencePlane();
    static std::vector<uint8_t> dst(kStride * 32);
    // Positions are in half samples: 2 * 8 = 16 is sample 8, and a set flag adds half a sample.
    // Flags 3 give x2 = y2 = 17, which is 8.5 in both directions.
    const int x2 = 2 * 8 + (flags & 1), y2 = 2 * 8 + (flags >> 1);
    for (auto _ : state) {
        if (average)
            averageBlock(ref.data(), dst.data(), x2, y2, kStride, kind);
        else
            predictBlock(ref.data(), dst.data(), x2, y2, kStride, kind);
        // Makes the compiler treat the written block as used, so the repeated identical calls are
        // not dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Predict)->Apply(predictArgs);

#if defined(VANTRO_BENCH_HAVE_LIBMPEG2)
void BM_Predict_Peer_Libmpeg2(benchmark::State& state) {
    initMpeg2();
    const int kind = static_cast<int>(state.range(0)), flags = static_cast<int>(state.range(1));
    const bool average = state.range(2) != 0;
    std::vector<uint8_t>& ref = referencePlane();
    static std::vector<uint8_t> dst(kStride * 32);
    // For example, kind 3 with flags 2 (vertical half only) gives 4 + 2 = 6.
    const int index = (kind == 3 ? 4 : 0) + flags;
    mpeg2_mc_fct* f = average ? mpeg2_mc.avg[index] : mpeg2_mc.put[index];
    const int height = kind == 3 ? 8 : 16;
    for (auto _ : state) {
        // The reference offset of 8 rows and 8 columns is the same position that BM_Predict passes
        // as 16 half samples. The half-sample part is already in the choice of f.
        f(dst.data(), ref.data() + 8 * kStride + 8, kStride, height);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Predict_Peer_Libmpeg2)->Apply(predictArgs);
#endif

// Block error, 16×16, both strides 16: argument 0 half flags (0 or 3).
struct ErrorData {
    std::vector<uint8_t> ref, blk;
    // With both half flags the block needs 17 columns of 17 rows. At stride 16 the 17th column is
    // the first sample of the next row, so the last index read is 16 * 16 + 16 = 272. That is one
    // past 17 rows, hence 18.
    ErrorData() : ref(16 * 18), blk(16 * 16) {
        std::mt19937 rng(13);
        for (auto& x : ref) x = static_cast<uint8_t>(rng());
        for (auto& x : blk) x = static_cast<uint8_t>(rng());
    }
};

void BM_BlockError(benchmark::State& state) {
    QKZ_KernelLevelOverride simd(2);
    // The peer has its own copy, but the fixed seed fills both with the same bytes.
    static ErrorData d;
    const int flags = static_cast<int>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(computeBlockError(d.ref.data(), 16, d.blk.data(), 16, flags & 1, flags >> 1, 16, 0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockError)->Arg(0)->Arg(3);

#if defined(VANTRO_BENCH_HAVE_MJPEGTOOLS)
void BM_BlockError_Peer_Mjpegtools(benchmark::State& state) {
    // The comma expression runs init_motion_search once, before the first psad call, because it
    // sets the function pointers those names stand for.
    static bool init = (init_motion_search(), true);
    (void)init;
    static ErrorData d;
    const int flags = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // psad_00 may stop early once its sum passes the last argument. A 16x16 sum is at most 256
        // * 255 = 65280, so a limit of 1 << 30 makes it compare the full block. psad_11 takes no
        // limit.
        if (flags == 0)
            benchmark::DoNotOptimize(psad_00(d.ref.data(), d.blk.data(), 16, 16, 1 << 30));
        else
            benchmark::DoNotOptimize(psad_11(d.ref.data(), d.blk.data(), 16, 16));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockError_Peer_Mjpegtools)->Arg(0)->Arg(3);
#endif

// Colour conversion of a 720×576 4:2:0 picture to RGB: argument 0 kernel level.
constexpr int kW = 720, kH = 576;
struct Picture {
    std::vector<uint8_t> y, cb, cr, rgb;
    // Each chroma plane is 360x288, a quarter of the luma samples. The values stay in the nominal
    // video ranges: luma 16 to 235, chroma 16 to 240.
    Picture() : y(kW * kH), cb(kW * kH / 4), cr(kW * kH / 4), rgb(kW * kH * 3) {
        std::mt19937 rng(14);
        for (auto& x : y) x = static_cast<uint8_t>(16 + rng() % 220);
        for (auto& x : cb) x = static_cast<uint8_t>(16 + rng() % 225);
        for (auto& x : cr) x = static_cast<uint8_t>(16 + rng() % 225);
    }
};

void BM_Ybr420ToRGB(benchmark::State& state) {
    QKZ_KernelLevelOverride level(static_cast<int>(state.range(0)));
    static Picture p;
    for (auto _ : state) {
        // The last three arguments are the row strides: 2160 bytes for RGB, 720 for luma and 360
        // for both chroma planes.
        ybr420ToRGB(p.rgb.data(), p.y.data(), p.cb.data(), p.cr.data(), kW, kH, kW * 3, kW, kW / 2);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ybr420ToRGB)->Arg(2)->Arg(0)->Unit(benchmark::kMicrosecond);

// Scaling of a 720×576 RGB picture, smooth: argument 0 destination width (640 or 360).
const std::vector<uint8_t>& rgbPicture() {
    static const std::vector<uint8_t> p = [] {
        std::mt19937 rng(15);
        std::vector<uint8_t> v(kW * kH * 3);
        for (auto& x : v) x = static_cast<uint8_t>(rng());
        return v;
    }();
    return p;
}

void BM_CopyImagePlane(benchmark::State& state) {
    // The two cases are 640x480 and 360x288. A width other than 640 gets height 288, so a new Arg
    // needs its own height here and in the swscale peer.
    const int dw = static_cast<int>(state.range(0)), dh = dw == 640 ? 480 : 288;
    const std::vector<uint8_t>& src = rgbPicture();
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3);
    for (auto _ : state) {
        // The row steps are passed as kW and dw with 3 samples per pixel, where sws_scale below
        // takes kW * 3 and dw * 3 bytes.
        copyImagePlane(src.data(), kW, kH, 0, kW, dst.data(), dw, dh, 0, dw, 3, 1);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyImagePlane)->Arg(640)->Arg(360)->Unit(benchmark::kMicrosecond);

#if defined(VANTRO_BENCH_HAVE_LIBSWSCALE)
void BM_Ybr420ToRGB_Peer_Swscale(benchmark::State& state) {
    static Picture p;
    // Input and output have the same size, so the call measures format conversion rather than
    // resizing. The context is made outside the loop to keep its setup out of the timing.
    SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
    const uint8_t* src[3] = {p.y.data(), p.cb.data(), p.cr.data()};
    const int srcStride[3] = {kW, kW / 2, kW / 2};
    uint8_t* dst[1] = {p.rgb.data()};
    const int dstStride[1] = {kW * 3};
    for (auto _ : state) {
        sws_scale(ctx, src, srcStride, 0, kH, dst, dstStride);
        benchmark::ClobberMemory();
    }
    sws_freeContext(ctx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ybr420ToRGB_Peer_Swscale)->Unit(benchmark::kMicrosecond);

void BM_CopyImagePlane_Peer_SwscaleArea(benchmark::State& state) {
    const int dw = static_cast<int>(state.range(0)), dh = dw == 640 ? 480 : 288;
    const std::vector<uint8_t>& src = rgbPicture();
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3);
    // Reads the same source picture and uses the same target sizes as BM_CopyImagePlane, with RGB
    // on both sides so that no colour conversion enters the figure.
    SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_RGB24, dw, dh, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
    const uint8_t* s[1] = {src.data()};
    const int ss[1] = {kW * 3};
    uint8_t* d[1] = {dst.data()};
    const int ds[1] = {dw * 3};
    for (auto _ : state) {
        // One call handles the whole picture as a single slice, from row 0 for kH rows, so an item
        // is one picture as in our own benchmark.
        sws_scale(ctx, s, ss, 0, kH, d, ds);
        benchmark::ClobberMemory();
    }
    sws_freeContext(ctx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyImagePlane_Peer_SwscaleArea)->Arg(640)->Arg(360)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
