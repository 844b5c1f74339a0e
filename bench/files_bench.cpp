// Speed of the file transports against the shell's own tools, timed in the same run on
// page-cached files:
// - counting start codes through QKZ_RawRdBS over 1 GiB (v_pal.m2v repeated) against
//   `cat f > /dev/null` (target: at least 50% of cat's rate);
// - writing 1 GiB through QKZ_RawWtBS in 64 KiB putBytes against
//   `dd if=/dev/zero of=g bs=64k count=16384` (target: at least 70% of dd's rate).
// The peers run as child processes; compare the bytes_per_second columns. Outputs go to
// $VANTRO_BENCH_OUT, else /dev/shm when it can be written (so that disk write-back does not
// drown the comparison), else the fixture folder.
#include "kernel/RawBS.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using qkz_bench::fixtures;
using qkz_bench::run;

constexpr int64_t kTotal = int64_t(1) << 30;

std::string outputDir() {
    if (const char* dir = std::getenv("VANTRO_BENCH_OUT")) return dir;
    if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fixtures();
}

// The 1 GiB input and the output path, made once and removed at exit.
struct Files {
    std::string input = fixtures() + "/files_bench_in.m2v";
    std::string output = outputDir() + "/files_bench_out.bin";

    Files() {
        const std::string src = fixtures() + "/v_pal.m2v";
        std::vector<char> file = qkz_bench::readAll(src);
        if (file.empty()) {
            std::fprintf(stderr, "missing %s (run scripts/bench.sh)\n", src.c_str());
            std::exit(1);
        }
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        for (int64_t done = 0; done < kTotal;) {
            const int64_t n = std::min<int64_t>(static_cast<int64_t>(file.size()), kTotal - done);
            out.write(file.data(), n);
            done += n;
        }
    }
    ~Files() {
        std::remove(input.c_str());
        std::remove(output.c_str());
    }
};

Files& files() {
    static Files f;
    return f;
}

void BM_RawRdBSStartCodes(benchmark::State& state) {
    const std::string& in = files().input;
    run({"cat", in});  // into the page cache
    int64_t codes = 0;
    for (auto _ : state) {
        QKZ_RawRdBS bs(in);
        codes = 0;
        while (bs.nextStartCode() >= 0) ++codes;
        benchmark::DoNotOptimize(codes);
    }
    state.counters["start_codes"] = static_cast<double>(codes);
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_CatToDevNull(benchmark::State& state) {
    const std::string& in = files().input;
    run({"cat", in});
    for (auto _ : state)
        if (!run({"cat", in})) state.SkipWithError("cat failed");
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_RawWtBSPutBytes64K(benchmark::State& state) {
    const std::string& out = files().output;
    std::vector<uint8_t> block(65536, 0);
    for (auto _ : state) {
        {
            QKZ_RawWtBS bs(out);
            for (int64_t done = 0; done < kTotal; done += 65536) bs.putBytes(block.data(), 65536);
        }
        std::remove(out.c_str());
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_DdFromDevZero(benchmark::State& state) {
    const std::string& out = files().output;
    for (auto _ : state) {
        if (!run({"dd", "if=/dev/zero", "of=" + out, "bs=64k", "count=16384"})) state.SkipWithError("dd failed");
        std::remove(out.c_str());
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

}  // namespace

BENCHMARK(BM_RawRdBSStartCodes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CatToDevNull)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawWtBSPutBytes64K)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DdFromDevZero)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
