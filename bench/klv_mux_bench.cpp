// Speed of the transport-stream output with KLV metadata: a 1 GiB transport stream of
// mx_klv.ts repeated (`ffmpeg -stream_loop N -map 0 -c copy -muxrate 8M -f mpegts`, video,
// audio and KLV), page-cached, outputs on tmpfs (/dev/shm). Ours: the pull-loop driver's
// whole-file GOP-accurate copy with the audio frames and the KLV source's items, into a
// transport stream of 188-byte packets (format 5), written behind as the editor's output file
// writes.
// Peers timed as whole commands in the same run, on the same tmpfs:
//   - `cp` of our output file (target: ours at least 70 % of its output bytes per second);
//   - `ffmpeg -v error -i big.ts -map 0 -c copy -f mpegts out.ts` (target: ours at least 3 times
//     its throughput).
// The counters of the KLV case: the bytes the KLV source's warm-up reads (the probe and the
// clock's five samples), the items delivered, the source bytes read over the source's size and
// the reads made. Two cases take the copy apart: the same copy without the KLV source (the
// private rate still planned, so that the multiplex keeps its rate), and the KLV source's
// items read alone, without the copy (its passes over the source, its reads).
// The source and its audio facts are made once and kept in /dev/shm/vantro_klv_bench (or the
// folder VANTRO_BENCH_DIR names); each output is removed before a run writes it again (no run
// pays for dropping the last one's) and deleted once measured (ours after the ffmpeg case, so
// every repetition of cp has it). Run only the Ours case (--benchmark_filter) to keep its output.
// Besides the wall times, each run reports the CPU seconds it took (cpu_s: user + system, of
// every thread; for a peer, its command's) and the user share of them (user_s), which a loaded
// machine disturbs far less. Ours also reports the CPU seconds of the thread that runs the edit
// (main_s): the readers' and the writer's threads only overlap system calls with it, so its time
// is what bounds the wall time once they keep up.
#include "bench_support.h"
#include "../tests/edit/mux/program_mux_support.h"
#include "edit/klv/KLVSegSrc.h"
#include "edit/mux/TSPacketizer.h"
#include "kernel/Filler.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace vantro::test;
using namespace qkz_bench;

const std::string kDir = [] {
    const char* dir = std::getenv("VANTRO_BENCH_DIR");
    return std::string(dir && *dir ? dir : "/dev/shm/vantro_klv_bench");
}();

const std::string& bigSource() {
    static const std::string path = [] {
        std::filesystem::create_directories(kDir);
        const std::string big = kDir + "/big.ts";
        if (!std::filesystem::exists(big)) {
            // 10 MB a copy: 108 copies make a little over 1 GiB.
            sh("ffmpeg -nostdin -v error -y -stream_loop 107 -i '" + fixtures() +
               "/mx_klv.ts' -map 0 -c copy -muxrate 8M -f mpegts '" + big + ".tmp' && mv '" + big + ".tmp' '" + big +
               "'");
        }
        sh("cat '" + big + "' > /dev/null");  // page-cached
        return big;
    }();
    return path;
}

const SourceAudio& bigAudio() {
    static const SourceAudio audio = loadAudio(bigSource(), kDir);
    return audio;
}

