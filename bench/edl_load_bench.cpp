// Loading and reshaping lists, all timed in the same run on page-cached fixtures:
// - loading the list files edl_5.edl, edl_1000.edl and bench_list_10000.edl (lines cycling over
//   five files), the facts cache emptied
//   before each load (targets: T1000 <= 1.5 x T5, since the facts of the five files dominate;
//   T10000 - T5 <= 12 x (T1000 - T5)); BM_LoadInTurn loads the three in turn, each after the
//   same untimed load, and gives the medians, the quartiles of T1000 - T5 and both ratios;
// - the three reshaping operations together on an up-to-date list of 10,000 and of 100,000
//   entries against that list's update (targets: reshaping <= update at 10,000, and 100,000
//   <= 12 x 10,000), with one read-only walk over the same lists as the floor.
#include "edit/edl/EDL.h"
#include "kernel/ErrorStack.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <fstream>
#include <memory>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qkz_bench::fixtures;

std::string listText(int lines) {
    const char* files[] = {"ee_4m.mpg", "ee_6m.mpg", "ee_3m.mpg", "ee_5m.mpg", "ee_a224.mpg"};
    std::string t = "# TYPE=EDL\n# VERSION=3.0.0\n";
    for (int i = 0; i < lines; ++i) t += fixtures() + "/" + files[i % 5] + " VA C 0 10\n";
    return t;
}

std::string listPath(int lines) {
    return fixtures() + (lines == 10000 ? "/bench_list_10000.edl" : "/edl_" + std::to_string(lines) + ".edl");
}

std::string listFile(int lines) {
    const std::vector<char> text = qkz_bench::readAll(listPath(lines));
    return std::string(text.begin(), text.end());
}

void BM_Load(benchmark::State& state) {
    const int lines = int(state.range(0));
    const std::string probe = listFile(lines);
    if (probe.empty()) {
        state.SkipWithError("missing list fixture");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        resetFileInfoCache();
        qkzErrors().truncate(0);
        auto list = std::make_unique<QKZ_EDL>(true, true);
        state.ResumeTiming();
        std::ifstream in(listPath(lines), std::ios::binary);
        benchmark::DoNotOptimize(list->load(in));
        state.PauseTiming();
        list.reset();  // freeing the entries is no part of loading
        state.ResumeTiming();
    }
}

// The three loads of BM_Load in turn. Every timed load follows the same untimed step, a load
// and release of the 10,000-line list, so that all three meet the same state of the allocator,
// the pool's blocks and the caches. (In a plain rotation the 5-line list mostly followed the
// 10,000-line one and paid for what that left behind, so T1000 - T5, a fraction of a
// millisecond, came out too small.) The medians are taken over many rounds, of the three
// times and of each round's differences T1000 - T5 and T10000 - T5, whose ratio is the
// target's; the counters give thread CPU times in milliseconds, the quartiles of the
// denominator, and the 10,000-line load's system time and page faults.
void BM_LoadInTurn(benchmark::State& state) {
    const int sizes[3] = {5, 1000, 10000};
    for (int lines : sizes) {
        if (listFile(lines).empty()) {
            state.SkipWithError("missing list fixture");
            return;
        }
    }
    auto cpuMs = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    };
    auto usage = [] {
        rusage u;
        getrusage(RUSAGE_THREAD, &u);
        return u;
    };
    auto loadOnce = [](int lines) {
        resetFileInfoCache();
        qkzErrors().truncate(0);
        auto list = std::make_unique<QKZ_EDL>(true, true);
        std::ifstream in(listPath(lines), std::ios::binary);
        benchmark::DoNotOptimize(list->load(in));
    };
    std::vector<double> times[3];
    std::vector<double> small;   // T1000 - T5 of each round
    std::vector<double> large;   // T10000 - T5 of each round
    std::vector<double> sysMs;   // system time of the 10,000-line load
    std::vector<double> faults;  // its minor page faults
    for (auto _ : state) {
        double t[3];
        for (int j = 0; j < 3; ++j) {
            loadOnce(10000);
            resetFileInfoCache();
            qkzErrors().truncate(0);
            auto list = std::make_unique<QKZ_EDL>(true, true);
            const rusage before = usage();
            const double start = cpuMs();
            std::ifstream in(listPath(sizes[j]), std::ios::binary);
            benchmark::DoNotOptimize(list->load(in));
            t[j] = cpuMs() - start;
            const rusage after = usage();
            list.reset();
            times[j].push_back(t[j]);
            if (j == 2) {
                sysMs.push_back(double(after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1e3 +
                                double(after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e3);
                faults.push_back(double(after.ru_minflt - before.ru_minflt));
            }
        }
        small.push_back(t[1] - t[0]);
        large.push_back(t[2] - t[0]);
    }
    auto quantile = [](std::vector<double> v, double q) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[size_t(q * double(v.size() - 1) + 0.5)];
    };
    const double median[3] = {quantile(times[0], 0.5), quantile(times[1], 0.5), quantile(times[2], 0.5)};
    const double smallMedian = quantile(small, 0.5);
    state.counters["T5_ms"] = median[0];
    state.counters["T1000_ms"] = median[1];
    state.counters["T10000_ms"] = median[2];
    state.counters["T1000/T5"] = median[0] > 0.0 ? median[1] / median[0] : 0.0;
    state.counters["T1000-T5_p25"] = quantile(small, 0.25);
    state.counters["T1000-T5_p50"] = smallMedian;
    state.counters["T1000-T5_p75"] = quantile(small, 0.75);
    state.counters["T10000-T5_p50"] = quantile(large, 0.5);
    state.counters["(T10000-T5)/(T1000-T5)"] = smallMedian > 0.0 ? quantile(large, 0.5) / smallMedian : 0.0;
    state.counters["ratio_of_medians"] =
        median[1] > median[0] ? (median[2] - median[0]) / (median[1] - median[0]) : 0.0;
    state.counters["T10000_sys_ms"] = quantile(sysMs, 0.5);
    state.counters["T10000_faults"] = quantile(faults, 0.5);
}

