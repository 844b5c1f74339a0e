// Speed of the transition mixes, the fade and the slide-show picture writer, next to their
// peers in the same run:
//   dissolve          vs ffmpeg xfade=transition=fade (per picture: run - a run fading only
//                        the last frame, over 500 raw 720x576 frames)
//   fade              vs ffmpeg fade=in:0:500 (run - a -vf null run)
//   wipe, roll        vs ffmpeg xfade wipeleft / slideleft, and a memcpy of the three planes
//   slide-show R2L    vs the all-skipped picture writer over the same picture
// ffmpeg runs with -threads 1 -filter_threads 1 on a raw file in /dev/shm; its per-picture
// costs are counters ("ms_per_picture") of the BM_Peer_* entries.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/VidInfo.h"
#include "edit/sources/FadeImgSrc.h"
#include "edit/sources/SSVidTrans.h"
#include "edit/sources/TransYbrImgSrc.h"
#include "edit/sources/WipeTransition.h"
#include "kernel/BitStream.h"

namespace {

// Xorshift generator: each byte is the top eight bits of the 32-bit state, which runs on from
// plane to plane. The seed must not be 0, because a zero state stays zero and would give a flat
// picture. Seed 1 goes 1, 8193, 8193, 270369 in its first round, so the first byte is 0.
void noise(QKZ_YbrImage& img, uint32_t x) {
    for (uint8_t* plane : {img.yPlane, img.cbPlane, img.crPlane}) {
        const int64_t n = plane == img.yPlane ? img.lumaBytes() : img.chromaBytes();
        for (int64_t k = 0; k < n; ++k) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            plane[k] = uint8_t(x >> 24);
        }
    }
}

// The two inputs get different seeds, so a mix combines pictures that really differ. All three
// share one geometry, which lets the loops below use the byte counts of a for out as well.
struct Pictures {
    QKZ_YbrImage a{720, 576, 720, 576, 1}, b{720, 576, 720, 576, 1}, out{720, 576, 720, 576, 1};
    Pictures() {
        noise(a, 1);
        noise(b, 2);
    }
};
// Built on the first call and then shared. The benchmarks call it ahead of their loops, so filling
// the planes is not timed. They write only to out, which keeps the inputs the same for whichever
// runs next.
Pictures& pictures() {
    static Pictures p;
    return p;
}

