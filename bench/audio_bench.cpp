// Walking every audio frame (findNextFrame from each frame's location + 1) of a 1 GB program
// stream and of a 200 MB MPEG audio elementary stream, with ffmpeg's stream copy of the same
// audio timed in the same run. Target: the walk at least 1.5x as fast as ffmpeg.
// The big inputs are made once in the fixture folder (ffmpeg -stream_loop over ps2.mpg, and
// a48.mp2 repeated); the first pass of each benchmark brings them into the page cache.
#include "decode/mpeg/audio/AudRdBS.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using qkz_bench::fixtures;
using qkz_bench::sizeOf;
using qkz_bench::bigProgramStream;
using qkz_bench::bigAudioStream;

int64_t walk(const std::string& path) {
    std::unique_ptr<QKZ_AudRdBS> bs(QKZ_AudRdBS::createAudRdBS(path, -0xC0));
    if (!bs) return -1;
    int64_t frames = 0;
    int64_t from = 0;
    for (;;) {
        const QKZ_Offset loc = bs->findNextFrame(from, QKZ_AudRdBS::kNotGiven);
        if (loc.isNull()) break;
        ++frames;
        from = loc.position() + 1;
    }
    return frames;
}

void runWalk(benchmark::State& state, const std::string& path) {
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    int64_t frames = 0;
    for (auto _ : state) {
        frames = walk(path);
        if (frames <= 0) state.SkipWithError("no frames");
    }
    state.counters["frames"] = double(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * sizeOf(path));
}

void ffmpegCopy(benchmark::State& state, const std::string& path) {
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    const std::string cmd = "ffmpeg -nostdin -v error -i '" + path + "' -map 0:a -c copy -f null -";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * sizeOf(path));
}

void BM_AudioWalk_ProgramStream(benchmark::State& s) { runWalk(s, bigProgramStream()); }
void BM_Ffmpeg_ProgramStreamAudio(benchmark::State& s) { ffmpegCopy(s, bigProgramStream()); }
void BM_AudioWalk_Mp2(benchmark::State& s) { runWalk(s, bigAudioStream()); }
void BM_Ffmpeg_Mp2(benchmark::State& s) { ffmpegCopy(s, bigAudioStream()); }

}  // namespace

BENCHMARK(BM_AudioWalk_ProgramStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg_ProgramStreamAudio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AudioWalk_Mp2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg_Mp2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
