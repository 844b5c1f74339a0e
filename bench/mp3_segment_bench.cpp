// The MP3 segment source over a 60-minute 128 kbit/s stream (a 10-minute lame encode of pink
// noise six times over) and a variable-rate twin (lame -V 2 of the same noise, six times),
// made once in the fixture folder. One range over the whole file, the units written to a file,
// against cp of the file and ffmpeg's stream copy to MP3 (which leaves the reservoir alone);
// and 100 ranges covering the variable-rate file end to end in one source, against one range.
// Targets: 0.7x cp, 3x ffmpeg; 100 ranges within 1.5x one range.
#include "edit/audio/MP3SegmentSrc.h"
#include "kernel/ErrorStack.h"
#include "kernel/RawBS.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using qkz_bench::fixtures;
using qkz_bench::sizeOf;

constexpr double kSeconds = 3600.0;

// name: the file; options: lame's; least: the size below which it is made again.
std::string makeInput(const std::string& name, const std::string& options, int64_t least) {
    const std::string out = fixtures() + "/" + name;
    if (sizeOf(out) < least) {
        const std::string wav = out + ".tmp.wav", part = out + ".tmp.part.mp3", tmp = out + ".tmp.mp3";
        const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=d=600:c=pink:a=0.3:r=44100 -ac 2 '" +
                                wav + "' && lame --quiet -t " + options + " '" + wav + "' '" + part + "' && cat '" + part +
                                "' '" + part + "' '" + part + "' '" + part + "' '" + part + "' '" + part + "' > '" + tmp +
                                "' && mv -f '" + tmp + "' '" + out + "'; rm -f '" + wav + "' '" + part + "'";
        if (std::system(cmd.c_str()) != 0 || sizeOf(out) <= 0) return std::string();
    }
    return out;
}

const std::string& cbr() {
    static const std::string path = makeInput("noise3600_128.mp3", "-m j -b 128", 57000000);
    return path;
}

const std::string& vbr() {
    static const std::string path = makeInput("noise3600_v2.mp3", "-V 2", 1000000);
    return path;
}

std::string output() { return "/tmp/mp3_segment_bench_" + std::to_string(::getpid()) + ".mp3"; }

TimeCode at(int seconds) { return TimeCode(false, seconds / 3600, (seconds / 60) % 60, seconds % 60, 0); }

// Ranges of equal length covering the hour; the units written to a file.
int64_t run(const std::string& path, int ranges) {
    QKZ_MP3SegmentSrc src;
    const int step = 3600 / ranges;
    for (int r = 0; r < ranges; ++r) src.pasteCut(path, at(r * step), at((r + 1) * step));
    int64_t frames = 0;
    {
        QKZ_RawWtBS out(output());
        while (src.fill()) {
            out.putBytes(src.unitBuffer.get(), src.unitSize);
            src.requestUnit();
            ++frames;
        }
    }
    ::unlink(output().c_str());
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
    return frames;
}

void source(benchmark::State& state, const std::string& path, int ranges) {
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    int64_t frames = 0;
    for (auto _ : state) frames = run(path, ranges);
    if (frames <= 0) state.SkipWithError("no frames");
    state.counters["frames"] = double(frames);
    state.counters["frames_per_s"] = benchmark::Counter(double(frames) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void peer(benchmark::State& state, const std::string& path, const std::string& command) {
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    std::string cmd = command;
    cmd.replace(cmd.find("@F"), 2, "'" + path + "'");
    cmd.replace(cmd.find("@O"), 2, "'" + output() + "'");
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("peer failed");
    ::unlink(output().c_str());
    state.counters["x_realtime"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MP3Segment_OneRange(benchmark::State& s) { source(s, cbr(), 1); }
void BM_Cp(benchmark::State& s) { peer(s, cbr(), "cp @F @O"); }
void BM_Ffmpeg_CopyToMp3(benchmark::State& s) { peer(s, cbr(), "ffmpeg -nostdin -v error -i @F -c copy -f mp3 -y @O"); }
void BM_MP3Segment_Vbr_OneRange(benchmark::State& s) { source(s, vbr(), 1); }
void BM_MP3Segment_Vbr_100Ranges(benchmark::State& s) { source(s, vbr(), 100); }

}  // namespace

BENCHMARK(BM_MP3Segment_OneRange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg_CopyToMp3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MP3Segment_Vbr_OneRange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MP3Segment_Vbr_100Ranges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