// The source handles stay empty because mix is called directly and gets its pictures as arguments,
// so no decoding enters the time.
template <class Kind>
void BM_Mix(benchmark::State& state) {
    Pictures& p = pictures();
    Kind kind{QKZ_YbrImgSrcHndle(), QKZ_YbrImgSrcHndle()};
    int i = 0;
    for (auto _ : state) {
        // The position steps through 0, 0.04 and so on to 0.96, then returns to 0 at i = 25; 1.0
        // is not reached.
        kind.mix(&p.a, &p.b, &p.out, float(i++ % 25) / 25.0f);
        benchmark::DoNotOptimize(p.out.yPlane[1000]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mix<QKZ_DissolveImgSrc>)->Name("BM_Dissolve");
BENCHMARK(BM_Mix<QKZ_WipeTransitionImgSrc>)->Name("BM_Wipe");
BENCHMARK(BM_Mix<QKZ_RollTransitionImgSrc>)->Name("BM_Roll");

void BM_Fade(benchmark::State& state) {
    Pictures& p = pictures();
    int i = 0;
    for (auto _ : state) {
        // The factor is the complement of the gain, at positions 0 to 24 of 25. The last argument
        // of fadePlane is false for luma and true for both chroma planes.
        const double f = 1.0 - QKZ_FadeImgSrc::gain(i++ % 25, 25, true);
        qkz_pixel::fadePlane(p.a.yPlane, p.out.yPlane, p.a.lumaBytes(), f, false);
        qkz_pixel::fadePlane(p.a.cbPlane, p.out.cbPlane, p.a.chromaBytes(), f, true);
        qkz_pixel::fadePlane(p.a.crPlane, p.out.crPlane, p.a.chromaBytes(), f, true);
        benchmark::DoNotOptimize(p.out.yPlane[1000]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fade);

void BM_Memcpy3Planes(benchmark::State& state) {
    Pictures& p = pictures();
    for (auto _ : state) {
        std::memcpy(p.out.yPlane, p.a.yPlane, size_t(p.a.lumaBytes()));
        std::memcpy(p.out.cbPlane, p.a.cbPlane, size_t(p.a.chromaBytes()));
        std::memcpy(p.out.crPlane, p.a.crPlane, size_t(p.a.chromaBytes()));
        // Nothing reads the copied planes, so this makes the compiler treat the writes as observed
        // and keep the copies.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Memcpy3Planes);

// Both picture writer benchmarks take their settings from here, so their times stay comparable.
QKZ_VidInfo info720() {
    QKZ_VidInfo info;
    info.version = 2;
    info.width = 720;
    info.height = 576;
    info.aspectCode = 2;
    info.frameRate = 25.0f;
    info.bitRate = 8000000;
    return info;
}

void BM_SlideShowR2L(benchmark::State& state) {
    QKZ_SSMultiVidTransSrc show(info720());
    show.selectTransition(1);
    QKZ_SSVidTransSrcHndle h = show.getTransition(0);
    std::vector<uint8_t> buffer(1 << 20);
    int step = 0;
    for (auto _ : state) {
        QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
        int tr = 0, type = 0;
        // The step runs from 1 to 10 and then starts again at 1, so the time averages over a whole
        // ten-picture transition.
        benchmark::DoNotOptimize(h->mix(w, 10, 1 + step++ % 10, tr, type));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SlideShowR2L);

void BM_Peer_SkippedSlices(benchmark::State& state) {
    QKZ_SSMultiVidTransSrc show(info720());
    QKZ_Picture picture(show.getPicture());
    std::vector<uint8_t> buffer(1 << 20);
    for (auto _ : state) {
        QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
        benchmark::DoNotOptimize(picture.writeHeader(w, 3, 1) + picture.writeSkippedSlices(w, 3, true, true, 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer_SkippedSlices);

// ---- ffmpeg as commands --------------------------------------------------------------------

const std::string& rawFile() {
    // Runs ffmpeg once per process and overwrites an earlier file. 500 pictures of 622080 bytes
    // take about 311 MB of shared memory.
    static const std::string path = [] {
        const std::string p = "/dev/shm/vantro_transitions_bench.yuv";
        if (std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=720x576:r=25 -frames:v 500 -f rawvideo "
                     "-pix_fmt yuv420p " + p).c_str()) != 0)
            std::fprintf(stderr, "could not make %s\n", p.c_str());
        return p;
    }();
    return path;
}

// Wall time of one ffmpeg run, or -1 if the command fails. args must hold at least one @IN@, since
// replace throws when find returns npos.
double seconds(const std::string& args) {
    // Raw video has no header, so the format, size and rate must stand before each -i. The first
    // call also makes the file here, before the clock starts.
    const std::string in = " -f rawvideo -pix_fmt yuv420p -s 720x576 -r 25 -i " + rawFile();
    const std::string cmd = "ffmpeg -nostdin -v error -threads 1 -filter_threads 1" + args + " -f null - ";
    std::string full = cmd;
    full.replace(full.find("@IN@"), 4, in);
    // Commands with a single input have no second marker.
    const size_t second = full.find("@IN@");
    if (second != std::string::npos) full.replace(second, 4, in);
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(full.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Start-up and reading cost both runs alike and cancel out in the difference: 3 s against 2 s
// gives 2 ms per picture. The counter keeps the last iteration's value, not a mean.
void peer(benchmark::State& state, const std::string& run, const std::string& baseline) {
    double perPicture = 0;
    for (auto _ : state) {
        const double a = seconds(run), b = seconds(baseline);
        perPicture = (a - b) / 500.0 * 1000.0;
    }
    state.counters["ms_per_picture"] = perPicture;
}

const char* kTwoInputs = "@IN@@IN@ -filter_complex ";

// The input lasts 20 s, so the run fades over about 497 of its 500 pictures, while the baseline
// fades for 0.04 s, one picture, at the end.
void BM_Peer_XfadeFade(benchmark::State& state) {
    peer(state, std::string(kTwoInputs) + "xfade=transition=fade:duration=19.9:offset=0",
         std::string(kTwoInputs) + "xfade=transition=fade:duration=0.04:offset=19.9");
}
void BM_Peer_XfadeWipeLeft(benchmark::State& state) {
    peer(state, std::string(kTwoInputs) + "xfade=transition=wipeleft:duration=19.9:offset=0",
         std::string(kTwoInputs) + "xfade=transition=wipeleft:duration=0.04:offset=19.9");
}
void BM_Peer_XfadeSlideLeft(benchmark::State& state) {
    peer(state, std::string(kTwoInputs) + "xfade=transition=slideleft:duration=19.9:offset=0",
         std::string(kTwoInputs) + "xfade=transition=slideleft:duration=0.04:offset=19.9");
}
void BM_Peer_FadeIn(benchmark::State& state) { peer(state, "@IN@ -vf fade=in:0:500", "@IN@ -vf null"); }
// A fixed count stops the library from repeating these long commands to fill its minimum time;
// each iteration already runs ffmpeg twice.
BENCHMARK(BM_Peer_XfadeFade)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_XfadeWipeLeft)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_XfadeSlideLeft)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_FadeIn)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
