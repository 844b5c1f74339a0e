// Speed of the edit decision list, its peers measured in the same run:
// - parseTimeCode over 1,000,000 seeded valid texts of every form, against glibc strtod over
//   the same texts (target: at least half strtod's rate; compare items_per_second);
// - QKZ_EDL::update of a 10,000-entry list over 5 files against adding those entries
//   (target: update no slower than add), and 100,000 entries (target: at most 12 x 10,000);
// - 1,000 getFileInfo calls over 5 names from the cache, against the first 5 that make the
//   facts (target: at most 1.1 x).
#include "edit/edl/EDL.h"
#include "kernel/ErrorStack.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using qkz_bench::fixtures;

// Built on the first call and kept for the process, so both parsing benchmarks walk the same
// strings. The fixed seed makes them the same in every run, and i % 5 gives each of the five forms
// 200,000 texts.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> all = [] {
        std::mt19937 rng(7);
        std::vector<std::string> t;
        t.reserve(1000000);
        for (int i = 0; i < 1000000; ++i) {
            const int frame = int(rng() % 200000);
            char buf[32];
            switch (i % 5) {
                case 0: std::snprintf(buf, sizeof buf, "%d", frame); break;
                case 1: std::snprintf(buf, sizeof buf, "%d.%ds", frame / 25, frame % 10); break;
                case 2: std::snprintf(buf, sizeof buf, "%d.%dmps", frame / 25, frame % 10); break;
                case 3:
                    // Splits the frame number at 25 frames per second: 90000 frames to the hour,
                    // 1500 to the minute. Frame 93784 gives 01:02:31:09.
                    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d", frame / 90000, frame / 1500 % 60,
                                  frame / 25 % 60, frame % 25);
                    break;
                default: std::snprintf(buf, sizeof buf, "%d.%d", frame, frame % 7); break;
            }
            t.push_back(buf);
        }
        return t;
    }();
    return all;
}

// The texts are fetched before the loop, so making them is not timed. The rate passed, 25, is the
// one the texts were written with.
void BM_ParseTimeCode(benchmark::State& state) {
    const auto& t = texts();
    for (auto _ : state) {
        uint32_t sum = 0;
        for (const std::string& s : t) sum += QKZ_EDLEntry::parseTimeCode(s, 25.0f, false, 900000, 0.5f).getValue();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(t.size()));
}

// The floor for parsing. strtod stops at the first character that cannot continue a number, so of
// 01:02:31:09 it reads only the 01, and it ignores the s and mps suffixes.
void BM_Strtod(benchmark::State& state) {
    const auto& t = texts();
    for (auto _ : state) {
        double sum = 0;
        for (const std::string& s : t) sum += std::strtod(s.c_str(), nullptr);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(t.size()));
}

const std::vector<std::unique_ptr<QKZ_EDLEntry>>& prototypes() {
    static const std::vector<std::unique_ptr<QKZ_EDLEntry>> all = [] {
        std::vector<std::unique_ptr<QKZ_EDLEntry>> p;
        for (const char* f : {"ee_4m.mpg", "ee_6m.mpg", "ee_3m.mpg", "ee_5m.mpg", "ee_a224.mpg"})
            p.push_back(std::make_unique<QKZ_CutEntry>(fixtures() + "/" + f, QKZ_EDIT_VA, "0", "10", "", "",
                                                       nullptr, nullptr));
        // Drops whatever errors are on the stack once the five entries are built, so the
        // benchmarks start without them.
        qkzErrors().truncate(0);
        return p;
    }();
    return all;
}

// Cycles through the prototypes, so a list of 10,000 holds 2,000 entries for each of the five
// files.
void fill(QKZ_EDL& list, int n) {
    const auto& p = prototypes();
    for (int i = 0; i < n; ++i) list.add(*p[size_t(i) % p.size()]);
}

void BM_EDLAdd(benchmark::State& state) {
    const int n = int(state.range(0));
    // Builds the static prototypes ahead of the loop; otherwise the first fill would construct
    // them on the clock.
    prototypes();
    for (auto _ : state) {
        // Constructed and destroyed inside the timed body, so the figure covers the list's whole
        // life and not the adds alone.
        QKZ_EDL list(true, true);
        fill(list, n);
        benchmark::DoNotOptimize(list.getNumEntries());
    }
}

void BM_EDLUpdate(benchmark::State& state) {
    const int n = int(state.range(0));
    prototypes();
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration needs a new list, since update must meet entries it has not yet worked
        // on. Holding it by pointer lets the reset below free it while the clock is stopped.
        auto list = std::make_unique<QKZ_EDL>(true, true);
        fill(*list, n);
        state.ResumeTiming();
        list->update();
        benchmark::DoNotOptimize(list->getNumFrames());
        state.PauseTiming();
        list.reset();
        // Clears the warnings between iterations, so they cannot pile up over the run.
        qkzWarnings().truncate(0);
        state.ResumeTiming();
    }
}

// Cost of the misses: the cache is emptied off the clock, then each file is asked for once.
void BM_FactsCacheFirstFive(benchmark::State& state) {
    const char* files[] = {"ee_4m.mpg", "ee_6m.mpg", "ee_3m.mpg", "ee_5m.mpg", "ee_a224.mpg"};
    for (auto _ : state) {
        state.PauseTiming();
        resetFileInfoCache();
        state.ResumeTiming();
        for (const char* f : files) benchmark::DoNotOptimize(&getFileInfo(fixtures() + "/" + f));
    }
}

void BM_FactsCacheThousand(benchmark::State& state) {
    const char* files[] = {"ee_4m.mpg", "ee_6m.mpg", "ee_3m.mpg", "ee_5m.mpg", "ee_a224.mpg"};
    std::vector<std::string> names;
    for (const char* f : files) names.push_back(fixtures() + "/" + f);
    for (auto _ : state) {
        state.PauseTiming();
        // Emptied here too, so the first five calls make the facts and the other 995 repeat those
        // names. The time beyond BM_FactsCacheFirstFive is therefore mainly the price of the
        // repeats.
        resetFileInfoCache();
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(&getFileInfo(names[size_t(i) % 5]));
    }
}

}  // namespace

BENCHMARK(BM_ParseTimeCode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Strtod)->Unit(benchmark::kMillisecond);
// The two sizes give the tenfold step for the scaling target. The fixed iteration count keeps the
// library from repeating the long untimed set-up while it looks for a count of its own.
BENCHMARK(BM_EDLAdd)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EDLUpdate)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FactsCacheFirstFive)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FactsCacheThousand)->Unit(benchmark::kMillisecond)->Iterations(5);
