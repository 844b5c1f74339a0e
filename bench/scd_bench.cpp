// Scene-change detection against decoding. `scd_bench --scd FILE OUT` runs the scene-change
// task (cuts, the ".cut" list) as a whole command; scd_speed.sh times it beside our decode and
// ffmpeg's (plain and with its scene detector) on the same file. The benchmarks below time
// the same in-process: the task, and the frame decoder's full decode of every frame, on the
// fixtures' SD streams.
#include "app/scd/MpegAnalyzer.h"
#include "app/scd/SceneChange.h"
#include "kernel/ErrorStack.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>
#include <cstring>
#include <string>

namespace {

std::string fixture(const char* name) {
    const char* dir = std::getenv("VANTRO_FIXTURES");
    return std::string(dir ? dir : "build/fixtures") + "/" + name;
}

int sceneChange(const std::string& source, const std::string& out) {
    QKZ_SceneChangeSettings s;
    s.source = source;
    s.destination = out;
    const int code = runSceneChange(s);
    printErrors(std::cerr);
    return code;
}

// Decodes every frame of the stream through an analyzer's frame decoder.
int decodeAll(const std::string& source) {
    QKZ_MpegAnalyzer a(source);
    if (!a.isValid()) return 0;
    QKZ_VidBSDecoder* d = a.getInfo()->decoder.get();
    d->setDcRecordsOnly(false);  // the analyzer reads DC records only
    int n = 0;
    for (int f = 0, last = a.lastFrame(); f <= last; ++f) n += d->getYbrImage(f).image ? 1 : 0;
    return n;
}

void BM_SceneChange(benchmark::State& state, const char* name) {
    const std::string source = fixture(name);
    const std::string out = "/tmp/scd_bench_" + std::to_string(::getpid()) + ".cut";
    for (auto _ : state) benchmark::DoNotOptimize(sceneChange(source, out));
    std::remove(out.c_str());
}

void BM_DecodeEveryFrame(benchmark::State& state, const char* name) {
    const std::string source = fixture(name);
    for (auto _ : state) benchmark::DoNotOptimize(decodeAll(source));
}

BENCHMARK_CAPTURE(BM_SceneChange, bench_sd, "bench_sd.m2v")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeEveryFrame, bench_sd, "bench_sd.m2v")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SceneChange, scd_cuts_b2, "scd_cuts_b2.m2v")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeEveryFrame, scd_cuts_b2, "scd_cuts_b2.m2v")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--scd") == 0) return sceneChange(argv[2], argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "--decode-frames") == 0) {
        const int n = decodeAll(argv[2]);
        std::fprintf(stderr, "%d pictures\n", n);
        return n > 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
