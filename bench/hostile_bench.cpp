// Linear time on hostile input, timed in the same run against the peers on the same
// page-cached files: reading the file once (what cat does) and ffprobe's answer on it.
// - the systems probe (determineSystemsFormat) over 1, 4 and 16 MiB of zeros followed by one
//   other byte, and over as many bytes of empty GOP headers;
// - the end-of-stream facts (getMuxRate, which finds the last picture and its GOP header) of
//   v_pal.m2v followed by 1, 4 and 16 MiB of empty GOP headers, and followed by as many zero
//   bytes and one GOP header. Past 16 MiB without a picture the search gives up with its record.
// Times that grow fourfold from one size to the next are linear. Each end-of-stream run opens
// the file through a new name (a symbolic link), so that no cached property answers for it.
#include "decode/mpeg/systems/PktRdFactory.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using qkz_bench::fixtures;
using qkz_bench::run;
using qkz_bench::slurp;

// A private folder for the generated inputs.
std::string workDir() {
    static std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/hostile_bench.XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return pattern;
    }();
    return dir;
}

enum Kind { kZeros, kGOPs, kStreamGOPs, kStreamZeros };

const char kGOP[8] = {0, 0, 1, char(0xB8), 0x00, 0x08, 0x00, 0x40};

// The input of a kind and size in MiB, made once.
std::string input(Kind kind, int mib) {
    static std::map<std::pair<int, int>, std::string> made;
    auto key = std::make_pair(int(kind), mib);
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    const int64_t n = int64_t(mib) << 20;
    const std::string path = workDir() + "/in_" + std::to_string(int(kind)) + "_" + std::to_string(mib);
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    if (kind == kStreamGOPs || kind == kStreamZeros) {
        const std::vector<char> es = slurp(fixtures() + "/v_pal.m2v");
        o.write(es.data(), std::streamsize(es.size()));
    }
    std::vector<char> block(1 << 16, 0);
    if (kind == kGOPs || kind == kStreamGOPs)
        for (size_t i = 0; i < block.size(); i += 8) std::copy(kGOP, kGOP + 8, block.begin() + long(i));
    for (int64_t done = 0; done < n; done += int64_t(block.size())) o.write(block.data(), std::streamsize(block.size()));
    if (kind == kZeros) o.put('x');
    if (kind == kStreamZeros) o.write(kGOP, 8);
    o.close();
    made[key] = path;
    run({"cat", path});  // into the page cache
    return path;
}

std::string newLink(const std::string& path) {
    static int count = 0;
    const std::string l = path + ".link" + std::to_string(count++) + ".m2v";
    std::remove(l.c_str());
    if (symlink(path.c_str(), l.c_str()) != 0) std::perror("symlink");
    return l;
}

void probe(benchmark::State& state, Kind kind) {
    const std::string path = input(kind, int(state.range(0)));
    for (auto _ : state) {
        QKZ_FileFiller filler(path, 65536);
        int64_t start = 0;
        benchmark::DoNotOptimize(QKZ_PktRdFactory::determineSystemsFormat(filler, start));
        qkzErrors().truncate(0);
    }
    state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

void endFacts(benchmark::State& state, Kind kind) {
    const std::string path = input(kind, int(state.range(0)));
    std::vector<std::string> links;
    for (auto _ : state) {
        state.PauseTiming();
        links.push_back(newLink(path));
        state.ResumeTiming();
        QKZ_VidRdBS bs(links.back(), QKZ_STREAM_VIDEO);
        benchmark::DoNotOptimize(bs.getMuxRate());
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
    for (const std::string& l : links) std::remove(l.c_str());
    state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

void peerCat(benchmark::State& state, Kind kind) {
    const std::string path = input(kind, int(state.range(0)));
    for (auto _ : state) run({"cat", path});
    state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

void peerFFprobe(benchmark::State& state, Kind kind) {
    const std::string path = input(kind, int(state.range(0)));
    for (auto _ : state) run({"ffprobe", "-v", "error", "-show_entries", "format=duration", path});
    state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

void BM_ProbeZeros(benchmark::State& s) { probe(s, kZeros); }
void BM_ProbeGOPs(benchmark::State& s) { probe(s, kGOPs); }
void BM_EndFactsGOPTail(benchmark::State& s) { endFacts(s, kStreamGOPs); }
void BM_EndFactsZeroRun(benchmark::State& s) { endFacts(s, kStreamZeros); }
void BM_CatZeros(benchmark::State& s) { peerCat(s, kZeros); }
void BM_CatGOPTail(benchmark::State& s) { peerCat(s, kStreamGOPs); }
void BM_FFprobeZeros(benchmark::State& s) { peerFFprobe(s, kZeros); }
void BM_FFprobeGOPTail(benchmark::State& s) { peerFFprobe(s, kStreamGOPs); }

#define SIZES ->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_ProbeZeros) SIZES;
BENCHMARK(BM_ProbeGOPs) SIZES;
BENCHMARK(BM_CatZeros) SIZES;
BENCHMARK(BM_FFprobeZeros) SIZES;
BENCHMARK(BM_EndFactsGOPTail) SIZES;
BENCHMARK(BM_EndFactsZeroRun) SIZES;
BENCHMARK(BM_CatGOPTail) SIZES;
BENCHMARK(BM_FFprobeGOPTail) SIZES;

// The generated inputs go when the program ends.
struct Cleanup {
    Cleanup() { workDir(); }  // made first, so it outlives this object
    ~Cleanup() {
        for (int k = 0; k < 4; ++k)
            for (int m : {1, 4, 16}) std::remove((workDir() + "/in_" + std::to_string(k) + "_" + std::to_string(m)).c_str());
        rmdir(workDir().c_str());
    }
} cleanup;

}  // namespace
