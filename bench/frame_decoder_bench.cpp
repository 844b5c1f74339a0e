// Frame decoder speed on the 20-second 720x576 interlaced stream of decode_bench (bench_sd.m2v)
// on one thread: seeded random frames by number on one decoder beside the raw decode of the same
// run (the mean cost of a request against the pictures it decodes, from the decoder's counter),
// and RGB images at the picture's own size and at half size beside the conversion alone.
// bench/frame_decoder_speed.sh times the sequential path as whole commands beside ffmpeg and
// decode_bench; for that, `frame_decoder_bench --sequential FILE` decodes every frame once and
// `frame_decoder_bench --random FILE COUNT` makes COUNT seeded random requests.
#include "bench_support.h"
#include "decode/image/DisplayImage.h"
#include "decode/mpeg/navigate/IndexNavigator.h"
#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "decode/mpeg/video/DecodeDriver.h"
#include "decode/pixel/Plane.h"
#include "kernel/ErrorStack.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

std::string benchStream() {
    const char* dir = std::getenv("VANTRO_FIXTURES");
    return std::string(dir ? dir : ".") + "/bench_sd.m2v";
}

struct Session {
    std::unique_ptr<QKZ_VidRdBS> bs;
    QKZ_NavigatorHndle nav;
    std::unique_ptr<QKZ_VidBSDecoder> dec;
    explicit Session(const std::string& path) {
        // Index files in the folder VANTRO_INDEX_DIR names (so that repeated runs load them), or
        // none.
        const char* folder = std::getenv("VANTRO_INDEX_DIR");
        QKZ_IndexNavigator::setIndexFolder(folder && *folder ? folder : "NULL");
        bs = std::make_unique<QKZ_VidRdBS>(path, QKZ_STREAM_VIDEO);
        nav = QKZ_Navigator::getVidNavigatorHndle(bs.get(), 1);
        dec = std::make_unique<QKZ_VidBSDecoder>(bs.get(), nav, 10);
    }
    int lastFrame() const { return nav.isValid() ? nav.getVidNavigator()->getLastFrame() : -1; }
};

int sequential(const std::string& path) {
    Session s(path);
    const int last = s.lastFrame();
    int n = 0;
    for (int f = 0; f <= last; ++f) n += (f == 0 ? s.dec->getYbrImage(0) : s.dec->getNextYbrImage(1)).image != nullptr;
    return n;
}

// Seconds per raw decoded picture: the stream decoded once in stream order.
double rawPictureSeconds(const std::string& path) {
    const std::vector<uint8_t> es = qkz_bench::readAll<uint8_t>(path);
    vantro::test::EsDecoder d;
    const auto t0 = std::chrono::steady_clock::now();
    const int n = d.run(es.data(), es.size(), [](const QKZ_YbrImage&, const QKZ_Picture&) {});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / (n > 0 ? n : 1);
}

void BM_RandomFrames(benchmark::State& state) {
    const std::string path = benchStream();
    const double perPicture = rawPictureSeconds(path);
    double seconds = 0, decoded = 0, requests = 0;
    for (auto _ : state) {
        Session s(path);
        const int last = s.lastFrame();
        std::mt19937 rng(500);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 500; ++i) benchmark::DoNotOptimize(s.dec->getYbrImage(int(rng() % uint32_t(last + 1))).image);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        decoded += s.dec->picturesDecoded();
        requests += 500;
    }
    const double perRequest = seconds / requests, meanDecoded = decoded / requests;
    state.counters["ms_per_request"] = perRequest * 1e3;
    state.counters["pictures_per_request"] = meanDecoded;
    state.counters["raw_ms_per_picture"] = perPicture * 1e3;
    state.counters["overhead_ratio"] = perRequest / (meanDecoded * perPicture);  // target <= 1.15
}
BENCHMARK(BM_RandomFrames)->Unit(benchmark::kMillisecond)->Iterations(2);

// RGB images of a decoded I picture; the peer is the conversion alone (and one scaling pass).
struct RgbFixture {
    Session s{benchStream()};
    const QKZ_YbrImage* img = nullptr;
    RgbFixture() { img = s.dec->getYbrImage(0).image; }
};

void BM_RgbOwnSize(benchmark::State& state) {
    RgbFixture f;
    for (auto _ : state) benchmark::DoNotOptimize(f.s.dec->getRGBImage(0, 1.0f));
}
void BM_FromYbrAlone(benchmark::State& state) {
    RgbFixture f;
    QKZ_RGBImage rgb(f.img->width, f.img->height);
    for (auto _ : state) {
        rgb.fromYbr(*f.img, 0.5f, 0.5f);
        benchmark::DoNotOptimize(rgb.pixels);
    }
}
void BM_RgbHalfSize(benchmark::State& state) {
    RgbFixture f;
    for (auto _ : state) benchmark::DoNotOptimize(f.s.dec->getRGBImage(0, 0.5f));
}
void BM_FromYbrAndOneScaling(benchmark::State& state) {
    RgbFixture f;
    const int w = f.img->width, h = f.img->height;
    QKZ_RGBImage rgb(w, h), half(w / 2, h / 2);
    for (auto _ : state) {
        rgb.fromYbr(*f.img, 0.5f, 0.5f);
        copyImagePlane(rgb.pixels, w, h, 0, w, half.pixels, w / 2, h / 2, 0, w / 2, 3, 1);
        benchmark::DoNotOptimize(half.pixels);
    }
}
BENCHMARK(BM_RgbOwnSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromYbrAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RgbHalfSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromYbrAndOneScaling)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--sequential") == 0) {
        const int n = sequential(argv[2]);
        std::fprintf(stderr, "%d frames\n", n);
        return n > 0 ? 0 : 1;
    }
    if (argc >= 4 && std::strcmp(argv[1], "--random") == 0) {
        Session s(argv[2]);
        const int last = s.lastFrame();
        if (last < 0) return 1;
        std::mt19937 rng(500);
        const int count = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i) s.dec->getYbrImage(int(rng() % uint32_t(last + 1)));
        std::printf("%.3f\n", double(s.dec->picturesDecoded()) / (count > 0 ? count : 1));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
