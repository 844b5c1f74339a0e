// Speed of the program-stream and video-only outputs on a 1 GiB program stream (mx_cbr.mpg
// repeated with `ffmpeg -stream_loop N -c copy -f vob`), page-cached, outputs on tmpfs
// (/dev/shm). Ours: the pull-loop driver's whole-file GOP-accurate copy with the audio frames
// copied, into an MPEG-2 program stream (format 4), a video elementary stream (format 2) and a
// transport stream of 188-byte packets (format 5).
// Peers timed as whole commands in the same run, on the same tmpfs:
//   - `cp` of our output file (target: ours at least 70 % of its output bytes per second);
//   - `ffmpeg -v error -i big.mpg -c copy -f vob out.mpg`, `-map 0:v -c copy -f mpeg2video` for
//     the video-only output and `-c copy -f mpegts` for the transport stream (target: ours at
//     least 3 times its throughput).
// The source and its audio facts are made once and kept in /dev/shm/vantro_mux_bench (or the
// folder VANTRO_BENCH_DIR names). Each
// output is deleted once measured (ours after the ffmpeg case of its format, so that every
// repetition of cp has it to copy): the folder holds at most the source and two outputs at a
// time. Run only an Ours case (--benchmark_filter) to keep its output.
// Besides the wall times, each run reports the CPU seconds it took (cpu_s: user + system; for a
// peer, its command's) and the user share of them (user_s), which a loaded machine disturbs far
// less; compare cpu_s per byte, too.
#include "bench_support.h"
#include "../tests/edit/mux/program_mux_support.h"
#include "edit/mux/PacketizerFactory.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace vantro::test;
using namespace qkz_bench;

// The bench folder: VANTRO_BENCH_DIR when set, so that runs of several trees keep apart.
const std::string kDir = [] {
    const char* dir = std::getenv("VANTRO_BENCH_DIR");
    return std::string(dir && *dir ? dir : "/dev/shm/vantro_mux_bench");
}();

const std::string& bigSource() {
    static const std::string path = [] {
        std::filesystem::create_directories(kDir);
        const std::string big = kDir + "/big.mpg";
        if (!std::filesystem::exists(big)) {
            // 7.8 MB a copy: 138 copies make a little over 1 GiB.
            sh("ffmpeg -nostdin -v error -y -stream_loop 137 -i '" + fixtures() + "/mx_cbr.mpg' -c copy -f vob '" +
               big + ".tmp' && mv '" + big + ".tmp' '" + big + "'");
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

void ours(benchmark::State& state, int32_t format, const char* name) {
    const std::string out = kDir + "/" + name;
    int64_t bytes = 0;
    const std::string& source = bigSource();
    const SourceAudio& audio = bigAudio();  // the facts are made before the clock runs
    double cpu = 0, user = 0;
    for (auto _ : state) {
        std::filesystem::remove(out);  // as cp's target: no run pays for dropping the last one's
        const double c0 = cpuSeconds(RUSAGE_SELF);
        const double u0 = userSeconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        Cut cut = makeCutFast(source, audio);
        MuxSettings s;
        muxToFile(out, format, cut.videoHandle, format == 2 ? QKZ_AudSegSrcHndle() : cut.audioHandle, s,
                  [](int32_t f, QKZ_RawWtBS* o) { return createPacketizer(f, o); });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        cpu += cpuSeconds(RUSAGE_SELF) - c0;
        user += userSeconds(RUSAGE_SELF) - u0;
        bytes += fileSize(out);
    }
    state.SetBytesProcessed(bytes);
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

void BM_OursProgramStream(benchmark::State& state) { ours(state, 4, "ours.mpg"); }
void BM_CpProgramStream(benchmark::State& state) {
    peer(state, "cp '" + kDir + "/ours.mpg' '" + kDir + "/cp.mpg'", kDir + "/cp.mpg");
}
void BM_FfmpegProgramStream(benchmark::State& state) {
    peer(state, "ffmpeg -nostdin -v error -y -i '" + bigSource() + "' -c copy -f vob '" + kDir + "/ff.mpg'",
         kDir + "/ff.mpg", kDir + "/ours.mpg");
}
void BM_OursVideoOnly(benchmark::State& state) { ours(state, 2, "ours.m2v"); }
void BM_CpVideoOnly(benchmark::State& state) {
    peer(state, "cp '" + kDir + "/ours.m2v' '" + kDir + "/cp.m2v'", kDir + "/cp.m2v");
}
void BM_FfmpegVideoOnly(benchmark::State& state) {
    peer(state,
         "ffmpeg -nostdin -v error -y -i '" + bigSource() + "' -map 0:v -c copy -f mpeg2video '" + kDir + "/ff.m2v'",
         kDir + "/ff.m2v", kDir + "/ours.m2v");
}

void BM_OursTransportStream(benchmark::State& state) { ours(state, 5, "ours.ts"); }
void BM_CpTransportStream(benchmark::State& state) {
    peer(state, "cp '" + kDir + "/ours.ts' '" + kDir + "/cp.ts'", kDir + "/cp.ts");
}
void BM_FfmpegTransportStream(benchmark::State& state) {
    peer(state, "ffmpeg -nostdin -v error -y -i '" + bigSource() + "' -c copy -f mpegts '" + kDir + "/ff.ts'",
         kDir + "/ff.ts", kDir + "/ours.ts");
}

BENCHMARK(BM_OursProgramStream)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpProgramStream)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegProgramStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursVideoOnly)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpVideoOnly)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegVideoOnly)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursTransportStream)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpTransportStream)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegTransportStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
