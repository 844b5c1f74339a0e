// Speed of the video bit stream against the shell and ffprobe, timed in the same run on
// page-cached files:
// - countPictures over 1 GiB of MPEG-2 elementary stream (vb_es.m2v repeated) against
//   `cat f > /dev/null` (target: at least 40% of cat's rate);
// - countPictures over 1 GiB of program stream (vb_long.mpg repeated, end codes dropped)
//   against `ffprobe -v error -select_streams v:0 -count_packets -show_entries
//   stream=nb_read_packets` (target: no slower);
// - opening a 4 GiB program stream and answering getInfo, getFirstPTS, getLastPTS and
//   getMuxRate against `ffprobe -v error -show_entries format=duration` (target: at most twice
//   ffprobe's time). The big file holds the 20-second stream at its start and a copy with
//   later time stamps at its end, with a hole between, so only bounded windows are read.
// Each open of the big file goes through a new name (a symbolic link), so that no cached
// property answers for it. Compare the real-time columns.
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/ErrorStack.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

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
using qkz_bench::repeatTo;
using qkz_bench::slurp;

constexpr int64_t kTotal = int64_t(1) << 30;
constexpr int64_t kBig = int64_t(4) << 30;

// Drops a trailing program end code, so that copies in a row read as one stream.
void dropEndCode(std::vector<char>& d) {
    if (d.size() >= 4 && d[d.size() - 4] == 0 && d[d.size() - 3] == 0 && d[d.size() - 2] == 1 &&
        static_cast<unsigned char>(d.back()) == 0xB9)
        d.resize(d.size() - 4);
}

struct Files {
    std::string es = fixtures() + "/vidrdbs_bench_es.m2v";
    std::string ps = fixtures() + "/vidrdbs_bench_ps.mpg";
    std::string big = fixtures() + "/vidrdbs_bench_big.mpg";
    std::string tail = fixtures() + "/vidrdbs_bench_tail.mpg";
    std::vector<std::string> links;

    Files() {
        repeatTo(es, slurp(fixtures() + "/vb_es.m2v"), kTotal);
        std::vector<char> unit = slurp(fixtures() + "/vb_long.mpg");
        dropEndCode(unit);
        repeatTo(ps, unit, kTotal);
        // The same stream an hour later for the end of the big file.
        run({"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", fixtures() + "/vb_long.mpg", "-c", "copy",
             "-output_ts_offset", "3600", "-f", "vob", tail});
        const std::vector<char> last = slurp(tail);
        std::ofstream o(big, std::ios::binary | std::ios::trunc);
        o.write(unit.data(), static_cast<std::streamsize>(unit.size()));
        o.seekp(kBig - static_cast<int64_t>(last.size()));
        o.write(last.data(), static_cast<std::streamsize>(last.size()));
    }
    ~Files() {
        for (const std::string& f : {es, ps, big, tail}) std::remove(f.c_str());
        for (const std::string& l : links) std::remove(l.c_str());
    }
    std::string newLink() {
        const std::string l = big + "." + std::to_string(links.size()) + ".mpg";
        std::remove(l.c_str());
        if (symlink(big.c_str(), l.c_str()) != 0) std::perror("symlink");
        links.push_back(l);
        return l;
    }
};

Files& files() {
    static Files f;
    return f;
}

void countPictures(benchmark::State& state, const std::string& in) {
    run({"cat", in});  // into the page cache
    int n = 0;
    for (auto _ : state) {
        QKZ_VidRdBS bs(in, QKZ_STREAM_VIDEO);
        n = bs.countPictures();
        benchmark::DoNotOptimize(n);
    }
    state.counters["pictures"] = n;
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_CountPicturesES(benchmark::State& state) { countPictures(state, files().es); }
void BM_CountPicturesPS(benchmark::State& state) { countPictures(state, files().ps); }

void BM_CatES(benchmark::State& state) {
    const std::string& in = files().es;
    run({"cat", in});
    for (auto _ : state)
        if (!run({"cat", in})) state.SkipWithError("cat failed");
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_FfprobeCountPacketsPS(benchmark::State& state) {
    const std::string& in = files().ps;
    run({"cat", in});
    for (auto _ : state)
        if (!run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                  "stream=nb_read_packets", in}))
            state.SkipWithError("ffprobe failed");
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_OpenAndAnswer4G(benchmark::State& state) {
    Files& f = files();
    int64_t first = 0, last = 0;
    int rate = 0;
    const int depth = qkzErrors().size();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = f.newLink();
        state.ResumeTiming();
        QKZ_VidRdBS bs(name, QKZ_STREAM_VIDEO);
        QKZ_VidInfo info;
        benchmark::DoNotOptimize(bs.getInfo(info, 0));
        first = bs.getFirstPTS(0).ticks;
        last = bs.getLastPTS(0).ticks;
        rate = bs.getMuxRate();
    }
    if (!qkzErrors().sizeAtMost(depth)) state.SkipWithError("records were pushed");
    state.counters["first_pts"] = double(first);
    state.counters["last_pts"] = double(last);
    state.counters["mux_rate"] = rate;
}

void BM_FfprobeDuration4G(benchmark::State& state) {
    const std::string& in = files().big;
    for (auto _ : state)
        if (!run({"ffprobe", "-v", "error", "-show_entries", "format=duration", in}))
            state.SkipWithError("ffprobe failed");
}

}  // namespace

BENCHMARK(BM_CountPicturesES)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CatES)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CountPicturesPS)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfprobeCountPacketsPS)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenAndAnswer4G)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FfprobeDuration4G)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
