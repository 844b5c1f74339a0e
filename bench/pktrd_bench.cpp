// Reading one stream of a 1 GB program stream through QKZ_PktRdBS in 64 KiB getBytes, with
// the peers timed in the same run: reading the file (what cat does) and ffmpeg's stream copy.
// Targets: video extraction >= 1.5x ffmpeg and >= 25% of the plain read; audio extraction
// >= 1.5x ffmpeg; the elementary-stream reader over a 1 GB stream >= 50% of the plain read.
// The big inputs are made once in the fixture folder (ffmpeg -stream_loop over ps2.mpg, and
// v_pal.m2v repeated); the first pass of each benchmark brings them into the page cache.
#include "decode/mpeg/systems/PSRd.h"
#include "decode/mpeg/systems/PktRdBS.h"
#include "decode/mpeg/systems/RawRd.h"
#include "kernel/Filler.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using qkz_bench::fixtures;
using qkz_bench::sizeOf;
using qkz_bench::bigProgramStream;

constexpr int64_t kTarget = int64_t(1) << 30;

// big.m2v: v_pal.m2v repeated to about 1 GB.
const std::string& bigElementaryStream() {
    static const std::string path = qkz_bench::repeatedFixture("v_pal.m2v", "big.m2v", kTarget);
    return path;
}

int64_t readStream(const std::string& path, bool raw, int streamId) {
    QKZ_FileFiller filler(path, 8192);
    QKZ_PktRdBS bs(&filler, nullptr);
    QKZ_PktRd* rd = raw ? static_cast<QKZ_PktRd*>(new QKZ_RawRd(bs, filler, QKZ_SF_VIDEO_ES, -1))
                        : static_cast<QKZ_PktRd*>(new QKZ_PSRd(bs, filler, streamId, QKZ_SF_MPEG2));
    bs.setRd(rd);
    bs.rewind();
    std::vector<uint8_t> piece(65536);
    int64_t total = 0;
    for (int n; (n = bs.getBytes(piece.data(), int(piece.size()))) > 0;) total += n;
    bs.setRd(nullptr);
    delete rd;
    return total;
}

void run(benchmark::State& state, const std::string& path, bool raw, int streamId) {
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(readStream(path, raw, streamId));
    state.SetBytesProcessed(int64_t(state.iterations()) * sizeOf(path));
}

void catFile(benchmark::State& state, const std::string& path) {
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    std::vector<char> piece(131072);
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY);
        int64_t total = 0;
        for (ssize_t n; (n = ::read(fd, piece.data(), piece.size())) > 0;) total += n;
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * sizeOf(path));
}

void ffmpegCopy(benchmark::State& state, const std::string& map, const std::string& format) {
    const std::string& path = bigProgramStream();
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    const std::string cmd = "ffmpeg -nostdin -v error -i '" + path + "' -map " + map + " -c copy -f " + format +
                            " -y /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * sizeOf(path));
}

void BM_Cat_ProgramStream(benchmark::State& s) { catFile(s, bigProgramStream()); }
void BM_PktRdBS_Video(benchmark::State& s) { run(s, bigProgramStream(), false, 0xE0); }
void BM_Ffmpeg_Video(benchmark::State& s) { ffmpegCopy(s, "0:v", "mpeg2video"); }
void BM_PktRdBS_Audio(benchmark::State& s) { run(s, bigProgramStream(), false, 0xC0); }
void BM_Ffmpeg_Audio(benchmark::State& s) { ffmpegCopy(s, "0:a", "mp2"); }
void BM_Cat_ElementaryStream(benchmark::State& s) { catFile(s, bigElementaryStream()); }
void BM_RawRd(benchmark::State& s) { run(s, bigElementaryStream(), true, -1); }

}  // namespace

BENCHMARK(BM_Cat_ProgramStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PktRdBS_Video)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg_Video)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PktRdBS_Audio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg_Audio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Cat_ElementaryStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawRd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
