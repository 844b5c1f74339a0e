// Speed of the transport-stream output with KLV metadata: a 1 GiB transport stream of
// mx_klv.ts repeated (`ffmpeg -stream_loop N -map 0 -c copy -muxrate 8M -f mpegts`, video,
// audio and KLV), page-cached, outputs on tmpfs (/dev/shm). Ours: the pull-loop driver's
// whole-file GOP-accurate copy with the audio frames and the KLV source's items, into a
// transport stream of 188-byte packets (format 5).
// Peers timed as whole commands in the same run, on the same tmpfs:
//   - `cp` of our output file (target: ours at least 70 % of its output bytes per second);
//   - `ffmpeg -v error -i big.ts -map 0 -c copy -f mpegts out.ts` (target: ours at least 3 times
//     its throughput).
// The counters of the KLV case: the bytes the KLV source's warm-up reads (the probe and the
// clock's five samples), the items delivered and the source bytes read over the source's size.
// The source and its audio facts are made once and kept in /dev/shm/vantro_klv_bench; each
// output is deleted once measured (ours after the ffmpeg case, so every repetition of cp has it).
#include "../tests/edit/mux/program_mux_support.h"
#include "edit/klv/KLVSegSrc.h"
#include "edit/mux/TSPacketizer.h"
#include "kernel/Filler.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

using namespace vantro::test;

const std::string kDir = "/dev/shm/vantro_klv_bench";

std::string fixtures() {
    const char* dir = std::getenv("VANTRO_FIXTURES");
    return dir ? dir : "build/fixtures";
}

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

int64_t fileSize(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : int64_t(n);
}

void BM_OursTransportStreamKLV(benchmark::State& state) {
    const std::string out = kDir + "/ours.ts";
    int64_t bytes = 0;
    const std::string& source = bigSource();
    const SourceAudio& audio = bigAudio();  // the facts are made before the clock runs
    double warmUpBytes = 0, items = 0, passes = 0, cutPasses = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t readBefore = QKZ_FileFiller::bytesRead();
        Cut cut = makeCutFast(source, audio);
        if (cut.audio) cut.audio->warmUp();
        cutPasses = double(QKZ_FileFiller::bytesRead() - readBefore) / double(fileSize(source));
        auto klv = createTSKLVSegSrc(source, cut.in, cut.out, nullptr);
        const uint64_t before = QKZ_FileFiller::bytesRead();
        klv->warmUp();
        warmUpBytes = double(QKZ_FileFiller::bytesRead() - before);
        MuxSettings s;
        s.priv = klv;
        int64_t klvUnits = 0;
        {
            QKZ_RawWtBS file(out);
            QKZ_TSPacketizer p(5, &file);
            p.privateBitRate = 15000;
            const MuxRunResult r = runMux(p, cut.videoHandle, cut.audioHandle, s);
            if (!r.ok) state.SkipWithError("the edit failed");
            klvUnits = klv->unitCount;
        }
        items = double(klvUnits);
        passes = double(QKZ_FileFiller::bytesRead() - readBefore) / double(fileSize(source));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        bytes += fileSize(out);
    }
    state.SetBytesProcessed(bytes);
    state.counters["warmup_bytes"] = warmUpBytes;
    state.counters["klv_items"] = items;
    state.counters["source_passes"] = passes;
    state.counters["warmup_passes"] = cutPasses;
}

// Times `command`, which writes `out`; deletes `out` and `alsoDelete` afterwards.
void peer(benchmark::State& state, const std::string& command, const std::string& out,
          const std::string& alsoDelete = {}) {
    int64_t bytes = 0;
    for (auto _ : state) {
        state.SetIterationTime(seconds(command));
        bytes += fileSize(out);
    }
    state.SetBytesProcessed(bytes);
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

}  // namespace