double seconds(const std::string& command) {
    const auto t0 = std::chrono::steady_clock::now();
    sh(command + " 2>&1");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Our copy into `name`, with the KLV source's items or without them.
void ours(benchmark::State& state, bool withKLV, const char* name) {
    const std::string out = kDir + "/" + name;
    int64_t bytes = 0;
    const std::string& source = bigSource();
    const SourceAudio& audio = bigAudio();  // the facts are made before the clock runs
    double warmUpBytes = 0, items = 0, passes = 0, cutPasses = 0, reads = 0, cpu = 0, user = 0, mainCpu = 0;
    for (auto _ : state) {
        std::filesystem::remove(out);
        const double c0 = cpuSeconds(RUSAGE_SELF);
        const double u0 = userSeconds(RUSAGE_SELF);
        const double m0 = cpuSeconds(RUSAGE_THREAD);
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t readBefore = QKZ_FileFiller::bytesRead();
        const uint64_t countBefore = QKZ_FileFiller::readCount();
        Cut cut = makeCutFast(source, audio);
        if (cut.audio) cut.audio->warmUp();
        cutPasses = double(QKZ_FileFiller::bytesRead() - readBefore) / double(fileSize(source));
        MuxSettings s;
        QKZ_TSKLVSegSrcHndle klv;
        if (withKLV) {
            klv = createTSKLVSegSrc(source, cut.in, cut.out, nullptr);
            const uint64_t before = QKZ_FileFiller::bytesRead();
            klv->warmUp();
            warmUpBytes = double(QKZ_FileFiller::bytesRead() - before);
            s.priv = klv;
        }
        int64_t klvUnits = 0;
        {
            QKZ_RawWtBS file(out);
            file.writeBehind();  // as the editor's output file writes
            QKZ_TSPacketizer p(5, &file);
            p.privateBitRate = 15000;
            const MuxRunResult r = runMux(p, cut.videoHandle, cut.audioHandle, s);
            if (!r.ok) state.SkipWithError("the edit failed");
            if (withKLV) klvUnits = klv->unitCount;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        cpu += cpuSeconds(RUSAGE_SELF) - c0;
        user += userSeconds(RUSAGE_SELF) - u0;
        mainCpu += cpuSeconds(RUSAGE_THREAD) - m0;
        items = double(klvUnits);
        passes = double(QKZ_FileFiller::bytesRead() - readBefore) / double(fileSize(source));
        reads = double(QKZ_FileFiller::readCount() - countBefore);
        bytes += fileSize(out);
    }
    state.SetBytesProcessed(bytes);
    if (withKLV) {
        state.counters["warmup_bytes"] = warmUpBytes;
        state.counters["klv_items"] = items;
    }
    state.counters["source_passes"] = passes;
    state.counters["warmup_passes"] = cutPasses;
    state.counters["reads"] = reads;
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["user_s"] = benchmark::Counter(user, benchmark::Counter::kAvgIterations);
    state.counters["main_s"] = benchmark::Counter(mainCpu, benchmark::Counter::kAvgIterations);
}

void BM_OursTransportStreamKLV(benchmark::State& state) { ours(state, true, "ours.ts"); }

// The same copy without the KLV source (its output is deleted at once): what the KLV costs is
// the difference.
void BM_OursTransportStreamWithoutKLV(benchmark::State& state) {
    ours(state, false, "ours_plain.ts");
    std::filesystem::remove(kDir + "/ours_plain.ts");
}

// The KLV source alone over the whole source: warm-up and every item taken.
void BM_KLVItemsOnly(benchmark::State& state) {
    const std::string& source = bigSource();
    double items = 0, passes = 0, reads = 0, cpu = 0, user = 0;
    for (auto _ : state) {
        const double c0 = cpuSeconds(RUSAGE_SELF);
        const double u0 = userSeconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t readBefore = QKZ_FileFiller::bytesRead();
        const uint64_t countBefore = QKZ_FileFiller::readCount();
        auto klv = createTSKLVSegSrc(source, frameCode(0, 25.0f), frameCode(100000000, 25.0f), nullptr);
        int64_t n = 0;
        if (!klv->warmUp()) state.SkipWithError("the KLV source did not warm up");
        while (klv->fill()) {
            klv->requestUnit();
            ++n;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        cpu += cpuSeconds(RUSAGE_SELF) - c0;
        user += userSeconds(RUSAGE_SELF) - u0;
        items = double(n);
        passes = double(QKZ_FileFiller::bytesRead() - readBefore) / double(fileSize(source));
        reads = double(QKZ_FileFiller::readCount() - countBefore);
    }
    state.counters["klv_items"] = items;
    state.counters["source_passes"] = passes;
    state.counters["reads"] = reads;
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["user_s"] = benchmark::Counter(user, benchmark::Counter::kAvgIterations);
}

// Times `command`, which writes `out`; deletes `out` and `alsoDelete` afterwards.
void peer(benchmark::State& state, const std::string& command, const std::string& out,
          const std::string& alsoDelete = {}) {
    int64_t bytes = 0;
    double cpu = 0, user = 0;
    for (auto _ : state) {
        std::filesystem::remove(out);
        const double c0 = cpuSeconds(RUSAGE_CHILDREN);
        const double u0 = userSeconds(RUSAGE_CHILDREN);
        state.SetIterationTime(seconds(command));
        cpu += cpuSeconds(RUSAGE_CHILDREN) - c0;
        user += userSeconds(RUSAGE_CHILDREN) - u0;
        bytes += fileSize(out);
    }
    state.SetBytesProcessed(bytes);
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["user_s"] = benchmark::Counter(user, benchmark::Counter::kAvgIterations);
    std::filesystem::remove(out);
    if (!alsoDelete.empty()) std::filesystem::remove(alsoDelete);
}

void BM_CpTransportStreamKLV(benchmark::State& state) {
    peer(state, "cp '" + kDir + "/ours.ts' '" + kDir + "/cp.ts'", kDir + "/cp.ts");
}
void BM_FfmpegTransportStreamKLV(benchmark::State& state) {
    peer(state, "ffmpeg -nostdin -v error -y -i '" + bigSource() + "' -map 0 -c copy -f mpegts '" + kDir + "/ff.ts'",
         kDir + "/ff.ts", kDir + "/ours.ts");
}

BENCHMARK(BM_OursTransportStreamKLV)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpTransportStreamKLV)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegTransportStreamKLV)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursTransportStreamWithoutKLV)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KLVItemsOnly)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
