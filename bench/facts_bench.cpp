// Cost of learning what a source file holds, against ffprobe on the same files, timed in the
// same run on page-cached files:
// - QKZ_FileInfo::create on a 1 GB loop of sf_tc.mpg (program stream), a 1 GB loop of
//   sf_vaklv.ts (transport stream with KLV) and a 200 MB loop of a48.mp2, against
//   `ffprobe -v error -show_format -show_streams` on each (target: at most 0.1 x ffprobe);
// - the bytes the facts read (the file filler's read count) for each loop, against those for
//   its short source: within 10%, so the facts read a bounded part of any file. A loop that
//   reads more is labelled READS_BEYOND_10%.
// Each facts run opens the loop under a new name (a symbolic link), so that no cached size or
// stream property answers for it. The loops are made once by ffmpeg and removed at exit.
#include "edit/edl/FileInfo.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qkz_bench::fixtures;
using qkz_bench::run;

int64_t sizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

struct Loop {
    std::string source;  // the short fixture
    std::string path;    // its loop
};

// The three loops, made once (ffmpeg stream copy with -stream_loop) and removed at exit.
struct Loops {
    std::vector<Loop> loops;
    Loops() {
        const std::string dir = fixtures();
        make(dir + "/sf_tc.mpg", dir + "/facts_bench_tc.mpg", int64_t(1) << 30, "vob");
        make(dir + "/sf_vaklv.ts", dir + "/facts_bench_vaklv.ts", int64_t(1) << 30, "mpegts");
        make(dir + "/a48.mp2", dir + "/facts_bench_a48.mp2", int64_t(200) << 20, "mp2");
    }
    ~Loops() {
        for (const Loop& l : loops) std::remove(l.path.c_str());
    }
    void make(const std::string& source, const std::string& path, int64_t bytes, const std::string& format) {
        const int64_t size = sizeOf(source);
        if (size <= 0) {
            std::fprintf(stderr, "missing %s (run scripts/bench.sh)\n", source.c_str());
            std::exit(1);
        }
        const int64_t repeats = (bytes + size - 1) / size;
        if (sizeOf(path) < bytes * 9 / 10) {
            std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y",  "-loglevel", "error", "-stream_loop",
                                             std::to_string(repeats - 1), "-i", source, "-map", "0", "-c", "copy",
                                             "-f", format, path};
            if (!run(args)) {
                std::fprintf(stderr, "could not make %s\n", path.c_str());
                std::exit(1);
            }
        }
        loops.push_back({source, path});
    }
};

Loops& loops() {
    static Loops l;
    return l;
}

// Facts of a file under a fresh name; the file filler's reads it cost.
uint64_t factsOf(const std::string& path) {
    static int serial = 0;
    const std::string link = path + ".facts" + std::to_string(getpid()) + "-" + std::to_string(++serial) +
                             path.substr(path.rfind('.'));
    if (::symlink(path.c_str(), link.c_str()) != 0) return 0;
    const uint64_t before = QKZ_FileFiller::readCount();
    {
        std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(link);
        benchmark::DoNotOptimize(facts.get());
    }
    const uint64_t reads = QKZ_FileFiller::readCount() - before;
    std::remove(link.c_str());
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
    return reads;
}

void BM_FileInfoCreate(benchmark::State& state) {
    const Loop& loop = loops().loops[size_t(state.range(0))];
    run({"cat", loop.path});  // into the page cache
    const uint64_t shortReads = factsOf(loop.source);
    uint64_t reads = 0;
    for (auto _ : state) reads = factsOf(loop.path);
    state.counters["reads"] = double(reads);
    state.counters["reads_short_source"] = double(shortReads);
    std::string label = loop.path.substr(loop.path.rfind('/') + 1);
    // Reported beside the time rather than as a benchmark error, so the time still shows.
    if (std::fabs(double(reads) - double(shortReads)) > 0.1 * double(shortReads)) label += " READS_BEYOND_10%";
    state.SetLabel(label);
}

void BM_Ffprobe(benchmark::State& state) {
    const Loop& loop = loops().loops[size_t(state.range(0))];
    run({"cat", loop.path});
    for (auto _ : state)
        if (!run({"ffprobe", "-v", "error", "-show_format", "-show_streams", loop.path}))
            state.SkipWithError("ffprobe failed");
    state.SetLabel(loop.path.substr(loop.path.rfind('/') + 1));
}

}  // namespace

BENCHMARK(BM_FileInfoCreate)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Ffprobe)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