void fill(QKZ_EDL& list, int n) {
    std::istringstream in(listText(n));
    list.load(in);
    qkzErrors().truncate(0);
}

// The peer: update of a list whose every derived fact is pending (entries added one by one,
// their facts cached), as the editor finds it before output.
void BM_Update(benchmark::State& state) {
    QKZ_EDL loaded(true, true);
    fill(loaded, int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto list = std::make_unique<QKZ_EDL>(true, true);
        for (int i = 0; i < loaded.getNumEntries(); ++i) list->add(*loaded.getEntry(i));
        qkzErrors().truncate(0);
        state.ResumeTiming();
        list->update();
        state.PauseTiming();
        list.reset();
        state.ResumeTiming();
    }
}

void BM_Reshape(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto list = std::make_unique<QKZ_EDL>(true, true);
        fill(*list, int(state.range(0)));
        list->update();
        state.ResumeTiming();
        list->adjustRecordTimes();
        list->insertBlankEntries();
        list->mergeContiguousCuts();
        state.PauseTiming();
        list.reset();
        state.ResumeTiming();
    }
}

// Each reshaping operation alone, to see where the time goes.
void BM_ReshapeStep(benchmark::State& state) {
    const int step = int(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        auto list = std::make_unique<QKZ_EDL>(true, true);
        fill(*list, int(state.range(0)));
        list->update();
        if (step > 0) list->adjustRecordTimes();
        if (step > 1) list->insertBlankEntries();
        state.ResumeTiming();
        if (step == 0) list->adjustRecordTimes();
        if (step == 1) list->insertBlankEntries();
        if (step == 2) list->mergeContiguousCuts();
        state.PauseTiming();
        list.reset();
        state.ResumeTiming();
    }
}

// The floor under reshaping: one read of what every walk reads of each entry (kind,
// validity, mode, the four times, the facts' kind), nothing written. Reshaping cannot scale
// better from 10,000 to 100,000 entries than this walk does.
void BM_Walk(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto list = std::make_unique<QKZ_EDL>(true, true);
        fill(*list, int(state.range(0)));
        list->update();
        state.ResumeTiming();
        uint64_t sum = 0;
        for (int i = 0, n = list->getNumEntries(); i < n; ++i) {
            const QKZ_EDLEntry& e = *list->getEntry(i);
            sum += uint64_t(e.getKind()) + e.isValid() + uint64_t(e.mode) + e.srcIn.getValue() + e.srcOut.getValue() +
                   e.recIn.getValue() + e.recOut.getValue() + uint64_t(e.tcFrameRate.kind) + e.facts->isMpeg();
        }
        benchmark::DoNotOptimize(sum);
        state.PauseTiming();
        list.reset();
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_Load)->Arg(5)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LoadInTurn)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_Update)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Reshape)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Walk)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ReshapeStep)
    ->ArgsProduct({{10000, 100000}, {0, 1, 2}})
    ->ArgNames({"entries", "step"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
