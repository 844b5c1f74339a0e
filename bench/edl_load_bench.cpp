// Loading and reshaping lists, all timed in the same run on page-cached fixtures:
// - loading lists of 5, 1,000 and 10,000 lines over five files, the facts cache emptied
//   before each load (targets: T1000 <= 1.5 x T5, since the facts of the five files dominate;
//   T10000 - T5 <= 12 x (T1000 - T5));
// - the three reshaping operations together on an up-to-date list of 10,000 and of 100,000
//   entries against that list's update (targets: reshaping <= update at 10,000, and 100,000
//   <= 12 x 10,000).
#include "edit/edl/EDL.h"
#include "kernel/ErrorStack.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

std::string fixtureDir() {
    const char* dir = std::getenv("VANTRO_FIXTURES");
    return dir ? dir : "build/fixtures";
}

std::string listText(int lines) {
    const char* files[] = {"ee_4m.mpg", "ee_6m.mpg", "ee_3m.mpg", "ee_5m.mpg", "ee_a224.mpg"};
    std::string t = "# TYPE=EDL\n# VERSION=3.0.0\n";
    for (int i = 0; i < lines; ++i) t += fixtureDir() + "/" + files[i % 5] + " VA C 0 10\n";
    return t;
}

void BM_Load(benchmark::State& state) {
    const std::string text = listText(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        resetFileInfoCache();
        qkzErrors().truncate(0);
        state.ResumeTiming();
        QKZ_EDL list(true, true);
        std::istringstream in(text);
        benchmark::DoNotOptimize(list.load(in));
    }
}

void fill(QKZ_EDL& list, int n) {
    std::istringstream in(listText(n));
    list.load(in);
    qkzErrors().truncate(0);
}

void BM_Update(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        QKZ_EDL list(true, true);
        fill(list, int(state.range(0)));
        list.deleteEntries();
        fill(list, int(state.range(0)));  // loaded again: everything pending, facts cached
        state.ResumeTiming();
        list.update();
    }
}

void BM_Reshape(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        QKZ_EDL list(true, true);
        fill(list, int(state.range(0)));
        list.update();
        state.ResumeTiming();
        list.adjustRecordTimes();
        list.insertBlankEntries();
        list.mergeContiguousCuts();
    }
}

}  // namespace

BENCHMARK(BM_Load)->Arg(5)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Update)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Reshape)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
