// Speed of the bit reader's hot paths over 64 MiB of MPEG-2 video held in memory:
// nextStartCode against glibc memchr scanning the same buffer for a byte value that does not
// occur (target: at least 25% of memchr's rate), and getBits of mixed widths (1-24 bits) in
// reads per second.
#include "bench_support.h"
#include "kernel/BitStream.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kBufferSize = size_t(64) << 20;

struct Corpus {
    std::vector<uint8_t> bytes;
    int absent = -1;  // a byte value that does not occur in bytes

    Corpus() {
        const char* dir = std::getenv("VANTRO_FIXTURES");
        std::string path = std::string(dir ? dir : "build/fixtures") + "/v_pal.m2v";
        std::vector<uint8_t> file = qkz_bench::readAll<uint8_t>(path);
        if (file.empty()) {
            std::fprintf(stderr, "missing %s (run scripts/bench.sh)\n", path.c_str());
            std::exit(1);
        }
        bytes.resize(kBufferSize);
        for (size_t at = 0; at < kBufferSize; at += file.size())
            std::memcpy(bytes.data() + at, file.data(), std::min(file.size(), kBufferSize - at));
        size_t seen[256] = {};
        for (uint8_t b : bytes) ++seen[b];
        for (int v = 255; v >= 0 && absent < 0; --v)
            if (!seen[v]) absent = v;
        if (absent < 0) {
            // Every value occurs: make one absent (the scan cost does not depend on which).
            for (auto& b : bytes)
                if (b == 0xA7) b = 0xA6;
            absent = 0xA7;
        }
    }
};

const Corpus& corpus() {
    static Corpus c;
    return c;
}

int64_t countStartCodes(const std::vector<uint8_t>& bytes) {
    QKZ_MemRdBS reader(bytes.data(), uint32_t(bytes.size()));
    int64_t count = 0;
    while (reader.nextStartCode() >= 0) ++count;
    return count;
}

const void* scanAbsent(const Corpus& c) { return std::memchr(c.bytes.data(), c.absent, c.bytes.size()); }

// Seconds per pass of f, best of a few passes.
template <class F>
double bestSeconds(F f) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

void BM_MemchrAbsentByte(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) benchmark::DoNotOptimize(scanAbsent(c));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes.size()));
}
BENCHMARK(BM_MemchrAbsentByte)->Unit(benchmark::kMillisecond);

void BM_NextStartCode(benchmark::State& state) {
    const Corpus& c = corpus();
    int64_t codes = 0;
    for (auto _ : state) {
        codes = countStartCodes(c.bytes);
        benchmark::DoNotOptimize(codes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes.size()));
    state.counters["start_codes"] = double(codes);
    // The same comparison measured side by side, so the ratio does not depend on two
    // benchmarks running under different machine load.
    double memchrSeconds = bestSeconds([&] { benchmark::DoNotOptimize(scanAbsent(c)); });
    double scanSeconds = bestSeconds([&] { benchmark::DoNotOptimize(countStartCodes(c.bytes)); });
    state.counters["vs_memchr"] = memchrSeconds / scanSeconds;  // target >= 0.25
}
BENCHMARK(BM_NextStartCode)->Unit(benchmark::kMillisecond);

void BM_GetBitsMixedWidths(benchmark::State& state) {
    const Corpus& c = corpus();
    std::mt19937 rng(7);
    std::vector<uint8_t> widths(4096);
    int64_t bitsPerRound = 0;
    for (auto& w : widths) {
        w = uint8_t(1 + rng() % 24);
        bitsPerRound += w;
    }
    const int64_t rounds = (int64_t(c.bytes.size()) * 8 - 64) / bitsPerRound;
    int64_t reads = 0;
    for (auto _ : state) {
        QKZ_MemRdBS reader(c.bytes.data(), uint32_t(c.bytes.size()));
        uint32_t sum = 0;
        for (int64_t r = 0; r < rounds; ++r)
            for (uint8_t w : widths) sum += reader.getBits(w);
        benchmark::DoNotOptimize(sum);
        reads += rounds * int64_t(widths.size());
    }
    state.counters["reads_per_second"] = benchmark::Counter(double(reads), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * rounds * bitsPerRound / 8);
}
BENCHMARK(BM_GetBitsMixedWidths)->Unit(benchmark::kMillisecond);

}  // namespace
