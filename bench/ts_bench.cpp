// Speed of transport-stream input over a page-cached big transport stream (ts.ts looped by
// ffmpeg to about VANTRO_TS_BENCH_MB megabytes, default 1024) and its 204-byte form:
//   - video extraction through a packet bit stream, against ffmpeg copying the video to
//     /dev/null (target: at least 1.5 times ffmpeg's speed) and against reading the file
//     whole (target: at least 20% of that rate);
//   - opening the file (probe, directory, stream choice, first and last PTS of the video)
//     against `ffprobe -show_programs` (target: no slower).
// The peers run in the same process through the shell and are timed by the wall clock.
#include "decode/mpeg/systems/PktRdFactory.h"
#include "decode/mpeg/systems/MPEGProperties.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using qkz_bench::fixtures;

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// big.ts and big204.ts in the fixture folder, made once.
struct BigFiles {
    std::string ts, ts204;
    BigFiles() {
        const char* mbText = std::getenv("VANTRO_TS_BENCH_MB");
        long mb = mbText ? std::atol(mbText) : 1024;
        std::string src = fixtures() + "/ts.ts";
        ts = fixtures() + "/big.ts";
        ts204 = fixtures() + "/big204.ts";
        if (!exists(src)) {
            std::fprintf(stderr, "missing %s (run scripts/bench.sh)\n", src.c_str());
            std::exit(1);
        }
        if (!exists(ts)) {
            long loops = mb * 1024 * 1024 / 527340 + 1;
            std::string cmd = "ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(loops) + " -i " + src +
                              " -c copy -f mpegts " + ts;
            if (std::system(cmd.c_str()) != 0) std::exit(1);
        }
        if (!exists(ts204)) {
            FILE* in = std::fopen(ts.c_str(), "rb");
            FILE* out = std::fopen(ts204.c_str(), "wb");
            std::vector<uint8_t> p(188 * 4096), q(204 * 4096, 0);
            for (size_t n; (n = std::fread(p.data(), 188, 4096, in)) > 0;) {
                for (size_t i = 0; i < n; ++i) std::copy(p.begin() + long(188 * i), p.begin() + long(188 * i + 188), q.begin() + long(204 * i));
                std::fwrite(q.data(), 204, n, out);
            }
            std::fclose(in);
            std::fclose(out);
        }
        // Into the page cache.
        for (const std::string& f : {ts, ts204}) std::system(("cat " + f + " > /dev/null").c_str());
    }
    int64_t size(const std::string& f) const {
        std::ifstream in(f, std::ios::binary | std::ios::ate);
        return int64_t(in.tellg());
    }
};

BigFiles& big() {
    static BigFiles files;
    return files;
}

void runShell(benchmark::State& state, const std::string& cmd, int64_t bytes) {
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("command failed");
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_VideoThroughPktRdBS(benchmark::State& state, bool wide) {
    const std::string& f = wide ? big().ts204 : big().ts;
    std::vector<uint8_t> chunk(1 << 16);
    for (auto _ : state) {
        QKZ_PktRdBS bs(f, QKZ_STREAM_VIDEO);
        if (!bs.getRd()) state.SkipWithError("open failed");
        int64_t total = 0;
        for (int n; (n = bs.getBytes(chunk.data(), int(chunk.size()))) > 0;) total += n;
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * big().size(f));
}

void BM_CatFile(benchmark::State& state) {
    const std::string& f = big().ts;
    std::vector<char> buf(1 << 17);
    for (auto _ : state) {
        int fd = ::open(f.c_str(), O_RDONLY);
        int64_t total = 0;
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += n;
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * big().size(f));
}

void BM_FfmpegVideoCopy(benchmark::State& state) {
    runShell(state, "ffmpeg -nostdin -v error -i " + big().ts + " -map 0:v -c copy -f mpeg2video -y /dev/null",
             big().size(big().ts));
}

void BM_OpenAndTimeStamps(benchmark::State& state) {
    for (auto _ : state) {
        // A fresh name each time, so nothing comes from the properties of an earlier run.
        state.PauseTiming();
        std::string link = big().ts + ".open" + std::to_string(state.iterations()) + ".ts";
        ::unlink(link.c_str());
        if (::symlink(big().ts.c_str(), link.c_str()) != 0) state.SkipWithError("symlink");
        state.ResumeTiming();
        QKZ_PktRdBS bs(link, QKZ_STREAM_VIDEO);
        if (!bs.getRd()) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(bs.getFirstPTS(0).ticks);
        benchmark::DoNotOptimize(bs.getLastPTS(0).ticks);
        state.PauseTiming();
        ::unlink(link.c_str());
        state.ResumeTiming();
    }
}

void BM_FfprobeShowPrograms(benchmark::State& state) {
    runShell(state, "ffprobe -v error -show_programs " + big().ts + " > /dev/null", 0);
}

}  // namespace

BENCHMARK_CAPTURE(BM_VideoThroughPktRdBS, ts188, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_VideoThroughPktRdBS, ts204, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfmpegVideoCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CatFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenAndTimeStamps)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FfprobeShowPrograms)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
